// The face scan job and its commands, with stand-in analyses (the models' own tests are elsewhere).
#include "faces/scan.h"

#include "core/json.h"
#include "core/lang.h"
#include "core/tree_walk.h"
#include "faces/analyse.h"
#include "faces/grouping.h"
#include "faces/people.h"
#include "media/thumbnails.h"
#include "settings/settings.h"
#include "support/bounded_child.h"
#include "support/no_free_descriptors.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, json>> events;

    EmitFn emitter() {
        return [this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, json::parse(payload));
            changed.notify_all();
        };
    }
    json wait_done() {
        std::unique_lock lock(mutex);
        json found;
        const bool ok = changed.wait_for(lock, testing::kHangLimit, [&] {
            for (const auto& [name, payload] : events)
                if (name == "faces-done") {
                    found = payload;
                    return true;
                }
            return false;
        });
        EXPECT_TRUE(ok) << "no faces-done";
        return found;
    }
};

PhotoFaces record_for(const ScanEntry& entry, std::uint16_t tw, std::size_t faces) {
    PhotoFaces record;
    record.key = entry.key;
    record.size = entry.size;
    record.tw = tw;
    record.th = tw;
    record.faces.resize(faces);
    return record;
}

class FaceScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        run.root = backup.path();
        run.index_file = config.path() / "faces" / "index.bin";
        run.faces = faces;
        run.workers = 2;
        run.emit = recorder.emitter();
        run.load_models = [this](int threads) -> Result<FaceModels> {
            ++loads;
            EXPECT_EQ(threads, 1);
            return FaceModels{};
        };
        run.analyse = [this](const FaceModels&, const ScanEntry& entry) {
            std::lock_guard lock(mutex);
            analysed.push_back(entry.key);
            return record_for(entry, 320, 1);
        };
    }

    void photo(const std::string& key, const std::string& content = "x") {
        fs::create_directories((backup.path() / key).parent_path());
        spit(backup.path() / key, content);
    }

    json scan() {
        faces->job->begin("faces");
        run_face_scan(run);
        EXPECT_FALSE(faces->job->running.load());
        std::lock_guard lock(recorder.mutex);
        EXPECT_FALSE(recorder.events.empty());
        return recorder.events.back().second;
    }

    std::vector<PhotoFaces> stored() { return photo_records(read_faces_index(run.index_file).records); }

    TempDir backup;
    TempDir config;
    ScopedEnv config_env{"VELMORA_CONFIG_DIR", config.path().string()};
    std::shared_ptr<Faces> faces = std::make_shared<Faces>();
    Recorder recorder;
    FaceScanRun run;
    std::atomic<int> loads{0};
    std::mutex mutex;
    std::vector<std::string> analysed;
};

TEST_F(FaceScanTest, AnalysesEveryPhotoOnceAndThenFindsNothingToDo) {
    photo("2023/07/a.jpg");
    photo("2023/07/b.HEIC");
    photo("2023/07/movie.mp4");
    photo("vignettes/2023/07/a.jpg");
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":2,"faces":2})"));
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(faces->job->total.load(), 2u);
    EXPECT_EQ(faces->job->done.load(), 2u);
    EXPECT_EQ(faces->job->snapshot().status, "Looking for faces…");
    const auto generation = faces->index_generation.load();

    recorder.events.clear();
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":0,"faces":2})"));
    EXPECT_EQ(loads.load(), 1); // the models are not loaded when there is nothing to do
    EXPECT_EQ(faces->job->total.load(), 0u);
    EXPECT_EQ(faces->job->snapshot().status, "Listing photos…");
    EXPECT_EQ(faces->index_generation.load(), generation);
}

TEST_F(FaceScanTest, AChangedPhotoIsAnalysedAgainAndMovesToTheEndADeletedOneStays) {
    photo("a.jpg");
    photo("b.jpg");
    photo("gone.jpg");
    scan();
    fs::remove(backup.path() / "gone.jpg");
    photo("a.jpg", "longer content");
    analysed.clear();
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":1,"faces":3})"));
    EXPECT_EQ(analysed, std::vector<std::string>{"a.jpg"});
    const auto records = stored();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back().key, "a.jpg");
    EXPECT_EQ(records.back().size, 14u);
}

TEST_F(FaceScanTest, APhotoWhoseThumbnailCouldNotBeReadIsAnalysedAgainLater) {
    photo("a.jpg");
    photo("b.jpg");
    run.analyse = [](const FaceModels&, const ScanEntry& entry) {
        return entry.key == "a.jpg" ? record_for(entry, 0, 0) : record_for(entry, 320, 1);
    };
    scan();
    ASSERT_EQ(stored().size(), 2u);
    run.analyse = [this](const FaceModels&, const ScanEntry& entry) {
        std::lock_guard lock(mutex);
        analysed.push_back(entry.key);
        return record_for(entry, 320, 2);
    };
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":1,"faces":3})"));
    EXPECT_EQ(analysed, std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(stored().size(), 2u);
}

// The analysis reads thumbnails: a photo without one counts as analysed with no face looked for. The
// done event and the status say how many such photos the index holds (from the file and from a cached
// grouping), and once their thumbnails exist the next scan analyses them and the count is gone.
TEST_F(FaceScanTest, ThePhotosAnalysedWithoutAThumbnailAreCountedUntilTheirThumbnailsExist) {
    for (const char* key : {"2023/07/a.jpg", "2023/07/b.jpg", "2023/07/c.jpg"})
        photo(key);
    const auto make_thumbnail = [&](const std::string& key) {
        const fs::path thumb = thumbnail_file(backup.path(), backup.path() / key);
        fs::create_directories(thumb.parent_path());
        spit(thumb, "a thumbnail");
    };
    make_thumbnail("2023/07/a.jpg");
    // The real analysis where no thumbnail exists; a stand-in for the models where one does.
    run.analyse = [this](const FaceModels& models, const ScanEntry& entry) {
        if (fs::exists(thumbnail_file(backup.path(), entry.path)))
            return record_for(entry, 320, 1);
        return detect_and_embed_faces(models, backup.path(), entry.path, entry.key, entry.size);
    };
    const auto status = [&] { return json::parse(faces_status(*faces)); };
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":3,"faces":1,"noThumbnail":2})"));
    EXPECT_EQ(status().at("analyzed"), 3);
    EXPECT_EQ(status().value("noThumbnail", 0), 2);
    ASSERT_EQ(group_faces(*faces)->photos.size(), 3u);
    EXPECT_EQ(status().value("noThumbnail", 0), 2);

    make_thumbnail("2023/07/b.jpg");
    make_thumbnail("2023/07/c.jpg");
    recorder.events.clear();
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":2,"faces":3})"));
    EXPECT_EQ(status().at("analyzed"), 3);
    EXPECT_FALSE(status().contains("noThumbnail"));
}

// A FIFO, a folder or a link to a FIFO where a photo's thumbnail belongs: the real analysis answers at
// once with the record of an unreadable thumbnail (analysed again later), the scan ends, and the
// job is free for the next start. A scan that waited on the FIFO would hang: the bounded wait fails
// the test and releases it.
TEST_F(FaceScanTest, AThumbnailThatIsNotARegularFileIsAnUnreadableOneAndTheScanEnds) {
    photo("2023/07/a.jpg");
    photo("2023/07/b.jpg");
    photo("2023/07/c.jpg");
    const fs::path thumbs = backup.path() / "vignettes" / "2023" / "07";
    fs::create_directories(thumbs);
    const std::vector<fs::path> fifos = {thumbs / "a.jpg", thumbs / "fifo"};
    for (const fs::path& fifo : fifos)
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(thumbs / "b.jpg");
    fs::create_symlink("fifo", thumbs / "c.jpg");
    run.analyse = [this](const FaceModels& models, const ScanEntry& entry) {
        return detect_and_embed_faces(models, backup.path(), entry.path, entry.key, entry.size);
    };
    const std::string done = testing::in_bounded_thread([&] { return scan().dump(); }, fifos);
    EXPECT_EQ(done, R"({"analyzed":3,"faces":0,"noThumbnail":3})");
    EXPECT_FALSE(faces->job->running.load());
    const auto records = stored();
    ASSERT_EQ(records.size(), 3u);
    for (const PhotoFaces& record : records) {
        EXPECT_EQ(record.tw, 0) << record.key;
        EXPECT_TRUE(record.faces.empty()) << record.key;
    }
}

TEST_F(FaceScanTest, AFailedSaveEndsTheScanWithAnErrorAndKeepsThePreviousIndex) {
    photo("a.jpg");
    scan();
    const std::string before = slurp(run.index_file);
    photo("b.jpg");
    // A folder in place of index.bin: the rename fails.
    run.index_file = config.path() / "faces" / "blocked";
    fs::create_directories(run.index_file / "inside");
    const json done = scan();
    ASSERT_TRUE(done.contains("error")) << done;
    EXPECT_NE(done["error"].get<std::string>().find("Could not save the faces index"), std::string::npos);
    EXPECT_EQ(slurp(config.path() / "faces" / "index.bin"), before);
}

TEST_F(FaceScanTest, ModelsThatCannotLoadEndTheScanWithTheirErrorAndWriteNothing) {
    photo("a.jpg");
    run.load_models = [](int) -> Result<FaceModels> {
        return fail("face models not included in this build");
    };
    EXPECT_EQ(scan(), json::parse(R"({"error":"face models not included in this build"})"));
    EXPECT_FALSE(fs::exists(run.index_file));
}

TEST_F(FaceScanTest, AnExceptionEndsTheScanWithItsErrorInTheStatusAndTheDoneEvent) {
    photo("a.jpg");
    run.load_models = [](int) -> Result<FaceModels> { throw std::bad_alloc(); };
    EXPECT_EQ(scan(), json::parse(R"({"error":"out of memory"})"));
    EXPECT_EQ(faces->job->snapshot().status, "Error: out of memory");
    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.events.size(), 2u);
    const auto& last = recorder.events[recorder.events.size() - 2];
    EXPECT_EQ(last.first, "faces-progress");
    EXPECT_EQ(last.second[0]["running"], false);
    ASSERT_EQ(last.second[1].size(), 1u);
    EXPECT_TRUE(last.second[1][0].get<std::string>().ends_with(" Error: out of memory"));
}

TEST_F(FaceScanTest, AStopBeforeTheFirstChunkSavesTheIndexWithoutTheToDoRecords) {
    photo("a.jpg");
    photo("b.jpg");
    scan();
    photo("a.jpg", "changed");
    run.load_models = [this](int) -> Result<FaceModels> {
        faces->job->stop = true;
        return FaceModels{};
    };
    faces->job->begin("faces");
    run_face_scan(run);
    EXPECT_EQ(recorder.events.back().second,
              json::parse(R"({"analyzed":0,"faces":1,"stopped":true,"total":1})"));
    const auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, "b.jpg");
}

// A stop that cuts the listing leaves the scan without a view of the whole backup: it analyses,
// drops and writes nothing, and its answer says it stopped while listing, even when the part it
// listed held nothing new.
TEST_F(FaceScanTest, AStopDuringTheListingReadsAsStoppedAndChangesNothing) {
    photo("2023/07/a.jpg");
    photo("2023/07/b.jpg");
    scan();
    const std::string index_before = slurp(run.index_file);
    struct Case {
        std::string what;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"nothing new in the backup", [] {}},
        {"a changed photo and a new one",
         [this] {
             photo("2023/07/a.jpg", "changed");
             photo("2023/08/c.jpg");
         }},
    };
    for (const Case& c : cases) {
        c.change();
        analysed.clear();
        faces->job->begin("faces");
        faces->job->stop = true;
        run_face_scan(run);
        EXPECT_EQ(recorder.events.back().second,
                  json::parse(R"({"analyzed":0,"faces":2,"listingStopped":true,"stopped":true,"total":0})"))
            << c.what;
        EXPECT_TRUE(analysed.empty()) << c.what;
        EXPECT_EQ(loads.load(), 1) << c.what; // the models are not loaded for it
        EXPECT_EQ(slurp(run.index_file), index_before) << c.what;
        EXPECT_FALSE(faces->job->running.load()) << c.what;
        // The view shown again later reads it from the status too.
        EXPECT_EQ(json::parse(faces_status(*faces)).value("listingStopped", false), true) << c.what;
    }
    // The next scan, not stopped, finds what the stopped one left.
    analysed.clear();
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":2,"faces":3})"));
    EXPECT_FALSE(json::parse(faces_status(*faces)).contains("listingStopped"));
    std::sort(analysed.begin(), analysed.end());
    EXPECT_EQ(analysed, (std::vector<std::string>{"2023/07/a.jpg", "2023/08/c.jpg"}));
}

// The bytes this process has read from files so far (read and pread calls of every thread).
std::uint64_t bytes_read() {
    std::istringstream io(slurp("/proc/self/io"));
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value)
        if (name == "rchar:")
            return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A stop asked while a large index is being read at the scan's start (here the scan waits on a pause
// after its first piece) ends the reading there: the scan ends as one stopped during its listing,
// having analysed, loaded and written nothing, and the rest of the index is never read.
TEST_F(FaceScanTest, AStopWhileTheIndexIsReadEndsTheScanAsStoppedAndChangesNothing) {
    photo("2023/07/a.jpg");
    std::vector<PhotoFaces> records;
    for (std::uint64_t i = 0, bytes = 0; bytes < (std::uint64_t{8} << 20); ++i) {
        records.push_back(PhotoFaces{"2019/03/IMG_" + std::to_string(i) + ".jpg", {}, i, 320, 240});
        records.back().faces.resize(1);
        bytes += faces_index_bytes(records.back());
    }
    ASSERT_TRUE(write_faces_index(run.index_file, records));
    records.clear();
    const std::string index_before = slurp(run.index_file);

    faces->job->begin("faces");
    faces->job->paused = true;
    const std::uint64_t read_before = bytes_read();
    std::thread scanning([this] { run_face_scan(run); });
    // The first piece read: the scan now waits at the gate before the next.
    const auto waited_from = std::chrono::steady_clock::now();
    while (bytes_read() - read_before < (std::uint64_t{1} << 20) &&
           std::chrono::steady_clock::now() - waited_from < testing::kHangLimit)
        std::this_thread::sleep_for(2ms);
    faces_stop(*faces);
    scanning.join();
    const std::uint64_t read = bytes_read() - read_before;

    EXPECT_EQ(recorder.wait_done(),
              json::parse(R"({"analyzed":0,"faces":0,"listingStopped":true,"stopped":true,"total":0})"));
    // Far less than the index's 8 MiB, read twice by a whole read.
    EXPECT_LT(read, std::uint64_t{4} << 20);
    EXPECT_TRUE(analysed.empty());
    EXPECT_EQ(loads.load(), 0);
    EXPECT_FALSE(faces->job->running.load());
    EXPECT_TRUE(slurp(run.index_file) == index_before);
    EXPECT_FALSE(fs::exists(run.index_file.parent_path() / "index.tmp"));
    EXPECT_EQ(json::parse(faces_status(*faces)).value("listingStopped", false), true);
}

// An index that a passing failure keeps from being read (every descriptor in use at its opening; an
// I/O error at its first byte, its name leading to a file no read gets through) may hold every
// record: the scan ends at its start with an error that says so, analyses nothing, and neither sets
// the file aside nor replaces it. Once the failure has passed, the next scan keeps the records.
TEST_F(FaceScanTest, AnIndexThatCannotBeReadNowEndsTheScanAndStaysAsItIs) {
    photo("2023/07/a.jpg");
    scan();
    photo("2023/07/b.jpg");
    const std::string index_before = slurp(run.index_file);
    const auto expect_error_and_nothing_written = [&](const json& done, const char* system_text) {
        ASSERT_TRUE(done.contains("error")) << done;
        const std::string error = done["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with("Could not read the faces index: ")) << error;
        EXPECT_NE(error.find(system_text), std::string::npos) << error;
        EXPECT_FALSE(done.contains("analyzed")) << done;
        EXPECT_TRUE(analysed.empty());
        EXPECT_EQ(loads.load(), 1); // the first scan's
        EXPECT_FALSE(faces->job->running.load());
        for (const auto& entry : fs::directory_iterator(run.index_file.parent_path()))
            EXPECT_EQ(entry.path().filename(), "index.bin") << entry.path();
    };

    analysed.clear();
    json done;
    {
        const testing::NoFreeDescriptors full;
        done = scan();
    }
    expect_error_and_nothing_written(done, "(os error 24)");
    EXPECT_TRUE(slurp(run.index_file) == index_before);

    const fs::path real = config.path() / "index.real";
    fs::rename(run.index_file, real);
    fs::create_symlink("/proc/self/mem", run.index_file);
    expect_error_and_nothing_written(scan(), "(os error 5)");
    ASSERT_TRUE(fs::is_symlink(run.index_file));
    EXPECT_EQ(fs::read_symlink(run.index_file), "/proc/self/mem");

    fs::remove(run.index_file);
    fs::rename(real, run.index_file);
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":1,"faces":2})"));
    EXPECT_EQ(analysed, std::vector<std::string>{"2023/07/b.jpg"});
}

// The photos below the root as the scan walks them, and whether the gate cut the walk.
std::vector<ScanEntry> list_photos(const fs::path& root, const std::function<bool()>& go_on, bool* cut) {
    std::vector<ScanEntry> photos;
    const PhotoWalkEnd end = walk_photos(
        root,
        [](const fs::path& at, const std::function<bool()>& ask) { return list_media_tree_checked(at, ask); },
        go_on, {}, [&](ScanEntry&& entry) { photos.push_back(std::move(entry)); });
    *cut = end.cut;
    return photos;
}

// The listing of the photos looks at its gate within a folder of many photos, during the walk and
// between the size queries, and a no ends it there: never asked again, only what came before listed.
TEST(FaceListing, AStopMidWayThroughABigFolderEndsTheListingThere) {
    TempDir backup;
    const fs::path month = backup.path() / "2015/07";
    fs::create_directories(month);
    const std::size_t count = 3 * kTreeWalkGateEntries + 10;
    for (std::size_t i = 0; i < count; ++i)
        spit(month / ("IMG_" + std::to_string(10000 + i) + ".jpg"), "x");
    spit(month / "notes.txt", "not a photo");
    std::size_t asks = 0;
    bool cut = false;
    const auto whole = list_photos(
        backup.path(),
        [&] {
            ++asks;
            return true;
        },
        &cut);
    EXPECT_EQ(whole.size(), count);
    EXPECT_FALSE(cut);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.front().size, 1u);
    EXPECT_EQ(whole.front().key.substr(0, 12), "2015/07/IMG_");
    const std::size_t all = asks;
    // Before each of the three folders, then within the long one as it is read and as its photos'
    // sizes are asked.
    EXPECT_GE(all, 3 + 2 * (count / kTreeWalkGateEntries));
    for (const std::size_t allowed : {std::size_t{0}, std::size_t{4}, all - 1}) {
        asks = 0;
        cut = false;
        const auto photos = list_photos(
            backup.path(), [&] { return ++asks <= allowed; }, &cut);
        EXPECT_TRUE(cut) << allowed;
        EXPECT_EQ(asks, allowed + 1) << allowed;
        EXPECT_LT(photos.size(), count) << allowed;
        if (allowed == 0) {
            EXPECT_TRUE(photos.empty());
        }
        if (allowed == all - 1) {
            // The last no came during the size queries: what was sized before it is kept.
            EXPECT_GT(photos.size(), 2 * kTreeWalkGateEntries);
        }
    }
}

TEST_F(FaceScanTest, ManyPhotosAreSavedEvery400RecordsAndAtTheEnd) {
    for (int i = 0; i < 450; ++i)
        photo("p" + std::to_string(i) + ".jpg");
    std::atomic<int> saves_seen{0};
    run.analyse = [&](const FaceModels&, const ScanEntry& entry) {
        // The index on disk holds 400 records from the 26th chunk on.
        if (fs::exists(run.index_file) && read_faces_index(run.index_file).records.size() == 400)
            saves_seen = 1;
        return record_for(entry, 10, 0);
    };
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":450,"faces":0})"));
    EXPECT_EQ(saves_seen.load(), 1);
    EXPECT_EQ(faces->index_generation.load(), 2u);
    EXPECT_EQ(stored().size(), 450u);
}

TEST_F(FaceScanTest, ADamagedIndexIsMovedAsideBeforeItIsReplaced) {
    photo("a.jpg");
    fs::create_directories(run.index_file.parent_path());
    PhotoFaces old{"old.jpg", {}, 5, 1, 1};
    std::string bytes = encode_faces_index({old});
    bytes += "\x05"; // a damaged tail
    spit(run.index_file, bytes);
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":1,"faces":1})"));
    const auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].key, "old.jpg");
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(run.index_file.parent_path()))
        if (entry.path().filename().string().rfind("index.bin.bad-", 0) == 0) {
            ++aside;
            EXPECT_EQ(slurp(entry.path()), bytes);
        }
    EXPECT_EQ(aside, 1);
}

// Damage is moved aside even when the scan finds nothing new to analyse, and what was whole stays.
TEST_F(FaceScanTest, ADamagedIndexIsMovedAsideWhenNothingIsNew) {
    photo("a.jpg");
    const PhotoFaces kept{"a.jpg", {}, 1, 320, 320};
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<PhotoFaces> records;
        std::string payload;
    };
    const std::vector<Case> cases{
        {"junk after the last record",
         encode_faces_index({kept}) + "junk",
         {kept},
         R"({"analyzed":0,"faces":0})"},
        // Read as millions of records with empty keys before; now nothing, so a.jpg is analysed.
        {"zeros after the header", "VLMF1\n" + std::string(4 << 20, '\0'), {}, R"({"analyzed":1,"faces":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(run.index_file.parent_path());
        fs::create_directories(run.index_file.parent_path());
        spit(run.index_file, c.bytes);
        analysed.clear();
        EXPECT_EQ(scan(), json::parse(c.payload));
        const auto loaded = read_faces_index(run.index_file);
        EXPECT_TRUE(loaded.clean);
        if (c.records.empty()) {
            ASSERT_EQ(loaded.records.size(), 1u);
            EXPECT_EQ(loaded.records[0].key, "a.jpg");
        } else {
            EXPECT_EQ(loaded.records, c.records);
        }
        int aside = 0;
        for (const auto& entry : fs::directory_iterator(run.index_file.parent_path()))
            if (entry.path().filename().string().rfind("index.bin.bad-", 0) == 0) {
                ++aside;
                // Compared whole but not printed: the zeros are megabytes.
                EXPECT_TRUE(slurp(entry.path()) == c.bytes);
            }
        EXPECT_EQ(aside, 1);
    }
}

// A valid index larger than the scan's bound is damaged: set aside and replaced; at the bound it
// stays as it is.
TEST_F(FaceScanTest, AnIndexPastItsBoundIsSetAsideAndOneAtItsBoundIsKept) {
    const std::string bytes = encode_faces_index({PhotoFaces{"old.jpg", {Face{}}, 5, 320, 320}});
    for (const std::uint64_t bound : {std::uint64_t{bytes.size()}, std::uint64_t{bytes.size() - 1}}) {
        SCOPED_TRACE(bound);
        fs::remove_all(run.index_file.parent_path());
        fs::create_directories(run.index_file.parent_path());
        spit(run.index_file, bytes);
        run.index_bound = bound;
        EXPECT_EQ(scan(), json::parse(bound == bytes.size() ? R"({"analyzed":0,"faces":1})"
                                                            : R"({"analyzed":0,"faces":0})"));
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(run.index_file.parent_path()))
            if (entry.path().filename().string().rfind("index.bin.bad-", 0) == 0)
                aside.push_back(entry.path());
        if (bound == bytes.size()) {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(slurp(run.index_file), bytes);
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(slurp(aside[0]), bytes);
            EXPECT_EQ(slurp(run.index_file), "VLMF1\n");
        }
    }
}

// Nothing is written past what the reader takes: the scan keeps the records that fit, saves them and
// ends saying plainly that the index is full; the photos after them are not analysed.
TEST_F(FaceScanTest, AScanStopsWithAClearErrorWhenTheIndexIsFull) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"})
        photo(name);
    // Each record: 15 bytes, a key of 5 and one face of 137.
    run.index_bound = 6 + 2 * (15 + 5 + 137) + 10;
    const json done = scan();
    ASSERT_TRUE(done.contains("error")) << done;
    EXPECT_EQ(done.at("error"),
              "The faces index is full (2 photos, 2 of them analysed this time): no more photos will be "
              "analysed. The faces already found stay in People. Photos that have left the backup folder "
              "(duplicates set aside, files deleted) free their place at the next detection, provided the "
              "folder is read whole and still holds at least half of the photos analysed. Otherwise, erase "
              "the face data (People › Face data) and run the detection again: every photo will be "
              "analysed anew, and the names given will be lost.");
    EXPECT_EQ(done.at("full"), true);
    EXPECT_TRUE(faces->index_full.load());
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_LE(fs::file_size(run.index_file), run.index_bound);
    EXPECT_TRUE(read_faces_index(run.index_file, run.index_bound).clean);

    // Started again with the index still full, the scan ends full before it loads the models.
    analysed.clear();
    recorder.events.clear();
    const int loads_before = loads.load();
    EXPECT_EQ(scan().at("full"), true);
    EXPECT_EQ(loads.load(), loads_before);
    EXPECT_TRUE(analysed.empty());
    EXPECT_EQ(stored().size(), 2u);

    // A scan that is not full clears the flag.
    run.index_bound = kMaxFacesIndexBytes;
    recorder.events.clear();
    EXPECT_FALSE(scan().contains("error"));
    EXPECT_FALSE(faces->index_full.load());
}

// A scan started again while the index is full, with nothing to drop, leaves the file and the grouping
// built from it as they are: a full index of a large library is not written again at each start.
TEST_F(FaceScanTest, AScanThatEndsFullBeforeAnyAnalysisRewritesNothing) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        photo(name);
    run.index_bound = 6 + 2 * (15 + 5 + 137) + 10;
    ASSERT_EQ(scan().at("full"), true);
    struct stat before {};
    ASSERT_EQ(::stat(run.index_file.c_str(), &before), 0);
    const std::uint64_t generation = faces->index_generation.load();

    recorder.events.clear();
    EXPECT_EQ(scan().at("full"), true);
    struct stat after {};
    ASSERT_EQ(::stat(run.index_file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(faces->index_generation.load(), generation);
    EXPECT_EQ(stored().size(), 2u);
}

// Making room: when the next record would not fit, the records of the photos the listing did not find
// are dropped first, but only after a whole listing that found at least half the photos the index holds.
TEST_F(FaceScanTest, RoomIsMadeFromThePhotosTheListingDidNotFindOnlyWhenTheListingCanBeBelieved) {
    const fs::path root = backup.path();
    const std::vector<std::string> first = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
    struct Case {
        const char* name;
        std::function<void()> change; // after the first scan: what happened to the backup
        bool listing_whole;
        const char* done; // the faces-done payload, or "full"
        std::vector<std::string> kept;
    };
    const auto gone_and_new = [&] {
        fs::remove(root / "b.jpg");
        fs::create_directories(root / "_doublons");
        fs::rename(root / "c.jpg", root / "_doublons" / "c.jpg");
        photo("e.jpg");
        photo("f.jpg");
    };
    const Case cases[] = {
        // Half the photos the index holds are found: the listing is believed.
        {"a photo deleted and one set aside, two new",
         gone_and_new,
         true,
         R"({"analyzed":2,"faces":4})",
         {"a.jpg", "d.jpg", "e.jpg", "f.jpg"}},
        {"the same, but a folder of the backup could not be listed", gone_and_new, false, "full", first},
        // A drive that is not there, where an import then wrote new photos: the listing finds none of
        // the photos the index holds, and believing it would drop every record, named faces included.
        {"the folder was missing and an import made it again with new photos",
         [&] {
             fs::remove_all(root);
             photo("2024/05/e.jpg");
             photo("2024/05/f.jpg");
         },
         true, "full", first},
        {"the folder is empty (a drive not mounted) but for new photos an import wrote there",
         [&] {
             fs::remove_all(root);
             fs::create_directories(root);
             photo("e.jpg");
             photo("f.jpg");
         },
         true, "full", first},
        // The same, one of the new photos under a name the index knows (another phone whose counter
        // overlaps): one known photo found is not a listing to believe.
        {"a new file under a known name in an otherwise empty folder",
         [&] {
             fs::remove_all(root);
             fs::create_directories(root);
             photo("a.jpg", "another phone's photo");
             photo("e.jpg");
             photo("f.jpg");
         },
         true, "full", first},
        {"three photos deleted, one kept, two new",
         [&] {
             fs::remove(root / "a.jpg");
             fs::remove(root / "b.jpg");
             fs::remove(root / "c.jpg");
             photo("e.jpg");
             photo("f.jpg");
         },
         true, "full", first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(run.index_file.parent_path());
        fs::remove_all(root);
        fs::create_directories(root);
        // Each record: 15 bytes, a key of 5 and one face of 137: four fit.
        run.index_bound = 6 + 4 * (15 + 5 + 137);
        run.list = [](const fs::path& at, const std::function<bool()>& go_on) {
            return list_media_tree_checked(at, go_on);
        };
        for (const std::string& name : first)
            photo(name);
        recorder.events.clear();
        ASSERT_EQ(scan(), json::parse(R"({"analyzed":4,"faces":4})"));
        c.change();
        run.list = [&c](const fs::path& at, const std::function<bool()>& go_on) {
            MediaListing listing = list_media_tree_checked(at, go_on);
            listing.whole = listing.whole && c.listing_whole;
            return listing;
        };
        recorder.events.clear();
        analysed.clear();
        const json done = scan();
        if (std::string_view(c.done) == "full") {
            // Full at the first new photo: every record the index held is kept (a photo the index knew,
            // at a new size, may have taken the place of its old record) and no new one.
            EXPECT_EQ(done.value("full", false), true) << done;
        } else {
            EXPECT_EQ(done, json::parse(c.done));
        }
        std::vector<std::string> kept;
        for (const PhotoFaces& record : stored())
            kept.push_back(record.key);
        // Listed in the file system's order.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept);
    }
}

// An end with the index full keeps every record the index held: a photo whose size changed keeps its
// old record (and its named faces stay in People) until its new record fits.
TEST_F(FaceScanTest, AFullEndKeepsTheOldRecordsOfThePhotosWhoseSizeChanged) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        photo(name);
    ASSERT_EQ(scan(), json::parse(R"({"analyzed":3,"faces":3})"));
    const auto before = stored();
    // The three photos change size; the new analysis finds two faces in each: none fits beside the
    // old records within a bound that holds the three old records and one byte.
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        photo(name, "changed");
    run.analyse = [this](const FaceModels&, const ScanEntry& entry) {
        std::lock_guard lock(mutex);
        analysed.push_back(entry.key);
        return record_for(entry, 320, 2);
    };
    // The face of one of them is named.
    const std::string named = before[1].key + "#0";
    ASSERT_TRUE(write_people(people_path(), People{1, {Person{1, "Bob", false, {named}, {}}}}));
    run.index_bound = 6 + 3 * (15 + 5 + 137) + 1;
    recorder.events.clear();
    const json done = scan();
    EXPECT_EQ(done.at("full"), true) << done;
    EXPECT_EQ(stored(), before);
    const json listed = json::parse(faces_people_blocking(*faces, backup.path()).value());
    ASSERT_EQ(listed.at("people").size(), 1u) << listed;
    EXPECT_EQ(listed.at("people")[0].at("name"), "Bob");
    EXPECT_EQ(listed.at("people")[0].at("cover").at("key"), named);

    // Room for one new record beside the old ones: the first photo's new record replaces its old one,
    // the others keep theirs (the listing's order is the file system's, the same both times).
    run.index_bound = 6 + 3 * (15 + 5 + 137) + 137;
    recorder.events.clear();
    EXPECT_EQ(scan().at("full"), true);
    const auto after = stored();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[1]);
    EXPECT_EQ(after[1], before[2]);
    EXPECT_EQ(after[2].key, before[0].key);
    EXPECT_EQ(after[2].faces.size(), 2u);
    EXPECT_EQ(after[2].size, 7u);
}

TEST_F(FaceScanTest, AZeroFilledIndexWithNoPhotosIsMovedAsideAndLoadsEmpty) {
    fs::create_directories(run.index_file.parent_path());
    const std::string zeros = "VLMF1\n" + std::string(4 << 20, '\0');
    spit(run.index_file, zeros);
    EXPECT_EQ(read_faces_index(run.index_file).records.size(), 0u);
    EXPECT_EQ(scan(), json::parse(R"({"analyzed":0,"faces":0})"));
    const std::string now = slurp(run.index_file);
    EXPECT_TRUE(now == "VLMF1\n") << now.size() << " bytes";
    EXPECT_EQ(loads.load(), 0);
}

TEST_F(FaceScanTest, PausedWorkersWaitAndAStopSkipsTheRestUncounted) {
    for (int i = 0; i < 40; ++i)
        photo("p" + std::to_string(i) + ".jpg");
    std::atomic<int> calls{0};
    run.workers = 1;
    run.analyse = [&](const FaceModels&, const ScanEntry& entry) {
        if (++calls == 3)
            faces->job->paused = true;
        return record_for(entry, 10, 0);
    };
    faces->job->begin("faces");
    std::thread scanner([&] { run_face_scan(run); });
    EXPECT_TRUE(testing::wait_until([&] { return faces->job->paused.load(); }));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(calls.load(), 3);
    EXPECT_TRUE(faces->job->running.load());
    faces_stop(*faces);
    scanner.join();
    EXPECT_EQ(faces->job->done.load(), 3u);
    EXPECT_EQ(recorder.events.back().second,
              json::parse(R"({"analyzed":3,"faces":0,"stopped":true,"total":40})"));
    EXPECT_FALSE(faces->job->paused.load());
}

// The end of a stopped scan (its last photos, the save of a large index) takes a while: from the stop
// to the end, the status and the progress say a stop is under way, so a page shown meanwhile says it.
TEST_F(FaceScanTest, TheStatusSaysAStopIsUnderWayUntilTheScanEnds) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        photo(name);
    run.workers = 1;
    std::mutex hold_mutex;
    std::condition_variable hold_changed;
    bool entered = false;
    bool released = false;
    run.analyse = [&](const FaceModels&, const ScanEntry& entry) {
        std::unique_lock lock(hold_mutex);
        entered = true;
        hold_changed.notify_all();
        hold_changed.wait(lock, [&] { return released; });
        return record_for(entry, 10, 0);
    };
    const auto stopping_in_status = [&] {
        const json progress = json::parse(faces_status(*faces)).at("progress");
        return progress.value("stopping", false);
    };
    const auto stopping_in_progress = [&] {
        const json payload = json::parse(faces_progress(*faces->job));
        return payload[0].value("stopping", false);
    };
    faces->job->begin("faces");
    std::thread scanner([&] { run_face_scan(run); });
    {
        std::unique_lock lock(hold_mutex);
        ASSERT_TRUE(hold_changed.wait_for(lock, testing::kHangLimit, [&] { return entered; }));
    }
    EXPECT_FALSE(stopping_in_status());
    EXPECT_FALSE(stopping_in_progress());
    faces_stop(*faces);
    EXPECT_TRUE(stopping_in_status());
    EXPECT_TRUE(stopping_in_progress());
    EXPECT_TRUE(faces->job->running.load());
    {
        std::lock_guard lock(hold_mutex);
        released = true;
    }
    hold_changed.notify_all();
    scanner.join();
    // Ended: the last progress event and the status no longer say so, though the stop flag stays set.
    EXPECT_TRUE(faces->job->stop.load());
    EXPECT_FALSE(stopping_in_status());
    EXPECT_FALSE(stopping_in_progress());
    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.events.size(), 2u);
    const auto& last_progress = recorder.events[recorder.events.size() - 2];
    EXPECT_EQ(last_progress.first, "faces-progress");
    EXPECT_EQ(last_progress.second[0]["running"], false);
    EXPECT_FALSE(last_progress.second[0].contains("stopping"));
    EXPECT_EQ(recorder.events.back().second,
              json::parse(R"({"analyzed":1,"faces":0,"stopped":true,"total":3})"));
}

TEST(FaceWorkers, OneByDefaultAndHalfTheProcessorsWhenFast) {
    EXPECT_EQ(face_workers(false, 8), 1);
    EXPECT_EQ(face_workers(true, 1), 1);
    EXPECT_EQ(face_workers(true, 8), 4);
    EXPECT_EQ(face_workers(true, 5), 2);
    EXPECT_EQ(face_workers(true, 0), 1);
}

class FaceCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override { UI_ENGLISH = true; }
    TempDir config;
    ScopedEnv config_env{"VELMORA_CONFIG_DIR", config.path().string()};
    std::shared_ptr<Faces> faces = std::make_shared<Faces>();
};

TEST_F(FaceCommandsTest, StatusCountsTheRecordsOnDiskWithSortedKeys) {
    EXPECT_EQ(
        faces_status(*faces),
        R"({"analyzed":0,"full":false,"progress":{"done":0,"name":"","paused":false,"running":false,"status":"","total":0}})");
    ASSERT_TRUE(save_faces_index({{"a.jpg", {}, 1, 2, 2}, {"b.jpg", {}, 1, 2, 2}}));
    faces->job->begin("faces");
    faces->job->total = 7;
    EXPECT_EQ(
        faces_status(*faces),
        R"({"analyzed":2,"full":false,"progress":{"done":0,"name":"faces","paused":false,"running":true,"status":"","total":7}})");
    // The last scan ended with the index full: the card says so until a scan ends otherwise.
    faces->index_full = true;
    EXPECT_EQ(json::parse(faces_status(*faces)).at("full"), true);
}

TEST_F(FaceCommandsTest, StatusReadsTheJobAfterTheCount) {
    // The scan ends while the index is being counted: its last progress and done events are on
    // their way to the page, and the answer must not say it still runs.
    faces->job->begin("faces");
    faces->job->total = 5;
    faces->count_index = [this] {
        faces->job->done = 5;
        faces->job->running = false;
        return FacesIndexCount{5, 0, true};
    };
    EXPECT_EQ(
        faces_status(*faces),
        R"({"analyzed":5,"full":false,"progress":{"done":5,"name":"faces","paused":false,"running":false,"status":"","total":5}})");
}

TEST_F(FaceCommandsTest, ClearIsRefusedWhileAScanRunsAndDeletesTheFolderWhenIdle) {
    ASSERT_TRUE(save_faces_index({{"a.jpg", {}, 1, 2, 2}}));
    spit(config.path() / "faces" / "people.json", "{}");
    faces->job->begin("faces");
    auto refused = faces_clear(*faces);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Stop face detection first.");
    EXPECT_TRUE(fs::exists(faces_index_path()));
    faces->job->running = false;
    faces->index_full = true;
    const auto generation = faces->index_generation.load();
    EXPECT_TRUE(faces_clear(*faces));
    EXPECT_FALSE(fs::exists(config.path() / "faces"));
    EXPECT_GT(faces->index_generation.load(), generation);
    EXPECT_TRUE(faces_clear(*faces)); // already gone
    EXPECT_NE(faces_status(*faces).find(R"("analyzed":0,"full":false)"), std::string::npos);
}

TEST_F(FaceCommandsTest, StartNeedsABackupFolderAndRefusesASecondScan) {
    Recorder recorder;
    Store no_folder{Settings{}};
    auto refused = faces_start(faces, no_folder, recorder.emitter(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Choose a backup folder first.");
    EXPECT_FALSE(faces->job->running.load());

    TempDir backup;
    Settings settings;
    settings.downloadDir = backup.path().string();
    Store store{settings};
    faces->job->begin("faces");
    refused = faces_start(faces, store, recorder.emitter(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, face_models_embedded() ? "Face detection is already running"
                                                              : "face models not included in this build");
    faces->job->running = false;

    if (!face_models_embedded())
        return;
    // An empty backup folder: the real job ends at once with nothing analysed.
    ASSERT_TRUE(faces_start(faces, store, recorder.emitter(), true));
    EXPECT_EQ(recorder.wait_done(), json::parse(R"({"analyzed":0,"faces":0})"));
    EXPECT_TRUE(testing::wait_until([&] { return !faces->job->running.load(); }));
    // The done event comes last, and the progress event before it shows the job ended.
    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events.back().first, "faces-done");
    const auto& last = recorder.events[recorder.events.size() - 2];
    EXPECT_EQ(last.first, "faces-progress");
    EXPECT_EQ(last.second[0]["running"], false);
    EXPECT_EQ(last.second[1], json::array());
}

TEST_F(FaceCommandsTest, PauseAndStopOnlyFlipTheFlags) {
    faces_pause(*faces, true);
    EXPECT_TRUE(faces->job->paused.load());
    faces_stop(*faces);
    EXPECT_FALSE(faces->job->paused.load());
    EXPECT_TRUE(faces->job->stop.load());
    // No scan runs: no stop is under way.
    EXPECT_FALSE(json::parse(faces_status(*faces)).at("progress").contains("stopping"));
}

} // namespace
} // namespace velmora
