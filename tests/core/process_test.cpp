#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;

// The cores a process may use are those of its affinity mask (a program started on two cores of a
// larger machine), not every core of the machine.
TEST(UsableCores, FollowTheAffinityMask) {
    EXPECT_GE(usable_core_count(), 1u);
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    unsigned inside = 0;
    // On a thread of its own, held to one core: the mask asked is the calling thread's.
    std::thread one([&] {
        cpu_set_t single;
        CPU_ZERO(&single);
        CPU_SET(first, &single);
        if (::sched_setaffinity(0, sizeof single, &single) == 0)
            inside = usable_core_count();
    });
    one.join();
    EXPECT_EQ(inside, 1u);
}

// A processor limit kills a child that computes for ever, and leaves one that only waits.
TEST(RunProgram, AProcessorLimitCatchesComputingNotWaiting) {
    const ProgramOutcome spinning =
        run_program_outcome({"/bin/sh", "-c", "while :; do :; done"}, testing::kHangLimit, nullptr,
                            std::chrono::milliseconds(200));
    EXPECT_EQ(spinning.end, ProgramEnd::timed_out);
    EXPECT_EQ(spinning.error, "arrêté après 0.2 s de calcul");
    // Waits past the processor limit, using next to none of it.
    const ProgramOutcome waiting = run_program_outcome(
        {"/bin/sh", "-c", "sleep 0.6; exit 7"}, testing::kHangLimit, nullptr, std::chrono::milliseconds(200));
    EXPECT_EQ(waiting.end, ProgramEnd::exited);
    EXPECT_EQ(waiting.code, 7);
}

TEST(RunProgram, ExitCodesAndStartFailures) {
    EXPECT_EQ(run_program({"true"}, testing::kHangLimit), 0);
    EXPECT_EQ(run_program({"false"}, testing::kHangLimit), 1);
    EXPECT_EQ(run_program({"sh", "-c", "exit 7"}, testing::kHangLimit), 7);
    EXPECT_FALSE(run_program({"/nonexistent/program"}, testing::kHangLimit));
    EXPECT_FALSE(run_program({"velmora-no-such-program"}, testing::kHangLimit));
    EXPECT_FALSE(run_program({}, testing::kHangLimit));
}

// How each run ended, for a caller that tells a missing program from a slow one: the exit code of one
// that ended, "missing" only where nothing is there to run.
TEST(RunProgram, TellsHowARunEnded) {
    TempDir dir;
    testing::spit(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    std::atomic<bool> cancelled{true};
    struct Case {
        std::vector<std::string> argv;
        std::chrono::milliseconds limit;
        const std::atomic<bool>* cancel;
        ProgramEnd end;
        int code;
    };
    const Case cases[] = {
        {{"sh", "-c", "exit 7"}, 60s, nullptr, ProgramEnd::exited, 7},
        {{"sh", "-c", "kill -9 $$"}, 60s, nullptr, ProgramEnd::exited, 128 + SIGKILL},
        {{"/nonexistent/program"}, 60s, nullptr, ProgramEnd::missing, 0},
        {{"velmora-no-such-program"}, 60s, nullptr, ProgramEnd::missing, 0},
        {{(dir / "not-executable").string()}, 60s, nullptr, ProgramEnd::not_started, 0},
        {{"sleep", "60"}, 100ms, nullptr, ProgramEnd::timed_out, 0},
        {{"sleep", "60"}, 60s, &cancelled, ProgramEnd::cancelled, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        const ProgramOutcome outcome = run_program_outcome(c.argv, c.limit, c.cancel);
        EXPECT_EQ(outcome.end, c.end);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.error.empty(), c.end == ProgramEnd::exited) << outcome.error;
        // run_program answers the same: the code, or the same text.
        const Result<int> same = run_program(c.argv, c.limit, c.cancel);
        if (c.end == ProgramEnd::exited)
            EXPECT_EQ(same, c.code);
        else
            EXPECT_EQ(same.error().message, outcome.error);
    }
}

TEST(RunProgram, ArgumentsAreNeverReadByAShell) {
    TempDir dir;
    auto out = dir / "args";
    std::string tricky = "a b; touch " + (dir / "pwned").string() + " $(id) `id` 'q\"";
    ASSERT_EQ(run_program({"sh", "-c", "printf '%s\\n' \"$1\" > \"$2\"", "sh", tricky, out.string()},
                          testing::kHangLimit),
              0);
    EXPECT_EQ(slurp(out), tricky + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(RunProgram, OtherDescriptorsAreClosedAndStdioIsNull) {
    TempDir dir;
    // No O_CLOEXEC on purpose, at a number the shell does not use itself.
    int opened = ::open((dir / "open-file").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(opened, 3);
    int leaked = ::dup2(opened, 37);
    ::close(opened);
    ASSERT_EQ(leaked, 37);
    auto out = dir / "fds";
    ASSERT_EQ(
        run_program(
            {"sh", "-c",
             "a=$(ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$a\" > \"$1\"",
             "sh", out.string()},
            testing::kHangLimit),
        0);
    ::close(leaked);
    std::string text = slurp(out);
    EXPECT_EQ(text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/dev/null\n/dev/null\n/dev/null\n"), std::string::npos) << text;
}

// Without a cancel flag, nothing but the child's end or the limit wakes the wait: a short child
// returns long before a limit of ten minutes. (What waking on the exit saves against a look every
// 50 ms is measured by bench/core/bench_process, not here: a loaded machine would blur it.)
TEST(RunProgram, ReturnsWhenAShortChildEndsNotAtItsLimit) {
    std::atomic<bool> cancel{false};
    const std::atomic<bool>* const flags[] = {nullptr, &cancel};
    for (const std::atomic<bool>* flag : flags) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_program({"true"}, 10min, flag), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kHangLimit);
    }
    // The limit and the exit code still hold right after.
    EXPECT_EQ(run_program({"sh", "-c", "exit 3"}, testing::kHangLimit), 3);
    EXPECT_FALSE(run_program({"sleep", "600"}, 100ms));
}

TEST(RunProgram, HangingChildAndItsChildrenAreKilledAtTheLimit) {
    TempDir dir;
    auto pid_file = dir / "pid";
    // The shell must have started its child before the limit: on a loaded machine it may not have by
    // 300 ms, and the run is made again with a longer limit.
    std::string pid;
    for (auto limit = 300ms; pid.empty() && limit < testing::kHangLimit; limit *= 4) {
        auto start = std::chrono::steady_clock::now();
        auto r =
            run_program({"sh", "-c", "sleep 600 & echo $! > \"$1\"; wait", "sh", pid_file.string()}, limit);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r);
        EXPECT_GE(took, limit);
        // Killed at the limit, not at the grandchild's end ten minutes later.
        EXPECT_LT(took, limit + testing::kHangLimit);
        pid = slurp(pid_file);
        while (!pid.empty() && pid.back() == '\n')
            pid.pop_back();
    }
    ASSERT_FALSE(pid.empty());
    // The grandchild went with it (gone, or a zombie waiting for its reaper) once the kill reached it.
    std::string stat;
    EXPECT_TRUE(testing::wait_until([&] {
        stat = slurp("/proc/" + pid + "/stat");
        const auto close_paren = stat.rfind(')');
        return stat.empty() || (close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z");
    })) << stat;
}

TEST(RunProgram, CancelKillsTheChild) {
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto r = run_program({"sh", "-c", "sleep 600"}, 20min, &cancel);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "arrêté à la demande");
    // Ended by the cancel, long before the child's end or the limit.
    EXPECT_LT(took, testing::kHangLimit);
}

TEST(SpawnDetached, NewSessionNoShellNoInheritedDescriptors) {
    TempDir dir;
    const auto out = dir / "report";
    const auto program = dir / "program";
    // Reports its arguments, its session and its open descriptors, then lives on after this test.
    {
        std::ofstream script(program);
        script << "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"pid $$\"; "
                  "echo \"session $(cut -d' ' -f6 /proc/$$/stat)\"; ls /proc/$$/fd; } > '"
               << out.string() << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
    }
    ::chmod(program.c_str(), 0755);
    // A descriptor of ours without close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::string tricky = "a b; touch " + (dir / "pwned").string() + " $(id)";
    ASSERT_TRUE(spawn_detached({program.string(), "--after-update", tricky}));
    ::close(leaked);
    const auto end = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    const std::string report = slurp(out);
    EXPECT_EQ(report.rfind("--after-update\n" + tricky + "\n", 0), 0u) << report;
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    // Its own session: the session id is its process id.
    const auto pid_at = report.find("pid ");
    const auto session_at = report.find("session ");
    ASSERT_NE(pid_at, std::string::npos);
    ASSERT_NE(session_at, std::string::npos);
    const std::string pid = report.substr(pid_at + 4, report.find('\n', pid_at) - pid_at - 4);
    const std::string session = report.substr(session_at + 8, report.find('\n', session_at) - session_at - 8);
    EXPECT_EQ(pid, session);
    EXPECT_EQ(report.find("\n" + std::to_string(leaked) + "\n", session_at), std::string::npos) << report;

    EXPECT_FALSE(spawn_detached({(dir / "missing").string()}));
    EXPECT_FALSE(spawn_detached({"true"})); // a bare name is never looked up on the PATH
    EXPECT_FALSE(spawn_detached({}));
}

TEST(SpawnDetached, RunningProgramPath) {
    auto path = running_program_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "velmora_core_tests");
}

} // namespace
} // namespace velmora
