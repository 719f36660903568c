// What a kill leaves under private names while a repair or the set-aside of duplicates takes a file
// aside: the next run of either step removes it, and nothing else, ever.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/job.h"
#include "core/json.h"
#include "core/real_dir.h"
#include "media/aside_journal.h"
#include "media/thumbnails.h"
#include "support/test_support.h"
#include "tools/duplicates.h"
#include "tools/integrity.h"
#include "tools/safe_paths.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

void place_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    spit(file, bytes);
}

// The entries of a folder, by name.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool taken_aside_name(const std::string& name) {
    return name.size() == 25 && name.front() == '.' && name.ends_with(".tmp.jpg");
}

// The program killed while it removes the thumbnail of `media_file` (a file that left the backup):
// once the thumbnail is taken aside, before anything else. Answers the private name it left.
std::string kill_while_removing_thumbnail(const fs::path& backup, const fs::path& media_file) {
    const fs::path folder = thumbnail_file(backup, media_file).parent_path();
    const std::vector<std::string> before = entries_of(folder);
    const pid_t child = ::fork();
    if (child == 0) {
        const auto held = hold_backup(backup);
        if (!held)
            ::_exit(2);
        const auto judged = thumbnail_seen(*held, media_file);
        if (!judged)
            ::_exit(3);
        (void)remove_unowned_thumbnail(*held, media_file, *judged,
                                       []() -> std::optional<std::vector<fs::path>> { ::_exit(0); });
        ::_exit(4);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> added;
    for (const std::string& name : entries_of(folder))
        if (std::find(before.begin(), before.end(), name) == before.end())
            added.push_back(name);
    EXPECT_EQ(added.size(), 1u);
    EXPECT_FALSE(fs::exists(thumbnail_file(backup, media_file)));
    return added.empty() ? std::string() : added.front();
}

enum class AsideStep { set_aside, repair };

struct AsideStepCase {
    const char* name;
    AsideStep step;
};

class LeftoversOfACutRemoval : public ::testing::TestWithParam<AsideStepCase> {};

// A kill while a thumbnail of a month and one of another month were taken aside; then the second
// month's thumbnail folder is traded for a link to an outside folder. The next run of the step removes
// the private name it left in the first month, and nothing else: not the month's thumbnails and
// photos, not names that merely look private (another form, a folder, a link, a FIFO, or a regular file
// where no run took anything aside), nothing through the link.
TEST_P(LeftoversOfACutRemoval, TheNextRunRemovesThePrivateNameAndNothingElse) {
    const AsideStepCase& c = GetParam();
    const TempDir dir;
    const ScopedEnv data("VELMORA_DATA_DIR", (dir.path() / "data").string());
    const fs::path backup = dir.path() / "backup";
    const fs::path outside = dir.path() / "outside";
    const fs::path thumbs = backup / "vignettes" / "2024" / "01";
    const fs::path other_thumbs = backup / "vignettes" / "2024" / "02";
    const fs::path traded = backup / "vignettes" / "2023";
    place_file(backup / "2024" / "01" / "a.jpg", "photo a");
    place_file(thumbs / "a.jpg", "thumbnail a");
    place_file(thumbs / "gone.jpg", "thumbnail of a photo set aside");
    place_file(traded / "12" / "far.jpg", "thumbnail far");
    // A photo whose name looks private, in the photo folder.
    place_file(backup / "2024" / "01" / ".5555555555555555.tmp.jpg", "a photo");
    // Names that only look like the private ones, or are not regular files.
    const std::vector<std::string> lookalikes = {".0123456789ABCDEF.tmp.jpg", ".0123456789abcde.tmp.jpg",
                                                 "0123456789abcdef.tmp.jpg", ".0123456789abcdef.tmp.jpg.part",
                                                 ".0123456789abcdef.tmp.jpeg"};
    for (const std::string& name : lookalikes)
        place_file(thumbs / name, "look-alike");
    fs::create_directories(thumbs / ".1111111111111111.tmp.jpg");
    place_file(outside / "target.jpg", "outside target");
    fs::create_symlink(outside / "target.jpg", thumbs / ".2222222222222222.tmp.jpg");
    ASSERT_EQ(::mkfifo((thumbs / ".3333333333333333.tmp.jpg").c_str(), 0600), 0);
    // Where no run took anything aside.
    place_file(other_thumbs / ".4444444444444444.tmp.jpg", "not noted");

    const std::string left = kill_while_removing_thumbnail(backup, backup / "2024" / "01" / "gone.jpg");
    ASSERT_TRUE(taken_aside_name(left)) << left;
    const std::string left_far = kill_while_removing_thumbnail(backup, backup / "2023" / "12" / "far.jpg");
    ASSERT_TRUE(taken_aside_name(left_far)) << left_far;
    // The folder traded for a link to an outside one, which holds a private name of its own.
    fs::create_directories(outside);
    fs::rename(traded, outside / "2023");
    fs::create_symlink(outside / "2023", traded);
    place_file(outside / "2023" / "12" / ".6666666666666666.tmp.jpg", "outside");
    const std::vector<std::string> outside_before = entries_of(outside / "2023" / "12");
    ASSERT_EQ(slurp(thumbs / left), "thumbnail of a photo set aside");

    JobState job;
    Result<json> ran;
    if (c.step == AsideStep::set_aside)
        ran = duplicates_resolve(job, backup, json{{"groups", json::array()}});
    else
        ran = integrity_apply(job, backup, json{{"action", "quarantine"}, {"issues", json::array()}});
    ASSERT_TRUE(ran) << ran.error().message;

    std::vector<std::string> expected = {".1111111111111111.tmp.jpg", ".2222222222222222.tmp.jpg",
                                         ".3333333333333333.tmp.jpg", "a.jpg"};
    expected.insert(expected.end(), lookalikes.begin(), lookalikes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(thumbs), expected);
    EXPECT_EQ(slurp(thumbs / "a.jpg"), "thumbnail a");
    EXPECT_EQ(slurp(outside / "target.jpg"), "outside target");
    EXPECT_EQ(entries_of(other_thumbs), std::vector<std::string>{".4444444444444444.tmp.jpg"});
    EXPECT_EQ(slurp(backup / "2024" / "01" / ".5555555555555555.tmp.jpg"), "a photo");
    EXPECT_EQ(slurp(backup / "2024" / "01" / "a.jpg"), "photo a");
    EXPECT_EQ(entries_of(outside / "2023" / "12"), outside_before);
    EXPECT_EQ(slurp(outside / "2023" / "12" / left_far), "thumbnail far");
    // Nothing is left to look at again.
    EXPECT_EQ(entries_of(dir.path() / "data" / "aside-folders"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, LeftoversOfACutRemoval,
                         ::testing::Values(AsideStepCase{"SetAside", AsideStep::set_aside},
                                           AsideStepCase{"Repair", AsideStep::repair}),
                         [](const ::testing::TestParamInfo<AsideStepCase>& info) { return info.param.name; });

// A run of a repair (the quarantine of an empty file) in a month where a kill left a private name: the
// name goes, the quarantine removes the file's thumbnail as before, and the run leaves no journal.
TEST(LeftoversOfACutRemoval, ARepairThatTakesAThumbnailAsideLeavesNoJournal) {
    const TempDir dir;
    const ScopedEnv data("VELMORA_DATA_DIR", (dir.path() / "data").string());
    const fs::path backup = dir.path() / "backup";
    const fs::path thumbs = backup / "vignettes" / "2024" / "03";
    place_file(backup / "2024" / "03" / "empty.jpg", "");
    place_file(thumbs / "empty.jpg", "thumbnail of the empty file");
    place_file(thumbs / "gone.jpg", "thumbnail of a photo set aside");
    place_file(thumbs / "kept.jpg", "thumbnail kept");
    place_file(backup / "2024" / "03" / "kept.jpg", "photo kept");
    const std::string left = kill_while_removing_thumbnail(backup, backup / "2024" / "03" / "gone.jpg");
    ASSERT_TRUE(taken_aside_name(left)) << left;

    JobState job;
    const Issue issue("empty", "2024/03/empty.jpg", 0, "empty file",
                      SeenThumbnail{true, fs::file_size(thumbs / "empty.jpg")});
    const auto ran =
        integrity_apply(job, backup, json{{"action", "quarantine"}, {"issues", {issue_json(issue)}}});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->value("fixed", 0), 1) << ran->dump();
    EXPECT_TRUE(fs::exists(backup / "_corrompus" / "2024" / "03" / "empty.jpg"));
    EXPECT_EQ(entries_of(thumbs), std::vector<std::string>{"kept.jpg"});
    EXPECT_EQ(entries_of(dir.path() / "data" / "aside-folders"), std::vector<std::string>{});
}

// The drive of the backup unplugged after the kill, its mount point left empty: the next run finds
// nothing there and keeps the journal; once the drive is back, the run after removes the private name.
TEST(LeftoversOfACutRemoval, AnUnpluggedDriveKeepsItsLeftoversForALaterRun) {
    const TempDir dir;
    const ScopedEnv data("VELMORA_DATA_DIR", (dir.path() / "data").string());
    const fs::path backup = dir.path() / "backup";
    const fs::path thumbs = backup / "vignettes" / "2024" / "07";
    place_file(thumbs / "kept.jpg", "thumbnail kept");
    place_file(thumbs / "gone.jpg", "thumbnail of a photo set aside");
    const std::string left = kill_while_removing_thumbnail(backup, backup / "2024" / "07" / "gone.jpg");
    ASSERT_TRUE(taken_aside_name(left)) << left;
    const auto set_aside = [&] {
        JobState job;
        const auto ran = duplicates_resolve(job, backup, json{{"groups", json::array()}});
        EXPECT_TRUE(ran) << ran.error().message;
    };

    fs::rename(backup, dir.path() / "drive");
    fs::create_directory(backup);
    set_aside();
    EXPECT_EQ(entries_of(dir.path() / "data" / "aside-folders").size(), 1u);
    fs::remove(backup);
    fs::rename(dir.path() / "drive", backup);
    EXPECT_EQ(entries_of(thumbs), (std::vector<std::string>{left, "kept.jpg"}));

    set_aside();
    EXPECT_EQ(entries_of(thumbs), std::vector<std::string>{"kept.jpg"});
    EXPECT_EQ(entries_of(dir.path() / "data" / "aside-folders"), std::vector<std::string>{});
}

// A kill while a repair had an interrupted download taken aside before its deletion: the next repair
// run deletes it, and leaves the downloads and photos of the folder, and names that only look like it.
TEST(LeftoversOfACutRemoval, TheNextRepairDeletesADownloadACutRepairTookAside) {
    const TempDir dir;
    const ScopedEnv data("VELMORA_DATA_DIR", (dir.path() / "data").string());
    const fs::path backup = dir.path() / "backup";
    const fs::path month = backup / "2024" / "04";
    place_file(month / "cut.jpg.part", "cut download");
    place_file(month / "other.jpg.part", "another cut download");
    place_file(month / "photo.jpg", "photo");
    const std::vector<std::string> lookalikes = {
        ".velmora-0123456789ABCDEF.part", ".velmora-0123456789abcdef.jpg", "velmora-0123456789abcdef.part",
        ".velmora-0123456789abcde.part"};
    for (const std::string& name : lookalikes)
        place_file(month / name, "look-alike");
    // Where no run took anything aside.
    place_file(backup / "2024" / "05" / ".velmora-0123456789abcdef.part", "not noted");
    const pid_t child = ::fork();
    if (child == 0) {
        const auto noted = note_aside_folder(backup, {"2024", "04"}, AsideKind::part);
        const auto held = RealDir::open(backup, {"2024", "04"}, RealDir::Missing::fail);
        if (!held || !held->rename_no_replace("cut.jpg.part", part_aside_name()))
            ::_exit(2);
        ::_exit(0); // killed before the deletion
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<std::string> expected = lookalikes;
    expected.insert(expected.end(), {"other.jpg.part", "photo.jpg"});
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(entries_of(month).size(), expected.size() + 1);

    JobState job;
    const auto ran = integrity_apply(job, backup, json{{"action", "part"}, {"issues", json::array()}});
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(entries_of(month), expected);
    EXPECT_EQ(slurp(month / "other.jpg.part"), "another cut download");
    EXPECT_EQ(entries_of(backup / "2024" / "05"), std::vector<std::string>{".velmora-0123456789abcdef.part"});
    EXPECT_EQ(entries_of(dir.path() / "data" / "aside-folders"), std::vector<std::string>{});
}

// A run still under way in another process holds its journal: a clean-up leaves what it took aside
// alone. Once that process is killed, the next clean-up removes it.
TEST(LeftoversOfACutRemoval, AJournalStillHeldByAnotherProcessIsNotRead) {
    const TempDir dir;
    const ScopedEnv data("VELMORA_DATA_DIR", (dir.path() / "data").string());
    const fs::path backup = dir.path() / "backup";
    const fs::path thumbs = backup / "vignettes" / "2024" / "06";
    place_file(thumbs / "gone.jpg", "thumbnail of a photo set aside");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const AsideRun run;
        const auto held = hold_backup(backup);
        const auto judged = held ? thumbnail_seen(*held, backup / "2024" / "06" / "gone.jpg") : std::nullopt;
        if (!judged)
            ::_exit(2);
        (void)remove_unowned_thumbnail(*held, backup / "2024" / "06" / "gone.jpg", *judged,
                                       [&]() -> std::optional<std::vector<fs::path>> {
                                           // Taken aside: the run waits here until it is killed.
                                           (void)::write(ready[1], "x", 1);
                                           for (;;)
                                               ::pause();
                                       });
        ::_exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto taken = entries_of(thumbs);
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_TRUE(taken_aside_name(taken.front())) << taken.front();

    EXPECT_EQ(remove_aside_leftovers(), 0u);
    EXPECT_EQ(entries_of(thumbs), taken);
    EXPECT_EQ(entries_of(dir.path() / "data" / "aside-folders").size(), 1u);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(remove_aside_leftovers(), 1u);
    EXPECT_EQ(entries_of(thumbs), std::vector<std::string>{});
    EXPECT_EQ(entries_of(dir.path() / "data" / "aside-folders"), std::vector<std::string>{});
}

// A journal a kill cut between its making and its first line names nothing: it goes once it is a minute
// old, and one made an instant ago (its run may not hold it yet) stays.
TEST(LeftoversOfACutRemoval, AJournalCutBeforeItsFirstLineGoesOnceAMinuteOld) {
    const TempDir dir;
    const ScopedEnv data("VELMORA_DATA_DIR", (dir.path() / "data").string());
    const fs::path journals = dir.path() / "data" / "aside-folders";
    fs::create_directories(journals);
    spit(journals / "0123456789abcdef", "");
    spit(journals / "fedcba9876543210", "");
    fs::last_write_time(journals / "0123456789abcdef",
                        fs::file_time_type::clock::now() - std::chrono::minutes(2));
    EXPECT_EQ(remove_aside_leftovers(), 0u);
    EXPECT_EQ(entries_of(journals), std::vector<std::string>{"fedcba9876543210"});
}

} // namespace
} // namespace velmora
