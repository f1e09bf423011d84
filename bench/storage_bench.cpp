// Settings store latency: a dual-copy replace (and read) against the plain
// way of storing the same bytes durably (write a temporary file, fsync,
// rename over), interleaved in one run so both see the same disk and load.
// Each benchmark reports p50 and p99 of both sides in microseconds and the
// ratio of the medians.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "storage/dual_file_target.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A directory of its own for each benchmark run. Declared first in the benchmarks, it is destroyed
// last, so the target is gone before its files are removed.
struct Scratch {
    Scratch()
    {
        // mkdtemp writes the final name over the X's in place, so it needs a mutable string.
        std::string pattern = (fs::temp_directory_path() / "veltra-storage-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~Scratch()
    {
        // The overload taking an error code reports a failed removal there instead of throwing,
        // which would terminate the program from a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Takes a copy, so sorting leaves the caller's samples in order. `values` must not be empty. With
// 200 samples, 0.5 picks index 100 and 0.99 index 198; the min keeps a fraction of 1 in range.
double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

// The fsync comes before the rename, so the target's name is not moved to bytes still unflushed. A
// short write counts as a failure.
void plainReplace(const fs::path& target, const std::string& bytes)
{
    const fs::path temporary = target.string() + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0)
        abort();
    close(fd);
    if (rename(temporary.c_str(), target.c_str()) != 0)
        abort();
}

// `into` must already have the wanted size, which sets how much is asked for. The open and close
// are part of the timed cost.
void plainRead(const fs::path& target, std::string& into)
{
    const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, into.data(), into.size(), 0) < 0)
        abort();
    close(fd);
}

// A ratio above 1 means the dual copy is slower: medians of 300 and 200 us give 1.5.
void report(benchmark::State& state, const std::vector<double>& ours, const std::vector<double>& plain)
{
    state.counters["dual_p50_us"] = percentile(ours, 0.5);
    state.counters["dual_p99_us"] = percentile(ours, 0.99);
    state.counters["plain_p50_us"] = percentile(plain, 0.5);
    state.counters["plain_p99_us"] = percentile(plain, 0.99);
    state.counters["ratio_p50"] = percentile(ours, 0.5) / percentile(plain, 0.5);
}

template <class F>
double timed(F&& f)
{
    const Clock::time_point start = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Each iteration times both sides separately. The framework's own time covers both and the filling
// of the buffer, so the counters are what compares them.
void BM_Replace(benchmark::State& state)
{
    Scratch scratch;
    Storage::DualFileTarget target(scratch.path / "settings", 1);
    Storage::TargetSlot& slot = *target.getSlot(0).first;
    std::string bytes(static_cast<size_t>(state.range(0)), '\0');
    std::mt19937 random(1);
    std::vector<double> ours;
    std::vector<double> plain;
    for (auto _ : state) {
        // Fresh contents each round, outside both timings; the fixed seed repeats them from run to
        // run.
        for (char& c : bytes)
            c = static_cast<char>(random());
        ours.push_back(timed([&] {
            if (slot.replace(bytes.data(), bytes.size()) != STATUS_OK)
                abort();
        }));
        plain.push_back(timed([&] { plainReplace(scratch.path / "plain", bytes); }));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    report(state, ours, plain);
}

void BM_Read(benchmark::State& state)
{
    Scratch scratch;
    Storage::DualFileTarget target(scratch.path / "settings", 1);
    Storage::TargetSlot& slot = *target.getSlot(0).first;
    std::string bytes(static_cast<size_t>(state.range(0)), 'x');
    slot.replace(bytes.data(), bytes.size());
    // Both sides are filled before the loop, so only reads are timed.
    plainReplace(scratch.path / "plain", bytes);
    std::vector<double> ours;
    std::vector<double> plain;
    std::string into(bytes.size(), '\0');
    for (auto _ : state) {
        uint64_t got = 0;
        ours.push_back(timed([&] {
            if (slot.read(into.data(), into.size(), 0, got) != STATUS_OK)
                abort();
        }));
        plain.push_back(timed([&] { plainRead(scratch.path / "plain", into); }));
        benchmark::DoNotOptimize(into.data());
    }
    report(state, ours, plain);
}

// The fixed iteration count is also the number of samples behind each percentile. Real time is
// used because waiting on the disk takes no processor time.
BENCHMARK(BM_Replace)->Arg(4096)->Arg(65536)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Read)->Arg(4096)->Arg(65536)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
