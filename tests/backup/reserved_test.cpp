// The backup writer's reserved names, part files and the placement of a filled part file.
#include <gtest/gtest.h>

#include "backup/reserved.h"
#include "core/lang.h"
#include "media/thumbnails.h"
#include "support/jpeg_fixture.h"
#include "support/test_support.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Switches the texts to English for one test and back afterwards, so the error messages compared
// are the English ones.
struct EnglishTexts : ::testing::Test {
    void SetUp() override { UI_ENGLISH = true; }
    void TearDown() override { UI_ENGLISH = false; }
};
using Reserved = EnglishTexts;

// The number goes before the last extension only: archive.tar.gz becomes archive.tar_1.gz, a name
// with no dot gets it at the end, and a name whose only dot leads, as .hidden, counts as having no
// extension.
TEST_F(Reserved, NumberedNamesKeepTheExtension) {
    const fs::path folder = "/b";
    const std::pair<const char*, const char*> cases[] = {{"photo.jpg", "photo_1.jpg"},
                                                         {".hidden", ".hidden_1"},
                                                         {"archive.tar.gz", "archive.tar_1.gz"},
                                                         {"noext", "noext_1"}};
    for (const auto& [name, first] : cases)
        EXPECT_EQ(numbered_candidate(folder / name, 1), folder / first) << name;
    EXPECT_EQ(numbered_candidate(folder / "photo.jpg", 12), folder / "photo_12.jpg");
}

TEST_F(Reserved, AReservationSkipsNamesAndTheirPartFiles) {
    testing::TempDir dir;
    // A part file alone makes IMG_1.jpg taken, so the reservation moves on to IMG_1_1.jpg and
    // holds it by creating an empty IMG_1_1.jpg.part.
    testing::spit(dir / "IMG_1.jpg.part", "");
    EXPECT_TRUE(name_taken(dir / "IMG_1.jpg"));
    const auto first = reserve_free_name(dir / "IMG_1.jpg");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, dir / "IMG_1_1.jpg");
    EXPECT_TRUE(fs::exists(dir / "IMG_1_1.jpg.part"));
    EXPECT_EQ(fs::file_size(dir / "IMG_1_1.jpg.part"), 0u);
    // A directory at the name counts as taken too.
    fs::create_directory(dir / "a.jpg");
    EXPECT_EQ(reserve_free_name(dir / "a.jpg").value(), dir / "a_1.jpg");
    // A dangling link takes its name too.
    fs::create_symlink(dir / "nowhere", dir / "l.jpg");
    EXPECT_EQ(reserve_free_name(dir / "l.jpg").value(), dir / "l_1.jpg");
}

// Twenty rounds of eight threads reserving IMG.jpg at once: each must come back with a different
// name, and the checks expect the base name and IMG_7.jpg among the eight.
TEST_F(Reserved, WorkersRacingForOneNameEachGetTheirOwn) {
    for (int round = 0; round < 20; ++round) {
        testing::TempDir dir;
        std::vector<fs::path> names(8);
        {
            // The jthreads join when this block ends, so every entry of names is written before
            // the set is built.
            std::vector<std::jthread> workers;
            for (std::size_t i = 0; i < names.size(); ++i)
                workers.emplace_back([&, i] { names[i] = reserve_free_name(dir / "IMG.jpg").value(); });
        }
        const std::set<fs::path> distinct(names.begin(), names.end());
        EXPECT_EQ(distinct.size(), names.size());
        EXPECT_TRUE(distinct.contains(dir / "IMG.jpg"));
        EXPECT_TRUE(distinct.contains(dir / "IMG_7.jpg"));
    }
}

// No folder is created for the reservation, so its part file cannot be made and the error says so.
TEST_F(Reserved, AReservationInAMissingFolderFails) {
    testing::TempDir dir;
    const auto reserved = reserve_free_name(dir / "missing" / "a.jpg");
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error().message, "cannot create the temporary file");
}

// Each open_part starts the part file over: the 24 bytes of the first attempt are gone after the
// second opening, and written counts only this opening's 3 + 3 = 6 bytes. Closing leaves the bytes
// in the part file without making the target name, and drop_reserved removes the part file.
TEST_F(Reserved, APartFileIsWrittenFromItsFirstByteAtEachOpening) {
    testing::TempDir dir;
    const fs::path target = reserve_free_name(dir / "a.jpg").value();
    auto part = open_part(target);
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_part(*part, "first attempt, cut short"));
    ASSERT_TRUE(close_part(*part));
    part = open_part(target);
    ASSERT_TRUE(part);
    ASSERT_TRUE(write_part(*part, "abc"));
    ASSERT_TRUE(write_part(*part, "def"));
    EXPECT_EQ(part->written, 6u);
    ASSERT_TRUE(close_part(*part));
    EXPECT_EQ(testing::slurp(part_path(target)), "abcdef");
    EXPECT_FALSE(fs::exists(target));
    drop_reserved(target);
    EXPECT_FALSE(fs::exists(part_path(target)));
}

// IMG.jpg was reserved, but by placement time another file has that name and IMG_1.jpg is held by
// a part file, so the content goes to IMG_2.jpg, the first name that neither takes; the other file
// keeps its bytes and the part file is gone.
TEST_F(Reserved, PlacingNeverReplacesANameTakenMeanwhile) {
    testing::TempDir dir;
    const fs::path target = reserve_free_name(dir / "IMG.jpg").value();
    testing::spit(part_path(target), "mine");
    // Meanwhile another program wrote IMG.jpg, and another writer reserved IMG_1.jpg.
    testing::spit(dir / "IMG.jpg", "theirs");
    testing::spit(dir / "IMG_1.jpg.part", "");
    const auto placed = place_reserved(target);
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, dir / "IMG_2.jpg");
    EXPECT_EQ(testing::slurp(dir / "IMG.jpg"), "theirs");
    EXPECT_EQ(testing::slurp(dir / "IMG_2.jpg"), "mine");
    EXPECT_FALSE(fs::exists(part_path(target)));
}

// With its part file dropped there is nothing to place: the result is an error and the folder
// stays empty.
TEST_F(Reserved, PlacingAVanishedPartFileFailsAndLeavesNothing) {
    testing::TempDir dir;
    const fs::path target = reserve_free_name(dir / "a.jpg").value();
    drop_reserved(target);
    const auto placed = place_reserved(target);
    EXPECT_FALSE(placed);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Backs up into root/backup with the fingerprint index at root/data/index.txt, both under one
// temporary folder.
struct StoreReserved : EnglishTexts {
    testing::TempDir root;
    fs::path backup = root / "backup";
    fs::path index_file = root / "data" / "index.txt";

    // Reserves a free name for name in the 2024/03 month folder, writes bytes into its part file
    // and closes it; returns the reserved name, which is numbered when the name is taken.
    fs::path filled(const std::string& name, const std::string& bytes) {
        fs::create_directories(backup / "2024" / "03");
        const fs::path target = reserve_free_name(backup / "2024" / "03" / name).value();
        auto part = open_part(target);
        EXPECT_TRUE(part && write_part(*part, bytes) && close_part(*part));
        return target;
    }

    // Fills the reservation of `name` and stores it.
    StoreOutcome store(BackupRun& run, const std::string& name, const std::string& bytes,
                       const StoreHooks& hooks = {}) {
        // The unnumbered name is passed as the first name and the reservation as the file to
        // place.
        return store_reserved(run, backup / "2024" / "03" / name, filled(name, bytes), MediaKind::photo,
                              hooks);
    }
};

TEST_F(StoreReserved, AKeptFileIsPlacedIndexedAndReported) {
    BackupRun run(backup, index_file);
    const fs::path target = filled("a.jpg", "not really a photo");
    std::vector<std::string> written;
    StoreHooks hooks;
    hooks.written = [&](const StoreOutcome& kept) {
        written.push_back(kept.path.filename().string() + " " + std::to_string(kept.size));
    };
    // Here the reservation is given as the first name as well.
    const StoreOutcome out = store_reserved(run, target, target, MediaKind::photo, hooks);
    EXPECT_EQ(out.result, Stored::copied);
    EXPECT_EQ(out.path, target);
    EXPECT_EQ(testing::slurp(target), "not really a photo");
    EXPECT_FALSE(fs::exists(part_path(target)));
    // The written hook fires once, with the kept file's name and its 18 bytes.
    EXPECT_EQ(written, std::vector<std::string>{"a.jpg 18"});
    // The fingerprint is in the index file, for this run and the next ones.
    const std::string fingerprint = file_fingerprint(target).value();
    EXPECT_TRUE(run.index.contains(fingerprint));
    EXPECT_TRUE(FingerprintIndex::open(index_file).contains(fingerprint));
    // Bytes that are no photo get no thumbnail, and say so.
    EXPECT_EQ(out.thumbnail.result, ThumbResult::failed);
}

TEST_F(StoreReserved, AContentAlreadyBackedUpLeavesOnlyItsPartFileBehind) {
    {
        // This run ends with the block, before another run opens the same index file.
        BackupRun first(backup, index_file);
        ASSERT_EQ(store(first, "a.jpg", "same").result, Stored::copied);
    }
    // Another run: the index file knows the content.
    BackupRun run(backup, index_file);
    const fs::path again = filled("b.jpg", "same");
    // Both the duplicate's reservation and its part file are removed; the content stays only as
    // a.jpg.
    EXPECT_EQ(store_reserved(run, again, again, MediaKind::photo, {}).result, Stored::duplicate);
    EXPECT_FALSE(fs::exists(again));
    EXPECT_FALSE(fs::exists(part_path(again)));
    // Two files of one run with one content: the second is a duplicate even before the index has it.
    BackupRun fresh(backup, root / "data" / "other.txt");
    EXPECT_EQ(store(fresh, "c.jpg", "twin").result, Stored::copied);
    EXPECT_EQ(store(fresh, "d.jpg", "twin").result, Stored::duplicate);
    EXPECT_EQ(testing::slurp(backup / "2024" / "03" / "a.jpg"), "same");
}

// A sync killed once its files were placed, before their thumbnails: the next sync downloads the
// same content again (its id was not recorded), finds it backed up, and the files already placed
// under the names of that first destination, numbered ones included, get their thumbnails.
TEST_F(StoreReserved, AContentAlreadyPlacedGivesTheFilesUnderItsNamesTheirMissingThumbnails) {
    // Two JPEGs of the same 40 x 30 size that differ only in grey level, so they are different
    // contents; storing both under a.jpg puts the second at a_1.jpg.
    const std::string photo = testing::grey_jpeg(40, 30, 90.0);
    const std::string other = testing::grey_jpeg(40, 30, 20.0);
    {
        BackupRun killed(backup, index_file);
        ASSERT_EQ(store(killed, "a.jpg", other).result, Stored::copied);
        ASSERT_EQ(store(killed, "a.jpg", photo).result, Stored::copied); // placed as a_1.jpg
    }
    const fs::path month = backup / "2024" / "03";
    ASSERT_EQ(testing::slurp(month / "a_1.jpg"), photo);
    // Removing backup/vignettes leaves both placed files without thumbnails, as after the killed
    // sync.
    fs::remove_all(backup / "vignettes");
    BackupRun next(backup, index_file);
    std::vector<fs::path> handed;
    StoreHooks hooks;
    hooks.thumbnail = [&](const fs::path& file, MediaKind, ExistingThumbnail) { handed.push_back(file); };
    EXPECT_EQ(store(next, "a.jpg", photo, hooks).result, Stored::duplicate);
    // Every name of the a.jpg chain is handed to the hook, in order, including a.jpg, which holds
    // the other content.
    EXPECT_EQ(handed, (std::vector<fs::path>{month / "a.jpg", month / "a_1.jpg"}));
    // Made here when no pool takes them; nothing is written twice.
    fs::remove_all(backup / "vignettes");
    EXPECT_EQ(store(next, "a.jpg", photo).result, Stored::duplicate);
    for (const char* name : {"a.jpg", "a_1.jpg"})
        EXPECT_FALSE(thumbnail_missing(backup, month / name)) << name;
    // The duplicate's own reservation, a_2.jpg, does not remain.
    EXPECT_FALSE(fs::exists(month / "a_2.jpg"));
}

} // namespace
} // namespace velmora
