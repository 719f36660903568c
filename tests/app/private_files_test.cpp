// The files the program keeps for itself in the configuration and data folders: who may read them,
// and the start-up care of those folders.
#include "app/app.h"
#include "core/fs.h"
#include "faces/index.h"
#include "faces/people.h"
#include "library/coverage.h"
#include "library/gallery.h"
#include "media/fingerprint.h"
#include "media/thumbnails.h"
#include "settings/folders.h"
#include "support/app_fixture.h"
#include "sync/accounts.h"
#include "takeout/importer.h"
#include "takeout/records.h"
#include "tools/installs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Every file and folder under `top` (itself included), by its path relative to top's parent.
std::map<std::string, mode_t> modes_under(const fs::path& top) {
    std::map<std::string, mode_t> modes;
    modes[top.filename().string()] = mode_of(top);
    for (const auto& entry : fs::recursive_directory_iterator(top))
        modes[fs::relative(entry.path(), top.parent_path()).generic_string()] = mode_of(entry.path());
    return modes;
}

// The small JPEG the gallery measures: SOI, SOF0 of 40 x 30, EOI.
std::string small_jpeg() {
    std::string out = "\xFF\xD8";
    out += std::string("\xFF\xC0\x00\x11\x08\x00\x1E\x00\x28", 9) + std::string(10, '\0');
    out += "\xFF\xD9";
    return out;
}

Account one_account() {
    Account account;
    account.email = "me@example.com";
    account.refreshToken = "secret";
    return account;
}

struct PrivateFiles : testing::AppTest {
    void SetUp() override { start_app(); }
};

// With the usual umask (022), everything the program makes in its own folders is the user's alone:
// folders 0700, files 0600.
TEST_F(PrivateFiles, EveryFolderAndFileTheProgramMakesIsTheUsersAlone) {
    const fs::path backup = root.path() / "backup";
    fs::create_directories(backup / "2021" / "07");
    spit(backup / "2021" / "07" / "a.jpg", "photo");
    fs::create_directories(backup / "vignettes" / "2021" / "07");
    spit(backup / "vignettes" / "2021" / "07" / "a.jpg", small_jpeg());

    const mode_t old_umask = ::umask(022);
    // In the order a first start may run them: the gallery and the faces index before any settings.
    const std::string gallery = gallery_answer(backup);
    const bool faces = save_faces_index({{"2021/07/a.jpg", {}, 5, 40, 30}}).has_value();
    const bool people = write_people(people_path(), People{}).has_value();
    const bool settings = app->store->save([](Settings& s) { s.uiLang = "en"; }).has_value();
    const bool accounts = save_accounts({one_account()}).has_value();
    const bool marks = write_coverage_marks({{"2021-07", "ok"}}).has_value();
    FingerprintIndex index = FingerprintIndex::open(fingerprint_index_path());
    const bool fingerprint = index.insert("2021/07/a.jpg").has_value();
    const bool registry = update_imported_registry("takeout", {backup / "takeout-1.zip"}).has_value();
    ImportRequest request;
    request.sources = {(backup / "takeout-1.zip").string()};
    ImportReport report;
    const bool logged = write_import_report(request, backup, report, CopyCounts{}).has_value();
    const bool history =
        append_import_history("takeout", report, CopyCounts{}, {}, request.sources).has_value();
    ::umask(old_umask);

    ASSERT_NE(gallery.find("\"p\":\"2021/07/a.jpg\""), std::string::npos) << gallery;
    ASSERT_TRUE(faces && people && settings && accounts && marks && fingerprint && registry && logged &&
                history);
    auto modes = modes_under(config_dir());
    const auto data = modes_under(data_dir());
    modes.insert(data.begin(), data.end());
    for (const char* expected :
         {"cfg", "cfg/settings.json", "cfg/gallery-ratios.txt", "cfg/faces", "cfg/faces/index.bin",
          "cfg/faces/people.json", "data", "data/accounts.json", "data/coverage-marks.properties",
          "data/sync-index.txt", "data/takeout-imported.txt", "data/takeout-history.txt", "data/logs"})
        EXPECT_TRUE(modes.count(expected)) << expected << " was not made";
    for (const auto& [name, mode] : modes) {
        const bool folder = fs::is_directory(root.path() / name);
        EXPECT_EQ(mode, folder ? 0700u : 0600u) << name;
    }
    // The photos and thumbnails of the backup folder keep the usual modes.
    EXPECT_EQ(mode_of(backup / "vignettes" / "2021" / "07" / "a.jpg") & 0044u, 0044u);
}

TEST_F(PrivateFiles, StartUpClosesOurOpenFoldersAndRemovesAbandonedTemporaries) {
    const fs::path cfg = config_dir();
    const fs::path data = data_dir();
    fs::create_directories(cfg / "faces");
    fs::create_directories(data / "logs");
    fs::create_directories(cfg / "webview");
    for (const fs::path& folder : {cfg, cfg / "faces", data, data / "logs", cfg / "webview"})
        ::chmod(folder.c_str(), 0755);
    struct Entry {
        fs::path path;
        bool removed;
    };
    const std::vector<Entry> entries{
        {cfg / "settings.json.tmp-0123456789ab", true},
        {cfg / "settings.json.tmp-fedcba987654", true},
        {data / "accounts.json.tmp-a1b2c3d4e5f6", true},
        {data / "coverage-marks.properties.tmp-000000000000", true},
        {data / "logs" / ".takeout-import-20240101-101010.tmp.tmp-0123456789ab", true},
        {cfg / "settings.json", false},
        {cfg / "settings.json.tmp-0123456789AB", false},
        {cfg / "settings.json.tmp-0123", false},
        {cfg / "faces" / "people.json.tmp-0123456789ab", true},
        {cfg / "faces" / "people.json", false},
        {cfg / "webview" / "x.tmp-0123456789ab", false},
        {data / "accounts.json", false},
        {data / "takeout-history.txt", false},
    };
    for (const Entry& e : entries)
        spit(e.path, "x");
    testing::TempDir elsewhere;
    spit(elsewhere / "keep", "x");
    fs::create_symlink(elsewhere / "keep", data / "link.tmp-0123456789ab");

    EXPECT_EQ(tidy_private_folders(*app), 6u);
    for (const Entry& e : entries)
        EXPECT_EQ(fs::exists(e.path), !e.removed) << e.path;
    EXPECT_TRUE(fs::is_symlink(data / "link.tmp-0123456789ab"));
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));
    EXPECT_EQ(mode_of(cfg), 0700u);
    EXPECT_EQ(mode_of(cfg / "faces"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    // Folders below are covered by their private parent; they are left as they are.
    EXPECT_EQ(mode_of(cfg / "webview"), 0755u);
    EXPECT_EQ(tidy_private_folders(*app), 0u);
}

// An update that was killed or refused left its download in the configuration folder: a start
// removes it and closes the folder an older version left open.
TEST_F(PrivateFiles, StartUpRemovesTheDownloadsAnUpdateLeft) {
    const fs::path downloads = config_dir() / "update";
    fs::create_directories(downloads);
    ::chmod(downloads.c_str(), 0755);
    spit(downloads / "velmora-linux-x64-2.4.0.zip", "refused");
    spit(downloads / "velmora-linux-x64-2.4.0.zip.part", "half");
    EXPECT_EQ(tidy_private_folders(*app), 2u);
    EXPECT_TRUE(fs::is_empty(downloads));
    EXPECT_EQ(mode_of(downloads), 0700u);
}

// What a cut relief install left beside whole tiles: its download, its unpacked tiles and the set it
// put aside.
void leave_relief_leftovers(const fs::path& maps) {
    fs::create_directories(maps / "relief/0/0");
    spit(maps / "relief/0/0/0.jpg", "tile");
    fs::create_directories(maps / "relief.old/0/0");
    spit(maps / "relief.old/0/0/0.jpg", "old tile");
    fs::create_directories(maps / "relief.new/0/0");
    spit(maps / "relief.new/0/0/0.jpg", "new tile");
    spit(maps / "relief.zip.part", "half");
}

bool relief_leftovers_gone(const fs::path& maps) {
    return !fs::exists(maps / "relief.old") && !fs::exists(maps / "relief.new") &&
           !fs::exists(maps / "relief.zip.part");
}

// A start removes what a cut relief install left, on the task pool, and keeps the tiles.
TEST_F(PrivateFiles, StartUpRemovesWhatACutReliefInstallLeft) {
    const fs::path maps = data_dir() / "maps";
    leave_relief_leftovers(maps);
    EXPECT_EQ(tidy_private_folders(*app), 0u);
    EXPECT_TRUE(testing::wait_until([&] { return relief_leftovers_gone(maps); }));
    EXPECT_EQ(slurp(maps / "relief/0/0/0.jpg"), "tile");
}

// A start after a kill that cut the relief's removal between the loss of its test tile and its rename
// aside removes the incomplete tiles; whole tiles stay.
TEST_F(PrivateFiles, StartUpRemovesTilesWhoseRemovalWasCutBeforeTheirRename) {
    const fs::path maps = data_dir() / "maps";
    for (const char* tile : {"relief/0/0/0.jpg", "relief/1/0/0.jpg", "relief/1/1/1.jpg"}) {
        fs::create_directories((maps / tile).parent_path());
        spit(maps / tile, "tile");
    }
    // Whole: the start keeps them.
    (void)tidy_private_folders(*app);
    EXPECT_EQ(installed_relief(), maps / "relief");
    EXPECT_EQ(slurp(maps / "relief/1/1/1.jpg"), "tile");
    // What the cut removal left: no test tile, the rest in place under `relief`.
    fs::remove(maps / "relief/0/0/0.jpg");
    (void)tidy_private_folders(*app);
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(maps) && fs::is_empty(maps); }));
    EXPECT_EQ(installed_relief(), std::nullopt);
}

// The removal of up to a whole set of tiles keeps neither the window nor a second start waiting: the
// start-up tidy returns while it is held, and the map's lookup answers meanwhile without touching it.
TEST_F(PrivateFiles, StartUpReturnsWhileTheReliefLeftoversAreStillBeingRemoved) {
    const fs::path maps = data_dir() / "maps";
    leave_relief_leftovers(maps);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        bool returned = false;
    };
    auto gate = std::make_shared<Gate>();
    const auto hold = [gate] {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
    };
    const auto release = [gate] {
        std::lock_guard lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    };
    std::thread start([&] {
        (void)tidy_private_folders(*app, hold);
        std::lock_guard lock(gate->mutex);
        gate->returned = true;
        gate->changed.notify_all();
    });
    {
        std::unique_lock lock(gate->mutex);
        EXPECT_TRUE(gate->changed.wait_for(lock, testing::kHangLimit,
                                           [&] { return gate->entered && gate->returned; }))
            << "entered " << gate->entered << ", returned " << gate->returned;
    }
    EXPECT_FALSE(relief_leftovers_gone(maps));
    EXPECT_EQ(installed_relief(), maps / "relief");
    EXPECT_TRUE(fs::exists(maps / "relief.old/0/0/0.jpg"));
    EXPECT_TRUE(fs::exists(maps / "relief.zip.part"));
    release();
    start.join();
    EXPECT_TRUE(testing::wait_until([&] { return relief_leftovers_gone(maps); }));
    EXPECT_EQ(slurp(maps / "relief/0/0/0.jpg"), "tile");
}

// At a first start the configuration folder is made private before the web view stores its data
// there (it would make it with the umask's modes); the data folder waits for its first file.
TEST_F(PrivateFiles, AFirstStartMakesTheConfigurationFolderPrivate) {
    const mode_t old_umask = ::umask(022);
    const std::uint64_t removed = tidy_private_folders(*app);
    ::umask(old_umask);
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(mode_of(config_dir()), 0700u);
    EXPECT_FALSE(fs::exists(data_dir()));
}

} // namespace
} // namespace velmora
