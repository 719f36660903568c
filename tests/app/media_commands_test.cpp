#include <future>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "media/thumbnails.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::spit;
using testing::TempDir;
using testing::wait_until;

Result<std::string> call(App& app, const std::string& name) {
    auto it = app.commands.find(name);
    EXPECT_NE(it, app.commands.end()) << name;
    return it->second.run(app, json::object());
}

TEST(MediaCommands, ThumbsMissingCountNeedsABackupFolder) {
    TempDir dir;
    App app;
    app.commands = build_command_table();
    EXPECT_EQ(app.commands.at("thumbs_missing_count").runs, Runs::task);
    // The probe may wait for a slow FFmpeg: never on the main thread, nor on the shared pool, where
    // visits of the pages that ask would take every worker.
    EXPECT_EQ(app.commands.at("ffmpeg_available").runs, Runs::own_thread);

    app.store = std::make_shared<Store>(Settings{});
    auto refused = call(app, "thumbs_missing_count");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Choisissez d'abord un dossier de sauvegarde.");

    // An unplugged drive: the count says the folder is missing, not that none was chosen.
    Settings unplugged;
    unplugged.downloadDir = (dir / "drive" / "backup").string();
    app.store = std::make_shared<Store>(unplugged);
    refused = call(app, "thumbs_missing_count");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Dossier de sauvegarde introuvable : " + unplugged.downloadDir + " (disque débranché ?)");
    EXPECT_FALSE(fs::exists(dir / "drive"));

    Settings settings;
    settings.downloadDir = (dir / "backup").string();
    fs::create_directories(dir / "backup/2023/07");
    spit(dir / "backup/2023/07/a.jpg", "x");
    spit(dir / "backup/2023/07/b.mp4", "x");
    spit(dir / "backup/2023/07/c.txt", "x");
    app.store = std::make_shared<Store>(settings);
    EXPECT_EQ(call(app, "thumbs_missing_count"), R"({"files":2,"photos":1,"videos":1})");
}

TEST(MediaCommands, FfmpegAvailable) {
    TempDir dir;
    ScopedEnv data("VELMORA_DATA_DIR", (dir / "data").string());
    ScopedEnv path("PATH", dir.path().string());
    App app;
    app.commands = build_command_table();
    reset_ffmpeg_cache();
    EXPECT_EQ(call(app, "ffmpeg_available"), "false");
    fs::create_directories(dir / "data/tools");
    spit(dir / "data/tools/ffmpeg", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "data/tools/ffmpeg", fs::perms::owner_all);
    EXPECT_EQ(call(app, "ffmpeg_available"), "false"); // kept until the cache is reset
    reset_ffmpeg_cache();
    EXPECT_EQ(call(app, "ffmpeg_available"), "true");
    reset_ffmpeg_cache();
}

// While one visit's probe waits for a slow FFmpeg, the others answer at once: null ("still looking")
// before any answer is known. The stand-in is held on "-version" until the test lets it go.
TEST(MediaCommands, FfmpegAvailableAnswersAtOnceWhileAProbeIsUnderWay) {
    TempDir dir;
    ScopedEnv data("VELMORA_DATA_DIR", (dir / "data").string());
    ScopedEnv path("PATH", dir.path().string());
    App app;
    app.commands = build_command_table();
    fs::create_directories(dir / "data/tools");
    spit(dir / "data/tools/ffmpeg", fmt::format("#!/bin/sh\n: > '{0}/probed'\n"
                                                "while [ ! -e '{0}/go' ]; do /bin/sleep 0.02; done\nexit 0\n",
                                                dir.path().string()));
    fs::permissions(dir / "data/tools/ffmpeg", fs::perms::owner_all);
    reset_ffmpeg_cache();
    Result<std::string> first = fail("not asked");
    std::thread visit([&] { first = call(app, "ffmpeg_available"); });
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "probed"); }));
    auto second = std::async(std::launch::async, [&] { return call(app, "ffmpeg_available"); });
    ASSERT_EQ(second.wait_for(testing::kHangLimit), std::future_status::ready);
    EXPECT_EQ(second.get(), "null");
    spit(dir / "go", "");
    visit.join();
    EXPECT_EQ(first, "true");
    EXPECT_EQ(call(app, "ffmpeg_available"), "true");
    reset_ffmpeg_cache();
}

} // namespace
} // namespace velmora
