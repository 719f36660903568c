// A TCP listener on the loopback address 127.0.0.1 and its accepted connections: the receiver of a
// browser's redirect at the end of a sign-in, and the media server's listener. Plain blocking-free sockets
// behind RAII handles; every error is the operating system's text. A listener and its connections belong to
// one thread at a time.
#pragma once

#include "core/fd.h"
#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class LoopbackConnection {
  public:
    explicit LoopbackConnection(int fd) : m_fd(fd) {}

    // Reads up to and including the first line feed. nullopt when no line feed arrives within
    // `max_bytes` bytes or before `limit` has passed, or when the peer closes first; the error is a
    // read failure's text.
    Result<std::optional<std::string>> read_line(std::size_t max_bytes, std::chrono::milliseconds limit);

    // Writes all the bytes within `limit`; the error is the OS text (or a time-out text).
    Result<void> write_all(std::string_view bytes, std::chrono::milliseconds limit);

  private:
    ScopedFd m_fd;
};

class LoopbackListener {
  public:
    // Binds 127.0.0.1 with a port chosen by the system, backlog 128, non-blocking.
    static Result<LoopbackListener> open();

    LoopbackListener(LoopbackListener&&) noexcept = default;
    LoopbackListener& operator=(LoopbackListener&&) = delete;

    std::uint16_t port() const { return m_port; }

    // The listening socket, for a caller that waits on it among others (poll); this object keeps it.
    int fd() const { return m_fd.get(); }

    // A waiting connection, or nullopt when none waits; never blocks.
    Result<std::optional<LoopbackConnection>> accept();

    // The same for a caller that reads and writes the connection itself: its socket (non-blocking,
    // closed on exec). A connection reset before it was taken is passed over. When the error is that
    // the process or the system has no descriptor left (EMFILE, ENFILE), `out_of_descriptors` (when
    // given) is set, so the caller can close some of its own and try again.
    Result<std::optional<ScopedFd>> accept_socket(bool* out_of_descriptors = nullptr);

  private:
    LoopbackListener(int fd, std::uint16_t port) : m_fd(fd), m_port(port) {}
    ScopedFd m_fd;
    std::uint16_t m_port = 0;
};

} // namespace velmora
