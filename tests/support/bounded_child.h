// Runs a piece of a test in a child process that is killed after a time limit, so that code that
// would block or loop for ever fails its test instead of hanging the suite.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/test_support.h"

namespace velmora::testing {

// Calls `work` (returning a std::string) in a forked child that gets SIGALRM after `seconds`.
// Answers the child's text, or "killed by signal N" / "child failed".
template <class Work>
std::string in_bounded_child(Work work, unsigned seconds = static_cast<unsigned>(kHangLimit.count())) {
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

// Calls `work` (returning a std::string) on a thread of this process and waits for its answer at
// most `seconds`. A work still running then answers "hung" and is released: each FIFO of `fifos` is
// opened for writing and closed again until the work ends, so an open or a read stuck on one returns
// and the thread is joined (the test fails instead of hanging the suite).
template <class Work>
std::string in_bounded_thread(Work work, const std::vector<std::filesystem::path>& fifos,
                              unsigned seconds = static_cast<unsigned>(kHangLimit.count())) {
    std::promise<std::string> promise;
    std::future<std::string> answer = promise.get_future();
    std::thread thread([&] { promise.set_value(work()); });
    const bool ended = answer.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    thread.join();
    return ended ? answer.get() : "hung";
}

} // namespace velmora::testing
