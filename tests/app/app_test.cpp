/*
 * Tests the command layer through the AppTest fixture: a command is called by name with JSON
 * arguments, then the Answer (ok flag and text) is checked, along with what reached the fake shell
 * (opened URLs and paths, revealed files, posted callbacks, events). The cases cover unknown
 * names, argument decoding texts, task commands that answer through posted work, the settings and
 * language commands and what they write to cfg/settings.json, URL and path filtering, the cutting
 * of long arguments in error texts, AssetScope, and quitting while jobs run. The tests read and
 * write the global UI_ENGLISH flag.
 */
#include "app/app.h"
#include "app/busy.h"
#include "app/commands.h"
#include "core/lang.h"
#include "core/text.h"
#include "support/app_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct AppFixture : testing::AppTest {
    void SetUp() override {
        // UI_ENGLISH is global and other tests change it, so each fixture test starts in French.
        UI_ENGLISH = false;
        // Posted callbacks are held until run_one_posted runs them, so a test can see a task's
        // answer missing before the main-thread step and present after it.
        fake.queue_posts = true;
        start_app();
    }
};

TEST_F(AppFixture, UnknownAndLetterCaseNamesAreNotHandled) {
    bool replied = false;
    // Names are matched exactly: Settings_Get differs from settings_get only by letter case, and
    // neither name may fire the reply callback.
    EXPECT_FALSE(invoke_handler(*app, CommandCall{"Settings_Get", {}, [&](Answer) { replied = true; }}));
    EXPECT_FALSE(invoke_handler(*app, CommandCall{"nope", {}, [&](Answer) { replied = true; }}));
    EXPECT_FALSE(replied);
    EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
}

// A name of any length may come from the page: the answer shows its start only, never a character
// cut in two.
TEST_F(AppFixture, AnUnknownNameIsCutInTheAnswer) {
    // kShownCommandNameBytes is the longest name shown whole. Traced cases: that exact length is
    // shown as is, one byte more is cut with an ellipsis, 10 MiB is cut the same way, and an é
    // whose two bytes would straddle the limit is dropped entirely rather than split.
    const std::string longest(kShownCommandNameBytes, 'n');
    struct Case {
        std::string name;
        std::string shown;
    };
    for (const Case& c : {Case{longest, longest}, Case{longest + "n", longest + "…"},
                          Case{std::string(10 << 20, 'n'), longest + "…"},
                          Case{std::string(kShownCommandNameBytes - 1, 'n') + "é", // é cannot fit whole
                               std::string(kShownCommandNameBytes - 1, 'n') + "…"}}) {
        SCOPED_TRACE(c.name.size());
        EXPECT_EQ(command_not_found_text(c.name), "Command " + c.shown + " not found");
    }
}

TEST_F(AppFixture, MissingKeyAndWrongTypeGiveTheDecoderTexts) {
    Answer a = call("settings_update", json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text,
              "invalid args `patch` for command `settings_update`: command settings_update missing required "
              "key patch");
    // A refused patch writes nothing: no settings file appears.
    EXPECT_FALSE(fs::exists(root / "cfg" / "settings.json"));

    Answer b = call("set_language", {{"lang", 5}});
    EXPECT_FALSE(b.ok);
    // Only the frame and the expected kind are checked here, since ArgReaders below pins the full
    // wording.
    EXPECT_TRUE(b.text.starts_with("invalid args `lang` for command `set_language`: ")) << b.text;
    EXPECT_NE(b.text.find("a string"), std::string::npos);

    // Arguments that are not an object at all count as missing keys.
    Answer c = call("open_url", json::array());
    // An array has no keys, so the text is the missing-key one and the opener is never reached.
    EXPECT_EQ(c.text, "invalid args `url` for command `open_url`: command open_url missing required key url");
    EXPECT_TRUE(fake.opened_urls.empty());
}

// The argument readers' texts, word for word: the page and the logs show them.
TEST(ArgReaders, ErrorTexts) {
    // Each lambda turns a Result into one string, "ok" with the value or the error message, so all
    // the cases compare the same way.
    const auto text = [](const Result<std::string>& r) { return r ? "ok " + *r : r.error().message; };
    const auto flag = [](const Result<bool>& r) { return r ? std::string("ok") : r.error().message; };
    const auto texts = [](const Result<std::vector<std::string>>& r) {
        return r ? "ok " + std::to_string(r->size()) : r.error().message;
    };
    // Every error text starts with this frame, naming the key and then the command.
    const std::string frame = "invalid args `k` for command `c`: ";
    EXPECT_EQ(text(arg_text({{"k", "v"}}, "c", "k")), "ok v");
    EXPECT_EQ(text(arg_text({{"k", 1}}, "c", "k")),
              frame + "invalid type: found an integer, expected a string");
    // A negative integer gets its own wording, separate from a plain integer.
    EXPECT_EQ(text(arg_text({{"k", -1}}, "c", "k")),
              frame + "invalid type: found a negative integer, expected a string");
    EXPECT_EQ(text(arg_text({{"k", nullptr}}, "c", "k")),
              frame + "invalid type: found null, expected a string");
    EXPECT_EQ(text(arg_text(json::object(), "c", "k")), frame + "command c missing required key k");
    EXPECT_EQ(flag(arg_flag({{"k", true}}, "c", "k")), "ok");
    EXPECT_EQ(flag(arg_flag({{"k", "true"}}, "c", "k")),
              frame + "invalid type: found a string, expected a boolean");
    EXPECT_EQ(texts(arg_texts({{"k", {"a", "b"}}}, "c", "k")), "ok 2");
    EXPECT_EQ(texts(arg_texts({{"k", json::object()}}, "c", "k")),
              frame + "invalid type: found an object, expected a sequence of strings");
    // For a sequence with one bad element, the text names that element's type and expects a
    // string, not a sequence.
    EXPECT_EQ(texts(arg_texts({{"k", {"a", 2.5}}}, "c", "k")),
              frame + "invalid type: found a floating-point number, expected a string");
}

TEST_F(AppFixture, TasksAnswerThroughTheMainThreadEvenWhenTheyFail) {
    // The three handlers fail, throw and succeed; each of them must still produce exactly one
    // answer.
    app->commands["test_fail"] = {Runs::task,
                                  [](App&, const json&) -> Result<std::string> { return fail("boom"); }};
    app->commands["test_throw"] = {
        Runs::task, [](App&, const json&) -> Result<std::string> { throw std::runtime_error("thrown"); }};
    app->commands["test_ok"] = {Runs::task, [](App&, const json&) { return answer_json(json{{"n", 1}}); }};
    std::vector<Answer> answers;
    for (const char* name : {"test_fail", "test_throw", "test_ok"})
        ASSERT_TRUE(invoke_handler(*app, CommandCall{name, {}, [&](Answer a) { answers.push_back(a); }}));
    // Each task posts its answer back, so three posts are run, one for each command. The order
    // across pool threads is not fixed, so the answers are sorted by text before they are checked.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(fake.run_one_posted());
    ASSERT_EQ(answers.size(), 3U);
    std::sort(answers.begin(), answers.end(),
              [](const Answer& x, const Answer& y) { return x.text < y.text; });
    EXPECT_EQ(answers[0].text, "boom");
    EXPECT_FALSE(answers[0].ok);
    EXPECT_EQ(answers[1].text, "thrown");
    EXPECT_EQ(answers[2].text, R"({"n":1})");
    EXPECT_TRUE(answers[2].ok);
}

// The page asks faces_status at start-up: the count reads the whole index, so it is a task, and an
// index of zeros after its header counts nothing (each zero record would be an empty key).
TEST_F(AppFixture, FacesStatusIsATaskAndAZeroFilledIndexCountsNothing) {
    EXPECT_EQ(app->commands.at("faces_status").runs, Runs::task);
    fs::create_directories(root / "cfg" / "faces");
    {
        std::ofstream out(root / "cfg" / "faces" / "index.bin", std::ios::binary);
        // A header line followed by 4 MiB of zero bytes.
        out << "VLMF1\n" << std::string(4 << 20, '\0');
    }
    std::optional<Answer> answer;
    ASSERT_TRUE(
        invoke_handler(*app, CommandCall{"faces_status", {}, [&](Answer a) { answer = std::move(a); }}));
    // Nothing has answered yet: the count ran on the pool and its answer waits in a held post.
    EXPECT_FALSE(answer.has_value()); // answered from the pool, through the main thread
    ASSERT_TRUE(fake.run_one_posted());
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok) << answer->text;
    EXPECT_EQ(json::parse(answer->text).at("analyzed"), 0);
}

TEST_F(AppFixture, SettingsCommands) {
    Answer got = call("settings_get");
    EXPECT_TRUE(got.ok);
    // With no file saved, the answer is the default Settings serialized.
    EXPECT_EQ(got.text, Settings{}.serialize());

    Answer up = call("settings_update", {{"patch", {{"threads", 8}}}});
    ASSERT_TRUE(up.ok) << up.text;
    // The answer is compact JSON ("threads":8), while the saved file has a space after the colon.
    EXPECT_NE(up.text.find("\"threads\":8"), std::string::npos);
    EXPECT_NE(testing::slurp(root / "cfg" / "settings.json").find("\"threads\": 8"), std::string::npos);

    // A string where a number is expected is refused, and the stored settings stay as the last
    // good answer.
    Answer bad = call("settings_update", {{"patch", {{"threads", "8"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(call("settings_get").text, up.text);
}

// A language value sent to set_language, the UI_ENGLISH value expected afterwards, and the uiLang
// expected in the settings.
struct LangCase {
    const char* lang;
    bool english;
    const char* saved;
};

// gtest prints each parameter with this, so a failure names the language value tried.
void PrintTo(const LangCase& c, std::ostream* os) {
    *os << '"' << c.lang << '"';
}

class SetLanguage : public AppFixture, public ::testing::WithParamInterface<LangCase> {};

TEST_P(SetLanguage, SetsTheFlagAndSavesUiLang) {
    // The flag starts at the opposite value, so the test proves the command set it.
    UI_ENGLISH = !GetParam().english;
    Answer a = call("set_language", {{"lang", GetParam().lang}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(ui_english(), GetParam().english);
    EXPECT_EQ(app->store->get().uiLang, GetParam().saved);
    EXPECT_TRUE(fs::exists(root / "cfg" / "settings.json"));
}

INSTANTIATE_TEST_SUITE_P(Table, SetLanguage,
                         ::testing::Values(LangCase{"en", true, "en"}, LangCase{"fr", false, "fr"}));

// Neither French nor English: refused, and the language, the record and the file stay as they were.
TEST_F(AppFixture, SetLanguageRefusesEveryOtherValue) {
    const std::string megabyte(1 << 20, 'x');
    // The cases are upper case, another language, an empty value and 1 MiB; only fr and en pass.
    for (const std::string& lang : {std::string("EN"), std::string("de"), std::string(), megabyte}) {
        SCOPED_TRACE(lang.substr(0, 8));
        for (bool english : {true, false}) {
            UI_ENGLISH = english;
            Answer a = call("set_language", {{"lang", lang}});
            EXPECT_FALSE(a.ok);
            // The value is echoed only up to cut_text(lang, 32), so even the megabyte case gives
            // an answer under 100 bytes.
            EXPECT_EQ(a.text, english ? "Language refused: \"" + cut_text(lang, 32) + "\" (fr or en expected)"
                                      : "Langue refusée : « " + cut_text(lang, 32) + " » (fr ou en attendu)");
            EXPECT_LT(a.text.size(), 100u);
            EXPECT_EQ(ui_english(), english);
            // Neither the flag, the stored uiLang nor the file changes on a refusal.
            EXPECT_EQ(app->store->get().uiLang, "");
            EXPECT_FALSE(fs::exists(root / "cfg" / "settings.json"));
        }
    }
}

TEST_F(AppFixture, SetLanguageWritesOnlyOnChange) {
    ASSERT_TRUE(call("set_language", {{"lang", "en"}}).ok);
    // The file is removed between two identical calls; its staying absent shows the second call
    // did not write.
    fs::remove(root / "cfg" / "settings.json");
    ASSERT_TRUE(call("set_language", {{"lang", "en"}}).ok);
    EXPECT_FALSE(fs::exists(root / "cfg" / "settings.json"));
}

TEST_F(AppFixture, SetLanguageSaveFailureStillSwitches) {
    fs::create_directories(root.path());
    // A plain file where the cfg folder should be makes the save fail.
    testing::spit(root / "cfg", "in the way");
    Answer a = call("set_language", {{"lang", "en"}});
    EXPECT_FALSE(a.ok);
    // The save fails but the switch still happens, both in the flag and in the settings held in
    // memory.
    EXPECT_TRUE(ui_english());
    EXPECT_EQ(app->store->get().uiLang, "en");
    // The global flag is put back for the tests that follow.
    UI_ENGLISH = false;
}

TEST_F(AppFixture, AppInfo) {
    {
        // A nullopt value leaves VELMORA_OPEN unset for the scope, so "open" is null.
        testing::ScopedEnv open("VELMORA_OPEN", std::nullopt);
        Answer a = call("app_info");
        ASSERT_TRUE(a.ok);
        std::string expected = R"({"version":"2.3.2","legacyDir":)" + json_string((root / "data").string()) +
                               R"(,"appDir":)" + json_string((root / "cfg").string()) + R"(,"logDir":)" +
                               json_string((root / "data" / "logs").string()) +
                               R"(,"os":"linux x86_64","open":null})";
        EXPECT_EQ(a.text, expected);
        // Answering app_info does not create the data folder it reports.
        EXPECT_FALSE(fs::exists(root / "data"));
    }
    {
        testing::ScopedEnv open("VELMORA_OPEN", "backup/tools");
        EXPECT_NE(call("app_info").text.find(R"("open":"backup/tools")"), std::string::npos);
    }
    {
        // A value that is not valid UTF-8 is reported as null.
        testing::ScopedEnv open("VELMORA_OPEN", "bad\xff");
        EXPECT_NE(call("app_info").text.find(R"("open":null)"), std::string::npos);
    }
}

struct UrlCase {
    const char* url;
    bool accepted;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << '"' << c.url << '"';
}

class OpenUrl : public AppFixture, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(OpenUrl, OnlyHttpAndHttpsReachTheOpener) {
    // English only for the call, so the refusal text is the English "address refused"; the flag is
    // reset right after.
    UI_ENGLISH = true;
    Answer a = call("open_url", {{"url", GetParam().url}});
    UI_ENGLISH = false;
    if (GetParam().accepted) {
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(fake.opened_urls, std::vector<std::string>{GetParam().url});
    } else {
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, "address refused");
        EXPECT_TRUE(fake.opened_urls.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenUrl,
    ::testing::Values(UrlCase{"https://velmora.example/", true}, UrlCase{"http://", true},
                      UrlCase{"HTTPS://velmora.example/", false}, UrlCase{" https://velmora.example/", false},
                      UrlCase{"mailto:a@b.c", false}, UrlCase{"file:///etc/passwd", false},
                      UrlCase{"javascript:alert(1)", false}, UrlCase{"", false}));

TEST_F(AppFixture, OpenUrlRefusalIsFrenchByDefault) {
    EXPECT_EQ(call("open_url", {{"url", "ftp://x"}}).text, "adresse refusée");
}

TEST_F(AppFixture, OpenerFailureIsAnsweredInItsOwnWords) {
    // The fake opener fails; its text must come back unchanged, while the path still reached it.
    fake.opener_result = fail("No application is registered");
    Answer a = call("open_path", {{"path", "/tmp/x.jpg"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "No application is registered");
    EXPECT_EQ(fake.opened_paths, std::vector<std::string>{"/tmp/x.jpg"});
}

TEST_F(AppFixture, RevealPathMakesRelativePathsAbsolute) {
    // A relative path is made absolute against the current directory; an empty path is refused and
    // nothing more is revealed.
    ASSERT_TRUE(call("reveal_path", {{"path", "photos/a.jpg"}}).ok);
    ASSERT_EQ(fake.revealed.size(), 1U);
    EXPECT_EQ(fake.revealed[0], (fs::current_path() / "photos/a.jpg").string());
    EXPECT_FALSE(call("reveal_path", {{"path", ""}}).ok);
    EXPECT_EQ(fake.revealed.size(), 1U);
}

// Every command that takes a path refuses one holding a NUL character: the system would read it
// only up to the NUL, another file. A name that is not UTF-8 reaches the opener as its own bytes.
TEST_F(AppFixture, PathsHoldingNulAreRefusedAndEncodedPathsReachTheirBytes) {
    fake.queue_posts = false; // sync_set_client is a task: its answer comes through a post
    // The NUL is added as a separate piece, since building from a C string would stop at it.
    const std::string nul_path = std::string("/tmp/a", 6) + std::string(1, '\0') + "/b.jpg";
    const std::vector<std::pair<std::string, json>> calls = {
        {"open_path", {{"path", nul_path}}},
        {"reveal_path", {{"path", nul_path}}},
        {"open_path", {{"path", "/tmp/a%00/b.jpg"}, {"encoded", true}}},
        {"import_list_zips", {{"dir", nul_path}}},
        {"sync_set_client", {{"path", nul_path}}},
        {"settings_update", {{"patch", {{"downloadDir", nul_path}}}}},
        {"import_start",
         {{"kind", "folder"},
          {"request",
           {{"sources", {nul_path}},
            {"downloadDir", "/tmp"},
            {"includeEdited", true},
            {"dryRun", true},
            {"threads", 1}}}}},
        {"import_start",
         {{"kind", "takeout"},
          {"request",
           {{"sources", json::array()},
            {"downloadDir", nul_path},
            {"includeEdited", true},
            {"dryRun", true},
            {"threads", 1}}}}},
    };
    for (const auto& [name, args] : calls) {
        const Answer a = call(name, args);
        EXPECT_FALSE(a.ok) << name << " " << args.dump();
        // Each refusal names the NUL, whichever command or nested field carried it.
        EXPECT_NE(a.text.find("NUL"), std::string::npos) << name << ": " << a.text;
    }
    EXPECT_TRUE(fake.opened_paths.empty());
    EXPECT_TRUE(fake.revealed.empty());
    EXPECT_EQ(app->store->get().downloadDir, "");

    // Encoded paths are percent-decoded to raw bytes: %E9 gives the byte 0xE9, %20 a space and %23
    // a #.
    ASSERT_TRUE(call("open_path", {{"path", "/b/caf%E9%20%231.jpg"}, {"encoded", true}}).ok);
    ASSERT_TRUE(call("reveal_path", {{"path", "/b/Album%FF/x.mp4"}, {"encoded", true}}).ok);
    ASSERT_TRUE(call("open_path", {{"path", "/b/100%.jpg"}}).ok); // not encoded: taken as it is
    EXPECT_EQ(fake.opened_paths, (std::vector<std::string>{"/b/caf\xE9 #1.jpg", "/b/100%.jpg"}));
    EXPECT_EQ(fake.revealed, std::vector<std::string>{"/b/Album\xFF/x.mp4"});
    // Marked as encoded, a % not followed by two hex digits is refused.
    EXPECT_FALSE(call("open_path", {{"path", "/b/100%.jpg"}, {"encoded", true}}).ok);
}

// An argument of 10 MB comes back in an error text cut short, whether the text is ours or the
// system's words that repeat it.
TEST_F(AppFixture, ErrorTextsCutALongArgument) {
    fake.queue_posts = false; // sync_set_client is a task: its answer comes through a post
    // 10 MiB of file name after /tmp/.
    const std::string huge = "/tmp/" + std::string(std::size_t{10} << 20, 'x');
    // The opener's own text names the path, as the system's does.
    fake.opener_result =
        fail("Error when getting information for file \u201c" + huge + "\u201d: File name too long");
    struct Row {
        const char* name;
        json args;
        const char* begins;
    };
    // The import kinds are unknown, so their texts come in French, the fixture's default language.
    const Row rows[] = {
        {"import_status", {{"kind", huge}}, "type d'import inconnu : /tmp/xxx"},
        {"import_stop", {{"kind", huge}}, "type d'import inconnu : /tmp/xxx"},
        {"import_pause", {{"kind", huge}, {"paused", true}}, "type d'import inconnu : /tmp/xxx"},
        {"open_path", {{"path", huge}}, "Error when getting information for file \u201c/tmp/xxx"},
        {"reveal_path", {{"path", huge}}, "Error when getting information for file \u201c/tmp/xxx"},
        {"sync_set_client", {{"path", huge}}, "/tmp/xxx"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer a = call(row.name, row.args);
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.text.starts_with(row.begins)) << a.text.substr(0, 100);
        // kShownTextBytes plus 64 bytes of room for the surrounding words; the ellipsis shows that
        // the cut happened.
        EXPECT_LE(a.text.size(), kShownTextBytes + 64) << a.text.size();
        EXPECT_NE(a.text.find("\u2026"), std::string::npos) << a.text.substr(0, 100);
    }
}

// A value of 10 MB where a decoder expects another kind, or a relative path of 10 MB: neither the
// answer nor any event repeats more than its first kilobyte.
TEST_F(AppFixture, TypeErrorsCutALongArgument) {
    const std::string huge(std::size_t{10} << 20, 'x');
    // One byte longer than kShownTextBytes: finding this anywhere would mean a value was repeated
    // past the cut.
    const std::string repeated(kShownTextBytes + 1, 'x');
    fs::create_directories(root / "backup");
    // A backup folder is saved first, for the row whose request is otherwise complete.
    ASSERT_TRUE(call("settings_update", {{"patch", {{"downloadDir", (root / "backup").string()}}}}).ok);
    const json request = {{"sources", {huge}},
                          {"downloadDir", (root / "backup").string()},
                          {"includeEdited", true},
                          {"dryRun", true},
                          {"threads", 1}};
    struct Row {
        const char* name;
        json args;
        const char* event; // the done event that carries the error, or null when the answer does
    };
    const Row rows[] = {
        {"import_start", {{"kind", "takeout"}, {"request", huge}}, nullptr},
        {"import_start", {{"kind", "folder"}, {"request", {{"sources", huge}}}}, nullptr},
        {"import_start", {{"kind", "folder"}, {"request", request}}, "folder-done"},
        {"tool_start", {{"name", "duplicates_resolve"}, {"args", huge}}, "tool-done"},
        {"tool_start", {{"name", "duplicates_resolve"}, {"args", {{"groups", huge}}}}, "tool-done"},
        {"tool_start",
         {{"name", "duplicates_resolve"}, {"args", {{"groups", {{{"files", huge}, {"keep", 0}}}}}}},
         "tool-done"},
        {"tool_start",
         {{"name", "duplicates_resolve"}, {"args", {{"groups", {{{"files", {huge}}, {"keep", 0}}}}}}},
         "tool-done"},
        {"tool_start", {{"name", "integrity_apply"}, {"args", huge}}, "tool-done"},
        {"tool_start", {{"name", "integrity_apply"}, {"args", {{"issues", huge}}}}, "tool-done"},
        {"tool_start", {{"name", "integrity_apply"}, {"args", {{"issues", {huge}}}}}, "tool-done"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + (row.event ? row.event : "answer"));
        // Counting first makes the wait look for a new done event, not one left by an earlier row.
        const std::size_t done_before = row.event ? fake.events_named(row.event).size() : 0;
        const Answer a = call(row.name, row.args);
        EXPECT_EQ(a.text.find(repeated), std::string::npos) << a.text.size();
        // A row without an event fails while its arguments are decoded and the answer carries the
        // error; the others are accepted and report later in their done event.
        if (row.event == nullptr) {
            EXPECT_FALSE(a.ok);
            EXPECT_NE(a.text.find("invalid type: string \"xxx"), std::string::npos) << a.text.substr(0, 100);
            EXPECT_NE(a.text.find("\u2026"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(a.ok) << a.text.substr(0, 200);
        ASSERT_TRUE(testing::wait_until([&] { return fake.events_named(row.event).size() > done_before; }));
    }
    // The lock covers the whole scan, since events are appended from other threads.
    std::lock_guard lock(fake.mutex);
    for (const auto& [event, payload] : fake.events) {
        EXPECT_EQ(payload.find(repeated), std::string::npos) << event << " " << payload.size();
        if (event == "tool-done") {
            EXPECT_NE(payload.find("\u2026"), std::string::npos) << payload.substr(0, 200);
        }
    }
}

TEST(AssetScope, AllowsFilesBelowAddedFoldersOnly) {
    testing::TempDir root;
    fs::create_directories(root / "backup/2024/01");
    fs::create_directories(root / "backup2");
    fs::create_directories(root / "outside");
    testing::spit(root / "backup/2024/01/a.jpg", "x");
    testing::spit(root / "backup2/b.jpg", "x");
    testing::spit(root / "outside/secret.txt", "x");
    fs::create_symlink(root / "outside/secret.txt", root / "backup/link.txt");
    fs::create_symlink(root / "outside", root / "backup/dirlink");

    AssetScope scope;
    EXPECT_FALSE(scope.allows(root / "backup/2024/01/a.jpg"));
    // A path with ./, .. and a trailing slash names the same folder as backup, so adding both
    // leaves one entry.
    ASSERT_TRUE(scope.add_folder((root / "backup/./2024/..").string() + "/"));
    ASSERT_TRUE(scope.add_folder(root / "backup"));
    EXPECT_EQ(scope.folders().size(), 1U);

    EXPECT_TRUE(scope.allows(root / "backup/2024/01/a.jpg"));
    // A folder whose name only starts with backup is not inside backup.
    EXPECT_FALSE(scope.allows(root / "backup2/b.jpg"));             // a sibling sharing the prefix
    EXPECT_FALSE(scope.allows(root / "backup/link.txt"));           // a link leading out
    EXPECT_FALSE(scope.allows(root / "backup/dirlink/secret.txt")); // through a linked folder
    EXPECT_FALSE(scope.allows(root / "backup/../outside/secret.txt"));
    // Only existing regular files are allowed, and only when a symbolic link does not lead them
    // outside the added folders.
    EXPECT_FALSE(scope.allows(root / "backup/2024")); // a folder, not a file
    EXPECT_FALSE(scope.allows(root / "backup/missing.jpg"));
    EXPECT_FALSE(scope.allows("backup/2024/01/a.jpg")); // relative
}

TEST(AssetScope, LinkedAllowedFolderServesItsRealFiles) {
    testing::TempDir root;
    fs::create_directories(root / "disk/photos");
    testing::spit(root / "disk/photos/a.jpg", "x");
    fs::create_symlink(root / "disk/photos", root / "Photos");
    AssetScope scope;
    // A folder added through a link serves its files through the link's path.
    ASSERT_TRUE(scope.add_folder(root / "Photos"));
    EXPECT_TRUE(scope.allows(root / "Photos/a.jpg"));
}

TEST_F(AppFixture, QuitAsksEveryRunningJobToStopAndWaitsForIt) {
    std::mutex mutex;
    std::condition_variable changed;
    bool quit = false;
    bool jobs_ended_first = false;
    // quit records whether both jobs had already stopped running when it was called.
    app->shell.quit = [&] {
        std::lock_guard lock(mutex);
        jobs_ended_first = !app->faces->job->running.load() && !app->importers->takeout->running.load();
        quit = true;
        changed.notify_all();
    };
    // The face analysis and an import are running; each takes a moment to end once asked (the index
    // is saved, the report written). The update kind is part of the list too.
    app->faces->job->running = true;
    app->importers->takeout->running = true;
    std::vector<std::string> names;
    for (const JobKind& kind : job_kinds(*app))
        names.push_back(kind.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "update"), names.end());
    // The thread plays the jobs' part: it waits until both are asked to stop, then takes 200 ms
    // before clearing running, so quit must really wait.
    std::thread jobs([&] {
        while (!app->faces->job->stop.load() || !app->importers->takeout->stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        app->faces->job->running = false;
        app->importers->takeout->running = false;
    });
    quit_after_jobs(*app, testing::kHangLimit);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, testing::kHangLimit, [&] { return quit; }));
    }
    jobs.join();
    EXPECT_TRUE(jobs_ended_first);
    // A job that was not running is never asked to stop.
    EXPECT_FALSE(app->tools->job->stop.load()); // a job that was not running is left alone
}

TEST_F(AppFixture, QuitDoesNotWaitPastItsLimit) {
    std::atomic<bool> quit{false};
    app->shell.quit = [&] { quit = true; };
    // The job never clears running, so only the 200 ms limit lets quit happen.
    app->tools->job->running = true; // never ends
    quit_after_jobs(*app, std::chrono::milliseconds(200));
    // The polling is bounded by kHangLimit, so a quit that never comes fails the test instead of
    // hanging it.
    const auto end = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!quit.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(quit.load());
    // Even past the limit, the running job was still asked to stop.
    EXPECT_TRUE(app->tools->job->stop.load());
    app->tools->job->running = false;
}

TEST_F(AppFixture, UpdateCancelStopsTheUpdateJob) {
    // The job starts paused; update_cancel clears the pause as well as setting stop.
    app->updater->job->paused = true;
    auto answer = call("update_cancel");
    EXPECT_TRUE(answer.ok);
    EXPECT_FALSE(app->updater->job->paused.load());
    EXPECT_TRUE(app->updater->job->stop.load());
}

} // namespace
} // namespace velmora
