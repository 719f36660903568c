// Duplicate finding and setting aside: the name key, the grouping rules, and the resolution on a
// backup folder made by the test, with hostile and stale paths.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <vips/vips8>

#include "core/fs.h"
#include "core/lang.h"
#include "core/utf8.h"
#include "media/fingerprint.h"
#include "media/thumbnails.h"
#include "media/walk.h"
#include "support/folder_swapper.h"
#include "support/test_support.h"
#include "tools/duplicates.h"
#include "tools/integrity.h"
#include "tools/maintenance.h"
#include "tools/safe_paths.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

constexpr std::uint64_t MB = 1'000'000;

std::string jpeg_of(int width, int height, double level = 100.0) {
    static const bool ready = VIPS_INIT("velmora-test") == 0;
    EXPECT_TRUE(ready);
    void* buf = nullptr;
    size_t len = 0;
    vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3))
        .linear(1.0, level)
        .cast(VIPS_FORMAT_UCHAR)
        .write_to_buffer(".jpg", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    spit(file, bytes);
}

std::vector<std::string> lines(JobState& job) {
    return job.take_log();
}

bool any_line_has(const std::vector<std::string>& log, const std::string& part) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A file of the backup as a search reads it: its key, its path, what it is on disk and its thumbnail.
Candidate searched_file(const fs::path& root, const std::string& key) {
    const fs::path file = root / key;
    Candidate c;
    c.path = key;
    c.file = file;
    c.found = link_info(file).value().value();
    c.size = c.found.size;
    c.dated = dated_key(key);
    c.thumb = SeenThumbnail{true, thumbnail_size(root, file)};
    return c;
}

// A held file's thumbnail as a search or a check notes it.
SeenThumbnail seen_now(const fs::path& root, const HeldFile& file) {
    return SeenThumbnail{true, thumbnail_size(root, file.path())};
}

// Stands in for a search that put each list of files of `root` in a group of its own.
void searched(const fs::path& root, const std::vector<std::vector<Candidate>>& groups) {
    std::vector<DuplicateGroup> found;
    for (const auto& files : groups) {
        DuplicateGroup g;
        g.files = files;
        found.push_back(std::move(g));
    }
    remember_found_groups(root, found);
}

// ---- name key ----

TEST(DuplicatesNameKey, CopySuffixesInEveryFormGoAway) {
    struct Case {
        std::string name;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"IMG_0001.jpg", "img_0001"},
        {"IMG_0001 (1).jpg", "img_0001"},
        {"img_0001 - Copie.JPG", "img_0001"},
        {"IMG_0001 - copy (2).mp4", "img_0001"},
        {"IMG_0001 (1) - Copie.JPG", "img_0001"},
        {"IMG_0001 - COPY - copie (12).heic", "img_0001"},
        {"IMG_0001(3).jpg", "img_0001"},
        {"IMG_0001 (\xEF\xBC\x91).jpg", "img_0001"}, // full-width digit one
        {"IMG_0001 (\xD9\xA3).jpg", "img_0001"},     // Arabic-Indic digit three
        {"IMG_0001\xC2\xA0(1).jpg", "img_0001"},     // no-break space
        {"IMG_0001\xE3\x80\x80-\xE3\x80\x80"
         "Copie.jpg",
         "img_0001"}, // ideographic spaces
        {"IMG_0001 (a).jpg", "img_0001 (a)"},
        {"IMG_0001 copy.jpg", "img_0001 copy"},
        {"IMG_0001 (1).tar.gz", "img_0001 (1).tar"},
        {".hidden (1)", ".hidden"},
        {"\xC3\x89T\xC3\x89 (2).JPG", "\xC3\xA9t\xC3\xA9"}, // ÉTÉ → été
        {"\xFF\xFE (1).jpg", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // invalid bytes read with the lossy decoder
    };
    for (const Case& c : cases)
        EXPECT_EQ(duplicate_name_key(c.name), c.key) << c.name;
}

// ---- grouping rules ----

Candidate cand(std::string path, std::uint64_t size, std::uint32_t w, std::uint32_t h) {
    Candidate c;
    c.path = std::move(path);
    c.size = size;
    c.width = w;
    c.height = h;
    c.hash = "h:" + c.path; // distinct contents
    c.dated = dated_key(c.path);
    const std::string ext = c.path.substr(c.path.rfind('.') + 1);
    c.video = ext == "mp4" || ext == "mov" || ext == "MOV";
    return c;
}

TEST(DuplicatesGrouping, EdgeCases) {
    struct Case {
        std::string what;
        std::vector<Candidate> files;
        std::vector<std::vector<std::string>> groups; // each group's paths, best first
    };
    const std::vector<Case> cases = {
        {"same month, larger first",
         {cand("2021/07/IMG_0001 (1).jpg", 3'000'000, 4000, 3000),
          cand("2021/07/IMG_0001.jpg", 3'100'000, 4000, 3000)},
         {{"2021/07/IMG_0001.jpg", "2021/07/IMG_0001 (1).jpg"}}},
        {"different months",
         {cand("2021/07/IMG_0001.jpg", 3'100'000, 4000, 3000),
          cand("2021/08/IMG_0001 (1).jpg", 3'000'000, 4000, 3000)},
         {}},
        {"portrait and landscape",
         {cand("2021/07/IMG_0001.jpg", 3'100'000, 4000, 3000),
          cand("2021/07/IMG_0001 (1).jpg", 3'000'000, 3000, 4000)},
         {}},
        {"undated at 2.5 times joins the month",
         {cand("2021/07/IMG_0001.jpg", 5 * MB, 4000, 3000), cand("unknown/IMG_0001.jpg", 2 * MB, 4000, 3000)},
         {{"2021/07/IMG_0001.jpg", "unknown/IMG_0001.jpg"}}},
        {"undated at 3.5 times stays out",
         {cand("2021/07/IMG_0001.jpg", 7 * MB, 4000, 3000), cand("divers/IMG_0001.jpg", 2 * MB, 4000, 3000)},
         {}},
        {"videos 1.4 apart",
         {cand("2021/07/VID.mp4", 100 * MB, 0, 0), cand("2021/07/VID (1).mp4", 140 * MB, 0, 0)},
         {{"2021/07/VID (1).mp4", "2021/07/VID.mp4"}}},
        {"videos 1.6 apart",
         {cand("2021/07/VID.mp4", 100 * MB, 0, 0), cand("2021/07/VID (1).mp4", 160 * MB, 0, 0)},
         {}},
        {"videos exactly 1.5 apart stay in the run",
         {cand("2021/07/VID.mp4", 100 * MB, 0, 0), cand("2021/07/VID (1).mp4", 150 * MB, 0, 0)},
         {{"2021/07/VID (1).mp4", "2021/07/VID.mp4"}}},
        {"a 0-byte video stays alone",
         {cand("2021/07/VID.mp4", 0, 0, 0), cand("2021/07/VID (1).mp4", 0, 0, 0),
          cand("2021/07/VID (2).mp4", 1, 0, 0)},
         {}},
        {"a 0-byte undated photo never attaches",
         {cand("2021/07/IMG.jpg", 2 * MB, 40, 30), cand("unknown/IMG.jpg", 0, 40, 30)},
         {}},
        {"dated wins a tie",
         {cand("unknown/IMG.jpg", 2 * MB, 40, 30), cand("2021/07/IMG.jpg", 2 * MB, 40, 30)},
         {{"2021/07/IMG.jpg", "unknown/IMG.jpg"}}},
        {"more pixels before larger size",
         {cand("2021/07/IMG (1).jpg", 3 * MB, 40, 30), cand("2021/07/IMG.jpg", 2 * MB, 400, 300)},
         {{"2021/07/IMG.jpg", "2021/07/IMG (1).jpg"}}},
        {"a live photo is no duplicate of its video",
         {cand("2021/07/IMG_1234.HEIC", 2 * MB, 0, 0), cand("2021/07/IMG_1234.MOV", 2 * MB, 0, 0)},
         {}},
        {"a photo without dimensions groups with its own kind",
         {cand("2021/07/IMG_1234.HEIC", 2 * MB, 0, 0), cand("2021/07/IMG_1234 (1).HEIC", 2 * MB, 0, 0),
          cand("2021/07/IMG_1234.MOV", 2 * MB, 0, 0)},
         {{"2021/07/IMG_1234.HEIC", "2021/07/IMG_1234 (1).HEIC"}}},
        // Of a tie, the name without a copy suffix is the original, though " " sorts before ".".
        {"the original's name wins a tie",
         {cand("2021/07/paris_1 (1).jpg", 2 * MB, 40, 30), cand("2021/07/paris_1.jpg", 2 * MB, 40, 30)},
         {{"2021/07/paris_1.jpg", "2021/07/paris_1 (1).jpg"}}},
        {"every suffix form, and a name in capitals",
         {cand("2021/07/Paris - Copie.jpg", 2 * MB, 40, 30), cand("2021/07/Paris (2).jpg", 2 * MB, 40, 30),
          cand("2021/07/Paris.jpg", 2 * MB, 40, 30)},
         {{"2021/07/Paris.jpg", "2021/07/Paris (2).jpg", "2021/07/Paris - Copie.jpg"}}},
        {"larger size still wins over the name",
         {cand("2021/07/paris_1 (1).jpg", 3 * MB, 40, 30), cand("2021/07/paris_1.jpg", 2 * MB, 40, 30)},
         {{"2021/07/paris_1 (1).jpg", "2021/07/paris_1.jpg"}}},
        {"dated still wins over the name",
         {cand("2021/07/paris_1 (1).jpg", 2 * MB, 40, 30), cand("unknown/paris_1.jpg", 2 * MB, 40, 30)},
         {{"2021/07/paris_1 (1).jpg", "unknown/paris_1.jpg"}}},
        {"undated files without a month form their own cluster",
         {cand("unknown/IMG.jpg", 2 * MB, 40, 30), cand("divers/IMG.jpg", 9 * MB, 40, 30)},
         {{"divers/IMG.jpg", "unknown/IMG.jpg"}}},
    };
    std::atomic<bool> stop{false};
    for (const Case& c : cases) {
        const auto groups = group_candidates(c.files, stop);
        std::vector<std::vector<std::string>> got;
        for (const auto& g : groups) {
            std::vector<std::string> paths;
            for (const auto& f : g.files)
                paths.push_back(f.path);
            got.push_back(paths);
            std::uint64_t rest = 0;
            for (std::size_t i = 1; i < g.files.size(); ++i)
                rest += g.files[i].size;
            EXPECT_EQ(g.reclaimable, rest) << c.what;
            EXPECT_EQ(g.name, g.files[0].path.substr(g.files[0].path.rfind('/') + 1)) << c.what;
        }
        EXPECT_EQ(got, c.groups) << c.what;
    }
}

TEST(DuplicatesGrouping, ProportionKeyCarriesTheKind) {
    EXPECT_EQ(proportion_key(cand("a/IMG.jpg", 1, 4000, 3000)), "1.33");
    EXPECT_EQ(proportion_key(cand("a/IMG.jpg", 1, 3000, 4000)), "0.75");
    EXPECT_EQ(proportion_key(cand("a/IMG.jpg", 1, 3, 2)), "1.50");
    EXPECT_EQ(proportion_key(cand("a/IMG.HEIC", 1, 0, 0)), "photo");
    EXPECT_EQ(proportion_key(cand("a/IMG.MOV", 1, 0, 0)), "video");
}

// ---- files on disk ----

class DuplicatesOnDisk : public ::testing::Test {
  protected:
    void SetUp() override { UI_ENGLISH.store(true); }
    void TearDown() override { UI_ENGLISH.store(false); }
    fs::path root() const { return dir.path(); }
    Candidate on_disk(const std::string& key) {
        const fs::path file = root() / key;
        Candidate c = searched_file(root(), key);
        c.hash = *file_fingerprint(file);
        if (auto size = picture_size(file)) {
            c.width = size->width;
            c.height = size->height;
        }
        return c;
    }
    // The group as a search answers it, kept as the search keeps it: the tests of the set-aside's
    // steps stand in for the search with it (every group made so far in the test).
    json resolution(const std::vector<Candidate>& files, std::uint64_t keep) {
        found_groups.push_back(files);
        searched(root(), found_groups);
        json g = json::object();
        g["files"] = json::array();
        for (const auto& f : files)
            g["files"].push_back(candidate_json(f));
        g["keep"] = keep;
        return g;
    }
    Result<json> resolve(const std::vector<json>& groups) {
        json args = json::object();
        args["groups"] = groups;
        return duplicates_resolve(job, root(), args);
    }
    TempDir dir;
    JobState job;
    std::vector<std::vector<Candidate>> found_groups;
};

TEST_F(DuplicatesOnDisk, FindReadsHeadersAndSkipsUnreadableFiles) {
    const std::string photo = jpeg_of(64, 48);
    put(root() / "2021/07/IMG_0001.jpg", photo);
    put(root() / "2021/07/IMG_0001 (1).jpg", photo);
    put(root() / "2021/07/other.jpg", photo);
    tbb::task_arena arena;
    const json result = duplicates_find(arena, job, root());
    ASSERT_EQ(result["groups"].size(), 1u) << result.dump();
    const json& g = result["groups"][0];
    EXPECT_EQ(g["files"].size(), 2u);
    EXPECT_EQ(g["files"][0]["width"], 64);
    EXPECT_EQ(g["files"][0]["height"], 48);
    EXPECT_EQ(g["identical"], true);
    EXPECT_EQ(g["keep"], 0);
    EXPECT_EQ(g["name"], "IMG_0001.jpg");
    EXPECT_EQ(g["files"][0]["path"], "2021/07/IMG_0001.jpg");
    EXPECT_EQ(job.total.load(), 2u);
    EXPECT_EQ(job.done.load(), 2u);

    // A file of the name group that cannot be read drops out; the two others still form the group.
    const auto groups =
        group_duplicates(root(),
                         {root() / "2021/07/IMG_0001.jpg", root() / "2021/07/IMG_0001 - copie.jpg",
                          root() / "2021/07/IMG_0001 (1).jpg"},
                         job);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].files.size(), 2u);
}

// The fingerprint covers the size and the first MiB; two files that differ after it are not exact
// copies.
TEST_F(DuplicatesOnDisk, IdenticalMeansTheWholeContents) {
    std::string bytes(kFingerprintPrefix + 4096, 'x');
    put(root() / "2021/07/VID.mp4", bytes);
    bytes.back() = 'y';
    put(root() / "2021/07/VID (1).mp4", bytes);
    put(root() / "2021/07/VID (2).mp4", std::string(kFingerprintPrefix + 4096, 'x'));
    std::atomic<bool> stop{false};
    auto a = on_disk("2021/07/VID.mp4");
    auto b = on_disk("2021/07/VID (1).mp4");
    auto c = on_disk("2021/07/VID (2).mp4");
    a.video = b.video = c.video = true;
    ASSERT_EQ(a.hash, b.hash);
    auto groups = group_candidates({a, b}, stop);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_FALSE(groups[0].identical);
    groups = group_candidates({a, c}, stop);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_TRUE(groups[0].identical);
}

// The stop cuts the comparison of whole contents: such a group is neither exact copies nor different
// versions but uncompared, unless a file of it already differs in size or fingerprint.
TEST_F(DuplicatesOnDisk, AComparisonCutByTheStopLeavesItsGroupUncompared) {
    const std::string bytes(811, 'x');
    put(root() / "2015/07/IMG_04350.jpg", bytes);
    put(root() / "2015/07/IMG_04350 (1).jpg", bytes);
    put(root() / "2015/07/IMG_04350 (2).jpg", bytes + "more");
    put(root() / "2015/07/IMG_04350 (3).jpg", std::string(810, 'x') + "y");
    const auto a = on_disk("2015/07/IMG_04350.jpg");
    const auto same = on_disk("2015/07/IMG_04350 (1).jpg");
    const auto larger = on_disk("2015/07/IMG_04350 (2).jpg");
    const auto differs = on_disk("2015/07/IMG_04350 (3).jpg");
    struct Case {
        std::string what;
        std::vector<Candidate> files;
        bool stop;
        bool identical;
        bool uncompared;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"byte-identical, compared", {a, same}, false, true, false, false},
        {"byte-identical, stopped before the comparison", {a, same}, true, false, true, true},
        {"one copy larger: known to differ without a comparison", {larger, a}, true, false, false, false},
        {"cut, then a copy whose fingerprint differs", {a, same, differs}, true, false, false, true},
    };
    for (const Case& c : cases) {
        std::atomic<bool> stop{c.stop};
        std::atomic<bool> cut{false};
        std::vector<Candidate> files = c.files;
        for (Candidate& f : files)
            f.width = f.height = 0; // one size run: none of them is a readable picture
        const auto groups = group_candidates(files, stop, &cut);
        ASSERT_EQ(groups.size(), 1u) << c.what;
        EXPECT_EQ(groups[0].identical, c.identical) << c.what;
        EXPECT_EQ(groups[0].uncompared, c.uncompared) << c.what;
        EXPECT_EQ(cut.load(), c.cut) << c.what;
        EXPECT_EQ(group_json(groups[0]).contains("uncompared"), c.uncompared) << c.what;
    }
}

// Two large identical files are compared piece by piece, the stop looked at before each piece: a
// stop asked mid-way ends the comparison there, and the group, cut before its end, is uncompared.
TEST_F(DuplicatesOnDisk, AComparisonOfLargeFilesLooksAtTheStopBetweenPiecesAndACutLeavesItUncompared) {
    std::string bytes(32 * kCompareStep + 100, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    put(root() / "2019/03/VID_0001.mp4", bytes);
    put(root() / "2019/03/VID_0001 (1).mp4", bytes);
    std::vector<Candidate> files = {on_disk("2019/03/VID_0001.mp4"), on_disk("2019/03/VID_0001 (1).mp4")};
    for (Candidate& f : files)
        f.video = true;

    std::size_t asks = 0;
    std::atomic<bool> cut{false};
    auto groups = group_candidates(
        files,
        [&] {
            ++asks;
            return true;
        },
        &cut);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_TRUE(groups[0].identical);
    EXPECT_FALSE(groups[0].uncompared);
    EXPECT_FALSE(cut.load());
    const std::size_t all = asks;
    EXPECT_EQ(all, bytes.size() / kCompareStep + 1); // once before every piece
    for (const std::size_t allowed : {std::size_t{0}, all / 2, all - 1}) {
        asks = 0;
        cut = false;
        groups = group_candidates(
            files, [&] { return ++asks <= allowed; }, &cut);
        ASSERT_EQ(groups.size(), 1u) << allowed;
        EXPECT_EQ(asks, allowed + 1) << allowed; // nothing more read after the no
        EXPECT_FALSE(groups[0].identical) << allowed;
        EXPECT_TRUE(groups[0].uncompared) << allowed;
        EXPECT_TRUE(cut.load()) << allowed;
    }
    // The job's stop flag is the gate of the search: set, it cuts the comparison before its first piece.
    std::atomic<bool> stop{true};
    cut = false;
    groups = group_candidates(files, stop, &cut);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_TRUE(groups[0].uncompared);
    EXPECT_TRUE(cut.load());
}

TEST_F(DuplicatesOnDisk, KeepOutOfRangeIsPassedOverAndKeepOneMovesTheFirst) {
    put(root() / "2021/07/a.jpg", "aaaa");
    put(root() / "2021/07/a (1).jpg", "bbbb");
    const auto files = std::vector<Candidate>{on_disk("2021/07/a.jpg"), on_disk("2021/07/a (1).jpg")};
    auto out = resolve({resolution(files, 5)});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["moved"], 0);
    out = resolve({resolution(files, 1)});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, json::parse(R"({"bytes":4,"handled":1,"moved":1,"relocated":0,"skipped":0})"));
    EXPECT_EQ(slurp(root() / "_doublons/2021/07/a.jpg"), "aaaa");
    EXPECT_EQ(slurp(root() / "2021/07/a (1).jpg"), "bbbb");
    EXPECT_TRUE(any_line_has(lines(job), "Duplicate removed: 2021/07/a.jpg → _doublons/"));
}

TEST_F(DuplicatesOnDisk, TheKeptCopyNamedTwiceNeverMoves) {
    put(root() / "2021/07/a.jpg", "aaaa");
    put(root() / "2021/07/a (1).jpg", "bbbb");
    const Candidate kept = on_disk("2021/07/a.jpg");
    Candidate dotted = kept;
    dotted.path = "2021/07/./a.jpg";
    Candidate slashes = kept;
    slashes.path = "2021//07/a.jpg";
    const auto out = resolve({resolution({kept, kept, dotted, slashes, on_disk("2021/07/a (1).jpg")}, 0)});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["moved"], 1);
    EXPECT_EQ(slurp(root() / "2021/07/a.jpg"), "aaaa");
    EXPECT_EQ(slurp(root() / "_doublons/2021/07/a (1).jpg"), "bbbb");
    EXPECT_FALSE(fs::exists(root() / "_doublons/2021/07/a.jpg"));
}

TEST_F(DuplicatesOnDisk, RelocatedKeptCopyKeepsItsExtensionAndReplacesNothing) {
    const std::string photo = jpeg_of(64, 48);
    put(root() / "unknown/IMG_0001.jpg", photo);
    put(root() / "2021/07/IMG_0001 (1).png", "png copy");
    const auto files =
        std::vector<Candidate>{on_disk("unknown/IMG_0001.jpg"), on_disk("2021/07/IMG_0001 (1).png")};
    const auto out = resolve({resolution(files, 0)});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["relocated"], 1);
    EXPECT_EQ(slurp(root() / "2021/07/IMG_0001 (1).jpg"), photo);
    EXPECT_FALSE(fs::exists(root() / "2021/07/IMG_0001 (1).png"));
    EXPECT_FALSE(fs::exists(root() / "unknown/IMG_0001.jpg"));
    EXPECT_EQ(slurp(root() / "_doublons/2021/07/IMG_0001 (1).png"), "png copy");
    EXPECT_TRUE(fs::exists(thumbnail_file(root(), root() / "2021/07/IMG_0001 (1).jpg")));
    EXPECT_TRUE(any_line_has(lines(job), "Kept copy moved: unknown/IMG_0001.jpg → 2021/07/IMG_0001 (1).jpg"));
}

// The copy a kept copy replaces leaves its thumbnail behind (not the one the search saw): the kept
// copy, moved in under that copy's stem, gets its own thumbnail over it.
TEST_F(DuplicatesOnDisk, AKeptCopyMovedUnderAStemWhoseThumbnailWasLeftGetsItsOwn) {
    const std::string photo = jpeg_of(64, 48);
    put(root() / "unknown/IMG_0001.jpg", photo);
    put(root() / "2021/07/IMG_0001 (1).png", "png copy");
    const fs::path left = thumbnail_file(root(), root() / "2021/07/IMG_0001 (1).png");
    put(left, jpeg_of(24, 16, 40.0));
    const auto left_info = link_info(left);
    ASSERT_TRUE(left_info && *left_info);
    const std::uint64_t left_inode = (*left_info)->inode;
    std::vector<Candidate> files{on_disk("unknown/IMG_0001.jpg"), on_disk("2021/07/IMG_0001 (1).png")};
    files[1].thumb = SeenThumbnail{true, fs::file_size(left) + 1};
    const auto out = resolve({resolution(files, 0)});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["relocated"], 1);
    EXPECT_EQ((*out)["thumbnailsLeft"], 1);
    const fs::path moved = root() / "2021/07/IMG_0001 (1).jpg";
    EXPECT_EQ(slurp(moved), photo);
    ASSERT_EQ(thumbnail_file(root(), moved), left);
    EXPECT_NE((*link_info(left))->inode, left_inode);
    const auto size = picture_size(left);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 64u);
    EXPECT_EQ(size->height, 48u);
}

TEST_F(DuplicatesOnDisk, OccupiedPlacesGetAFreeName) {
    const std::string photo = jpeg_of(64, 48);
    put(root() / "unknown/IMG.jpg", photo);
    put(root() / "2021/07/IMG.png", "png copy");
    put(root() / "2021/07/IMG.jpg", "another picture");            // where the kept copy would go
    put(root() / "_doublons/2021/07/IMG.png", "set aside before"); // an earlier removal
    const auto files = std::vector<Candidate>{on_disk("unknown/IMG.jpg"), on_disk("2021/07/IMG.png")};
    const auto out = resolve({resolution(files, 0)});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, json::parse(R"({"bytes":8,"handled":1,"moved":1,"relocated":1,"skipped":0})"));
    EXPECT_EQ(slurp(root() / "_doublons/2021/07/IMG.png"), "set aside before");
    EXPECT_EQ(slurp(root() / "_doublons/2021/07/IMG_1.png"), "png copy");
    EXPECT_EQ(slurp(root() / "2021/07/IMG.jpg"), "another picture");
    EXPECT_EQ(slurp(root() / "2021/07/IMG_1.jpg"), photo);
}

TEST_F(DuplicatesOnDisk, StaleAndHostilePathsAreLoggedAndTheGroupGoesOn) {
    put(root() / "2021/07/a.jpg", "keep");
    put(root() / "2021/07/a (1).jpg", "one");
    put(root() / "2021/07/a (2).jpg", "two");
    put(root() / "outside.jpg", "outside");
    put(root() / "2021/07/a (3).jpg/inner", "x"); // a folder
    fs::create_symlink(root() / "outside.jpg", root() / "2021/07/a (4).jpg");
    std::vector<Candidate> files = {on_disk("2021/07/a.jpg"), on_disk("2021/07/a (1).jpg"),
                                    on_disk("2021/07/a (2).jpg")};
    files[2].size = 99; // not the size the search saw
    Candidate up = files[1];
    up.path = "../outside.jpg";
    Candidate folder = files[1];
    folder.path = "2021/07/a (3).jpg";
    Candidate link = files[1];
    link.path = "2021/07/a (4).jpg";
    Candidate service = files[1];
    service.path = "_doublons/x.jpg";
    files.insert(files.begin() + 1, {up, folder, link, service});
    const auto out = resolve({resolution(files, 0)});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["moved"], 1);
    EXPECT_EQ(slurp(root() / "_doublons/2021/07/a (1).jpg"), "one");
    EXPECT_EQ(slurp(root() / "2021/07/a (2).jpg"), "two");
    EXPECT_EQ(slurp(root() / "outside.jpg"), "outside");
    EXPECT_TRUE(fs::is_symlink(root() / "2021/07/a (4).jpg"));
    const auto log = lines(job);
    EXPECT_TRUE(any_line_has(log, "path refused: ../outside.jpg"));
    EXPECT_TRUE(any_line_has(log, "path refused: 2021/07/a (3).jpg (not a regular file)"));
    EXPECT_TRUE(any_line_has(log, "path refused: 2021/07/a (4).jpg (symbolic link)"));
    EXPECT_TRUE(any_line_has(log, "path refused: _doublons/x.jpg"));
    EXPECT_TRUE(any_line_has(log, "2021/07/a (2).jpg changed since the search (99 → 3 bytes)"));
    // Each refusal is counted beside the file that changed.
    EXPECT_EQ((*out)["skipped"], 5);
}

// The files of the backup, as relative texts.
std::vector<std::string> tree_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_symlink() && e.is_regular_file())
            out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A month folder traded for a link to a folder outside the backup again and again during the run:
// whatever the interleaving, no file of the outside folder moves, and no file of the backup is lost.
TEST_F(DuplicatesOnDisk, AFolderSwappedForALinkNeverLetsAMoveOut) {
    TempDir outside;
    constexpr int kGroups = 60;
    std::vector<json> groups;
    for (int i = 0; i < kGroups; ++i) {
        const std::string name = "p" + std::to_string(i);
        put(root() / "2021/07" / (name + ".jpg"), "original " + std::to_string(i));
        put(root() / "2021/07" / (name + " (1).jpg"), "the copy " + std::to_string(i));
        // The outside folder holds files of the same names and sizes.
        put(outside.path() / (name + ".jpg"), "OUTSIDE! " + std::to_string(i));
        put(outside.path() / (name + " (1).jpg"), "OUTSIDE!! " + std::to_string(i));
        groups.push_back(
            resolution({on_disk("2021/07/" + name + ".jpg"), on_disk("2021/07/" + name + " (1).jpg")}, 0));
    }
    const auto outside_before = tree_of(outside.path());
    fs::create_directory_symlink(outside.path(), root() / "2021/elsewhere");
    Result<json> out;
    {
        testing::FolderSwapper swapper(root() / "2021/07", root() / "2021/elsewhere");
        out = resolve(groups);
        swapper.finish();
        EXPECT_GT(swapper.swaps(), 0u);
    }
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(tree_of(outside.path()), outside_before);
    for (int i = 0; i < kGroups; ++i) {
        const std::string name = "p" + std::to_string(i);
        EXPECT_EQ(slurp(outside.path() / (name + ".jpg")), "OUTSIDE! " + std::to_string(i));
        EXPECT_EQ(slurp(outside.path() / (name + " (1).jpg")), "OUTSIDE!! " + std::to_string(i));
        EXPECT_EQ(slurp(root() / "2021/07" / (name + ".jpg")), "original " + std::to_string(i));
        // The copy is in its place or set aside, never elsewhere.
        const bool kept = fs::exists(root() / "2021/07" / (name + " (1).jpg"));
        const bool aside = fs::exists(root() / "_doublons/2021/07" / (name + " (1).jpg"));
        EXPECT_NE(kept, aside) << name;
    }
    EXPECT_FALSE(fs::exists(root() / "_doublons/2021/07/p0.jpg"));
}

// A stop met while the backup is listed ends the walk at the next folder: every tool that walks the
// backup lists nothing more and compares, checks or fingerprints nothing.
TEST_F(DuplicatesOnDisk, AStopDuringTheListingEndsEveryToolsWalk) {
    const std::string photo = jpeg_of(16, 12);
    for (int i = 0; i < 30; ++i) {
        put(root() / ("2021/" + std::to_string(10 + i % 3)) / ("IMG_" + std::to_string(i) + ".jpg"), photo);
        put(root() / ("2021/" + std::to_string(10 + i % 3)) / ("IMG_" + std::to_string(i) + " (1).jpg"),
            photo);
    }
    tbb::task_arena arena;
    const TempDir data;
    struct Case {
        std::string tool;
        std::function<json(JobState&)> run;
        std::string files_member; // the member that counts the listed files, when there is one
    };
    const std::vector<Case> cases = {
        {"duplicates_find", [&](JobState& j) { return duplicates_find(arena, j, root()); }, ""},
        {"integrity_check", [&](JobState& j) { return integrity_check(arena, j, root()); }, "filesChecked"},
        {"thumbs_missing", [&](JobState& j) { return thumbs_missing(arena, root(), j); }, "files"},
        {"index_existing",
         [&](JobState& j) { return index_existing(arena, root(), j, data.path() / "i.txt"); }, "files"},
    };
    for (const Case& c : cases) {
        JobState stopped;
        stopped.stop = true;
        const json result = c.run(stopped);
        EXPECT_EQ(stopped.total.load(), 0u) << c.tool;
        EXPECT_EQ(stopped.done.load(), 0u) << c.tool;
        if (!c.files_member.empty()) {
            EXPECT_EQ(result[c.files_member], 0) << c.tool << " " << result.dump();
        }
        // Nothing listed is no proof of an empty backup: every answer says it stopped, and the tools that
        // count their files say that the listing itself was cut.
        EXPECT_EQ(result.value("stopped", false), true) << c.tool << " " << result.dump();
        if (c.tool != "duplicates_find") {
            EXPECT_EQ(result.value("listingStopped", false), true) << c.tool << " " << result.dump();
            EXPECT_EQ(result.value("reached", -1), 0) << c.tool;
            EXPECT_EQ(result.value("total", -1), 0) << c.tool;
        }
    }
    // The search's status names the files listed before the stop, never the backup's files.
    JobState listing;
    listing.stop = true;
    duplicates_find(arena, listing, root());
    EXPECT_EQ(listing.snapshot().status,
              "Listing stopped: out of 0 files listed before the stop, 0 share a name seen elsewhere.");

    // Without a stop the same backup gives its groups: the files were there to be found, and no
    // answer speaks of a stop.
    for (const Case& c : cases) {
        JobState whole;
        const json result = c.run(whole);
        EXPECT_FALSE(result.contains("stopped")) << c.tool << " " << result.dump();
        EXPECT_FALSE(result.contains("reached")) << c.tool << " " << result.dump();
        if (c.tool == "duplicates_find") {
            EXPECT_EQ(result["groups"].size(), 30u);
            EXPECT_EQ(whole.snapshot().status,
                      "Out of 60 files, 60 share a name seen elsewhere and are compared:");
        }
    }
}

// A search cut by a stop says so after its groups, the form of a whole search left as it was: stopped
// while it lists (nothing read), while it reads the files of a name (the groups made so far), or
// while it compares whole contents (the group that was being compared not taken for exact copies).
TEST_F(DuplicatesOnDisk, AStoppedSearchSaysItStoppedWithTheGroupsFoundSoFar) {
    const std::string photo = jpeg_of(16, 12);
    for (const std::string name : {"a", "b", "c"}) {
        put(root() / "2021/07" / (name + ".jpg"), photo);
        put(root() / "2021/07" / (name + " (1).jpg"), photo);
    }
    tbb::task_arena one_worker(1);

    JobState listing;
    listing.stop = true;
    EXPECT_EQ(duplicates_find(one_worker, listing, root()).dump(), R"({"groups":[],"stopped":true})");

    // One worker reads the name groups one after the other, two files each, and compares a group's
    // files as soon as both are read; the stop is asked by one of the reads.
    struct Run {
        std::string what;
        int stop_at;            // the read that asks for the stop
        std::size_t groups;     // of two files each
        std::size_t exact;      // groups of exact copies
        std::size_t uncompared; // groups whose comparison the stop cut
    };
    const std::vector<Run> runs = {
        {"while reading: the second name lost its other file, the third was never read", 3, 1, 1, 0},
        {"while comparing the last group", 6, 3, 2, 1},
    };
    for (const Run& run : runs) {
        JobState job;
        int reads = 0;
        const CandidateReader stop_at = [&](const fs::path& r, const fs::path& file) {
            auto c = read_candidate(r, file);
            if (++reads == run.stop_at)
                job.stop = true;
            return c;
        };
        const json result = duplicates_find(one_worker, job, root(), stop_at);
        ASSERT_EQ(result["groups"].size(), run.groups) << run.what << " " << result.dump();
        std::size_t exact = 0;
        std::size_t uncompared = 0;
        for (const json& g : result["groups"]) {
            EXPECT_EQ(g["files"].size(), 2u) << run.what;
            exact += g["identical"] == true ? 1 : 0;
            // A group cut in its comparison is not taken for exact copies, nor called different.
            if (g.value("uncompared", false)) {
                ++uncompared;
                EXPECT_EQ(g["identical"], false) << run.what;
            }
        }
        EXPECT_EQ(exact, run.exact) << run.what;
        EXPECT_EQ(uncompared, run.uncompared) << run.what << " " << result.dump();
        EXPECT_EQ(result.size(), 2u) << run.what;
        EXPECT_TRUE(result.dump().ends_with(R"(],"stopped":true})")) << run.what << " " << result.dump();
    }
    // A whole search answers its groups alone, exactly as ever.
    JobState whole;
    const json all = duplicates_find(one_worker, whole, root());
    EXPECT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all["groups"].size(), 3u);
}

// The kept copy's new thumbnail is made before its old one goes; a run killed in between, once the
// kept copy had moved but before its new thumbnail was made, left it without one: the same run again
// makes it.
TEST_F(DuplicatesOnDisk, ARunAgainAfterAKilledRelocationMakesTheMissingThumbnail) {
    const std::string photo = jpeg_of(64, 48);
    put(root() / "unknown/IMG_0001.jpg", photo);
    put(root() / "2021/07/IMG_0001 (1).png", "png copy");
    ASSERT_EQ(make_thumbnail(root(), root() / "unknown/IMG_0001.jpg", MediaKind::photo).result,
              ThumbResult::made);
    const json group = resolution({on_disk("unknown/IMG_0001.jpg"), on_disk("2021/07/IMG_0001 (1).png")}, 0);
    auto out = resolve({group});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["relocated"], 1);
    const fs::path placed = root() / "2021/07/IMG_0001 (1).jpg";
    EXPECT_FALSE(thumbnail_missing(root(), placed));
    EXPECT_TRUE(thumbnail_missing(root(), root() / "unknown/IMG_0001.jpg"));

    // Where the kill left it: moved, without its new thumbnail.
    delete_thumbnail(root(), placed);
    ASSERT_TRUE(thumbnail_missing(root(), placed));
    out = resolve({group});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, json::parse(R"({"bytes":0,"handled":1,"moved":0,"relocated":0,"skipped":0})"));
    EXPECT_FALSE(thumbnail_missing(root(), placed));
    EXPECT_EQ(slurp(placed), photo);
    EXPECT_EQ(slurp(root() / "_doublons/2021/07/IMG_0001 (1).png"), "png copy");
}

TEST_F(DuplicatesOnDisk, AKeptCopyGoneWithoutARunIsNotTakenForARelocation) {
    // The same photo twice, the kept copy undated; it is deleted by hand before any run, so the dated
    // copy, still at its place and under the very name a relocation would give, was never set aside.
    const std::string photo = jpeg_of(64, 48);
    put(root() / "unknown/a.jpg", photo);
    put(root() / "2021/07/a.jpg", photo);
    const json group = resolution({on_disk("unknown/a.jpg"), on_disk("2021/07/a.jpg")}, 0);
    fs::remove(root() / "unknown/a.jpg");
    const auto out = resolve({group});
    ASSERT_TRUE(out) << out.error().message;
    // The kept copy gone is counted: its group was left alone.
    EXPECT_EQ(*out, json::parse(R"({"bytes":0,"handled":1,"moved":0,"relocated":0,"skipped":1})"));
    EXPECT_FALSE(any_line_has(lines(job), "Kept copy already moved")) << ::testing::PrintToString(lines(job));
    EXPECT_EQ(slurp(root() / "2021/07/a.jpg"), photo);
    EXPECT_FALSE(fs::exists(root() / "_doublons"));
}

// The states a run killed during a relocation leaves on disk, one step further each time: a run over
// the same group then ends as a run never cut would have: the kept copy at its dated place with its
// own new thumbnail, the copy set aside, no thumbnail left for a file that is gone, and none deleted
// that a file still there has.
TEST_F(DuplicatesOnDisk, ARunAgainFinishesARelocationCutAtAnyStep) {
    enum Step { untouched, copy_set_aside, copy_thumbnail_gone, kept_moved, new_thumbnail_made, all_done };
    const std::vector<std::string> step_names = {"untouched",  "copy set aside",     "copy thumbnail gone",
                                                 "kept moved", "new thumbnail made", "all done"};
    struct Layout {
        std::string what;
        std::string copy;     // the dated copy set aside, whose place the kept copy takes
        std::string placed;   // where the kept copy lands
        std::string occupant; // a file already at the kept copy's new name, sharing the copy's thumbnail
        std::string beside;   // a file left beside the kept copy, sharing its old thumbnail
    };
    const std::vector<Layout> layouts = {
        {"same extension", "2021/07/IMG_0001 (1).jpg", "2021/07/IMG_0001 (1).jpg", "", ""},
        {"the name taken", "2021/07/IMG_0001 (1).png", "2021/07/IMG_0001 (1)_1.jpg",
         "2021/07/IMG_0001 (1).jpg", ""},
        {"a file beside the kept copy", "2021/07/trip/IMG_0001 (1).jpg", "2021/07/trip/IMG_0001 (1).jpg", "",
         "unknown/IMG_0001.png"},
    };
    const std::string kept_photo = jpeg_of(64, 48, 200.0);
    const std::string copy_photo = jpeg_of(64, 48, 20.0);
    const std::string other_photo = jpeg_of(48, 64, 120.0);
    // The thumbnails those pictures give, made in a backup of their own.
    const auto thumbnail_of = [](const std::string& photo) {
        const TempDir other;
        put(other.path() / "2021/07/x.jpg", photo);
        EXPECT_EQ(make_thumbnail(other.path(), other.path() / "2021/07/x.jpg", MediaKind::photo).result,
                  ThumbResult::made);
        return slurp(thumbnail_file(other.path(), other.path() / "2021/07/x.jpg"));
    };
    const std::string kept_thumb = thumbnail_of(kept_photo);
    const std::string other_thumb = thumbnail_of(other_photo);
    ASSERT_NE(kept_thumb, thumbnail_of(copy_photo));

    for (const Layout& layout : layouts) {
        for (int step = untouched; step <= all_done; ++step) {
            const std::string what = layout.what + ", " + step_names[static_cast<std::size_t>(step)];
            const TempDir backup;
            const fs::path r = backup.path();
            const fs::path kept = r / "unknown/IMG_0001.jpg";
            const fs::path copy = r / layout.copy;
            const fs::path placed = r / layout.placed;
            const auto make = [&](const fs::path& file) {
                ASSERT_EQ(make_thumbnail(r, file, MediaKind::photo).result, ThumbResult::made) << what;
            };
            put(kept, kept_photo);
            put(copy, copy_photo);
            make(kept);
            if (!layout.occupant.empty()) {
                put(r / layout.occupant, other_photo);
                make(r / layout.occupant); // the copy shares it
            } else {
                make(copy);
            }
            if (!layout.beside.empty())
                put(r / layout.beside, other_photo); // shares the kept copy's thumbnail
            const auto candidate = [&](const fs::path& file) {
                Candidate c = searched_file(r, relative_slash_path(file, r));
                c.hash = *file_fingerprint(file);
                c.width = 64;
                c.height = 48;
                return c;
            };
            const std::vector<Candidate> group_files = {candidate(kept), candidate(copy)};
            const json group = resolution(group_files, 0);
            searched(r, {group_files}); // the search of this backup folder

            // The run, done by hand up to the step where it was killed.
            if (step >= copy_set_aside) {
                fs::create_directories((r / "_doublons" / layout.copy).parent_path());
                fs::rename(copy, r / "_doublons" / layout.copy);
            }
            if (step >= copy_thumbnail_gone && layout.occupant.empty())
                delete_thumbnail(r, copy);
            if (step >= kept_moved)
                fs::rename(kept, placed);
            if (step >= new_thumbnail_made)
                make(placed);
            if (step >= all_done && layout.beside.empty())
                delete_thumbnail(r, kept);

            JobState again;
            const auto out = duplicates_resolve(again, r, json{{"groups", {group}}});
            ASSERT_TRUE(out) << what << ": " << out.error().message;
            const auto log = again.take_log();
            EXPECT_EQ((*out)["relocated"], step < kept_moved ? 1 : 0) << what << " " << json(log).dump();

            // No file lost, none elsewhere.
            std::vector<std::string> files = {layout.placed, "_doublons/" + layout.copy};
            for (const std::string& extra : {layout.occupant, layout.beside})
                if (!extra.empty())
                    files.push_back(extra);
            std::sort(files.begin(), files.end());
            std::vector<std::string> now;
            for (const std::string& file : tree_of(r))
                if (!file.starts_with("vignettes/"))
                    now.push_back(file);
            EXPECT_EQ(now, files) << what;
            EXPECT_EQ(slurp(placed), kept_photo) << what;
            EXPECT_EQ(slurp(r / "_doublons" / layout.copy), copy_photo) << what;

            // The new thumbnail shows the kept copy; the old one is gone unless a file there has it.
            EXPECT_EQ(slurp(thumbnail_file(r, placed)), kept_thumb) << what;
            EXPECT_EQ(thumbnail_missing(r, kept), layout.beside.empty()) << what;
            if (!layout.occupant.empty()) {
                EXPECT_EQ(slurp(thumbnail_file(r, r / layout.occupant)), other_thumb) << what;
            }
            // A run over the same group once more changes nothing.
            JobState third;
            ASSERT_TRUE(duplicates_resolve(third, r, json{{"groups", {group}}})) << what;
            EXPECT_EQ(slurp(thumbnail_file(r, placed)), kept_thumb) << what;
            EXPECT_EQ(thumbnail_missing(r, kept), layout.beside.empty()) << what;
        }
    }
}

// A thumbnail is in use while any photo or video of the backup has it, wherever the files that share
// its folder lie; a link, a file that is not a photo or video and a copy set aside have none.
TEST(DuplicatesThumbnails, AThumbnailIsInUseWhileAFileOfTheBackupHasIt) {
    struct Case {
        std::string what;
        std::string gone;              // the file that left its place
        std::vector<std::string> rest; // the files there
        bool in_use;
    };
    const std::vector<Case> cases = {
        {"nothing else", "2021/07/a.jpg", {"2021/07/b.jpg", "2021/08/a.jpg"}, false},
        {"another extension, same folder", "2021/07/a.jpg", {"2021/07/a.PNG"}, true},
        {"a sub-folder of the month", "2021/07/a.jpg", {"2021/07/trip/day 2/a.mov"}, true},
        {"the month from a sub-folder", "2021/07/trip/a.jpg", {"2021/07/a.heic"}, true},
        {"a folder that is not a month", "photos/a.jpg", {"photos/sub/a.jpg", "a.jpg"}, false},
        {"the top folder and unknown", "a.jpg", {"unknown/a.png"}, true},
        {"unknown and the top folder", "unknown/a.jpg", {"a.png"}, true},
        {"not a photo or video", "2021/07/a.jpg", {"2021/07/a.txt", "2021/07/a.jpg.xmp"}, false},
        {"a copy set aside", "2021/07/a.jpg", {"_doublons/2021/07/a.jpg"}, false},
        {"the folder gone", "2021/07/gone/a.jpg", {"2021/08/a.jpg"}, false},
    };
    for (const Case& c : cases) {
        const TempDir backup;
        for (const std::string& file : c.rest)
            put(backup.path() / file, "x");
        auto root = hold_backup(backup.path());
        ASSERT_TRUE(root) << c.what;
        std::vector<std::string> parts = key_components(c.gone);
        const std::string name = parts.back();
        parts.pop_back();
        ThumbnailOwners owners;
        EXPECT_EQ(thumbnail_in_use(*root, owners, parts, name), c.in_use) << c.what;
    }
    // A link to a photo has no thumbnail of its own.
    const TempDir backup;
    put(backup.path() / "elsewhere.jpg", "x");
    fs::create_directories(backup.path() / "2021/07");
    fs::create_symlink(backup.path() / "elsewhere.jpg", backup.path() / "2021/07/a.png");
    auto root = hold_backup(backup.path());
    ASSERT_TRUE(root);
    ThumbnailOwners owners;
    EXPECT_FALSE(thumbnail_in_use(*root, owners, {"2021", "07"}, "a.jpg"));
}

// Setting copies aside reads their month once for the run: the work per copy is the same in a small
// month and in a large one, and a thumbnail that a file of the month still has stays.
TEST(DuplicatesThumbnails, TheWorkPerCopyDoesNotGrowWithTheMonth) {
    constexpr std::size_t copies = 20;
    for (const std::size_t photos : {std::size_t{40}, std::size_t{400}}) {
        const TempDir backup;
        const fs::path month = backup.path() / "2021/07";
        const auto with_thumbnail = [&](const fs::path& file) {
            put(file, "x");
            put(thumbnail_file(backup.path(), file), "thumbnail");
        };
        for (std::size_t i = 0; i < photos; ++i)
            with_thumbnail(month / ("IMG_" + std::to_string(i) + ".jpg"));
        for (std::size_t i = 0; i < copies; ++i)
            with_thumbnail(month / ("IMG_" + std::to_string(i) + " (1).jpg"));
        put(month / "trip/IMG_3 (1).heic", "x"); // shares the thumbnail of the fourth copy
        const std::uint64_t entries = photos + copies + 2;

        auto root = hold_backup(backup.path());
        ASSERT_TRUE(root);
        ThumbnailOwners owners;
        for (std::size_t i = 0; i < copies; ++i) {
            auto file = hold_key(*root, "2021/07/IMG_" + std::to_string(i) + " (1).jpg");
            ASSERT_TRUE(file) << file.error().message;
            ASSERT_TRUE(move_to_service_folder(*root, owners, *file, file->info.size, "_doublons",
                                               seen_now(backup.path(), *file))
                            .value_or(SetAside{})
                            .placed.has_value());
        }
        EXPECT_LE(owners.entries_read, entries + 2 * copies) << photos << " photos";
        EXPECT_EQ(owners.groups_read, 1u) << photos << " photos";

        for (std::size_t i = 0; i < copies; ++i) {
            const std::string stem = "IMG_" + std::to_string(i);
            EXPECT_TRUE(fs::exists(backup.path() / "_doublons/2021/07" / (stem + " (1).jpg"))) << stem;
            EXPECT_EQ(thumbnail_missing(backup.path(), month / (stem + " (1).jpg")), i != 3) << stem;
            EXPECT_FALSE(thumbnail_missing(backup.path(), month / (stem + ".jpg"))) << stem;
        }
    }
}

// An import or a sync may add a file to a month the run has already read: a file that shares the
// thumbnail of a copy set aside later in the run keeps it, wherever and however it came (written
// under its name, renamed in from a part file, in a sub-folder, in a folder made or moved in after
// the read), all in the moment after the read. Nothing added, the thumbnail goes.
TEST(DuplicatesThumbnails, AFileAddedDuringTheRunKeepsTheThumbnailItShares) {
    struct Case {
        std::string what;
        std::string first;                        // the copy set aside first, which reads its group
        std::string later;                        // the copy set aside after the writer added its file
        std::function<void(const fs::path&)> add; // the writer, given the backup folder
        std::string added; // the file it added, which shares the later copy's thumbnail
    };
    const auto write = [](const std::string& key) {
        return [key](const fs::path& r) { put(r / key, "added"); };
    };
    const std::vector<Case> cases = {
        {"nothing added", "2021/07/IMG_1 (1).JPG", "2021/07/IMG_1234 (1).JPG", [](const fs::path&) {}, ""},
        {"written in the month", "2021/07/IMG_1 (1).JPG", "2021/07/IMG_1234 (1).JPG",
         write("2021/07/IMG_1234 (1).MP4"), "2021/07/IMG_1234 (1).MP4"},
        {"renamed in from its part file", "2021/07/IMG_1 (1).JPG", "2021/07/IMG_1234 (1).JPG",
         [](const fs::path& r) {
             put(r / "2021/07/IMG_1234 (1).MP4.part", "added");
             fs::rename(r / "2021/07/IMG_1234 (1).MP4.part", r / "2021/07/IMG_1234 (1).MP4");
         },
         "2021/07/IMG_1234 (1).MP4"},
        {"in a sub-folder there at the read", "2021/07/IMG_1 (1).JPG", "2021/07/IMG_1234 (1).JPG",
         write("2021/07/trip/IMG_1234 (1).mov"), "2021/07/trip/IMG_1234 (1).mov"},
        {"in a sub-folder made after the read", "2021/07/IMG_1 (1).JPG", "2021/07/IMG_1234 (1).JPG",
         write("2021/07/new/day 2/IMG_1234 (1).heic"), "2021/07/new/day 2/IMG_1234 (1).heic"},
        {"in a folder moved into the month", "2021/07/IMG_1 (1).JPG", "2021/07/IMG_1234 (1).JPG",
         [](const fs::path& r) {
             put(r / "outside/IMG_1234 (1).png", "added");
             fs::rename(r / "outside", r / "2021/07/moved");
         },
         "2021/07/moved/IMG_1234 (1).png"},
        {"at the top, for a copy in unknown", "unknown/IMG_1 (1).jpg", "unknown/IMG_1234 (1).jpg",
         write("IMG_1234 (1).webp"), "IMG_1234 (1).webp"},
        {"in a folder that is not a month", "photos/IMG_1 (1).jpg", "photos/IMG_1234 (1).jpg",
         write("photos/IMG_1234 (1).mp4"), "photos/IMG_1234 (1).mp4"},
    };
    // Where the system gives no watch, each look reads the group again and finds the same.
    for (const bool watches : {true, false})
        for (const Case& c : cases) {
            const std::string what = c.what + (watches ? "" : ", without watches");
            const TempDir backup;
            const fs::path& r = backup.path();
            for (const std::string& key : {c.first, c.later}) {
                put(r / key, "copy");
                put(thumbnail_file(r, r / key), "thumbnail");
            }
            fs::create_directories(r / "2021/07/trip");
            auto root = hold_backup(r);
            ASSERT_TRUE(root) << what;
            ThumbnailOwners owners;
            owners.watch_tried = !watches;
            const auto set_aside = [&](const std::string& key) {
                auto file = hold_key(*root, key);
                ASSERT_TRUE(file) << what << ": " << file.error().message;
                ASSERT_TRUE(move_to_service_folder(*root, owners, *file, file->info.size, "_doublons",
                                                   seen_now(r, *file))
                                .value_or(SetAside{})
                                .placed.has_value())
                    << what;
            };
            set_aside(c.first);
            EXPECT_TRUE(thumbnail_missing(r, r / c.first)) << what;
            c.add(r);
            set_aside(c.later);
            EXPECT_EQ(thumbnail_missing(r, r / c.later), c.added.empty()) << what;
            if (!c.added.empty()) {
                EXPECT_TRUE(fs::exists(r / c.added)) << what;
                EXPECT_EQ(slurp(thumbnail_file(r, r / c.added)), "thumbnail") << what;
            }
        }
}

// A writer that acts in the moment between the run's look at a thumbnail's owners and its removal:
// it renames in files that share the thumbnail and, finding the thumbnail there, makes none. Each of
// its files ends with a thumbnail: made again from the first of them that gives one, else the one the
// run took aside is put back. Nothing added, the thumbnail goes. No temporary is left behind.
TEST(DuplicatesThumbnails, AWriterBetweenTheLookAndTheRemovalLeavesNoFileWithoutTheThumbnail) {
    const std::string photo = jpeg_of(64, 48, 30.0);
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> added; // name and bytes, in the order written
        std::string left;                                       // the thumbnail at the end
    };
    const std::string old_thumbnail = "the copy's thumbnail";
    const std::vector<Case> cases = {
        {"nothing added", {}, ""},
        {"a photo", {{"IMG_7 (1).png", photo}}, "made"},
        {"a file no decoder reads, then a photo",
         {{"IMG_7 (1).heic", "no picture"}, {"IMG_7 (1).webp", photo}},
         "made"},
        {"only a file no decoder reads", {{"IMG_7 (1).png", "no picture"}}, old_thumbnail},
    };
    for (const bool watches : {true, false})
        for (const Case& c : cases) {
            const std::string what = c.what + (watches ? "" : ", without watches");
            const TempDir backup;
            const fs::path& r = backup.path();
            const fs::path month = r / "2021/07";
            put(month / "IMG_7 (1).JPG", "copy");
            const fs::path thumb = thumbnail_file(r, month / "IMG_7 (1).JPG");
            put(thumb, old_thumbnail);
            auto root = hold_backup(r);
            ASSERT_TRUE(root) << what;
            ThumbnailOwners owners;
            owners.watch_tried = !watches;
            owners.before_removal = [&] {
                for (const auto& [name, bytes] : c.added) {
                    spit(month / (name + ".part"), bytes);
                    fs::rename(month / (name + ".part"), month / name);
                    EXPECT_FALSE(thumbnail_missing(r, month / name)) << what; // so it makes none
                }
            };
            auto file = hold_key(*root, "2021/07/IMG_7 (1).JPG");
            ASSERT_TRUE(file) << what;
            ASSERT_TRUE(move_to_service_folder(*root, owners, *file, file->info.size, "_doublons",
                                               seen_now(backup.path(), *file))
                            .value_or(SetAside{})
                            .placed.has_value())
                << what;
            if (c.left.empty()) {
                EXPECT_FALSE(fs::exists(thumb)) << what;
            } else if (!fs::exists(thumb)) {
                ADD_FAILURE() << what << ": no thumbnail";
            } else {
                if (c.left == "made")
                    EXPECT_EQ(picture_size(thumb).value_or(PictureSize{}).width, 64u) << what;
                else
                    EXPECT_EQ(slurp(thumb), c.left) << what;
            }
            std::vector<std::string> thumbnails;
            for (const auto& entry : fs::directory_iterator(thumb.parent_path()))
                thumbnails.push_back(entry.path().filename().string());
            EXPECT_EQ(thumbnails,
                      c.left.empty() ? std::vector<std::string>{} : std::vector<std::string>{"IMG_7 (1).jpg"})
                << what;
        }
}

// The thumbnail folder of a month traded for a folder from outside that holds files of the same names.
// Traded once the run holds the thumbnail folder (after the first file was judged, before its
// thumbnail's removal): the run judges and removes in the folder it holds, the month's own wherever it
// stands now, so the thumbnails seen go and the outside files, now under the month's name, of other
// sizes or of the same size, are never touched. Traded before the run entered it: the run holds the
// outside folder, whose files are of other sizes than the thumbnails seen: each is left and counted.
// Whatever set-aside moves the files (the duplicates', the quarantine's), nothing of the outside folder
// is removed or renamed and no temporary is left.
TEST(DuplicatesThumbnails, AThumbnailFolderTradedForAnOutsideOneLosesNothingOutside) {
    constexpr int kFiles = 4;
    for (const bool before_the_run : {false, true})
        for (const std::string service : {"_doublons", "_corrompus"}) {
            const std::string what =
                service + (before_the_run ? ", traded before the run" : ", traded during it");
            const TempDir backup;
            const TempDir outside;
            const fs::path& r = backup.path();
            const fs::path month = r / "2021/07";
            const fs::path far = outside.path() / "far";
            std::vector<std::string> thumbs;
            std::vector<std::string> outside_bytes;
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "IMG_" + std::to_string(i) + ".JPG";
                put(month / name, "copy " + std::to_string(i));
                const fs::path thumb = thumbnail_file(r, month / name);
                put(thumb, "thumbnail " + std::to_string(i));
                thumbs.push_back(thumb.filename().string());
                // During the run, the first of the same size as the thumbnail it stands for.
                outside_bytes.push_back(i == 0 && !before_the_run
                                            ? "OUTSIDE!! 0"
                                            : "an outside file of another size " + std::to_string(i));
                put(far / thumbs.back(), outside_bytes.back());
            }
            put(far / "other.jpg", "not named after a thumbnail");
            const fs::path thumb_folder = thumbnail_file(r, month / "IMG_0.JPG").parent_path();
            // The thumbnails as the search (or the check) saw them, before anything was traded.
            std::vector<SeenThumbnail> seen;
            for (int i = 0; i < kFiles; ++i)
                seen.push_back(
                    SeenThumbnail{true, thumbnail_size(r, month / ("IMG_" + std::to_string(i) + ".JPG"))});
            auto root = hold_backup(r);
            ASSERT_TRUE(root) << what;
            ThumbnailOwners owners;
            bool traded = false;
            const auto trade = [&] {
                if (!traded)
                    traded = static_cast<bool>(exchange_entries(thumb_folder, far));
            };
            if (before_the_run)
                trade();
            else
                owners.before_removal = trade;
            for (int i = 0; i < kFiles; ++i) {
                const std::string key = "2021/07/IMG_" + std::to_string(i) + ".JPG";
                auto file = hold_key(*root, key);
                ASSERT_TRUE(file) << what << " " << key;
                EXPECT_TRUE(move_to_service_folder(*root, owners, *file, file->info.size, service, seen[i])
                                .value_or(SetAside{})
                                .placed.has_value())
                    << what << " " << key;
            }
            ASSERT_TRUE(traded) << what;
            // The outside files stand where the thumbnails stood, untouched.
            for (int i = 0; i < kFiles; ++i)
                EXPECT_EQ(slurp(thumb_folder / thumbs[i]), outside_bytes[i]) << what << " " << i;
            EXPECT_EQ(slurp(thumb_folder / "other.jpg"), "not named after a thumbnail") << what;
            EXPECT_EQ(tree_of(thumb_folder).size(), static_cast<std::size_t>(kFiles + 1)) << what;
            std::vector<std::string> expected;
            if (before_the_run) {
                // The thumbnails, outside now, stay; each is counted.
                for (int i = 0; i < kFiles; ++i) {
                    EXPECT_EQ(slurp(far / thumbs[i]), "thumbnail " + std::to_string(i)) << what << " " << i;
                    expected.push_back("2021/07/IMG_" + std::to_string(i) + ".JPG");
                }
                EXPECT_EQ(tree_of(far).size(), static_cast<std::size_t>(kFiles)) << what;
            } else {
                // The month's own thumbnail folder, held by the run, lost the thumbnails seen only.
                EXPECT_TRUE(tree_of(far).empty()) << what << " " << json(tree_of(far)).dump();
            }
            EXPECT_EQ(owners.thumbnails_left, expected) << what;
        }
}

// A set-aside or a quarantine whose files do not say what the search or the check saw of their
// thumbnails ("thumbSize" absent, as answers were once written) leaves every thumbnail where it
// stands and counts it, while the month's thumbnail folder is traded again and again for an outside
// folder of same-named files, of the same sizes as the thumbnails: nothing outside is removed, no
// thumbnail of the backup either, and the files themselves are set aside.
TEST(DuplicatesThumbnails, FilesThatDoNotSayWhatWasSeenOfTheirThumbnailsLeaveThem) {
    UI_ENGLISH.store(true);
    constexpr int kFiles = 40;
    for (const std::string tool : {"duplicates_resolve", "integrity_apply"}) {
        const TempDir backup;
        const TempDir outside;
        const fs::path& r = backup.path();
        const fs::path month = r / "2021/07";
        const fs::path far = outside.path() / "far";
        std::vector<std::string> removed; // the keys set aside
        for (int i = 0; i < kFiles; ++i) {
            const std::string stem = "IMG_" + std::to_string(i);
            std::vector<std::string> names = {stem + (tool == "integrity_apply" ? " (1).JPG" : ".JPG")};
            if (tool == "duplicates_resolve")
                names.push_back(stem + " (1).JPG");
            for (const std::string& name : names) {
                put(month / name, tool == "integrity_apply" ? "" : "the same photo " + std::to_string(i));
                const fs::path thumb = thumbnail_file(r, month / name);
                put(thumb, "thumbnail " + std::to_string(100 + i));
                put(far / thumb.filename(), "OUTSIDE!! " + std::to_string(100 + i)); // the same size
            }
            removed.push_back("2021/07/" + names.back());
        }
        json args;
        JobState job;
        if (tool == "duplicates_resolve") {
            tbb::task_arena arena;
            JobState search;
            const json found = duplicates_find(arena, search, r);
            ASSERT_EQ(found["groups"].size(), static_cast<std::size_t>(kFiles)) << found.dump();
            json groups = json::array();
            for (json g : found["groups"]) {
                for (json& f : g["files"]) {
                    ASSERT_TRUE(f.contains("thumbSize")) << f.dump();
                    f.erase("thumbSize");
                }
                groups.push_back(json{{"files", g["files"]}, {"keep", 0}});
            }
            args = json{{"groups", groups}};
        } else {
            json issues = json::array();
            for (const std::string& key : removed)
                issues.push_back(issue_json(Issue{"empty", key, 0, "empty file"}));
            args = json{{"action", "quarantine"}, {"issues", issues}};
        }
        const fs::path thumb_folder = month.parent_path().parent_path() / "vignettes/2021/07";
        ASSERT_TRUE(fs::is_directory(thumb_folder)) << tool;
        Result<json> out;
        {
            testing::FolderSwapper trader(thumb_folder, far);
            out = tool == "duplicates_resolve" ? duplicates_resolve(job, r, args)
                                               : integrity_apply(job, r, args);
            trader.finish();
        }
        ASSERT_TRUE(out) << tool << ": " << out.error().message;
        EXPECT_EQ((*out).value(tool == "duplicates_resolve" ? "moved" : "fixed", -1), kFiles) << out->dump();
        EXPECT_EQ((*out).value("thumbnailsLeft", -1), kFiles) << tool << " " << out->dump();
        for (const std::string& key : removed)
            EXPECT_FALSE(fs::exists(r / key)) << tool << " " << key;
        // Every outside file and every thumbnail is there, with its bytes.
        const auto files_of = [](const fs::path& dir) {
            std::vector<std::string> out;
            for (const auto& e : fs::directory_iterator(dir))
                out.push_back(slurp(e.path()));
            std::sort(out.begin(), out.end());
            return out;
        };
        std::vector<std::string> outside_files;
        std::vector<std::string> thumbnails;
        for (int i = 0; i < kFiles; ++i) {
            const int copies = tool == "duplicates_resolve" ? 2 : 1;
            for (int n = 0; n < copies; ++n) {
                outside_files.push_back("OUTSIDE!! " + std::to_string(100 + i));
                thumbnails.push_back("thumbnail " + std::to_string(100 + i));
            }
        }
        std::sort(outside_files.begin(), outside_files.end());
        std::sort(thumbnails.begin(), thumbnails.end());
        EXPECT_EQ(files_of(far), outside_files) << tool;
        EXPECT_EQ(files_of(thumb_folder), thumbnails) << tool;
        EXPECT_TRUE(any_line_has(job.take_log(), "Thumbnail of " + removed.front() + " left in place"))
            << tool;
    }
    UI_ENGLISH.store(false);
}

// The thumbnail that a video shares with a copy set aside is made again from the video, by FFmpeg,
// which may take a long while (here it never ends by itself). Once the run's stop is set the making
// is abandoned at once, FFmpeg killed and no further try started, and the thumbnail taken aside is
// put back: the video keeps one, and no temporary is left.
TEST(DuplicatesThumbnails, AStopEndsTheRemakeOfASharedThumbnail) {
    const TempDir dir;
    const testing::ScopedEnv data("VELMORA_DATA_DIR", (dir.path() / "data").string());
    const fs::path started = dir.path() / "ffmpeg-started";
    const fs::path ffmpeg = dir.path() / "data/tools/ffmpeg";
    put(ffmpeg, "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nprintf 'x\\n' >> '" + started.string() +
                    "'\nexec sleep 600\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    reset_ffmpeg_cache();

    const fs::path r = dir.path() / "backup";
    const fs::path month = r / "2021/07";
    put(month / "IMG_7 (1).JPG", "copy");
    const fs::path thumb = thumbnail_file(r, month / "IMG_7 (1).JPG");
    const std::string old_thumbnail = "the copy's thumbnail";
    put(thumb, old_thumbnail);
    auto root = hold_backup(r);
    ASSERT_TRUE(root);
    std::atomic<bool> stop{false};
    ThumbnailOwners owners;
    owners.stop = &stop;
    // A video of the stem comes in between the look and the removal, so the thumbnail is made again.
    owners.before_removal = [&] { put(month / "IMG_7 (1).MP4", "video"); };
    auto file = hold_key(*root, "2021/07/IMG_7 (1).JPG");
    ASSERT_TRUE(file);
    const SeenThumbnail seen = seen_now(r, *file);
    std::thread run([&] {
        EXPECT_TRUE(move_to_service_folder(*root, owners, *file, file->info.size, "_doublons", seen));
    });
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(started); }));
    stop = true;
    run.join();

    EXPECT_EQ(slurp(started), "x\n"); // one try, killed; the next one never started
    EXPECT_EQ(slurp(thumb), old_thumbnail);
    std::vector<std::string> thumbnails;
    for (const auto& entry : fs::directory_iterator(thumb.parent_path()))
        thumbnails.push_back(entry.path().filename().string());
    EXPECT_EQ(thumbnails, std::vector<std::string>{"IMG_7 (1).jpg"});
    reset_ffmpeg_cache();
}

// A writer at work beside the whole run: the run sets copies aside while files sharing their
// thumbnails keep arriving. Every file the writer added has its thumbnail at the end.
TEST_F(DuplicatesOnDisk, AWriterBesideTheRunLeavesNoAddedFileWithoutItsThumbnail) {
    constexpr int copies = 40;
    const std::string photo = jpeg_of(64, 48);
    const std::string added_photo = jpeg_of(64, 48, 20.0);
    std::vector<json> groups;
    for (int i = 0; i < copies; ++i) {
        const std::string stem = "2021/07/IMG_" + std::to_string(i);
        put(root() / (stem + ".jpg"), photo);
        put(root() / (stem + " (1).jpg"), photo);
        for (const std::string& key : {stem + ".jpg", stem + " (1).jpg"})
            ASSERT_EQ(make_thumbnail(root(), root() / key, MediaKind::photo).result, ThumbResult::made)
                << key;
        groups.push_back(resolution({on_disk(stem + ".jpg"), on_disk(stem + " (1).jpg")}, 0));
    }
    // The writer starts once the run has set its first copy aside (the month is read by then) and
    // adds, from the last copy back, a photo that shares each copy's thumbnail as the backup writer
    // does: through a part file, then the thumbnail only when none is there.
    std::atomic<bool> run_over{false};
    std::vector<std::string> added;
    std::thread writer([&] {
        while (!run_over.load() && !fs::exists(root() / "_doublons/2021/07"))
            std::this_thread::yield();
        for (int i = copies - 1; i >= 0; --i) {
            const std::string key = "2021/07/IMG_" + std::to_string(i) + " (1).JPEG";
            spit(root() / (key + ".part"), added_photo);
            fs::rename(root() / (key + ".part"), root() / key);
            if (thumbnail_missing(root(), root() / key))
                make_thumbnail(root(), root() / key, MediaKind::photo);
            added.push_back(key);
        }
    });
    const auto out = resolve(groups);
    run_over.store(true);
    writer.join();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["moved"], copies);
    for (const std::string& key : added)
        EXPECT_FALSE(thumbnail_missing(root(), root() / key)) << key;
    for (int i = 0; i < copies; ++i)
        EXPECT_FALSE(thumbnail_missing(root(), root() / ("2021/07/IMG_" + std::to_string(i) + ".jpg"))) << i;
}

// A kept copy moved into a month during a run has its thumbnail from then on: a copy of that month
// sharing it and set aside later in the same run leaves it.
TEST_F(DuplicatesOnDisk, AKeptCopyMovedInKeepsItsThumbnailForTheRestOfTheRun) {
    const std::string photo = jpeg_of(64, 48);
    put(root() / "unknown/IMG_0001.jpg", photo);
    put(root() / "2021/07/IMG_0001.jpg", photo);
    put(root() / "2021/07/IMG_0001.png", "png copy");
    put(root() / "2021/08/IMG_0001.png", "png copy");
    for (const char* key : {"unknown/IMG_0001.jpg", "2021/07/IMG_0001.jpg"})
        ASSERT_EQ(make_thumbnail(root(), root() / key, MediaKind::photo).result, ThumbResult::made) << key;
    const json relocation = resolution({on_disk("unknown/IMG_0001.jpg"), on_disk("2021/07/IMG_0001.jpg")}, 0);
    const json later = resolution({on_disk("2021/08/IMG_0001.png"), on_disk("2021/07/IMG_0001.png")}, 0);
    const auto out = resolve({relocation, later});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["moved"], 2);
    EXPECT_EQ((*out)["relocated"], 1);
    EXPECT_EQ(slurp(root() / "2021/07/IMG_0001.jpg"), photo);
    EXPECT_FALSE(fs::exists(root() / "2021/07/IMG_0001.png"));
    EXPECT_FALSE(thumbnail_missing(root(), root() / "2021/07/IMG_0001.jpg"));
    EXPECT_TRUE(thumbnail_missing(root(), root() / "unknown/IMG_0001.jpg"));
}

// Names that are not valid UTF-8, or that hold a backslash, are grouped and set aside by their own
// bytes, while the key shown is the readable text.
TEST_F(DuplicatesOnDisk, NamesThatAreNotPlainTextAreResolvedByTheirBytes) {
    const std::string photo = jpeg_of(32, 24);
    const std::vector<std::string> names = {"caf\xe9", "back\\slash", "\xff\xfe"};
    for (const std::string& stem : names) {
        put(root() / "2021/07" / (stem + ".jpg"), photo);
        put(root() / "2021/07" / (stem + " (1).jpg"), photo);
    }
    tbb::task_arena arena;
    const json found = duplicates_find(arena, job, root());
    ASSERT_EQ(found["groups"].size(), 3u) << found.dump();
    json groups = json::array();
    for (const json& g : found["groups"]) {
        for (const json& f : g["files"]) {
            ASSERT_TRUE(f.contains("k")) << f.dump();
            EXPECT_TRUE(is_valid_utf8(f["path"].get<std::string>()));
        }
        groups.push_back(json{{"files", g["files"]}, {"keep", 0}});
    }
    const auto out = duplicates_resolve(job, root(), json{{"groups", groups}});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["moved"], 3) << json(job.take_log()).dump();
    for (const std::string& stem : names) {
        EXPECT_EQ(slurp(root() / "2021/07" / (stem + ".jpg")), photo) << stem;
        EXPECT_FALSE(fs::exists(root() / "2021/07" / (stem + " (1).jpg"))) << stem;
        EXPECT_EQ(slurp(root() / "_doublons/2021/07" / (stem + " (1).jpg")), photo) << stem;
    }
    // A plain name carries no second key.
    put(root() / "2021/08/plain.jpg", photo);
    put(root() / "2021/08/plain (1).jpg", photo);
    JobState again;
    const json plain = duplicates_find(arena, again, root());
    for (const json& g : plain["groups"])
        if (g["name"] == "plain.jpg") {
            for (const json& f : g["files"])
                EXPECT_FALSE(f.contains("k")) << f.dump();
        }
    // A second key that does not decode is refused, never read as a path.
    json bad = found["groups"][0];
    bad["files"][1]["k"] = "2021/07/%zz";
    const auto refused =
        duplicates_resolve(again, root(), json{{"groups", {json{{"files", bad["files"]}, {"keep", 0}}}}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["moved"], 0);
}

// A "k" reaches a file by its own bytes; it must name the very file its `path` names. An entry whose
// key names another file is refused with the reason and nothing moves for it (the whole group when
// it is the kept copy's); keys that agree move their files. When the path itself names a file (a
// name with a backslash beside the folders its text reads as, a name holding U+FFFD beside one that
// is not UTF-8), the key must name that very file: the one is never taken for the other.
TEST_F(DuplicatesOnDisk, AKeyThatNamesAnotherFileIsRefused) {
    struct Case {
        std::string what;
        std::string keep_path, keep_k;        // the kept copy
        std::string removed_path, removed_k;  // the copy to set aside
        std::string moves;                    // the file (its own bytes) set aside, or empty
        std::vector<std::string> beside = {}; // files made for this case alone
    };
    const std::string bad = "\xEF\xBF\xBD"; // U+FFFD, as a name that is not UTF-8 is shown
    // The file whose key text a name with a backslash, or one that is not UTF-8, reads as.
    const std::vector<std::string> backslash_pair = {"2021/07/back/slash.jpg"};
    const std::vector<std::string> replacement_pair = {"2021/07/caf" + bad + ".jpg"};
    const std::vector<Case> cases = {
        {"another file of the same folder", "2021/07/keep.jpg", "", "2021/07/dup.jpg", "2021/07/other.jpg",
         ""},
        {"another folder", "2021/07/keep.jpg", "", "2021/07/dup.jpg", "2021/08/dup.jpg", ""},
        {"an exact path, a key that differs in case", "2021/07/keep.jpg", "", "2021/07/dup.jpg",
         "2021/07/Dup.jpg", ""},
        {"an exact path, the key of a name that is not UTF-8", "2021/07/keep.jpg", "", "2021/07/dup.jpg",
         "2021/07/caf%E9.jpg", ""},
        {"a name shown alike, another folder", "2021/07/keep.jpg", "", "2021/07/caf" + bad + ".jpg",
         "2021/08/caf%E9.jpg", ""},
        {"the kept copy's key names another file", "2021/07/keep.jpg", "2021/07/other.jpg", "2021/07/dup.jpg",
         "", ""},
        {"a name that is not UTF-8", "2021/07/keep.jpg", "", "2021/07/caf" + bad + ".jpg",
         "2021/07/caf%E9.jpg", "2021/07/caf\xe9.jpg"},
        {"a name with a backslash", "2021/07/keep.jpg", "", "2021/07/back/slash.jpg",
         "2021/07/back%5Cslash.jpg", "2021/07/back\\slash.jpg"},
        {"a plain name and a key that agrees", "2021/07/keep.jpg", "", "2021/07/dup.jpg", "2021/07/dup.jpg",
         "2021/07/dup.jpg"},
        {"a kept copy that is not UTF-8", "2021/07/caf" + bad + ".jpg", "2021/07/caf%E9.jpg",
         "2021/07/dup.jpg", "", "2021/07/dup.jpg"},
        {"a backslash name beside the folder its path names", "2021/07/keep.jpg", "",
         "2021/07/back/slash.jpg", "2021/07/back%5Cslash.jpg", "", backslash_pair},
        {"the folder's file beside a backslash name, by its path", "2021/07/keep.jpg", "",
         "2021/07/back/slash.jpg", "", "2021/07/back/slash.jpg", backslash_pair},
        {"a kept backslash name beside the folder its path names", "2021/07/back/slash.jpg",
         "2021/07/back%5Cslash.jpg", "2021/07/dup.jpg", "", "", backslash_pair},
        {"a name that is not UTF-8 beside one holding U+FFFD", "2021/07/keep.jpg", "",
         "2021/07/caf" + bad + ".jpg", "2021/07/caf%E9.jpg", "", replacement_pair},
        {"the name holding U+FFFD beside one that is not UTF-8, by its path", "2021/07/keep.jpg", "",
         "2021/07/caf" + bad + ".jpg", "", "2021/07/caf" + bad + ".jpg", replacement_pair},
        {"a kept name that is not UTF-8 beside one holding U+FFFD", "2021/07/caf" + bad + ".jpg",
         "2021/07/caf%E9.jpg", "2021/07/dup.jpg", "", "", replacement_pair},
    };
    // Every file has the same size, so that only the key tells them apart.
    const std::vector<std::string> files = {
        "2021/07/keep.jpg",    "2021/07/dup.jpg", "2021/07/Dup.jpg",     "2021/07/other.jpg",
        "2021/07/caf\xe9.jpg", "2021/08/dup.jpg", "2021/08/caf\xe9.jpg", "2021/07/back\\slash.jpg"};
    for (const Case& c : cases) {
        const TempDir backup;
        std::vector<std::string> all = files;
        all.insert(all.end(), c.beside.begin(), c.beside.end());
        for (std::size_t i = 0; i < all.size(); ++i)
            put(backup.path() / all[i], "same size " + std::string(1, static_cast<char>('0' + i)));
        // A search that put them all in one group: only the keys tell them apart.
        std::vector<Candidate> everything;
        for (const std::string& file : all)
            everything.push_back(searched_file(backup.path(), file));
        searched(backup.path(), {everything});
        const auto entry = [](const std::string& path, const std::string& k) {
            json j = json{{"dated", true}, {"hash", "h:0"}, {"height", 0},
                          {"path", path},  {"size", 11},    {"width", 0}};
            if (!k.empty())
                j["k"] = k;
            return j;
        };
        const json group =
            json{{"files", {entry(c.keep_path, c.keep_k), entry(c.removed_path, c.removed_k)}}, {"keep", 0}};
        JobState run;
        const auto out = duplicates_resolve(run, backup.path(), json{{"groups", {group}}});
        ASSERT_TRUE(out) << c.what << ": " << out.error().message;
        const auto log = run.take_log();
        EXPECT_EQ((*out)["moved"], c.moves.empty() ? 0 : 1) << c.what << " " << json(log).dump();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::string& file = all[i];
            const bool aside = file == c.moves;
            EXPECT_EQ(fs::exists(backup.path() / file), !aside) << c.what << ": " << file;
            EXPECT_EQ(fs::exists(backup.path() / "_doublons" / file), aside) << c.what << ": " << file;
            // Each file still holds its own bytes, wherever it is.
            const fs::path now = aside ? backup.path() / "_doublons" / file : backup.path() / file;
            EXPECT_EQ(slurp(now), "same size " + std::string(1, static_cast<char>('0' + i)))
                << c.what << ": " << file;
        }
        EXPECT_EQ(any_line_has(log, "its key “k” names another file") ||
                      any_line_has(log, "its path and its key “k” name two different files"),
                  c.moves.empty())
            << c.what << " " << json(log).dump();
    }
    // The reason in French too.
    UI_ENGLISH.store(false);
    put(root() / "2021/07/dup.jpg", "same size 1");
    put(root() / "2021/07/other.jpg", "same size 3");
    put(root() / "2021/07/keep.jpg", "same size 0");
    const json forged = json{{"dated", true},
                             {"hash", "h:0"},
                             {"height", 0},
                             {"k", "2021/07/other.jpg"},
                             {"path", "2021/07/dup.jpg"},
                             {"size", 11},
                             {"width", 0}};
    const json kept = json{{"dated", true}, {"hash", "h:0"}, {"height", 0}, {"path", "2021/07/keep.jpg"},
                           {"size", 11},    {"width", 0}};
    searched(root(), {{searched_file(root(), "2021/07/keep.jpg"), searched_file(root(), "2021/07/dup.jpg"),
                       searched_file(root(), "2021/07/other.jpg")}});
    ASSERT_TRUE(resolve({json{{"files", {kept, forged}}, {"keep", 0}}}));
    EXPECT_TRUE(any_line_has(lines(job), "chemin refusé : 2021/07/dup.jpg (sa clé « k » désigne un autre "
                                         "fichier : 2021/07/other.jpg)"));
    EXPECT_TRUE(fs::exists(root() / "2021/07/other.jpg"));
}

// A backup of two groups of exact copies and a lonely photo of the same size as the first group's
// (its last byte differs), searched: the groups of the search as it answered them.
struct SearchedBackup {
    TempDir dir;
    TempDir outside;
    json groups; // IMG_1's group first

    fs::path root() const { return dir.path(); }

    SearchedBackup() {
        const std::string photo = "the same photo, byte for byte.";
        put(root() / "2021/07/IMG_1.jpg", photo);
        put(root() / "2021/07/IMG_1 (1).jpg", photo);
        put(root() / "2021/07/IMG_2.jpg", photo + " and more bytes");
        put(root() / "2021/07/IMG_2 (1).jpg", photo + " and more bytes");
        put(root() / "2021/07/lonely.jpg", photo.substr(0, photo.size() - 1) + "!");
        for (const char* key : {"2021/07/IMG_1.jpg", "2021/07/IMG_1 (1).jpg", "2021/07/lonely.jpg"})
            put(thumbnail_file(root(), root() / key), "thumbnail");
        put(outside.path() / "secret.jpg", photo);
        fs::create_symlink(outside.path() / "secret.jpg", root() / "2021/07/link.jpg");
        fs::create_directory_symlink(outside.path(), root() / "2021/out");
        tbb::task_arena arena;
        JobState search;
        const json found = duplicates_find(arena, search, root());
        for (const json& g : found["groups"]) {
            if (g["name"] == "IMG_1.jpg")
                groups.insert(groups.begin(), g);
            else
                groups.push_back(g);
        }
        EXPECT_EQ(groups.size(), 2u) << found.dump();
    }
    // A file of IMG_1's group as the search answered it: 0 the kept copy, 1 the copy.
    json file(std::size_t i) const { return groups[0]["files"][i]; }
    Result<json> resolve(JobState& job, const std::vector<json>& files, std::uint64_t keep = 0) const {
        return duplicates_resolve(job, root(), json{{"groups", {json{{"files", files}, {"keep", keep}}}}});
    }
};

// A set-aside moves only what the program's own last search put in the group of the kept copy: a
// record that names another file (of no group, or of another group) with the size and fingerprint of
// a real copy moves nothing and is counted; the real copies beside it still move.
TEST(DuplicatesMemory, OnlyTheFilesTheLastSearchGroupedMove) {
    UI_ENGLISH.store(true);
    struct Case {
        std::string what;
        std::function<std::vector<json>(const SearchedBackup&)> files;
        int moved;
        std::vector<std::string> gone; // the files set aside
    };
    const auto forged = [](const SearchedBackup& b, const std::string& key) {
        json f = b.file(1); // the real copy's size and fingerprint
        f["path"] = key;
        return f;
    };
    const std::vector<Case> cases = {
        {"a file of no group, with a copy's fingerprint",
         [&](const SearchedBackup& b) {
             return std::vector<json>{b.file(0), forged(b, "2021/07/lonely.jpg")};
         },
         0,
         {}},
        {"a file of no group beside the real copy",
         [&](const SearchedBackup& b) {
             return std::vector<json>{b.file(0), b.file(1), forged(b, "2021/07/lonely.jpg")};
         },
         1,
         {"2021/07/IMG_1 (1).jpg"}},
        {"a copy of another group",
         [&](const SearchedBackup& b) {
             return std::vector<json>{b.file(0), b.groups[1]["files"][1]};
         },
         0,
         {}},
        {"a kept copy of no group",
         [&](const SearchedBackup& b) {
             return std::vector<json>{forged(b, "2021/07/lonely.jpg"), b.file(1)};
         },
         0,
         {}},
        {"the group as the search answered it",
         [&](const SearchedBackup& b) {
             return std::vector<json>{b.file(0), b.file(1)};
         },
         1,
         {"2021/07/IMG_1 (1).jpg"}},
    };
    for (const Case& c : cases) {
        const SearchedBackup b;
        JobState job;
        const auto out = b.resolve(job, c.files(b));
        ASSERT_TRUE(out) << c.what << ": " << out.error().message;
        const auto log = job.take_log();
        EXPECT_EQ((*out)["moved"], c.moved) << c.what << " " << json(log).dump();
        EXPECT_EQ((*out)["skipped"], c.moved == 1 && c.files(b).size() == 2 ? 0 : 1) << c.what;
        for (const std::string key : {"2021/07/IMG_1.jpg", "2021/07/IMG_1 (1).jpg", "2021/07/IMG_2.jpg",
                                      "2021/07/IMG_2 (1).jpg", "2021/07/lonely.jpg"}) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), key) != c.gone.end();
            EXPECT_EQ(fs::exists(b.root() / key), !gone) << c.what << ": " << key;
            EXPECT_EQ(fs::exists(b.root() / "_doublons" / key), gone) << c.what << ": " << key;
        }
        EXPECT_FALSE(thumbnail_missing(b.root(), b.root() / "2021/07/lonely.jpg")) << c.what;
        if (c.moved == 0 || c.files(b).size() > 2) {
            EXPECT_TRUE(any_line_has(log, "is not in this group according to the last search"))
                << c.what << " " << json(log).dump();
        }
    }
    // Without a search of this folder since the start, nothing moves.
    const SearchedBackup b;
    const SearchedBackup other; // searched last
    JobState job;
    const auto out = b.resolve(job, {b.file(0), b.file(1)});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["moved"], 0);
    EXPECT_EQ((*out)["skipped"], 1);
    EXPECT_TRUE(any_line_has(job.take_log(),
                             "no search of this folder since the program started, run the search again"));
    UI_ENGLISH.store(false);
}

// Each record refused for its path is counted in `skipped`, one by one, and nothing moves for it.
TEST(DuplicatesMemory, EachRefusedRecordIsCounted) {
    UI_ENGLISH.store(true);
    const SearchedBackup b;
    const std::string copy = b.file(1)["path"];
    struct Case {
        std::string what;
        std::string path;
        std::string k; // the record's "k", when it has one
    };
    const std::vector<Case> cases = {
        {"up with ..", "2021/07/../07/../../" + b.outside.path().filename().string() + "/secret.jpg", ""},
        {"percent-encoded", "2021/07/IMG_1%20%281%29.jpg", ""},
        {"a key that does not decode", copy, "2021/07/%zz"},
        {"absolute, naming the real copy", (b.root() / copy).string(), ""},
        {"a NUL character", copy + std::string("\0.jpg", 5), ""},
        {"4,000 characters", "2021/07/" + std::string(4000, 'a') + ".jpg", ""},
        {"a link out", "2021/07/link.jpg", ""},
        {"through a folder link out", "2021/out/secret.jpg", ""},
    };
    std::vector<json> all = {b.file(0)};
    for (const Case& c : cases) {
        json f = b.file(1);
        f["path"] = c.path;
        if (!c.k.empty())
            f["k"] = c.k;
        all.push_back(f);
        JobState job;
        const auto out = b.resolve(job, {b.file(0), f});
        ASSERT_TRUE(out) << c.what << ": " << out.error().message;
        EXPECT_EQ((*out)["moved"], 0) << c.what;
        EXPECT_EQ((*out)["skipped"], 1) << c.what << " " << json(job.take_log()).dump();
    }
    JobState job;
    const auto out = b.resolve(job, all);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ((*out)["moved"], 0);
    EXPECT_EQ((*out)["skipped"], cases.size());
    EXPECT_TRUE(fs::exists(b.root() / copy));
    EXPECT_EQ(slurp(b.outside.path() / "secret.jpg"), "the same photo, byte for byte.");
    EXPECT_FALSE(fs::exists(b.root() / "_doublons"));
    UI_ENGLISH.store(false);
}

// A copy changed since the search (its size, its modification time, or another file put under its
// name, even of the same size and time) is left alone and counted; one as the search saw it moves.
TEST(DuplicatesMemory, ACopyChangedSinceTheSearchStays) {
    UI_ENGLISH.store(true);
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> change; // given the copy
        std::string line;                            // the reason logged
    };
    const auto later = [](const fs::path& file) {
        return fs::last_write_time(file) + std::chrono::seconds(5);
    };
    const std::vector<Case> cases = {
        {"unchanged", [](const fs::path&) {}, ""},
        {"grown",
         [](const fs::path& file) { spit(file, "the same photo, byte for byte. And a few more bytes."); },
         "changed since the search"},
        {"rewritten at the same size",
         [&](const fs::path& file) {
             const auto when = later(file);
             spit(file, "ANOTHER photo, byte for byte..");
             fs::last_write_time(file, when);
         },
         "was modified since the search"},
        {"touched", [&](const fs::path& file) { fs::last_write_time(file, later(file)); },
         "was modified since the search"},
        {"another file of the same size and time",
         [](const fs::path& file) {
             const auto when = fs::last_write_time(file);
             const fs::path other = file.parent_path() / "other.tmp";
             spit(other, "the same photo, byte for byte.");
             fs::last_write_time(other, when);
             fs::rename(other, file);
         },
         "is not in this group according to the last search"},
    };
    for (const Case& c : cases) {
        const SearchedBackup b;
        const std::string copy = b.file(1)["path"];
        c.change(b.root() / copy);
        JobState job;
        const auto out = b.resolve(job, {b.file(0), b.file(1)});
        ASSERT_TRUE(out) << c.what << ": " << out.error().message;
        const auto log = job.take_log();
        const bool moves = c.line.empty();
        EXPECT_EQ((*out)["moved"], moves ? 1 : 0) << c.what << " " << json(log).dump();
        EXPECT_EQ((*out)["skipped"], moves ? 0 : 1) << c.what;
        EXPECT_EQ(fs::exists(b.root() / copy), !moves) << c.what;
        if (!moves) {
            EXPECT_TRUE(any_line_has(log, copy + " " + c.line) || any_line_has(log, copy + " is " + c.line))
                << c.what << " " << json(log).dump();
        }
    }
    UI_ENGLISH.store(false);
}

// The last look before a move knows a file modified in place after it was reached, at the same size.
TEST(DuplicatesMemory, TheLastLookKnowsAFileModifiedInPlace) {
    const TempDir backup;
    put(backup.path() / "2021/07/a.jpg", "seven b");
    auto root = hold_backup(backup.path());
    ASSERT_TRUE(root);
    auto file = hold_key(*root, "2021/07/a.jpg");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(look_again(*file, 7).same);
    fs::last_write_time(backup.path() / "2021/07/a.jpg",
                        fs::last_write_time(backup.path() / "2021/07/a.jpg") + std::chrono::seconds(5));
    EXPECT_FALSE(look_again(*file, 7).same);
    ThumbnailOwners owners;
    const auto aside = move_to_service_folder(*root, owners, *file, 7, "_doublons", SeenThumbnail{});
    ASSERT_TRUE(aside) << aside.error().message;
    EXPECT_FALSE(aside->placed.has_value());
    EXPECT_TRUE(fs::exists(backup.path() / "2021/07/a.jpg"));
}

TEST_F(DuplicatesOnDisk, UndecodableGroupsFailWithTheDecodersWords) {
    EXPECT_EQ(duplicates_resolve(job, root(), json::object()).error().message, "missing field `groups`");
    json args = json::parse(R"({"groups":[{"files":[{"path":"a.jpg"}],"keep":0}]})");
    EXPECT_EQ(duplicates_resolve(job, root(), args).error().message, "missing field `size`");
    args = json::parse(R"({"groups":[{"files":[],"keep":-1}]})");
    EXPECT_FALSE(duplicates_resolve(job, root(), args));
}

} // namespace
} // namespace velmora
