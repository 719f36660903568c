#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/lang.h"
#include "core/process.h"
#include "core/time.h"
#include "media/fingerprint.h"
#include "media/thumbnails.h"
#include "support/event_recorder.h"
#include "support/jpeg_fixture.h"
#include "support/test_support.h"
#include "takeout/importer.h"
#include "zip_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::jpeg;
using testing::kMay2019;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::sidecar_json;
using testing::TempDir;
using testing::wait_until;
using testing::write_bytes;
using testing::write_zip;
using testing::ZipSpec;

constexpr std::int64_t kMarch2019 = 1554075000; // 2019-03-31T23:30:00Z

std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.push_back(it->path().lexically_relative(root));
    std::sort(out.begin(), out.end());
    return out;
}

bool has_part_file(const fs::path& root) {
    for (const auto& f : files_under(root))
        if (f.extension() == ".part")
            return true;
    return false;
}

std::vector<std::string> index_lines(const fs::path& data) {
    std::vector<std::string> out;
    std::istringstream in(read_bytes(data / "sync-index.txt"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

struct Fixture {
    TempDir dir;
    ScopedEnv data{"VELMORA_DATA_DIR", (dir / "data").string()};
    ScopedEnv config{"VELMORA_CONFIG_DIR", (dir / "config").string()};
    fs::path backup = dir / "backup";

    Fixture() { UI_ENGLISH = true; }
    ~Fixture() { UI_ENGLISH = false; }

    ImportRequest request(std::vector<fs::path> sources, bool dry_run = false,
                          std::uint64_t threads = 4) const {
        ImportRequest r;
        for (const auto& s : sources)
            r.sources.push_back(s.string());
        r.downloadDir = "  " + backup.string() + " ";
        r.includeEdited = true;
        r.dryRun = dry_run;
        r.threads = threads;
        return r;
    }
};

TEST(ImportCopy, SanitizeAndDestination) {
    const std::pair<std::string, std::string> cases[] = {
        {"   ", "takeout"},
        {"a:b?.jpg", "a_b_.jpg"},
        {"x\\y/z*\"<>|.jpg", "x_y_z_____.jpg"},
        {"..", "__"},
        {".", "_"},
        {std::string("a\x01"
                     "b\x7F.jpg"),
         "a_b_.jpg"},
        {"caf\xC3\xA9 .jpg", "caf\xC3\xA9 .jpg"},
        // C1 control characters (U+0080 to U+009F; U+009B opens a terminal's control sequence).
        {"a\xC2\x9B"
         "31mb.jpg",
         "a_31mb.jpg"},
        {"\xC2\x80x\xC2\x9F\xC2\x85.jpg", "_x__.jpg"},
        {"\xC2\xA0\xC2\xA9\xE2\x82\xAC.jpg", "\xC2\xA0\xC2\xA9\xE2\x82\xAC.jpg"},
        // Bytes that are no UTF-8 (Latin-1 0x9B, a stray continuation byte) stay; a C1 character after
        // an invalid byte is still one.
        {"a\x9B\x85.jpg", "a\x9B\x85.jpg"},
        {"\xC3\x82\x9B.jpg", "\xC3\x82\x9B.jpg"},
        {"\xE2\xC2\x9B.jpg", "\xE2_.jpg"},
        {"a\xC2", "a\xC2"},
        // Never taken for an unfinished download (the sync deletes those when it starts).
        {"IMG_1.jpg.part", "IMG_1.jpg_part"},
        {".part", "_part"},
        {"IMG.part.jpg", "IMG.part.jpg"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(sanitize_name(in, "takeout"), out) << in;
    const std::string long_name = std::string(200, 'a') + std::string(30, '\xC3') + ".jpeg";
    std::string longer;
    for (int i = 0; i < 150; ++i)
        longer += "\xC3\xA9";
    longer += ".jpeg";
    const std::string cut = sanitize_name(longer, "x");
    EXPECT_LE(cut.size(), kMaxNameBytes);
    EXPECT_TRUE(cut.ends_with("\xC3\xA9.jpeg"));

    ImportItem item;
    item.name = "IMG.jpg";
    item.date = kMarch2019;
    EXPECT_EQ(import_destination(item, "/b"), fs::path("/b/2019/03/IMG.jpg"));
    item.date.reset();
    EXPECT_EQ(import_destination(item, "/b"), fs::path("/b/unknown/divers/IMG.jpg"));
    item.album = "..";
    item.name = "../x.jpg";
    EXPECT_EQ(import_destination(item, "/b"), fs::path("/b/unknown/__/.._x.jpg"));
}

TEST(ImportCopy, WorkerCounts) {
    EXPECT_EQ(copy_worker_count(0), 1u);
    EXPECT_EQ(copy_worker_count(4), 4u);
    EXPECT_EQ(copy_worker_count(64), 16u);
}

// Two archives of one export: the sidecars of b.zip's photos lie in a.zip.
void write_export(const Fixture& f, bool with_copy = true) {
    write_zip(f.dir / "a.zip",
              {{"Takeout/Google Photos/Photos from 2019/IMG_1.jpg.json", sidecar_json(kMay2019)},
               {"Takeout/Google Photos/Photos from 2019/IMG_2.jpg.json", sidecar_json(kMay2019)},
               {"Takeout/Google Photos/Photos from 2019/IMG_1.jpg", jpeg("one")},
               {"Takeout/Google Photos/Vacances/nodate.jpg", jpeg("undated")}});
    std::vector<ZipSpec> b = {{"Takeout/Google Photos/Photos from 2019/IMG_2.jpg", jpeg("two"), true},
                              // Same name and month as IMG_1.jpg of a.zip, other content: both kept.
                              {"Takeout/Google Photos/Album/IMG_1.jpg", jpeg("one-bis")},
                              {"Takeout/Google Photos/Album/IMG_1.jpg.json", sidecar_json(kMay2019)},
                              // Same name, month and content as IMG_1.jpg of a.zip: already present
                              // in a real run (a duplicate in an analysis).
                              {"Takeout/Google Photos/Other/IMG_1.jpg", jpeg("one")},
                              {"Takeout/Google Photos/Other/IMG_1.jpg.json", sidecar_json(kMay2019)}};
    if (with_copy) {
        // Same content as IMG_1.jpg under another name: a duplicate, found by its fingerprint only.
        b.push_back({"Takeout/Google Photos/Photos from 2019/copy.jpg", jpeg("one")});
        b.push_back({"Takeout/Google Photos/Photos from 2019/copy.jpg.json", sidecar_json(kMay2019)});
    }
    write_zip(f.dir / "b.zip", b);
}

TEST(ImportRun, RealTakeoutImportKeepsSameNameDifferentContent) {
    Fixture f;
    write_export(f);
    ImportJob job;
    auto done = run_import_job(f.request({f.dir / "a.zip", f.dir / "b.zip"}, false, 1), job);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->completed);
    const ImportReport& r = done->stats;
    EXPECT_EQ(r.total, 6u);
    EXPECT_EQ(r.bySidecar, 5u);
    EXPECT_EQ(r.noDate, 1u);
    EXPECT_EQ(r.duplicate, 1u);
    EXPECT_EQ(r.alreadyPresent, 1u);
    EXPECT_EQ(job.copied.load(), 4u);
    EXPECT_EQ(job.skipped.load(), 2u);
    EXPECT_EQ(job.failed.load(), 0u);
    EXPECT_EQ(job.total.load(), 6u);
    EXPECT_EQ(job.processed.load(), 6u);

    EXPECT_EQ(read_bytes(f.backup / "2019/05/IMG_1.jpg"), jpeg("one"));
    EXPECT_EQ(read_bytes(f.backup / "2019/05/IMG_1_1.jpg"), jpeg("one-bis"));
    EXPECT_EQ(read_bytes(f.backup / "2019/05/IMG_2.jpg"), jpeg("two"));
    EXPECT_EQ(read_bytes(f.backup / "unknown/Vacances/nodate.jpg"), jpeg("undated"));
    EXPECT_FALSE(fs::exists(f.backup / "2019/05/copy.jpg"));
    EXPECT_TRUE(fs::exists(f.backup / "vignettes/2019/05/IMG_1_1.jpg"));
    EXPECT_FALSE(has_part_file(f.backup));
    const auto mtime = fs::last_write_time(f.backup / "2019/05/IMG_2.jpg");
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime))
                  .time_since_epoch()
                  .count(),
              kMay2019);
    EXPECT_EQ(index_lines(f.dir / "data").size(), 4u);

    ASSERT_TRUE(done->report);
    EXPECT_EQ(fs::path(*done->report).parent_path(), f.dir / "data" / "logs");
    done->report = std::nullopt;
    const ordered_json j = import_done_json(*done);
    EXPECT_EQ(
        j.dump(),
        R"({"dryRun":false,"completed":true,"report":null,"total":6,"photos":6,"videos":0,"bytes":)" +
            std::to_string(r.bytes) +
            R"(,"edited":0,"bySidecar":5,"byFilename":0,"byExif":0,"byFileDate":0,"noDate":1,"alreadyPresent":1,"duplicate":1,"toCopy":4,"copied":4,"failed":0,"thumbnailsMissing":0,"byYear":{"2019":5},"oldest":"2019-05-01T12:00:00Z","newest":"2019-05-01T12:00:00Z"})");

    // A second run finds every content in the index; the item met twice under one name is present.
    ImportJob again;
    auto second = run_import_job(f.request({f.dir / "a.zip", f.dir / "b.zip"}), again);
    ASSERT_TRUE(second);
    EXPECT_EQ(again.copied.load(), 0u);
    EXPECT_EQ(second->stats.duplicate, 5u);
    EXPECT_EQ(second->stats.alreadyPresent, 1u);
}

// A run killed once its files were in place but before their thumbnails were made: the next run
// skips every item (its content is in the index, or, cut before the index had it, found in place)
// and makes each thumbnail the killed run left undone, whatever number the file's name took.
TEST(ImportRun, TheNextRunMakesTheThumbnailsAKilledRunLeftUndone) {
    const std::vector<fs::path> kept = {"2019/05/IMG_1.jpg", "2019/05/IMG_1_1.jpg", "2019/05/IMG_2.jpg",
                                        "unknown/Vacances/nodate.jpg"};
    for (const bool indexed : {true, false}) {
        Fixture f;
        write_export(f);
        ImportJob first;
        ASSERT_TRUE(run_import_job(f.request({f.dir / "a.zip", f.dir / "b.zip"}), first));
        ASSERT_EQ(first.copied.load(), kept.size());
        fs::remove_all(f.backup / "vignettes");
        if (!indexed)
            fs::remove(f.dir / "data" / "sync-index.txt");
        ImportJob again;
        auto second = run_import_job(f.request({f.dir / "a.zip", f.dir / "b.zip"}), again);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(again.copied.load(), 0u) << indexed;
        EXPECT_EQ(again.failed.load(), 0u) << indexed;
        for (const fs::path& file : kept)
            EXPECT_FALSE(thumbnail_missing(f.backup, f.backup / file))
                << file << (indexed ? "" : ", not indexed");
    }
}

// An import killed for real in the middle of its copies (a child process, SIGKILL), videos so that
// their thumbnails lag behind the copies: the next import of the same archive copies only what the
// killed one had not placed, counts the rest as skipped (already in the folder when its fingerprint
// had not reached the index, else as a duplicate, both in the report's line), and every video ends
// with its thumbnail. No part file is left. The killed child uses no image decoder (videos only), so
// nothing of the decoders' threads is needed across the fork.
TEST(ImportRun, TheNextImportAfterAKillSkipsWhatIsInPlaceAndMakesTheMissingThumbnails) {
    using namespace std::chrono_literals;
    constexpr int kClips = 24;
    Fixture f;
    const fs::path made = f.dir / "clip.mp4";
    const auto ffmpeg =
        run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                     "testsrc=size=96x64:rate=5:duration=2", "-pix_fmt", "yuv420p", made.string()},
                    testing::kHangLimit);
    if (!ffmpeg || *ffmpeg != 0)
        GTEST_SKIP() << "FFmpeg cannot make a video here";
    const std::string clip = read_bytes(made);
    std::vector<ZipSpec> entries;
    for (int i = 0; i < kClips; ++i) {
        const std::string name = fmt::format("Takeout/Google Photos/Photos from 2019/VID_{}.mp4", i);
        entries.push_back({name, clip + fmt::format("#{}", i), true}); // other bytes, the same video
        entries.push_back({name + ".json", sidecar_json(kMay2019)});
    }
    write_zip(f.dir / "t.zip", entries);
    const fs::path month = f.backup / "2019/05";
    const auto placed = [&] {
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::directory_iterator(month, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".mp4")
                files.push_back(it->path());
        return files;
    };

    int cut = 0;
    for (int attempt = 0; attempt < 5 && cut == 0; ++attempt) {
        fs::remove_all(f.backup);
        fs::remove_all(f.dir / "data");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ImportJob killed;
            (void)run_import_job(f.request({f.dir / "t.zip"}), killed);
            ::_exit(0);
        }
        while (placed().size() < kClips / 4 && ::waitpid(child, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(100us);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!WIFSIGNALED(status) || placed().size() == kClips)
            continue; // the import ended before the kill: try again
        ++cut;
    }
    ASSERT_EQ(cut, 1) << "no import was cut in the middle";
    const std::size_t before = placed().size();
    std::size_t without = 0;
    for (const fs::path& file : placed())
        without += thumbnail_missing(f.backup, file) ? 1 : 0;
    SCOPED_TRACE(fmt::format("killed with {} of {} videos placed, {} of them without a thumbnail", before,
                             kClips, without));

    ImportJob again;
    const auto done = run_import_job(f.request({f.dir / "t.zip"}), again);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->completed);
    EXPECT_EQ(again.failed.load(), 0u);
    EXPECT_EQ(again.copied.load(), kClips - before);
    EXPECT_EQ(done->stats.alreadyPresent + done->stats.duplicate, before);
    ASSERT_TRUE(done->report);
    EXPECT_NE(read_bytes(*done->report)
                  .find(fmt::format(
                      "Already in the folder (skipped): {}; contents already backed up or repeated in "
                      "the export (skipped): {}\n",
                      done->stats.alreadyPresent, done->stats.duplicate)),
              std::string::npos);
    EXPECT_EQ(placed().size(), static_cast<std::size_t>(kClips)); // none twice under a numbered name
    for (const fs::path& file : placed())
        EXPECT_FALSE(thumbnail_missing(f.backup, file)) << file;
    EXPECT_FALSE(has_part_file(f.backup));
}

// What an import killed beside a set-aside leaves: it found the first name of a file taken by a copy
// of the same name, placed its content under the next name, and indexed it; the copy was set aside
// while the content was being written, and the kill came before its thumbnail was made (a hidden
// temporary of the maker left behind). The same archive imported again meets every content in the
// index, copies nothing, and gives each file placed behind the freed name its thumbnail.
TEST(ImportRun, AReimportGivesAFilePlacedBehindANameSetAsideItsThumbnail) {
    using namespace std::chrono_literals;
    Fixture f;
    const fs::path month = f.backup / "2019/05";
    struct Placed {
        std::string item;   // the name in the archive
        std::string placed; // where the killed run put it
        std::string bytes;
    };
    std::vector<Placed> placed = {{"IMG_6 (1).JPG", "IMG_6 (1)_1.JPG", jpeg("killed")}};
    const fs::path made = f.dir / "clip.mp4";
    const auto ffmpeg =
        run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                     "testsrc=size=96x64:rate=5:duration=2", "-pix_fmt", "yuv420p", made.string()},
                    testing::kHangLimit);
    if (ffmpeg && *ffmpeg == 0)
        placed.push_back({"IMG_5 (1).MP4", "IMG_5 (1)_1.MP4", read_bytes(made)});
    std::vector<ZipSpec> entries;
    std::string index;
    for (const Placed& p : placed) {
        const std::string name = "Takeout/Google Photos/Photos from 2019/" + p.item;
        entries.push_back({name, p.bytes});
        entries.push_back({name + ".json", sidecar_json(kMay2019)});
        // The kept copy with its thumbnail, the copy set aside, and the killed run's file.
        const std::string stem = p.item.substr(0, p.item.find(" (1)"));
        const std::string extension = p.item.substr(p.item.rfind('.'));
        write_bytes(month / (stem + extension), p.bytes + "#kept");
        write_bytes(thumbnail_file(f.backup, month / (stem + extension)), jpeg("kept"));
        write_bytes(f.backup / "_doublons/2019/05" / p.item, p.bytes + "#set aside");
        write_bytes(month / p.placed, p.bytes);
        index += *file_fingerprint(month / p.placed) + "\n";
    }
    write_zip(f.dir / "t.zip", entries);
    write_bytes(f.dir / "data/sync-index.txt", index);
    write_bytes(f.backup / "vignettes/2019/05/.0123456789abcdef.tmp.jpg", "half");

    ImportJob again;
    const auto done = run_import_job(f.request({f.dir / "t.zip"}), again);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->completed);
    EXPECT_EQ(again.copied.load(), 0u);
    EXPECT_EQ(again.failed.load(), 0u);
    EXPECT_EQ(done->stats.duplicate, placed.size());
    for (const Placed& p : placed) {
        SCOPED_TRACE(p.placed);
        EXPECT_FALSE(thumbnail_missing(f.backup, month / p.placed));
        EXPECT_FALSE(fs::exists(month / p.item)); // nothing written at the freed name
    }
    EXPECT_FALSE(fs::exists(f.backup / "vignettes/2019/05/.0123456789abcdef.tmp.jpg"));
}

TEST(ImportRun, ExistingDestinations) {
    Fixture f;
    write_bytes(f.backup / "2019/05/same.jpg", jpeg("same"));
    write_bytes(f.backup / "2019/05/other.jpg", jpeg("not the imported one"));
    write_bytes(f.backup / "2019/05/other_1.jpg", jpeg("also not"));
    fs::create_directories(f.backup / "2019/05/dir.jpg");
    write_zip(f.dir / "t.zip", {{"P/same.jpg", jpeg("same")},
                                {"P/other.jpg", jpeg("new")},
                                {"P/dir.jpg", jpeg("dir")},
                                {"P/same.jpg.json", sidecar_json(kMay2019)},
                                {"P/other.jpg.json", sidecar_json(kMay2019)},
                                {"P/dir.jpg.json", sidecar_json(kMay2019)}});
    ImportJob job;
    auto done = run_import_job(f.request({f.dir / "t.zip"}), job);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->stats.alreadyPresent, 1u);
    EXPECT_EQ(job.copied.load(), 2u);
    EXPECT_EQ(read_bytes(f.backup / "2019/05/other.jpg"), jpeg("not the imported one"));
    EXPECT_EQ(read_bytes(f.backup / "2019/05/other_1.jpg"), jpeg("also not"));
    EXPECT_EQ(read_bytes(f.backup / "2019/05/other_2.jpg"), jpeg("new"));
    EXPECT_EQ(read_bytes(f.backup / "2019/05/dir_1.jpg"), jpeg("dir"));
    // The fingerprint of content found in place is indexed; that of the files it differs from is not.
    const auto lines = index_lines(f.dir / "data");
    EXPECT_EQ(lines.size(), 3u);
    const auto fp_other = file_fingerprint(f.backup / "2019/05/other.jpg");
    ASSERT_TRUE(fp_other);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), *fp_other), 0);
}

TEST(ImportRun, ContentFoundOnDiskAfterAnotherItemTookTheNameIsAlreadyPresent) {
    // The first item has other content than the file in place and moves on to x_1.jpg; the second
    // has the file's content: it is present, not a duplicate, and its fingerprint is indexed. The
    // third, same name and content again, is present in a real run and a duplicate in an analysis.
    const auto write_sources = [](const Fixture& f) {
        write_bytes(f.backup / "2019/05/x.jpg", jpeg("in place"));
        write_zip(f.dir / "t.zip", {{"P/x.jpg", jpeg("other")},
                                    {"P/x.jpg.json", sidecar_json(kMay2019)},
                                    {"Q/x.jpg", jpeg("in place")},
                                    {"Q/x.jpg.json", sidecar_json(kMay2019)},
                                    {"R/x.jpg", jpeg("in place")},
                                    {"R/x.jpg.json", sidecar_json(kMay2019)}});
    };
    for (const bool dry_run : {false, true}) {
        Fixture f;
        write_sources(f);
        ImportJob job;
        auto done = run_import_job(f.request({f.dir / "t.zip"}, dry_run, 1), job);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->stats.alreadyPresent, dry_run ? 1u : 2u) << dry_run;
        EXPECT_EQ(done->stats.duplicate, dry_run ? 1u : 0u) << dry_run;
        EXPECT_EQ(job.copied.load(), 1u) << dry_run;
        EXPECT_EQ(read_bytes(f.backup / "2019/05/x.jpg"), jpeg("in place"));
        if (!dry_run) {
            EXPECT_EQ(read_bytes(f.backup / "2019/05/x_1.jpg"), jpeg("other"));
            const auto lines = index_lines(f.dir / "data");
            const auto in_place = file_fingerprint(f.backup / "2019/05/x.jpg");
            ASSERT_TRUE(in_place);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), *in_place), 1);
        }
    }
}

TEST(ImportRun, AnalysisCountsEqualTheRealRun) {
    Fixture f;
    write_export(f, false);
    write_bytes(f.backup / "2019/05/IMG_2.jpg", jpeg("two")); // already in place
    ImportJob analysis;
    auto planned = run_import_job(f.request({f.dir / "a.zip", f.dir / "b.zip"}, true), analysis);
    ASSERT_TRUE(planned);
    EXPECT_TRUE(planned->completed);
    EXPECT_EQ(files_under(f.backup), std::vector<fs::path>{"2019/05/IMG_2.jpg"});
    EXPECT_FALSE(fs::exists(f.dir / "data" / "sync-index.txt"));

    ImportJob real;
    auto done = run_import_job(f.request({f.dir / "a.zip", f.dir / "b.zip"}), real);
    ASSERT_TRUE(done);
    const ImportReport& a = planned->stats;
    const ImportReport& b = done->stats;
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.bySidecar, b.bySidecar);
    EXPECT_EQ(a.noDate, b.noDate);
    EXPECT_EQ(a.byYear, b.byYear);
    EXPECT_EQ(a.toCopy(), b.toCopy());
    EXPECT_EQ(analysis.copied.load(), real.copied.load());
    EXPECT_EQ(analysis.skipped.load(), real.skipped.load());
    EXPECT_EQ(real.copied.load(), 3u);
    // The item met twice under one name: already present in the real run, a duplicate in the analysis.
    EXPECT_EQ(b.duplicate, 0u);
    EXPECT_EQ(b.alreadyPresent, 2u);
    EXPECT_EQ(a.duplicate, 1u);
    EXPECT_EQ(a.alreadyPresent, 1u);

    // Content repeated under another name is found by its fingerprint, which an analysis does not
    // read: its count of files to copy is an upper bound.
    Fixture g;
    write_export(g, true);
    ImportJob upper;
    auto bound = run_import_job(g.request({g.dir / "a.zip", g.dir / "b.zip"}, true), upper);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->stats.toCopy(), 5u);
}

TEST(ImportRun, FailedCopyLetsALaterItemWithTheSameContentThrough) {
    Fixture f;
    // Over 1 MiB, so that damage after the first MiB leaves the fingerprint unchanged.
    std::string big = jpeg("big");
    big += std::string(1200 * 1024, 'z') + "TAIL";
    write_zip(f.dir / "bad.zip", {{"P/big.jpg", big, true}, {"P/big.jpg.json", sidecar_json(kMay2019)}});
    std::string bytes = read_bytes(f.dir / "bad.zip");
    const std::size_t tail = bytes.find("TAIL");
    ASSERT_NE(tail, std::string::npos);
    bytes[tail] = 'X';
    write_bytes(f.dir / "bad.zip", bytes);
    write_zip(f.dir / "good.zip", {{"Q/big2.jpg", big, true}, {"Q/big2.jpg.json", sidecar_json(kMay2019)}});

    ImportJob job;
    auto done = run_import_job(f.request({f.dir / "bad.zip", f.dir / "good.zip"}, false, 1), job);
    ASSERT_TRUE(done);
    EXPECT_EQ(job.failed.load(), 1u);
    EXPECT_EQ(job.copied.load(), 1u);
    EXPECT_EQ(read_bytes(f.backup / "2019/05/big2.jpg"), big);
    EXPECT_FALSE(fs::exists(f.backup / "2019/05/big.jpg"));
    EXPECT_FALSE(has_part_file(f.backup));
    bool logged = false;
    for (const auto& line : job.take_log())
        logged |=
            line.find("Import failed " + (f.dir / "bad.zip").string() + "!P/big.jpg: ") != std::string::npos;
    EXPECT_TRUE(logged);
    // The status and the report say why.
    const std::string status = job.snapshot().status;
    EXPECT_TRUE(status.starts_with("Import finished: ")) << status;
    EXPECT_NE(status.find("; 1 failed, the first: big.jpg: "), std::string::npos) << status;
    ASSERT_TRUE(done->report);
    const std::string report = read_bytes(*done->report);
    EXPECT_NE(report.find("Copied: 1; failed: 1\nFirst failure: big.jpg: "), std::string::npos) << report;
    EXPECT_EQ(report.find("Disk full"), std::string::npos);
}

// A full disk (ENOSPC, here /dev/full behind the part files' names) ends the copies at the first
// failure: the remaining items and sources are not tried, and the status and the report say why.
TEST(ImportRun, FullDiskStopsTheCopiesAndSaysSo) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    Fixture f;
    fs::create_directories(f.backup / "2019/05");
    std::vector<std::string> names;
    for (const char* folder : {"A", "B"})
        for (int i = 0; i < 3; ++i) {
            const std::string name = fmt::format("IMG_20190515_12000{}{}.jpg", folder[0] == 'A' ? 0 : 5, i);
            write_bytes(f.dir / folder / name, jpeg(name));
            fs::create_symlink("/dev/full", f.backup / "2019/05" / (name + ".part"));
            names.push_back(name);
        }
    ImportRequest request = f.request({f.dir / "A", f.dir / "B"}, false, 1);
    request.folderMode = true;
    ImportJob job;
    auto done = run_import_job(request, job);
    ASSERT_TRUE(done);
    EXPECT_EQ(job.failed.load(), 1u);
    EXPECT_EQ(job.copied.load(), 0u);
    EXPECT_EQ(job.processed.load(), 1u);
    EXPECT_EQ(job.total.load(), 3u); // the second folder is not read
    const std::string status = job.snapshot().status;
    EXPECT_TRUE(status.starts_with("Disk full: import interrupted; ")) << status;
    EXPECT_NE(status.find("1 failed, the first: IMG_20190515_"), std::string::npos) << status;
    EXPECT_NE(status.find("(os error 28)"), std::string::npos) << status;
    ASSERT_TRUE(done->report);
    const std::string report = read_bytes(*done->report);
    EXPECT_NE(report.find("First failure: IMG_20190515_"), std::string::npos) << report;
    EXPECT_NE(report.find("Disk full: the import stopped, the remaining media were not tried"),
              std::string::npos)
        << report;
    std::size_t traps = 0;
    for (const std::string& name : names)
        traps += fs::is_symlink(f.backup / "2019/05" / (name + ".part")) ? 1 : 0;
    EXPECT_EQ(traps, names.size() - 1); // the part file of the failed copy was removed, no other was opened
    bool said = false;
    for (const auto& line : job.take_log())
        said |=
            line.find("Disk full: the import stops, the remaining media are not tried") != std::string::npos;
    EXPECT_TRUE(said);

    UI_ENGLISH = false;
    EXPECT_TRUE(is_disk_full("No space left on device (os error 28)"));
    EXPECT_TRUE(is_disk_full("Disk quota exceeded (os error 122)"));
    EXPECT_FALSE(is_disk_full("Permission denied (os error 13)"));
    EXPECT_FALSE(is_disk_full("No space left on device (os error 280)"));
}

TEST(ImportRun, BadArchivesAndHostileNames) {
    Fixture f;
    write_zip(f.dir / "good.zip", {{"A/ok.jpg", jpeg("ok")}, {"A/big.jpg", std::string(300000, 'q')}});
    std::string good = read_bytes(f.dir / "good.zip");
    write_bytes(f.dir / "truncated.zip", good.substr(0, good.size() / 2));
    write_bytes(f.dir / "notzip.zip", "PK\x03\x04 but nothing else");
    write_zip(f.dir / "secret.zip", {{"S/s.jpg", jpeg("secret"), false, false, "pw"}});

    // The central directory announces fewer bytes than the entry holds.
    write_zip(f.dir / "liar.zip", {{"L/liar.jpg", std::string(200000, 'L')}});
    std::string liar = read_bytes(f.dir / "liar.zip");
    const std::size_t central = liar.rfind("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    liar[central + 24] = 10;
    liar[central + 25] = liar[central + 26] = liar[central + 27] = 0;
    write_bytes(f.dir / "liar.zip", liar);

    write_zip(f.dir / "names.zip", {{"../../evil.jpg", jpeg("e1")},
                                    {"/tmp/evil2.jpg", jpeg("e2")},
                                    {"..\\..\\evil3.jpg", jpeg("e3")},
                                    {std::string("x/\xFF\xFE.jpg"), jpeg("e4"), false, true},
                                    {"./../.jpg", jpeg("e5")},
                                    {"long/" + std::string(300, 'n') + ".jpg", jpeg("e6")}});

    ImportJob job;
    auto done = run_import_job(f.request({f.dir / "truncated.zip", f.dir / "notzip.zip", f.dir / "secret.zip",
                                          f.dir / "liar.zip", f.dir / "names.zip", f.dir / "good.zip"}),
                               job);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->completed);
    EXPECT_EQ(job.copied.load(), 8u);
    // truncated and notzip: twice each (both phases); the encrypted and the lying entry once each.
    EXPECT_EQ(job.failed.load(), 6u);
    EXPECT_FALSE(has_part_file(f.backup));
    const auto files = files_under(f.backup);
    const std::vector<fs::path> expected_media = {"unknown/A/big.jpg",
                                                  "unknown/A/ok.jpg",
                                                  "unknown/__/.jpg",
                                                  "unknown/__/evil.jpg",
                                                  "unknown/divers/.._.._evil3.jpg",
                                                  "unknown/long/" + std::string(kMaxNameBytes - 4, 'n') +
                                                      ".jpg",
                                                  "unknown/tmp/evil2.jpg",
                                                  "unknown/x/\xC2\xA0\xE2\x96\xA0.jpg"};
    std::vector<fs::path> media;
    for (const auto& file : files)
        if (*file.begin() != "vignettes")
            media.push_back(file);
    EXPECT_EQ(media, expected_media);
    // Nothing was written beside the backup folder.
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(f.dir.path()))
        top.push_back(entry.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"backup", "data", "good.zip", "liar.zip", "names.zip",
                                             "notzip.zip", "secret.zip", "truncated.zip"}));
}

TEST(ImportRun, FolderImportDatesFromTheFileTime) {
    Fixture f;
    write_bytes(f.dir / "src" / "Holidays" / "a.jpg", jpeg("a"));
    fs::last_write_time(
        f.dir / "src" / "Holidays" / "a.jpg",
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kMarch2019))));
    ImportRequest folder_request = f.request({f.dir / "src"});
    folder_request.folderMode = true;
    ImportJob job;
    auto done = run_import_job(folder_request, job);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->stats.byFileDate, 1u);
    EXPECT_TRUE(fs::exists(f.backup / "2019/03/a.jpg"));

    // The Takeout kind reading the same folder leaves it undated.
    Fixture g;
    write_bytes(g.dir / "src" / "Holidays" / "a.jpg", jpeg("a"));
    ImportJob takeout;
    auto undated = run_import_job(g.request({g.dir / "src"}), takeout);
    ASSERT_TRUE(undated);
    EXPECT_EQ(undated->stats.noDate, 1u);
    EXPECT_TRUE(fs::exists(g.backup / "unknown/Holidays/a.jpg"));
}

// Photos quarantined or set aside by a run killed before their thumbnails went, their thumbnails
// left in place: new, different photos of the same names imported from a folder each get their own
// thumbnail, not the one left.
TEST(ImportRun, AFolderImportGivesNewPhotosUnderReusedNamesTheirOwnThumbnails) {
    Fixture f;
    const std::string old_picture = testing::grey_jpeg(24, 16, 40.0);
    const std::string new_picture = testing::grey_jpeg(640, 480, 200.0);
    const std::vector<std::pair<std::string, std::string>> moved = {{"CUT_0175.jpg", "_corrompus"},
                                                                    {"IMG_351.jpg", "_doublons"}};
    std::vector<std::uint64_t> left_inodes;
    for (const auto& [name, service] : moved) {
        const fs::path before = f.backup / "2019/03" / name;
        write_bytes(before, old_picture);
        ASSERT_EQ(make_thumbnail(f.backup, before, MediaKind::photo).result, ThumbResult::made);
        const auto left = link_info(thumbnail_file(f.backup, before));
        ASSERT_TRUE(left && *left);
        left_inodes.push_back((*left)->inode);
        fs::create_directories(f.backup / service / "2019/03");
        fs::rename(before, f.backup / service / "2019/03" / name);
        const fs::path source = f.dir / "src" / name;
        write_bytes(source, new_picture + name);
        fs::last_write_time(source, std::chrono::file_clock::from_sys(
                                        std::chrono::sys_seconds(std::chrono::seconds(kMarch2019))));
    }
    ImportRequest request = f.request({f.dir / "src"});
    request.folderMode = true;
    ImportJob job;
    auto done = run_import_job(request, job);
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(job.copied.load(), moved.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
        const fs::path file = f.backup / "2019/03" / moved[i].first;
        ASSERT_TRUE(fs::exists(file)) << file;
        const fs::path thumb = thumbnail_file(f.backup, file);
        const auto size = picture_size(thumb);
        ASSERT_TRUE(size) << thumb;
        EXPECT_EQ(size->width, 320u) << thumb;
        EXPECT_EQ(size->height, 240u) << thumb;
        EXPECT_NE((*link_info(thumb))->inode, left_inodes[i]) << thumb;
    }
}

// A stopped or killed run's temporary thumbnail goes at the start of the next real run, however
// recent; an analysis writes nothing and leaves it.
TEST(ImportRun, TheNextRunRemovesAnAbandonedTemporaryThumbnail) {
    Fixture f;
    write_bytes(f.dir / "src" / "a.jpg", jpeg("a"));
    const fs::path left = f.backup / "vignettes" / "2019" / "03" / ".0123456789abcdef.tmp.jpg";
    write_bytes(left, "half a thumbnail");
    ImportRequest request = f.request({f.dir / "src"}, true);
    request.folderMode = true;
    ImportJob analysis;
    ASSERT_TRUE(run_import_job(request, analysis));
    EXPECT_TRUE(fs::exists(left));
    request.dryRun = false;
    ImportJob job;
    ASSERT_TRUE(run_import_job(request, job));
    EXPECT_FALSE(fs::exists(left));
}

TEST(ImportRun, FileTimesBefore1970AreKeptOnTheCopy) {
    constexpr std::int64_t kJune1965 = -143510400; // 1965-06-15T00:00:00Z
    const auto set_time = [](const fs::path& file, std::int64_t seconds) {
        fs::last_write_time(
            file, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
    };
    const auto time_of = [](const fs::path& file) {
        return std::chrono::floor<std::chrono::seconds>(
                   std::chrono::file_clock::to_sys(fs::last_write_time(file)))
            .time_since_epoch()
            .count();
    };
    Fixture f;
    write_bytes(f.dir / "src" / "Old" / "scan.jpg", jpeg("scan"));
    set_time(f.dir / "src" / "Old" / "scan.jpg", kJune1965);
    ImportRequest request = f.request({f.dir / "src"});
    request.folderMode = true;
    ImportJob job;
    auto done = run_import_job(request, job);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->stats.byFileDate, 1u);
    ASSERT_TRUE(fs::exists(f.backup / "1965/06/scan.jpg"));
    EXPECT_EQ(time_of(f.backup / "1965/06/scan.jpg"), kJune1965);

    // Instants the file clock cannot hold are refused and leave the file's time alone.
    write_bytes(f.dir / "t.jpg", "t");
    set_time(f.dir / "t.jpg", kMay2019);
    EXPECT_FALSE(set_modified_time(f.dir / "t.jpg", 8'000'000'000'000));
    EXPECT_FALSE(set_modified_time(f.dir / "t.jpg", -8'000'000'000));
    EXPECT_EQ(time_of(f.dir / "t.jpg"), kMay2019);
    EXPECT_TRUE(set_modified_time(f.dir / "t.jpg", kMarch2019));
    EXPECT_EQ(time_of(f.dir / "t.jpg"), kMarch2019);
}

TEST(ImportRun, ValidationAndStop) {
    Fixture f;
    ImportJob job;
    ImportRequest r = f.request({f.dir / "x.zip"});
    r.downloadDir = " \t";
    auto refused = run_import_job(r, job);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The backup folder is required");
    r = f.request({});
    refused = run_import_job(r, job);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Choose at least one Takeout zip or folder");

    // Every source skipped: the run still completes, with nothing counted.
    write_bytes(f.dir / "note.txt", "x");
    auto empty = run_import_job(f.request({f.dir / "note.txt"}), job);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->completed);
    EXPECT_EQ(empty->stats.total, 0u);
    EXPECT_EQ(import_done_json(*empty)["byYear"].dump(), "{}");
    EXPECT_TRUE(import_done_json(*empty)["oldest"].is_null());

    write_zip(f.dir / "t.zip", {{"P/a.jpg", jpeg("a")}});
    job.stop = true;
    auto stopped = run_import_job(f.request({f.dir / "t.zip"}), job);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(stopped->completed);
    EXPECT_EQ(stopped->stats.total, 0u);
    EXPECT_EQ(job.snapshot().status, "Import stopped");
    EXPECT_FALSE(fs::exists(f.backup / "unknown"));
}

std::vector<std::string> log_texts(ImportJob& job) {
    std::vector<std::string> out;
    for (const std::string& line : job.take_log())
        out.push_back(line.size() > 9 ? line.substr(9) : line); // without "HH:MM:SS "
    return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A source that does not exist is a failure with its own line, not a skipped source.
TEST(ImportRun, MissingSourcesAreFailures) {
    Fixture f;
    for (bool folder_mode : {true, false}) {
        ImportRequest r = f.request({f.dir / "gone", f.dir / "gone.jpg"});
        r.folderMode = folder_mode;
        ImportJob job;
        auto done = run_import_job(r, job);
        ASSERT_TRUE(done);
        EXPECT_EQ(job.failed.load(), 2u);
        EXPECT_EQ(done->failed, 2u);
        const auto lines = log_texts(job);
        EXPECT_TRUE(has_line(lines, "Not found: " + (f.dir / "gone").string()));
        EXPECT_TRUE(has_line(lines, "Not found: " + (f.dir / "gone.jpg").string()));
    }
}

// The backup folder, or a folder inside it, is never a source; a source that holds the backup
// folder is walked without it.
TEST(ImportRun, BackupFolderIsNeverASource) {
    Fixture f;
    write_bytes(f.backup / "2019/05/kept.jpg", jpeg("kept"));
    for (const fs::path& source : {f.backup, f.backup / "2019"}) {
        ImportRequest r = f.request({source});
        r.folderMode = true;
        ImportJob job;
        auto done = run_import_job(r, job);
        ASSERT_TRUE(done);
        EXPECT_EQ(job.failed.load(), 1u);
        EXPECT_EQ(done->stats.total, 0u);
        EXPECT_TRUE(has_line(log_texts(job), "Refused (inside the backup folder): " + source.string()));
    }

    // The backup folder inside the source: only the source's own photos are read.
    Fixture g;
    g.backup = g.dir / "Pictures" / "backup";
    write_bytes(g.backup / "2019/05/kept.jpg", jpeg("kept"));
    write_bytes(g.dir / "Pictures" / "Trip" / "new.jpg", jpeg("new"));
    write_bytes(g.dir / "Pictures" / "Trip" / "new.jpg.json", sidecar_json(kMay2019));
    ImportRequest r = g.request({g.dir / "Pictures"});
    r.folderMode = true;
    ImportJob job;
    auto done = run_import_job(r, job);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->stats.total, 1u);
    EXPECT_EQ(job.failed.load(), 0u);
    EXPECT_EQ(files_under(g.backup),
              (std::vector<fs::path>{"2019/05/kept.jpg", "2019/05/new.jpg", "vignettes/2019/05/new.jpg"}));
}

// Paths from the page must be whole: a relative one would be read against the working folder.
TEST(ImportRun, RelativePathsAreRefused) {
    Fixture f;
    const fs::path old_cwd = fs::current_path();
    fs::create_directories(f.dir / "cwd");
    fs::current_path(f.dir / "cwd");
    ImportJob job;
    ImportRequest r = f.request({f.dir / "src"});
    r.downloadDir = "relative/bk";
    auto refused = run_import_job(r, job);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Relative path refused: relative/bk (a full path is expected)");
    r = f.request({"photos"});
    auto source_refused = run_import_job(r, job);
    fs::current_path(old_cwd);
    ASSERT_FALSE(source_refused);
    EXPECT_EQ(source_refused.error().message, "Relative path refused: photos (a full path is expected)");
    EXPECT_TRUE(fs::is_empty(f.dir / "cwd"));
    EXPECT_FALSE(fs::exists(f.backup));
}

// A backup folder whose parent is missing (a drive that is not plugged in) is never created.
TEST(ImportRun, BackupFolderOfAnUnpluggedDrive) {
    Fixture f;
    write_bytes(f.dir / "src" / "a.jpg", jpeg("a"));
    ImportJob job;
    ImportRequest r = f.request({f.dir / "src"});
    r.downloadDir = (f.dir / "media" / "usb" / "backup").string();
    auto refused = run_import_job(r, job);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Backup folder not found: " + (f.dir / "media/usb/backup").string() + " (drive unplugged?)");
    EXPECT_FALSE(fs::exists(f.dir / "media"));

    // Its parent there: only the last component is made.
    fs::create_directories(f.dir / "media" / "usb");
    r.downloadDir = (f.dir / "media" / "usb" / "backup").string() + "/";
    ASSERT_TRUE(run_import_job(r, job));
    EXPECT_TRUE(fs::exists(f.dir / "media/usb/backup/unknown/src/a.jpg"));
}

// What an import keeps in the data folder (report, history, registry, fingerprint index) is the
// user's alone.
TEST(ImportRun, DataFilesAreTheUsersOnly) {
    Fixture f;
    write_zip(f.dir / "t.zip", {{"P/a.jpg", jpeg("a")}});
    ImportJob job;
    ASSERT_TRUE(run_import_job(f.request({f.dir / "t.zip"}), job));
    const fs::path data = f.dir / "data";
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(data / "logs").permissions(), fs::perms::owner_all);
    std::vector<fs::path> files = {data / "takeout-history.txt", data / "takeout-imported.txt",
                                   data / "sync-index.txt"};
    for (const auto& e : fs::directory_iterator(data / "logs"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 4u);
    for (const fs::path& file : files)
        EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
}

TEST(ImportWorkers, PauseHoldsAndStopDrops) {
    Fixture f;
    fs::create_directories(f.backup);
    std::vector<ImportItem> items;
    for (int i = 0; i < 3; ++i) {
        write_bytes(f.dir / "src" / ("p" + std::to_string(i) + ".jpg"), jpeg(std::to_string(i)));
        ImportItem item;
        item.name = "p" + std::to_string(i) + ".jpg";
        item.source = f.dir / "src" / item.name;
        item.size = fs::file_size(f.dir / "src" / item.name);
        items.push_back(item);
    }
    {
        ImportJob job;
        ImportRun run(f.backup, f.dir / "data" / "sync-index.txt", false, false);
        job.paused = true;
        std::thread worker([&] { copy_worker_main(items, job, run); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(job.processed.load(), 0u);
        job.paused = false;
        worker.join();
        EXPECT_EQ(job.processed.load(), 3u);
        EXPECT_EQ(job.copied.load(), 3u);
    }
    {
        ImportJob job;
        ImportRun run(f.backup / "other", f.dir / "data" / "other-index.txt", false, false);
        job.paused = true;
        std::thread worker([&] { copy_worker_main(items, job, run); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        job.stop = true;
        worker.join();
        EXPECT_EQ(job.processed.load(), 0u);
        EXPECT_FALSE(fs::exists(f.backup / "other"));
    }
}

// An item counts in the figures (copied and bytes, skipped, failed) at the moment it counts in the
// bar (processed): a copy whose thumbnail still waits in the pool counts in neither.
TEST(ImportWorkers, FiguresCountTogetherWithTheBar) {
    Fixture f;
    fs::create_directories(f.backup);
    std::vector<ImportItem> items;
    for (const std::string name : {"p0.jpg", "p1.jpg", "p2.jpg", "again.jpg"}) {
        write_bytes(f.dir / "src" / name, jpeg(name == "again.jpg" ? "p0.jpg" : name));
        ImportItem item;
        item.name = name;
        item.source = f.dir / "src" / name;
        item.size = fs::file_size(f.dir / "src" / name);
        items.push_back(item);
    }
    ImportJob job;
    ImportRun run(f.backup, f.dir / "data" / "sync-index.txt", false, false);
    std::atomic<bool> held{true};
    std::atomic<bool> stop{false};
    ThumbnailPool pool(f.backup, 2, held, stop);
    run.thumbnails = &pool;
    copy_worker_main(items, job, run);
    // Every copy is written; the thumbnails wait.
    for (const char* name : {"p0.jpg", "p1.jpg", "p2.jpg"})
        EXPECT_TRUE(fs::exists(f.backup / "unknown/divers" / name)) << name;
    ImportStatus waiting = job.snapshot();
    EXPECT_EQ(waiting.processed, 1u); // the duplicate, which has no thumbnail to make
    EXPECT_EQ(waiting.skipped, 1u);
    EXPECT_EQ(waiting.copied, 0u);
    EXPECT_EQ(waiting.bytes, 0u);
    held = false;
    pool.finish();
    const ImportStatus end = job.snapshot();
    EXPECT_EQ(end.processed, 4u);
    EXPECT_EQ(end.copied, 3u);
    EXPECT_EQ(end.skipped, 1u);
    EXPECT_EQ(end.bytes, items[0].size + items[1].size + items[2].size);
}

// How many log lines end with the text (a line begins with its time).
long lines_ending_with(const std::vector<std::string>& log, const std::string& text) {
    return std::count_if(log.begin(), log.end(),
                         [&](const std::string& line) { return line.ends_with(text); });
}

// Puts a stand-in FFmpeg at tools/ffmpeg of the data folder (it answers -version) and forgets the
// probe before and after.
struct StandInFfmpeg {
    explicit StandInFfmpeg(const fs::path& data, const std::string& body) {
        fs::create_directories(data / "tools");
        const fs::path program = data / "tools" / "ffmpeg";
        testing::spit(program, "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\n" + body);
        fs::permissions(program, fs::perms::owner_all);
        reset_ffmpeg_cache();
    }
    StandInFfmpeg(const StandInFfmpeg&) = delete;
    StandInFfmpeg& operator=(const StandInFfmpeg&) = delete;
    ~StandInFfmpeg() { reset_ffmpeg_cache(); }
};

// An import stopped while the thumbnail of a copied video is being made: FFmpeg is killed at once
// (its limits catch a hang, not slowness, so nothing else would end it soon), the video counts as
// copied, and the run says that its thumbnail was not made and how to make it. The stand-in FFmpeg
// tells when it started, then waits for a go that never comes.
TEST(ImportWorkers, AStopKillsFfmpegAndSaysTheThumbnailLeft) {
    Fixture f;
    const fs::path marks = f.dir / "marks";
    fs::create_directories(marks);
    const StandInFfmpeg ffmpeg(f.dir / "data", fmt::format("for last; do :; done\n"
                                                           ": > '{0}/started'\n"
                                                           "while [ ! -e '{0}/go' ]; do sleep 0.02; done\n"
                                                           "printf picture > \"$last\"\n",
                                                           marks.string()));
    write_bytes(f.dir / "src" / "clip.mp4", std::string(40000, 'v'));
    ImportRequest request = f.request({f.dir / "src"}, false, 1);
    request.folderMode = true;
    ImportJob job;
    Result<ImportDone> done = fail("not run");
    std::thread import([&] { done = run_import_job(request, job); });
    ASSERT_TRUE(wait_until([&] { return fs::exists(marks / "started"); }));
    job.stop = true;
    import.join();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(done->completed);
    EXPECT_EQ(job.copied.load(), 1u);
    EXPECT_EQ(job.processed.load(), 1u);
    EXPECT_EQ(done->thumbnailsMissing, 1u);
    EXPECT_EQ(import_done_json(*done)["thumbnailsMissing"], 1u);
    const std::vector<std::string> log = job.take_log();
    EXPECT_EQ(lines_ending_with(log, "1 thumbnail not made: create it in Backup › Check and tidy up (“Create "
                                     "missing thumbnails”)."),
              1)
        << fmt::format("{}", fmt::join(log, "\n"));
    std::vector<fs::path> copied;
    for (const auto& entry : fs::recursive_directory_iterator(f.backup))
        if (entry.is_regular_file() && entry.path().filename() == "clip.mp4")
            copied.push_back(entry.path());
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_TRUE(thumbnail_missing(f.backup, copied.front())) << copied.front();
}

// A completed import whose videos got no thumbnail (FFmpeg fails on them) says how many in its
// result, its log and its report, with the tool that makes them; the photos' thumbnails are made.
TEST(ImportRun, ThumbnailsNotMadeAreCountedInTheResult) {
    Fixture f;
    const StandInFfmpeg ffmpeg(f.dir / "data", "exit 1\n");
    write_bytes(f.dir / "src" / "a.mp4", std::string(40000, 'a'));
    write_bytes(f.dir / "src" / "b.mp4", std::string(40000, 'b'));
    write_bytes(f.dir / "src" / "c.jpg", jpeg("c"));
    ImportRequest request = f.request({f.dir / "src"}, false, 2);
    request.folderMode = true;
    ImportJob job;
    auto done = run_import_job(request, job);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->completed);
    EXPECT_EQ(job.copied.load(), 3u);
    EXPECT_EQ(done->thumbnailsMissing, 2u);
    EXPECT_EQ(import_done_json(*done)["thumbnailsMissing"], 2u);
    const std::string line =
        "2 thumbnails not made: create them in Backup › Check and tidy up (“Create missing thumbnails”).";
    const std::vector<std::string> log = job.take_log();
    EXPECT_EQ(lines_ending_with(log, line), 1) << fmt::format("{}", fmt::join(log, "\n"));
    ASSERT_TRUE(done->report);
    const std::string report = read_bytes(*done->report);
    EXPECT_NE(report.find("Copied: 3\n" + line + "\n\nBy year:"), std::string::npos) << report;
}

// Records the events of a launched job and waits for its done event.
struct Recorder : testing::EventRecorder {
    int after_backup = 0;

    ImportHooks hooks(const std::shared_ptr<Recorder>& self) {
        ImportHooks h;
        h.emit = [self](const std::string& event, const std::string& payload) {
            self->record(event, payload);
        };
        h.afterBackup = [self] {
            std::lock_guard lock(self->mutex);
            ++self->after_backup;
        };
        return h;
    }

    json wait_done(const std::string& event) { return wait_for(event).payload; }
};

TEST(ImportLaunch, EventsAfterBackupAndRefusals) {
    Fixture f;
    write_export(f);
    auto job = std::make_shared<ImportJob>();
    auto recorder = std::make_shared<Recorder>();
    ASSERT_TRUE(launch_import(job, "takeout", f.request({f.dir / "a.zip", f.dir / "b.zip"}),
                              recorder->hooks(recorder)));
    json done = recorder->wait_done("takeout-done");
    EXPECT_EQ(done["completed"], true);
    EXPECT_EQ(done["toCopy"], 4);
    EXPECT_FALSE(job->running.load());
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->after_backup, 1);
        const ordered_json first = ordered_json::parse(recorder->events.front().raw);
        EXPECT_EQ(recorder->events.front().name, "takeout-progress");
        ASSERT_TRUE(first.is_array());
        EXPECT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0].begin().key(), "running");
    }

    // Nothing new copied: no after-backup automation.
    auto again = std::make_shared<Recorder>();
    ASSERT_TRUE(
        launch_import(job, "takeout", f.request({f.dir / "a.zip", f.dir / "b.zip"}), again->hooks(again)));
    EXPECT_EQ(again->wait_done("takeout-done")["completed"], true);
    EXPECT_EQ(again->after_backup, 0);

    // A failing job still sends its done event.
    auto failing = std::make_shared<Recorder>();
    ImportRequest bad = f.request({});
    bad.folderMode = true;
    ASSERT_TRUE(launch_import(job, "folder", bad, failing->hooks(failing)));
    const json failed = failing->wait_done("folder-done");
    EXPECT_EQ(failed["completed"], false);
    EXPECT_EQ(failed["total"], 0);
    EXPECT_TRUE(failed["report"].is_null());
    EXPECT_EQ(job->snapshot().status, "Error: Choose at least one Takeout zip or folder");

    job->running = true;
    auto refused = launch_import(job, "takeout", f.request({f.dir / "a.zip"}), failing->hooks(failing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "An import is already running");
    job->running = false;
    // Let the last progress events of the earlier runs go out before the recorders are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

TEST(ImportRequestDecoding, ObjectArrayAndErrors) {
    auto r = decode_import_request(json::parse(
        R"({"sources":["a"],"downloadDir":"d","includeEdited":true,"dryRun":false,"threads":3,"extra":1})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->threads, 3u);
    EXPECT_FALSE(r->folderMode);
    r = decode_import_request(json::parse(R"([["a"],"d",true,true,0,true])"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->folderMode);
    r = decode_import_request(
        json::parse(R"({"sources":["a"],"downloadDir":"d","includeEdited":true,"dryRun":false})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "missing field `threads`");
    r = decode_import_request(json::parse(
        R"({"sources":["a"],"downloadDir":"d","includeEdited":true,"dryRun":false,"threads":-1})"));
    ASSERT_FALSE(r);
    r = decode_import_request(json::parse(
        R"({"sources":["a"],"downloadDir":"d","includeEdited":true,"dryRun":false,"threads":1.5})"));
    ASSERT_FALSE(r);
}

// The request decoder's texts, word for word: the import screen shows them.
TEST(ImportRequestDecoding, ErrorTexts) {
    const std::string good = R"("sources":["a"],"downloadDir":"d","includeEdited":true,"dryRun":false)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"sources":"a","downloadDir":"d","includeEdited":true,"dryRun":false,"threads":1})",
         "invalid type: string \"a\", expected a sequence"},
        {R"({"sources":["a",1],"downloadDir":"d","includeEdited":true,"dryRun":false,"threads":1})",
         "invalid type: integer `1`, expected a string"},
        {R"({"sources":["a"],"downloadDir":null,"includeEdited":true,"dryRun":false,"threads":1})",
         "invalid type: null, expected a string"},
        {R"({"sources":["a"],"downloadDir":"d","includeEdited":1,"dryRun":false,"threads":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"{" + good + R"(,"threads":-1})", "invalid value: integer `-1`, expected u64"},
        {"{" + good + R"(,"threads":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {"{" + good + R"(,"threads":"3"})", "invalid type: string \"3\", expected u64"},
        {"{" + good + R"(,"threads":[]})", "invalid type: sequence, expected u64"},
        {"{" + good + R"(,"threads":1,"folderMode":{}})", "invalid type: map, expected a boolean"},
        {R"([["a"],"d",true,true,-2])", "invalid value: integer `-2`, expected u64"},
        {R"(["a","d",true,true,0])", "invalid type: string \"a\", expected a sequence"},
        {R"("x")", "invalid type: string \"x\", expected struct ImportRequest"},
    };
    for (const auto& [text, error] : cases) {
        const auto r = decode_import_request(json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, error) << text;
    }
}

TEST(ImportJobState, LogKeepsTheNewest5000) {
    ImportJob job;
    for (int i = 0; i < 6000; ++i)
        job.log("line " + std::to_string(i));
    const auto lines = job.take_log();
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_TRUE(lines.front().ends_with("line 1000"));
    EXPECT_TRUE(lines.back().ends_with("line 5999"));
    EXPECT_TRUE(job.take_log().empty());
    const ImportStatus s = job.snapshot();
    EXPECT_EQ(
        import_status_json(s).dump(),
        R"({"running":false,"paused":false,"dryRun":false,"status":"","total":0,"processed":0,"copied":0,"skipped":0,"failed":0,"bytes":0})");
}

} // namespace
} // namespace velmora
