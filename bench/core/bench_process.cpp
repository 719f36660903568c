// bench_process [ROUNDS]
// What run_program adds to the run of a short child (`true`), against a plain posix_spawnp and blocking
// waitpid. Runs alternate (ours with a cancel flag, plain, ours without one, plain, ...) so that a
// loaded machine slows both alike. Prints the median and the smallest time of each side and the median
// of the differences, pair by pair (goal: a few milliseconds at most; a wait that looked at the child
// every 50 ms instead of waking at its end would add about 50 ms to each run).
#include "core/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using namespace velmora;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `true` started and waited for with a plain blocking wait; negative when it could not be started.
double plain_spawn_and_wait() {
    const auto start = Clock::now();
    char name[] = "true";
    char* args[] = {name, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, name, nullptr, nullptr, args, environ) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ms_since(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::atomic<bool> cancel{false};
    std::vector<double> ours, plain, extra;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const auto code = run_program({"true"}, 60s, i % 2 == 0 ? nullptr : &cancel);
        const double ours_ms = ms_since(start);
        const double plain_ms = plain_spawn_and_wait();
        if (!code || *code != 0 || plain_ms < 0) {
            std::fprintf(stderr, "round %d: `true` did not run\n", i);
            return 1;
        }
        ours.push_back(ours_ms);
        plain.push_back(plain_ms);
        extra.push_back(ours_ms - plain_ms);
    }
    std::printf("%d runs of `true`\n", rounds);
    std::printf("run_program:      median %.2f ms, smallest %.2f ms\n", median(ours),
                *std::min_element(ours.begin(), ours.end()));
    std::printf("spawn + waitpid:  median %.2f ms, smallest %.2f ms\n", median(plain),
                *std::min_element(plain.begin(), plain.end()));
    std::printf("added per run:    median %.2f ms (goal: well under the 50 ms between two looks)\n",
                median(extra));
    return 0;
}
