// The tool runner with a recording emitter, and the missing-thumbnail and indexing tools on small
// generated backups.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <vips/vips8>

#include "core/endpoints.h"
#include "core/job.h"
#include "core/lang.h"
#include "media/thumbnails.h"
#include "support/event_recorder.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "tools/integrity.h"
#include "tools/job_pool.h"
#include "tools/tools.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

using Event = testing::RecordedEvent;

struct Recorder : testing::EventRecorder {
    // Waits for the n-th "tool-done" (1-based) and returns its payload.
    json wait_done(size_t n = 1) { return wait_for("tool-done", n).payload; }
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        for (const auto& e : copy())
            if (e.name == "tool-progress")
                for (const auto& line : e.payload[1])
                    result.push_back(line.get<std::string>().substr(9));
        return result;
    }
    // The log lines once at least n have arrived: the progress thread may send the last ones just
    // after the done event. Gives up after 10 s with what it has.
    std::vector<std::string> lines_at_least(std::size_t n) {
        for (int i = 0; i < 1000; ++i) {
            if (auto got = lines(); got.size() >= n)
                return got;
            std::this_thread::sleep_for(10ms);
        }
        return lines();
    }
};

// The job status of the last "tool-progress" before the n-th "tool-done" (1-based).
json last_progress_before_done(const std::vector<Event>& events, std::size_t n = 1) {
    json last;
    std::size_t seen = 0;
    for (const Event& e : events) {
        if (e.name == "tool-done" && ++seen == n)
            return last;
        if (e.name == "tool-progress")
            last = e.payload[0];
    }
    return json();
}

void write_jpeg(const fs::path& file, int width) {
    static const bool ready = VIPS_INIT("velmora-test") == 0;
    ASSERT_TRUE(ready);
    fs::create_directories(file.parent_path());
    vips::VImage::black(width, 8, vips::VImage::option()->set("bands", 3))
        .linear(1.0, 90.0)
        .cast(VIPS_FORMAT_UCHAR)
        .jpegsave(file.c_str());
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testing::spit(file, text);
}

class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        Settings settings;
        settings.downloadDir = backup.path().string();
        store = std::make_shared<Store>(settings);
        env.store = store;
        env.emit = testing::EventRecorder::emitter(recorder);
        env.busy_reason = [this]() -> std::optional<std::string> { return busy; };
        env.index_file = data.path() / "sync-index.txt";
    }

    Result<void> start(const std::string& name) { return start_tool(tools, env, name, nullptr); }

    TempDir backup;
    TempDir data;
    ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    std::shared_ptr<Store> store;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::optional<std::string> busy;
    ToolEnv env;
    Tools tools;
};

// A name no tool has is refused before the job slot holds it: no job, no event, and the name shown
// only by its start, however long it is.
TEST_F(ToolsTest, AnUnknownToolIsRefusedBeforeAnythingIsStored) {
    const std::string shown(64, 'n');
    struct Case {
        std::string name;
        bool english;
        std::string refusal;
    };
    const Case cases[] = {
        {"frobnicate", true, "unknown tool: frobnicate"},
        {"autre", false, "outil inconnu : autre"},
        {"Mirror", true, "unknown tool: Mirror"},
        {"", true, "unknown tool: "},
        {std::string(10 << 20, 'n'), true, "unknown tool: " + shown + "…"},
        {std::string(63, 'n') + "é", false, "outil inconnu : " + std::string(63, 'n') + "…"},
    };
    // Refused first, whatever else would refuse the start.
    busy = "A sync is running.";
    ScopedEnv config_env{"VELMORA_CONFIG_DIR", data.path().string()};
    ASSERT_TRUE(store->save([](Settings& s) { s.downloadDir.clear(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        UI_ENGLISH = c.english;
        auto result = start(c.name);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.refusal);
        EXPECT_EQ(tools.job->snapshot(), JobStatus{});
    }
    EXPECT_TRUE(recorder->copy().empty());
}

TEST_F(ToolsTest, AFailedToolEndsWithItsErrorAfterAFinalProgress) {
    // No mirror folder chosen: the mirror ends at once with its error.
    ASSERT_TRUE(start("mirror"));
    EXPECT_EQ(tools.job->snapshot().name, "mirror");
    const json done = recorder->wait_done();
    EXPECT_EQ(dump_compact(done), R"({"error":"Choose the mirror folder first.","name":"mirror"})");

    // Once tool-done is out, a new start is accepted at once.
    UI_ENGLISH = false;
    ASSERT_TRUE(start("mirror"));
    EXPECT_EQ(dump_compact(recorder->wait_done(2)),
              R"({"error":"Choisissez d'abord le dossier miroir.","name":"mirror"})");

    // Nothing of a job follows its done event.
    const auto events = recorder->copy();
    EXPECT_EQ(events.back().name, "tool-done");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "tool-progress");
    const auto first_done =
        std::find_if(events.begin(), events.end(), [](const Event& e) { return e.name == "tool-done"; });
    ASSERT_NE(first_done, events.begin());
    const Event& before = *(first_done - 1);
    EXPECT_EQ(before.name, "tool-progress");
    EXPECT_EQ(before.payload[0]["running"], false);
    EXPECT_EQ(before.payload[0]["name"], "mirror");
    const Event& last_progress = *(events.end() - 2);
    EXPECT_EQ(last_progress.name, "tool-progress");
    EXPECT_EQ(last_progress.payload[0]["running"], false);
}

TEST_F(ToolsTest, StartRefusalsComeInTheirOrder) {
    struct Case {
        const char* name;
        bool busy;
        const char* backup; // "ok", "none" or "file"
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"thumbs_missing", true, "none", "A sync is running."},
        {"index_existing", true, "ok", "A sync is running."},
        {"integrity_apply", true, "ok", "A sync is running."},
        {"duplicates_resolve", true, "ok", "A sync is running."},
        {"geo_scan", true, "ok", std::nullopt},
        {"mirror", false, "none", "Choose a backup folder first."},
        {"frobnicate", true, "none", "unknown tool: frobnicate"},
        {"integrity_check", false, "file", "Backup folder not found: PLAIN (drive unplugged?)"},
        {"ffmpeg_install", true, "none", std::nullopt},
        {"map_relief_install", false, "none", std::nullopt},
    };
    const fs::path a_file = data.path() / "plain.txt";
    write_text(a_file, "x");
    // The two installers read the download manifest: a stand-in that publishes nothing.
    testing::TestServer stand_in;
    stand_in.server.Get("/downloads/version.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    stand_in.start();
    Endpoints ends = default_endpoints();
    ends.update_base = stand_in.url("");
    ends.allow_loopback_http = true;
    set_endpoints(ends);
    struct Restore {
        ~Restore() { set_endpoints(default_endpoints()); }
    } restore;
    size_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        busy = c.busy ? std::optional<std::string>("A sync is running.") : std::nullopt;
        store->save([&](Settings& s) {
            s.downloadDir = std::string(c.backup) == "ok"     ? backup.path().string()
                            : std::string(c.backup) == "file" ? a_file.string()
                                                              : "";
        });
        auto result = start(c.name);
        if (c.refusal) {
            ASSERT_FALSE(result);
            std::string refusal = *c.refusal;
            if (const auto at = refusal.find("PLAIN"); at != std::string::npos)
                refusal.replace(at, 5, a_file.string());
            EXPECT_EQ(result.error().message, refusal);
            EXPECT_FALSE(tools.job->running.load());
        } else {
            ASSERT_TRUE(result) << result.error().message;
            const json done = recorder->wait_done(++started);
            if (std::string(c.name) == "ffmpeg_install") {
                EXPECT_EQ(done["error"],
                          "Video support not published (version.json has no ffmpegLinux field)");
            }
        }
    }
}

TEST_F(ToolsTest, ARunningToolIsLeftUntouchedByASecondStart) {
    ASSERT_TRUE(tools.job->begin("mirror"));
    tools.job->set_status("copying");
    tools.job->done = 3;
    auto result = start("thumbs_missing");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "A tool is already running");
    EXPECT_EQ(tools.job->snapshot(), (JobStatus{"mirror", true, false, 3, 0, "copying"}));
    EXPECT_TRUE(recorder->copy().empty());
}

// A backup with three photos missing their thumbnail, two that have one (a file, a folder), one
// undecodable photo, and files that are neither photos nor videos.
struct Tree {
    size_t files = 6;
    size_t missing = 4;
};

Tree make_tree(const fs::path& root) {
    write_jpeg(root / "2023/07/a.jpg", 8);
    write_jpeg(root / "2023/07/b.jpg", 9);
    write_jpeg(root / "2023/08/c.jpeg", 10);
    write_jpeg(root / "2023/08/d.jpg", 11);
    write_jpeg(root / "vignettes/2023/08/d.jpg", 8);
    write_jpeg(root / "2023/08/e.jpg", 12);
    fs::create_directories(root / "vignettes/2023/08/e.jpg");
    write_text(root / "2023/09/bad.jpg", "not a picture");
    write_text(root / "2023/09/notes.txt", "text");
    write_text(root / "2023/09/a.jpg.json", "{}");
    write_text(root / "2023/09/f.jpg.part", "partial");
    write_jpeg(root / "_doublons/2023/07/a.jpg", 8);
    return {};
}

TEST_F(ToolsTest, ThumbsMissingMakesOnlyTheMissingOnes) {
    const Tree tree = make_tree(backup.path());
    ASSERT_TRUE(start("thumbs_missing"));
    const json done = recorder->wait_done();
    const bool ffmpeg = find_ffmpeg().has_value();
    // The undecodable photo fails through FFmpeg, or is passed over without it.
    const std::uint64_t failed = ffmpeg ? 1 : 0;
    json result = done["result"];
    const json named = result["failures"];
    result.erase("failures");
    EXPECT_EQ(result, (json{{"created", 3}, {"failed", failed}, {"files", tree.files}})) << done.dump();
    // The result names each failed file by its backup key, with the error that the log line gives.
    ASSERT_TRUE(named.is_array()) << done.dump();
    ASSERT_EQ(named.size(), failed) << named.dump();
    EXPECT_TRUE(fs::is_regular_file(backup.path() / "vignettes/2023/07/a.jpg"));
    EXPECT_TRUE(fs::is_regular_file(backup.path() / "vignettes/2023/07/b.jpg"));
    EXPECT_TRUE(fs::is_regular_file(backup.path() / "vignettes/2023/08/c.jpg"));
    EXPECT_TRUE(fs::is_directory(backup.path() / "vignettes/2023/08/e.jpg"));

    const JobStatus status = tools.job->snapshot();
    EXPECT_EQ(status.total, tree.missing);
    EXPECT_EQ(status.done, tree.missing);
    EXPECT_EQ(status.status, "Creating 4 missing thumbnails (out of 6 files):");
    const auto lines = recorder->lines_at_least(failed);
    EXPECT_EQ(lines.size(), failed);
    if (ffmpeg) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("Thumbnail failed: 2023/09/bad.jpg (")) << lines[0];
        EXPECT_EQ(named[0]["path"], "2023/09/bad.jpg");
        const std::string error = named[0]["error"].get<std::string>();
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(lines[0], "Thumbnail failed: 2023/09/bad.jpg (" + error + ")");
    }

    // A second run finds nothing left but the undecodable photo.
    ASSERT_TRUE(start("thumbs_missing"));
    const json again = recorder->wait_done(2);
    EXPECT_EQ(again["result"]["created"], 0);
    EXPECT_EQ(tools.job->snapshot().total, 1u);
}

TEST_F(ToolsTest, ThumbsMissingWithEverythingPresentNamesZero) {
    UI_ENGLISH = false;
    write_jpeg(backup.path() / "2023/07/a.jpg", 8);
    write_jpeg(backup.path() / "vignettes/2023/07/a.jpg", 8);
    ASSERT_TRUE(start("thumbs_missing"));
    EXPECT_EQ(recorder->wait_done()["result"],
              (json{{"created", 0}, {"failed", 0}, {"files", 1}, {"failures", json::array()}}));
    EXPECT_EQ(tools.job->snapshot().total, 0u);
    EXPECT_EQ(tools.job->snapshot().status, "Création de 0 vignette manquante (sur 1 fichier) :");
}

std::vector<std::string> file_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(testing::slurp(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(ToolsTest, IndexExistingAddsEachContentOnceAndNothingOnASecondRun) {
    write_jpeg(backup.path() / "2023/07/a.jpg", 8);
    fs::create_directories(backup.path() / "2024/01");
    fs::copy_file(backup.path() / "2023/07/a.jpg", backup.path() / "2024/01/copy of a.jpg");
    write_jpeg(backup.path() / "2023/07/b.jpg", 20);
    write_text(backup.path() / "2023/07/notes.txt", "x");
    write_jpeg(backup.path() / "vignettes/2023/07/a.jpg", 30);

    ASSERT_TRUE(start("index_existing"));
    const json result = recorder->wait_done()["result"];
    EXPECT_EQ(result["files"], 3);
    EXPECT_EQ(result["failed"], 0);
    // Two copies tested at the same moment may both count; the file holds each key once.
    EXPECT_GE(result["added"].get<int>(), 2);
    EXPECT_LE(result["added"].get<int>(), 3);
    const auto lines = file_lines(env.index_file);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 2u);
    EXPECT_EQ(tools.job->snapshot().total, 3u);
    EXPECT_EQ(tools.job->snapshot().status, "Computing fingerprints…");

    const std::string before = testing::slurp(env.index_file);
    ASSERT_TRUE(start("index_existing"));
    EXPECT_EQ(recorder->wait_done(2)["result"], (json{{"added", 0}, {"failed", 0}, {"files", 3}}));
    EXPECT_EQ(testing::slurp(env.index_file), before);
}

TEST_F(ToolsTest, IndexExistingCountsAndLogsWhatTheIndexFileRefused) {
    write_jpeg(backup.path() / "2023/07/a.jpg", 8);
    write_jpeg(backup.path() / "2023/07/b.jpg", 9);
    write_text(data.path() / "blocker", "a file where the folder should be");
    env.index_file = data.path() / "blocker" / "sync-index.txt";

    ASSERT_TRUE(start("index_existing"));
    const json result = recorder->wait_done()["result"];
    EXPECT_EQ(result, (json{{"added", 0}, {"failed", 2}, {"files", 2}}));
    const auto lines = recorder->lines_at_least(2);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines)
        EXPECT_TRUE(line.starts_with("Fingerprint not saved: 2023/07/")) << line;
}

// A run that is paused before its first file and then stopped wakes, skips every file and still
// ends with a result.
TEST_F(ToolsTest, APausedRunThatIsStoppedEndsWithTheCountsReached) {
    for (const std::string name : {"index_existing", "thumbs_missing"}) {
        SCOPED_TRACE(name);
        recorder = std::make_shared<Recorder>();
        env.emit = testing::EventRecorder::emitter(recorder);
        write_jpeg(backup.path() / ("2023/07/" + name + "1.jpg"), 8);
        write_jpeg(backup.path() / ("2023/07/" + name + "2.jpg"), 9);

        auto job = tools.job;
        ASSERT_TRUE(job->begin(name));
        job->paused = true;
        std::thread runner([&] { run_tool(ToolRun{name, backup.path(), nullptr, job, env}); });
        // A paused run waits in its walk of the backup, before the first folder: nothing is listed,
        // counted or made while the pause lasts.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(job->total.load(), 0u);
        EXPECT_EQ(job->done.load(), 0u);
        EXPECT_TRUE(job->snapshot().running);
        job->paused = false;
        job->stop = true;
        runner.join();

        const json done = recorder->wait_done();
        ASSERT_TRUE(done.contains("result")) << done.dump();
        EXPECT_FALSE(job->running.load());
        EXPECT_FALSE(job->paused.load());
        if (name == "index_existing") {
            EXPECT_EQ(done["result"]["added"], 0);
            EXPECT_FALSE(fs::exists(env.index_file));
        } else {
            EXPECT_EQ(done["result"]["created"], 0);
            EXPECT_EQ(done["result"]["failed"], 0);
        }
        // Stopped in its walk: the answer says so, and that nothing was reached.
        EXPECT_EQ(done["result"].value("stopped", false), true) << done.dump();
        EXPECT_EQ(done["result"].value("listingStopped", false), true) << done.dump();
        EXPECT_EQ(done["result"].value("reached", -1), 0) << done.dump();
    }
}

// The check's done event carries the answer integrity_check gives, character for character: a whole
// check, and one stopped among its files, whose answer says it stopped, how far it got, and keeps
// every issue it found (each file here has one), its status saying it stopped.
TEST_F(ToolsTest, TheChecksDoneEventHoldsItsWholeAnswerOrWhatItFoundBeforeTheStop) {
    const fs::path month = backup.path() / "2023/07";
    write_text(month / "a.jpg.part", "half");
    write_text(month / "b.jpg", "");
    write_text(thumbnail_file(backup.path(), month / "b.jpg"), "thumb"); // its thumbSize: 5
    write_text(month / "c.jpg", "");                                     // its thumbSize: null
    write_text(month / "d \"\u00e9\\\t.jpg", "abcd");                    // a JPEG header missing
    write_jpeg(month / "e.heic", 8);                                     // a JPEG named .heic
    write_text(thumbnail_file(backup.path(), month / "e.heic"), "thumb");
    write_jpeg(month / "f.jpg", 9); // its thumbnail missing
    for (int i = 0; i < 40; ++i)
        write_text(backup.path() / "2022/01" / ("g" + std::to_string(i) + ".jpg"), "");

    tbb::task_arena arena;
    JobState alone;
    const json whole = integrity_check(arena, alone, backup.path());
    ASSERT_EQ(whole["issues"].size(), 46u) << whole.dump();
    ASSERT_FALSE(whole.contains("stopped"));

    auto job = tools.job;
    ASSERT_TRUE(job->begin("integrity_check"));
    run_tool(ToolRun{"integrity_check", backup.path(), nullptr, job, env});
    const Event done = recorder->wait_for("tool-done");
    EXPECT_EQ(done.raw, R"({"name":"integrity_check","result":)" + dump_compact(whole) + "}");

    // Held at its gates, then let through a file at a time (a pass for the round's gate, one for the file)
    // until it has read five, and stopped.
    hold_job("integrity_check", 0);
    struct Release {
        ~Release() { release_job("integrity_check"); }
    } release;
    if (!job_hold_state("integrity_check").armed)
        GTEST_SKIP() << "built without the test hooks";
    ASSERT_TRUE(job->begin("integrity_check"));
    std::thread runner([&] { run_tool(ToolRun{"integrity_check", backup.path(), nullptr, job, env}); });
    const auto held = [] {
        const JobHoldState state = job_hold_state("integrity_check");
        return state.passes == 0 && state.waiting > 0;
    };
    while (job->done.load() < 5) {
        ASSERT_TRUE(testing::wait_until(held));
        if (job->done.load() < 5)
            hold_job("integrity_check", 2);
    }
    ASSERT_TRUE(testing::wait_until(held));
    job->stop = true;
    runner.join();
    const Event cut = recorder->wait_for("tool-done", 2);
    const json& result = cut.payload["result"];
    EXPECT_EQ(cut.raw, R"({"name":"integrity_check","result":)" + dump_compact(result) + "}");
    EXPECT_EQ(result.value("stopped", false), true) << cut.raw;
    EXPECT_EQ(result.value("reached", 0), job->done.load()) << cut.raw;
    EXPECT_EQ(result.value("total", 0), 46) << cut.raw;
    EXPECT_FALSE(result.contains("listingStopped"));
    ASSERT_EQ(result["issues"].size(), job->done.load()) << cut.raw;
    for (const json& issue : result["issues"])
        EXPECT_NE(std::find(whole["issues"].begin(), whole["issues"].end(), issue), whole["issues"].end())
            << issue.dump();
    EXPECT_TRUE(job->snapshot().status.starts_with("Stopped before the end")) << job->snapshot().status;
}

// A stop that cuts the last thumbnail while it is being made leaves that file unreached: the run
// answers that it stopped, never that it made every thumbnail.
TEST_F(ToolsTest, AStopThatCutsTheLastThumbnailReadsAsStopped) {
    // An FFmpeg that says it started, then waits until the stop ends it; no other FFmpeg in sight.
    TempDir bin;
    for (const char* tool : {"sh", "sleep", "touch"})
        fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
    ScopedEnv path{"PATH", bin.path().string()};
    const fs::path started = data.path() / "ffmpeg-started";
    fs::create_directories(data.path() / "tools");
    const fs::path ffmpeg = data.path() / "tools" / "ffmpeg";
    testing::spit(ffmpeg, "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\ntouch '" + started.string() +
                              "'\nexec sleep 600\n");
    fs::permissions(ffmpeg, fs::perms::owner_all);
    reset_ffmpeg_cache();
    fs::create_directories(backup.path() / "2023/07");
    write_text(backup.path() / "2023/07/clip.mp4", "not really a video");

    ASSERT_TRUE(start("thumbs_missing"));
    while (!fs::exists(started))
        std::this_thread::sleep_for(10ms);
    tools.job->stop = true;
    const json result = recorder->wait_done()["result"];
    reset_ffmpeg_cache();
    EXPECT_EQ(result["created"], 0) << result.dump();
    EXPECT_EQ(result.value("stopped", false), true) << result.dump();
    EXPECT_EQ(result.value("reached", -1), 0) << result.dump();
    EXPECT_EQ(result.value("total", -1), 1) << result.dump();
    // The bar's last count is the answer's: the cut thumbnail is not counted done there either.
    const json last = last_progress_before_done(recorder->copy());
    EXPECT_EQ(last["done"], 0) << last.dump();
    EXPECT_EQ(last["total"], 1) << last.dump();
    // The job's status says from then on that the run stopped, so that a page that reads it later
    // (the tools view shown again) tells a stopped run from one under way.
    const std::string stopped = "Stopped before the end — Creating 1 missing thumbnail (out of 1 file):";
    EXPECT_EQ(last["status"], stopped) << last.dump();
    EXPECT_EQ(tools.job->snapshot().status, stopped);
}

// The repair and the set-aside count items that are not files: their status says what the done and
// total beside it count, in the interface's language.
TEST_F(ToolsTest, TheRepairAndTheSetAsideSayWhatTheyCount) {
    const json candidate = {
        {"path", "2023/07/a.jpg"}, {"size", 3}, {"width", 4}, {"height", 3}, {"hash", ""}, {"dated", true}};
    const json issue = {{"kind", "part"}, {"path", "2023/07/b.jpg.part"}, {"size", 3}, {"detail", "x"}};
    struct Case {
        std::string tool;
        json args;
        bool english;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"duplicates_resolve", json{{"groups", {json{{"files", {candidate, candidate}}, {"keep", 0}}}}},
         false, "Mise à l'écart des doublons, groupes traités :"},
        {"duplicates_resolve", json{{"groups", {json{{"files", {candidate, candidate}}, {"keep", 0}}}}}, true,
         "Setting duplicates aside, groups handled:"},
        {"integrity_apply", json{{"action", "part"}, {"issues", {issue}}}, false,
         "Réparation, problèmes traités :"},
        {"integrity_apply", json{{"action", "part"}, {"issues", {issue}}}, true,
         "Repairing, problems handled:"},
    };
    std::size_t runs = 0;
    for (const Case& c : cases) {
        UI_ENGLISH = c.english;
        ASSERT_TRUE(start_tool(tools, env, c.tool, c.args)) << c.tool;
        recorder->wait_done(++runs);
        const json last = last_progress_before_done(recorder->copy(), runs);
        EXPECT_EQ(last["status"], c.status) << c.tool;
        EXPECT_EQ(last["done"], 1) << last.dump();
        EXPECT_EQ(last["total"], 1) << last.dump();
    }
    UI_ENGLISH = true;
}

// The stop button shows once the first progress event says the tool runs; a stop asked then, before
// the tool's work began, stops it: the search says it stopped and lists nothing.
TEST_F(ToolsTest, AStopAskedBeforeTheWorkBeganStopsTheSearch) {
    for (int i = 0; i < 3; ++i) {
        write_jpeg(backup.path() / "2023/07" / ("IMG_" + std::to_string(i) + ".jpg"), 8);
        write_jpeg(backup.path() / "2023/07" / ("IMG_" + std::to_string(i) + " (1).jpg"), 8);
    }
    auto job = tools.job;
    ASSERT_TRUE(job->begin("duplicates_find"));
    JobLaunch launch = tool_launch(ToolRun{"duplicates_find", backup.path(), nullptr, job, env});
    // The progress thread runs first and sends its event; the runner is held until the stop.
    std::vector<std::thread> threads;
    std::function<void()> runner;
    launch.start_thread = [&](std::function<void()> body) {
        if (threads.empty())
            threads.emplace_back(std::move(body));
        else
            runner = std::move(body);
    };
    ASSERT_TRUE(start_job(job_flags(job), std::move(launch)));
    const Event first = recorder->wait_for("tool-progress");
    EXPECT_EQ(first.payload[0]["running"], true);
    EXPECT_EQ(first.payload[0]["name"], "duplicates_find");
    // tool_stop
    job->paused = false;
    job->stop = true;
    ASSERT_TRUE(runner);
    threads.emplace_back(std::move(runner));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(recorder->wait_for("tool-done").raw,
              R"({"name":"duplicates_find","result":{"groups":[],"stopped":true}})");

    // The same backup searched without a stop gives its three groups, and no stop.
    recorder = std::make_shared<Recorder>();
    env.emit = testing::EventRecorder::emitter(recorder);
    ASSERT_TRUE(start("duplicates_find"));
    const json done = recorder->wait_done();
    EXPECT_EQ(done["result"]["groups"].size(), 3u) << done.dump();
    EXPECT_FALSE(done["result"].contains("stopped")) << done.dump();
}

TEST(JobItems, APauseSetsItemsAsideAndTheRestRunAfterIt) {
    tbb::task_arena arena;
    JobState job;
    ASSERT_TRUE(job.begin("t"));
    std::vector<std::atomic<int>> runs(200);
    job.paused = true;
    std::thread runner(
        [&] { for_each_job_item(arena, job, runs.size(), [&](size_t i) { runs[i].fetch_add(1); }); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(job.done.load(), 0u);
    job.paused = false;
    runner.join();
    EXPECT_EQ(job.done.load(), runs.size());
    for (const auto& r : runs)
        EXPECT_EQ(r.load(), 1);
}

// The items whose work ran are counted for the tool's answer: all of them unless the stop skipped some,
// and a stop asked by the last item skips nothing.
TEST(JobItems, TheCountOfItemsWorkedTellsAStoppedRunFromAWholeOne) {
    tbb::task_arena one_worker(1);
    for (const std::size_t stop_at : {std::size_t{0}, std::size_t{5}, std::size_t{100}}) {
        JobState job;
        ASSERT_TRUE(job.begin("t"));
        std::atomic<std::size_t> ran{0};
        const std::size_t worked = for_each_job_item(one_worker, job, 100, [&](size_t) {
            if (ran.fetch_add(1) + 1 == stop_at)
                job.stop = true;
        });
        const std::size_t expected = stop_at == 0 ? 100 : stop_at;
        EXPECT_EQ(worked, expected) << stop_at;
        EXPECT_EQ(ran.load(), expected) << stop_at;
    }
}

TEST(JobItems, PauseMidwayThenStopSkipsTheRestUncounted) {
    tbb::task_arena arena;
    JobState job;
    ASSERT_TRUE(job.begin("t"));
    std::atomic<int> ran{0};
    std::thread runner([&] {
        for_each_job_item(arena, job, 1000, [&](size_t) {
            if (ran.fetch_add(1) == 10)
                job.paused = true;
        });
    });
    // The pause has taken hold once it is set and every item begun is counted, however late that
    // comes on a loaded machine; a pause that did not hold would begin more items meanwhile.
    EXPECT_TRUE(testing::wait_until(
        [&] { return job.paused.load() && job.done.load() == static_cast<std::uint64_t>(ran.load()); }));
    std::this_thread::sleep_for(300ms);
    const int at_pause = ran.load();
    EXPECT_LT(at_pause, 1000);
    EXPECT_EQ(job.done.load(), static_cast<std::uint64_t>(at_pause));
    job.paused = false;
    job.stop = true;
    runner.join();
    EXPECT_EQ(ran.load(), at_pause);
    EXPECT_EQ(job.done.load(), static_cast<std::uint64_t>(at_pause));
}

// The test build's hold reaches the items of the pool: a held job works the items it has passes for,
// sets the others aside, waits at its next round, still running, and its stop leaves the rest undone.
TEST(JobItems, AHeldJobWorksItsPassesThenWaitsUntilItsStop) {
    hold_job("pool_probe", 11); // the gate of the first round, then ten items
    struct Release {
        ~Release() { release_job("pool_probe"); }
    } release;
    if (!job_hold_state("pool_probe").armed)
        GTEST_SKIP() << "built without the test hooks";
    tbb::task_arena arena;
    auto job = std::make_shared<JobState>();
    ASSERT_TRUE(job->begin("pool_probe"));
    std::atomic<int> ran{0};
    std::atomic<std::size_t> worked{0};
    JobLaunch launch;
    launch.name = "pool_probe";
    launch.progress_event = "tool-progress";
    launch.work = [&] {
        worked = for_each_job_item(arena, *job, 100, [&](size_t) { ran.fetch_add(1); });
        return std::string("{}");
    };
    std::thread runner([&] { run_job_thread(job_flags(job), launch); });
    EXPECT_TRUE(testing::wait_until([] {
        const JobHoldState state = job_hold_state("pool_probe");
        return state.passes == 0 && state.waiting == 1;
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(job->done.load(), 10u);
    EXPECT_TRUE(job->running.load());
    job->stop = true;
    runner.join();
    EXPECT_EQ(worked.load(), 10u);
    EXPECT_EQ(ran.load(), 10);
    EXPECT_FALSE(job->running.load());
}

} // namespace
} // namespace velmora
