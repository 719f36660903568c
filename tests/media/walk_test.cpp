/*
 * Tests the media helpers and the folder walks of one backup tree: photo and video recognition by
 * extension, lossy UTF-8 repair, the relative keys and month keys built from paths, and each
 * walk's listing, gating and completeness report. Fixture builds a small tree with service
 * folders, links and ".part" files that most walk tests list and compare as sets of relative keys
 * via as_keys. PreviousWalk is a plain std::filesystem walk whose output the real walks must match
 * exactly. as_nobody and in_bounded_child run work in a child process, either unprivileged or cut
 * off if it never ends.
 */
#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/real_dir.h"
#include "core/text.h"
#include "core/tree_walk.h"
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

// Extensions match without regard to ASCII case and only as the last extension of the last
// component. A trailing space or a ".part" after the extension gives no match, a bare ".jpg" still
// counts, and dots in folder names do not count.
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

// A valid multibyte sequence passes unchanged; a stray byte or a truncated sequence each become
// one three-byte replacement sequence.
TEST(MediaKinds, LossyUtf8ReplacesInvalidBytes) {
    EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(lossy_utf8("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
}

// Absolute paths are made relative to root with forward slashes; relative ones are taken as they
// are. Collecting them in a set makes the comparisons ignore order and duplicates.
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

    // "_corrompus" is also made as a plain file at the top, so the tests show that a service name
    // is dropped there even when it is no folder.
    Fixture() {
        for (const char* d : {"2023/07", "Vignettes/2023/07", "_DOUBLONS/2023", "2024/vignettes",
                              "2024/_corrompus", "vignettes2", "unknown/divers"})
            fs::create_directories(root / d);
        // Both "x.mov.part" and "x.mov.Part" exist so the mirror test can show that the ".part"
        // suffix is matched with case.
        for (const char* f :
             {"2023/07/a.jpg", "2023/07/b.MOV", "2023/07/notes.txt", "2023/07/x.mov.part",
              "2023/07/x.mov.Part", "Vignettes/2023/07/a.jpg", "_DOUBLONS/2023/d.jpg", "2024/vignettes/a.jpg",
              "2024/_corrompus/c.png", "vignettes2/v.jpg", "unknown/divers/u.heic", "_corrompus", "top.jpg"})
            spit(root / f, "x");
        // A file link, a folder link and a dangling link; none of them appears in any listing
        // below.
        fs::create_symlink(root / "2023/07/a.jpg", root / "2023/07/link.jpg");
        fs::create_directory_symlink(root / "2023", root / "linked-folder");
        fs::create_symlink(root / "missing.jpg", root / "dangling.jpg");
    }
};

// Top-level "Vignettes", "_DOUBLONS" and the "_corrompus" file are left out, without regard to
// case. The same names at depth 2 and the longer "vignettes2" stay, and non-media files such as
// notes.txt are listed too.
TEST(Walks, MediaTreeDropsServiceEntriesAtTheTopOnly) {
    Fixture fx;
    EXPECT_EQ(
        as_keys(list_media_tree(fx.root), fx.root),
        (std::set<std::string>{"2023/07/a.jpg", "2023/07/b.MOV", "2023/07/notes.txt", "2023/07/x.mov.part",
                               "2023/07/x.mov.Part", "2024/vignettes/a.jpg", "2024/_corrompus/c.png",
                               "vignettes2/v.jpg", "unknown/divers/u.heic", "top.jpg"}));
}

// Unlike the media tree, the mirror keeps the top-level thumbnail folder but still drops
// "_DOUBLONS" and the "_corrompus" file; only the lower-case ".part" file is dropped.
TEST(Walks, MirrorKeepsThumbnailsAndDropsPartFiles) {
    Fixture fx;
    EXPECT_EQ(
        as_keys(list_mirror_files(fx.root), fx.root),
        (std::set<std::string>{"2023/07/a.jpg", "2023/07/b.MOV", "2023/07/notes.txt", "2023/07/x.mov.Part",
                               "Vignettes/2023/07/a.jpg", "2024/vignettes/a.jpg", "2024/_corrompus/c.png",
                               "vignettes2/v.jpg", "unknown/divers/u.heic", "top.jpg"}));
}

// The library is the media tree's files cut down to photo and video names, so notes.txt and both
// part files go, and every path is relative to the root.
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

// The three added files join the seven fixture library files, hence 10; the texts are the native
// bytes of each path, so bytes that are not UTF-8 pass through unrepaired.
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
        // Index of the full path in the result, or the result's size when it is absent.
        return std::find(files.begin(), files.end(), dir.path() / rel) - files.begin();
    };
    EXPECT_LT(std::abs(pos("a/b/1.jpg") - pos("a/2.jpg")), 2);
}

// The gate is asked before each folder is listed, the root first; its no ends the whole walk there.
TEST(Walks, TheGateIsAskedPerFolderAndItsNoEndsTheWalk) {
    TempDir dir;
    for (const char* folder : {"a/b", "c", "vignettes/x"})
        fs::create_directories(dir.path() / folder);
    for (const char* file : {"0.jpg", "a/1.jpg", "a/b/2.jpg", "c/3.jpg", "vignettes/x/4.jpg"})
        spit(dir.path() / file, "x");
    int asked = 0;
    auto files = list_media_tree_gated(dir.path(), [&] {
        ++asked;
        return true;
    });
    // Four of the five files; vignettes/x/4.jpg is dropped with its top-level folder.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(asked, 4); // the root, a, a/b and c; the thumbnails are not entered
    for (int allowed : {0, 1, 2, 3}) {
        asked = 0;
        // The gate says yes `allowed` times and then no. With allowed 0 the root itself is refused
        // and nothing is listed.
        files = list_media_tree_gated(dir.path(), [&] { return ++asked <= allowed; });
        EXPECT_EQ(asked, allowed + 1) << allowed; // never asked again after its no
        if (allowed == 0)
            EXPECT_TRUE(files.empty());
        else
            EXPECT_LT(files.size(), 4u) << allowed;
    }
}

// A folder of many files is a long listing: the gate is asked within it too, so a stop met there
// ends the walk before the folder's end and the walk says it was ended.
TEST(Walks, TheGateIsAskedWithinALongFolderAndItsNoEndsTheWalkThere) {
    TempDir dir;
    const fs::path month = dir.path() / "2015/07";
    fs::create_directories(month);
    // More than three gate intervals of files in one folder, plus a remainder, so the in-folder
    // asks are well exceeded.
    const std::size_t count = 3 * kTreeWalkGateEntries + 10;
    for (std::size_t i = 0; i < count; ++i)
        spit(month / ("IMG_" + std::to_string(10000 + i) + ".jpg"), "");
    std::size_t asked = 0;
    EXPECT_EQ(list_media_tree_gated(dir.path(),
                                    [&] {
                                        ++asked;
                                        return true;
                                    })
                  .size(),
              count);
    // The root, 2015 and 2015/07 before their listing, then once per kTreeWalkGateEntries entries
    // read in 2015/07 ("." and ".." are read too).
    EXPECT_EQ(asked, 3 + (count + 2) / kTreeWalkGateEntries);
    for (std::size_t allowed : {3u, 4u}) {
        asked = 0;
        const auto files = list_media_tree_gated(dir.path(), [&] { return ++asked <= allowed; });
        EXPECT_EQ(asked, allowed + 1) << allowed;
        EXPECT_GT(files.size(), 0u) << allowed;
        // With allowed 3 the first in-folder ask says no after about N entries, so fewer than N
        // files; with allowed 4, fewer than 2N.
        EXPECT_LT(files.size(), (allowed - 2) * kTreeWalkGateEntries) << allowed;
    }
}

// A root given through a folder link lists the fixture's 10 files, and a regular file given as the
// root yields nothing.
TEST(Walks, LinkedRootIsFollowedMissingRootIsEmpty) {
    Fixture fx;
    fs::create_directory_symlink(fx.root, fx.dir.path() / "via-link");
    EXPECT_EQ(list_media_tree(fx.dir.path() / "via-link").size(), 10u);
    EXPECT_TRUE(list_media_tree(fx.dir.path() / "nope").empty());
    EXPECT_TRUE(list_library_files(fx.dir.path() / "nope").empty());
    EXPECT_TRUE(list_mirror_files(fx.root / "top.jpg").empty());
}

// What `work` answers when run as an unprivileged user (root reads every folder), in a child.
std::string as_nobody(const std::function<std::string()>& work) {
    // Not running as root already means the folder permissions apply, so work runs in place.
    if (::geteuid() != 0)
        return work();
    return testing::in_bounded_child([&] {
        // The group is set first because once the user id is dropped the process can no longer
        // change its group; a failure ends the child with status 2.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        return work();
    });
}

// The walk as an unprivileged user: the keys it returns, one a line.
std::string walk_as_nobody(const fs::path& root) {
    return as_nobody([&] {
        std::string out;
        for (const auto& k : as_keys(list_media_tree(root), root))
            out += k + "\n";
        return out;
    });
}

TEST(Walks, UnreadableFolderIsSkipped) {
    Fixture fx;
    // The temporary folder is opened to everyone so the unprivileged child can reach the fixture,
    // and the permissions are restored afterwards so the tree can be removed.
    fs::permissions(fx.dir.path(), fs::perms::all);
    fs::permissions(fx.root / "unknown", fs::perms::none);
    std::string keys = walk_as_nobody(fx.root);
    fs::permissions(fx.root / "unknown", fs::perms::owner_all);
    EXPECT_EQ(keys.find("unknown/divers/u.heic"), std::string::npos) << keys;
    EXPECT_NE(keys.find("top.jpg\n"), std::string::npos) << keys;
    EXPECT_NE(keys.find("2023/07/a.jpg\n"), std::string::npos) << keys;
}

// Only a listing that read every folder says it is whole: a missing root, an unreadable folder or a
// walk the gate ended is not.
TEST(Walks, TheCheckedListingTellsWhetherItReadTheWholeTree) {
    Fixture fx;
    const auto listed = [](const fs::path& root, const std::function<bool()>& go_on) {
        const MediaListing listing = list_media_tree_checked(root, go_on);
        return std::string(listing.whole ? "whole " : "part ") + std::to_string(listing.files.size());
    };
    // An empty go_on means no gate: the whole fixture is read and all 10 files come back.
    EXPECT_EQ(listed(fx.root, {}), "whole 10");
    EXPECT_EQ(list_media_tree_checked(fx.root).files, list_media_tree(fx.root));
    // A missing root and a gate that refuses at once both give no files and are not whole; an
    // empty but readable folder is whole with 0 files.
    EXPECT_EQ(listed(fx.dir.path() / "nope", {}), "part 0");
    EXPECT_EQ(listed(fx.root, [] { return false; }), "part 0");
    fs::create_directories(fx.dir.path() / "empty");
    EXPECT_EQ(listed(fx.dir.path() / "empty", {}), "whole 0");

    fs::permissions(fx.dir.path(), fs::perms::all);
    fs::permissions(fx.root / "unknown", fs::perms::none);
    const std::string unreadable = as_nobody([&] { return listed(fx.root, {}); });
    fs::permissions(fx.root / "unknown", fs::perms::owner_all);
    // Every file but unknown/divers/u.heic, 9 of 10, and the listing admits it is partial.
    EXPECT_EQ(unreadable, "part 9");
}

// The system reads a path up to a NUL: "ROOT\0/x" opens ROOT, and each folder below it, named
// "ROOT\0/x/2023", opened ROOT again, without end.
TEST(Walks, RootHoldingNulListsNothingAndEnds) {
    Fixture fx;
    // The explicit length of 3 keeps the NUL and what follows; a plain literal would stop at the
    // NUL.
    const fs::path root(fx.root.native() + std::string("\0/x", 3));
    const auto count = [&](auto list) {
        // Each walk is copied into the returned lambda, so count can take the four walk functions
        // in turn.
        return [&, list] { return "files " + std::to_string(list(root).size()); };
    };
    // A child bounds each run, so a walk that did not end would fail the test rather than hang it.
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
        // A private mount namespace, with / made recursively private so the bind mount does not
        // propagate outside the child, then the root bound onto 2023/loop inside itself.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(fx.root.c_str(), (fx.root / "2023/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "no mount";
        return "files " + std::to_string(list_media_tree(fx.root).size()) + " " +
               std::to_string(list_library_texts(fx.root).size());
    });
    if (result == "no mount")
        GTEST_SKIP() << "no mount namespace here";
    // The same 10 files and 7 library texts as without the loop: the bound copy of the root is not
    // entered.
    EXPECT_EQ(result, "files 10 7");
}

// The walk as it was before it held folders open: std::filesystem's iterator over whole paths, each
// size asked by the whole path. The walks must answer exactly what it answered.
struct PreviousWalk {
    // dropped filters the three service names at the top, as the media tree does; walked keeps
    // "vignettes", as the mirror does; none filters nothing, as the tree texts do.
    enum Service { dropped, walked, none } service = dropped;
    std::vector<std::pair<fs::path, std::string>> files; // full path, relative text

    static bool service_entry(std::string_view name, Service service) {
        if (service == none)
            return false;
        // Names are repaired to UTF-8 before the ASCII-insensitive comparison, so a name with bad
        // bytes never equals a service name.
        const std::string text = lossy_utf8(name);
        if (ascii_iequal(text, "_doublons") || ascii_iequal(text, "_corrompus"))
            return true;
        return service == dropped && ascii_iequal(text, "vignettes");
    }

    // descent holds the FolderId of every folder on the current path, so a folder already on it,
    // such as a bind mount of an ancestor, is skipped. An error opening or advancing a folder
    // silently ends that folder only.
    void walk(const fs::path& dir, const std::string& rel, std::vector<FolderId>& descent) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec)
            return;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                return;
            const fs::directory_entry& entry = *it;
            const std::string name = entry.path().filename().native();
            if (rel.empty() && service_entry(name, service))
                continue;
            std::error_code type_ec;
            // Links of any kind, and entries whose type cannot be read, are skipped.
            if (entry.is_symlink(type_ec) || type_ec)
                continue;
            const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
            if (entry.is_directory(type_ec)) {
                const std::optional<FolderId> id = folder_id(entry.path());
                // A folder whose id cannot be read is skipped as well as one already in the
                // descent.
                if (!id || std::find(descent.begin(), descent.end(), *id) != descent.end())
                    continue;
                descent.push_back(*id);
                walk(entry.path(), entry_rel, descent);
                descent.pop_back();
            } else if (!type_ec && entry.is_regular_file(type_ec) && !type_ec) {
                files.emplace_back(entry.path(), entry_rel);
            }
        }
    }

    PreviousWalk(const fs::path& root, Service s) : service(s) {
        std::error_code ec;
        std::vector<FolderId> descent;
        // The root's id is taken from its canonical path when it resolves, so a root given through
        // a link or with ".." is known by its target.
        const fs::path real = fs::canonical(root, ec);
        if (const std::optional<FolderId> id = folder_id(ec ? root : real))
            descent.push_back(*id);
        walk(root, std::string(), descent);
    }
};

// Makes `name` below the open folder `at` (a folder when `folder`), whatever the length of the
// whole path; returns the new folder's descriptor, or -1.
int make_at(int at, const std::string& name, bool folder) {
    if (folder) {
        if (::mkdirat(at, name.c_str(), 0755) != 0)
            return -1;
        return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Gives each file a nonzero size: 6 bytes for "p.jpg" and 62 for the 255-byte name; 0 is
        // returned for a written file and -1 otherwise.
        const ssize_t n = ::write(fd, name.data(), name.size() % 97 + 1);
        ::close(fd);
        return n > 0 ? 0 : -1;
    }
    return -1;
}

TEST(Walks, EveryWalkAnswersWhatThePreviousWalkAnswered) {
    TempDir dir;
    const fs::path root = dir.path() / "backup";
    const std::string long_name = std::string(251, 'n') + ".jpg"; // 255 bytes, the longest name
    const std::vector<std::string> files = {"2024/01/a.jpg",
                                            "2024/01/caf\xE9.jpg",
                                            "2024/01/" + long_name,
                                            "2024/01/x.mov.part",
                                            "2024/0\xFE/b.heic",
                                            "Album\xFF\xFE/c\xC3\xA9.mp4",
                                            "unknown/u.png",
                                            "UNKNOWN/w.jpg",
                                            "VIGNETTES/2024/01/a.jpg",
                                            "_Doublons/d.jpg",
                                            "_corrompus/e.jpg",
                                            "2024/vignettes/f.jpg",
                                            "top.JPG",
                                            "notes.txt",
                                            "2024/01/back\\slash.jpg"};
    for (const std::string& rel : files) {
        fs::create_directories((root / rel).parent_path());
        // Contents of 14 times the path length give each file a distinct size for the size
        // comparison.
        spit(root / rel, rel + std::string(rel.size() * 13, 'z'));
    }
    fs::create_symlink(root / "2024/01/a.jpg", root / "2024/01/link.jpg");
    fs::create_directory_symlink(root / "2024", root / "linked-folder");
    fs::create_symlink(root / "missing.jpg", root / "dangling.jpg");
    // A fifo with a photo name must appear in no listing.
    ASSERT_EQ(::mkfifo((root / "2024/01/fifo.jpg").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / "vignettes").c_str(), 0600), 0); // a service name that is no folder
    // A chain of long folder names that runs past PATH_MAX, a photo and a long-named one at each
    // level: the walks reach every file by its whole path, so the deepest are out of reach.
    int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    // 24 levels of 200-byte names make the path exceed 4800 bytes, past PATH_MAX; creating each
    // level relative to an open descriptor avoids ever using the whole path.
    for (int level = 0; level < 24 && at >= 0; ++level) {
        ASSERT_EQ(make_at(at, "p.jpg", false), 0);
        ASSERT_EQ(make_at(at, long_name, false), 0);
        // Each level gets its own letter, so the folder names differ from level to level.
        const int next = make_at(at, std::string(200, static_cast<char>('a' + level)), true);
        ::close(at);
        at = next;
    }
    if (at >= 0)
        ::close(at);

    // The plain root, one with a trailing slash and one through "..": each must give the same
    // answers as the reference walk from the same start.
    for (const fs::path& start : {root, fs::path(root.native() + "/"), dir.path() / "backup/../backup"}) {
        SCOPED_TRACE(start.native());
        const PreviousWalk dropped(start, PreviousWalk::dropped);
        const PreviousWalk walked(start, PreviousWalk::walked);
        const PreviousWalk none(start, PreviousWalk::none);
        ASSERT_GT(dropped.files.size(), 30u);

        std::vector<fs::path> tree, mirror, library;
        std::vector<std::string> mirror_texts, tree_texts, library_texts;
        std::vector<std::pair<std::string, std::uint64_t>> sizes;
        // The expected values are built from the reference walks: the tree from every dropped
        // file; the library, its texts and sizes from photo and video names, with the size asked
        // by the whole path and 0 when that fails.
        for (const auto& [full, rel] : dropped.files) {
            tree.push_back(full);
            const std::string name = lossy_utf8(fs::path(rel).filename().native());
            if (is_photo(name) || is_video(name)) {
                library.emplace_back(rel);
                library_texts.push_back(rel);
                std::error_code ec;
                const std::uintmax_t size = fs::file_size(start / fs::path(rel), ec);
                sizes.emplace_back(rel, ec ? 0 : size);
            }
        }
        for (const auto& [full, rel] : walked.files) {
            // The mirror drops only names ending in lower-case ".part", after repairing them to
            // UTF-8.
            if (!lossy_utf8(full.filename().native()).ends_with(".part")) {
                mirror.push_back(full);
                mirror_texts.push_back(rel);
            }
        }
        for (const auto& [full, rel] : none.files)
            tree_texts.push_back(rel);

        EXPECT_EQ(list_media_tree(start), tree);
        EXPECT_EQ(list_mirror_files(start), mirror);
        EXPECT_EQ(list_mirror_texts(start), mirror_texts);
        EXPECT_EQ(list_tree_texts(start), tree_texts);
        EXPECT_EQ(list_library_files(start), library);
        EXPECT_EQ(list_library_texts(start), library_texts);
        std::vector<std::pair<std::string, std::uint64_t>> walked_sizes;
        walk_library_files(start, [&](const TreeFile& f) {
            // Each TreeFile's rel ends with its name.
            EXPECT_EQ(f.rel.substr(f.rel.size() - f.name.size()), f.name);
            walked_sizes.emplace_back(std::string(f.rel), f.size);
        });
        EXPECT_EQ(walked_sizes, sizes);
        // The deep chain was cut where the whole paths stop working, with files of size 0 on the way.
        EXPECT_TRUE(std::any_of(sizes.begin(), sizes.end(), [](const auto& s) { return s.second == 0; }));
        EXPECT_TRUE(
            std::any_of(sizes.begin(), sizes.end(), [](const auto& s) { return s.first.size() > 3000; }));
    }
}

TEST(BackupKey, RelativeSlashPath) {
    // A root with or without a trailing slash gives the same key; a root that is a prefix but not
    // a whole component leaves the path unchanged.
    EXPECT_EQ(relative_slash_path("/d/Photos/2023/07/a.jpg", "/d/Photos"), "2023/07/a.jpg");
    EXPECT_EQ(relative_slash_path("/d/Photos/2023/07/a.jpg", "/d/Photos/"), "2023/07/a.jpg");
    EXPECT_EQ(relative_slash_path("/d/Photos/2023/07/a.jpg", "/d/Pho"), "/d/Photos/2023/07/a.jpg");
    // Backslashes become slashes, and a byte that is not UTF-8 becomes the replacement sequence.
    EXPECT_EQ(relative_slash_path("/d/Photos/2023/x\\y.jpg", "/d/Photos"), "2023/x/y.jpg");
    EXPECT_EQ(relative_slash_path("/d/Photos/caf\xE9.jpg", "/d/Photos"), "caf\xEF\xBF\xBD.jpg");
}

TEST(MonthKey, Table) {
    // Only a file directly inside a four-ASCII-digit year and a two-digit month from 01 to 12 has
    // a key; backslashes, doubled slashes and "." parts are accepted, while non-ASCII digits,
    // deeper files and a bare folder give an empty key.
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
