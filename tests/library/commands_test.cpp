#include <gtest/gtest.h>

#include "app/app.h"
#include "app/commands.h"
#include "core/fd.h"
#include "media/thumbnails.h"
#include "support/test_support.h"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether anything in the watched folder was opened since the watch began or the last look.
struct OpenWatch {
    ScopedFd fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};

    explicit OpenWatch(const fs::path& folder) {
        EXPECT_GE(fd.get(), 0);
        EXPECT_GE(inotify_add_watch(fd.get(), folder.c_str(), IN_OPEN | IN_ACCESS), 0);
    }
    std::vector<std::string> opened() const {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
        for (;;) {
            const ssize_t got = read(fd.get(), buffer, sizeof buffer);
            if (got <= 0)
                return names;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                names.emplace_back(event->len > 0 ? event->name : ".");
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
};

// Outside the folders the page may show, nothing is opened, whatever lies there (a reader's open of a
// FIFO releases its blocked writer; the watch sees every open in the folder, the FIFO's included),
// and every path reads alike, whatever it names.
TEST(PhotoOrientation, EverythingOutsideTheShownFoldersIsRefusedAlikeWithoutBeingOpened) {
    TempDir dir;
    App app;
    app.commands = build_command_table();
    fs::create_directories(dir / "backup/2024/06");
    fs::create_directories(dir / "elsewhere");
    spit(dir / "backup/2024/06/slong.jpg", jpeg_head(9, 6));
    spit(dir / "elsewhere/slong.jpg", jpeg_head(9, 6));
    ASSERT_EQ(mkfifo((dir / "elsewhere/pipe.jpg").c_str(), 0600), 0);
    fs::create_symlink(dir / "elsewhere/pipe.jpg", dir / "backup/2024/06/pipe-link.jpg");
    fs::create_symlink(dir / "elsewhere/gone.jpg", dir / "backup/2024/06/nowhere.jpg");
    ASSERT_TRUE(app.scope.add_folder(dir / "backup"));
    const OpenWatch watch(dir / "elsewhere");

    const std::string outside[] = {
        (dir / "elsewhere/pipe.jpg").string(),                         // a FIFO
        (dir / "elsewhere/gone.jpg").string(),                         // no such file
        (dir / "elsewhere/slong.jpg").string(),                        // a regular photo
        (dir / "elsewhere/missing/x.jpg").string(),                    // no such folder
        (dir / "backup/2024/06/pipe-link.jpg").string(),               // a link inside, to the FIFO
        (dir / "backup/2024/06/nowhere.jpg").string(),                 // a link inside, to nothing
        (dir / "backup/2024/06/../../../elsewhere/pipe.jpg").string(), // climbing out
        "elsewhere/pipe.jpg",                                          // not absolute
    };
    for (const char* command : {"photo_orientation", "photo_size"}) {
        for (const std::string& path : outside) {
            SCOPED_TRACE(std::string(command) + " " + path);
            auto refused = app.commands.at(command).run(app, json{{"path", path}});
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().message, "chemin refusé : " + path);
            EXPECT_EQ(watch.opened(), std::vector<std::string>{});
        }
        // Inside, the photo is read.
        EXPECT_TRUE(
            app.commands.at(command).run(app, json{{"path", (dir / "backup/2024/06/slong.jpg").string()}}));
    }
}

// A link inside the shown folders that passes the place check and is then retargeted outside, before
// the file is opened (held there by the test build's hook), still reads as outside: refused alike, and
// nothing outside is opened, a FIFO's reader side included (the watch sees every open of it). A link
// retargeted to another photo inside reads that photo.
TEST(PhotoOrientation, ALinkRetargetedOutsideAfterThePlaceCheckIsRefusedWithoutBeingOpened) {
    TempDir dir;
    App app;
    app.commands = build_command_table();
    const fs::path month = dir / "backup/2024/06";
    fs::create_directories(month);
    fs::create_directories(dir / "elsewhere");
    spit(month / "slong.jpg", jpeg_head(9, 6));
    spit(month / "short.jpg", jpeg_head(3, 6));
    spit(dir / "elsewhere/slong.jpg", jpeg_head(9, 6));
    ASSERT_EQ(mkfifo((dir / "elsewhere/pipe.jpg").c_str(), 0600), 0);
    ASSERT_TRUE(app.scope.add_folder(dir / "backup"));
    const fs::path link = month / "link.jpg";
    fs::path retarget_to;
    set_shown_file_checked_hook([&](const std::string& path) {
        if (path != link.string())
            return;
        // The link replaced in one step, as an outside program would do it.
        fs::create_symlink(retarget_to, month / "link.new");
        fs::rename(month / "link.new", link);
    });
    struct Unhook {
        ~Unhook() { set_shown_file_checked_hook({}); }
    } unhook;
    const OpenWatch watch(dir / "elsewhere");

    const struct {
        const char* to;
        bool inside;
    } cases[] = {
        {"elsewhere/pipe.jpg", false},  // a FIFO outside
        {"elsewhere/slong.jpg", false}, // a regular photo outside
        {"backup/2024/06/short.jpg", true},
    };
    for (const char* command : {"photo_orientation", "photo_size"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + " to " + c.to);
            fs::remove(link);
            fs::create_symlink(month / "slong.jpg", link);
            retarget_to = dir / c.to;
            auto answer = app.commands.at(command).run(app, json{{"path", link.string()}});
            if (fs::read_symlink(link) != retarget_to)
                GTEST_SKIP() << "built without the test hooks";
            if (c.inside) {
                ASSERT_TRUE(answer) << answer.error().message;
                if (std::string(command) == "photo_orientation") {
                    EXPECT_EQ(*answer, R"({"orientation":6,"standard":true})");
                }
            } else {
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error().message, "chemin refusé : " + link.string());
            }
            EXPECT_EQ(watch.opened(), std::vector<std::string>{});
        }
    }
}

// The first bytes of a JPEG up to its frame header, announcing the given size.
std::string jpeg_frame(std::uint16_t width, std::uint16_t height) {
    std::string out = "\xFF\xD8\xFF\xC2";
    out += std::string("\x00\x0B\x08", 3);
    for (const std::uint16_t side : {height, width}) {
        out.push_back(static_cast<char>(side >> 8));
        out.push_back(static_cast<char>(side & 0xFF));
    }
    return out + std::string("\x01\x01\x11\x00", 4);
}

TEST(PhotoSize, SaysTheSizeTheHeaderAnnouncesAndWhetherItIsPastTheThumbnailsBound) {
    TempDir dir;
    App app;
    app.commands = build_command_table();
    ASSERT_EQ(app.commands.at("photo_size").runs, Runs::task);
    fs::create_directories(dir / "backup/2024/06");
    ASSERT_TRUE(app.scope.add_folder(dir / "backup"));
    // 33,500 x 22,360 is 749 megapixels; 10,000 x 10,000 the bound itself.
    static_assert(std::uint64_t{10000} * 10000 == kThumbMaxPixels);
    const struct {
        const char* name;
        std::string content;
        const char* answer;
    } cases[] = {
        {"huge.jpg", jpeg_frame(33500, 22360), R"({"height":22360,"tooLarge":true,"width":33500})"},
        {"bound.jpg", jpeg_frame(10000, 10000), R"({"height":10000,"tooLarge":false,"width":10000})"},
        {"past.jpg", jpeg_frame(10000, 10001), R"({"height":10001,"tooLarge":true,"width":10000})"},
        {"phone.jpg", jpeg_frame(4032, 3024), R"({"height":3024,"tooLarge":false,"width":4032})"},
        {"cut.jpg", "\xFF\xD8\xFF\xE1\x10", "null"},
        {"text.png", "not a picture", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(dir / "backup/2024/06" / c.name, c.content);
        auto answer = app.commands.at("photo_size")
                          .run(app, json{{"path", (dir / "backup/2024/06" / c.name).string()}});
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, c.answer);
    }
    // Inside the folders, a file that is not there, or not a regular one, is said so.
    ASSERT_EQ(mkfifo((dir / "backup/2024/06/pipe.jpg").c_str(), 0600), 0);
    for (const char* name : {"gone.jpg", "pipe.jpg"}) {
        auto refused =
            app.commands.at("photo_size").run(app, json{{"path", (dir / "backup/2024/06" / name).string()}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message.find("chemin refusé"), std::string::npos)
            << refused.error().message;
    }
}

} // namespace
} // namespace velmora
