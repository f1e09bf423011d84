// Our code against a peer, measured alike: each side runs a short and a long
// run in every round, the sides alternate which goes first, and the cost per
// frame is the difference of the two runs over the difference in frames, so
// neither side is charged its start-up (a process start for gst-launch, the
// pipeline's construction for ours). Reported as counters: the median of the
// rounds and their lowest and highest, for wall and processor time, and the
// ratio of the medians (peer / ours: above 1, ours is cheaper).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <sched.h>
#include <string>
#include <vector>

namespace SideBySide {

struct Cost {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    // Time spent by what plays the outside world (a simulator), left out of
    // cpuSeconds and reported apart.
    double asideSeconds = 0;
};

// A run of the given number of frames; false when it failed.
using Run = std::function<bool(int frames, Cost& cost)>;

struct Samples {
    std::vector<double> wall, cpu, aside; // per frame, microseconds
};

// The cores this process may run on (2 under taskset -c 0,1).
inline int usableCores()
{
    cpu_set_t usable;
    CPU_ZERO(&usable);
    sched_getaffinity(0, sizeof usable, &usable);
    return CPU_COUNT(&usable);
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline void report(benchmark::State& state, const std::string& name, const Samples& s)
{
    state.counters[name + "_wall_us"] = median(s.wall);
    state.counters[name + "_wall_us_lo"] = *std::min_element(s.wall.begin(), s.wall.end());
    state.counters[name + "_wall_us_hi"] = *std::max_element(s.wall.begin(), s.wall.end());
    state.counters[name + "_cpu_us"] = median(s.cpu);
    state.counters[name + "_cpu_us_lo"] = *std::min_element(s.cpu.begin(), s.cpu.end());
    state.counters[name + "_cpu_us_hi"] = *std::max_element(s.cpu.begin(), s.cpu.end());
    if (median(s.aside) > 0)
        state.counters[name + "_aside_cpu_us"] = median(s.aside);
}

// One round per iteration of the state; false (and the state skipped) when
// a run failed.
inline bool compare(benchmark::State& state, int shortFrames, int longFrames, const Run& ours, const Run& peer)
{
    Samples a, b;
    int round = 0;
    for (auto _ : state) {
        Cost ourShort, ourLong, peerShort, peerLong;
        const bool oursFirst = round++ % 2 == 0;
        bool ok = true;
        auto side = [&](bool first) {
            if (first == oursFirst)
                ok = ok && ours(longFrames, ourLong) && ours(shortFrames, ourShort);
            else
                ok = ok && peer(longFrames, peerLong) && peer(shortFrames, peerShort);
        };
        side(true);
        side(false);
        if (!ok) {
            state.SkipWithError("a run failed");
            return false;
        }
        const double frames = double(longFrames - shortFrames);
        a.wall.push_back((ourLong.wallSeconds - ourShort.wallSeconds) * 1e6 / frames);
        a.cpu.push_back((ourLong.cpuSeconds - ourShort.cpuSeconds) * 1e6 / frames);
        a.aside.push_back((ourLong.asideSeconds - ourShort.asideSeconds) * 1e6 / frames);
        b.wall.push_back((peerLong.wallSeconds - peerShort.wallSeconds) * 1e6 / frames);
        b.cpu.push_back((peerLong.cpuSeconds - peerShort.cpuSeconds) * 1e6 / frames);
        b.aside.push_back((peerLong.asideSeconds - peerShort.asideSeconds) * 1e6 / frames);
    }
    report(state, "ours", a);
    report(state, "peer", b);
    state.counters["peer_over_ours_cpu"] = median(b.cpu) / std::max(median(a.cpu), 1e-9);
    state.counters["peer_over_ours_wall"] = median(b.wall) / std::max(median(a.wall), 1e-9);
    state.counters["frames"] = longFrames - shortFrames;
    state.counters["cores"] = double(usableCores());
    return true;
}

} // namespace SideBySide
