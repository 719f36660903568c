#include <gtest/gtest.h>

#include "core/lang.h"
#include "media/thumbnails.h"
#include "support/jpeg_fixture.h"
#include "support/picker_stand_in.h"
#include "support/test_support.h"
#include "sync/run.h"
#include "sync/status.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Filler body of a given size, used where only the length of a download matters.
std::string bytes_of(std::size_t size, char fill = 'x') {
    return std::string(size, fill);
}

struct RunTest : ::testing::Test {
    TempDir root;
    // Declared after root, so both variables can point into it: members are initialised in
    // declaration order.
    ScopedEnv config{"VELMORA_CONFIG_DIR", (root / "config").string()};
    ScopedEnv data{"VELMORA_DATA_DIR", (root / "data").string()};
    PickerStandIn picker;
    // One Sync is shared by every call in a test, so its counters carry over between runs unless a
    // test resets them.
    std::shared_ptr<Sync> sync = std::make_shared<Sync>();
    std::shared_ptr<Store> store;
    // What the run emits lives apart from the fixture: a run's progress thread sends its last event
    // once it sees the run ended, which may come after the done event a test waited for.
    struct Emitted {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> events;
    };
    std::shared_ptr<Emitted> emitted = std::make_shared<Emitted>();
    // References into the shared record let test bodies lock and read as before. They stay valid
    // because the fixture keeps one owner of the record.
    std::mutex& mutex = emitted->mutex;
    // Filled by deps.sleep instead of waiting, so poll and retry backoffs are checked without
    // slowing the test.
    std::vector<milliseconds> sleeps;
    std::vector<std::pair<std::string, std::string>>& events = emitted->events;
    int after_backups = 0;
    SyncDeps deps;

    void SetUp() override {
        // English text throughout, so the expected log and status strings match.
        UI_ENGLISH = true;
        picker.start();
        set_endpoints(picker.endpoints());
        Settings settings;
        settings.downloadDir = (root / "backup").string();
        // The downloads write only into an existing backup folder (a run makes sure of it first).
        fs::create_directories(root / "backup");
        // One worker keeps downloads in item order for tests that count requests, and no chaining
        // means a run ends after its one session.
        settings.threads = 1;
        settings.chainSessions = false;
        store = std::make_shared<Store>(settings);
        deps.sync = sync;
        deps.store = store;
        // Every access hands out the same token, which the tests later look for in the
        // Authorization headers.
        deps.access = []() -> Result<AccessGrant> {
            return AccessGrant{"tok", api_client(), download_client()};
        };
        deps.sleep = [this](milliseconds wait) {
            std::lock_guard lock(mutex);
            sleeps.push_back(wait);
        };
        // Captures the shared record by value rather than this, so a progress thread that emits
        // after the test body ended still writes into live memory.
        deps.emit = [emitted = emitted](const std::string& event, const std::string& payload) {
            std::lock_guard lock(emitted->mutex);
            emitted->events.emplace_back(event, payload);
        };
        deps.afterBackup = [this] { ++after_backups; };
        deps.index_file = root / "data" / "sync-index.txt";
    }
    void TearDown() override {
        set_endpoints(default_endpoints());
        UI_ENGLISH = false;
    }

    fs::path backup(const std::string& rel) const { return root / "backup" / rel; }
    void set(const std::function<void(Settings&)>& change) { ASSERT_TRUE(store->save(change)); }
    // Takes the pending lines and leaves none behind, so each call sees only what was pushed since
    // the previous one.
    std::vector<std::string> log() { return take_pending(*sync); }
    static bool has_line(const std::vector<std::string>& lines, const std::string& part) {
        return std::ranges::any_of(lines,
                                   [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    int created_sessions() {
        std::lock_guard lock(picker.mutex);
        return picker.created;
    }
    std::size_t media_requests(const std::string& path) { return picker.requests_to(path).size(); }
    std::vector<milliseconds> waits() {
        // Returns a copy under the lock, since workers may still be appending.
        std::lock_guard lock(mutex);
        return sleeps;
    }
};

// A sync whose video got no thumbnail (FFmpeg fails on it) says how many in its status and its log,
// with the tool that makes them; the photo's thumbnail is not counted.
TEST_F(RunTest, ThumbnailsNotMadeAreCounted) {
    fs::create_directories(root / "data" / "tools");
    const fs::path program = root / "data" / "tools" / "ffmpeg";
    // A fake tool that succeeds for -version and fails any other call, so the probe finds it but
    // every video thumbnail fails.
    testing::spit(program, "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\nexit 1\n");
    fs::permissions(program, fs::perms::owner_all);
    // The probe result is cached, so it is reset before the test and again by ForgetProbe's
    // destructor, which keeps this fake from leaking into other tests.
    reset_ffmpeg_cache();
    struct ForgetProbe {
        ~ForgetProbe() { reset_ffmpeg_cache(); }
    } forget;
    // The first poll already reports the selection as made, so no wait comes before listing.
    picker.next_session.items_set = {true};
    picker.next_session.pages = {
        "{\"mediaItems\":[" + picker.item("i1", "a", "IMG_1.jpg") + "," +
        picker.item("i2", "v", "clip.mp4", "video/mp4", "2021-12-31T23:30:00-05:00") + "]}"};
    // A real image, so the photo's thumbnail succeeds and only the video's is counted.
    picker.serve("/media/a=d", {{200, testing::grey_jpeg(16, 16, 0.5), "image/jpeg"}});
    picker.serve("/media/v=dv", {{200, bytes_of(40000), "video/mp4"}});
    // The thread variant sends the log lines inside its progress events, which the loop below
    // searches.
    run_sync_thread(deps);
    {
        // The log goes out with the progress events.
        std::lock_guard lock(mutex);
        bool said = false;
        for (const auto& [event, payload] : events)
            said |= payload.find("1 thumbnail not made: create it in Backup › Check and tidy up (“Create "
                                 "missing thumbnails”).") != std::string::npos;
        EXPECT_TRUE(said);
    }
    EXPECT_EQ(sync->downloaded.load(), 2u);
    EXPECT_EQ(sync->thumbnailsMissing.load(), 1u);
    EXPECT_EQ(snapshot(*sync).thumbnailsMissing, 1u);
    EXPECT_EQ(sync_status_json(snapshot(*sync))["thumbnailsMissing"], 1u);
    // The video's folder follows the date as written in createTime with its offset; the same
    // instant read in UTC would fall in the next month.
    EXPECT_TRUE(thumbnail_missing(root / "backup", backup("2021/12/clip.mp4")));
    EXPECT_FALSE(thumbnail_missing(root / "backup", backup("2023/05/IMG_1.jpg")));
}

TEST_F(RunTest, AFirstRunCreatesASessionWaitsForTheChoiceAndDownloadsIntoMonthFolders) {
    picker.next_session.items_set = {false, false, true};
    picker.next_session.pages = {
        "{\"mediaItems\":[" + picker.item("i1", "a", "IMG_1.jpg") + "," +
        picker.item("i2", "v", "clip.mp4", "video/mp4", "2021-12-31T23:30:00-05:00") + "]}"};
    picker.serve("/media/a=d", {{200, "jpeg-bytes", "image/jpeg"}});
    picker.serve("/media/v=dv", {{200, bytes_of(40000), "video/mp4"}});

    ASSERT_TRUE(run_sync(deps));
    EXPECT_EQ(testing::slurp(backup("2023/05/IMG_1.jpg")), "jpeg-bytes");
    EXPECT_EQ(fs::file_size(backup("2021/12/clip.mp4")), 40000u);
    EXPECT_FALSE(fs::exists(backup("2023/05/IMG_1.jpg.part")));
    EXPECT_EQ(sync->downloaded.load(), 2u);
    // 10 bytes of "jpeg-bytes" plus the 40000-byte video give 40010.
    EXPECT_EQ(sync->bytes.load(), 40010u);
    EXPECT_EQ(sync->total.load(), 2u);
    // Two polls said "not yet": two waits of the default interval.
    EXPECT_EQ(waits(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(2000)}));
    for (const auto& seen : picker.requests())
        EXPECT_EQ(seen.authorization, "Bearer tok") << seen.path;
    // Once every page is handled the session is deleted and the stored id and token are cleared,
    // so the next run starts a new selection.
    EXPECT_EQ(picker.deleted, std::vector<std::string>{"s1"});
    EXPECT_EQ(store->get().lastSessionId, "");
    EXPECT_EQ(store->get().lastPageToken, "");
    const auto lines = log();
    EXPECT_TRUE(has_line(lines, "Starting the sync..."));
    EXPECT_TRUE(has_line(lines, "Page: 2 items"));
    EXPECT_TRUE(has_line(lines, "Downloaded: 2023/05/IMG_1.jpg (10 bytes)"));
    EXPECT_TRUE(has_line(lines, "Sync finished"));
    EXPECT_EQ(snapshot(*sync).status, "Sync finished");
    // The index holds one entry per line; the item id is one of them.
    const std::string index = testing::slurp(deps.index_file);
    EXPECT_NE(index.find("i1\n"), std::string::npos);

    // A second run of the same items keeps nothing twice.
    sync->downloaded = 0;
    ASSERT_TRUE(run_sync(deps));
    EXPECT_EQ(sync->downloaded.load(), 0u);
    EXPECT_EQ(sync->skipped.load(), 2u);
    // The second run found both ids in the index and asked for no media again.
    EXPECT_EQ(media_requests("/media/a"), 1u);
    EXPECT_FALSE(fs::exists(backup("2023/05/IMG_1_1.jpg")));
}

TEST_F(RunTest, AStopInTheMiddleOfThePagesResumesOnTheSamePageWithoutAnyItemTwice) {
    picker.next_session.tokens = {"a/b+1", "c/d+2"};
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("p1", "p1", "p1.jpg") +
                                     "],\"nextPageToken\":\"a/b+1\"}",
                                 "{\"mediaItems\":[" + picker.item("p2", "p2", "p2.jpg") + "," +
                                     picker.item("p3", "p3", "p3.jpg") + "],\"nextPageToken\":\"c/d+2\"}",
                                 "{\"mediaItems\":[" + picker.item("p4", "p4", "p4.jpg") + "]}"};
    for (const char* key : {"p1", "p2", "p3", "p4"})
        picker.serve(std::string("/media/") + key + "=d",
                     {{200, std::string("content-") + key, "image/jpeg"}});
    // The stop is raised while p2 is being served: p2 still finishes, and p3 is never started.
    picker.on_media = [this](const std::string& path) {
        if (path == "/media/p2=d")
            sync->stop = true;
    };

    ASSERT_TRUE(run_sync(deps));
    EXPECT_EQ(snapshot(*sync).status, "Sync stopped");
    EXPECT_EQ(store->get().lastSessionId, "s1");
    // The stored token is the one that led to the page in progress, so a resume lists that page
    // again; p2, already indexed, is then skipped rather than fetched.
    EXPECT_EQ(store->get().lastPageToken, "a/b+1");
    EXPECT_TRUE(fs::exists(backup("2023/05/p2.jpg")));
    EXPECT_FALSE(fs::exists(backup("2023/05/p3.jpg")));
    EXPECT_TRUE(picker.deleted.empty());

    picker.on_media = nullptr;
    sync->stop = false;
    ASSERT_TRUE(run_sync(deps));
    // The resume reused the stored session instead of creating another one.
    EXPECT_EQ(created_sessions(), 1);
    for (const char* key : {"/media/p1", "/media/p2", "/media/p3", "/media/p4"})
        EXPECT_EQ(media_requests(key), 1u) << key;
    for (const char* name : {"p1", "p2", "p3", "p4"})
        EXPECT_EQ(testing::slurp(backup(std::string("2023/05/") + name + ".jpg")),
                  std::string("content-") + name);
    // The stored token went out form-encoded.
    bool resumed = false;
    for (const auto& seen : picker.requests_to("/v1/mediaItems"))
        resumed |= seen.query == "sessionId=s1&pageSize=100&pageToken=a%2Fb%2B1";
    EXPECT_TRUE(resumed);
    EXPECT_EQ(picker.deleted, std::vector<std::string>{"s1"});
}

TEST_F(RunTest, ChainedBlocksOpenTheNextSessionAfterABlockWithItems) {
    set([](Settings& s) { s.chainSessions = true; });
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("c1", "c1", "c1.jpg") + "]}"};
    picker.serve("/media/c1=d", {{200, "one", "image/jpeg"}});
    // Once block 1's item is fetched, the next session created will hold only an empty page, so
    // block 2 ends the chain.
    picker.on_media = [this](const std::string&) {
        std::lock_guard lock(picker.mutex);
        picker.next_session.pages = {"{}"};
    };
    ASSERT_TRUE(run_sync(deps));
    const auto lines = log();
    EXPECT_TRUE(has_line(lines, "Block 1 finished (1 item). Creating block 2..."));
    EXPECT_TRUE(has_line(lines, "No more media to sync"));
    EXPECT_EQ(created_sessions(), 2);
    EXPECT_EQ(picker.deleted, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(snapshot(*sync).status, "Sync finished");
    // The picker link is cleared once the chain ends.
    EXPECT_EQ(snapshot(*sync).pickerUri, "");
}

TEST_F(RunTest, ASessionThatIsGoneEndsTheRunAndKeepsTheStoredIds) {
    set([](Settings& s) {
        s.lastSessionId = "unknown";
        s.lastPageToken = "t";
    });
    const auto ran = run_sync(deps);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message.find("Picker API error session: 404 Not Found"), std::string::npos);
    // Unlike sync_restore, a failing run leaves the stored id and token untouched.
    EXPECT_EQ(store->get().lastSessionId, "unknown");
    EXPECT_EQ(store->get().lastPageToken, "t");
}

TEST_F(RunTest, NoBackupFolderEndsTheRunBeforeAnything) {
    set([](Settings& s) { s.downloadDir.clear(); });
    const auto ran = run_sync(deps);
    ASSERT_FALSE(ran);
    // The missing folder is checked before any log line or request.
    EXPECT_EQ(ran.error().message, "First choose a backup folder.");
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(picker.requests().empty());
}

// Runs one page of one item per case through the downloads.
struct DownloadCase {
    const char* name;
    std::string mime;
    std::deque<PickerStandIn::Answer> answers;
    bool kept;
    std::string error; // part of the failure line
    // Sleeps expected between attempts; empty when the failure is not retried.
    std::vector<milliseconds> waits;
};

TEST_F(RunTest, EveryDownloadFailurePath) {
    TestServer foreign; // another origin: must never see the token
    std::string foreign_auth = "unset";
    foreign.server.Get("/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
        foreign_auth = req.get_header_value("Authorization");
        res.set_content("moved-bytes", "image/jpeg");
    });
    foreign.start();
    // Backoff of a retried failure: four attempts leave three sleeps of 2, 5 and 10 seconds.
    const std::vector<milliseconds> all{milliseconds(2000), milliseconds(5000), milliseconds(10000)};
    // A 403, a refused redirect and a redirect without Location fail at once. Busy servers, JSON
    // or HTML bodies, short, empty or undersized video answers are retried. A small photo is
    // accepted, because the size floor applies to video only. Two redirects are followed, but the
    // self-redirect ends as too many. A move to another origin is followed without the token, and
    // a move to plain http is refused.
    const std::vector<DownloadCase> cases = {
        {"forbidden",
         "image/jpeg",
         {{403, "no"}},
         false,
         "Download error: 403 Forbidden (link expired or access denied: make a new selection)",
         {}},
        {"unavailable", "image/jpeg", {{503, "busy"}}, false, "Download error: 503 Service Unavailable", all},
        {"timeout-then-ok",
         "image/jpeg",
         {{408, ""}, {429, ""}, {200, "ok", "image/jpeg"}},
         true,
         "",
         {all[0], all[1]}},
        {"html",
         "image/jpeg",
         {{200, "<html>login</html>", "text/html; charset=utf-8"}, {200, "ok-html", "image/jpeg"}},
         true,
         "",
         {all[0]}},
        {"json",
         "image/jpeg",
         {{200, "{\"error\":1}", "application/json"}},
         false,
         "Unexpected response (application/json): {\"error\":1}",
         all},
        {"small-video",
         "video/mp4",
         {{200, bytes_of(1000), "video/mp4"}},
         false,
         "Video download too small (1000 bytes)",
         all},
        {"small-photo", "image/jpeg", {{200, bytes_of(1000), "image/jpeg"}}, true, "", {}},
        {"short",
         "image/jpeg",
         {{200, bytes_of(4000), "image/jpeg", "", 5000}},
         false,
         "Incomplete file: 4000 bytes received out of 5000",
         all},
        {"empty", "image/jpeg", {{200, "", "image/jpeg"}}, false, "Empty download", all},
        {"two-redirects", "image/jpeg", {{302, "", "text/plain", "/media/two-redirects-b=d"}}, true, "", {}},
        {"three-redirects",
         "image/jpeg",
         {{302, "", "text/plain", "/media/three-redirects=d"}},
         false,
         "Too many redirects",
         all},
        {"foreign", "image/jpeg", {{302, "", "text/plain", foreign.url("/elsewhere")}}, true, "", {}},
        {"to-http",
         "image/jpeg",
         {{302, "", "text/plain", "http://example.com/x"}},
         false,
         "Redirect refused",
         {}},
        {"no-location", "image/jpeg", {{302, ""}}, false, "Download error: 302 Found", {}},
    };
    picker.serve("/media/two-redirects-b=d", {{302, "", "text/plain", "/media/two-redirects-c=d"}});
    picker.serve("/media/two-redirects-c=d", {{200, "ok-two", "image/jpeg"}});
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        sync->failures.clear();
        sync->downloaded = 0;
        sync->failed = 0;
        {
            std::lock_guard lock(mutex);
            sleeps.clear();
        }
        // Photos are fetched with the "=d" suffix and videos with "=dv", so the answers are served
        // under the path the download will ask for.
        picker.serve(std::string("/media/") + c.name + (c.mime == "video/mp4" ? "=dv" : "=d"), c.answers);
        const auto item = decode_item(picker.item(
            c.name, c.name, std::string(c.name) + (c.mime == "video/mp4" ? ".mp4" : ".jpg"), c.mime));
        ASSERT_TRUE(item);
        // A fresh BackupRun per case, so no case's index entries skip another's item.
        BackupRun run(root / "backup", deps.index_file);
        download_items(deps, {*item}, run);
        const auto lines = log();
        EXPECT_EQ(sync->downloaded.load(), c.kept ? 1u : 0u);
        EXPECT_EQ(sync->failed.load(), c.kept ? 0u : 1u);
        EXPECT_EQ(sync->failures.size(), c.kept ? 0u : 1u);
        if (!c.kept) {
            EXPECT_TRUE(has_line(lines, "Download failed " + std::string(c.name)) && has_line(lines, c.error))
                << (lines.empty() ? "" : lines.back());
        }
        EXPECT_EQ(waits(), c.waits);
        // Nothing half-written stays under a media name or as a part file.
        for (const auto& entry : fs::directory_iterator(backup("2023/05"))) {
            EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
            if (!c.kept) {
                EXPECT_FALSE(entry.path().filename().string().starts_with(std::string(c.name) + "."))
                    << entry.path();
            }
        }
    }
    // The other origin got the redirected request with an empty Authorization header.
    EXPECT_EQ(foreign_auth, "");
    EXPECT_EQ(testing::slurp(backup("2023/05/foreign.jpg")), "moved-bytes");
}

TEST_F(RunTest, ABaseUrlMissingIsTriedFourTimes) {
    const auto item = decode_item(R"({"id":"bare","mediaFile":{"filename":"a.jpg"}})");
    BackupRun run(root / "backup", deps.index_file);
    download_items(deps, {*item}, run);
    EXPECT_TRUE(has_line(log(), "Download failed a.jpg: baseUrl missing for bare"));
    // A missing baseUrl is handled like any retried failure: four attempts, three waits.
    EXPECT_EQ(waits().size(), 3u);
}

TEST_F(RunTest, ServerNamesAreMadeSafe) {
    struct Case {
        const char* filename;
        const char* saved;
    };
    // Forbidden characters, path separators included, become '_', so '../' cannot leave the
    // folder, and a name of dots alone is replaced too. A blank name falls back to the item id. A
    // lowercase '.part' suffix is changed so no media file looks like a part file, while '.PART'
    // stays, because the check is case-sensitive.
    const Case cases[] = {{"a:b?.jpg", "a_b_.jpg"},
                          {"../../evil.jpg", ".._.._evil.jpg"},
                          {"..", "__"},
                          {"   ", "idx"},
                          {"tab\there.jpg", "tab_here.jpg"},
                          {"clip.mp4.part", "clip.mp4_part"},
                          {"x.part", "x_part"},
                          {"x.PART", "x.PART"}};
    for (const Case& c : cases) {
        Item item;
        item.id = "idx";
        item.mediaFile = MediaFile{{}, {}, c.filename, {}};
        EXPECT_EQ(item_name(item), c.saved) << c.filename;
    }
    Item long_name;
    long_name.mediaFile = MediaFile{{}, {}, std::string(400, 'n') + ".jpg", {}};
    // A long name is cut to at most 240 bytes and keeps its extension.
    EXPECT_LE(item_name(long_name).size(), 240u);
    EXPECT_TRUE(item_name(long_name).ends_with(".jpg"));
}

// A part file left by an interrupted download is deleted by the next run, whatever the item's name,
// so the item is saved under its own name again, never as NAME_1.
TEST_F(RunTest, PartFilesOfItemsWithoutAMediaNameAreCleanedAndTheirNamesFreed) {
    fs::create_directories(backup("2023/05"));
    fs::create_directories(backup("unknown"));
    // Part files of three kinds: one named by id alone, one with an extension, and one in the
    // folder for undated items.
    for (const char* left : {"2023/05/AF1Qip-id.part", "2023/05/raw.dng.part", "unknown/pic.avif.part"})
        testing::spit(backup(left), "half");
    // An item with an empty filename is saved under its id, with no extension.
    Item no_name = *decode_item(picker.item("AF1Qip-id", "n", ""));
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("AF1Qip-id", "n", "") + "," +
                                 picker.item("r", "r", "raw.dng") + "," +
                                 picker.item("v", "v", "pic.avif", "image/avif", "no date") + "]}"};
    picker.serve("/media/n=d", {{200, "no-name", "image/jpeg"}});
    picker.serve("/media/r=d", {{200, "raw-bytes", "image/x-adobe-dng"}});
    picker.serve("/media/v=d", {{200, "avif-bytes", "image/avif"}});
    ASSERT_TRUE(run_sync(deps));
    EXPECT_EQ(item_name(no_name), "AF1Qip-id");
    EXPECT_EQ(testing::slurp(backup("2023/05/AF1Qip-id")), "no-name");
    EXPECT_EQ(testing::slurp(backup("2023/05/raw.dng")), "raw-bytes");
    EXPECT_EQ(testing::slurp(backup("unknown/pic.avif")), "avif-bytes");
    for (const char* gone : {"2023/05/AF1Qip-id.part", "2023/05/raw.dng.part", "unknown/pic.avif.part",
                             "2023/05/AF1Qip-id_1", "2023/05/raw_1.dng", "unknown/pic_1.avif"})
        EXPECT_FALSE(fs::exists(backup(gone))) << gone;
    EXPECT_TRUE(has_line(log(), "3 incomplete .part files deleted"));
}

TEST_F(RunTest, TwoWorkersWithTheSameNameKeepBothFiles) {
    set([](Settings& s) { s.threads = 2; });
    picker.serve("/media/x=d", {{200, "first", "image/jpeg"}});
    picker.serve("/media/y=d", {{200, "second", "image/jpeg"}});
    const auto a = decode_item(picker.item("x", "x", "IMG_1.jpg"));
    const auto b = decode_item(picker.item("y", "y", "IMG_1.jpg"));
    BackupRun run(root / "backup", deps.index_file);
    download_items(deps, {*a, *b}, run);
    // Which worker wins the plain name is not fixed, hence the sort before comparing.
    std::vector<std::string> contents{testing::slurp(backup("2023/05/IMG_1.jpg")),
                                      testing::slurp(backup("2023/05/IMG_1_1.jpg"))};
    std::ranges::sort(contents);
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

TEST_F(RunTest, ANameTakenDuringTheDownloadIsNeverReplaced) {
    picker.serve("/media/x=d", {{200, "downloaded", "image/jpeg"}});
    // The target name is taken while the download is served; the finished file must then go to the
    // next free name rather than replace it.
    picker.on_media = [this](const std::string&) {
        testing::spit(backup("2023/05/IMG.jpg"), "someone else's");
    };
    BackupRun run(root / "backup", deps.index_file);
    download_items(deps, {*decode_item(picker.item("x", "x", "IMG.jpg"))}, run);
    EXPECT_EQ(testing::slurp(backup("2023/05/IMG.jpg")), "someone else's");
    EXPECT_EQ(testing::slurp(backup("2023/05/IMG_1.jpg")), "downloaded");
    EXPECT_FALSE(fs::exists(backup("2023/05/IMG.jpg.part")));
    EXPECT_EQ(sync->downloaded.load(), 1u);
}

// The thumbnails are made beside the downloads: every kept photo has its thumbnail once
// download_items returns, and one that cannot be made is logged under the item's name.
TEST_F(RunTest, ThumbnailsAreMadeBeforeTheDownloadsReturn) {
    set([](Settings& s) { s.threads = 2; });
    std::vector<Item> items;
    for (int i = 0; i < 6; ++i) {
        const std::string key = "p" + std::to_string(i);
        // Distinct sizes and shades give each photo its own content, so none is skipped as a
        // duplicate of another.
        picker.serve("/media/" + key + "=d", {{200, grey_jpeg(800 + i, 600, 40.0 + i), "image/jpeg"}});
        items.push_back(*decode_item(picker.item(key, key, key + ".jpg")));
    }
    // Starts like a JPEG but cannot be decoded, so its download is kept while its thumbnail fails.
    picker.serve("/media/bad=d", {{200, std::string("\xFF\xD8\xFF") + "not a picture", "image/jpeg"}});
    items.push_back(*decode_item(picker.item("bad", "bad", "bad.jpg")));
    BackupRun run(root / "backup", deps.index_file);
    download_items(deps, items, run);
    EXPECT_EQ(sync->downloaded.load(), 7u);
    for (int i = 0; i < 6; ++i) {
        const fs::path thumb = backup("vignettes/2023/05/p" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(fs::exists(thumb)) << thumb;
        const vips::VImage made = vips::VImage::new_from_file(thumb.c_str());
        // Thumbnails are scaled to 320 pixels wide, here from landscape originals.
        EXPECT_EQ(made.width(), 320);
    }
    EXPECT_FALSE(fs::exists(backup("vignettes/2023/05/bad.jpg")));
    EXPECT_TRUE(has_line(log(), "Thumbnail error: bad.jpg -> "));
}

// A stop asked while a file is downloaded ends the downloads, never the thumbnails: the file under
// way is kept, and every kept file has its thumbnail once the downloads return.
TEST_F(RunTest, AStopLeavesNoKeptFileWithoutItsThumbnail) {
    set([](Settings& s) { s.threads = 2; });
    std::vector<Item> items;
    for (int i = 0; i < 8; ++i) {
        const std::string key = "p" + std::to_string(i);
        picker.serve("/media/" + key + "=d", {{200, grey_jpeg(640 + i, 480, 60.0 + i), "image/jpeg"}});
        items.push_back(*decode_item(picker.item(key, key, key + ".jpg")));
    }
    // Worker 1 has p1, p3, p5 and p7: the stop comes while p5 is fetched.
    picker.on_media = [this](const std::string& path) {
        if (path == "/media/p5=d")
            sync->stop = true;
    };
    BackupRun run(root / "backup", deps.index_file);
    download_items(deps, items, run);
    EXPECT_TRUE(fs::exists(backup("2023/05/p5.jpg")));
    EXPECT_FALSE(fs::exists(backup("2023/05/p7.jpg")));
    std::uint64_t kept = 0;
    for (const auto& entry : fs::directory_iterator(backup("2023/05"))) {
        ++kept;
        EXPECT_FALSE(thumbnail_missing(root / "backup", entry.path())) << entry.path();
    }
    // Every file in the month folder is counted as downloaded, so the stop left no stray file
    // behind.
    EXPECT_EQ(kept, sync->downloaded.load());
}

// A sync killed once its files were in place but before their thumbnails were made: the next sync
// skips the items (by their id in the index, or, cut before the id went in, by their content) and
// makes each thumbnail left undone, whatever number the file's name took.
TEST_F(RunTest, TheNextSyncMakesTheThumbnailsAKilledOneLeftUndone) {
    // Two shades give two different contents, so neither is skipped as a copy of the other.
    const std::vector<std::pair<std::string, std::string>> served = {{"p", grey_jpeg(64, 48, 40.0)},
                                                                     {"q", grey_jpeg(64, 48, 200.0)}};
    std::vector<Item> items;
    for (const auto& [key, bytes] : served)
        items.push_back(*decode_item(picker.item(key, key, "a.jpg")));
    const std::vector<std::string> kept = {"2023/05/a.jpg", "2023/05/a_1.jpg"};
    for (const bool ids_indexed : {true, false}) {
        const std::string what = ids_indexed ? "ids in the index" : "contents in the index only";
        fs::remove_all(root / "backup");
        fs::create_directories(root / "backup");
        fs::remove(deps.index_file);
        for (const auto& [key, bytes] : served)
            picker.serve("/media/" + key + "=d", {{200, bytes, "image/jpeg"}});
        {
            // The scope ends this BackupRun before the next one opens, as a killed process would.
            BackupRun killed(root / "backup", deps.index_file);
            download_items(deps, items, killed);
        }
        ASSERT_EQ(sync->downloaded.exchange(0), 2u) << what;
        // Removing the thumbnails leaves the state of a run killed after its files were in place.
        fs::remove_all(backup("vignettes"));
        if (!ids_indexed) {
            // The fingerprints stay; the ids go.
            std::istringstream in(slurp(deps.index_file));
            std::string lines;
            for (std::string line; std::getline(in, line);)
                if (line != "p" && line != "q")
                    lines += line + "\n";
            spit(deps.index_file, lines);
        }
        sync->skipped = 0;
        BackupRun next(root / "backup", deps.index_file);
        download_items(deps, items, next);
        EXPECT_EQ(sync->downloaded.load(), 0u) << what;
        EXPECT_EQ(sync->skipped.load(), 2u) << what;
        for (const std::string& file : kept)
            EXPECT_FALSE(thumbnail_missing(root / "backup", backup(file))) << file << ", " << what;
        // No third copy: the existing files were recognised, not downloaded again under new
        // numbers.
        EXPECT_FALSE(fs::exists(backup("2023/05/a_2.jpg"))) << what;
    }
}

TEST_F(RunTest, TheSameContentUnderAnotherIdIsSkipped) {
    picker.serve("/media/x=d", {{200, "same", "image/jpeg"}});
    picker.serve("/media/y=d", {{200, "same", "image/jpeg"}});
    BackupRun run(root / "backup", deps.index_file);
    download_items(
        deps, {*decode_item(picker.item("x", "x", "a.jpg")), *decode_item(picker.item("y", "y", "b.jpg"))},
        run);
    EXPECT_EQ(sync->downloaded.load(), 1u);
    EXPECT_EQ(sync->skipped.load(), 1u);
    EXPECT_FALSE(fs::exists(backup("2023/05/b.jpg")));
    // The skipped item's id still goes into the index, so a later run skips it without fetching.
    EXPECT_TRUE(run.index.contains("y"));
}

TEST_F(RunTest, AStoppedRetryGivesBackEveryUnfinishedItem) {
    for (const char* key : {"r1", "r2", "r3"}) {
        picker.serve(std::string("/media/") + key + "=d", {{200, std::string("c-") + key, "image/jpeg"}});
        sync->failures.push_back(*decode_item(picker.item(key, key, std::string(key) + ".jpg")));
    }
    // The stop comes with the first fetch: r1 finishes, and r2 and r3 are given back unfinished.
    picker.on_media = [this](const std::string&) { sync->stop = true; };
    sync->running = true;
    retry_failures(deps);
    EXPECT_FALSE(sync->running.load());
    EXPECT_EQ(sync->failures.size(), 2u);
    EXPECT_EQ(snapshot(*sync).status, "Retry stopped: 2 failures remaining");
    // total counts the items taken into the retry, stopped or not.
    EXPECT_EQ(sync->total.load(), 3u);

    picker.on_media = nullptr;
    sync->stop = false;
    retry_failures(deps);
    EXPECT_EQ(sync->failures.size(), 0u);
    EXPECT_EQ(snapshot(*sync).status, "All failures were recovered");
    EXPECT_EQ(sync->downloaded.load(), 3u);
    // total accumulates across retries: 3 from the first and 2 from the second make 5.
    EXPECT_EQ(sync->total.load(), 5u);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().first, "sync-done");
}

// A full disk (ENOSPC, here /dev/full behind the part file's name) ends the downloads at the first
// failure: that item is not tried again, the remaining ones are not tried, the status says why, the
// session is kept for the next run, and no automation follows. A retry on the still full disk gives
// every item back; once there is room, it brings them all in.
TEST_F(RunTest, AFullDiskStopsTheDownloadsAndSaysSo) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("a", "a", "a.jpg") + "," +
                                 picker.item("b", "b", "b.jpg") + "," + picker.item("c", "c", "c.jpg") +
                                 "]}"};
    for (const char* key : {"a", "b", "c"})
        picker.serve(std::string("/media/") + key + "=d", {{200, std::string("bytes-") + key, "image/jpeg"}});
    const auto full_disk = [this](const std::string& path) {
        if (!path.starts_with("/media/a"))
            return;
        const fs::path part = backup("2023/05/a.jpg.part");
        fs::remove(part);
        fs::create_symlink("/dev/full", part);
    };
    picker.on_media = full_disk;
    // Set as a launch would set it; the run clears it when it ends.
    sync->running = true;
    run_sync_thread(deps);
    EXPECT_EQ(sync->failed.load(), 1u);
    EXPECT_EQ(sync->downloaded.load(), 0u);
    EXPECT_EQ(media_requests("/media/a"), 1u);
    EXPECT_EQ(media_requests("/media/b") + media_requests("/media/c"), 0u);
    const std::string status = snapshot(*sync).status;
    EXPECT_TRUE(status.starts_with("Disk full: sync interrupted (")) << status;
    EXPECT_NE(status.find("(os error 28)"), std::string::npos) << status;
    EXPECT_EQ(after_backups, 0);
    EXPECT_EQ(store->get().lastSessionId, "s1");
    EXPECT_TRUE(picker.deleted.empty());
    {
        std::lock_guard lock(mutex);
        bool said = false;
        for (const auto& [event, payload] : events)
            said |= payload.find("Disk full: the sync stops, the remaining media are not tried") !=
                    std::string::npos;
        EXPECT_TRUE(said);
    }
    ASSERT_EQ(sync->failures.size(), 1u);

    // b and c are added by hand, since the interrupted run never tried them.
    sync->failures.push_back(*decode_item(picker.item("b", "b", "b.jpg")));
    sync->failures.push_back(*decode_item(picker.item("c", "c", "c.jpg")));
    sync->running = true;
    retry_failures(deps);
    EXPECT_EQ(sync->failures.size(), 3u);
    EXPECT_TRUE(snapshot(*sync).status.starts_with("Disk full: sync interrupted ("))
        << snapshot(*sync).status;
    // Only a was fetched again before the full disk stopped the retry a second time.
    EXPECT_EQ(media_requests("/media/a"), 2u);
    EXPECT_EQ(media_requests("/media/b") + media_requests("/media/c"), 0u);

    picker.on_media = nullptr;
    sync->running = true;
    retry_failures(deps);
    EXPECT_EQ(sync->failures.size(), 0u);
    EXPECT_EQ(sync->downloaded.load(), 3u);
    EXPECT_EQ(snapshot(*sync).status, "All failures were recovered");
}

// Whatever a download throws, even what is not a std::exception, fails that item alone: it goes back
// to the failures list and the other items are brought in.
TEST_F(RunTest, AnythingThrownByADownloadFailsThatItemOnly) {
    for (const char* key : {"t1", "t2"}) {
        picker.serve(std::string("/media/") + key + "=d", {{200, std::string("c-") + key, "image/jpeg"}});
        sync->failures.push_back(*decode_item(picker.item(key, key, std::string(key) + ".jpg")));
    }
    std::atomic<bool> thrown{false};
    // Throws a non-standard value on the first call only; exchange makes that happen exactly once
    // across workers.
    deps.access = [&]() -> Result<AccessGrant> {
        if (!thrown.exchange(true))
            throw 42;
        return AccessGrant{"tok", api_client(), download_client()};
    };
    sync->running = true;
    retry_failures(deps);
    ASSERT_EQ(sync->failures.size(), 1u);
    // With one worker t1 is handled first, so it is the one that got the throw.
    EXPECT_EQ(sync->failures[0].id, "t1");
    EXPECT_EQ(sync->downloaded.load(), 1u);
    EXPECT_EQ(snapshot(*sync).status, "1 failure remaining");
    std::lock_guard lock(mutex);
    bool said = false;
    for (const auto& [event, payload] : events)
        said |= payload.find("Download failed t1.jpg: unknown error") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(RunTest, ARetryWritesOnlyIntoAnExistingBackupFolder) {
    picker.serve("/media/u=d", {{200, "bytes", "image/jpeg"}});
    const Item item = *decode_item(picker.item("u", "u", "u.jpg"));
    // The drive was unplugged since the run: nothing is made again in its place.
    fs::remove_all(root / "backup");
    sync->failures.push_back(item);
    retry_failures(deps);
    EXPECT_FALSE(fs::exists(root / "backup"));
    EXPECT_EQ(sync->failures.size(), 1u);
    {
        // The retry's last progress event took the lines.
        std::lock_guard lock(mutex);
        ASSERT_FALSE(events.empty());
        // The last event is the done event, so the one before it is the final progress event
        // carrying the lines.
        EXPECT_NE(events[events.size() - 2].second.find("Download failed u.jpg: Backup folder not found"),
                  std::string::npos);
    }
    EXPECT_EQ(media_requests("/media/u"), 0u);
    // No backup folder in the settings: nothing is written under the program's working folder.
    set([](Settings& s) { s.downloadDir.clear(); });
    retry_failures(deps);
    // With an empty setting the retry must not fall back to the working folder.
    EXPECT_FALSE(fs::exists(fs::current_path() / "2023" / "05" / "u.jpg"));
    EXPECT_EQ(sync->failures.size(), 1u);
    EXPECT_EQ(media_requests("/media/u"), 0u);
}

TEST_F(RunTest, ARunNeverMakesTheBackupFolderOfAnUnpluggedDrive) {
    set([this](Settings& s) { s.downloadDir = (root / "drive" / "backup").string(); });
    const auto ran = run_sync(deps);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message.find("Backup folder not found"), std::string::npos);
    // The drive's folder is missing, and no parent is created in its place.
    EXPECT_FALSE(fs::exists(root / "drive"));
    EXPECT_TRUE(picker.requests().empty());
}

TEST_F(RunTest, TheSyncThreadEndsWithProgressThenDoneAndAutomationOnlyAfterKeepingAFile) {
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("k", "k", "k.jpg") + "]}"};
    picker.serve("/media/k=d", {{200, "kept", "image/jpeg"}});
    ASSERT_TRUE(launch_sync(deps));
    // Waits, up to the hang limit, for at least two progress events and one done event.
    for (const auto end = std::chrono::steady_clock::now() + kHangLimit;
         std::chrono::steady_clock::now() < end;) {
        {
            std::lock_guard lock(mutex);
            if (std::ranges::count(events, std::string("sync-progress"),
                                   &std::pair<std::string, std::string>::first) >= 2 &&
                std::ranges::count(events, std::string("sync-done"),
                                   &std::pair<std::string, std::string>::first) == 1)
                break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    // Gives the progress thread time to send its last event, then checks that no second done event
    // arrived.
    std::this_thread::sleep_for(milliseconds(400));
    std::lock_guard lock(mutex);
    EXPECT_EQ(after_backups, 1);
    EXPECT_EQ(
        std::ranges::count(events, std::string("sync-done"), &std::pair<std::string, std::string>::first), 1);
    EXPECT_FALSE(sync->running.load());
    // The first progress event is sent while the run is marked as running.
    EXPECT_NE(events.front().second.find("\"running\":true"), std::string::npos);

    // A second start of nothing new keeps nothing and skips the automation.
}

TEST_F(RunTest, NoAutomationAfterAStoppedAFailedOrAnEmptyRun) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool kept; // whether the run kept a file before it ended
    };
    const std::vector<Case> cases = {
        // Stopped while the second item is asked for: the first one (at least) was kept.
        {"stopped",
         [this] {
             picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("s1", "s1", "s1.jpg") + "," +
                                          picker.item("s2", "s2", "s2.jpg") + "]}"};
             picker.serve("/media/s1=d", {{200, "first", "image/jpeg"}});
             picker.serve("/media/s2=d", {{200, "second", "image/jpeg"}});
             picker.on_media = [this](const std::string& path) {
                 if (path.starts_with("/media/s2"))
                     sync->stop = true;
             };
         },
         true},
        // A file kept on the first page, then the token fails before the second.
        {"failed",
         [this] {
             picker.next_session.tokens = {"next"};
             picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("f1", "f1", "f1.jpg") +
                                              "],\"nextPageToken\":\"next\"}",
                                          "{\"mediaItems\":[" + picker.item("f2", "f2", "f2.jpg") + "]}"};
             picker.serve("/media/f1=d", {{200, "kept", "image/jpeg"}});
             picker.serve("/media/f2=d", {{200, "never", "image/jpeg"}});
             // The token fails once a file is kept, so the refresh before the second page ends the
             // run with an error.
             deps.access = [this]() -> Result<AccessGrant> {
                 if (sync->downloaded.load() > 0)
                     return fail("token refused");
                 return AccessGrant{"tok", api_client(), download_client()};
             };
         },
         true},
        // Every item was kept before: nothing new.
        {"nothing new",
         [this] {
             // The item's id is already indexed, so the run keeps nothing.
             testing::spit(deps.index_file, "z1\n");
             picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("z1", "z1", "z1.jpg") + "]}"};
             picker.serve("/media/z1=d", {{200, "again", "image/jpeg"}});
         },
         false},
    };
    // The index's folder must exist before the "nothing new" case writes the file.
    fs::create_directories(deps.index_file.parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        sync->running = true;
        run_sync_thread(deps);
        EXPECT_EQ(sync->downloaded.load() > 0, c.kept);
        EXPECT_EQ(after_backups, 0);
        {
            std::lock_guard lock(mutex);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().first, "sync-done");
            events.clear();
        }
        picker.on_media = nullptr;
        sync->stop = false;
        sync->downloaded = 0;
        // Clears the stored session, so the next case creates its own instead of resuming this
        // one.
        ASSERT_TRUE(store->save([](Settings& s) {
            s.lastSessionId.clear();
            s.lastPageToken.clear();
        }));
    }
    // The same run, neither stopped nor failed and keeping a file, is followed by the automation.
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("k1", "k1", "k1.jpg") + "]}"};
    picker.serve("/media/k1=d", {{200, "new", "image/jpeg"}});
    deps.access = []() -> Result<AccessGrant> { return AccessGrant{"tok", api_client(), download_client()}; };
    sync->running = true;
    run_sync_thread(deps);
    EXPECT_EQ(after_backups, 1);
}

TEST_F(RunTest, AnExceptionInTheRunEndsItWithItsErrorShownAndTheDoneEvent) {
    // bad_alloc from the access step; the run shows its own "out of memory" text for it.
    deps.access = []() -> Result<AccessGrant> { throw std::bad_alloc(); };
    sync->running = true;
    set_status(*sync, "Selection confirmed. Downloading...");
    run_sync_thread(deps);
    EXPECT_FALSE(sync->running.load());
    EXPECT_EQ(snapshot(*sync).status, "Error: out of memory");
    EXPECT_EQ(after_backups, 0);
    std::lock_guard lock(mutex);
    ASSERT_GE(events.size(), 2u);
    // The done event carries a null payload and comes after the final progress event.
    EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"sync-done", "null"}));
    const auto& last = events[events.size() - 2];
    EXPECT_EQ(last.first, "sync-progress");
    EXPECT_NE(last.second.find(R"("running":false)"), std::string::npos);
    EXPECT_NE(last.second.find("Error: out of memory"), std::string::npos);
}

TEST_F(RunTest, RestoreForgetsOnlyASessionThatIsGone) {
    // No stored session: null without a request.
    auto none = sync_restore(deps);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(picker.requests().empty());

    ASSERT_TRUE(sync_new_session(deps));
    EXPECT_EQ(store->get().lastSessionId, "s1");
    auto alive = sync_restore(deps);
    ASSERT_TRUE(alive && *alive);
    EXPECT_TRUE((*alive)->mediaItemsSet);
    EXPECT_EQ((*alive)->pickerUri, "https://photos.google.com/picker/s1");

    // A server failure keeps the session.
    picker.sessions["s1"].status = 500;
    EXPECT_FALSE(sync_restore(deps));
    EXPECT_EQ(store->get().lastSessionId, "s1");

    // Expired: forgotten.
    picker.sessions["s1"].status = 200;
    // An expireTime in the past makes the session forgotten, with no error.
    picker.sessions["s1"].expire_time = "2001-01-01T00:00:00Z";
    auto expired = sync_restore(deps);
    ASSERT_TRUE(expired);
    EXPECT_FALSE(*expired);
    EXPECT_EQ(store->get().lastSessionId, "");

    // Gone (404): forgotten with the log line.
    set([](Settings& s) {
        s.lastSessionId = "nope";
        s.lastPageToken = "p";
    });
    auto gone = sync_restore(deps);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_EQ(store->get().lastPageToken, "");
    EXPECT_TRUE(has_line(log(), "Previous session unavailable (Picker API error session: 404 Not Found"));
}

TEST_F(RunTest, ANewSessionReplacesTheOldOneAndOpensOnlyHttpsPages) {
    std::vector<std::string> opened;
    // Records the page the new session would open, instead of opening it.
    deps.open_url = [&](const std::string& url) { opened.push_back(url); };
    set([](Settings& s) { s.lastSessionId = "old"; });
    const auto uri = sync_new_session(deps);
    ASSERT_TRUE(uri);
    EXPECT_EQ(*uri, "https://photos.google.com/picker/s1");
    // The old stored session is deleted on the service before the new one is stored.
    EXPECT_EQ(picker.deleted, std::vector<std::string>{"old"});
    EXPECT_EQ(opened, std::vector<std::string>{*uri});
    EXPECT_EQ(store->get().lastSessionId, "s1");

    // A new session is refused while a run is using the stored one.
    sync->running = true;
    const auto refused = sync_new_session(deps);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cannot create a session while a sync is running.");
    sync->running = false;
}

// sync_new_session gives the stored selection up only when the service has said it is gone or not
// picked yet: a failed check (server, token, network) or a picked selection keeps it.
TEST_F(RunTest, ANewSessionKeepsAStoredSelectionItCouldNotCheckOrThatIsPicked) {
    ASSERT_TRUE(sync_new_session(deps));
    ASSERT_EQ(store->get().lastSessionId, "s1");
    set([](Settings& s) { s.lastPageToken = "p"; });
    // Checks that a refusal began with the given text and that nothing changed: same id and token,
    // nothing deleted, no session created.
    const auto kept = [&](const Result<std::string>& refused, const std::string& error_start) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message.rfind(error_start, 0), 0u) << refused.error().message;
        EXPECT_EQ(store->get().lastSessionId, "s1");
        EXPECT_EQ(store->get().lastPageToken, "p");
        EXPECT_TRUE(picker.deleted.empty());
        EXPECT_EQ(created_sessions(), 1);
    };
    // Picked, not downloaded yet.
    kept(sync_new_session(deps), "A picked selection is waiting to be downloaded: download it first.");
    // The service fails.
    picker.sessions["s1"].status = 503;
    kept(sync_new_session(deps),
         "The stored selection could not be checked, it is kept: Picker API error session: 503");
    picker.sessions["s1"].status = 200;
    // No token.
    const auto access = deps.access;
    deps.access = []() -> Result<AccessGrant> { return fail("Token refresh failed"); };
    kept(sync_new_session(deps), "Token refresh failed");
    deps.access = access;
    // No network: nothing listens there.
    Endpoints unreachable = picker.endpoints();
    unreachable.picker_base = "http://127.0.0.1:9";
    set_endpoints(unreachable);
    kept(sync_new_session(deps), "The stored selection could not be checked, it is kept: ");
    set_endpoints(picker.endpoints());

    // Not picked yet: replaced. Picked but expired: replaced.
    picker.sessions["s1"].items_set = {false};
    ASSERT_TRUE(sync_new_session(deps));
    EXPECT_EQ(picker.deleted, std::vector<std::string>{"s1"});
    EXPECT_EQ(store->get().lastSessionId, "s2");
    // Picked but expired also counts as gone, so s2 is replaced by s3.
    picker.sessions["s2"].expire_time = "2001-01-01T00:00:00Z";
    ASSERT_TRUE(sync_new_session(deps));
    EXPECT_EQ(picker.deleted, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(store->get().lastSessionId, "s3");
}

// The status says the run waits for the picking only while it polls an unpicked session: never while
// it lists or downloads, between two pages included.
TEST_F(RunTest, TheStatusSaysWaitingOnlyWhileTheRunPollsTheSession) {
    picker.next_session.items_set = {false, true};
    picker.next_session.tokens = {"t2"};
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("w1", "w1", "w1.jpg") +
                                     "],\"nextPageToken\":\"t2\"}",
                                 "{\"mediaItems\":[" + picker.item("w2", "w2", "w2.jpg") + "]}"};
    std::vector<SyncStatus> polling, downloading;
    // Snapshots the status at each poll wait, and the handler below snapshots it at each media
    // fetch.
    deps.sleep = [&](milliseconds) { polling.push_back(snapshot(*sync)); };
    picker.on_media = [&](const std::string&) { downloading.push_back(snapshot(*sync)); };
    picker.serve("/media/w1=d", {{200, "one", "image/jpeg"}});
    picker.serve("/media/w2=d", {{200, "two", "image/jpeg"}});
    ASSERT_TRUE(run_sync(deps));
    ASSERT_EQ(polling.size(), 1u);
    EXPECT_TRUE(polling[0].waiting);
    EXPECT_EQ(polling[0].pickerUri, "https://photos.google.com/picker/s1");
    ASSERT_EQ(downloading.size(), 2u);
    for (const SyncStatus& status : downloading) {
        EXPECT_FALSE(status.waiting);
        EXPECT_EQ(status.status, "Selection confirmed. Downloading...");
        EXPECT_EQ(status.pickerUri, "https://photos.google.com/picker/s1");
    }
    // The second page is listed after the first one is all handled: not waiting either.
    EXPECT_EQ(downloading[1].total, 2u);
    EXPECT_FALSE(snapshot(*sync).waiting);
    EXPECT_NE(dump_compact(sync_status_json(polling[0])).find(R"("failedItems":0,"waiting":true})"),
              std::string::npos);

    // A run that ends with an error while it waits clears the flag too.
    picker.next_session.items_set = {false};
    int polls = 0;
    // The second poll wait makes the session fail, so the run ends with an error while it is still
    // waiting.
    deps.sleep = [&](milliseconds) {
        if (++polls == 2)
            picker.sessions["s2"].status = 500;
    };
    EXPECT_FALSE(run_sync(deps));
    EXPECT_FALSE(snapshot(*sync).waiting);
}

// A pause inside a run holds the next download until the resume; the progress events say paused.
TEST_F(RunTest, APauseInsideARunHoldsTheNextItemUntilTheResume) {
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("q1", "q1", "q1.jpg") + "," +
                                 picker.item("q2", "q2", "q2.jpg") + "]}"};
    picker.serve("/media/q1=d", {{200, "first", "image/jpeg"}});
    picker.serve("/media/q2=d", {{200, "second", "image/jpeg"}});
    picker.on_media = [this](const std::string& path) {
        if (path == "/media/q1=d")
            pause_sync(*sync, true);
    };
    const auto progress_count = [this] {
        std::lock_guard lock(mutex);
        return std::ranges::count(events, std::string("sync-progress"),
                                  &std::pair<std::string, std::string>::first);
    };
    const auto wait_for = [](const std::function<bool()>& done) { return wait_until(done); };
    ASSERT_TRUE(launch_sync(deps));
    // The first item comes in; the run then stays paused over several progress events.
    ASSERT_TRUE(wait_for([&] { return sync->downloaded.load() == 1; }));
    const auto seen = progress_count();
    // Progress events keep coming while paused: three more prove the run is held, not finished.
    ASSERT_TRUE(wait_for([&] { return progress_count() >= seen + 3; }));
    EXPECT_TRUE(sync->running.load());
    EXPECT_EQ(media_requests("/media/q2"), 0u);
    {
        std::lock_guard lock(mutex);
        EXPECT_NE(events.back().second.find(R"("running":true,"paused":true)"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(backup("2023/05/q2.jpg")));

    pause_sync(*sync, false);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(mutex);
        return !events.empty() && events.back().first == "sync-done";
    }));
    EXPECT_EQ(testing::slurp(backup("2023/05/q2.jpg")), "second");
    EXPECT_EQ(sync->downloaded.load(), 2u);
    EXPECT_FALSE(sync->paused.load());
    const auto lines = [&] {
        std::vector<std::string> all;
        std::lock_guard lock(mutex);
        for (const auto& [event, payload] : events)
            if (event == "sync-progress") {
                const json parsed = json::parse(payload);
                // Each progress payload is a JSON array whose second element lists the log lines.
                for (const auto& line : parsed[1])
                    all.push_back(line.get<std::string>());
            }
        return all;
    }();
    EXPECT_TRUE(has_line(lines, "Sync paused"));
    EXPECT_TRUE(has_line(lines, "Sync resumed"));
    EXPECT_TRUE(has_line(lines, "Sync finished"));
}

TEST_F(RunTest, ResetIndexSetsTheFileAside) {
    const fs::path index = root / "data" / "sync-index.txt";
    // An absent index needs no reset, and nothing is created for it.
    EXPECT_EQ(reset_index(index).value(), "Index already empty");
    EXPECT_FALSE(fs::exists(index));
    fs::create_directories(index.parent_path());
    testing::spit(index, "a\n");
    const auto done = reset_index(index);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->starts_with("Index reset (old one kept: "));
    // The index is moved aside under another name, not deleted.
    EXPECT_FALSE(fs::exists(index));
}

TEST_F(RunTest, ResetIndexNeverReplacesAnOlderCopy) {
    const fs::path index = root / "data" / "sync-index.txt";
    fs::create_directories(index.parent_path());
    std::size_t copies = 0;
    for (int i = 0; i < 3; ++i) {
        testing::spit(index, "run " + std::to_string(i) + "\n");
        ASSERT_TRUE(reset_index(index));
    }
    std::set<std::string> kept;
    // The index itself was moved away each time, so the only files left in the folder are the
    // copies.
    for (const auto& e : fs::directory_iterator(index.parent_path())) {
        ++copies;
        kept.insert(testing::slurp(e.path()));
    }
    // Three resets within a second or two: three copies, each with its own content.
    EXPECT_EQ(copies, 3u);
    EXPECT_EQ(kept, (std::set<std::string>{"run 0\n", "run 1\n", "run 2\n"}));
}

TEST(SyncLog, KeepsTheNewest5000Lines) {
    Sync sync;
    for (int i = 0; i < 5001; ++i)
        push_log(sync, "line " + std::to_string(i));
    const auto lines = take_pending(sync);
    ASSERT_EQ(lines.size(), 5000u);
    // Each line carries a prefix, hence the check on the line's end only.
    EXPECT_TRUE(lines.front().ends_with(" line 1"));
    EXPECT_TRUE(take_pending(sync).empty());
}

TEST(SyncCommands, PauseAndStopOnlyWhileRunning) {
    Sync sync;
    UI_ENGLISH = true;
    // Not running: pause and stop are ignored and log nothing.
    pause_sync(sync, true);
    stop_sync(sync);
    EXPECT_FALSE(sync.paused.load());
    EXPECT_FALSE(sync.stop.load());
    sync.running = true;
    pause_sync(sync, true);
    // A second pause while paused adds no line, so only two lines are pending.
    pause_sync(sync, true);
    stop_sync(sync);
    const auto lines = take_pending(sync);
    UI_ENGLISH = false;
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" Sync paused"));
    EXPECT_TRUE(lines[1].ends_with(" Stopping..."));
    EXPECT_TRUE(sync.stop.load());
    // The stop clears the pause, so a paused run can end.
    EXPECT_FALSE(sync.paused.load());
}

} // namespace
} // namespace velmora::testing
