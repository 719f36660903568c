#include "platform/linux/scoped_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/asset_scope.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using testing::TempDir;

std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(ScopedOpen, FollowsNoLinkBeneathTheAllowedFolder) {
    TempDir dir;
    const auto backup = dir / "backup";
    std::filesystem::create_directories(backup / "2021" / "07");
    std::filesystem::create_directories(dir / "elsewhere");
    testing::spit(backup / "2021" / "07" / "a.jpg", "photo");
    testing::spit(dir / "elsewhere" / "secret.txt", "secret");
    testing::spit(dir / "outside.jpg", "outside");
    // Links beneath the folder: to a file of the folder itself, to a folder of the folder, and out.
    std::filesystem::create_symlink(backup / "2021" / "07" / "a.jpg", backup / "2021" / "link.jpg");
    std::filesystem::create_symlink(backup / "2021" / "07", backup / "2021" / "08");
    std::filesystem::create_symlink(dir / "elsewhere", backup / "2021" / "09");
    std::filesystem::create_symlink("../../outside.jpg", backup / "2021" / "rel.jpg");
    ASSERT_EQ(::mkfifo((backup / "2021" / "fifo.mp4").c_str(), 0600), 0);
    // The allowed folder itself reached through a link: resolved as the folder.
    std::filesystem::create_symlink(backup, dir / "backup-link");

    AssetScope scope;
    ASSERT_TRUE(scope.add_folder(backup));

    struct Case {
        std::filesystem::path path;
        std::optional<ScopeRefusal> refusal; // nullopt: opened
        const char* content;
    };
    const Case cases[] = {
        {backup / "2021" / "07" / "a.jpg", std::nullopt, "photo"},
        {dir / "backup-link" / "2021" / "07" / "a.jpg", std::nullopt, "photo"},
        {backup / "2021" / "link.jpg", ScopeRefusal::outside, ""},
        {backup / "2021" / "08" / "a.jpg", ScopeRefusal::outside, ""},
        {backup / "2021" / "09" / "secret.txt", ScopeRefusal::outside, ""},
        {backup / "2021" / "rel.jpg", ScopeRefusal::outside, ""},
        {dir / "outside.jpg", ScopeRefusal::outside, ""},
        {dir / "elsewhere" / "secret.txt", ScopeRefusal::outside, ""},
        {backup / "2021" / "07" / "missing.jpg", ScopeRefusal::not_found, ""},
        {backup / "2021" / "07", ScopeRefusal::not_found, ""},       // a folder
        {backup / "2021" / "fifo.mp4", ScopeRefusal::not_found, ""}, // and the open does not wait
    };
    for (const BeneathWalk walk : {BeneathWalk::automatic, BeneathWalk::per_component}) {
        for (const Case& c : cases) {
            auto file = open_in_scope(scope, c.path.string(), walk);
            const std::string label =
                c.path.string() + (walk == BeneathWalk::automatic ? " (openat2)" : " (walk)");
            if (!c.refusal) {
                ASSERT_TRUE(file) << label;
                EXPECT_EQ(file->size, std::string(c.content).size()) << label;
                EXPECT_EQ(read_all(file->fd.get()), c.content) << label;
            } else {
                ASSERT_FALSE(file) << label;
                EXPECT_EQ(file.error(), *c.refusal) << label;
            }
        }
    }
}

TEST(ScopedOpen, AFolderSwappedForALinkAfterTheFolderIsFoundIsNotFollowed) {
    // The state a swapper makes between the check and the open: the allowed folder is found (its
    // descriptor open), then a folder beneath it becomes a link out. The open from the descriptor
    // refuses it, whichever walk the kernel allows.
    TempDir dir;
    const auto backup = dir / "backup";
    std::filesystem::create_directories(backup / "2021");
    std::filesystem::create_directories(dir / "elsewhere");
    testing::spit(backup / "2021" / "a.jpg", "photo");
    testing::spit(dir / "elsewhere" / "a.jpg", "secret");
    const int folder = ::open(backup.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_TRUE(open_beneath(folder, "2021/a.jpg"));
    std::filesystem::rename(backup / "2021", backup / "old");
    std::filesystem::create_symlink(dir / "elsewhere", backup / "2021");
    for (const BeneathWalk walk : {BeneathWalk::automatic, BeneathWalk::per_component}) {
        auto file = open_beneath(folder, "2021/a.jpg", walk);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), ScopeRefusal::outside);
    }
    // Plain components only: "..", "." and empty ones are refused before any look-up.
    for (const char* relative : {"../backup/old/a.jpg", "old/../old/a.jpg", "./old/a.jpg", "old//a.jpg", ""})
        EXPECT_FALSE(open_beneath(folder, relative)) << relative;
    ::close(folder);
}

} // namespace
} // namespace velmora
