// A process whose descriptor table is full: every open() fails with EMFILE ("Too many open files")
// while the guard lives, the passing failure that a program meets under load. Only where no other
// thread of the test opens anything meanwhile.
#pragma once

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace velmora::testing {

class NoFreeDescriptors {
  public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // A low limit keeps the number of descriptors to fill small, whatever the system allows.
        rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_held.push_back(fd);
        }
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    ~NoFreeDescriptors() {
        for (const int fd : m_held)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

  private:
    rlimit m_saved{};
    std::vector<int> m_held;
};

} // namespace velmora::testing
