#include <gtest/gtest.h>

#include "app/app.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::spit;
using testing::TempDir;

TEST(GalleryLoad, NeedsAnExistingBackupFolderAndOpensItToTheAssetScheme) {
    TempDir dir;
    ScopedEnv config("VELMORA_CONFIG_DIR", (dir / "config").string());
    ScopedEnv data("VELMORA_DATA_DIR", (dir / "data").string());
    App app;
    app.commands = build_command_table();
    ASSERT_EQ(app.commands.at("gallery_load").runs, Runs::task);

    // No folder chosen, and a chosen folder whose drive is unplugged: each says which.
    for (const std::string& folder : {std::string(), (dir / "missing").string()}) {
        Settings settings;
        settings.downloadDir = folder;
        app.store = std::make_shared<Store>(settings);
        auto refused = app.commands.at("gallery_load").run(app, json::object());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  folder.empty() ? "Choisissez d'abord un dossier de sauvegarde."
                                 : "Dossier de sauvegarde introuvable : " + folder + " (disque débranché ?)");
    }
    EXPECT_TRUE(app.scope.folders().empty());
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_FALSE(fs::exists(dir / "config"));

    Settings settings;
    settings.downloadDir = (dir / "backup").string();
    fs::create_directories(dir / "backup/2023/07");
    spit(dir / "backup/2023/07/a.jpg", "x");
    app.store = std::make_shared<Store>(settings);
    auto answer = app.commands.at("gallery_load").run(app, json::object());
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(
        *answer,
        "{\"root\":" + json_string(settings.downloadDir) +
            ",\"items\":[{\"p\":\"2023/07/a.jpg\",\"m\":\"2023-07\",\"r\":1.0,\"v\":false,\"t\":false}]}");
    EXPECT_TRUE(app.scope.allows(dir / "backup/2023/07/a.jpg"));
}

} // namespace
} // namespace velmora
