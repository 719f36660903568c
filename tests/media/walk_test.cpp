#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/utf8.h"
#include "media/kinds.h"
#include "media/walk.h"
#include "support/bounded_child.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::in_bounded_child;
using testing::spit;
using testing::TempDir;

TEST(MediaKinds, ExtensionTable) {
    struct Case {
        std::string text;
        bool photo;
        bool video;
    };
    const Case cases[] = {
        {"IMG.JPG", true, false},
        {"clip.MoV", false, true},
        {"x.HeIc", true, false},
        {"x.jpg ", false, false},
        {"x.", false, false},
        {"x", false, false},
        {"archive.tar.mp4", false, true},
        {".jpg", true, false},
        {"/a.b/file", false, false},
        {"/photos/2023/07/a.tiff", true, false},
        {"a.m2ts", false, true},
        {"a.jpg.part", false, false},
        {"a.M\xE2\x84\xAAV", false, true}, // KELVIN SIGN lower-cases to "k"
        {"a.J\xC3\x89PG", false, false},
        {"a.webp", true, false},
        {"a.3GP", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_photo(c.text), c.photo) << c.text;
        EXPECT_EQ(is_video(c.text), c.video) << c.text;
    }
}

TEST(MediaKinds, LossyUtf8ReplacesInvalidBytes) {
    EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(lossy_utf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
}

std::set<std::string> as_keys(const std::vector<fs::path>& paths, const fs::path& root) {
    std::set<std::string> out;
    for (const auto& p : paths)
        out.insert(p.is_absolute() ? relative_slash_path(p, root) : p.generic_string());
    return out;
}

// A backup tree with service entries at depth 1 and 2, links and .part files.
struct Fixture {
    TempDir dir;
    fs::path root = dir.path() / "backup";

    Fixture() {
        for (const char* d : {"2023/07", "Vignettes/2023/07", "_DOUBLONS/2023", "2024/vignettes",
                              "2024/_corrompus", "vignettes2", "unknown/divers"})
            fs::create_directories(root / d);
        for (const char* f :
             {"2023/07/a.jpg", "2023/07/b.MOV", "2023/07/notes.txt", "2023/07/x.mov.part",
              "2023/07/x.mov.Part", "Vignettes/2023/07/a.jpg", "_DOUBLONS/2023/d.jpg", "2024/vignettes/a.jpg",
              "2024/_corrompus/c.png", "vignettes2/v.jpg", "unknown/divers/u.heic", "_corrompus", "top.jpg"})
            spit(root / f, "x");
        fs::create_symlink(root / "2023/07/a.jpg", root / "2023/07/link.jpg");
        fs::create_directory_symlink(root / "2023", root / "linked-folder");
        fs::create_symlink(root / "missing.jpg", root / "dangling.jpg");
    }
};

TEST(Walks, MediaTreeDropsServiceEntriesAtTheTopOnly) {
    Fixture fx;
    EXPECT_EQ(
        as_keys(list_media_tree(fx.root), fx.root),
        (std::set<std::string>{"2023/07/a.jpg", "2023/07/b.MOV", "2023/07/notes.txt", "2023/07/x.mov.part",
                               "2023/07/x.mov.Part", "2024/vignettes/a.jpg", "2024/_corrompus/c.png",
                               "vignettes2/v.jpg", "unknown/divers/u.heic", "top.jpg"}));
}

TEST(Walks, MirrorKeepsThumbnailsAndDropsPartFiles) {
    Fixture fx;
    EXPECT_EQ(
        as_keys(list_mirror_files(fx.root), fx.root),
        (std::set<std::string>{"2023/07/a.jpg", "2023/07/b.MOV", "2023/07/notes.txt", "2023/07/x.mov.Part",
                               "Vignettes/2023/07/a.jpg", "2024/vignettes/a.jpg", "2024/_corrompus/c.png",
                               "vignettes2/v.jpg", "unknown/divers/u.heic", "top.jpg"}));
}

TEST(Walks, LibraryGivesRelativeMediaPaths) {
    Fixture fx;
    auto files = list_library_files(fx.root);
    for (const auto& f : files)
        EXPECT_TRUE(f.is_relative()) << f;
    EXPECT_EQ(as_keys(files, fx.root),
              (std::set<std::string>{"2023/07/a.jpg", "2023/07/b.MOV", "2024/vignettes/a.jpg",
                                     "2024/_corrompus/c.png", "vignettes2/v.jpg", "unknown/divers/u.heic",
                                     "top.jpg"}));
}

TEST(Walks, LibraryTextsAreTheLibraryFilesInTheirOrder) {
    Fixture fx;
    // Names that are not UTF-8, with a backslash, and a folder whose name is not UTF-8.
    spit(fx.root / "2023/07/bad\xFF.jpg", "x");
    spit(fx.root / "2023/07/a\\b.mp4", "x");
    fs::create_directories(fx.root / "2022/0\xFE");
    spit(fx.root / "2022/0\xFE/c.jpg", "x");
    const auto files = list_library_files(fx.root);
    std::vector<std::string> expected;
    for (const auto& f : files)
        expected.push_back(f.native());
    EXPECT_EQ(list_library_texts(fx.root), expected);
    EXPECT_EQ(expected.size(), 10u);
    EXPECT_TRUE(list_library_texts(fx.dir.path() / "nope").empty());
    // With a trailing separator on the root the relative texts stay the same.
    EXPECT_EQ(list_library_texts(fs::path(fx.root.native() + "/")), expected);
}

TEST(Walks, DepthFirstOrder) {
    TempDir dir;
    fs::create_directories(dir.path() / "a/b");
    spit(dir.path() / "a/b/1.jpg", "x");
    spit(dir.path() / "a/2.jpg", "x");
    auto files = list_media_tree(dir.path());
    ASSERT_EQ(files.size(), 2u);
    // Whatever the listing order, a folder's files come out together with its sub-folder's.
    auto pos = [&](const char* rel) {
        return std::find(files.begin(), files.end(), dir.path() / rel) - files.begin();
    };
    EXPECT_LT(std::abs(pos("a/b/1.jpg") - pos("a/2.jpg")), 2);
}

TEST(Walks, LinkedRootIsFollowedMissingRootIsEmpty) {
    Fixture fx;
    fs::create_directory_symlink(fx.root, fx.dir.path() / "via-link");
    EXPECT_EQ(list_media_tree(fx.dir.path() / "via-link").size(), 10u);
    EXPECT_TRUE(list_media_tree(fx.dir.path() / "nope").empty());
    EXPECT_TRUE(list_library_files(fx.dir.path() / "nope").empty());
    EXPECT_TRUE(list_mirror_files(fx.root / "top.jpg").empty());
}

// The walk as an unprivileged user (root lists every folder): the keys it returns, one a line.
std::string walk_as_nobody(const fs::path& root) {
    if (::geteuid() != 0)
        return [&] {
            std::string out;
            for (const auto& k : as_keys(list_media_tree(root), root))
                out += k + "\n";
            return out;
        }();
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        std::string out;
        for (const auto& k : as_keys(list_media_tree(root), root))
            out += k + "\n";
        ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

TEST(Walks, UnreadableFolderIsSkipped) {
    Fixture fx;
    fs::permissions(fx.dir.path(), fs::perms::all);
    fs::permissions(fx.root / "unknown", fs::perms::none);
    std::string keys = walk_as_nobody(fx.root);
    fs::permissions(fx.root / "unknown", fs::perms::owner_all);
    EXPECT_EQ(keys.find("unknown/divers/u.heic"), std::string::npos) << keys;
    EXPECT_NE(keys.find("top.jpg\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find("2023/07/a.jpg\n"), std::string::npos) << keys;
}

// The system reads a path up to a NUL: "ROOT\0/x" opens ROOT, and each folder below it, named
// "ROOT\0/x/2023", opened ROOT again, without end.
TEST(Walks, RootHoldingNulListsNothingAndEnds) {
    Fixture fx;
    const fs::path root(fx.root.native() + std::string("\0/x", 3));
    const auto count = [&](auto list) {
        return [&, list] { return "files " + std::to_string(list(root).size()); };
    };
    EXPECT_EQ(in_bounded_child(count(list_media_tree)), "files 0");
    EXPECT_EQ(in_bounded_child(count(list_mirror_files)), "files 0");
    EXPECT_EQ(in_bounded_child(count(list_library_files)), "files 0");
    EXPECT_EQ(in_bounded_child(count(list_library_texts)), "files 0");
}

// A folder mounted again inside itself (a bind mount, as root in a mount namespace of its own): the
// walk lists each file once and ends.
TEST(Walks, FolderMountedInsideItselfIsNotEnteredAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "bind mounts need root";
    Fixture fx;
    fs::create_directories(fx.root / "2023/loop");
    const std::string result = in_bounded_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(fx.root.c_str(), (fx.root / "2023/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "no mount";
        return "files " + std::to_string(list_media_tree(fx.root).size()) + " " +
               std::to_string(list_library_texts(fx.root).size());
    });
    if (result == "no mount")
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(result, "files 10 7");
}

TEST(BackupKey, RelativeSlashPath) {
    EXPECT_EQ(relative_slash_path("/d/Photos/2023/07/a.jpg", "/d/Photos"), "2023/07/a.jpg");
    EXPECT_EQ(relative_slash_path("/d/Photos/2023/07/a.jpg", "/d/Photos/"), "2023/07/a.jpg");
    EXPECT_EQ(relative_slash_path("/d/Photos/2023/07/a.jpg", "/d/Pho"), "/d/Photos/2023/07/a.jpg");
    EXPECT_EQ(relative_slash_path("/d/Photos/2023/x\\y.jpg", "/d/Photos"), "2023/x/y.jpg");
    EXPECT_EQ(relative_slash_path("/d/Photos/caf\xE9.jpg", "/d/Photos"), "caf\xEF\xBF\xBD.jpg");
}

TEST(MonthKey, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"2023/07/x.jpg", "2023-07"},
        {"2023\\07\\a.jpg", "2023-07"},
        {"2023/12/a.jpg", "2023-12"},
        {"0000/01/a.jpg", "0000-01"},
        {"2023//07/./a.jpg", "2023-07"},
        {"2023/13/x.jpg", ""},
        {"2023/00/x.jpg", ""},
        {"2023/7/x.jpg", ""},
        {"2023/07/sub/x.jpg", ""},
        {"unknown/divers/x.jpg", ""},
        {"23/07/x.jpg", ""},
        {"2023/07", ""},
        {"２０２３/07/x.jpg", ""},
        {"", ""},
    };
    for (const auto& [key, want] : cases)
        EXPECT_EQ(month_key(key), want) << key;
}

} // namespace
} // namespace velmora
