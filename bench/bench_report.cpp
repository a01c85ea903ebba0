/*
 * Session rewrites the command line before Google Benchmark reads it, putting its defaults (five
 * repetitions, or one in quick mode, random interleaving, and a short minimum time when quick)
 * ahead of the user's flags so that the user's flags win. run() passes a Collector to the
 * benchmarks. The Collector stores the per-iteration CPU and wall time and the counters of every
 * successful repetition in samples_, in the order each name first appears, and forwards to the
 * console only the median and cv aggregates or single-repetition runs. cpuTime, realTime and
 * counter turn those samples into a Stat and are only meaningful after run(); ratio prints each
 * result both for people and as a tab-separated line.
 */
#include "bench/bench_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace scope_bench {
namespace {

// Repetitions per benchmark in normal mode; quick mode uses one.
constexpr int kRepetitions = 5;
// Seconds, used both in the generated --benchmark_min_time flag and by minTime().
constexpr double kQuickMinTime = 0.01;

// Quick when the variable is set to anything but an empty string or "0": "1" or "yes" turn it on.
bool env_quick() {
    const char* v = std::getenv("SCOPE_BENCH_QUICK");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// "--benchmark_min_time=0.01" (or "0.01s") below a tenth of a second.
bool short_min_time(const char* arg) {
    // sizeof includes the terminating NUL, so sizeof kFlag - 1 is the prefix length.
    static const char kFlag[] = "--benchmark_min_time=";
    if (std::strncmp(arg, kFlag, sizeof kFlag - 1) != 0) return false;
    char* end = nullptr;
    // strtod stops at the first non-numeric character, so "0.01s" parses as 0.01.
    const double t = std::strtod(arg + sizeof kFlag - 1, &end);
    // end equal to the start means no number was parsed, so "--benchmark_min_time=abc" is not
    // short; the test is strict, so 0.1 itself is not short.
    return end != arg + sizeof kFlag - 1 && t < 0.1;
}

// Only function name and args go into the key (e.g. "FFTW/1024"), so all repetitions of one
// benchmark share a key.
std::string key_of(const benchmark::BenchmarkReporter::Run& r) {
    const auto& n = r.run_name;
    return n.args.empty() ? n.function_name : n.function_name + "/" + n.args;
}

const char* goal_op(Goal g) {
    return g == Goal::AtMost ? "<=" : ">=";
}

}  // namespace

// Keeps every repetition for the medians and shows the console only the
// medians and coefficients of variation, so a run of five repetitions reads
// as one table.
class Session::Collector : public benchmark::ConsoleReporter {
public:
    // Holds a reference to the Session; the Collector lives only inside run().
    explicit Collector(Session& s) : session_(s) {}

    // Aggregates are never stored, only shown when they are median or cv. A plain run is shown
    // only when it is the sole repetition, since no aggregates follow it. It is stored unless it
    // failed or has zero iterations, which would divide by zero below.
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median" || r.aggregate_name == "cv") shown.push_back(r);
                continue;
            }
            if (r.repetitions <= 1) shown.push_back(r);
            if (r.error_occurred || r.iterations == 0) continue;
            const std::string key = key_of(r);
            // try_emplace creates the entry on the first sighting only, so order_ gets each key
            // once, in first-run order.
            auto [it, fresh] = session_.samples_.try_emplace(key);
            if (fresh) session_.order_.push_back(key);
            const double iters = static_cast<double>(r.iterations);
            // Accumulated time over iterations gives seconds per iteration: 0.5 s over 1000
            // iterations stores 5e-4.
            it->second.cpu.push_back(r.cpu_accumulated_time / iters);
            it->second.real.push_back(r.real_accumulated_time / iters);
            for (const auto& [name, c] : r.counters)
                it->second.counters[name].push_back(static_cast<double>(c));
        }
        // Skips the base reporter when the batch had nothing to show.
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

private:
    Session& session_;
};

Session::Session(const char* program, int* argc, char*** argv) : program_(program) {
    quick_ = env_quick();
    // Any single short --benchmark_min_time argument is enough to turn quick mode on.
    for (int i = 1; i < *argc; ++i) quick_ = quick_ || short_min_time((*argv)[i]);
    // Defaults first: a flag given on the command line comes later and wins.
    args_.push_back(*argc > 0 ? (*argv)[0] : program);
    // Flags are pushed in order; a later --benchmark_repetitions from the user replaces this one.
    args_.push_back("--benchmark_repetitions=" + std::to_string(quick_ ? 1 : kRepetitions));
    args_.push_back("--benchmark_enable_random_interleaving=true");
    // std::to_string prints six decimals, so the flag reads "--benchmark_min_time=0.010000".
    if (quick_) args_.push_back("--benchmark_min_time=" + std::to_string(kQuickMinTime));
    for (int i = 1; i < *argc; ++i) args_.push_back((*argv)[i]);
    // argv_ points into the strings of args_, so args_ must not change after this line; both live
    // as long as the Session, which keeps the returned argv valid.
    for (std::string& a : args_) argv_.push_back(a.data());
    // Null entry at argv[argc], as the C convention expects.
    argv_.push_back(nullptr);
    *argc = static_cast<int>(args_.size());
    *argv = argv_.data();
}

Session::~Session() {
    benchmark::Shutdown();
}

double Session::minTime(double normal) const {
    return quick_ ? kQuickMinTime : normal;
}

int64_t Session::iterations(int64_t normal) const {
    // One hundredth of the count, never below one: 1000 gives 10, 50 gives 1.
    return quick_ ? std::max<int64_t>(1, normal / 100) : normal;
}

void Session::run() {
    Collector collector(*this);
    benchmark::RunSpecifiedBenchmarks(&collector);
    // With no stored samples, no summary table is printed.
    if (order_.empty()) return;
    std::printf("\n%-48s %14s %14s %8s %4s\n", "benchmark (per iteration)", "CPU median",
                "wall median", "spread", "reps");
    for (const std::string& key : order_) {
        const Stat cpu = cpuTime(key), real = realTime(key);
        std::printf("%-48s %14s %14s %7.1f%% %4d\n", key.c_str(), timeText(cpu).c_str(),
                    timeText(real).c_str(), 100 * std::max(cpu.spread(), real.spread()), cpu.count);
    }
    std::printf("(spread: half the range of the repetitions, relative to the median)\n\n");
}

// Takes the vector by value, so sorting leaves the stored samples as recorded. An empty vector
// gives count 0, an invalid Stat. Median of {4,1,3,2}: sorted 1,2,3,4, even count, (2+3)/2 = 2.5;
// of three values, the middle one.
Stat Session::stat(std::vector<double> v) {
    Stat s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.count = static_cast<int>(n);
    s.min = v.front();
    s.max = v.back();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return s;
}

Stat Session::cpuTime(const std::string& name) const {
    auto it = samples_.find(name);
    // An unknown name gives a default, invalid Stat.
    return it == samples_.end() ? Stat{} : stat(it->second.cpu);
}

Stat Session::realTime(const std::string& name) const {
    auto it = samples_.find(name);
    return it == samples_.end() ? Stat{} : stat(it->second.real);
}

Stat Session::counter(const std::string& name, const std::string& counter) const {
    auto it = samples_.find(name);
    if (it == samples_.end()) return {};
    auto c = it->second.counters.find(counter);
    // Both an unknown benchmark and an unknown counter give an invalid Stat.
    return c == it->second.counters.end() ? Stat{} : stat(c->second);
}

void Session::speedShare(const std::string& name, const std::string& baseline,
                         const std::string& subject, double atLeastPercent,
                         const std::string& label, const std::string& baselineLabel,
                         const std::string& per) {
    const Stat base = realTime(baseline);
    const Stat subj = realTime(subject);
    // valid() guarantees both medians are positive, so the division below cannot be by zero.
    if (!base.valid() || !subj.valid()) return;
    const std::string detail =
        label + " " + timeText(subj) + ", " + baselineLabel + " " + timeText(base) + " " + per;
    // Baseline time over subject time, in percent: baseline 2 ms and subject 4 ms give 50, i.e.
    // half the baseline's speed.
    ratio(name, 100 * base.median / subj.median, Goal::AtLeast, atLeastPercent, detail);
}

bool Session::ratio(const std::string& name, double value, Goal goal, double limit,
                    const std::string& detail) {
    // NaN, infinity, zero and negative values never meet either goal.
    const bool usable = std::isfinite(value) && value > 0;
    const bool met = usable && (goal == Goal::AtMost ? value <= limit : value >= limit);
    std::printf("ratio: %s %.3f (goal %s %g: %s)%s%s\n", name.c_str(), value, goal_op(goal), limit,
                met ? "met" : "NOT met", detail.empty() ? "" : "  ", detail.c_str());
    std::printf("@ratio\t%s\t%s\t%.3f\t%s %g\t%s\n", program_.c_str(), name.c_str(), value,
                goal_op(goal), limit, met ? "yes" : "no");
    // Flushes so that each ratio line leaves the process immediately, even when stdout is a pipe.
    std::fflush(stdout);
    return met;
}

std::string timeText(const Stat& s) {
    // An invalid Stat prints as "-".
    if (!s.valid()) return "-";
    const double t = s.median;
    char buf[64];
    // Unit by magnitude of the median: 4.5e-7 gives "450.0 ns", 2.31e-6 gives "2.31 us", 0.0125
    // gives "12.500 ms".
    if (t < 1e-6)
        std::snprintf(buf, sizeof buf, "%.1f ns", t * 1e9);
    else if (t < 1e-3)
        std::snprintf(buf, sizeof buf, "%.2f us", t * 1e6);
    else if (t < 1)
        std::snprintf(buf, sizeof buf, "%.3f ms", t * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.3f s", t);
    return buf;
}

}  // namespace scope_bench
