// median_summary.h - the counters of the median (or only) run of each
// benchmark case, kept so that a benchmark can print the figures that
// matter after the table.
#ifndef WDF_BENCH_MEDIAN_SUMMARY_H
#define WDF_BENCH_MEDIAN_SUMMARY_H

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wdfbench {

// A run's counters by name, and "time": its adjusted real time, in the
// run's unit.
using RunFigures = std::map<std::string, double>;
// By run name: the benchmark's name, with "/threads:N" where it has threads.
using Figures = std::map<std::string, RunFigures>;

class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string &threads = run.run_name.threads;
            RunFigures &figures = figures_[run.run_name.function_name + (threads.empty() ? "" : "/" + threads)];
            for (const auto &[name, counter] : run.counters) figures[name] = counter.value;
            figures["time"] = run.GetAdjustedRealTime();
        }
    }
    Figures &figures() { return figures_; }

private:
    Figures figures_;
};

// Runs the benchmarks the command line asks for, then summarise.
inline int RunWithSummary(int argc, char **argv, const std::function<void(Figures &)> &summarise) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summarise(reporter.figures());
    benchmark::Shutdown();
    return 0;
}

}  // namespace wdfbench

#endif
