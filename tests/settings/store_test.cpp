#include "core/lang.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Fresh configuration and data folders for one test.
struct Folders {
    testing::TempDir root;
    testing::ScopedEnv config{"VELMORA_CONFIG_DIR", (root.path() / "cfg").string()};
    testing::ScopedEnv data{"VELMORA_DATA_DIR", (root.path() / "data").string()};
    fs::path settings() const { return root.path() / "cfg" / "settings.json"; }
    void write_settings(const std::string& text) const {
        fs::create_directories(root.path() / "cfg");
        testing::spit(settings(), text);
    }
    void write_legacy(const std::string& text) const {
        fs::create_directories(root.path() / "data");
        testing::spit(root.path() / "data" / "config.properties", text);
    }
    std::vector<std::string> config_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root.path() / "cfg"))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(Store, NothingOnDiskGivesDefaultsAndWritesNothing) {
    Folders f;
    UI_ENGLISH = true;
    auto store = Store::load();
    EXPECT_EQ(store->get(), Settings{});
    EXPECT_FALSE(ui_english());
    EXPECT_FALSE(fs::exists(f.root.path() / "cfg"));
}

TEST(Store, LoadSetsLanguageFromUiLang) {
    for (auto [lang, english] : {std::pair{"en", true}, {"fr", false}, {"", false}, {"EN", false}}) {
        Folders f;
        f.write_settings(std::string(R"({"reminderDays":30,"uiLang":")") + lang + "\"}");
        Store::load();
        EXPECT_EQ(ui_english(), english) << lang;
    }
}

TEST(Store, FileWithoutReminderDaysIsCompletedFromLegacy) {
    Folders f;
    f.write_settings(R"({"downloadDir":"/b","takeoutAuto":true,"threads":7})");
    auto s = Store::load()->get();
    EXPECT_FALSE(s.takeoutAuto);
    EXPECT_EQ(s.reminderDays, 30U);
    EXPECT_EQ(s.downloadDir, "/b");
    EXPECT_EQ(s.threads, 7U);

    f.write_legacy("takeout.auto=true\nreminder.days=9\ndownload.dir=/legacy\nmirror.dir=/m\n");
    s = Store::load()->get();
    EXPECT_TRUE(s.takeoutAuto);
    EXPECT_EQ(s.reminderDays, 9U);
    EXPECT_EQ(s.mirrorDir, "/m");
    EXPECT_EQ(s.downloadDir, "/b"); // not one of the eight completed fields
}

TEST(Store, WordReminderDaysInAValueSkipsCompletion) {
    Folders f;
    f.write_legacy("takeout.auto=true\n");
    f.write_settings(R"({"sourceDir":"reminderDays","takeoutAuto":true})");
    EXPECT_TRUE(Store::load()->get().takeoutAuto);
}

class StoreBadFile : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreBadFile, FallsBackToLegacyAndKeepsTheFileAside) {
    Folders f;
    f.write_legacy("download.dir=/from-legacy\n");
    f.write_settings(GetParam());
    auto store = Store::load();
    EXPECT_EQ(store->get().downloadDir, "/from-legacy");
    EXPECT_EQ(testing::slurp(f.settings()), GetParam()); // loading never writes

    ASSERT_TRUE(store->save([](Settings& s) { s.threads = 2; }));
    auto entries = f.config_entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_TRUE(entries[1].starts_with("settings.json.bad-")) << entries[1];
    EXPECT_EQ(testing::slurp(f.root.path() / "cfg" / entries[1]), GetParam());
    auto saved = decode_settings(std::string_view(testing::slurp(f.settings())));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->threads, 2U);
    EXPECT_EQ(saved->downloadDir, "/from-legacy");

    // Only the first save moves the file aside.
    ASSERT_TRUE(store->save([](Settings& s) { s.threads = 3; }));
    EXPECT_EQ(f.config_entries().size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreBadFile,
                         ::testing::Values("\xEF\xBB\xBF{\"reminderDays\":1}", "{\"reminderDays\":1,}",
                                           "{\"reminderDays\":1,\"reminderDays\":2}",
                                           "{\"reminderDays\":1}{}", "{\"downloadDir\":\"\xff\"}",
                                           "{\"downloadDir\":null}", ""));

TEST(Store, SaveReplacesTheFileWhole) {
    Folders f;
    auto store = Store::load();
    ASSERT_TRUE(store->save([](Settings& s) { s.downloadDir = "/x"; }));
    Settings expected;
    expected.downloadDir = "/x";
    EXPECT_EQ(testing::slurp(f.settings()), settings_to_json(expected));
    EXPECT_EQ(f.config_entries(), std::vector<std::string>{"settings.json"}); // no temporary left
}

TEST(Store, FailedSaveKeepsTheChangeInMemory) {
    Folders f;
    // The configuration folder's place is taken by a file: it cannot be created.
    testing::spit(f.root.path() / "cfg", "not a folder");
    auto store = Store::load();
    auto saved = store->save([](Settings& s) { s.threads = 9; });
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().message.empty());
    EXPECT_EQ(store->get().threads, 9U);
}

// settings_update answers a failed save as its error: the record then stays as it was, so that
// settings_get never shows a value the file does not hold.
TEST(StoreUpdate, FailedSaveLeavesTheRecordAsItWas) {
    Folders f;
    auto store = Store::load();
    ASSERT_TRUE(store->update(json::parse(R"({"threads":3})")));
    fs::remove_all(f.root.path() / "cfg");
    testing::spit(f.root.path() / "cfg", "not a folder");
    auto r = store->update(json::parse(R"({"threads":8,"downloadDir":"/new"})"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(store->get().threads, 3U);
    EXPECT_EQ(store->get().downloadDir, "");
}

// The settings hold the account's e-mail: only the user may read them.
TEST(Store, ConfigurationFolderAndFileAreTheUsersOnly) {
    Folders f;
    auto store = Store::load();
    ASSERT_TRUE(store->save([](Settings& s) { s.account = "ann@example.com"; }));
    EXPECT_EQ(fs::status(f.root.path() / "cfg").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(f.settings()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StoreUpdate, ReplacesTopLevelKeys) {
    Folders f;
    auto store = Store::load();
    auto r = store->update(json::parse(R"({"threads":8,"folderSources":["/one"],"unknown":5})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(store->get().threads, 8U);
    EXPECT_EQ(*r, store->get().serialize());
    std::string file = testing::slurp(f.settings());
    EXPECT_NE(file.find("\"threads\": 8"), std::string::npos);
    EXPECT_EQ(file.find("unknown"), std::string::npos);

    ASSERT_TRUE(store->update(json::parse(R"({"folderSources":["/two"]})")));
    EXPECT_EQ(store->get().folderSources, std::vector<std::string>{"/two"});
}

TEST(StoreUpdate, RefusedValueKeepsRecordAndStillRewritesTheFile) {
    Folders f;
    auto store = Store::load();
    ASSERT_TRUE(store->update(json::parse(R"({"threads":3})")));
    fs::remove(f.settings());
    auto r = store->update(json::parse(R"({"threads":"8","downloadDir":"/x"})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("threads"), std::string::npos);
    EXPECT_EQ(store->get().threads, 3U);
    EXPECT_EQ(store->get().downloadDir, "");
    EXPECT_TRUE(fs::exists(f.settings()));
}

// The system reads a path only up to a NUL character: "/b\0/x" would be the folder "/b", and every
// walk of it would list that folder again below itself.
TEST(StoreUpdate, PathHoldingNulIsRefusedAndTheRecordKept) {
    for (const char* patch :
         {R"({"downloadDir":"/b\u0000/x"})", R"({"sourceDir":"\u0000"})",
          R"({"folderSources":["/a","/b\u0000"]})", R"({"clientSecretPath":"/c\u0000.json"})",
          R"({"mirrorDir":"/m\u0000/x","threads":2})"}) {
        Folders f;
        auto store = Store::load();
        ASSERT_TRUE(store->update(json::parse(R"({"downloadDir":"/keep"})")));
        auto r = store->update(json::parse(patch));
        ASSERT_FALSE(r) << patch;
        EXPECT_NE(r.error().message.find("NUL"), std::string::npos) << r.error().message;
        const Settings after = store->get();
        EXPECT_EQ(after.downloadDir, "/keep") << patch;
        EXPECT_EQ(after.threads, 4U) << patch;
        EXPECT_EQ(testing::slurp(f.settings()).find("\\u0000"), std::string::npos) << patch;
    }
}

TEST(Store, StoredPathHoldingNulIsDroppedAndTheRestKept) {
    {
        Folders f;
        f.write_settings(R"({"downloadDir":"/b\u0000/x","reminderDays":9,"threads":6,)"
                         R"("folderSources":["/ok","/bad\u0000"],"mirrorDir":"/m","account":"a@b"})");
        const Settings s = Store::load()->get();
        EXPECT_EQ(s.downloadDir, "");
        EXPECT_EQ(s.folderSources, std::vector<std::string>{"/ok"});
        EXPECT_EQ(s.mirrorDir, "/m");
        EXPECT_EQ(s.threads, 6U);
        EXPECT_EQ(s.reminderDays, 9U);
        EXPECT_EQ(s.account, "a@b");
    }
    {
        // The previous version's file, as it completes a record and as the only one.
        Folders f;
        f.write_legacy(
            "download.dir=/b\\u0000/x\nthread.count=5\nmirror.dir=/m\\u0000/x\ntakeout.auto=true\n");
        Settings s = Store::load()->get();
        EXPECT_EQ(s.downloadDir, "");
        EXPECT_EQ(s.mirrorDir, "");
        EXPECT_EQ(s.threads, 5U);
        EXPECT_TRUE(s.takeoutAuto);
        f.write_settings(R"({"downloadDir":"/d"})");
        s = Store::load()->get();
        EXPECT_EQ(s.downloadDir, "/d");
        EXPECT_EQ(s.mirrorDir, "");
        EXPECT_TRUE(s.takeoutAuto);
    }
}

TEST(StoreUpdate, NonObjectPatchesChangeNothing) {
    for (const char* patch : {"null", "[1]", "3", "\"x\"", "{}", "true"}) {
        Folders f;
        auto store = Store::load();
        auto r = store->update(json::parse(patch));
        ASSERT_TRUE(r) << patch;
        EXPECT_EQ(*r, Settings{}.serialize());
        EXPECT_EQ(testing::slurp(f.settings()), settings_to_json(Settings{}));
    }
}

TEST(StoreUpdate, UiLangDoesNotTouchTheFlag) {
    Folders f;
    auto store = Store::load();
    UI_ENGLISH = false;
    ASSERT_TRUE(store->update(json::parse(R"({"uiLang":"en"})")));
    EXPECT_EQ(store->get().uiLang, "en");
    EXPECT_FALSE(ui_english());
}

TEST(StoreUpdate, FolderNotCreatableAnswersTheOsTextAndLeavesTheRecord) {
    Folders f;
    testing::spit(f.root.path() / "cfg", "file in the way");
    auto store = Store::load();
    auto r = store->update(json::parse(R"({"threads":2})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;
    EXPECT_EQ(store->get().threads, 4U);
}

TEST(Folders, EnvironmentAndXdgMapping) {
    testing::TempDir home;
    testing::ScopedEnv h("HOME", home.path().string());
    {
        testing::ScopedEnv c("VELMORA_CONFIG_DIR", std::nullopt);
        testing::ScopedEnv d("VELMORA_DATA_DIR", std::nullopt);
        testing::ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(config_dir(), home.path() / ".config" / "Velmora2");
        EXPECT_EQ(data_dir(), home.path() / ".velmoradata");
        testing::ScopedEnv x2("XDG_CONFIG_HOME", "/xdg/cfg");
        EXPECT_EQ(config_dir(), fs::path("/xdg/cfg/Velmora2"));
        testing::ScopedEnv x3("XDG_CONFIG_HOME", "relative/ignored");
        EXPECT_EQ(config_dir(), home.path() / ".config" / "Velmora2");
    }
    testing::ScopedEnv c("VELMORA_CONFIG_DIR", " /as it stands ");
    EXPECT_EQ(config_dir(), fs::path(" /as it stands "));
    testing::ScopedEnv c2("VELMORA_CONFIG_DIR", "");
    EXPECT_EQ(config_dir(), fs::path(""));
    EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

TEST(Folders, EmptyConfigDirMeansTheWorkingFolder) {
    testing::TempDir dir;
    auto old = fs::current_path();
    fs::current_path(dir.path());
    {
        testing::ScopedEnv c("VELMORA_CONFIG_DIR", "");
        auto store = Store::load();
        EXPECT_TRUE(store->save([](Settings&) {}));
    }
    fs::current_path(old);
    EXPECT_TRUE(fs::exists(dir / "settings.json"));
}

TEST(Folders, DataFolderIsPrivate) {
    testing::TempDir root;
    testing::ScopedEnv d("VELMORA_DATA_DIR", (root.path() / "a" / "data").string());
    ASSERT_TRUE(ensure_data_dir());
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / "a" / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

} // namespace
} // namespace velmora
