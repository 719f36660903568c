// The set-aside of a copy beside the backup writer bringing in a video of the same stem, which shares
// the copy's thumbnail: the writer acts at each point of the set-aside where another job may act,
// through the hooks of ThumbnailOwners, and every file of the month keeps or gets its thumbnail.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/writer.h"
#include "core/lang.h"
#include "core/process.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "support/jpeg_fixture.h"
#include "support/test_support.h"
#include "tools/safe_paths.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// A small real video (2 s, 96 x 64), made once per test program; empty when FFmpeg cannot make it.
const std::string& video_bytes() {
    static const std::string bytes = [] {
        const TempDir dir;
        const fs::path file = dir.path() / "clip.mp4";
        const auto code =
            run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc=size=96x64:rate=5:duration=2", "-pix_fmt", "yuv420p", file.string()},
                        testing::kHangLimit);
        return code && *code == 0 ? slurp(file) : std::string();
    }();
    return bytes;
}

ByteSource bytes_source(const std::string& bytes) {
    return ByteSource{[bytes](SourceCache&) -> Result<ReadFn> {
                          auto at = std::make_shared<std::size_t>(0);
                          return ReadFn([bytes, at](char* buffer, std::size_t size) -> Result<std::size_t> {
                              const std::size_t n = std::min(size, bytes.size() - *at);
                              std::copy_n(bytes.data() + *at, n, buffer);
                              *at += n;
                              return n;
                          });
                      },
                      bytes.size()};
}

void put_in_backup(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    spit(file, bytes);
}

std::vector<std::string> thumbnail_temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().ends_with(".tmp.jpg"))
            found.push_back(entry.path().filename().string());
    return found;
}

// Where the writer brings the video in, as the set-aside of "IMG_7 (1).JPG" goes on.
enum class Point {
    before_the_move, // before the copy leaves: the set-aside's first look finds the video
    before_removal, // after the first look found no other file: the writer finds the thumbnail and makes none
    before_second_look, // the thumbnail taken aside: the writer finds none and makes its own
    after_second_look,  // the look once it was taken aside did not see the video
};

// How the writer makes the video's thumbnail: at once inside store_file, or handed over and made
// only once the set-aside's step is over (an import's pool running late).
enum class Maker { at_once, late };

// The import's own steps for one video: store_file into the month, then, for a late maker, the
// thumbnail handed over. Each of them as the importer runs them, on the real writer.
struct VideoWriter {
    BackupRun& run;
    fs::path target;
    Maker maker;
    SourceCache cache;
    std::vector<fs::path> handed; // thumbnails handed over, made later

    void write() {
        StoreHooks hooks;
        if (maker == Maker::late)
            hooks.thumbnail = [this](const fs::path& file, MediaKind, ExistingThumbnail) {
                handed.push_back(file);
            };
        const StoreOutcome stored = store_file(run, target, bytes_source(video_bytes()), std::nullopt,
                                               MediaKind::video, cache, hooks);
        ASSERT_EQ(stored.result, Stored::copied) << stored.error;
        EXPECT_NE(stored.thumbnail.result, ThumbResult::failed) << stored.thumbnail.message;
    }
    void make_handed() {
        for (const fs::path& file : handed)
            EXPECT_NE(make_thumbnail(run.root, file, MediaKind::video).result, ThumbResult::failed) << file;
        handed.clear();
    }
};

// A video brought in by the backup writer while the copy of its stem is set aside, at each point of
// the set-aside where another job may act and with the writer's thumbnail made at once or late: the
// video ends with a thumbnail of its own picture (or, there before the copy left, with the one it
// shares), before the writer's run takes its last look, which then has nothing left to make. The
// other files keep theirs, and no temporary is left. With and without folder watches.
TEST(SetAsideBesideTheWriter, AVideoOfTheStemBroughtInAtAnyPointEndsWithItsThumbnail) {
    if (video_bytes().empty())
        GTEST_SKIP() << "FFmpeg cannot make a video here";
    UI_ENGLISH = true;
    const std::string photo = testing::grey_jpeg(64, 48, 90.0);
    const std::string copy_thumbnail = "the copy's thumbnail";
    struct Case {
        Point point;
        const char* what;
    };
    const Case points[] = {{Point::before_the_move, "before the move"},
                           {Point::before_removal, "between the first look and the removal"},
                           {Point::before_second_look, "once the thumbnail is taken aside"},
                           {Point::after_second_look, "after the look that follows"}};
    for (const bool watches : {true, false})
        for (const Maker maker : {Maker::at_once, Maker::late})
            for (const Case& c : points) {
                const std::string what = std::string(c.what) + (maker == Maker::late ? ", made late" : "") +
                                         (watches ? "" : ", without watches");
                const TempDir dir;
                const fs::path r = dir.path() / "backup";
                const fs::path month = r / "2021/07";
                for (const char* name : {"IMG_1.JPG", "IMG_1 (1).JPG", "IMG_7.JPG", "IMG_7 (1).JPG"}) {
                    put_in_backup(month / name, photo);
                    put_in_backup(thumbnail_file(r, month / name), copy_thumbnail);
                }
                BackupRun run(r, dir.path() / "data/sync-index.txt");
                VideoWriter writer{run, month / "IMG_7 (1).MP4", maker, {}, {}};
                auto root = hold_backup(r);
                ASSERT_TRUE(root) << what;
                ThumbnailOwners owners;
                owners.watch_tried = !watches;
                const auto set_aside = [&](const std::string& key) {
                    auto file = hold_key(*root, key);
                    ASSERT_TRUE(file) << what << ": " << file.error().message;
                    const SeenThumbnail seen{true, thumbnail_size(r, file->path())};
                    ASSERT_TRUE(
                        move_to_service_folder(*root, owners, *file, file->info.size, "_doublons", seen)
                            .value_or(SetAside{})
                            .placed.has_value())
                        << what;
                };
                // The first copy reads the month, so the writer adds to a month the run holds.
                set_aside("2021/07/IMG_1 (1).JPG");
                const auto at = [&](Point point) {
                    return [&, point] {
                        if (c.point == point)
                            writer.write();
                    };
                };
                owners.before_removal = at(Point::before_removal);
                owners.before_second_look = at(Point::before_second_look);
                owners.after_second_look = at(Point::after_second_look);
                if (c.point == Point::before_the_move)
                    writer.write();
                set_aside("2021/07/IMG_7 (1).JPG");
                writer.make_handed();

                const fs::path thumb = thumbnail_file(r, writer.target);
                ASSERT_TRUE(fs::exists(writer.target)) << what;
                ASSERT_TRUE(fs::exists(thumb)) << what << ": the video has no thumbnail";
                if (c.point == Point::before_the_move)
                    EXPECT_EQ(slurp(thumb), copy_thumbnail) << what;
                else
                    EXPECT_EQ(picture_size(thumb).value_or(PictureSize{}).width, 320u) << what;
                EXPECT_EQ(slurp(thumbnail_file(r, month / "IMG_7.JPG")), copy_thumbnail) << what;
                EXPECT_TRUE(thumbnail_missing(r, month / "IMG_1 (1).JPG")) << what;
                EXPECT_TRUE(thumbnail_temporaries(thumb.parent_path()).empty()) << what;
                EXPECT_EQ(remake_missing_thumbnails(run, {}), 0u) << what;
            }
    UI_ENGLISH = false;
}

} // namespace
} // namespace velmora
