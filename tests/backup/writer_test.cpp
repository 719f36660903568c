#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <vips/vips8>

#include "backup/reserved.h"
#include "backup/thumbnail_pool.h"
#include "backup/writer.h"
#include "core/fs.h"
#include "core/job.h"
#include "core/lang.h"
#include "core/text.h"
#include "media/fingerprint.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "support/jpeg_fixture.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::wait_until;

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_all(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// A real JPEG (so a thumbnail can be made) padded with `tail`.
std::string photo(const std::string& tail) {
    static const std::string base = testing::grey_jpeg(40, 30, 120.0);
    return base + tail;
}

// The content fingerprint of bytes in memory.
Result<std::string> content_fingerprint_of(const std::string& bytes) {
    std::size_t at = 0;
    return content_fingerprint(
        [&](char* buffer, std::size_t size) -> Result<std::size_t> {
            const std::size_t n = std::min(size, bytes.size() - at);
            std::memcpy(buffer, bytes.data() + at, n);
            at += n;
            return n;
        },
        bytes.size());
}

// A source in memory that counts how often it is opened and read.
struct CountingSource {
    std::string bytes;
    std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

    ByteSource source() const {
        return ByteSource{[bytes = bytes, opens = opens, reads = reads](SourceCache&) -> Result<ReadFn> {
                              opens->fetch_add(1);
                              auto at = std::make_shared<std::size_t>(0);
                              return ReadFn(
                                  [bytes, at, reads](char* buffer, std::size_t size) -> Result<std::size_t> {
                                      reads->fetch_add(1);
                                      const std::size_t n = std::min(size, bytes.size() - *at);
                                      std::memcpy(buffer, bytes.data() + *at, n);
                                      *at += n;
                                      return n;
                                  });
                          },
                          bytes.size()};
    }
};

struct Writer {
    TempDir dir;
    fs::path root = dir.path() / "backup";
    fs::path index = dir.path() / "data" / "sync-index.txt";
    SourceCache cache;
    std::vector<fs::path> queued; // thumbnails handed to the pool hook

    Writer() {
        UI_ENGLISH = true;
        fs::create_directories(root);
    }
    ~Writer() { UI_ENGLISH = false; }

    StoreOutcome store(BackupRun& run, const fs::path& first, const ByteSource& source, bool pool = false) {
        StoreHooks hooks;
        if (pool)
            hooks.thumbnail = [this](const fs::path& file, MediaKind, ExistingThumbnail) {
                queued.push_back(file);
            };
        return store_file(run, first, source, std::nullopt, MediaKind::photo, cache, hooks);
    }
};

bool has_part_file(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().extension() == ".part")
            return true;
    return false;
}

// The file is read once, its first MiB kept for the fingerprint, in a handful of large reads; a
// duplicate is read up to its fingerprint and writes nothing at all.
TEST(StoreFile, ReadsOnceAndADuplicateWritesNothing) {
    Writer w;
    CountingSource big{photo(std::string(5 * 1024 * 1024 / 2, 'x'))}; // 2.5 MiB
    {
        BackupRun run(w.root, w.index);
        const StoreOutcome stored = w.store(run, w.root / "2019/05/big.jpg", big.source(), true);
        ASSERT_EQ(stored.result, Stored::copied) << stored.error;
        EXPECT_EQ(read_all(w.root / "2019/05/big.jpg"), big.bytes);
        EXPECT_EQ(stored.size, big.bytes.size());
        EXPECT_EQ(big.opens->load(), 1);
        // The first MiB in one read, the rest in pieces of kCopyChunk, and the end.
        EXPECT_LE(big.reads->load(), 2 + static_cast<int>(big.bytes.size() / kCopyChunk));
        EXPECT_EQ(w.queued, std::vector<fs::path>{w.root / "2019/05/big.jpg"});
    }
    const std::string index_before = read_all(w.index);
    ASSERT_FALSE(index_before.empty());

    // The same content under another name, in a later run: found in the index.
    big.opens->store(0);
    BackupRun again(w.root, w.index);
    const StoreOutcome dup = w.store(again, w.root / "2020/01/copy.jpg", big.source());
    EXPECT_EQ(dup.result, Stored::duplicate);
    EXPECT_EQ(big.opens->load(), 1);
    EXPECT_FALSE(fs::exists(w.root / "2020"));
    EXPECT_FALSE(has_part_file(w.root));
    EXPECT_EQ(read_all(w.index), index_before);

    // A small file too (read to its end with the fingerprint): its duplicate in the same run.
    CountingSource small{photo("small")};
    BackupRun run(w.root, w.index);
    ASSERT_EQ(w.store(run, w.root / "2021/02/a.jpg", small.source()).result, Stored::copied);
    EXPECT_EQ(read_all(w.root / "2021/02/a.jpg"), small.bytes);
    EXPECT_EQ(w.store(run, w.root / "2021/03/b.jpg", small.source()).result, Stored::duplicate);
    EXPECT_FALSE(fs::exists(w.root / "2021/03"));
    EXPECT_EQ(small.opens->load(), 2);
}

// The same name, month and content met twice in one run is already present; the same content
// under another name is a duplicate; neither is written.
TEST(StoreFile, SameItemTwiceIsPresentSameContentElsewhereADuplicate) {
    Writer w;
    CountingSource one{photo("one")};
    CountingSource other{photo("other")};
    BackupRun run(w.root, w.index);
    EXPECT_EQ(w.store(run, w.root / "2019/05/IMG_1.jpg", one.source()).result, Stored::copied);
    EXPECT_EQ(w.store(run, w.root / "2019/05/img_1.JPG", one.source()).result, Stored::already_present);
    EXPECT_EQ(w.store(run, w.root / "2019/05/IMG_2.jpg", one.source()).result, Stored::duplicate);
    // Same name, other content: kept beside it.
    EXPECT_EQ(w.store(run, w.root / "2019/05/IMG_1.jpg", other.source()).result, Stored::copied);
    EXPECT_EQ(read_all(w.root / "2019/05/IMG_1_1.jpg"), other.bytes);
    EXPECT_EQ(w.store(run, w.root / "2019/05/IMG_1.jpg", other.source()).result, Stored::already_present);

    // Of two claims of one item at the same moment exactly one copies it.
    const ContentClaim first = claim_item_content(run, "k", "h:x", false);
    const ContentClaim second = claim_item_content(run, "k", "h:x", false);
    EXPECT_EQ(first, ContentClaim::taken);
    EXPECT_EQ(second, ContentClaim::same_item);
    EXPECT_EQ(claim_item_content(run, "j", "h:x", false), ContentClaim::duplicate);
    EXPECT_EQ(claim_item_content(run, "i", "h:y", true), ContentClaim::duplicate);
    EXPECT_EQ(claim_item_content(run, "i", "h:y", true), ContentClaim::same_item);
    // A copy that failed gives its content back: the same item may come again.
    release_claims(run, "h:x", {});
    EXPECT_EQ(claim_item_content(run, "k", "h:x", false), ContentClaim::taken);
}

// A photo copied just before the program was killed has no thumbnail: the next run, which finds
// it present (at its name or through the index), makes it.
TEST(StoreFile, FileFoundInPlaceGetsItsMissingThumbnail) {
    Writer w;
    CountingSource one{photo("one")};
    write_all(w.root / "2019/05/a.jpg", one.bytes);
    {
        BackupRun run(w.root, w.index);
        const StoreOutcome found = w.store(run, w.root / "2019/05/a.jpg", one.source());
        EXPECT_EQ(found.result, Stored::already_present);
        EXPECT_EQ(found.thumbnail.result, ThumbResult::made) << found.thumbnail.message;
        EXPECT_TRUE(fs::is_regular_file(w.root / "vignettes/2019/05/a.jpg"));
    }
    // Its fingerprint is in the index now: a duplicate, whose thumbnail goes to the pool.
    fs::remove(w.root / "vignettes/2019/05/a.jpg");
    BackupRun run(w.root, w.index);
    EXPECT_EQ(w.store(run, w.root / "2019/05/a.jpg", one.source(), true).result, Stored::duplicate);
    EXPECT_EQ(w.queued, std::vector<fs::path>{w.root / "2019/05/a.jpg"});
    // With its thumbnail in place nothing is asked.
    write_all(w.root / "vignettes/2019/05/a.jpg", "x");
    w.queued.clear();
    EXPECT_EQ(w.store(run, w.root / "2019/05/a.jpg", one.source(), true).result, Stored::already_present);
    EXPECT_TRUE(w.queued.empty());
}

// A file that a killed run placed under a numbered name (its first name held another content) and
// never gave a thumbnail: the next run meets its content in the index and finds it among the names.
TEST(StoreFile, AFileFoundUnderANumberedNameGetsItsMissingThumbnail) {
    Writer w;
    CountingSource one{photo("one")};
    CountingSource other{photo("other")};
    {
        BackupRun run(w.root, w.index);
        ASSERT_EQ(w.store(run, w.root / "2019/05/a.jpg", other.source()).result, Stored::copied);
        ASSERT_EQ(w.store(run, w.root / "2019/05/a.jpg", one.source()).result, Stored::copied);
    }
    ASSERT_EQ(read_all(w.root / "2019/05/a_1.jpg"), one.bytes);
    fs::remove_all(w.root / "vignettes");
    // A reservation of the sync beside it (a part file alone) does not end the names.
    write_all(w.root / "2019/05/a_2.jpg.part", "");
    write_all(w.root / "2019/05/a_3.jpg", photo("third"));
    BackupRun run(w.root, w.index);
    EXPECT_EQ(w.store(run, w.root / "2019/05/a.jpg", one.source(), true).result, Stored::duplicate);
    EXPECT_EQ(w.queued, (std::vector<fs::path>{w.root / "2019/05/a.jpg", w.root / "2019/05/a_1.jpg",
                                               w.root / "2019/05/a_3.jpg"}));
}

// A killed run passed over a name that held another file and placed its content under a later one;
// that other file then left (set aside as a duplicate) before the kill, so a name before the content's
// is free now. The next run that meets the content in the index still finds it past the free name,
// with or without the content's size (the sync knows only the item's id), and gives it its thumbnail;
// nothing is written. A content met before the first free name needs no reading of the folder.
TEST(StoreFile, AContentPlacedBehindANameThatWasFreedGetsItsMissingThumbnail) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // in 2019/05: name, tail of its photo
        std::vector<std::string> handed;                        // the thumbnails asked, in order
        bool size_known = true;
    };
    // The content met again is photo("one"); the others differ from it in size.
    const Case cases[] = {
        {"the first name set aside", {{"a_1.jpg", "one"}}, {"a_1.jpg"}},
        {"the first name set aside, other names of the chain beyond",
         {{"a_1.jpg", "other"}, {"a_2.jpg", "one"}, {"a_10.jpg", "x"}, {"a_01.jpg", "x"}, {"b_3.jpg", "x"}},
         {"a_1.jpg", "a_2.jpg", "a_10.jpg"}},
        {"another content first, the next name set aside",
         {{"a.jpg", "another, longer"}, {"a_2.jpg", "one"}},
         {"a.jpg", "a_2.jpg"}},
        {"the size unknown", {{"a_1.jpg", "one"}}, {"a_1.jpg"}, false},
        {"the content first, a file past a free name", {{"a.jpg", "one"}, {"a_2.jpg", "x"}}, {"a.jpg"}},
    };
    const CountingSource one{photo("one")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Writer w;
        const fs::path month = w.root / "2019/05";
        for (const auto& [name, tail] : c.files)
            write_all(month / name, photo(tail));
        write_all(w.root / "_doublons/2019/05/a.jpg", photo("set aside"));
        {
            BackupRun killed(w.root, w.index);
            ASSERT_TRUE(killed.index.insert(*content_fingerprint_of(one.bytes)));
        }
        BackupRun run(w.root, w.index);
        if (c.size_known) {
            EXPECT_EQ(w.store(run, month / "a.jpg", one.source(), true).result, Stored::duplicate);
        } else {
            StoreHooks hooks;
            hooks.thumbnail = [&w](const fs::path& file, MediaKind, ExistingThumbnail) {
                w.queued.push_back(file);
            };
            StoreOutcome unused;
            thumbnails_of_names_if_missing(run, month / "a.jpg", MediaKind::photo, hooks, unused);
        }
        std::vector<fs::path> expected;
        for (const std::string& name : c.handed)
            expected.push_back(month / name);
        EXPECT_EQ(w.queued, expected);
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(month), {})), c.files.size());
    }
}

// A re-import whose contents are backed up under other names in their months (a Takeout after the
// same photos came by sync) reads each month folder once in the run, however many items and workers
// meet it, and the sync's look (size unknown) reads none again; the file placed behind a freed name
// is still found. Contents at their own names read no folder at all.
TEST(StoreFile, ARunReadsEachFolderAtMostOnceForTheNamesOfItsDuplicates) {
    Writer w;
    constexpr int kItems = 40;
    constexpr int kWorkers = 4;
    const std::vector<fs::path> months = {w.root / "2019/05", w.root / "2019/06"};
    std::vector<std::pair<fs::path, CountingSource>> renamed; // first name in the export, content
    std::vector<std::pair<fs::path, CountingSource>> own;
    {
        BackupRun earlier(w.root, w.index);
        for (const fs::path& month : months) {
            for (int i = 0; i < kItems; ++i) {
                const CountingSource content{photo(fmt::format("{} {}", month.native(), i))};
                write_all(month / fmt::format("PXL_{}.jpg", i), content.bytes);
                write_all(thumbnail_file(w.root, month / fmt::format("PXL_{}.jpg", i)), "x");
                ASSERT_TRUE(earlier.index.insert(*content_fingerprint_of(content.bytes)));
                renamed.emplace_back(month / fmt::format("IMG_{}.jpg", i), content);
                own.emplace_back(month / fmt::format("PXL_{}.jpg", i), content);
            }
            // Placed behind DSC.jpg, which was set aside since, and left without its thumbnail.
            const CountingSource behind{photo(month.native() + " behind")};
            write_all(month / "DSC_1.jpg", behind.bytes);
            ASSERT_TRUE(earlier.index.insert(*content_fingerprint_of(behind.bytes)));
            renamed.emplace_back(month / "DSC.jpg", behind);
        }
    }

    std::mutex queuedMutex;
    std::vector<fs::path> queued;
    StoreHooks hooks;
    hooks.thumbnail = [&](const fs::path& file, MediaKind, ExistingThumbnail) {
        std::lock_guard lock(queuedMutex);
        queued.push_back(file);
    };
    const auto import_all = [&](BackupRun& run,
                                const std::vector<std::pair<fs::path, CountingSource>>& items) {
        std::atomic<int> duplicates{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < kWorkers; ++t)
            workers.emplace_back([&, t] {
                SourceCache cache;
                for (std::size_t i = static_cast<std::size_t>(t); i < items.size(); i += kWorkers) {
                    const StoreOutcome stored = store_file(run, items[i].first, items[i].second.source(),
                                                           std::nullopt, MediaKind::photo, cache, hooks);
                    duplicates += stored.result == Stored::duplicate ? 1 : 0;
                }
            });
        for (std::thread& worker : workers)
            worker.join();
        return duplicates.load();
    };

    BackupRun run(w.root, w.index);
    EXPECT_EQ(import_all(run, renamed), static_cast<int>(renamed.size()));
    EXPECT_EQ(run.folderReads.load(), months.size());
    std::sort(queued.begin(), queued.end());
    EXPECT_EQ(queued, (std::vector<fs::path>{months[0] / "DSC_1.jpg", months[1] / "DSC_1.jpg"}));
    StoreOutcome unused;
    thumbnails_of_names_if_missing(run, months[0] / "IMG_3.jpg", MediaKind::photo, hooks, unused);
    EXPECT_EQ(run.folderReads.load(), months.size());
    for (const fs::path& month : months)
        EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(month), {})), kItems + 1u);

    BackupRun again(w.root, w.index);
    EXPECT_EQ(import_all(again, own), static_cast<int>(own.size()));
    EXPECT_EQ(again.folderReads.load(), 0u);
}

// Once its thumbnails are made, a run looks again at each file it wrote or found: one whose thumbnail
// went away meanwhile (a file of its stem set aside beside the run) gets it again; one that left its
// place needs none; one whose thumbnail failed is not tried again, and a new failure is told. The next
// look sees only files noted since.
TEST(StoreFile, TheRunsLastLookRemakesAThumbnailThatWentAway) {
    Writer w;
    CountingSource kept{photo("kept")};
    CountingSource moved{photo("moved")};
    CountingSource broken{"no picture at all"};
    BackupRun run(w.root, w.index);
    for (const auto& [name, source] :
         {std::pair{"kept.jpg", &kept}, {"moved.jpg", &moved}, {"broken.jpg", &broken}})
        ASSERT_EQ(w.store(run, w.root / "2019/05" / name, source->source()).result, Stored::copied) << name;
    ASSERT_FALSE(thumbnail_missing(w.root, w.root / "2019/05/kept.jpg"));
    fs::remove(thumbnail_file(w.root, w.root / "2019/05/kept.jpg"));
    fs::remove(thumbnail_file(w.root, w.root / "2019/05/moved.jpg"));
    fs::rename(w.root / "2019/05/moved.jpg", w.root / "moved.jpg");
    // A file whose thumbnail never failed before: the last look tries it, and tells its failure.
    write_all(w.root / "2019/05/late.jpg", "no picture either");
    note_kept_file(run, w.root / "2019/05/late.jpg", MediaKind::photo);
    std::vector<fs::path> failed;
    const auto tell = [&](const fs::path& file, const ThumbOutcome&) { failed.push_back(file); };
    EXPECT_EQ(remake_missing_thumbnails(run, tell), 1u);
    EXPECT_FALSE(thumbnail_missing(w.root, w.root / "2019/05/kept.jpg"));
    EXPECT_TRUE(thumbnail_missing(w.root, w.root / "2019/05/moved.jpg"));
    EXPECT_EQ(failed, std::vector<fs::path>{w.root / "2019/05/late.jpg"});
    fs::remove(thumbnail_file(w.root, w.root / "2019/05/kept.jpg"));
    failed.clear();
    EXPECT_EQ(remake_missing_thumbnails(run, tell), 0u);
    EXPECT_TRUE(failed.empty());
}

// What a file's thumbnail is now: its inode, its bytes and the picture's size (0 x 0 when it is none).
struct ThumbnailNow {
    bool there = false;
    std::uint64_t inode = 0;
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

ThumbnailNow thumbnail_now(const fs::path& root, const fs::path& file) {
    const fs::path thumb = thumbnail_file(root, file);
    ThumbnailNow now;
    const Result<std::optional<FileInfo>> info = link_info(thumb);
    if (!info || !*info)
        return now;
    now.there = true;
    now.inode = (*info)->inode;
    now.bytes = read_all(thumb);
    const PictureSize size = picture_size(thumb).value_or(PictureSize{});
    now.width = size.width;
    now.height = size.height;
    return now;
}

// How a file enters the backup in a row below: an import whose thumbnail is made inside store_file,
// an import whose thumbnails go to the run's pool, and the sync (a reservation filled, then placed).
enum class Placing { import_at_once, import_pool, sync };

StoreOutcome place_with(Placing placing, BackupRun& run, const fs::path& first, const std::string& bytes,
                        SourceCache& cache) {
    if (placing == Placing::sync) {
        const Result<fs::path> reserved = reserve_free_name(first);
        if (!reserved)
            return StoreOutcome{Stored::failed, {}, 0, reserved.error().message, {}};
        write_all(part_path(*reserved), bytes);
        return store_reserved(run, first, *reserved, media_kind(path_text(first)), StoreHooks{});
    }
    StoreHooks hooks;
    std::atomic<bool> paused{false};
    std::atomic<bool> stop{false};
    std::optional<ThumbnailPool> pool;
    if (placing == Placing::import_pool) {
        pool.emplace(run.root, 2, paused, stop);
        hooks.thumbnail = [&](const fs::path& file, MediaKind kind, ExistingThumbnail existing) {
            pool->add({file, kind, nullptr, existing});
        };
    }
    StoreOutcome stored = store_file(run, first, CountingSource{bytes}.source(), std::nullopt,
                                     media_kind(path_text(first)), cache, hooks);
    if (pool)
        pool->finish();
    return stored;
}

// A new file placed under a name whose thumbnail another file left behind gets its own picture,
// renamed over the one left (never a moment without one, no temporary left); one that no picture can
// be made of takes the left one away. A thumbnail that another file of the folder has (a photo and
// its clip of the same stem) stays as it is. Whichever way the file enters: an import (its thumbnail
// made at once or by the pool) or the sync.
TEST(StoreFile, AFilePlacedUnderANameWhoseThumbnailWasLeftBehindGetsItsOwn) {
    enum class Left { moved_out, deleted_outside, clip_of_the_stem, clip_of_the_stem_lower_case };
    struct Case {
        const char* what;
        Left left;
        const char* name; // the new file, in 2021/07
        bool picture;     // whether the new file is a photo that decodes
        bool kept;        // the thumbnail left stays as it was
        bool own;         // the new file's own thumbnail (320 x 240) replaced it
    };
    const Case cases[] = {
        {"a thumbnail left by a file moved out", Left::moved_out, "IMG_351.jpg", true, false, true},
        {"a thumbnail left by a file deleted outside the program", Left::deleted_outside, "CUT_0175.jpg",
         true, false, true},
        {"a new file of another extension", Left::deleted_outside, "IMG_351.png", true, false, true},
        {"a new file of which no thumbnail can be made", Left::moved_out, "IMG_351.jpg", false, false, false},
        {"a stem shared with a kept clip", Left::clip_of_the_stem, "IMG_351.jpg", true, true, false},
        {"a stem shared with a kept clip, lower case", Left::clip_of_the_stem_lower_case, "IMG_351.JPG", true,
         true, false},
    };
    const std::string old_picture = testing::grey_jpeg(24, 16, 40.0);
    // A different photo, larger, under the same name.
    const vips::VImage noise = testing::noise_picture(640, 480);
    VipsBlob* blob = noise.jpegsave_buffer();
    std::size_t blob_size = 0;
    const void* blob_data = vips_blob_get(blob, &blob_size);
    const std::string new_picture(static_cast<const char*>(blob_data), blob_size);
    vips_area_unref(VIPS_AREA(blob));
    for (const Placing placing : {Placing::import_at_once, Placing::import_pool, Placing::sync})
        for (const Case& c : cases) {
            const std::string what = fmt::format("{}, {}", c.what,
                                                 placing == Placing::sync          ? "sync"
                                                 : placing == Placing::import_pool ? "import, pool"
                                                                                   : "import");
            SCOPED_TRACE(what);
            Writer w;
            const fs::path month = w.root / "2021/07";
            const fs::path target = month / c.name;
            // The file that was there, with its thumbnail made from it.
            const fs::path before = month / (std::string(name_stem(c.name)) + ".jpg");
            write_all(before, old_picture);
            ASSERT_EQ(make_thumbnail(w.root, before, MediaKind::photo).result, ThumbResult::made);
            switch (c.left) {
            case Left::moved_out:
                fs::create_directories(w.root / "_corrompus/2021/07");
                fs::rename(before, w.root / "_corrompus/2021/07" / before.filename());
                break;
            case Left::deleted_outside:
                fs::remove(before);
                break;
            case Left::clip_of_the_stem:
                fs::remove(before);
                write_all(month / (std::string(name_stem(c.name)) + ".MP4"), "the clip");
                break;
            case Left::clip_of_the_stem_lower_case:
                fs::remove(before);
                write_all(month / (std::string(name_stem(c.name)) + ".mov"), "the clip");
                break;
            }
            const ThumbnailNow left = thumbnail_now(w.root, target);
            ASSERT_TRUE(left.there);
            ASSERT_EQ(left.width, 24u);

            BackupRun run(w.root, w.index);
            const StoreOutcome stored = place_with(
                placing, run, target, c.picture ? new_picture : std::string("no picture"), w.cache);
            ASSERT_EQ(stored.result, Stored::copied) << stored.error;
            ASSERT_EQ(stored.path, target);

            const ThumbnailNow now = thumbnail_now(w.root, target);
            if (c.kept) {
                EXPECT_TRUE(now.there);
                EXPECT_EQ(now.inode, left.inode);
                EXPECT_EQ(now.bytes, left.bytes);
            } else if (c.own) {
                EXPECT_NE(now.inode, left.inode);
                EXPECT_EQ(now.width, 320u);
                EXPECT_EQ(now.height, 240u);
            } else {
                EXPECT_FALSE(now.there) << "the thumbnail left behind is still there";
            }
            for (const auto& entry : fs::directory_iterator(thumb_dir(w.root, target)))
                EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp.jpg")) << entry.path();
            // The run's last look has nothing left to make.
            EXPECT_EQ(remake_missing_thumbnails(run, {}), 0u);
        }
}

// The missing-thumbnail tool and a file found in place keep whatever lies at the thumbnail's name.
TEST(StoreFile, AThumbnailInPlaceIsKeptForAFileFoundInPlaceAndByTheMissingThumbnailTool) {
    Writer w;
    const std::string picture = photo("found");
    const fs::path file = w.root / "2021/07/IMG_351.jpg";
    write_all(file, picture);
    const fs::path thumb = thumbnail_file(w.root, file);
    write_all(thumb, testing::grey_jpeg(24, 16, 40.0));
    const ThumbnailNow left = thumbnail_now(w.root, file);

    JobState job;
    ASSERT_TRUE(job.begin("thumbs_missing"));
    std::atomic<std::uint64_t> made{0}, failed{0};
    make_missing_thumbnails({file}, w.root, job, made, failed);
    EXPECT_EQ(made.load(), 0u);
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(thumbnail_now(w.root, file).inode, left.inode);
    EXPECT_EQ(make_thumbnail(w.root, file, MediaKind::photo).result, ThumbResult::skipped);

    BackupRun run(w.root, w.index);
    const StoreOutcome found = w.store(run, file, CountingSource{picture}.source());
    EXPECT_EQ(found.result, Stored::already_present);
    const ThumbnailNow now = thumbnail_now(w.root, file);
    EXPECT_EQ(now.inode, left.inode);
    EXPECT_EQ(now.bytes, left.bytes);
}

// The backup folder vanishing mid-run (a drive unplugged) makes no month folder on the mount point.
TEST(StoreFile, UnpluggedBackupFolderIsNotMadeAgain) {
    Writer w;
    CountingSource one{photo("one")};
    BackupRun run(w.root, w.index);
    fs::remove_all(w.root);
    const StoreOutcome stored = w.store(run, w.root / "2019/05/a.jpg", one.source());
    EXPECT_EQ(stored.result, Stored::failed);
    EXPECT_EQ(stored.error, "Backup folder not found: " + w.root.string() + " (drive unplugged?)");
    EXPECT_FALSE(fs::exists(w.root));
    // The content was given back: the same file comes once the drive is back.
    fs::create_directories(w.root);
    EXPECT_EQ(w.store(run, w.root / "2019/05/a.jpg", one.source()).result, Stored::copied);
}

TEST(StoreFile, ReadErrorLeavesNoPartFile) {
    Writer w;
    auto calls = std::make_shared<int>(0);
    const ByteSource failing{[calls](SourceCache&) -> Result<ReadFn> {
                                 return ReadFn(
                                     [calls](char* buffer, std::size_t size) -> Result<std::size_t> {
                                         if (++*calls > 2)
                                             return fail("damaged entry");
                                         std::memset(buffer, 'a', size);
                                         return size;
                                     });
                             },
                             8 * 1024 * 1024};
    BackupRun run(w.root, w.index);
    const StoreOutcome stored = w.store(run, w.root / "2019/05/v.mp4", failing);
    EXPECT_EQ(stored.result, Stored::failed);
    EXPECT_EQ(stored.error, "damaged entry");
    EXPECT_FALSE(fs::exists(w.root / "2019/05/v.mp4"));
    EXPECT_FALSE(has_part_file(w.root));
}

// Counts the outcomes of the tasks handed to a pool.
struct PoolTally {
    std::atomic<int> made{0};
    std::atomic<int> ended{0};

    ThumbnailTask task(const fs::path& file) {
        return {file, MediaKind::photo, [this](const ThumbOutcome& outcome) {
                    made.fetch_add(outcome.result == ThumbResult::made ? 1 : 0);
                    ended.fetch_add(1);
                }};
    }
};

// The thumbnail pool: every task ends before finish() returns; pause holds the threads.
TEST(ThumbnailPoolTest, PauseHoldsFinishWaits) {
    TempDir dir;
    write_all(dir.path() / "2019/05/a.jpg", photo("a"));
    std::atomic<bool> paused{true};
    std::atomic<bool> stop{false};
    PoolTally tally;
    ThumbnailPool pool(dir.path(), 4, paused, stop);
    for (int i = 0; i < 6; ++i)
        pool.add(tally.task(dir.path() / "2019/05/a.jpg"));
    // Every thread holds a task at its pause gate; none is made.
    ASSERT_TRUE(wait_until([&] { return pool.load().running == 4; }));
    EXPECT_EQ(tally.ended.load(), 0);
    paused = false;
    pool.finish();
    EXPECT_EQ(tally.ended.load(), 6);
    // Six makers of one thumbnail: one made it, the others found it there.
    EXPECT_EQ(tally.made.load(), 1);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "vignettes/2019/05/a.jpg"));
}

// A stop while thumbnails wait (in the queue, or taken by a thread held by the pause) makes every
// one of them; one handed over after finish() is made on the caller's thread.
TEST(ThumbnailPoolTest, AStopMakesEveryThumbnailHandedOver) {
    TempDir dir;
    for (int i = 0; i < 6; ++i)
        write_all(dir.path() / ("2019/05/b" + std::to_string(i) + ".jpg"), photo(std::to_string(i)));
    std::atomic<bool> paused{true};
    std::atomic<bool> stop{false};
    PoolTally tally;
    ThumbnailPool pool(dir.path(), 2, paused, stop);
    for (int i = 0; i < 5; ++i)
        pool.add(tally.task(dir.path() / ("2019/05/b" + std::to_string(i) + ".jpg")));
    ASSERT_TRUE(wait_until([&] {
        const ThumbnailPoolLoad load = pool.load();
        return load.running == 2 && load.queued == 3;
    }));
    stop = true;
    pool.finish();
    EXPECT_EQ(tally.ended.load(), 5);
    EXPECT_EQ(tally.made.load(), 5);
    pool.add(tally.task(dir.path() / "2019/05/b5.jpg"));
    EXPECT_EQ(tally.ended.load(), 6);
    EXPECT_EQ(tally.made.load(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(thumbnail_missing(dir.path(), dir.path() / ("2019/05/b" + std::to_string(i) + ".jpg")))
            << i;
}

// The queue holds a few thumbnails per thread: with every thread held, the producer's add() waits
// once the queue is full, and goes on when a stop lets the threads work again.
TEST(ThumbnailPoolTest, TheQueueIsBoundedAndAFullQueueWaitsForRoom) {
    TempDir dir;
    constexpr int kFiles = 12;
    for (int i = 0; i < kFiles; ++i)
        write_all(dir.path() / ("2019/05/c" + std::to_string(i) + ".jpg"), photo(std::to_string(i)));
    std::atomic<bool> paused{true};
    std::atomic<bool> stop{false};
    PoolTally tally;
    ThumbnailPool pool(dir.path(), 2, paused, stop);
    EXPECT_EQ(pool.capacity(), 2 * kThumbnailQueuePerWorker);
    std::atomic<int> handed{0};
    std::thread producer([&] {
        for (int i = 0; i < kFiles; ++i) {
            pool.add(tally.task(dir.path() / ("2019/05/c" + std::to_string(i) + ".jpg")));
            handed.fetch_add(1);
        }
    });
    ASSERT_TRUE(wait_until([&] {
        const ThumbnailPoolLoad load = pool.load();
        return load.waiting == 1 && load.running == 2 && load.queued == pool.capacity();
    }));
    // The producer waits in its next add(): the two held by the threads and a full queue went in.
    EXPECT_EQ(handed.load(), static_cast<int>(2 + pool.capacity()));
    EXPECT_EQ(tally.ended.load(), 0);
    stop = true;
    producer.join();
    pool.finish();
    EXPECT_EQ(handed.load(), kFiles);
    EXPECT_EQ(tally.made.load(), kFiles);
}

} // namespace
} // namespace velmora
