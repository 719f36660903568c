/*
 * Checks the decoders for the picker service's session, page and item records, the refusal text
 * built from a service error, and the reading of the poll interval. A record decodes from a JSON
 * object or from a positional array. Absent fields come back as empty optionals and unknown keys
 * are skipped. Repeated known keys, wrong types, wrong lengths, trailing text and nesting past
 * sixteen levels are refused with the reader's own message. The table at the end shows how
 * poll_interval_ms turns the optional interval text into milliseconds, with a default and a clamp.
 */
#include <gtest/gtest.h>

#include "core/lang.h"
#include "sync/picker.h"

namespace velmora {
namespace {

// Scoped switch of the shared UI_ENGLISH flag: set on construction, cleared on destruction, so a
// failing assertion still leaves later tests in the default language.
struct English {
    English() { UI_ENGLISH = true; }
    ~English() { UI_ENGLISH = false; }
};

TEST(PickerRecords, ASessionWithOnlyAnIdHasEverythingElseAbsent) {
    // Only id is given, and each missing field decodes to an empty optional rather than failing
    // the record.
    const auto session = decode_session(R"({"id":"abc"})");
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->id, "abc");
    EXPECT_FALSE(session->pickerUri);
    EXPECT_FALSE(session->pollingConfig);
    EXPECT_FALSE(session->mediaItemsSet);
    EXPECT_FALSE(session->expireTime);
}

TEST(PickerRecords, AFullSessionAndItsArrayForm) {
    // The unknown key holding an array is skipped whole, and the nested pollingConfig decodes into
    // its own record.
    const auto full = decode_session(R"({"id":"s1","pickerUri":"https://photos.google.com/picker/x",
        "pollingConfig":{"pollInterval":"5s","timeoutIn":"1800s"},"mediaItemsSet":true,
        "expireTime":"2026-12-13T21:00:00Z","unknown":[1,2]})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->pickerUri, "https://photos.google.com/picker/x");
    ASSERT_TRUE(full->pollingConfig);
    EXPECT_EQ(full->pollingConfig->pollInterval, "5s");
    EXPECT_TRUE(full->mediaItemsSet);
    EXPECT_EQ(full->expireTime, "2026-12-13T21:00:00Z");

    // The array form is positional: id, pickerUri, pollingConfig, mediaItemsSet. A null slot
    // counts as absent, a shorter array leaves the later fields empty, and the nested config is
    // itself an array whose first slot is pollInterval.
    const auto array = decode_session(R"(["s2", null, ["7s"], true])");
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(array->id, "s2");
    EXPECT_FALSE(array->pickerUri);
    EXPECT_EQ(array->pollingConfig->pollInterval, "7s");
    EXPECT_TRUE(array->mediaItemsSet);
}

TEST(PickerRecords, AnEmptyObjectIsAnEmptyPage) {
    // Both page fields are optional, so an object with no mediaItems is a valid empty page, not an
    // error.
    const auto page = decode_page("{}");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_TRUE(page->mediaItems.empty());
    EXPECT_FALSE(page->nextPageToken);
}

TEST(PickerRecords, APageOfItems) {
    // An unknown type value and a null mediaFile are both accepted, so one unusual item does not
    // sink the page. createTime keeps its offset as plain text.
    const auto page = decode_page(R"({"mediaItems":[
        {"id":"i1","createTime":"2021-12-31T23:30:00-05:00","type":"PHOTO",
         "mediaFile":{"baseUrl":"https://lh3.googleusercontent.com/a","mimeType":"image/jpeg",
                      "filename":"IMG_1.jpg","mediaFileMetadata":{"creationTime":"2021-12-31T23:00:00Z","width":4}}},
        {"id":"i2","type":"SOMETHING_NEW","mediaFile":null}],
      "nextPageToken":"a/b+c"})");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->mediaItems.size(), 2u);
    const Item& first = page->mediaItems[0];
    EXPECT_EQ(first.createTime, "2021-12-31T23:30:00-05:00");
    ASSERT_TRUE(first.mediaFile);
    EXPECT_EQ(first.mediaFile->filename, "IMG_1.jpg");
    EXPECT_EQ(first.mediaFile->mediaFileMetadata->creationTime, "2021-12-31T23:00:00Z");
    EXPECT_FALSE(page->mediaItems[1].mediaFile);
    // The token is kept exactly as received, slash and plus included; it is encoded only when it
    // is sent back in a query.
    EXPECT_EQ(page->nextPageToken, "a/b+c");
}

TEST(PickerRecords, ItemsSurviveTheirOwnEncoding) {
    const auto item = decode_item(
        R"({"id":"i","createTime":"2020-01-05T10:00:00Z","mediaFile":{"baseUrl":"https://x/y","filename":"a.mp4",
            "mimeType":"video/mp4","mediaFileMetadata":{"creationTime":"2020-01-05T10:00:00Z"}}})");
    ASSERT_TRUE(item);
    // Round trip: encode_item must write only what decode_item reads back, so a second encoding
    // matches the first text exactly.
    const auto again = decode_item(encode_item(*item));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(encode_item(*again), encode_item(*item));
    EXPECT_EQ(again->mediaFile->mimeType, "video/mp4");
}

TEST(PickerRecords, BadAnswersAreRefusedWithTheReadersText) {
    struct Case {
        const char* text;
        const char* error_part;
    };
    // Each text must fail with a message containing the given part. A null id is a type error, not
    // an absence. A bare string names the expected struct, and a six-slot array exceeds the
    // record's length.
    const Case cases[] = {
        {R"({"id":"a","id":"b"})", "duplicate field `id`"},
        {"<html>oops</html>", "parse error"},
        {"", "parse error"},
        {R"({"id":5})", "invalid type"},
        {R"({"mediaItemsSet":"yes"})", "invalid type"},
        {R"({"id":null})", "invalid type"},
        {R"("text")", "struct Session"},
        {R"(["a",null,null,false,null,"extra"])", "invalid length"},
        {R"({"pollingConfig":{"pollInterval":5}})", "invalid type"},
        {R"({"id":"a"} trailing)", "parse error"},
    };
    for (const Case& c : cases) {
        const auto session = decode_session(c.text);
        ASSERT_FALSE(session) << c.text;
        EXPECT_NE(session.error().message.find(c.error_part), std::string::npos)
            << c.text << " -> " << session.error().message;
    }
    // mediaItems must be an array: a lone object is not taken as a one-item page.
    const auto page = decode_page(R"({"mediaItems":{"id":"x"}})");
    ASSERT_FALSE(page);
    const auto repeated =
        decode_page(R"({"mediaItems":[{"id":"x","mediaFile":{"filename":"a","filename":"b"}}]})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `filename`");
    // A type error in the second item fails the whole page, not just that item.
    const auto second = decode_page(R"({"mediaItems":[{"id":"a"},{"id":"b","createTime":1}]})");
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("invalid type"), std::string::npos);
}

TEST(PickerRecords, RepeatedUnknownKeysAndRepeatsInOtherObjectsAreAccepted) {
    // Duplicates are refused only for the known fields of the record being read; an unknown key
    // may repeat.
    const auto page =
        decode_page(R"({"x":1,"x":2,"mediaItems":[{"id":"a"},{"id":"b"}],"nextPageToken":"t"})");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->mediaItems.size(), 2u);
}

TEST(PickerRecords, RepeatsAreFoundInArrayFormRecordsAndOnlyWhereTheyMatter) {
    // The duplicate check also covers objects met inside the array form, where the third slot is
    // mediaFile.
    const auto item = decode_item(R"(["a",null,{"filename":"x","filename":"y"}])");
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message, "duplicate field `filename`");
    // Repeats inside an unknown field's value are skipped along with it, and the known mediaFile
    // still decodes.
    const auto other = decode_item(R"({"id":"a","extra":{"id":1,"id":[2]},"mediaFile":{"filename":"x"}})");
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(other->mediaFile->filename, "x");
}

// Nesting is refused past the decoder's depth, before anything of the deeper levels is kept; a
// megabyte of brackets is refused as quickly as a short one (each level costs a few bytes, never a
// copy of the levels above it).
TEST(PickerRecords, NestingDeeperThanTheDecodersLimitIsRefused) {
    // Builds depth opening brackets, then the inner text, then as many closing brackets.
    const auto nested = [](std::size_t depth, std::string_view inner) {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    // 16 levels: read, then refused by the records for what they hold.
    const auto deepest = decode_page(nested(16, ""));
    ASSERT_FALSE(deepest);
    EXPECT_EQ(deepest.error().message.find("nesting"), std::string::npos) << deepest.error().message;
    // Every text reaches a seventeenth level. The object and its mediaItems array count too: two
    // levels plus fifteen inner brackets make seventeen. A scalar at the bottom changes nothing,
    // and all three decoders give the same refusal.
    for (const std::string& text :
         {nested(17, ""), nested(17, "1"), R"({"mediaItems":[)" + nested(15, "") + "]}",
          std::string(1 << 20, '['), std::string(1 << 20, '[') + std::string(1 << 20, ']')}) {
        const auto page = decode_page(text);
        ASSERT_FALSE(page) << text.substr(0, 80);
        EXPECT_EQ(page.error().message, "nesting deeper than 16 levels") << text.substr(0, 80);
        EXPECT_FALSE(decode_session(text));
        EXPECT_FALSE(decode_item(text));
    }
}

TEST(PickerRecords, TheRefusalTextNamesContextStatusAndBody) {
    // The guard sets English for its scope. Clearing the flag by hand switches to the French
    // wording while the guard still lives, and the status reason phrase stays in English in both
    // languages.
    English english;
    EXPECT_EQ(picker_error_text("media list", 401, "X"), "Picker API error media list: 401 Unauthorized X");
    UI_ENGLISH = false;
    EXPECT_EQ(picker_error_text("session", 404, "gone"), "Erreur Picker API session : 404 Not Found gone");
}

// The cases show the parsing rules. A number is read with an optional 's' suffix, and text after
// it is ignored ('5ss' gives 5000). A leading '+' is allowed, but not a space or hex. Zero,
// negative, unparsable, NaN or sub-millisecond values fall back to 2000. Results are clamped to
// 1000..10000, so 0.2s gives 1000 and inf gives 10000. Fractions are cut to whole milliseconds, so
// 1.9999s gives 1999.
TEST(PollInterval, Table) {
    struct Case {
        std::optional<std::string> text;
        std::uint64_t millis;
    };
    const Case cases[] = {
        {std::nullopt, 2000}, {"5s", 5000},      {"0.2s", 1000},  {"30s", 10000},    {"0s", 2000},
        {"abc", 2000},        {"0.0004s", 2000}, {"7s", 7000},    {"0.5s", 1000},    {"60s", 10000},
        {"2.5s", 2500},       {"5", 5000},       {"5ss", 5000},   {"-3s", 2000},     {"", 2000},
        {"s", 2000},          {"nan", 2000},     {"inf", 10000},  {"1e400s", 10000}, {" 5s", 2000},
        {"+4s", 4000},        {"1.9999s", 1999}, {"0x10s", 2000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(poll_interval_ms(c.text), c.millis) << c.text.value_or("(none)");

    // The Session overload reads pollingConfig->pollInterval; a missing config and a config
    // without an interval both give the default.
    Session session;
    EXPECT_EQ(poll_interval_ms(session), 2000u);
    session.pollingConfig = PollingConfig{};
    EXPECT_EQ(poll_interval_ms(session), 2000u);
    session.pollingConfig->pollInterval = "3s";
    EXPECT_EQ(poll_interval_ms(session), 3000u);
}

} // namespace
} // namespace velmora
