// Runs a piece of a test in a child process that is killed after a time limit, so that code that
// would block or loop for ever fails its test instead of hanging the suite.
#pragma once

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {

// Calls `work` (returning a std::string) in a forked child that gets SIGALRM after `seconds`.
// Answers the child's text, or "killed by signal N" / "child failed".
template <class Work> std::string in_bounded_child(Work work, unsigned seconds = 20) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(seconds);
        const std::string out = work();
        const ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

} // namespace velmora::testing
