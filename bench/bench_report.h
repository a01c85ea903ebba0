// What every benchmark program shares: repeated runs, medians and spreads,
// and the ratio lines scripts/bench gathers into its summary table.
//
// A single timing on a shared build machine moves by a third between runs,
// so each benchmark runs several repetitions, interleaved in random order
// with the others of its program (a burst of load then hits the baseline as
// often as the subject), and every ratio is taken between medians measured
// in the same run.
//
// Each ratio is printed twice: once for people, and once as a line
//   @ratio<TAB>program<TAB>name<TAB>value<TAB>goal<TAB>met
// with goal written "<= 1.2" or ">= 50" and met "yes" or "no".
//
// Quick mode (SCOPE_BENCH_QUICK=1, or --benchmark_min_time below 0.1 s) runs
// each benchmark once, briefly: a smoke run, not a measurement.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace scope_bench {

// Median, extremes and count of one quantity over the repetitions.
struct Stat {
    double median = 0;
    double min = 0;
    double max = 0;
    int count = 0;

    bool valid() const { return count > 0 && median > 0; }
    // Half the range, relative to the median: "±3%" means every repetition
    // fell within 3% of the median's distance either way.
    double spread() const { return valid() ? (max - min) / 2 / median : 0; }
};

enum class Goal { AtMost, AtLeast };

class Session {
public:
    // Takes the command line before Google Benchmark does: adds the defaults
    // (repetitions, random interleaving, per-repetition reports) unless the
    // command line sets them itself. `program` names the ratios' rows.
    Session(const char* program, int* argc, char*** argv);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool quick() const { return quick_; }
    // Minimum time per repetition a benchmark with its own MinTime should
    // use: `normal` unless quick.
    double minTime(double normal) const;
    // Iterations for a benchmark that needs a fixed count: `normal` unless
    // quick.
    int64_t iterations(int64_t normal) const;

    // Runs the registered benchmarks (after benchmark::Initialize has seen
    // the command line) and prints, per benchmark, its median and spread.
    void run();

    // Per-iteration CPU and wall-clock time, in seconds, of the benchmark
    // named as Google Benchmark prints it ("FFTW/1024"), without any
    // "/repeats:" part. An invalid Stat when it did not run.
    Stat cpuTime(const std::string& name) const;
    Stat realTime(const std::string& name) const;
    // A user counter such as "items_per_second".
    Stat counter(const std::string& name, const std::string& counter) const;

    // Prints the ratio for people (with `detail` after it) and for
    // scripts/bench. Returns whether the goal is met; a ratio that is not a
    // positive finite number never meets it.
    bool ratio(const std::string& name, double value, Goal goal, double limit,
               const std::string& detail = {});
    // The speed of `subject` as a percentage of `baseline`'s, from their
    // median wall-clock times, against a goal of at least `atLeastPercent`.
    // `label`/`baselineLabel` name them in the detail, `per` says per what.
    // Nothing is printed when either did not run.
    void speedShare(const std::string& name, const std::string& baseline,
                    const std::string& subject, double atLeastPercent, const std::string& label,
                    const std::string& baselineLabel, const std::string& per);

private:
    struct Samples {
        std::vector<double> cpu, real;
        std::map<std::string, std::vector<double>> counters;
    };
    class Collector;

    static Stat stat(std::vector<double> values);

    std::string program_;
    bool quick_ = false;
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    std::map<std::string, Samples> samples_;
    std::vector<std::string> order_;
};

// "2.31 us" style text of a time in seconds, with its spread.
std::string timeText(const Stat& s);

}  // namespace scope_bench
