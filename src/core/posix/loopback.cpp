/*
 * Reads lines from and writes bytes to loopback TCP connections, each call bounded by one
 * deadline, and opens a listener on the loopback address at a port the kernel picks. Every wait
 * goes through wait_for, which works out the milliseconds left again on each pass, so a retry
 * after EINTR never stretches the deadline. Sockets are created and accepted non-blocking and
 * close-on-exec, so recv, send and accept4 return EAGAIN instead of hanging, and read_line and
 * write_all go back to poll. A read that times out or meets the peer's close gives an empty
 * optional rather than an error, while a write that times out fails with ETIMEDOUT.
 */
#include "core/loopback.h"

#include "core/fs.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

namespace {

using clock = std::chrono::steady_clock;

// Never negative: a deadline already passed gives 0, so poll returns at once instead of taking a
// negative timeout as "wait forever".
int remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for the event until the deadline: 1 ready, 0 timed out, -1 error (errno set).
int wait_for(int fd, short events, clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready;
    }
}

} // namespace

Result<std::optional<std::string>> LoopbackConnection::read_line(std::size_t max_bytes,
                                                                 std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    std::string line;
    char buffer[1024];
    // A line longer than max_bytes without a line feed ends the loop, and the bytes gathered are
    // dropped: the result is an empty optional, the same as a timeout.
    while (line.size() < max_bytes) {
        const int ready = wait_for(m_fd.get(), POLLIN, deadline);
        if (ready < 0)
            return fail(os_error_text(errno));
        if (ready == 0)
            return std::optional<std::string>();
        // Peek first so that nothing past the line feed is taken off the socket.
        const std::size_t want = std::min(sizeof buffer, max_bytes - line.size());
        const ssize_t got = ::recv(m_fd.get(), buffer, want, MSG_PEEK);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return fail(os_error_text(errno));
        }
        // The peer closed: any partial line gathered so far is dropped.
        if (got == 0)
            return std::optional<std::string>();
        const std::string_view view(buffer, static_cast<std::size_t>(got));
        const auto feed = view.find('\n');
        const std::size_t take = feed == std::string_view::npos ? view.size() : feed + 1;
        // Only the bytes up to and including the first line feed are taken. For example, a peek of
        // "ab\ncd" gives take 3, so "cd" stays queued for the next call.
        const ssize_t taken = ::recv(m_fd.get(), buffer, take, 0);
        if (taken < 0)
            return fail(os_error_text(errno));
        line.append(buffer, static_cast<std::size_t>(taken));
        if (!line.empty() && line.back() == '\n')
            return std::optional<std::string>(std::move(line));
    }
    return std::optional<std::string>();
}

Result<void> LoopbackConnection::write_all(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    while (!bytes.empty()) {
        const int ready = wait_for(m_fd.get(), POLLOUT, deadline);
        if (ready < 0)
            return fail(os_error_text(errno));
        if (ready == 0)
            return fail(os_error_text(ETIMEDOUT));
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return fail(os_error_text(errno));
        }
        // A short send leaves the rest of the bytes for the next pass, which waits for POLLOUT
        // again.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<LoopbackListener> LoopbackListener::open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(os_error_text(errno));
    LoopbackListener listener(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 asks the kernel for any free port; getsockname reads back which one was given.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0)
        return fail(os_error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(os_error_text(errno));
    listener.m_port = ntohs(address.sin_port);
    return listener;
}

Result<std::optional<LoopbackConnection>> LoopbackListener::accept() {
    ASSIGN_OR_RETURN(std::optional<ScopedFd> socket, accept_socket());
    // No connection waiting on the non-blocking listener: empty optional, not an error.
    if (!socket)
        return std::optional<LoopbackConnection>();
    return std::optional<LoopbackConnection>(LoopbackConnection(socket->release()));
}

Result<std::optional<ScopedFd>> LoopbackListener::accept_socket(bool* out_of_descriptors) {
    for (;;) {
        const int fd = ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
            return std::optional<ScopedFd>(ScopedFd(fd));
        // A connection reset before it was taken is passed over.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::optional<ScopedFd>();
        // Written only when accept4 fails, so callers can tell running out of descriptors (EMFILE,
        // ENFILE) from other failures.
        if (out_of_descriptors != nullptr)
            *out_of_descriptors = errno == EMFILE || errno == ENFILE;
        return fail(os_error_text(errno));
    }
}

} // namespace velmora
