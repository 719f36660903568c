/*
 * Tests Store, which loads Settings from settings.json in the configuration folder, fills or
 * replaces the record from the legacy config.properties in the data folder, and sets the
 * UI_ENGLISH flag from uiLang. Changes go through save, which edits the record with a callback, or
 * update, which applies a JSON patch of top-level keys. Each test points VELMORA_CONFIG_DIR and
 * VELMORA_DATA_DIR at fresh temporary folders through Folders, so no disk state is shared.
 * UI_ENGLISH is one global, so some tests set it before a load and clear it afterwards. The folder
 * mapping of config_dir and data_dir and the bounds on stored texts are also covered.
 */
#include "core/lang.h"
#include "settings/folders.h"
#include "settings/store.h"
#include "support/fifo_guard.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Fresh configuration and data folders for one test.
struct Folders {
    // Declared first so the temporary folder exists before the two ScopedEnv members build paths
    // inside it. Members are destroyed in reverse, so the environment is restored before the
    // folder goes away.
    testing::TempDir root;
    testing::ScopedEnv config{"VELMORA_CONFIG_DIR", (root.path() / "cfg").string()};
    testing::ScopedEnv data{"VELMORA_DATA_DIR", (root.path() / "data").string()};
    // Only the path is built; the file may not exist.
    fs::path settings() const { return root.path() / "cfg" / "settings.json"; }
    // The cfg folder is created only here, so a test that never writes settings sees no
    // configuration folder at all.
    void write_settings(const std::string& text) const {
        fs::create_directories(root.path() / "cfg");
        testing::spit(settings(), text);
    }
    void write_legacy(const std::string& text) const {
        fs::create_directories(root.path() / "data");
        testing::spit(root.path() / "data" / "config.properties", text);
    }
    // Names are sorted, so "settings.json" comes first and a set-aside "settings.json.bad-…" entry
    // is at index 1.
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
    // Set true first to show that the load clears it again from the default empty uiLang.
    UI_ENGLISH = true;
    auto store = Store::load();
    EXPECT_EQ(store->get(), Settings{});
    EXPECT_FALSE(ui_english());
    // Loading with nothing on disk creates no configuration folder.
    EXPECT_FALSE(fs::exists(f.root.path() / "cfg"));
}

TEST(Store, LoadSetsLanguageFromUiLang) {
    // Only lower-case "en" turns the flag on; "EN", "fr" and empty text leave it off. Each pass
    // uses fresh folders.
    for (auto [lang, english] : {std::pair{"en", true}, {"fr", false}, {"", false}, {"EN", false}}) {
        Folders f;
        f.write_settings(std::string(R"({"reminderDays":30,"uiLang":")") + lang + "\"}");
        Store::load();
        EXPECT_EQ(ui_english(), english) << lang;
    }
}

// A settings.json without reminderDays is filled from the legacy file in eight fields. Those
// fields take the legacy values, or their defaults when no legacy file exists, over what the JSON
// holds: takeoutAuto true in the JSON reads back false. threads and downloadDir are kept from the
// JSON.
TEST(Store, FileWithoutReminderDaysIsCompletedFromLegacy) {
    Folders f;
    f.write_settings(R"({"downloadDir":"/b","takeoutAuto":true,"threads":7})");
    auto s = Store::load()->get();
    EXPECT_FALSE(s.takeoutAuto);
    EXPECT_EQ(s.reminderDays, 30U);
    EXPECT_EQ(s.downloadDir, "/b");
    EXPECT_EQ(s.threads, 7U);

    // Now with a legacy file, the filled fields take its values while downloadDir stays as the
    // JSON has it.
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

// Each parameter is the raw text of a settings.json that decode_settings refuses.
class StoreBadFile : public ::testing::TestWithParam<const char*> {};

TEST_P(StoreBadFile, FallsBackToLegacyAndKeepsTheFileAside) {
    Folders f;
    f.write_legacy("download.dir=/from-legacy\n");
    f.write_settings(GetParam());
    auto store = Store::load();
    // The record comes from the legacy file, as if no settings.json existed.
    EXPECT_EQ(store->get().downloadDir, "/from-legacy");
    EXPECT_EQ(testing::slurp(f.settings()), GetParam()); // loading never writes

    // The first save renames the undecodable file to a "settings.json.bad-" name and writes a
    // fresh file. That file holds the record loaded from the legacy file plus the change.
    ASSERT_TRUE(store->save([](Settings& s) { s.threads = 2; }));
    auto entries = f.config_entries();
    ASSERT_EQ(entries.size(), 2U);
    // Index 1 after sorting: the set-aside file, whose bytes are unchanged.
    EXPECT_TRUE(entries[1].starts_with("settings.json.bad-")) << entries[1];
    EXPECT_EQ(testing::slurp(f.root.path() / "cfg" / entries[1]), GetParam());
    auto saved = decode_settings(std::string_view(testing::slurp(f.settings())));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->threads, 2U);
    EXPECT_EQ(saved->downloadDir, "/from-legacy");

    // Only the first save moves the file aside.
    ASSERT_TRUE(store->save([](Settings& s) { s.threads = 3; }));
    // The second save writes settings.json again without setting aside another copy.
    EXPECT_EQ(f.config_entries().size(), 2U);
}

// The previous version's file fills the record of a start with no settings.json only. One that an
// I/O error kept from being read (every read of /proc/self/mem fails at its first page) may hold other
// folders than the old file names: the record stays at its defaults, said by unread_error, and the
// language flag follows the defaults.
TEST(Store, ASettingsFileThatCouldNotBeReadIsNotFilledFromThePreviousVersion) {
    Folders f;
    f.write_legacy("download.dir=/from-legacy\ntakeout.auto=true\ntakeout.sources=/old-takeout\n"
                   "integrity.monthly=true\nreminder.days=3\n");
    {
        auto store = Store::load();
        // Reads legacy values because settings.json is absent.
        EXPECT_EQ(store->get().downloadDir, "/from-legacy"); // no settings.json: a first start
        EXPECT_FALSE(store->unread_error());
    }
    fs::create_directories(f.root.path() / "cfg");
    // A symlink to /proc/self/mem makes the read fail with an I/O error, not a missing file, so
    // the store must not treat it as a first start.
    fs::create_symlink("/proc/self/mem", f.settings());
    // Set true to show the load still resets the flag from the default record.
    UI_ENGLISH = true;
    auto store = Store::load();
    EXPECT_EQ(store->get(), Settings{});
    EXPECT_FALSE(ui_english());
    ASSERT_TRUE(store->unread_error());
    EXPECT_NE(store->unread_error()->find("(os error 5)"), std::string::npos) << *store->unread_error();
    // require_read fails with the same text that unread_error holds.
    const auto read = store->require_read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, *store->unread_error());
    // The load leaves the unreadable entry in place.
    EXPECT_TRUE(fs::is_symlink(f.settings()));
}

// Refused texts: a BOM, a trailing comma, a repeated key, two values, an invalid UTF-8 byte, null
// for a string, and an empty file.
INSTANTIATE_TEST_SUITE_P(Table, StoreBadFile,
                         ::testing::Values("\xEF\xBB\xBF{\"reminderDays\":1}", "{\"reminderDays\":1,}",
                                           "{\"reminderDays\":1,\"reminderDays\":2}",
                                           "{\"reminderDays\":1}{}", "{\"downloadDir\":\"\xff\"}",
                                           "{\"downloadDir\":null}", ""));

// A save writes exactly settings_to_json of the record.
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
    // Loading still works while the folder cannot be created; only the save fails.
    auto store = Store::load();
    auto saved = store->save([](Settings& s) { s.threads = 9; });
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().message.empty());
    // save keeps the callback's change in memory even though the file was not written.
    EXPECT_EQ(store->get().threads, 9U);
}

// settings_update answers a failed save as its error: the record then stays as it was, so that
// settings_get never shows a value the file does not hold.
TEST(StoreUpdate, FailedSaveLeavesTheRecordAsItWas) {
    Folders f;
    auto store = Store::load();
    // This update succeeds and writes threads 3 to the file.
    ASSERT_TRUE(store->update(json::parse(R"({"threads":3})")));
    // A plain file now takes the folder's place, so the next write fails.
    fs::remove_all(f.root.path() / "cfg");
    testing::spit(f.root.path() / "cfg", "not a folder");
    auto r = store->update(json::parse(R"({"threads":8,"downloadDir":"/new"})"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    // Unlike save, update rolls back: neither field of the failed patch is applied.
    EXPECT_EQ(store->get().threads, 3U);
    EXPECT_EQ(store->get().downloadDir, "");
}

// The settings hold the account's e-mail: only the user may read them.
TEST(Store, ConfigurationFolderAndFileAreTheUsersOnly) {
    Folders f;
    auto store = Store::load();
    ASSERT_TRUE(store->save([](Settings& s) { s.account = "ann@example.com"; }));
    // The folder is 0700 and the file is 0600.
    EXPECT_EQ(fs::status(f.root.path() / "cfg").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(f.settings()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StoreUpdate, ReplacesTopLevelKeys) {
    Folders f;
    auto store = Store::load();
    // Top-level values are replaced whole. An unknown key is accepted but never written, and the
    // answer is the compact text of the new record.
    auto r = store->update(json::parse(R"({"threads":8,"folderSources":["/one"],"unknown":5})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(store->get().threads, 8U);
    EXPECT_EQ(*r, store->get().serialize());
    std::string file = testing::slurp(f.settings());
    EXPECT_NE(file.find("\"threads\": 8"), std::string::npos);
    EXPECT_EQ(file.find("unknown"), std::string::npos);

    // A second list replaces the first rather than adding to it.
    ASSERT_TRUE(store->update(json::parse(R"({"folderSources":["/two"]})")));
    EXPECT_EQ(store->get().folderSources, std::vector<std::string>{"/two"});
}

TEST(StoreUpdate, RefusedValueKeepsRecordAndStillRewritesTheFile) {
    Folders f;
    auto store = Store::load();
    ASSERT_TRUE(store->update(json::parse(R"({"threads":3})")));
    // The file is removed to show a refused patch still writes it again.
    fs::remove(f.settings());
    // One refused value refuses the whole patch, so the valid downloadDir is not applied either.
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
    // Each patch holds a NUL in one path field. The last one also sets threads, to show the whole
    // patch is refused.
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
        // 4 is the default, so the threads 2 of the last patch was not applied.
        EXPECT_EQ(after.threads, 4U) << patch;
        // The file written by the first update never receives the NUL.
        EXPECT_EQ(testing::slurp(f.settings()).find("\\u0000"), std::string::npos) << patch;
    }
}

// On load, a path holding NUL becomes empty, or is dropped from the list, while the other fields
// are kept.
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
        // This settings.json lacks reminderDays, so it is filled from the legacy file: mirrorDir
        // stays dropped, takeoutAuto comes from the legacy file, and downloadDir from the JSON.
        f.write_settings(R"({"downloadDir":"/d"})");
        s = Store::load()->get();
        EXPECT_EQ(s.downloadDir, "/d");
        EXPECT_EQ(s.mirrorDir, "");
        EXPECT_TRUE(s.takeoutAuto);
    }
}

TEST(StoreUpdate, NonObjectPatchesAreRefusedAndChangeNothing) {
    struct Case {
        const char* patch;
        // The refusal text a case expects.
        const char* error; // empty: the unchanged record is the answer
    };
    // Each refusal names the JSON kind of the patch. An empty object is accepted and answers the
    // unchanged record.
    for (const Case& c :
         {Case{"null", "Settings change refused: null instead of an object"},
          Case{"[1]", "Settings change refused: an array instead of an object"},
          Case{"3", "Settings change refused: a number instead of an object"},
          Case{"\"x\"", "Settings change refused: a text instead of an object"},
          Case{"true", "Settings change refused: a boolean instead of an object"}, Case{"{}", ""}}) {
        SCOPED_TRACE(c.patch);
        Folders f;
        auto store = Store::load();
        UI_ENGLISH = true; // the load set the language from the empty uiLang
        ASSERT_TRUE(store->update(json::parse(R"({"threads":2})")));
        Settings before;
        before.threads = 2;
        auto r = store->update(json::parse(c.patch));
        if (*c.error == '\0') {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, before.serialize());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        }
        EXPECT_EQ(store->get(), before);
        // The file still holds exactly the record written by the threads 2 update.
        EXPECT_EQ(testing::slurp(f.settings()), settings_to_json(before));
    }
    // The flag is shared by every test in the process, so it is put back.
    UI_ENGLISH = false;
}

// Every text a change may store keeps within a bound: the system's path limit for paths, a few
// kilobytes for other texts, a known language for uiLang.
TEST(StoreUpdate, TextsBeyondTheirBoundsAreRefusedAndTheRecordKept) {
    // "/" plus kMaxSettingPathBytes - 1 bytes: exactly at the path bound, 4095 bytes per the texts
    // below. One more "p" gives the refused 4096.
    const std::string longest_path = "/" + std::string(kMaxSettingPathBytes - 1, 'p');
    const std::string megabyte(1 << 20, 'x');
    // One entry past kMaxFolderSources: 1001 against 1000.
    std::vector<std::string> many_folders(kMaxFolderSources + 1, "/f");
    // Folders that fill the list's bytes exactly, then one byte more.
    std::vector<std::string> full_list(64, "/" + std::string(4094, 'f'));
    // 64 folders of 4095 bytes make 262080 bytes. The last folder is "/" plus 63 bytes, 64 bytes,
    // bringing the list to 262144, the bound exactly. over_list adds one byte for 262145.
    full_list.push_back("/" + std::string(kMaxFolderSourcesBytes - 64 * 4095 - 1, 'g'));
    std::vector<std::string> over_list = full_list;
    over_list.back() += 'g';
    // The count is within bounds, but 1000 folders of 4000 bytes make 4000000 bytes, past the list
    // bound.
    const std::vector<std::string> thousand_long(1000, "/" + std::string(3999, 'f'));
    struct Case {
        json patch;
        std::string error; // empty: accepted
    };
    // uiLang takes only "fr", "en" or empty. A refused long value is quoted as its first 32
    // characters plus an ellipsis.
    const std::vector<Case> cases = {
        {{{"downloadDir", longest_path}}, ""},
        {{{"downloadDir", longest_path + "p"}}, "Path too long (downloadDir): 4096 bytes, at most 4095"},
        {{{"sourceDir", megabyte}}, "Path too long (sourceDir): 1048576 bytes, at most 4095"},
        {{{"mirrorDir", megabyte}}, "Path too long (mirrorDir): 1048576 bytes, at most 4095"},
        {{{"clientSecretPath", megabyte}}, "Path too long (clientSecretPath): 1048576 bytes, at most 4095"},
        {{{"folderSources", {"/ok", longest_path + "p"}}},
         "Path too long (folderSources): 4096 bytes, at most 4095"},
        {{{"folderSources", many_folders}}, "Too many folders (folderSources): 1001, at most 1000"},
        {{{"folderSources", full_list}}, ""},
        {{{"folderSources", over_list}},
         "Folder list too large (folderSources): 262145 bytes, at most 262144"},
        {{{"folderSources", thousand_long}},
         "Folder list too large (folderSources): 4000000 bytes, at most 262144"},
        {{{"account", megabyte}}, "Text too long (account): 1048576 bytes, at most 8192"},
        {{{"lastPageToken", std::string(kMaxSettingTextBytes, 't')}}, ""},
        {{{"lastPageToken", std::string(kMaxSettingTextBytes + 1, 't')}},
         "Text too long (lastPageToken): 8193 bytes, at most 8192"},
        {{{"lastSessionId", megabyte}}, "Text too long (lastSessionId): 1048576 bytes, at most 8192"},
        {{{"lastBackupAt", megabyte}}, "Text too long (lastBackupAt): 1048576 bytes, at most 8192"},
        {{{"uiLang", "de"}}, "Language refused (uiLang): \"de\" (fr or en expected)"},
        {{{"uiLang", megabyte}},
         "Language refused (uiLang): \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u2026\" (fr or en expected)"},
        {{{"uiLang", "en"}}, ""},
        {{{"uiLang", ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch.dump().substr(0, 60));
        Folders f;
        auto store = Store::load();
        // The record holds uiLang fr, yet the texts below are English: they follow the UI_ENGLISH
        // flag set next, not the record.
        ASSERT_TRUE(store->update(json::parse(R"({"downloadDir":"/keep","uiLang":"fr"})")));
        UI_ENGLISH = true; // the load set the language from the empty uiLang
        const Settings before = store->get();
        json patch = c.patch;
        // Every case also sets threads, so a refusal must hold back the whole patch.
        patch["threads"] = 2;
        auto r = store->update(patch);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(store->get().threads, 2U);
            // Accepted cases only check that the patch applied.
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(store->get(), before);
        EXPECT_EQ(testing::slurp(f.settings()), settings_to_json(before));
    }
    // With the flag off, the same refusal comes out in French.
    UI_ENGLISH = false;
    Folders f;
    auto store = Store::load();
    auto r = store->update({{"folderSources", thousand_long}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Liste de dossiers trop grande (folderSources) : 4000000 octets, au plus 262144");
    EXPECT_TRUE(store->get().folderSources.empty());
}

// A text the program itself stored beyond a bound (a long token of the sync) never blocks the changes
// of other fields.
TEST(StoreUpdate, AFieldTheChangeLeavesAsItWasIsNeverRefused) {
    Folders f;
    Settings stored;
    stored.lastPageToken = std::string(kMaxSettingTextBytes * 2, 't');
    // Built from a record directly, so no load drops the over-long token first.
    Store store(stored);
    auto r = store.update(json::parse(R"({"threads":3})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(store.get().threads, 3U);
    EXPECT_EQ(store.get().lastPageToken, stored.lastPageToken);
}

// On load, over-long texts become empty and over-long list entries are dropped, keeping the order
// of the rest. An unknown uiLang becomes empty, and the other fields are kept.
TEST(Store, StoredTextsBeyondTheirBoundsAreDroppedAndTheRestKept) {
    Folders f;
    const std::string megabyte(1 << 20, 'x');
    const std::string too_long_path = "/" + std::string(kMaxSettingPathBytes, 'p');
    json file = {{"downloadDir", megabyte},
                 {"sourceDir", "/s"},
                 {"folderSources", {"/ok", too_long_path, "/ok2"}},
                 {"threads", 6},
                 {"account", megabyte},
                 {"lastPageToken", "page"},
                 {"reminderDays", 9},
                 {"mirrorDir", "/m"},
                 {"uiLang", "de"}};
    f.write_settings(file.dump());
    const Settings s = Store::load()->get();
    EXPECT_EQ(s.downloadDir, "");
    EXPECT_EQ(s.account, "");
    EXPECT_EQ(s.uiLang, "");
    EXPECT_EQ(s.folderSources, (std::vector<std::string>{"/ok", "/ok2"}));
    EXPECT_EQ(s.sourceDir, "/s");
    EXPECT_EQ(s.threads, 6U);
    EXPECT_EQ(s.lastPageToken, "page");
    EXPECT_EQ(s.reminderDays, 9U);
    EXPECT_EQ(s.mirrorDir, "/m");
}

// A list of folders stored beyond its bytes keeps the first folders that fit together; the first save
// writes the small file again.
TEST(Store, StoredFolderListBeyondItsBytesKeepsTheFoldersThatFit) {
    Folders f;
    // 2 MB: past the list's bytes, within the file's bound.
    const std::vector<std::string> many_long(500, "/" + std::string(3999, 'f'));
    f.write_settings(json{{"folderSources", many_long}, {"threads", 6}, {"reminderDays", 9}}.dump());
    ASSERT_LT(fs::file_size(f.settings()), settings_file_max_bytes());
    auto store = Store::load();
    const Settings s = store->get();
    // 65 folders of 4,000 bytes fit in 256 KiB, 66 do not.
    EXPECT_EQ(s.folderSources, std::vector<std::string>(many_long.begin(), many_long.begin() + 65));
    EXPECT_EQ(s.threads, 6U);
    EXPECT_EQ(s.reminderDays, 9U);
    // An empty patch still rewrites the file with the shortened list.
    ASSERT_TRUE(store->update(json::object()));
    EXPECT_LT(fs::file_size(f.settings()), kMaxFolderSourcesBytes + 4096);
}

// The file's bound follows from the fields' bounds (a few MiB): a record at every bound fits, a
// larger file is damaged without being read (the next start takes the previous version's settings and
// the first save sets it aside), and a record past the bounds that a change let through is never
// written.
TEST(Store, TheFilesBoundFollowsFromTheFieldsAndTheSaveNeverPassesIt) {
    Settings widest;
    widest.folderSources.assign(kMaxFolderSources,
                                std::string(kMaxFolderSourcesBytes / kMaxFolderSources, '\x01'));
    for (std::string* path :
         {&widest.downloadDir, &widest.sourceDir, &widest.clientSecretPath, &widest.mirrorDir})
        path->assign(kMaxSettingPathBytes, '\x01');
    for (std::string* text : {&widest.account, &widest.lastSessionId, &widest.lastPageToken,
                              &widest.lastIntegrityAt, &widest.lastBackupAt, &widest.lastMirrorAt})
        text->assign(kMaxSettingTextBytes, '\x01');
    EXPECT_LE(settings_to_json(widest).size(), settings_file_max_bytes());
    // The file bound stays under 4 MiB.
    EXPECT_LT(settings_file_max_bytes(), std::uint64_t{4} << 20);

    Folders f;
    f.write_legacy("thread.count=3\n");
    std::string text = settings_to_json(Settings{});
    // A default record padded with blanks to one byte past the bound. The blanks are valid JSON,
    // so only its size keeps it from being read, and threads 3 comes from the legacy file instead.
    text.append(settings_file_max_bytes() + 1 - text.size(), ' ');
    f.write_settings(text);
    auto store = Store::load();
    EXPECT_EQ(store->get().threads, 3U);
    // The first save sets the oversized file aside and writes the record.
    ASSERT_TRUE(store->save([](Settings& s) { s.threads = 2; }));
    EXPECT_EQ(f.config_entries().size(), 2U); // settings.json and the file set aside
    EXPECT_EQ(testing::slurp(f.settings()), settings_to_json(store->get()));

    // Past the bounds through a save: refused, the file left as it was, the change kept in memory.
    const std::string before = testing::slurp(f.settings());
    // 1000 folders of 4000 bytes pass the list bound. save refuses before writing but keeps the
    // change in memory.
    const auto refused =
        store->save([](Settings& s) { s.folderSources.assign(1000, "/" + std::string(3999, 'f')); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(testing::slurp(f.settings()), before);
    EXPECT_EQ(store->get().folderSources.size(), 1000U);
}

// A FIFO in the file's place never holds the start (it is read without waiting), and neither it nor
// a folder there stops the saves: it is set aside like an undecodable file.
TEST(Store, AFifoOrAFolderInTheFilesPlaceIsSetAsideAndTheSavesWork) {
    // A FIFO present at load, a folder present at load, and a folder created only after load.
    enum class Kind { fifo, folder, folder_after_start };
    for (Kind kind : {Kind::fifo, Kind::folder, Kind::folder_after_start}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Folders f;
        f.write_legacy("download.dir=/from-legacy\n");
        fs::create_directories(f.root.path() / "cfg");
        if (kind == Kind::fifo)
            testing::make_fifo(f.settings());
        if (kind == Kind::folder)
            fs::create_directory(f.settings());
        std::shared_ptr<Store> store;
        testing::run_unblocked({f.settings()}, [&] { store = Store::load(); });
        ASSERT_TRUE(store);
        EXPECT_EQ(store->get().downloadDir, "/from-legacy");
        if (kind == Kind::folder_after_start)
            fs::create_directory(f.settings());
        // Two updates, each read back from disk: the second shows that the file the first one
        // wrote is replaced normally.
        for (std::uint64_t threads : {2, 3}) {
            auto r = store->update(json{{"threads", threads}});
            ASSERT_TRUE(r) << r.error().message;
            auto saved = decode_settings(std::string_view(testing::slurp(f.settings())));
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->threads, threads);
            EXPECT_EQ(saved->downloadDir, "/from-legacy");
        }
        const auto entries = f.config_entries();
        ASSERT_EQ(entries.size(), 2U);
        EXPECT_TRUE(entries[1].starts_with("settings.json.bad-")) << entries[1];
        // symlink_status checks the set-aside entry's own type, still a FIFO or a folder.
        const auto aside = fs::symlink_status(f.root.path() / "cfg" / entries[1]).type();
        EXPECT_EQ(aside, kind == Kind::fifo ? fs::file_type::fifo : fs::file_type::directory);
    }
}

TEST(StoreUpdate, UiLangDoesNotTouchTheFlag) {
    Folders f;
    auto store = Store::load();
    UI_ENGLISH = false;
    // update stores uiLang but leaves UI_ENGLISH as it was.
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
    // The failure text carries the system's "os error" text, and threads stays at its default 4.
    EXPECT_NE(r.error().message.find("os error"), std::string::npos) << r.error().message;
    EXPECT_EQ(store->get().threads, 4U);
}

// Without overrides, the configuration folder is HOME/.config/Velmora2 and the data folder is
// HOME/.velmoradata. An absolute XDG_CONFIG_HOME is used and a relative one is ignored.
// VELMORA_CONFIG_DIR is used exactly as given, blanks included, and an empty value gives an empty
// path.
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
    // Working out these paths creates no folder.
    EXPECT_FALSE(fs::exists(home.path() / ".config"));
}

TEST(Folders, EmptyConfigDirMeansTheWorkingFolder) {
    testing::TempDir dir;
    auto old = fs::current_path();
    // The working folder is process-wide and is restored after the store's scope ends.
    fs::current_path(dir.path());
    {
        testing::ScopedEnv c("VELMORA_CONFIG_DIR", "");
        auto store = Store::load();
        // An empty configuration path resolves against the working folder, so settings.json lands
        // there.
        EXPECT_TRUE(store->save([](Settings&) {}));
    }
    fs::current_path(old);
    EXPECT_TRUE(fs::exists(dir / "settings.json"));
}

TEST(Folders, DataFolderIsPrivate) {
    testing::TempDir root;
    testing::ScopedEnv d("VELMORA_DATA_DIR", (root.path() / "a" / "data").string());
    // ensure_data_dir creates the missing parent "a" as well. Only the data folder's mode is
    // checked: 0700.
    ASSERT_TRUE(ensure_data_dir());
    struct stat st {};
    ASSERT_EQ(::stat((root.path() / "a" / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

} // namespace
} // namespace velmora
