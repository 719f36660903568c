#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;

TEST(RunProgram, ExitCodesAndStartFailures) {
    EXPECT_EQ(run_program({"true"}, 10s), 0);
    EXPECT_EQ(run_program({"false"}, 10s), 1);
    EXPECT_EQ(run_program({"sh", "-c", "exit 7"}, 10s), 7);
    EXPECT_FALSE(run_program({"/nonexistent/program"}, 10s));
    EXPECT_FALSE(run_program({"velmora-no-such-program"}, 10s));
    EXPECT_FALSE(run_program({}, 10s));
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
    ASSERT_EQ(run_program({"sh", "-c", "printf '%s\\n' \"$1\" > \"$2\"", "sh", tricky, out.string()}, 10s),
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
            10s),
        0);
    ::close(leaked);
    std::string text = slurp(out);
    EXPECT_EQ(text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/dev/null\n/dev/null\n/dev/null\n"), std::string::npos) << text;
}

// `true` started and waited for with a plain blocking wait: what a run costs without any polling.
std::chrono::steady_clock::duration plain_spawn_and_wait() {
    const auto start = std::chrono::steady_clock::now();
    char name[] = "true";
    char* args[] = {name, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, name, nullptr, nullptr, args, environ) != 0)
        return std::chrono::steady_clock::duration::max() / 1000;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::chrono::steady_clock::now() - start;
}

TEST(RunProgram, ReturnsWhenAShortChildEndsNotAtTheNextLook) {
    // Runs alternate with a plain spawn and blocking wait, so a loaded machine slows both alike. A
    // look every 50 ms would add about 50 ms to each run; waking on the exit adds next to nothing.
    constexpr int kRuns = 30;
    std::atomic<bool> cancel{false};
    std::chrono::steady_clock::duration ours{}, plain{};
    for (int i = 0; i < kRuns; ++i) {
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_program({"true"}, 60s, i % 2 == 0 ? nullptr : &cancel), 0);
        ours += std::chrono::steady_clock::now() - start;
        plain += plain_spawn_and_wait();
    }
    EXPECT_LT(ours, plain + kRuns * 20ms) << std::chrono::duration<double>(ours).count() << " s against "
                                          << std::chrono::duration<double>(plain).count() << " s";
    // The limit and the exit code still hold right after.
    EXPECT_EQ(run_program({"sh", "-c", "exit 3"}, 60s), 3);
    EXPECT_FALSE(run_program({"sleep", "60"}, 100ms));
}

TEST(RunProgram, HangingChildAndItsChildrenAreKilledAtTheLimit) {
    TempDir dir;
    auto pid_file = dir / "pid";
    auto start = std::chrono::steady_clock::now();
    auto r = run_program({"sh", "-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pid_file.string()}, 300ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    // The grandchild went with it (gone, or a zombie waiting for its reaper).
    std::this_thread::sleep_for(100ms);
    std::string pid = slurp(pid_file);
    while (!pid.empty() && pid.back() == '\n')
        pid.pop_back();
    ASSERT_FALSE(pid.empty());
    std::string stat = slurp("/proc/" + pid + "/stat");
    if (!stat.empty()) {
        auto close_paren = stat.rfind(')');
        ASSERT_NE(close_paren, std::string::npos);
        EXPECT_EQ(stat.substr(close_paren + 2, 1), "Z") << stat;
    }
}

TEST(RunProgram, CancelKillsTheChildWithinAPoll) {
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    auto r = run_program({"sh", "-c", "sleep 60"}, 60s, &cancel);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "arrêté à la demande");
    EXPECT_LT(took, 1s);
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
    const auto end = std::chrono::steady_clock::now() + 60s;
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
