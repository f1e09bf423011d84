// Camera-to-cloud upload throughput against curl -T of the same clips in
// the same parts to the same nginx (DAV over TLS), in one run: for each round
// and each worker count, the upload probe sends every clip (fresh cloud ids)
// and one curl process sends the same parts (the clips cut beforehand into
// files of the chunk size), one URL each, as many at once as the probe has
// workers (curl --parallel; one transfer at a time for one worker), each
// connection kept for the next part as the probe keeps its own. So the two
// sides interleave; each round the other side goes first, and each starts
// after a sync, so that neither pays for the other's writes still being
// flushed. Both rates are taken over each side's whole process, timed the
// same way on the monotonic clock: the probe's start-up, its connection to
// the cloud, the file creations and completions are in its time as curl's
// start-up and TLS handshakes are in curl's (the probe also pays for the
// cloud's exchanges, which curl has none of: the table of the probe
// without the cloud's share takes them out: its connection to the cloud, the
// leaves to send and each file's completion, the waits the completion
// exchange prescribes before it is sent included, while no part was being
// sent). Per part: the probe's leave to send to confirmation, curl's
// time_total. Peak RSS and processor time are each process's own (GNU time).
// A side that exits with an error or sends fewer parts than the clips hold
// gives no figures: its worker count gets no row, the failure is printed and
// the bench exits 1.
//
//   upload_bench [--rounds 5] [--clips 4] [--clip-mib 64] [--chunk-mib 8]
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_upload/testing/upload_sandbox.h"
#include "stop_on_signals.h"

namespace {

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

struct Side {
    std::vector<double> ms;
    std::vector<double> rssKb;
    std::vector<double> cpuS; // user and system time of the whole process
    std::vector<double> chunkMs;
    std::vector<double> cloudMs; // the probe's: the cloud's share of each round
};

// The probe's steps of a part, as its "steps" lines give them.
constexpr const char* kStepNames[] = {"read", "queued", "grant", "start", "put", "idle"};
constexpr size_t kSteps = sizeof kStepNames / sizeof kStepNames[0];
struct Steps {
    std::vector<double> ms[kSteps];
};

int usableCores()
{
    cpu_set_t usable;
    CPU_ZERO(&usable);
    sched_getaffinity(0, sizeof usable, &usable);
    return CPU_COUNT(&usable);
}

// The bench in the sandbox it makes in `holder`, which the caller removes;
// its status.
int bench(int argc, char** argv, std::optional<Testing::UploadSandbox>& holder)
{
    int rounds = 5, clips = 4;
    uint64_t clipMiB = 64, chunkMiB = 8;
    static const option longOptions[] = {{"rounds", required_argument, nullptr, 'r'},
                                         {"clips", required_argument, nullptr, 'c'},
                                         {"clip-mib", required_argument, nullptr, 's'},
                                         {"chunk-mib", required_argument, nullptr, 'k'},
                                         {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'r':
            rounds = std::stoi(optarg);
            break;
        case 'c':
            clips = std::stoi(optarg);
            break;
        case 's':
            clipMiB = std::stoull(optarg);
            break;
        case 'k':
            chunkMiB = std::stoull(optarg);
            break;
        default:
            return 2;
        }
    }
    const std::vector<int> workerCounts = {1, 2, 4, 8};
    Testing::UploadSandbox& upload = holder.emplace("upload_bench");
    // curl's parts: the clips cut into files of the chunk size, outside the
    // timed runs.
    if (mkdir(upload.path("parts").c_str(), 0755) != 0)
        return 1;
    std::string files;
    int parts = 0;
    for (int i = 0; i < clips; ++i) {
        const std::string name = "C00" + std::to_string(i) + ".MOV";
        upload.writeClip(name, clipMiB << 20);
        if (StopOnSignals::signalled())
            return 1;
        for (uint64_t offset = 0; offset < clipMiB; offset += chunkMiB) {
            const std::string part = upload.path("parts/" + name + "." + std::to_string(offset));
            const auto cut = TestSupport::runCommand(
                {"dd", "status=none", "bs=1M", "if=" + upload.path("work/PROXY/" + name), "of=" + part,
                 "skip=" + std::to_string(offset), "count=" + std::to_string(chunkMiB)});
            if (StopOnSignals::signalled())
                return 1;
            if (cut.exitCode != 0) {
                fprintf(stderr, "upload_bench: dd cutting %s failed (%d): %s\n", name.c_str(), cut.exitCode,
                        cut.err.c_str());
                return 1;
            }
            files += (files.empty() ? "" : ",") + part;
            ++parts;
        }
    }
    const double totalMiB = static_cast<double>(clips * clipMiB);

    // Each side is a shell function, so that a round can run either first.
    // Both are timed alike: the whole process, from its start (before its
    // first connection) to its exit (after the last byte is stored), on the
    // monotonic clock (/proc/uptime, read by the shell itself, which no
    // setting of the wall clock moves).
    std::ostringstream runner;
    // A side that failed (its status, or fewer parts than there are) is
    // noted in "failed" with the end of what it said, and leaves no figures.
    runner
        << "cd " << upload.path("")
        << "\n"
        // The sides' peers: nginx (its pid file) and the test cloud, which
        // runs this script. Each side runs in a process group of its own,
        // watched: when a peer ends under it, the side is ended (killed
        // after 10 s), the peer is named in "peer-gone" and the runner
        // ends, so no side waits on a dead server.
        << "nginx_pid=$(cat nginx/nginx.pid 2>/dev/null)\n"
        << "cloud_pid=$PPID\n"
        << "set -m\n"
        << "alive() { local state; read -r _ _ state _ < /proc/$1/stat 2>/dev/null && [ \"$state\" != Z ]; }\n"
        << "watched() {\n"
        << "  local name=$1 gone= tries=0; shift\n"
        << "  \"$@\" &\n"
        << "  local side=$!\n"
        << "  while alive $side; do\n"
        << "    alive \"$nginx_pid\" || gone=\"nginx, the upload server (pid ${nginx_pid:-unknown}),\"\n"
        << "    alive $cloud_pid || gone=\"the test cloud (pid $cloud_pid)\"\n"
        << "    if [ -n \"$gone\" ]; then\n"
        << "      kill -TERM -- -$side 2>/dev/null\n"
        << "      while kill -0 -- -$side 2>/dev/null && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done\n"
        << "      kill -KILL -- -$side 2>/dev/null\n"
        << "      wait $side\n"
        << "      said=$(tail -q -n 3 nginx/error.log 2>/dev/null | tr '\\n' '|')\n"
        << "      echo \"$gone ended while the $name side ran ($w worker(s), round $round)${said:+; the end of nginx/error.log"
           ": $said}\" > peer-gone\n"
        << "      exit 3\n"
        << "    fi\n"
        << "    sleep 0.2\n"
        << "  done\n"
        << "  wait $side\n"
        << "}\n"
        << "elapsed_ms() { awk -v s=$1 -v e=$2 'BEGIN { printf \"%d\", (e - s) * 1000 }'; }\n"
        << "failed() {\n"
        << "  said=$(tail -q -n 3 \"${@:4}\" | tr '\\n' '|')\n"
        << "  echo \"$1, $w worker(s), round $round: exited with status $2 after $3 of " << parts
        << " parts${said:+; its last lines: $said}\" >> failed\n"
        << "}\n"
        << "probe() {\n"
        << "  rm -f work/PROXY/*.metadata; rm -rf nginx/store/c2c; sync\n"
        << "  read -r s _ < /proc/uptime\n"
        << "  watched probe /usr/bin/time -f '%M %U %S' -o rss "
        << upload.probeCommand({"--workers", "$w", "--chunk-mib", std::to_string(chunkMiB)}) << " > out 2>err\n"
        << "  status=$?\n"
        << "  read -r e _ < /proc/uptime\n"
        << "  sent=$(grep -c '^chunk' out)\n"
        << "  if [ $status -ne 0 ] || [ $sent -lt " << parts
        << " ]; then failed probe $status $sent out err; return; fi\n"
        << "  echo \"probe $w $(elapsed_ms $s $e) $(cat rss)\" >> results\n"
        << "  echo \"$w $(grep '^cloud' out | awk '{print $2}')\" >> cloud\n"
        << "  grep '^chunk' out | awk -v w=$w '{print \"probe\", w, $2}' >> chunks\n"
        << "  grep '^steps' out | awk -v w=$w '{$1 = w; print}' >> steps\n"
        << "}\n"
        << "curl_side() {\n"
        << "  rm -rf nginx/store/curl; sync\n"
        << "  if [ $w -gt 1 ]; then parallel=\"-Z --parallel-max $w\"; else parallel=; fi\n"
        << "  read -r s _ < /proc/uptime\n"
        << "  watched curl /usr/bin/time -f '%M %U %S' -o rss curl -sS --fail --fail-early $parallel -w '%{time_total}\\n' -T '{"
        << files << "}' https://uploads.orvikcloud-storage.com:" << Testing::UploadSandbox::kUploadPort
        << "/curl/ > times 2>err\n"
        << "  status=$?\n"
        << "  read -r e _ < /proc/uptime\n"
        << "  sent=$(grep -c '^[0-9.][0-9.]*$' times)\n"
        << "  if [ $status -ne 0 ] || [ $sent -lt " << parts
        << " ]; then failed curl $status $sent times err; return; fi\n"
        << "  echo \"curl $w $(elapsed_ms $s $e) $(cat rss)\" >> results\n"
        << "  awk -v w=$w '/^[0-9.]+$/ {print \"curl\", w, $1 * 1000}' times >> chunks\n"
        << "}\n"
        << "for round in $(seq " << rounds << "); do for w in";
    for (int w : workerCounts)
        runner << " " << w;
    runner << "; do\n"
           << "  if [ $((round % 2)) -eq 1 ]; then probe; curl_side; else curl_side; probe; fi\n"
           << "done; done\n";
    std::ofstream(upload.path("runner.sh")) << runner.str();
    auto result = upload.run("/bin/bash " + upload.path("runner.sh"));
    if (StopOnSignals::signalled())
        return 1;
    std::string gone;
    if (std::getline(std::ifstream(upload.path("peer-gone")), gone)) {
        fprintf(stderr, "upload_bench: %s: no rows\n", gone.c_str());
        return 1;
    }
    if (result.exitCode != 0) {
        fprintf(stderr, "run failed (%d): %s\n", result.exitCode, result.err.c_str());
        return 1;
    }

    // The worker counts that get no row: a side failed in some round.
    std::set<int> failed;
    std::ifstream failures(upload.path("failed"));
    std::string line;
    while (std::getline(failures, line)) {
        fprintf(stderr, "%s\n", line.c_str());
        failed.insert(std::atoi(line.substr(line.find(", ") + 2).c_str()));
    }
    std::vector<int> shown;
    for (int w : workerCounts)
        if (!failed.count(w))
            shown.push_back(w);

    std::map<int, Side> probe, curl;
    std::ifstream in(upload.path("results"));
    std::string side;
    int workers;
    double ms, rss;
    double user, system;
    while (in >> side >> workers >> ms >> rss >> user >> system) {
        Side& entry = (side == "probe" ? probe : curl)[workers];
        entry.ms.push_back(ms);
        entry.rssKb.push_back(rss);
        entry.cpuS.push_back(user + system);
    }
    std::ifstream chunks(upload.path("chunks"));
    while (chunks >> side >> workers >> ms)
        (side == "probe" ? probe : curl)[workers].chunkMs.push_back(ms);
    std::ifstream cloud(upload.path("cloud"));
    while (cloud >> workers >> ms)
        probe[workers].cloudMs.push_back(ms);
    std::map<int, Steps> steps;
    std::ifstream stepLines(upload.path("steps"));
    while (std::getline(stepLines, line)) {
        std::istringstream fields(line);
        if (!(fields >> workers))
            continue;
        for (size_t i = 0; i < kSteps && fields >> ms; ++i)
            if (ms >= 0)
                steps[workers].ms[i].push_back(ms);
    }

    printf("cores: %d; %d clips of %llu MiB (%.0f MiB), chunks of %llu MiB, %d rounds interleaved\n", usableCores(),
           clips, static_cast<unsigned long long>(clipMiB), totalMiB, static_cast<unsigned long long>(chunkMiB),
           rounds);
    printf("%8s %10s %10s %10s %10s %10s %10s %8s %12s %12s %21s %21s\n", "workers", "probe p50", "probe p99", "MiB/s",
           "curl p50", "curl p99", "MiB/s", "ratio", "probe RSS", "curl RSS", "probe part p50/p99",
           "curl part p50/p99");
    for (int w : shown) {
        const double p50 = percentile(probe[w].ms, 0.5), c50 = percentile(curl[w].ms, 0.5);
        const double rate = p50 > 0 ? totalMiB * 1000 / p50 : 0, curlRate = c50 > 0 ? totalMiB * 1000 / c50 : 0;
        printf("%8d %8.0fms %8.0fms %10.1f %8.0fms %8.0fms %10.1f %8.2f %9.0f kB %9.0f kB\n", w, p50,
               percentile(probe[w].ms, 0.99), rate, c50, percentile(curl[w].ms, 0.99), curlRate,
               curlRate > 0 ? rate / curlRate : 0, percentile(probe[w].rssKb, 0.5), percentile(curl[w].rssKb, 0.5));
        printf("%80s %8.1f/%6.1f ms %8.1f/%6.1f ms\n", "", percentile(probe[w].chunkMs, 0.5),
               percentile(probe[w].chunkMs, 0.99), percentile(curl[w].chunkMs, 0.5), percentile(curl[w].chunkMs, 0.99));
    }
    printf("\nprocessor time of each whole process (user + system), p50: the probe's includes its connection,\n"
           "file creation and completion; both sides' include their TLS\n");
    printf("%8s %10s %10s\n", "workers", "probe", "curl");
    for (int w : shown)
        printf("%8d %9.2fs %9.2fs\n", w, percentile(probe[w].cpuS, 0.5), percentile(curl[w].cpuS, 0.5));
    printf("\nthe probe without the cloud's share (the connection to the cloud, a leave to send or a file's\n"
           "completion awaited while no part was being sent; a completion is asked 3 s after the file's last part:\n"
           "1 s by the scheduler, 2 s by the cloud client), p50:\n");
    printf("%8s %12s %10s %10s\n", "workers", "cloud share", "MiB/s", "ratio");
    for (int w : shown) {
        const Side& side = probe[w];
        std::vector<double> without;
        for (size_t i = 0; i < side.ms.size() && i < side.cloudMs.size(); ++i)
            without.push_back(side.ms[i] - side.cloudMs[i]);
        const double p50 = percentile(without, 0.5), c50 = percentile(curl[w].ms, 0.5);
        const double rate = p50 > 0 ? totalMiB * 1000 / p50 : 0, curlRate = c50 > 0 ? totalMiB * 1000 / c50 : 0;
        printf("%8d %10.0fms %10.1f %10.2f\n", w, percentile(side.cloudMs, 0.5), rate,
               curlRate > 0 ? rate / curlRate : 0);
    }
    printf(
        "\nthe probe's parts, step by step, p50/p99 ms: the disk read, the read chunk's wait for a request, the\n"
        "cloud's leave to send, the hop to the PUT, the PUT, a worker's time from its last part to its next request\n");
    printf("%8s", "workers");
    for (const char* name : kStepNames)
        printf(" %15s", name);
    printf("\n");
    for (int w : shown) {
        printf("%8d", w);
        for (size_t i = 0; i < kSteps; ++i)
            printf(" %7.1f/%7.1f", percentile(steps[w].ms[i], 0.5), percentile(steps[w].ms[i], 0.99));
        printf("\n");
    }
    if (!failed.empty()) {
        fprintf(stderr, "a side failed (above): no row for %zu of %zu worker counts\n", failed.size(),
                workerCounts.size());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Everything the bench made goes with it (its scratch with the clips and
    // the server's store, the test CA's keys, the sandbox's processes and
    // namespaces), however it ends: by a signal, or by a failure below.
    StopOnSignals::install();
    int status = 1;
    {
        std::optional<Testing::UploadSandbox> upload;
        try {
            status = bench(argc, argv, upload);
        } catch (const std::exception& error) {
            if (!StopOnSignals::signalled())
                fprintf(stderr, "upload_bench: %s\n", error.what());
        }
        StopOnSignals::finishing();
    }
    if (const int signal = StopOnSignals::signalled())
        return StopOnSignals::ended("upload_bench", signal);
    return status;
}
