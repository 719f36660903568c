// map_relief, map_relief_remove and geo_cached through the command table.
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands.h"
#include "core/lang.h"
#include "support/test_support.h"
#include "tools/installs.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testing::spit(file, text);
}

struct ReliefCommands : ::testing::Test {
    void SetUp() override {
        UI_ENGLISH = true;
        add_relief_commands(table);
        add_geo_commands(table);
    }

    Result<std::string> call(const std::string& name) { return table.at(name).run(app, json::object()); }

    testing::TempDir data;
    testing::ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    testing::TempDir config;
    testing::ScopedEnv config_env{"VELMORA_CONFIG_DIR", config.path().string()};
    App app;
    CommandTable table;
};

TEST_F(ReliefCommands, NullBeforeThePathAfterAndRemovedTwice) {
    for (const char* name : {"map_relief", "map_relief_remove"})
        EXPECT_EQ(table.at(name).runs, Runs::at_once) << name;
    EXPECT_EQ(*call("map_relief"), "null");
    EXPECT_FALSE(fs::exists(data / "maps"));

    // Tiles without the tile 0/0/0.jpg do not count as installed: they are what a cut removal left,
    // and the lookup removes them.
    const fs::path relief = data / "maps" / "relief";
    write_file(relief / "1/0/0.jpg", "tile");
    EXPECT_EQ(*call("map_relief"), "null");
    EXPECT_FALSE(fs::exists(relief));
    write_file(relief / "1/0/0.jpg", "tile");
    write_file(relief / "0/0/0.jpg", "tile");
    EXPECT_EQ(*call("map_relief"), json(relief.string()).dump());
    EXPECT_TRUE(app.scope.allows(relief / "1/0/0.jpg"));

    EXPECT_EQ(*call("map_relief_remove"), "null");
    EXPECT_FALSE(fs::exists(relief));
    EXPECT_EQ(*call("map_relief_remove"), "null");
    EXPECT_EQ(*call("map_relief"), "null");

    // A file in the folder's place is not deleted as if it were the tiles.
    write_file(relief, "not a folder");
    EXPECT_FALSE(call("map_relief_remove"));
    EXPECT_TRUE(fs::exists(relief));
}

// A link in place of maps/relief, or of a folder on the way to its test tile, is never followed: no
// relief is answered, nothing it leads to enters the page's scope, and what it leads to stays.
TEST_F(ReliefCommands, ALinkInPlaceOfTheTilesIsNeverFollowed) {
    testing::TempDir outside;
    for (const char* tile : {"0/0/0.jpg", "1/0/0.jpg"})
        write_file(outside / "tiles" / tile, "outside");
    const fs::path maps = data / "maps";
    struct Case {
        const char* label;
        fs::path link;   // where the link stands
        fs::path target; // what it leads to
    };
    const Case cases[] = {
        {"the tiles", maps / "relief", outside / "tiles"},
        {"a zoom level", maps / "relief/0", outside / "tiles/0"},
        {"a column", maps / "relief/0/0", outside / "tiles/0/0"},
        {"the test tile", maps / "relief/0/0/0.jpg", outside / "tiles/0/0/0.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(maps);
        fs::create_directories(c.link.parent_path());
        if (fs::is_directory(c.target))
            fs::create_directory_symlink(c.target, c.link);
        else
            fs::create_symlink(c.target, c.link);
        EXPECT_EQ(*call("map_relief"), "null");
        EXPECT_EQ(relief_in_place(), std::nullopt);
        EXPECT_TRUE(app.scope.folders().empty());
        EXPECT_FALSE(app.scope.allows(outside / "tiles/1/0/0.jpg"));
        // Below the tiles, the link is taken for the rest of a cut removal and goes as a link.
        EXPECT_EQ(fs::is_symlink(c.link), c.link == maps / "relief");
        for (const char* tile : {"0/0/0.jpg", "1/0/0.jpg"})
            EXPECT_EQ(testing::slurp(outside / "tiles" / tile), "outside") << tile;
    }
}

// A refused removal says what failed in the interface's language before the system's text.
TEST_F(ReliefCommands, ARefusedRemovalSaysWhatFailedInEachLanguage) {
    const fs::path relief = data / "maps" / "relief";
    write_file(relief, "not a folder");
    for (const auto& [english, start] : {std::pair{true, "Cannot remove the relief map: "},
                                         std::pair{false, "Retrait du fond en relief impossible : "}}) {
        UI_ENGLISH = english;
        const Result<std::string> answer = call("map_relief_remove");
        ASSERT_FALSE(answer) << start;
        EXPECT_TRUE(answer.error().message.starts_with(start)) << answer.error().message;
        EXPECT_GT(answer.error().message.size(), std::string_view(start).size()) << start;
    }
    EXPECT_EQ(testing::slurp(relief), "not a folder");
}

TEST_F(ReliefCommands, TilesLeftAsideByACutInstallAreAnsweredAgain) {
    // An install that ended between its two renames left the tiles only in relief.old.
    const fs::path relief = data / "maps" / "relief";
    write_file(data / "maps" / "relief.old" / "0/0/0.jpg", "tile");
    EXPECT_EQ(*call("map_relief"), json(relief.string()).dump());
    EXPECT_EQ(testing::slurp(relief / "0/0/0.jpg"), "tile");
    EXPECT_FALSE(fs::exists(data / "maps" / "relief.old"));
    EXPECT_TRUE(app.scope.allows(relief / "0/0/0.jpg"));
}

// The removal answers at once: the tiles no longer read as installed, and the rest goes on the task
// pool (here held behind another task until the test lets it go).
TEST_F(ReliefCommands, TheRemovalAnswersAtOnceAndRemovesTheRestOnThePool) {
    app.pool = std::make_shared<asio::thread_pool>(1);
    const fs::path relief = data / "maps" / "relief";
    for (const char* tile : {"0/0/0.jpg", "1/0/0.jpg", "1/1/1.jpg"})
        write_file(relief / tile, "tile");
    ASSERT_EQ(*call("map_relief"), json(relief.string()).dump());

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    asio::post(*app.pool, [released] { released.wait(); });
    EXPECT_EQ(*call("map_relief_remove"), "null");
    EXPECT_EQ(*call("map_relief"), "null");
    EXPECT_FALSE(fs::exists(relief));
    EXPECT_TRUE(fs::exists(data / "maps" / "relief.old" / "1/1/1.jpg"));
    release.set_value();
    EXPECT_TRUE(testing::wait_until([&] { return fs::is_empty(data / "maps"); }));
    EXPECT_EQ(*call("map_relief"), "null");
    app.pool->join();
}

TEST_F(ReliefCommands, GeoCachedAnswersTheFileAndOpensTheBackupFolder) {
    // It reads the backup for every position: never on the main thread.
    EXPECT_EQ(table.at("geo_cached").runs, Runs::task);
    // No backup folder set: the cache is answered all the same.
    app.store = std::make_shared<Store>(Settings{});
    EXPECT_EQ(*call("geo_cached"), "null");
    write_file(
        config / "geo-cache.json",
        R"({"scanned":2,"root":"/b","scannedAt":"t","points":[{"p":"a.jpg","lon":2.5,"lat":48.0,"m":""}]})");
    const std::string end = R"(,"root":"/b","scanned":2,"scannedAt":"t"})";
    EXPECT_EQ(*call("geo_cached"), R"({"points":[{"lat":48.0,"lon":2.5,"m":"","p":"a.jpg"}])" + end);

    testing::TempDir backup;
    write_file(backup / "a.jpg", "x");
    Settings settings;
    settings.downloadDir = backup.path().string();
    app.store = std::make_shared<Store>(settings);
    EXPECT_FALSE(app.scope.allows(backup / "a.jpg"));
    EXPECT_EQ(*call("geo_cached"), R"({"points":[{"lat":48.0,"lon":2.5,"m":"","p":"a.jpg"}])" + end);
    EXPECT_TRUE(app.scope.allows(backup / "a.jpg"));

    // The photo left the backup folder (set aside as a duplicate): its position goes, and its count.
    fs::create_directories(backup / "_doublons");
    fs::rename(backup / "a.jpg", backup / "_doublons/a.jpg");
    EXPECT_EQ(*call("geo_cached"), R"({"points":[],"root":"/b","scanned":1,"scannedAt":"t"})");
}

} // namespace
} // namespace velmora
