// What running a command costs a big host: command::run("/bin/true") (the
// keeper program, the tool under it, everything reaped) in a process that
// has touched 2 GiB, against posix_spawn of the tool alone and waitpid, the
// plainest way to run it. Two figures per run: its wall time, and the worst
// single malloc+free seen meanwhile by another thread that allocates without
// pause (what an allocating audio thread would meet). Runs are interleaved
// (which side goes first alternates); figures are medians of the runs and
// of their per-run ratios. An argument sets the heap in MiB.
#include "bench/BenchReport.h"
#include "platform/CommandRunner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 21;
const char* const kTool = "/bin/true";

// Allocates and frees without pause, keeping the longest single malloc+free
// since the last reset (in nanoseconds).
class Allocator {
public:
    Allocator()
        : thread([this] { loop(); })
    {
    }
    ~Allocator()
    {
        stop = true;
        thread.join();
    }
    // Clears the worst and returns once the thread has allocated again, so
    // the window that follows is watched from its start.
    void reset()
    {
        worstNs = 0;
        const auto seen = rounds.load();
        while (rounds.load() < seen + 2)
            std::this_thread::yield();
    }
    double worstMs() const { return static_cast<double>(worstNs.load()) * 1e-6; }

private:
    void loop()
    {
        std::size_t size = 64;
        while (!stop.load(std::memory_order_relaxed)) {
            const auto t0 = Clock::now();
            auto* p = static_cast<volatile char*>(std::malloc(size));
            p[0] = 1;
            std::free(const_cast<char*>(p));
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
            long long seen = worstNs.load(std::memory_order_relaxed);
            while (ns > seen && !worstNs.compare_exchange_weak(seen, ns)) {
            }
            size = size >= 4096 ? 64 : size * 2;
            rounds.fetch_add(1, std::memory_order_relaxed);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<long long> worstNs{0};
    std::atomic<unsigned long long> rounds{0};
    std::thread thread;
};

struct Sample {
    double ms = 0;
    double stallMs = 0;
};

Sample measure(Allocator& allocator, const std::function<bool()>& work)
{
    allocator.reset();
    const auto t0 = Clock::now();
    if (!work()) {
        std::fprintf(stderr, "the tool did not run\n");
        std::exit(1);
    }
    Sample s;
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // At least the clock's step, so a quiet baseline still gives a ratio.
    s.stallMs = std::max(allocator.worstMs(), 1e-6);
    return s;
}

bool runThroughTheRunner()
{
    return sonvale::command::succeeded(sonvale::command::run(kTool, {}));
}

bool spawnTheToolAlone()
{
    char* argv[] = {const_cast<char*>(kTool), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, kTool, nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t heapMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
    std::vector<char> heap(heapMiB << 20);
    for (std::size_t i = 0; i < heap.size(); i += 4096)
        heap[i] = 1;
    asm volatile("" : : "r"(heap.data()) : "memory"); // the heap stays, touched
    sonvale::bench::printLoad("before");

    Allocator allocator;
    std::vector<Sample> mine, theirs;
    measure(allocator, runThroughTheRunner);
    measure(allocator, spawnTheToolAlone);
    for (int run = 0; run < kRuns; ++run) {
        if (run % 2 == 0) {
            theirs.push_back(measure(allocator, spawnTheToolAlone));
            mine.push_back(measure(allocator, runThroughTheRunner));
        } else {
            mine.push_back(measure(allocator, runThroughTheRunner));
            theirs.push_back(measure(allocator, spawnTheToolAlone));
        }
    }
    auto column = [](const std::vector<Sample>& v, double Sample::*field) {
        std::vector<double> out;
        for (const auto& s : v)
            out.push_back(s.*field);
        return out;
    };
    char name[160];
    std::snprintf(name, sizeof name, "run(\"/bin/true\") with %zu MiB touched, vs posix_spawn of the tool alone",
                  heapMiB);
    sonvale::bench::pairedFigure(name, column(mine, &Sample::ms), column(theirs, &Sample::ms), "ms");
    std::snprintf(name, sizeof name, "worst malloc+free on another thread meanwhile (%zu MiB touched)", heapMiB);
    const auto stalls = column(mine, &Sample::stallMs);
    const auto baseStalls = column(theirs, &Sample::stallMs);
    sonvale::bench::pairedFigure(name, stalls, baseStalls, "ms");
    const double worst = *std::max_element(stalls.begin(), stalls.end());
    const double baseWorst = *std::max_element(baseStalls.begin(), baseStalls.end());
    std::snprintf(name, sizeof name, "worst malloc+free on another thread over all %d runs (%zu MiB touched)", kRuns,
                  heapMiB);
    sonvale::bench::figure(name, worst, "ms", worst / baseWorst);
    sonvale::bench::printLoad("after");
    return 0;
}
