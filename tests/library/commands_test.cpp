#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands.h"
#include "support/test_support.h"

#include <cstdint>
#include <filesystem>
#include <string>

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

// A JPEG's first segments with an EXIF block whose one entry is the orientation, of the given TIFF
// type (3 short, 4 long, 9 signed long), little-endian; the picture itself is not needed.
std::string jpeg_head(std::uint16_t type, std::uint32_t value) {
    std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2);
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            tiff.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(0x0112, 2);
    put(type, 2);
    put(1, 4);
    put(value, 4);
    put(0, 4);
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    std::string out = "\xFF\xD8\xFF\xE1";
    out.push_back(static_cast<char>((body.size() + 2) >> 8));
    out.push_back(static_cast<char>((body.size() + 2) & 0xFF));
    return out + body + "\xFF\xD9";
}

TEST(PhotoOrientation, SaysHowTheThumbnailWasTurnedAndWhetherTheEntryIsStandard) {
    TempDir dir;
    App app;
    app.commands = build_command_table();
    ASSERT_EQ(app.commands.at("photo_orientation").runs, Runs::task);
    fs::create_directories(dir / "backup/2024/06");
    fs::create_directories(dir / "elsewhere");
    spit(dir / "backup/2024/06/short.jpg", jpeg_head(3, 6));
    spit(dir / "backup/2024/06/long.jpg", jpeg_head(4, 6));
    spit(dir / "backup/2024/06/slong.jpg", jpeg_head(9, 8));
    spit(dir / "backup/2024/06/plain.png", "\x89PNG\r\n\x1a\n");
    spit(dir / "elsewhere/slong.jpg", jpeg_head(9, 6));
    fs::create_symlink(dir / "elsewhere/slong.jpg", dir / "backup/2024/06/link.jpg");
    ASSERT_TRUE(app.scope.add_folder(dir / "backup"));

    const auto ask = [&](const fs::path& file) {
        return app.commands.at("photo_orientation").run(app, json{{"path", file.string()}});
    };
    const struct {
        const char* name;
        const char* answer;
    } cases[] = {
        {"short.jpg", R"({"orientation":6,"standard":true})"},
        {"long.jpg", R"({"orientation":6,"standard":false})"},
        {"slong.jpg", R"({"orientation":8,"standard":false})"},
        {"plain.png", R"({"orientation":1,"standard":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = ask(dir / "backup/2024/06" / c.name);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, c.answer);
    }
    // Outside the folders the page may show, directly or through a link: refused, nothing read.
    for (const fs::path& file : {dir / "elsewhere/slong.jpg", dir / "backup/2024/06/link.jpg"}) {
        auto refused = ask(file);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "chemin refusé : " + file.string());
    }
    // A missing file: the system's text.
    EXPECT_FALSE(ask(dir / "backup/2024/06/gone.jpg"));
}

} // namespace
} // namespace velmora
