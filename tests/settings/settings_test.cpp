/*
 * Tests the JSON form of Settings. settings_to_json writes a fixed indented file layout and
 * serialize writes the compact form. decode_settings reads a record back and refuses any value
 * whose JSON type or range does not match its field exactly. Its error texts are checked word for
 * word.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The exact bytes of a default record: every field in its fixed order, two-space indent, ": "
// after each key, and no final newline.
const char* kDefaultFile = "{\n"
                           "  \"downloadDir\": \"\",\n"
                           "  \"sourceDir\": \"\",\n"
                           "  \"folderSources\": [],\n"
                           "  \"includeEdited\": true,\n"
                           "  \"threads\": 4,\n"
                           "  \"clientSecretPath\": \"\",\n"
                           "  \"account\": \"\",\n"
                           "  \"chainSessions\": true,\n"
                           "  \"lastSessionId\": \"\",\n"
                           "  \"lastPageToken\": \"\",\n"
                           "  \"startup\": false,\n"
                           "  \"takeoutAuto\": false,\n"
                           "  \"reminderDays\": 30,\n"
                           "  \"mirrorDir\": \"\",\n"
                           "  \"mirrorAuto\": false,\n"
                           "  \"integrityMonthly\": false,\n"
                           "  \"lastIntegrityAt\": \"\",\n"
                           "  \"lastBackupAt\": \"\",\n"
                           "  \"onboardingDone\": false,\n"
                           "  \"uiLang\": \"\",\n"
                           "  \"lastMirrorAt\": \"\",\n"
                           "  \"lastMirrorCopied\": 0,\n"
                           "  \"lastMirrorFailed\": 0\n"
                           "}";

TEST(SettingsFile, DefaultRecordIsWrittenByteForByte) {
    EXPECT_EQ(settings_to_json(Settings{}), kDefaultFile);
}

TEST(SettingsFile, ListTextsAndEscapes) {
    Settings s;
    s.folderSources = {"/photos/a", "/photos/b"};
    s.downloadDir = "C:\\Users\\Ann\\Photos \"été\"\t\x01";
    std::string out = settings_to_json(s);
    EXPECT_NE(out.find("  \"folderSources\": [\n    \"/photos/a\",\n    \"/photos/b\"\n  ],\n"),
              std::string::npos);
    EXPECT_NE(
        out.find("\"downloadDir\": \"C:\\\\Users\\\\Ann\\\\Photos \\\"\xC3\xA9t\xC3\xA9\\\"\\t\\u0001\""),
        std::string::npos)
        << out;
}

// The expected compact text is built from kDefaultFile by removing newlines and then the blanks
// outside strings, so the two forms can only differ in layout.
TEST(SettingsFile, CompactFormIsFileFormWithoutLayout) {
    std::string compact = Settings{}.serialize();
    EXPECT_TRUE(compact.starts_with("{\"downloadDir\":\"\",\"sourceDir\":\"\",\"folderSources\":[],"));
    EXPECT_TRUE(compact.ends_with("\"lastMirrorCopied\":0,\"lastMirrorFailed\":0}"));
    std::string expected;
    for (const char* p = kDefaultFile; *p; ++p)
        if (*p != '\n')
            expected += *p;
    std::string stripped;
    bool in_string = false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char c = expected[i];
        // A quote right after a backslash is escaped and must not toggle the in-string state.
        if (c == '"' && (i == 0 || expected[i - 1] != '\\'))
            in_string = !in_string;
        if (!in_string && c == ' ')
            continue;
        stripped += c;
    }
    EXPECT_EQ(compact, stripped);
}

// Extremes survive a write and read: the largest 64-bit thread count, the largest 32-bit
// reminderDays, and empty and duplicate folder entries kept as they are.
TEST(SettingsFile, RoundTrip) {
    Settings s;
    s.downloadDir = "/mnt/é";
    s.folderSources = {"", "x", "x"};
    s.threads = 18446744073709551615ULL;
    s.reminderDays = 4294967295U;
    s.uiLang = "en";
    auto back = decode_settings(std::string_view(settings_to_json(s)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, s);
}

// One row: the text to decode and whether decoding must succeed.
struct DecodeCase {
    const char* text;
    bool ok;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class SettingsDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SettingsDecode, AcceptsOrRefuses) {
    auto r = decode_settings(std::string_view(GetParam().text));
    EXPECT_EQ(r.has_value(), GetParam().ok) << GetParam().text << (r ? "" : " -> " + r.error().message);
}

// Accepted: an empty object, blanks around the text, each integer at its type's maximum, and
// unknown keys of any depth. Refused: negative, 4.0 or 1e2 where an integer is due, quoted
// numbers, null for a known field, one past a maximum, a non-string in a list, a non-object, a
// trailing comma, two top-level values, a repeated key, a leading UTF-8 BOM, and empty or blank
// text.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsDecode,
    ::testing::Values(
        DecodeCase{"{}", true}, DecodeCase{"  {\"downloadDir\":\"/x\"}\n", true},
        DecodeCase{"{\"threads\":-1}", false}, DecodeCase{"{\"threads\":4.0}", false},
        DecodeCase{"{\"threads\":\"4\"}", false}, DecodeCase{"{\"threads\":null}", false},
        DecodeCase{"{\"threads\":1e2}", false}, DecodeCase{"{\"threads\":18446744073709551615}", true},
        DecodeCase{"{\"threads\":18446744073709551616}", false},
        DecodeCase{"{\"reminderDays\":4294967296}", false}, DecodeCase{"{\"reminderDays\":4294967295}", true},
        DecodeCase{"{\"reminderDays\":0}", true}, DecodeCase{"{\"downloadDir\":null}", false},
        DecodeCase{"{\"includeEdited\":1}", false}, DecodeCase{"{\"includeEdited\":\"true\"}", false},
        DecodeCase{"{\"folderSources\":\"/a\"}", false}, DecodeCase{"{\"folderSources\":[\"/a\",1]}", false},
        DecodeCase{"{\"folderSources\":null}", false}, DecodeCase{"{\"unknown\":{\"deep\":[1,2]}}", true},
        DecodeCase{"", false}, DecodeCase{"   ", false}, DecodeCase{"[]", false},
        DecodeCase{"{\"a\":1,}", false}, DecodeCase{"{} {}", false},
        DecodeCase{"{\"threads\":2,\"threads\":3}", false}, DecodeCase{"\xEF\xBB\xBF{}", false}));

// Keys match case-sensitively: "DownloadDir" is just an unknown key and is ignored. A null under
// an unknown key is ignored too, though null is refused for known fields.
TEST(SettingsDecode, MissingAndUnknownKeys) {
    auto r = decode_settings(std::string_view(R"({"downloadDir":"/b","DownloadDir":"/c","extra":null})"));
    ASSERT_TRUE(r);
    Settings expected;
    expected.downloadDir = "/b";
    EXPECT_EQ(*r, expected);
    auto only_case = decode_settings(std::string_view(R"({"DownloadDir":"/c"})"));
    ASSERT_TRUE(only_case);
    EXPECT_EQ(only_case->downloadDir, "");
}

// The decoder's texts, word for word: they reach the log and the page when settings are refused.
TEST(SettingsDecode, ErrorTexts) {
    // Each text names the field in backticks, what was found and what was expected. A value out of
    // range is quoted by its number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"threads":"8"})",
         "invalid type for `threads`: found a string, expected an unsigned 64-bit integer"},
        {R"({"threads":-1})",
         "invalid type for `threads`: found a negative integer, expected an unsigned 64-bit integer"},
        {R"({"threads":4.0})",
         "invalid type for `threads`: found a floating-point number, expected an unsigned 64-bit integer"},
        {R"({"reminderDays":4294967296})",
         "invalid value for `reminderDays`: 4294967296 is out of range for an unsigned 32-bit integer"},
        {R"({"reminderDays":null})",
         "invalid type for `reminderDays`: found null, expected an unsigned 32-bit integer"},
        {R"({"downloadDir":null})", "invalid type for `downloadDir`: found null, expected a string"},
        {R"({"includeEdited":1})", "invalid type for `includeEdited`: found an integer, expected a boolean"},
        {R"({"folderSources":"/a"})",
         "invalid type for `folderSources`: found a string, expected a list of strings"},
        {R"({"folderSources":["/a",1]})",
         "invalid type for `folderSources`: found an integer, expected a string in a list of strings"},
        {"[]", "invalid type: found an array, expected an object of settings"},
    };
    // ASSERT_FALSE stops the loop at the first text that unexpectedly decodes, before its message
    // is read.
    for (const auto& [text, error] : cases) {
        const auto r = decode_settings(std::string_view(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, error) << text;
    }
}

// Checks only the three parts a message must hold, not its whole wording.
TEST(SettingsDecode, ErrorNamesFoundAndExpected) {
    auto r = decode_settings(std::string_view(R"({"threads":"8"})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("threads"), std::string::npos);
    EXPECT_NE(r.error().message.find("a string"), std::string::npos);
    EXPECT_NE(r.error().message.find("unsigned 64-bit integer"), std::string::npos);
}

} // namespace
} // namespace velmora
