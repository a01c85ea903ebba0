/*
 * Returns the fixed knob positions as scale-code strings, one function per knob. Each call builds
 * a new vector, so a caller may change its copy freely. The order of the entries is the order of
 * the knob positions.
 */
#include "benchscope/controls/standard_scales.h"

namespace bench::controls {

// The 12 entries run from the slowest time base down to the fastest, so index 0 is the longest
// time per division.
std::vector<std::string> osc_time_div_scale() {
    return {
        "#v=1 #d=с",         "#v=0,5 #d=с",       "#v=0,2 #d=с",        "#v=0,1 #d=с",
        "#v=50 #e=-3 #d=мс", "#v=20 #e=-3 #d=мс", "#v=10 #e=-3 #d=мс",  "#v=5 #e=-3 #d=мс",
        "#v=2 #e=-3 #d=мс",  "#v=1 #e=-3 #d=мс",  "#v=0,5 #e=-3 #d=мс", "#v=0,2 #e=-3 #d=мс",
    };
}

// Unlike the time base, the 11 entries here rise, from the smallest voltage per division to the
// largest.
std::vector<std::string> volts_div_scale() {
    return {
        "#v=10 #e=-3 #d=мВ", "#v=20 #e=-3 #d=мВ", "#v=50 #e=-3 #d=мВ", "#v=0,1 #d=В",
        "#v=0,2 #d=В",       "#v=0,5 #d=В",       "#v=1 #d=В",         "#v=2 #d=В",
        "#v=5 #d=В",         "#v=10 #d=В",        "#v=20 #d=В",
    };
}

std::vector<std::string> fft_freq_div_scale() {
    return {
        "#v=10 #d=Гц",        "#v=20 #d=Гц",        "#v=50 #d=Гц",       "#v=0,1 #e=3 #d=кГц",
        "#v=0,2 #e=3 #d=кГц", "#v=0,5 #e=3 #d=кГц", "#v=1 #e=3 #d=кГц",  "#v=2 #e=3 #d=кГц",
        "#v=5 #e=3 #d=кГц",   "#v=10 #e=3 #d=кГц",  "#v=20 #e=3 #d=кГц",
    };
}

}  // namespace bench::controls
