/*
 * Closes an owned descriptor when its owner is destroyed or replaced; -1 marks none held, so
 * nothing is closed twice.
 */
#include "core/fd.h"

#include <unistd.h>

namespace velmora {

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

ScopedFd::~ScopedFd() {
    if (m_fd >= 0)
        ::close(m_fd);
}

int ScopedFd::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

} // namespace velmora
