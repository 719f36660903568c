// An open file descriptor of the operating system, closed when it leaves scope.
#pragma once

namespace velmora {

// Owns one descriptor (-1 for none). Movable, not copyable. One thread at a time.
class ScopedFd {
  public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ScopedFd(ScopedFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    ScopedFd& operator=(ScopedFd&& other) noexcept;
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    ~ScopedFd();

    int get() const { return m_fd; }
    // Hands the descriptor over; this object no longer closes it.
    int release();

  private:
    int m_fd = -1;
};

} // namespace velmora
