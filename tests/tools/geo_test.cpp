// The photo positions: the month of a point, the JSON form, the scan through the tool runner, a
// stopped scan, and the cached answer.
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>

#include "core/lang.h"
#include "support/event_recorder.h"
#include "support/gps_fixture.h"
#include "support/test_support.h"
#include "tools/geo.h"
#include "tools/tools.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace velmora::testing;

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    spit(file, bytes);
}

std::string paris_jpeg() {
    return jpeg_with_exif(gps_tiff(paris_gps()));
}

ino_t inode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
}

TEST(GeoMonth, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"2023/07/a.jpg", "2023-07"},
        {"2023/13/a.jpg", "2023-13"}, // not limited to real months
        {"2023/00/a.jpg", "2023-00"},
        {"2023/07/x/y/a.jpg", "2023-07"}, // deeper paths count
        {"2023/07/", "2023-07"},
        {"2023/07.jpg", ""},  // two parts
        {"2023/07", ""},      // two parts
        {"2023/7/a.jpg", ""}, // one digit
        {"2023/007/a.jpg", ""},
        {"202a/07/a.jpg", ""},
        {"12023/07/a.jpg", ""},
        {"023/07/a.jpg", ""},
        {"2023//07/a.jpg", ""},
        {"2023/0\xC2\xB2/a.jpg", ""},
        {"unknown/a.jpg", ""},
        {"a.jpg", ""},
        {"", ""},
    };
    for (const auto& [key, month] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(geo_month(key), month);
        EXPECT_EQ(looks_dated(key), std::string(month) != "");
    }
}

TEST(GeoJson, CompactSortedShortestNumbers) {
    GeoScanResult result;
    result.points = {{45.0, 1e-7, "2023-07", "2023/07/a.jpg"},
                     {48.8566, -2.3508333333333336, "", "vacances/\xC3\xA9t\xC3\xA9 \"1\".heic"},
                     {-90.0, 1e21, "", "b.png"}};
    result.scanned = 12;
    result.scanned_at = "2026-05-01T10:00:00+02:00";
    result.root = "/home/a/Photos";
    EXPECT_EQ(geo_result_text(result),
              R"({"points":[{"lat":45.0,"lon":1e-7,"m":"2023-07","p":"2023/07/a.jpg"},)"
              R"({"lat":48.8566,"lon":-2.3508333333333336,"m":"","p":"vacances/été \"1\".heic"},)"
              R"({"lat":-90.0,"lon":1e21,"m":"","p":"b.png"}],"root":"/home/a/Photos","scanned":12,)"
              R"("scannedAt":"2026-05-01T10:00:00+02:00"})");
    // Written again from its parsed form, the text comes back unchanged.
    EXPECT_EQ(geo_json_text(json::parse(geo_result_text(result))), geo_result_text(result));
    // A stopped scan says so last, still in key order.
    result.stopped = true;
    EXPECT_TRUE(
        geo_result_text(result).ends_with(R"("scannedAt":"2026-05-01T10:00:00+02:00","stopped":true})"));
    EXPECT_EQ(geo_json_text(json::parse(geo_result_text(result))), geo_result_text(result));
}

// The file is read as the scan writes it, into records of its points: the same value comes back
// with its keys sorted; anything else (another value, a member missing, twice or unknown, text that
// is not JSON) answers null.
TEST(GeoCached, AnswersTheScansFormSortedOrNull) {
    TempDir config;
    EXPECT_EQ(geo_cached_text(config.path()), "null");
    const fs::path file = config / std::string(kGeoCacheName);
    const std::string tail = R"(,"root":"/b","scanned":3,"scannedAt":"t"})";
    const std::pair<std::string, std::string> cases[] = {
        {R"({ "scannedAt": "t", "scanned": 3, "root": "/b",
              "points": [ {"p": "2023/07/é.jpg", "m": "2023-07", "lon": 2.5, "lat": 1e-07} ] })",
         R"({"points":[{"lat":1e-7,"lon":2.5,"m":"2023-07","p":"2023/07/é.jpg"}])" + tail},
        {R"({"points":[{"lat":45,"lon":-3,"m":"","p":"a.jpg"},{"lat":1.5,"lon":0.5,"m":"","p":"b.jpg"}])" +
             tail,
         R"({"points":[{"lat":45.0,"lon":-3.0,"m":"","p":"a.jpg"},{"lat":1.5,"lon":0.5,"m":"","p":"b.jpg"}])" +
             tail},
        {R"({"points":[{"lat":1e999,"lon":0.5,"m":"","p":"b.jpg"}])" + tail, "null"},
        {R"({"points":[])" + tail.substr(0, tail.size() - 1) + R"(,"stopped":true})",
         R"({"points":[])" + tail.substr(0, tail.size() - 1) + R"(,"stopped":true})"},
        {R"({"points":[]})" + tail, "null"},
        {R"({"scanned":0,"points":[]})", "null"},
        {R"({"points":[{"lat":1,"lon":2,"m":""}])" + tail, "null"},
        {R"({"points":[{"lat":1,"lon":2,"m":"","p":"a","x":1}])" + tail, "null"},
        {R"({"points":[{"lat":1,"lat":1,"lon":2,"m":"","p":"a"}])" + tail, "null"},
        {R"({"points":[{"lat":"1","lon":2,"m":"","p":"a"}])" + tail, "null"},
        {R"({"points":[],"points":[])" + tail, "null"},
        {R"({"points":[],"extra":1)" + tail, "null"},
        {R"({"points":[],"root":"/b","scanned":-1,"scannedAt":"t"})", "null"},
        {R"({"points":[])" + tail + "{}", "null"},
        {R"([1, 2.5, {"b": 1, "a": "é"}])", "null"},
        {"42", "null"},
        {"", "null"},
        {"{\"points\":[", "null"},
        {"\"\xFF\xFE\"", "null"},
        {"\xEF\xBB\xBF{}", "null"},
    };
    for (const auto& [content, answer] : cases) {
        SCOPED_TRACE(content);
        spit(file, content);
        EXPECT_EQ(geo_cached_text(config.path()), answer);
    }
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(geo_cached_text(config.path()), "null");
}

TEST(GeoCached, PositionsOfFilesNoLongerInTheBackupAreNeitherAnsweredNorCounted) {
    TempDir config;
    TempDir backup;
    TempDir outside;
    write_file(backup / "2023/07/a.jpg", "x");
    write_file(backup / "2023/07/b.jpg", "x");
    write_file(backup / "unknown/e.jpg", "x");
    write_file(backup / "top.jpg", "x");
    write_file(outside / "2023/08/f.jpg", "x");
    write_file(outside / "g.jpg", "x");
    fs::create_directories(backup / "2023/09/h.jpg");
    // Links lead nowhere, even to real photos: a folder link and a file link.
    fs::create_directory_symlink(outside / "2023/08", backup / "2023/08");
    fs::create_symlink(outside / "g.jpg", backup / "2023/07/g.jpg");
    // b.jpg was set aside by the duplicates tool after the scan.
    write_file(backup / "_doublons/2023/07/b.jpg", slurp(backup / "2023/07/b.jpg"));
    fs::remove(backup / "2023/07/b.jpg");

    struct Case {
        std::string key;
        bool kept;
    };
    const Case cases[] = {
        {"2023/07/a.jpg", true},   {"2023/07/b.jpg", false},    {"unknown/e.jpg", true},
        {"top.jpg", true},         {"2023/08/f.jpg", false},    {"2023/07/g.jpg", false},
        {"2023/09/h.jpg", false},  {"2024/01/gone.jpg", false}, {"2023/07/../07/a.jpg", false},
        {"2023//07/a.jpg", false}, {"./top.jpg", false},        {"", false},
        {"2023/07/a.jpg/", false}, {"unknown/e.jpg", true},
    };
    json cache = {
        {"root", backup.path().string()}, {"scanned", 55}, {"scannedAt", "2026-05-01T10:00:00+02:00"}};
    json expected_points = json::array();
    json& points = cache["points"] = json::array();
    std::uint64_t dropped = 0;
    for (const Case& c : cases) {
        const json point = {{"lat", 48.5}, {"lon", 2.5}, {"m", ""}, {"p", c.key}};
        points.push_back(point);
        if (c.kept)
            expected_points.push_back(point);
        else
            ++dropped;
    }
    spit(config / std::string(kGeoCacheName), cache.dump());

    json expected = cache;
    expected["points"] = expected_points;
    expected["scanned"] = 55 - dropped;
    EXPECT_EQ(geo_cached_text(config.path(), backup.path()), geo_json_text(expected));
    // The file is left as it was; without the check every point comes back.
    EXPECT_EQ(geo_cached_text(config.path()), geo_json_text(cache));

    // A backup folder that cannot be opened (an unplugged drive) checks nothing.
    EXPECT_EQ(geo_cached_text(config.path(), backup / "absent"), geo_json_text(cache));
    // A scanned count smaller than what went stays well formed.
    const std::string end = R"(],"root":"/b","scanned":0,"scannedAt":"t"})";
    spit(
        config / std::string(kGeoCacheName),
        R"({"points":[{"lat":1.0,"lon":2.0,"m":"","p":"gone.jpg"},{"lat":1.0,"lon":2.0,"m":"","p":"top.jpg"})" +
            end);
    EXPECT_EQ(geo_cached_text(config.path(), backup.path()),
              R"({"points":[{"lat":1.0,"lon":2.0,"m":"","p":"top.jpg"})" + end);
    // Many points of one folder: the folder is listed once, with the same answer.
    json many = cache;
    json many_expected = cache;
    many["points"] = json::array();
    many_expected["points"] = json::array();
    for (int i = 0; i < 40; ++i) {
        const std::string key = i % 2 == 0 ? "2023/07/a.jpg" : "2023/07/x" + std::to_string(i) + ".jpg";
        const json point = {{"lat", 48.5}, {"lon", 2.5}, {"m", "2023-07"}, {"p", key}};
        many["points"].push_back(point);
        if (i % 2 == 0)
            many_expected["points"].push_back(point);
    }
    many["points"].push_back(json{{"lat", 48.5}, {"lon", 2.5}, {"m", "2023-07"}, {"p", "2023/07/g.jpg"}});
    many_expected["scanned"] = 55 - 21;
    spit(config / std::string(kGeoCacheName), many.dump());
    EXPECT_EQ(geo_cached_text(config.path(), backup.path()), geo_json_text(many_expected));
    fs::remove(config / std::string(kGeoCacheName));
    EXPECT_EQ(geo_cached_text(config.path(), backup.path()), "null");
}

class GeoScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        Settings settings;
        settings.downloadDir = backup.path().string();
        env.store = std::make_shared<Store>(settings);
        env.emit = EventRecorder::emitter(recorder);
        env.allow_asset_folder = [this](const fs::path& folder) -> Result<void> {
            allowed.push_back(folder);
            return fail("refused");
        };
    }

    TempDir backup;
    TempDir config;
    TempDir data;
    ScopedEnv config_env{"VELMORA_CONFIG_DIR", (config / "Velmora2").string()};
    ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    std::vector<fs::path> allowed;
    ToolEnv env;
    Tools tools;
};

TEST_F(GeoScanTest, ThroughTheRunnerResultAndCacheAreOneText) {
    const std::string south_west =
        png_with_exif(gps_tiff({gps_ref(1, "S"), gps_dms(2, {{10, 1}, {30, 1}, {0, 1}}), gps_ref(3, "W"),
                                gps_dms(4, {{20, 1}, {15, 1}, {0, 1}})}));
    write_file(backup / "2023/07/a.jpg", paris_jpeg());
    write_file(backup / "2023/13/deep/b.png", south_west);
    write_file(backup / "unknown/c.jpg", jpeg_with_exif(gps_tiff({})));
    write_file(backup / "2024/01/e.webp", webp_with_exif(gps_tiff({gps_dms(2, {{48, 1}, {51, 1}, {0, 0}}),
                                                                   gps_dms(4, {{2, 1}, {0, 1}, {0, 1}})})));
    write_file(backup / "2023/07/notes.txt", "x");
    write_file(backup / "2023/07/clip.mp4", paris_jpeg());
    write_file(backup / "vignettes/2023/07/a.jpg", paris_jpeg());

    ASSERT_TRUE(start_tool(tools, env, "geo_scan", nullptr));
    const RecordedEvent done = recorder->wait_for("tool-done");
    ASSERT_TRUE(done.payload.contains("result")) << done.raw;
    const json& result = done.payload["result"];
    EXPECT_EQ(result["scanned"], 4);
    EXPECT_EQ(result["root"], backup.path().string());
    EXPECT_TRUE(std::regex_match(
        result["scannedAt"].get<std::string>(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)")))
        << result["scannedAt"];
    std::map<std::string, json> by_key;
    for (const json& point : result["points"])
        by_key[point["p"].get<std::string>()] = point;
    ASSERT_EQ(by_key.size(), 2u) << done.raw;
    EXPECT_EQ(by_key["2023/07/a.jpg"]["m"], "2023-07");
    EXPECT_NEAR(by_key["2023/07/a.jpg"]["lat"].get<double>(), 48.856666666666666, 1e-12);
    EXPECT_EQ(by_key["2023/13/deep/b.png"]["m"], "2023-13");
    EXPECT_EQ(by_key["2023/13/deep/b.png"]["lat"].get<double>(), -10.5);
    EXPECT_EQ(by_key["2023/13/deep/b.png"]["lon"].get<double>(), -20.25);

    // The cache file holds exactly the text of the result, and geo_cached answers it unchanged.
    const std::string cache = slurp(config / "Velmora2" / std::string(kGeoCacheName));
    EXPECT_EQ(done.raw, R"({"name":"geo_scan","result":)" + cache + "}");
    EXPECT_EQ(geo_cached_text(config / "Velmora2"), cache);
    // The backup folder was offered to the asset scope; its refusal changed nothing.
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0], backup.path());
}

TEST_F(GeoScanTest, WithoutABackupFolderTheRunnerRefuses) {
    Settings settings;
    env.store = std::make_shared<Store>(settings);
    const auto refused = start_tool(tools, env, "geo_scan", nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Choose a backup folder first.");
}

TEST(GeoScan, AStoppedScanKeepsThePreviousFileAndACompleteOneReplacesItWhole) {
    TempDir backup;
    TempDir config;
    for (int i = 0; i < 6; ++i)
        write_file(backup / ("2023/07/" + std::to_string(i) + ".jpg"), paris_jpeg());
    const fs::path file = config / std::string(kGeoCacheName);
    const std::string previous =
        R"({"points":[],"root":"/old","scanned":1,"scannedAt":"2020-01-01T00:00:00+00:00"})";
    spit(file, previous);
    tbb::task_arena arena;

    // Stopped: the partial result is answered (the walk ends at the stop, before its first folder),
    // the file stays as it was.
    JobState stopped;
    stopped.stop = true;
    const json partial = json::parse(run_geo_scan(arena, backup.path(), stopped, config.path(), {}));
    EXPECT_EQ(partial["scanned"], 0);
    EXPECT_EQ(partial["stopped"], true);
    EXPECT_EQ(stopped.total.load(), 0u);
    EXPECT_TRUE(partial["points"].empty());
    EXPECT_EQ(slurp(file), previous);
    EXPECT_EQ(stopped.done.load(), 0u);

    // Complete: the file is replaced by a new one (renamed over it, never rewritten in place, so a
    // reader meanwhile sees the old or the new text whole) and no temporary file is left.
    const ino_t before = inode_of(file);
    JobState job;
    const std::string text = run_geo_scan(arena, backup.path(), job, config.path(), {});
    EXPECT_EQ(json::parse(text)["points"].size(), 6u);
    EXPECT_EQ(job.done.load(), 6u);
    EXPECT_EQ(job.total.load(), 6u);
    EXPECT_EQ(slurp(file), text);
    EXPECT_NE(inode_of(file), before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::string(kGeoCacheName)});
}

// What stands at the file's name and does not read as a scan (text that is not JSON, another value,
// a file past its bound, a folder) is set aside whole before a complete scan writes its own; a
// result past the bound is never written, and the file there stays.
TEST(GeoScan, AFileThatDoesNotReadIsSetAsideAndAResultPastTheBoundIsNotWritten) {
    TempDir backup;
    write_file(backup / "2023/07/a.jpg", paris_jpeg());
    tbb::task_arena arena;
    enum class Kind { text, value, past_bound, folder };
    for (const Kind kind : {Kind::text, Kind::value, Kind::past_bound, Kind::folder}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir config;
        const fs::path file = config / std::string(kGeoCacheName);
        if (kind == Kind::text)
            spit(file, "{\"points\":[");
        if (kind == Kind::value)
            spit(file, "[1,2]");
        if (kind == Kind::past_bound) {
            spit(file, R"({"points":[],"root":"/b","scanned":1,"scannedAt":"t"})");
            fs::resize_file(file, kGeoCacheMaxBytes + 1);
        }
        if (kind == Kind::folder)
            fs::create_directory(file);
        JobState job;
        const std::string text = run_geo_scan(arena, backup.path(), job, config.path(), {});
        EXPECT_EQ(slurp(file), text);
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(config.path()))
            if (entry.path().filename().string().starts_with(std::string(kGeoCacheName) + ".bad-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        if (kind == Kind::past_bound) {
            EXPECT_EQ(fs::file_size(aside[0]), kGeoCacheMaxBytes + 1);
        }
    }

    // A scan whose result is past the bound (keys of 1 MiB) keeps the previous file.
    TempDir config;
    const fs::path file = config / std::string(kGeoCacheName);
    const std::string previous = R"({"points":[],"root":"/old","scanned":0,"scannedAt":"t"})";
    spit(file, previous);
    const std::size_t photos = kGeoCacheMaxBytes / (1 << 20) + 1;
    for (std::size_t i = 0; i < photos; ++i)
        write_file(backup / ("2023/08/" + std::to_string(i) + ".jpg"), "x");
    JobState job;
    const std::string text = run_geo_scan(
        arena, backup.path(), job, config.path(), {}, [](const fs::path& photo, const fs::path&) {
            return GeoPoint{1.0, 2.0, "", photo.filename().string() + std::string(1 << 20, 'k')};
        });
    EXPECT_GT(text.size(), kGeoCacheMaxBytes);
    EXPECT_EQ(slurp(file), previous);
    const std::vector<std::string> lines = job.take_log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(kGeoCacheName)), std::string::npos) << lines[0];
}

TEST(GeoScan, AScanStoppedHalfwayAnswersThePhotosItReadAndThatItStopped) {
    TempDir backup;
    TempDir config;
    for (int i = 0; i < 6; ++i)
        write_file(backup / ("2023/07/" + std::to_string(i) + ".jpg"), paris_jpeg());
    tbb::task_arena one_worker(1);
    JobState job;
    int reads = 0;
    // The third photo read asks the scan to stop: the other three are never read.
    const PhotoLocationReader stop_after_three = [&](const fs::path& photo, const fs::path& root) {
        auto point = read_photo_location(photo, root);
        if (++reads == 3)
            job.stop = true;
        return point;
    };
    const json partial =
        json::parse(run_geo_scan(one_worker, backup.path(), job, config.path(), {}, stop_after_three));
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(partial["scanned"], 3);
    EXPECT_EQ(partial["stopped"], true);
    EXPECT_EQ(partial["points"].size(), 3u);
    EXPECT_EQ(job.total.load(), 6u);
    EXPECT_EQ(job.done.load(), 3u);
    EXPECT_FALSE(fs::exists(config / std::string(kGeoCacheName)));

    // A whole scan says nothing of a stop, so the file's form is unchanged.
    JobState whole;
    const json complete = json::parse(run_geo_scan(one_worker, backup.path(), whole, config.path(), {}));
    EXPECT_EQ(complete["scanned"], 6);
    EXPECT_FALSE(complete.contains("stopped"));
}

// Whether a scan stopped is decided by the photos it read, not by a stop that came too late: a stop
// asked once the last photo was read leaves nothing unread, and the scan is a whole one.
TEST(GeoScan, AStopAfterTheLastPhotoWasReadAnswersAWholeScan) {
    TempDir backup;
    TempDir config;
    for (int i = 0; i < 6; ++i)
        write_file(backup / ("2023/07/" + std::to_string(i) + ".jpg"), paris_jpeg());
    const fs::path file = config / std::string(kGeoCacheName);
    spit(file, R"({"points":[],"root":"/old","scanned":1,"scannedAt":"2020-01-01T00:00:00+00:00"})");
    tbb::task_arena one_worker(1);
    JobState job;
    int reads = 0;
    const PhotoLocationReader stop_at_the_last = [&](const fs::path& photo, const fs::path& root) {
        auto point = read_photo_location(photo, root);
        if (++reads == 6)
            job.stop = true;
        return point;
    };
    const std::string text =
        run_geo_scan(one_worker, backup.path(), job, config.path(), {}, stop_at_the_last);
    const json result = json::parse(text);
    EXPECT_EQ(reads, 6);
    EXPECT_EQ(result["scanned"], 6);
    EXPECT_EQ(result["points"].size(), 6u);
    EXPECT_FALSE(result.contains("stopped")) << text;
    // Written as a whole scan writes it: the file holds the answer's very text.
    EXPECT_EQ(slurp(file), text);
}

TEST(GeoScan, AMissingConfigurationFolderIsCreated) {
    TempDir backup;
    TempDir config;
    write_file(backup / "a.jpg", paris_jpeg());
    tbb::task_arena arena;
    JobState job;
    const std::string text = run_geo_scan(arena, backup.path(), job, config / "new/Velmora2", {});
    EXPECT_EQ(slurp(config / "new/Velmora2" / std::string(kGeoCacheName)), text);
    EXPECT_EQ(json::parse(text)["points"][0]["m"], "");
}

} // namespace
} // namespace velmora
