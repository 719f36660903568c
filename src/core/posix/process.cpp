// POSIX side of core/process.h: posix_spawn with an argument vector, never a shell.
#include "core/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <fmt/core.h>

#include "core/fs.h"
#include "core/lang.h"

extern char** environ;

namespace velmora {

namespace {

// How often the cancel flag is looked at while the child runs (the child's end wakes the wait at once).
constexpr std::chrono::milliseconds kPoll{50};

// A descriptor that becomes readable when the child ends (Linux 5.3 and later), closed on scope exit.
// Without one (an older kernel) the wait falls back to looking every kPoll.
class ExitNotice {
  public:
    explicit ExitNotice(pid_t pid) {
#ifdef SYS_pidfd_open
        m_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
        (void)pid;
#endif
    }
    ExitNotice(const ExitNotice&) = delete;
    ExitNotice& operator=(const ExitNotice&) = delete;
    ~ExitNotice() {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Sleeps until the child ends or `timeout` has passed, whichever comes first.
    void wait(std::chrono::milliseconds timeout) const {
        if (m_fd < 0) {
            std::this_thread::sleep_for(std::min(timeout, kPoll));
            return;
        }
        pollfd p{m_fd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(timeout.count()));
    }

  private:
    int m_fd = -1;
};

class SpawnActions {
  public:
    SpawnActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

  private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

class SpawnAttr {
  public:
    SpawnAttr() { m_ok = posix_spawnattr_init(&m_attr) == 0; }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    ~SpawnAttr() {
        if (m_ok)
            posix_spawnattr_destroy(&m_attr);
    }
    bool ok() const { return m_ok; }
    posix_spawnattr_t* get() { return &m_attr; }

  private:
    posix_spawnattr_t m_attr;
    bool m_ok = false;
};

// How far a started program is set apart: a process group of its own (so that it is killed with
// whatever it starts), or a session of its own (so that it outlives us and our terminal).
enum class Detach { own_group, own_session };

// Starts argv[0] with its standard streams on /dev/null, no other descriptor of ours, default signal
// handling and an empty mask. A group of its own looks the program up on PATH as a bare name; a
// session of its own takes the path as given. `error`, when given, receives the system's error number
// when the start itself failed (ENOENT: nothing to run under that name).
Result<pid_t> spawn_quietly(const std::vector<std::string>& argv, Detach detach, int* error = nullptr) {
    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok())
        return fail(os_error_text(ENOMEM));
    for (int fd : {0, 1, 2}) {
        int flags = fd == 0 ? O_RDONLY : O_WRONLY;
        if (posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0) != 0)
            return fail(os_error_text(ENOMEM));
    }
    // Nothing of ours leaks into the child, whatever a library opened without close-on-exec.
    if (posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0)
        return fail(os_error_text(ENOMEM));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (detach == Detach::own_group)
        posix_spawnattr_setpgroup(attr.get(), 0);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &all);
    const short apart = detach == Detach::own_group ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(attr.get(),
                             static_cast<short>(apart | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = detach == Detach::own_group
                       ? posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ)
                       : posix_spawn(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
    if (rc != 0) {
        if (error != nullptr)
            *error = rc;
        return fail(os_error_text(rc));
    }
    return pid;
}

int exit_code_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

} // namespace

std::optional<std::chrono::milliseconds> process_processor_time(int pid) {
    char name[64];
    std::snprintf(name, sizeof name, "/proc/%d/stat", pid);
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[1024];
    ssize_t got = 0;
    while ((got = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (got <= 0)
        return std::nullopt;
    text[got] = '\0';
    // The program's name, in parentheses, may hold anything: the fields are counted after its last ')'.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr)
        return std::nullopt;
    // After the name: state (field 3) ... utime (field 14), stime (field 15).
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return std::nullopt;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return std::nullopt;
    return std::chrono::milliseconds(
        static_cast<long long>((utime + stime) * 1000 / static_cast<unsigned long long>(ticks)));
}

unsigned usable_core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

ProgramOutcome run_program_outcome(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                   const std::atomic<bool>* cancel,
                                   std::chrono::milliseconds processor_limit) {
    if (argv.empty() || argv[0].empty())
        return {ProgramEnd::missing, 0, "no program"};
    int spawn_error = 0;
    const Result<pid_t> spawned = spawn_quietly(argv, Detach::own_group, &spawn_error);
    if (!spawned)
        return {spawn_error == ENOENT ? ProgramEnd::missing : ProgramEnd::not_started, 0,
                spawned.error().message};
    const pid_t pid = *spawned;

    auto started = std::chrono::steady_clock::now();
    const ExitNotice exit_notice(pid);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return {ProgramEnd::exited, exit_code_of(status), {}};
        if (r < 0 && errno != EINTR)
            return {ProgramEnd::not_started, 0, os_error_text(errno)};
        const bool cancelled = cancel != nullptr && cancel->load();
        bool busy_too_long = false;
        if (processor_limit > std::chrono::milliseconds::zero()) {
            const auto used = process_processor_time(pid);
            busy_too_long = used && *used >= processor_limit;
        }
        if (cancelled || busy_too_long || std::chrono::steady_clock::now() - started >= limit) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (cancelled)
                return {ProgramEnd::cancelled, 0, msg("arrêté à la demande", "stopped on request")};
            if (busy_too_long)
                return {ProgramEnd::timed_out, 0,
                        msgf("arrêté après {} s de calcul", "killed after {} s of processor time",
                             std::chrono::duration<double>(processor_limit).count())};
            const auto seconds = std::chrono::duration<double>(limit).count();
            return {ProgramEnd::timed_out, 0, msgf("arrêté après {} s", "killed after {} s", seconds)};
        }
        // Until the child ends or the limit comes; with a cancel flag or a processor limit, at most
        // kPoll at a time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            limit - (std::chrono::steady_clock::now() - started));
        auto timeout = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(3'600'000));
        if (cancel != nullptr || processor_limit > std::chrono::milliseconds::zero())
            timeout = std::min(timeout, kPoll);
        exit_notice.wait(timeout);
    }
}

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                        const std::atomic<bool>* cancel, std::chrono::milliseconds processor_limit) {
    ProgramOutcome outcome = run_program_outcome(argv, limit, cancel, processor_limit);
    if (outcome.end != ProgramEnd::exited)
        return fail(std::move(outcome.error));
    return outcome.code;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty())
        return fail("no program");
    // Named by its path, never looked up; nothing waits for it.
    if (auto started = spawn_quietly(argv, Detach::own_session); !started)
        return tl::unexpected(started.error());
    return {};
}

std::optional<std::filesystem::path> running_program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty())
        return std::nullopt;
    return path;
}

} // namespace velmora
