// A thread that trades a folder with a symbolic link, or with another folder, again and again, each
// time in one rename that exchanges both names: the tests of code that must never act through a folder
// swapped for another between its check and its use.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <thread>

namespace velmora::testing {

class FolderSwapper {
  public:
    // `folder` and `link` (a link or another folder) must both exist; they trade names until finish(). The
    // constructor returns once the first exchange is done, so the code under test meets the swaps from its
    // start.
    FolderSwapper(std::filesystem::path folder, std::filesystem::path link)
        : m_folder(std::move(folder)), m_link(std::move(link)) {
        m_thread = std::thread([this] {
            while (!m_stop.load())
                if (exchange())
                    m_swaps.fetch_add(1);
        });
        while (m_swaps.load() == 0)
            std::this_thread::yield();
    }
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;
    ~FolderSwapper() { finish(); }

    // Stops the exchanges and puts each entry back under its own name: every exchange that succeeded
    // traded them once.
    void finish() {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
        if (m_swaps.load() % 2 == 1 && exchange())
            m_swaps.fetch_add(1);
    }

    std::uint64_t swaps() const { return m_swaps.load(); }

  private:
    bool exchange() const {
        return ::renameat2(AT_FDCWD, m_folder.c_str(), AT_FDCWD, m_link.c_str(), RENAME_EXCHANGE) == 0;
    }
    std::filesystem::path m_folder;
    std::filesystem::path m_link;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_swaps{0};
    std::thread m_thread;
};

} // namespace velmora::testing
