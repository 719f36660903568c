#include "core/format.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/local_time.h"
#include "core/loopback.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/volume.h"
#include "support/no_free_descriptors.h"
#include "support/test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora {
namespace {

TEST(Json, StrictRefusesDuplicatesAtAnyDepthAndBom) {
    EXPECT_TRUE(parse_strict(R"({"a":{"b":1,"c":2},"d":[{"b":1},{"b":2}]})"));
    EXPECT_FALSE(parse_strict(R"({"a":{"b":1,"b":2}})"));
    EXPECT_FALSE(parse_strict(R"([{"x":1,"x":1}])"));
    EXPECT_FALSE(parse_strict("\xEF\xBB\xBF{}"));
    EXPECT_TRUE(parse_strict("\xEF\xBB\xBF{}", Bom::allow));
    EXPECT_FALSE(parse_strict("{} x"));
    EXPECT_FALSE(parse_strict(""));
}

TEST(Json, EveryDecoderRefusesNestingPastItsLimit) {
    const auto nested = [](std::size_t depth) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += i % 2 == 0 ? "[" : R"({"k":)";
        text += "0";
        for (std::size_t i = depth; i-- > 0;)
            text += i % 2 == 0 ? "]" : "}";
        return text;
    };
    ASSERT_EQ(kJsonMaxDepth, 256u);
    EXPECT_TRUE(parse_strict(nested(256)));
    EXPECT_TRUE(parse_lenient(nested(256)));
    EXPECT_TRUE(parse_marking_repeats(nested(256)));
    EXPECT_TRUE(parse_marking_repeats(nested(9), 9));
    EXPECT_EQ(parse_marking_repeats(nested(10), 9).error().message, "nesting deeper than 9 levels");
    for (const std::string& text : {nested(257), nested(100000), std::string(1 << 20, '[')}) {
        for (const auto& got : {parse_strict(text), parse_lenient(text)}) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, "nesting deeper than 256 levels");
        }
        const auto marked = parse_marking_repeats(text);
        ASSERT_FALSE(marked);
        EXPECT_EQ(marked.error().message, "nesting deeper than 256 levels");
    }
}

TEST(Json, RepeatedKeysByDecoder) {
    const std::string text = R"({"a":[{"k":1,"k":{"x":2}}],"b":{"k":3},"k":4})";
    EXPECT_EQ(parse_strict(text).error().message, "duplicate key `k`");
    EXPECT_EQ(parse_lenient(text).value(), json::parse(R"({"a":[{"k":{"x":2}}],"b":{"k":3},"k":4})"));
    const auto marked = parse_marking_repeats(text);
    ASSERT_TRUE(marked);
    // The first value is kept and the object that repeated the key is known, the others are not.
    EXPECT_EQ(marked->value, json::parse(R"({"a":[{"k":1}],"b":{"k":3},"k":4})"));
    EXPECT_TRUE(marked->repeats(marked->value["a"][0], "k"));
    EXPECT_FALSE(marked->repeats(marked->value["b"], "k"));
    EXPECT_FALSE(marked->repeats(marked->value, "k"));
    EXPECT_FALSE(marked->repeats(marked->value["a"], "k"));
    // Syntax errors keep the JSON layer's own words.
    EXPECT_NE(parse_lenient("{").error().message.find("parse error"), std::string::npos);
    EXPECT_NE(parse_strict("[1,]").error().message.find("syntax error"), std::string::npos);
}

// The events' trace as compact JSON text (keys in the order met).
class EventTrace : public JsonEvents {
  public:
    std::string text;
    bool null() override { return put("null"); }
    bool boolean(bool value) override { return put(value ? "true" : "false"); }
    bool negative_integer(std::int64_t value) override { return put(std::to_string(value)); }
    bool unsigned_integer(std::uint64_t value) override { return put(std::to_string(value)); }
    bool number(double value) override { return put(fmt::format("{}", value)); }
    bool string(std::string& value) override { return put(json_string(value)); }
    bool key(std::string& name) override {
        comma();
        text += json_string(name) + ":";
        m_after_key = true;
        return true;
    }
    bool start_object() override { return open('{'); }
    bool start_array() override { return open('['); }
    bool end_object() override { return close('}'); }
    bool end_array() override { return close(']'); }

  private:
    void comma() {
        if (!m_after_key && !text.empty() && text.back() != '[' && text.back() != '{')
            text += ',';
        m_after_key = false;
    }
    bool put(const std::string& token) {
        comma();
        text += token;
        return true;
    }
    bool open(char c) {
        comma();
        text += c;
        return true;
    }
    bool close(char c) {
        text += c;
        return true;
    }
    bool m_after_key = false;
};

// A source handing out the text `piece` bytes at a time, or failing once `fail_at` bytes are out.
JsonPieces pieces(const std::string& text, std::size_t piece, std::size_t fail_at = std::string::npos) {
    auto at = std::make_shared<std::size_t>(0);
    return [text, piece, fail_at, at](char* buffer, std::size_t size) -> Result<std::size_t> {
        if (*at >= fail_at)
            return fail("disk on fire");
        const std::size_t count = std::min({size, piece, text.size() - *at});
        std::memcpy(buffer, text.data() + *at, count);
        *at += count;
        return count;
    };
}

TEST(Json, EventsReadInPiecesFollowTheStrictDecoder) {
    const std::string texts[] = {
        R"( {"a":[1,-2,3.5,true,false,null,"x\u00e9\"y"],"b":{"c":{},"d":[]},"e":"é"} )",
        R"([[],[[]],{"k":[{"j":0}]}])",
        "12",
        std::string(600000, ' ') + R"({"long":")" + std::string(300000, 'z') + "\"}",
    };
    for (const std::string& text : texts)
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
            SCOPED_TRACE(text.substr(0, 40) + " / " + std::to_string(piece));
            EventTrace trace;
            ASSERT_TRUE(parse_events(pieces(text, piece), trace));
            EXPECT_EQ(json::parse(trace.text), parse_strict(text).value());
        }
    const std::string refused[] = {"",     "{} x",    "\xEF\xBB\xBF{}",
                                   "[1,]", "{\"a\":", std::string(257, '[') + std::string(257, ']')};
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 40));
        EventTrace trace;
        const auto got = parse_events(pieces(text, 2), trace);
        ASSERT_FALSE(got);
        EXPECT_FALSE(parse_strict(text));
        if (text.size() > 256) {
            EXPECT_EQ(got.error().message, "nesting deeper than 256 levels");
        }
    }
    // A failed read ends the parse with the source's error.
    EventTrace trace;
    const auto failed = parse_events(pieces(R"({"a":[1,2,3,4,5,6,7,8]})", 4, 8), trace);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk on fire");
}

// The parser reads a NUL byte as the end of the text: a value followed by one, and by anything after
// it, is refused by every decoder as any other byte after the value is; white space alone may follow.
TEST(Json, NothingButWhiteSpaceFollowsTheValue) {
    using namespace std::string_literals;
    const std::string nul = "\0"s;
    const std::string refused[] = {
        R"({"a":1})" + nul + R"({"b":)",
        R"({"a":1})" + nul,
        R"({"a":1} )" + nul + " ",
        "12" + nul + "34",
        "null" + nul,
        "[]\n\t" + nul + "]",
        nul + "{}",
        R"({"a":")" + nul + R"("})",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_FALSE(parse_strict(text));
        EXPECT_FALSE(parse_lenient(text));
        EXPECT_FALSE(parse_marking_repeats(text));
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
            EventTrace trace;
            EXPECT_FALSE(parse_events(pieces(text, piece), trace)) << piece;
        }
    }
    // Where the NUL stands, counted from 1.
    EXPECT_EQ(parse_strict(R"({"a":1} )" + nul).error().message,
              "syntax error at byte 9: unexpected NUL byte after the value");
    EventTrace trace;
    EXPECT_EQ(parse_events(pieces(R"({"a":1} )" + nul, 2), trace).error().message,
              "syntax error at byte 9: unexpected NUL byte after the value");
    for (const std::string text : {"{\"a\":1} \r\n\t", "[1]\n"}) {
        EXPECT_TRUE(parse_strict(text)) << text;
        EventTrace accepted;
        EXPECT_TRUE(parse_events(pieces(text, 1), accepted)) << text;
    }
}

// An error quotes what it was given only in part: a value, a key or a token of megabytes comes back
// as its first kilobyte at most.
TEST(Json, ErrorsQuoteALongValueInPart) {
    const std::string huge(std::size_t{10} << 20, 'x');
    const std::string quoted = json_value_text(json(huge));
    EXPECT_TRUE(quoted.starts_with("string \"xxx")) << quoted.substr(0, 40);
    EXPECT_TRUE(quoted.ends_with("\u2026\"")) << quoted.substr(quoted.size() - 10);
    EXPECT_LE(quoted.size(), kShownTextBytes + 16);
    const std::string typed = json_type_error(json(huge), "struct ImportRequest").message;
    EXPECT_TRUE(typed.starts_with("invalid type: string \"xxx")) << typed.substr(0, 40);
    EXPECT_TRUE(typed.ends_with(", expected struct ImportRequest"));
    EXPECT_LE(typed.size(), kShownTextBytes + 64);
    // Short texts stay whole.
    EXPECT_EQ(json_value_text(json("a\"b")), R"(string "a\"b")");

    const std::string long_text(std::size_t{1} << 20, 'x');
    const std::string bad[] = {
        R"([")" + long_text + R"(\q"])",                          // a bad escape at the end of a long token
        "[" + long_text + "]",                                    // a long bad literal
        R"({")" + long_text + R"(":1,")" + long_text + R"(":2})", // a repeated key (the reader's to judge)
    };
    for (const std::string& text : bad) {
        const auto strict = parse_strict(text);
        ASSERT_FALSE(strict);
        EXPECT_LE(strict.error().message.size(), kShownTextBytes + 16);
        if (text.starts_with("{"))
            continue;
        EventTrace trace;
        const auto events = parse_events(pieces(text, std::size_t{1} << 16), trace);
        ASSERT_FALSE(events);
        EXPECT_LE(events.error().message.size(), kShownTextBytes + 16);
    }
}

TEST(Json, AsciiDumpEscapesLineSeparators) {
    std::string out = dump_ascii(json("a\u2028b\"</script>"));
    EXPECT_EQ(out.find("\u2028"), std::string::npos);
    EXPECT_NE(out.find("\\u2028"), std::string::npos);
}

// The typed readers: what each accepts, and what it says it found otherwise.
TEST(Json, TypedReadsReportWhatTheyFound) {
    struct Case {
        const char* value;
        const char* text;  // json_as_text: the value, or json_value_text of what was found
        const char* flag;  // json_as_flag
        const char* u64;   // json_as_u64
        const char* texts; // json_as_texts: the items joined by "|", or what was found
    };
    const std::vector<Case> cases = {
        {R"("a")", "a", "string \"a\"", "string \"a\"", "string \"a\""},
        {"true", "boolean `true`", "true", "boolean `true`", "boolean `true`"},
        {"0", "integer `0`", "integer `0`", "0", "integer `0`"},
        {"18446744073709551615", "integer `18446744073709551615`", "integer `18446744073709551615`",
         "18446744073709551615", "integer `18446744073709551615`"},
        {"-1", "integer `-1`", "integer `-1`", "negative integer `-1`", "integer `-1`"},
        {"2.0", "floating point `2`", "floating point `2`", "floating point `2`", "floating point `2`"},
        {"null", "null", "null", "null", "null"},
        {"{}", "map", "map", "map", "map"},
        {"[]", "sequence", "sequence", "sequence", ""},
        {R"(["a","b"])", "sequence", "sequence", "sequence", "a|b"},
        {R"(["a",1])", "sequence", "sequence", "sequence", "item integer `1`"},
    };
    const auto found = [](const JsonMismatch& m) {
        return std::string(m.item ? "item " : "") + (m.negative ? "negative " : "") +
               json_value_text(*m.found);
    };
    for (const Case& c : cases) {
        const json v = parse_strict(c.value).value();
        const auto text = json_as_text(v);
        EXPECT_EQ(text ? *text : found(text.error()), c.text) << c.value;
        const auto flag = json_as_flag(v);
        EXPECT_EQ(flag ? (*flag ? "true" : "false") : found(flag.error()), c.flag) << c.value;
        const auto u64 = json_as_u64(v);
        EXPECT_EQ(u64 ? std::to_string(*u64) : found(u64.error()), c.u64) << c.value;
        const auto texts = json_as_texts(v);
        std::string joined;
        if (texts)
            for (const std::string& t : *texts)
                joined += (joined.empty() ? "" : "|") + t;
        EXPECT_EQ(texts ? joined : found(texts.error()), c.texts) << c.value;
    }
}

TEST(Format, Bytes) {
    const std::pair<std::uint64_t, const char*> english[] = {{1023, "1023 B"},
                                                             {1536, "1.5 KB"},
                                                             {1048575, "1024.0 KB"},
                                                             {5ull << 30, "5.0 GB"},
                                                             {2048ull << 40, "2048.0 TB"}};
    UI_ENGLISH = true;
    for (const auto& [n, text] : english)
        EXPECT_EQ(format_bytes(n), text) << n;
    UI_ENGLISH = false;
    EXPECT_EQ(format_bytes(1023), "1023 o");
    EXPECT_EQ(format_bytes(1536), "1,5 Ko");
    EXPECT_EQ(format_bytes(5ull << 30), "5,0 Go");
}

TEST(Format, CountGroupsDigitsByThreeInEachLanguage) {
    struct Case {
        std::uint64_t value;
        const char* fr;
        const char* en;
    };
    const Case cases[] = {
        {0, "0", "0"},
        {999, "999", "999"},
        {1000, "1 000", "1,000"},
        {1234, "1 234", "1,234"},
        {1234567, "1 234 567", "1,234,567"},
        {18446744073709551615u, "18 446 744 073 709 551 615", "18,446,744,073,709,551,615"}};
    for (const auto& c : cases) {
        UI_ENGLISH = false;
        EXPECT_EQ(format_count(c.value), c.fr);
        UI_ENGLISH = true;
        EXPECT_EQ(format_count(c.value), c.en);
    }
    UI_ENGLISH = false;
}

TEST(Lang, CountsTakeTheFormOfTheirLanguage) {
    struct Case {
        std::uint64_t n;
        const char* fr;
        const char* en;
    };
    // French takes the singular for 0 and 1, English for 1 only.
    const Case cases[] = {{0, "0 fichier traité", "0 files processed"},
                          {1, "1 fichier traité", "1 file processed"},
                          {2, "2 fichiers traités", "2 files processed"},
                          {1234, "1 234 fichiers traités", "1,234 files processed"}};
    for (const auto& c : cases) {
        UI_ENGLISH = false;
        EXPECT_EQ(counted(c.n, "fichier traité", "fichiers traités", "file processed", "files processed"),
                  c.fr);
        EXPECT_EQ(msgn(c.n, "{} fichier traité", "{} fichiers traités", "{} file processed",
                       "{} files processed", format_count(c.n)),
                  c.fr);
        UI_ENGLISH = true;
        EXPECT_EQ(counted(c.n, "fichier traité", "fichiers traités", "file processed", "files processed"),
                  c.en);
        EXPECT_EQ(msgn(c.n, "{} fichier traité", "{} fichiers traités", "{} file processed",
                       "{} files processed", format_count(c.n)),
                  c.en);
    }
    UI_ENGLISH = false;
}

TEST(Lang, PicksTheTwinOfTheCurrentLanguage) {
    UI_ENGLISH = false;
    EXPECT_EQ(msgf("{} fichiers", "{} files", 3), "3 fichiers");
    UI_ENGLISH = true;
    EXPECT_EQ(msgf("{} fichiers", "{} files", 3), "3 files");
    EXPECT_EQ(msg("oui", "yes"), "yes");
    UI_ENGLISH = false;
}

struct Rfc3339Case {
    const char* text;
    bool ok;
    std::int64_t seconds;
};

void PrintTo(const Rfc3339Case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class Rfc3339 : public ::testing::TestWithParam<Rfc3339Case> {};

TEST_P(Rfc3339, Parses) {
    auto r = parse_rfc3339(GetParam().text);
    ASSERT_EQ(r.has_value(), GetParam().ok) << GetParam().text;
    if (r) {
        EXPECT_EQ(r->seconds, GetParam().seconds) << GetParam().text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Rfc3339,
                         ::testing::Values(Rfc3339Case{"1970-01-01T00:00:00Z", true, 0},
                                           Rfc3339Case{"2024-02-29T12:00:00+01:00", true, 1709204400},
                                           Rfc3339Case{"1969-12-31T23:59:59Z", true, -1},
                                           Rfc3339Case{"2023-02-29T00:00:00Z", false, 0},
                                           Rfc3339Case{"2023-01-01T24:00:00Z", false, 0},
                                           Rfc3339Case{"2023-01-01T00:00:60Z", false, 0},
                                           Rfc3339Case{"2023-01-01T00:00:00", false, 0},
                                           Rfc3339Case{"2023-01-01T00:00:00+0100", false, 0},
                                           Rfc3339Case{"2023-01-01T00:00:00.Z", false, 0},
                                           Rfc3339Case{"2023-01-01T00:00:00Zjunk", false, 0}));

TEST(Time, FormatsUtcWithZ) {
    EXPECT_EQ(format_utc_z(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_utc_z(1709204400), "2024-02-29T11:00:00Z");
    EXPECT_EQ(format_utc_z(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(now_utc_z().size(), 20U);
}

TEST(Time, LocalTimeFollowsTheZone) {
    testing::ScopedEnv tz("TZ", "Europe/Paris");
    ::tzset();
    EXPECT_EQ(format_local(0, "%H:%M:%S"), "01:00:00");
    auto t = local_to_utc_earlier(2024, 7, 1, 12, 0, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(format_utc_z(*t), "2024-07-01T10:00:00Z");
    EXPECT_EQ(log_line("x").size(), 10U);
}

TEST(Time, LocalRfc3339WithOffsetAndFewestFractionDigits) {
    const std::int64_t summer = 1'719'835'200; // 2024-07-01T12:00:00Z
    const struct {
        const char* zone;
        std::int32_t nanos;
        const char* want;
    } cases[] = {
        {"Europe/Paris", 0, "2024-07-01T14:00:00+02:00"},
        {"UTC", 0, "2024-07-01T12:00:00+00:00"},
        {"America/St_Johns", 500'000'000, "2024-07-01T09:30:00.500-02:30"},
        {"Asia/Kathmandu", 1'000, "2024-07-01T17:45:00.000001+05:45"},
        {"UTC", 120'000'007, "2024-07-01T12:00:00.120000007+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        testing::ScopedEnv tz("TZ", c.zone);
        ::tzset();
        EXPECT_EQ(format_local_rfc3339(Instant{summer, c.nanos}), c.want);
        const auto back = parse_rfc3339(c.want);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->seconds, summer);
    }
    EXPECT_TRUE(parse_rfc3339(now_local_rfc3339()));
}

// Reads the zone and asks mktime as standard and as daylight time, keeping the earlier answer that
// reads back as the same wall-clock time: the conversion without any shortcut.
std::optional<std::int64_t> local_to_utc_by_mktime(int year, int month, int day, int hour, int minute,
                                                   int second) {
    ::tzset();
    std::optional<std::int64_t> best;
    for (int isdst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = isdst;
        std::time_t t = std::mktime(&tm);
        std::tm back{};
        if (localtime_r(&t, &back) == nullptr || back.tm_year != year - 1900 || back.tm_mon != month - 1 ||
            back.tm_mday != day || back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
            continue;
        if (!best || t < *best)
            best = t;
    }
    return best;
}

TEST(Time, LocalTimesMatchMktimeInEveryKindOfZone) {
    // Daylight time, half-hour daylight time, a quarter-hour offset, none at all, changes of the
    // standard offset (Moscow 2011 and 2014), and a rule whose clocks go back 24 hours.
    for (const char* zone : {"Europe/Paris", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
                             "UTC", "Europe/Moscow", "AAA12BBB-12,0/0,200/24"}) {
        testing::ScopedEnv tz("TZ", zone);
        int checked = 0, missing = 0;
        // Every 97 minutes for a year, so every minute of the hour comes round, and each 15 minutes
        // on the days of a change.
        for (std::int64_t wall = utc_seconds(2014, 1, 1, 0, 0, 0); wall < utc_seconds(2015, 1, 1, 0, 0, 0);
             wall += 97 * 60) {
            for (std::int64_t step : {std::int64_t{0}, std::int64_t{17}}) {
                const CivilDate d = utc_date(wall + step);
                const std::int64_t of_day = (wall + step) % 86400;
                const int h = static_cast<int>(of_day / 3600), m = static_cast<int>(of_day / 60 % 60),
                          sec = static_cast<int>(of_day % 60);
                const int y = static_cast<int>(d.year), mo = static_cast<int>(d.month),
                          da = static_cast<int>(d.day);
                const auto want = local_to_utc_by_mktime(y, mo, da, h, m, sec);
                ASSERT_EQ(local_to_utc_earlier(y, mo, da, h, m, sec), want)
                    << zone << " " << y << "-" << mo << "-" << da << " " << h << ":" << m << ":" << sec;
                ++checked;
                missing += !want;
            }
        }
        EXPECT_GT(checked, 10000) << zone;
        for (const auto& [y, mo, da] :
             {std::array{2014, 3, 30}, std::array{2014, 10, 26}, std::array{2014, 11, 2},
              std::array{2014, 4, 6}, std::array{2014, 10, 5}, std::array{2011, 3, 27},
              std::array{2014, 7, 20}, std::array{2014, 7, 21}}) {
            for (int minutes = 0; minutes < 24 * 60; minutes += 15) {
                const auto want = local_to_utc_by_mktime(y, mo, da, minutes / 60, minutes % 60, 0);
                ASSERT_EQ(local_to_utc_earlier(y, mo, da, minutes / 60, minutes % 60, 0), want)
                    << zone << " " << y << "-" << mo << "-" << da << " " << minutes / 60 << ":"
                    << minutes % 60;
                missing += !want;
            }
        }
        if (std::string_view(zone) == "Europe/Paris") {
            EXPECT_GT(missing, 0); // the spring-forward hours were met
        }
    }
    ::tzset();
}

TEST(Fs, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    testing::TempDir dir;
    auto target = dir / "f.txt";
    ASSERT_TRUE(write_file_atomic(target, "old content", 0600));
    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_EQ(testing::slurp(target), "new");
    int count = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++count;
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(write_file_atomic(dir / "missing" / "f.txt", "x"));
}

// A text written in pieces replaces the target only once every piece is written.
TEST(Fs, AnAtomicWriteInPiecesReplacesOnlyWhenEveryPieceIsWritten) {
    testing::TempDir dir;
    const auto target = dir / "f.txt";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    const auto pieces = [](int count, bool fail_last) {
        return [count, fail_last](const TextSink& sink) -> Result<void> {
            for (int i = 0; i < count; ++i)
                RETURN_IF_ERROR(sink(std::string(100000, static_cast<char>('a' + i))));
            return fail_last ? fail("made wrong") : Result<void>{};
        };
    };
    const auto refused = write_file_atomic_pieces(target, pieces(5, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "made wrong");
    EXPECT_EQ(testing::slurp(target), "old");
    ASSERT_TRUE(write_file_atomic_pieces(target, pieces(5, false)));
    const std::string text = testing::slurp(target);
    ASSERT_EQ(text.size(), 500000u);
    EXPECT_EQ(text.substr(400000, 3), "eee");
    int count = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++count;
    EXPECT_EQ(count, 1);
}

TEST(Fs, ConcurrentWritersLeaveOneWholeFile) {
    testing::TempDir dir;
    auto target = dir / "f.txt";
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 20; ++k)
                (void)write_file_atomic(target, std::string(10000, static_cast<char>('a' + i)), 0644,
                                        Durability::flush);
        });
    for (auto& t : threads)
        t.join();
    std::string content = testing::slurp(target);
    ASSERT_EQ(content.size(), 10000U);
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}

TEST(Fs, AppendRecordAddsMissingLineFeedFirst) {
    testing::TempDir dir;
    auto target = dir / "index.txt";
    testing::spit(target, "a");
    ASSERT_TRUE(append_record(target, "b\n"));
    ASSERT_TRUE(append_record(target, "c\n"));
    EXPECT_EQ(testing::slurp(target), "a\nb\nc\n");
}

// The files set aside next to `target` (NAME.bad-...), in name order.
std::vector<fs::path> set_aside(const fs::path& target) {
    std::vector<fs::path> found;
    const std::string prefix = target.filename().string() + ".bad-";
    for (const auto& entry : fs::directory_iterator(target.parent_path()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

TEST(Fs, AppendRecordSetsAsideAFileTheRecordWouldTakePastItsBound) {
    testing::TempDir dir;
    const auto target = dir / "history.txt";
    testing::spit(target, "a\nb\n");
    // Up to the bound exactly: appended.
    ASSERT_TRUE(append_record(target, "c\n", 6));
    EXPECT_EQ(testing::slurp(target), "a\nb\nc\n");
    EXPECT_TRUE(set_aside(target).empty());
    // One byte past it: the full file is set aside whole and the record starts a new one.
    ASSERT_TRUE(append_record(target, "d\n", 6));
    EXPECT_EQ(testing::slurp(target), "d\n");
    auto aside = set_aside(target);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::slurp(aside[0]), "a\nb\nc\n");
    // A record that alone is larger than the bound is refused, and nothing moves.
    const auto refused = append_record(target, "0123456\n", 6);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("history.txt"), std::string::npos) << refused.error().message;
    EXPECT_EQ(testing::slurp(target), "d\n");
    EXPECT_EQ(set_aside(target).size(), 1u);
    // The line feed a file without one gets first counts too.
    testing::spit(target, "abcde");
    ASSERT_TRUE(append_record(target, "f", 6));
    EXPECT_EQ(testing::slurp(target), "f");
    aside = set_aside(target);
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_EQ(testing::slurp(aside[0]).size() + testing::slurp(aside[1]).size(), 11u);
}

// Whether a process waits for a whole-file lock on the file numbered `inode` (/proc/locks marks a
// waiter with "->").
bool lock_waiter_on(std::uint64_t inode) {
    const std::string locks = testing::slurp("/proc/locks");
    const std::string tail = ":" + std::to_string(inode) + " ";
    std::size_t start = 0;
    while (start < locks.size()) {
        std::size_t end = locks.find('\n', start);
        if (end == std::string::npos)
            end = locks.size();
        const std::string_view line(locks.data() + start, end - start);
        if (line.find("->") != std::string_view::npos && line.find(tail) != std::string_view::npos)
            return true;
        start = end + 1;
    }
    return false;
}

TEST(Fs, AnAppendThatWaitedOnAFileSetAsideWritesToTheFileThatHasTheName) {
    testing::TempDir dir;
    const auto target = dir / "history.txt";
    testing::spit(target, "old\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Another appender holds the file, the way append_record holds it while it sets it aside.
    int holder = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::thread appender([&] { EXPECT_TRUE(append_record(target, "new\n", 1000)); });
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!lock_waiter_on(st.st_ino) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(lock_waiter_on(st.st_ino));
    fs::rename(target, dir / "history.txt.bad-1");
    ::close(holder);
    appender.join();
    EXPECT_EQ(testing::slurp(dir / "history.txt.bad-1"), "old\n");
    EXPECT_EQ(testing::slurp(target), "new\n");
}

TEST(Fs, ConcurrentAppendsKeepOneRecordPerLine) {
    testing::TempDir dir;
    auto target = dir / "index.txt";
    testing::spit(target, "start");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k)
                ASSERT_TRUE(
                    append_record(target, "key-" + std::to_string(i) + "-" + std::to_string(k) + "\n"));
        });
    for (auto& t : threads)
        t.join();
    std::string content = testing::slurp(target);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1601);
    EXPECT_EQ(content.find("\n\n"), std::string::npos);
}

// A copy given a gate asks it before every piece of at most kCopyPiece bytes: a no mid-way ends it
// there with the stopped error, nothing more copied; without a no the copy is whole.
TEST(Fs, ACopyWithAGateAsksItBetweenPiecesAndItsNoEndsIt) {
    UI_ENGLISH = true;
    testing::TempDir dir;
    std::string bytes(3 * kCopyPiece + 100, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 + (i >> 16));
    testing::spit(dir / "source.mp4", bytes);
    std::size_t asks = 0;
    {
        auto out = OutputFile::create(dir / "whole.part");
        ASSERT_TRUE(out);
        const auto copied = out->copy_from(dir / "source.mp4", [&] {
            ++asks;
            return true;
        });
        ASSERT_TRUE(copied) << copied.error().message;
        EXPECT_EQ(*copied, bytes.size());
        ASSERT_TRUE(out->close());
    }
    EXPECT_EQ(testing::slurp(dir / "whole.part"), bytes);
    const std::size_t all = asks;
    EXPECT_GE(all, bytes.size() / kCopyPiece + 1);
    for (const std::size_t allowed : {std::size_t{0}, std::size_t{2}}) {
        asks = 0;
        auto out = OutputFile::create(dir / "cut.part");
        ASSERT_TRUE(out);
        const auto copied = out->copy_from(dir / "source.mp4", [&] { return ++asks <= allowed; });
        ASSERT_FALSE(copied) << allowed;
        EXPECT_EQ(copied.error().message, "copy stopped") << allowed;
        EXPECT_EQ(asks, allowed + 1) << allowed;
        ASSERT_TRUE(out->close());
        EXPECT_LE(fs::file_size(dir / "cut.part"), allowed * kCopyPiece) << allowed;
        fs::remove(dir / "cut.part");
    }
}

TEST(Fs, MoveAsideNeverReplaces) {
    testing::TempDir dir;
    testing::spit(dir / "s.json", "one");
    auto first = move_aside_bad(dir / "s.json");
    ASSERT_TRUE(first);
    testing::spit(dir / "s.json", "two");
    auto second = move_aside_bad(dir / "s.json");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(testing::slurp(*first), "one");
    EXPECT_EQ(testing::slurp(*second), "two");
}

TEST(Fs, RenameNoReplaceRefusesAnExistingTarget) {
    testing::TempDir dir;
    testing::spit(dir / "a", "a");
    testing::spit(dir / "b", "b");
    EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b"));
    EXPECT_EQ(testing::slurp(dir / "b"), "b");
    EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c"));
}

// A move between two held folders lands in the very folders that were entered, even once their
// names lead elsewhere, and never replaces a file.
TEST(Fs, MoveBetweenHeldFoldersActsOnTheFoldersEntered) {
    testing::TempDir dir;
    testing::TempDir outside;
    std::filesystem::create_directories(dir / "from");
    std::filesystem::create_directories(dir / "to");
    testing::spit(dir / "from/a", "a");
    testing::spit(dir / "from/b", "b");
    testing::spit(dir / "to/b", "kept");
    testing::spit(outside / "a", "outside");
    auto from = RealDir::open(dir.path(), {"from"}, RealDir::Missing::fail);
    auto to = RealDir::open(dir.path(), {"to"}, RealDir::Missing::fail);
    ASSERT_TRUE(from && to);
    EXPECT_FALSE(from->move_no_replace("b", *to, "b"));
    EXPECT_EQ(testing::slurp(dir / "to/b"), "kept");
    EXPECT_EQ(testing::slurp(dir / "from/b"), "b");
    // "from" now names a link to the outside folder; the held folder is still the one entered.
    std::filesystem::rename(dir / "from", dir / "was-from");
    std::filesystem::create_directory_symlink(outside.path(), dir / "from");
    ASSERT_TRUE(from->move_no_replace("a", *to, "a"));
    EXPECT_EQ(testing::slurp(dir / "to/a"), "a");
    EXPECT_EQ(testing::slurp(outside / "a"), "outside");
    EXPECT_FALSE(std::filesystem::exists(dir / "was-from/a"));
    EXPECT_FALSE(from->move_no_replace("missing", *to, "c"));
}

// A folder entered where it may be missing: nothing there is no error, anything else that keeps it
// from being entered (a file or a link in its place, a folder that cannot be read) is one.
TEST(Fs, AFolderThatIsNotThereIsToldFromOneThatCannotBeEntered) {
    testing::TempDir dir;
    testing::TempDir outside;
    std::filesystem::create_directories(dir / "a/b");
    std::filesystem::create_directories(dir / "shut/in");
    testing::spit(dir / "file", "x");
    std::filesystem::create_directory_symlink(outside.path(), dir / "link");
    auto base = RealDir::open(dir.path(), {}, RealDir::Missing::fail);
    ASSERT_TRUE(base);
    const auto there = base->enter_existing({"a", "b"});
    ASSERT_TRUE(there && *there);
    EXPECT_EQ((**there).path(), dir / "a/b");
    for (const std::vector<std::string>& missing :
         {std::vector<std::string>{"none"}, {"a", "none"}, {"none", "b"}}) {
        const auto entered = base->enter_existing(missing);
        ASSERT_TRUE(entered) << entered.error().message;
        EXPECT_FALSE(*entered);
    }
    for (const std::vector<std::string>& refused :
         {std::vector<std::string>{"file"}, {"file", "b"}, {"link"}, {"a", ".."}}) {
        EXPECT_FALSE(base->enter_existing(refused)) << refused.front();
    }
    if (::geteuid() != 0) {
        std::filesystem::permissions(dir / "shut", std::filesystem::perms::none);
        EXPECT_FALSE(base->enter_existing({"shut", "in"}));
        std::filesystem::permissions(dir / "shut", std::filesystem::perms::owner_all);
    }
}

// A tree removed below a held folder: everything in it goes, a link in it goes as a link while what
// it leads to stays, and nothing at the name is no error.
TEST(Fs, ATreeRemovedBelowAHeldFolderNeverLeavesIt) {
    UI_ENGLISH = true;
    namespace fs = std::filesystem;
    testing::TempDir dir;
    testing::TempDir outside;
    fs::create_directories(outside / "sub");
    testing::spit(outside / "sub/kept", "outside");
    testing::spit(outside / "file", "outside");
    fs::create_directories(dir / "held/tree/a/b");
    testing::spit(dir / "held/tree/a/b/c", "c");
    testing::spit(dir / "held/tree/a/d", "d");
    fs::create_directories(dir / "held/tree/empty");
    fs::create_directory_symlink(outside.path(), dir / "held/tree/a/away");
    fs::create_directory_symlink(outside / "sub", dir / "held/tree/sub");
    fs::create_symlink(outside / "file", dir / "held/tree/file");
    testing::spit(dir / "held/plain", "p");
    fs::create_directory_symlink(outside.path(), dir / "held/link");
    auto held = RealDir::open(dir.path(), {"held"}, RealDir::Missing::fail);
    ASSERT_TRUE(held);
    // The held folder's name now leads outside: the removals still act in the folder entered.
    fs::rename(dir / "held", dir / "was-held");
    fs::create_directory_symlink(outside.path(), dir / "held");

    const TreeRemoval removed = held->remove_tree("tree");
    EXPECT_TRUE(removed.whole());
    EXPECT_EQ(removed.removed, 9u);
    EXPECT_FALSE(fs::exists(dir / "was-held/tree"));
    for (const auto& [name, count] :
         {std::pair{"plain", 1u}, std::pair{"link", 1u}, std::pair{"missing", 0u}}) {
        const TreeRemoval one = held->remove_tree(name);
        EXPECT_EQ(one.removed, count) << name;
        EXPECT_TRUE(one.whole()) << name;
    }
    EXPECT_TRUE(fs::is_empty(dir / "was-held"));
    EXPECT_EQ(testing::slurp(outside / "sub/kept"), "outside");
    EXPECT_EQ(testing::slurp(outside / "file"), "outside");
    UI_ENGLISH = false;
}

// What a removal cannot take (here a folder nested past the bound, which it never enters) is left and
// told with its reason, and everything else of the tree goes, whatever the order of the listings:
// the folders that hold what was left stay, and are not told themselves.
TEST(Fs, ATreeRemovalPassesOverWhatItCannotRemoveAndRemovesTheRest) {
    UI_ENGLISH = true;
    namespace fs = std::filesystem;
    testing::TempDir dir;
    fs::create_directories(dir / "held");
    const fs::path tree = dir / "held/tree";
    // Past the bound: tree/d/d/.../d, kRemoveTreeDepth times, is the first folder it does not enter.
    fs::path chain = tree;
    std::string chain_text = "tree";
    for (int i = 0; i < kRemoveTreeDepth; ++i) {
        chain /= "d";
        chain_text += "/d";
    }
    fs::create_directories(chain / "below");
    testing::spit(chain / "f", "kept");
    // Beside it, at every level of the listing: files and folders before and after it.
    std::uint64_t beside = 0;
    for (int i = 0; i < 12; ++i) {
        testing::spit(tree / fmt::format("file-{}", i), "x");
        fs::create_directories(tree / fmt::format("dir-{}/sub", i));
        testing::spit(tree / fmt::format("dir-{}/sub/tile.jpg", i), "x");
        testing::spit(tree / fmt::format("d/file-{}", i), "x");
        beside += 5;
    }
    auto held = RealDir::open(dir.path(), {"held"}, RealDir::Missing::fail);
    ASSERT_TRUE(held);

    const TreeRemoval removal = held->remove_tree("tree");
    EXPECT_FALSE(removal.whole());
    EXPECT_EQ(removal.left_count, 1u);
    ASSERT_EQ(removal.left.size(), 1u);
    EXPECT_EQ(removal.left[0].path, chain_text);
    EXPECT_EQ(removal.left[0].reason,
              fmt::format("Removal refused: folders nested more than {} levels deep", kRemoveTreeDepth));
    EXPECT_EQ(removal.removed, beside);
    EXPECT_EQ(testing::slurp(chain / "f"), "kept");
    EXPECT_TRUE(fs::is_directory(chain / "below"));
    // Only the chain is left.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        if (!entry.is_directory() || entry.path().filename() != "d")
            left.push_back(entry.path().lexically_relative(chain).generic_string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"below", "f"}));

    // The same again, as the next start does: nothing more goes, the same is told.
    const TreeRemoval again = held->remove_tree("tree");
    EXPECT_EQ(again.removed, 0u);
    ASSERT_EQ(again.left.size(), 1u);
    EXPECT_EQ(again.left[0].path, chain_text);
    UI_ENGLISH = false;
}

// The step between a look and a removal: what the name holds is taken aside under a private name and
// stays there only when it is the file judged (device, inode, size); anything else, another file of
// the same size or of another, a link, goes back under its name as it was.
TEST(Fs, TakenAsideOnlyWhenItIsTheFileJudged) {
    namespace fs = std::filesystem;
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> after_look; // acts on the file judged, `a.jpg`
        TakenAside::Outcome outcome;
        std::string left; // what the name holds afterwards; empty: nothing
    };
    const std::vector<Case> cases = {
        {"the file judged", [](const fs::path&) {}, TakenAside::Outcome::taken, ""},
        {"another file of the same size",
         [](const fs::path& f) {
             // Made before the judged one goes, so that it cannot take over its inode number.
             testing::spit(f.parent_path() / "new", "OTHER");
             fs::rename(f.parent_path() / "new", f);
         },
         TakenAside::Outcome::other, "OTHER"},
        {"the file judged, grown", [](const fs::path& f) { testing::spit(f, "judged and more"); },
         TakenAside::Outcome::other, "judged and more"},
        {"a link to an outside file of that size",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_symlink(f.parent_path().parent_path() / "outside", f);
         },
         TakenAside::Outcome::other, "OUTER"},
        {"nothing", [](const fs::path& f) { fs::remove(f); }, TakenAside::Outcome::none, ""},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        fs::create_directories(dir / "held");
        testing::spit(dir / "outside", "OUTER");
        const fs::path file = dir / "held/a.jpg";
        testing::spit(file, "JUDGE");
        auto held = RealDir::open(dir.path(), {"held"}, RealDir::Missing::fail);
        ASSERT_TRUE(held) << c.what;
        const auto judged = held->info("a.jpg");
        ASSERT_TRUE(judged) << c.what;
        c.after_look(file);
        const auto taken = held->take_aside("a.jpg", ".aside", *judged);
        ASSERT_TRUE(taken) << c.what << ": " << taken.error().message;
        EXPECT_EQ(taken->outcome, c.outcome) << c.what;
        if (c.outcome == TakenAside::Outcome::taken) {
            EXPECT_FALSE(fs::exists(file)) << c.what;
            EXPECT_EQ(testing::slurp(dir / "held/.aside"), "JUDGE") << c.what;
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "held/.aside"))) << c.what;
        }
        if (!c.left.empty()) {
            EXPECT_EQ(testing::slurp(file), c.left) << c.what;
            EXPECT_EQ(taken->left_as, "a.jpg") << c.what;
        }
        EXPECT_EQ(testing::slurp(dir / "outside"), "OUTER") << c.what;
    }
}

// A file of a held folder is read by its name there: the file of the folder entered even once the
// folder's name leads elsewhere, a link at the name never followed, a FIFO refused without waiting.
TEST(Fs, AHeldFolderReadsOnlyItsOwnRegularFiles) {
    UI_ENGLISH = true;
    testing::TempDir dir;
    testing::TempDir outside;
    std::filesystem::create_directories(dir / "held/sub");
    testing::spit(dir / "held/a", "inside");
    testing::spit(outside / "a", "outside, longer");
    std::filesystem::create_symlink(outside / "a", dir / "held/link");
    ASSERT_EQ(::mkfifo((dir / "held/fifo").c_str(), 0600), 0);
    auto held = RealDir::open(dir.path(), {"held"}, RealDir::Missing::fail);
    ASSERT_TRUE(held);
    std::filesystem::rename(dir / "held", dir / "was-held");
    std::filesystem::create_directory_symlink(outside.path(), dir / "held");

    auto opened = held->open_for_reading("a");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->size, 6u);
    std::string text(32, '\0');
    auto got = read_fd(opened->fd.get(), text.data(), text.size());
    ASSERT_TRUE(got);
    EXPECT_EQ(text.substr(0, *got), "inside");
    const std::string shown = (dir / "held").string();
    const std::pair<std::string, std::string> refused[] = {
        {"link", shown + "/link is a symbolic link"},
        {"fifo", shown + "/fifo is not a regular file"},
        {"sub", shown + "/sub is not a regular file"},
    };
    for (const auto& [name, message] : refused) {
        auto refusal = held->open_for_reading(name);
        ASSERT_FALSE(refusal) << name;
        EXPECT_EQ(refusal.error().message, message);
    }
    EXPECT_FALSE(held->open_for_reading("missing"));
    UI_ENGLISH = false;
}

// A watched folder tells every entry added to it afterwards (made, renamed or moved in, a folder
// too) and nothing else, the folder held even once its name leads elsewhere; none added is nothing.
TEST(Fs, AWatchedFolderTellsWhatIsAddedToIt) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "held");
    std::filesystem::create_directories(dir / "other");
    testing::spit(dir / "held/there", "x");
    testing::spit(dir / "outside", "x");
    auto held = RealDir::open(dir.path(), {"held"}, RealDir::Missing::fail);
    ASSERT_TRUE(held);
    auto watch = FolderWatch::open();
    ASSERT_TRUE(watch) << watch.error().message;
    const auto number = watch->watch(*held);
    ASSERT_TRUE(number) << number.error().message;
    EXPECT_TRUE(watch->take().added.empty());

    std::filesystem::rename(dir / "held", dir / "was-held");
    std::filesystem::create_directories(dir / "held");
    testing::spit(dir / "was-held/made", "x");
    testing::spit(dir / "was-held/a.part", "x");
    std::filesystem::rename(dir / "was-held/a.part", dir / "was-held/a.jpg");
    std::filesystem::rename(dir / "outside", dir / "was-held/moved");
    std::filesystem::create_directories(dir / "was-held/folder");
    std::filesystem::remove(dir / "was-held/there");
    testing::spit(dir / "held/not-held", "x");
    testing::spit(dir / "other/elsewhere", "x");

    const FolderWatch::Changes changes = watch->take();
    EXPECT_FALSE(changes.lost);
    std::vector<std::pair<std::string, bool>> told;
    for (const FolderWatch::Added& added : changes.added) {
        EXPECT_EQ(added.folder, *number) << added.name;
        told.emplace_back(added.name, added.directory);
    }
    const std::vector<std::pair<std::string, bool>> expected = {
        {"made", false}, {"a.part", false}, {"a.jpg", false}, {"moved", false}, {"folder", true}};
    EXPECT_EQ(told, expected);
    EXPECT_TRUE(watch->take().added.empty());
}

// The quiet removal takes a file, a link (never what it names) and an empty folder; a missing entry
// and a folder with entries are left as they are, without an error.
TEST(Fs, RemoveQuietlyTakesOneEntryAndIgnoresEveryError) {
    testing::TempDir dir;
    testing::spit(dir / "file", "x");
    testing::spit(dir / "target", "kept");
    std::filesystem::create_symlink("target", dir / "link");
    std::filesystem::create_directory(dir / "empty");
    std::filesystem::create_directory(dir / "full");
    testing::spit(dir / "full" / "inside", "kept");
    for (const char* name : {"file", "link", "empty", "missing", "full"})
        remove_quietly(dir / name);
    EXPECT_FALSE(std::filesystem::exists(dir / "file"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(testing::slurp(dir / "target"), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir / "empty"));
    EXPECT_EQ(testing::slurp(dir / "full" / "inside"), "kept");
}

// A server that reads its connections itself: the listening socket polls readable when a client
// connects, and the waiting connection comes as its own non-blocking socket; none waiting is nothing.
TEST(Loopback, AcceptedSocketsForACallerThatReadsThemItself) {
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener) << listener.error().message;
    auto none = listener->accept_socket();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    pollfd waiting{listener->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
    bool exhausted = true;
    auto accepted = listener->accept_socket(&exhausted);
    ASSERT_TRUE(accepted) << accepted.error().message;
    ASSERT_TRUE(*accepted);
    EXPECT_NE(::fcntl((*accepted)->get(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(::send(client, "hi", 2, 0), 2);
    pollfd readable{(*accepted)->get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10'000), 1);
    char got[2] = {};
    EXPECT_EQ(::recv((*accepted)->get(), got, sizeof got, 0), 2);
    EXPECT_EQ(std::string(got, 2), "hi");
    ::close(client);
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Whatever the umask, what the helpers create for the program's own files is the user's alone unless
// a caller asks for more, and new folders get the mode asked for down from the first one made.
TEST(Fs, PrivateModesWhateverTheUmask) {
    testing::TempDir dir;
    const mode_t old_umask = ::umask(022);
    const bool written = write_file_atomic(dir / "settings.json", "{}").has_value();
    const bool shared = write_file_atomic(dir / "shared.desktop", "x", 0644).has_value();
    const bool made = create_dirs(dir / "cfg" / "faces", 0700).has_value();
    const bool appended = append_record(dir / "history.txt", "line\n").has_value();
    ::umask(old_umask);
    ASSERT_TRUE(written && shared && made && appended);
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
    EXPECT_EQ(mode_of(dir / "shared.desktop"), 0644u);
    EXPECT_EQ(mode_of(dir / "cfg"), 0700u);
    EXPECT_EQ(mode_of(dir / "cfg" / "faces"), 0700u);
    EXPECT_EQ(mode_of(dir / "history.txt"), 0600u);
}

TEST(Fs, AtomicWriteTemporaryNames) {
    struct Case {
        std::string name;
        bool temporary;
    };
    const std::vector<Case> cases{
        {"settings.json.tmp-0123456789ab", true},
        {"accounts.json.tmp-ffffffffffff", true},
        {".takeout-import-20240101-101010.tmp.tmp-a1b2c3d4e5f6", true},
        {"x.tmp-000000000000", true},
        {".tmp-0123456789ab", false},               // no name before the mark
        {"settings.json.tmp-0123456789AB", false},  // upper case: not what the writer gives
        {"settings.json.tmp-0123456789a", false},   // 11 digits
        {"settings.json.tmp-0123456789abc", false}, // 13 digits
        {"settings.json.tmp-0123456789ag", false},
        {"settings.json.tmp_0123456789ab", false},
        {"settings.json.tmp-0123456789ab.bak", false},
        {"settings.json", false},
        {"index.tmp", false},
        {".0123456789abcdef.tmp.jpg", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_atomic_write_temporary(c.name), c.temporary) << c.name;
}

TEST(Fs, RemovesOnlyTheTemporariesOfAtomicWrites) {
    testing::TempDir dir;
    for (const char* name :
         {"settings.json.tmp-0123456789ab", "accounts.json.tmp-a1b2c3d4e5f6", "settings.json",
          "settings.json.tmp-0123456789AB", "notes.tmp-12", "settings.json.bad-20240101-101010"})
        testing::spit(dir / name, "x");
    std::filesystem::create_directories(dir / "folder.tmp-0123456789ab");
    testing::TempDir elsewhere;
    testing::spit(elsewhere / "keep.json", "x");
    std::filesystem::create_symlink(elsewhere / "keep.json", dir / "link.json.tmp-0123456789ab");
    std::filesystem::create_directories(dir / "logs");
    testing::spit(dir / "logs" / "report.txt.tmp-0123456789ab", "x");

    EXPECT_EQ(remove_atomic_write_temporaries(dir.path()), 2u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"folder.tmp-0123456789ab", "link.json.tmp-0123456789ab", "logs",
                                        "notes.tmp-12", "settings.json", "settings.json.bad-20240101-101010",
                                        "settings.json.tmp-0123456789AB"}));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "report.txt.tmp-0123456789ab")); // not below
    EXPECT_EQ(remove_atomic_write_temporaries(dir / "missing"), 0u);
}

TEST(Fs, MakeFolderPrivateChangesOnlyRealFoldersOfTheUser) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    std::filesystem::create_directories(dir / "sticky");
    ::chmod((dir / "sticky").c_str(), 02775);
    std::filesystem::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    std::filesystem::create_directories(dir / "target");
    ::chmod((dir / "target").c_str(), 0755);
    std::filesystem::create_directory_symlink(dir / "target", dir / "link");
    testing::spit(dir / "file", "x");
    ::chmod((dir / "file").c_str(), 0644);

    EXPECT_TRUE(make_folder_private(dir / "open"));
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
    EXPECT_TRUE(make_folder_private(dir / "sticky"));
    EXPECT_EQ(mode_of(dir / "sticky"), 02700u);
    EXPECT_FALSE(make_folder_private(dir / "private"));
    EXPECT_EQ(mode_of(dir / "private"), 0700u);
    EXPECT_FALSE(make_folder_private(dir / "link")); // a link is not followed
    EXPECT_EQ(mode_of(dir / "target"), 0755u);
    EXPECT_FALSE(make_folder_private(dir / "file"));
    EXPECT_EQ(mode_of(dir / "file"), 0644u);
    EXPECT_FALSE(make_folder_private(dir / "missing"));
    // A folder of another user (the root folder, when the tests do not run as root) is left alone.
    if (::geteuid() != 0) {
        EXPECT_FALSE(make_folder_private("/"));
    }
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));         // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));     // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80")); // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));         // truncated
}

TEST(Text, HexDigits) {
    const std::pair<char32_t, int> cases[] = {{U'0', 0},  {U'9', 9},  {U'a', 10},  {U'f', 15},     {U'A', 10},
                                              {U'F', 15}, {U'g', -1}, {U'G', -1},  {U'/', -1},     {U':', -1},
                                              {U'@', -1}, {U'`', -1}, {U'\0', -1}, {U'\uFF10', -1}};
    for (const auto& [c, value] : cases)
        EXPECT_EQ(hex_value(c), value) << static_cast<std::uint32_t>(c);
    // A byte above 0x7F given as a (signed) char is no digit.
    EXPECT_EQ(hex_value(static_cast<char>(0xB0)), -1);
}

// The one replacement policy: one U+FFFD per maximal subpart of an invalid sequence.
TEST(Utf8, TrickySequences) {
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        std::string bytes;
        std::string lossy;
        char32_t first; // what next_utf8_char reads at byte 0
        std::size_t first_length;
    };
    const std::vector<Case> cases = {
        {"A", "A", U'A', 1},
        {"\xC3\xA9", "\xC3\xA9", U'\u00E9', 2},
        {"\xE0\xA0\x80", "\xE0\xA0\x80", U'\u0800', 3},             // smallest three-byte value
        {"\xED\x9F\xBF", "\xED\x9F\xBF", U'\uD7FF', 3},             // just below the surrogates
        {"\xEE\x80\x80", "\xEE\x80\x80", U'\uE000', 3},             // just above them
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80", U'\U00010000', 4}, // smallest four-byte value
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4}, // the last character
        // Overlong forms: the lead byte (or its second byte) starts no well-formed sequence.
        {"\xC0\x80", r + r, 0xFFFD, 1},
        {"\xC1\xBF", r + r, 0xFFFD, 1},
        {"\xE0\x80\xAF", r + r + r, 0xFFFD, 1},
        {"\xE0\x9F\xBF", r + r + r, 0xFFFD, 1},
        {"\xF0\x8F\xBF\xBF", r + r + r + r, 0xFFFD, 1},
        // Surrogates, encoded directly or as a pair.
        {"\xED\xA0\x80", r + r + r, 0xFFFD, 1},
        {"\xED\xBF\xBF", r + r + r, 0xFFFD, 1},
        {"\xED\xA0\xBD\xED\xB8\x80", r + r + r + r + r + r, 0xFFFD, 1},
        // Beyond U+10FFFF, and bytes that never occur in UTF-8.
        {"\xF4\x90\x80\x80", r + r + r + r, 0xFFFD, 1},
        {"\xF5\x80\x80\x80", r + r + r + r, 0xFFFD, 1},
        {"\xF8\x88\x80\x80\x80", r + r + r + r + r, 0xFFFD, 1},
        {"\xFE\xFF", r + r, 0xFFFD, 1},
        // Lone continuation bytes.
        {"\x80", r, 0xFFFD, 1},
        {"\xBF\x80", r + r, 0xFFFD, 1},
        // Truncated sequences: the well-formed start is one maximal subpart.
        {"\xC3", r, 0xFFFD, 1},
        {"\xE2\x82", r, 0xFFFD, 2},
        {"\xE2\x82"
         "A",
         r + "A", 0xFFFD, 2},
        {"\xF0\x9F\x98", r, 0xFFFD, 3},
        {"\xF0\x9F\x98\xC3\xA9", r + "\xC3\xA9", 0xFFFD, 3},
        {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r, U'\U0001F600', 4},
        {"\xC3\xA9\xC3", "\xC3\xA9" + r, U'\u00E9', 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.lossy == c.bytes) << ::testing::PrintToString(c.bytes);
        const Utf8Char first = next_utf8_char(c.bytes, 0);
        EXPECT_EQ(first.cp, c.first) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(first.length, c.first_length) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(first.valid, c.first != 0xFFFD) << ::testing::PrintToString(c.bytes);
        char32_t cp = 0;
        EXPECT_EQ(decode_utf8_char(c.bytes, 0, cp), first.valid ? c.first_length : 0);
        if (first.valid) {
            std::string again;
            append_utf8(again, cp);
            EXPECT_EQ(again, c.bytes.substr(0, c.first_length));
        }
    }
    std::string replaced;
    append_utf8(replaced, 0xD800);
    append_utf8(replaced, 0x110000);
    EXPECT_EQ(replaced, r + r);
}

TEST(Files, ExchangeSwapsTwoFoldersInOneStep) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "app");
    std::filesystem::create_directories(dir / "app.new");
    ASSERT_TRUE(write_file_atomic(dir / "app" / "velmora", "old"));
    ASSERT_TRUE(write_file_atomic(dir / "app.new" / "velmora", "new"));
    ASSERT_TRUE(exchange_entries(dir / "app.new", dir / "app"));
    EXPECT_EQ(testing::slurp(dir / "app" / "velmora"), "new");
    EXPECT_EQ(testing::slurp(dir / "app.new" / "velmora"), "old");
    // Both names must exist: nothing is moved when one is missing.
    EXPECT_FALSE(exchange_entries(dir / "missing", dir / "app"));
    EXPECT_EQ(testing::slurp(dir / "app" / "velmora"), "new");
}

// The one-pass form against the character-by-character one it replaced, on names as a file system
// may hold them: every tricky sequence above glued into long names, between ASCII and valid runs.
TEST(Utf8, LossyMatchesTheCharacterByCharacterForm) {
    const auto previous = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size();) {
            const Utf8Char c = next_utf8_char(s, i);
            out.append(c.valid ? s.substr(i, c.length) : std::string_view("\xEF\xBF\xBD"));
            i += c.length;
        }
        return out;
    };
    const std::vector<std::string> pieces = {
        "",         "a.jpg",        "\xC3\xA9",     "\xE2\x82",           "\xFF",
        "\xC0\x80", "\xED\xA0\x80", "\xF0\x9F\x98", "\xF4\x90",           "\xF0\x9F\x98\x80",
        "/",        "\\",           "\xEF\xBF\xBD", std::string(1, '\0'), "IMG_0001.HEIC"};
    std::vector<std::string> names;
    for (const std::string& a : pieces)
        for (const std::string& b : pieces)
            names.push_back(a + b + a);
    names.push_back(std::string(255, 'x') + "\xE9" + std::string(4000, 'y'));
    std::string mixed;
    for (int i = 0; i < 300; ++i)
        mixed += pieces[static_cast<std::size_t>(i * 7) % pieces.size()];
    names.push_back(mixed);
    for (const std::string& name : names) {
        bool valid = false;
        EXPECT_EQ(lossy_utf8(name, valid), previous(name)) << ::testing::PrintToString(name);
        EXPECT_EQ(valid, is_valid_utf8(name)) << ::testing::PrintToString(name);
        EXPECT_EQ(lossy_utf8(name), previous(name)) << ::testing::PrintToString(name);
    }
}

// Folders of one file system answer one identity; a file system mounted on a folder (where the machine
// allows it) answers its own, and the empty folder left after it is unmounted answers the disk's again.
TEST(VolumeIdentity, TellsOneMountedFileSystemFromAnother) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "a/b");
    std::filesystem::create_directories(dir.path() / "c");
    const auto a = volume_identity(dir.path() / "a/b");
    const auto c = volume_identity(dir.path() / "c");
    ASSERT_TRUE(a);
    ASSERT_TRUE(c);
    EXPECT_EQ(*a, *c);
    EXPECT_FALSE(volume_identity(dir.path() / "missing"));

    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::string point = (dir.path() / "c").string();
    if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    const auto mounted = volume_identity(point);
    const bool unmounted = ::umount2(point.c_str(), MNT_DETACH) == 0;
    ASSERT_TRUE(unmounted);
    ASSERT_TRUE(mounted);
    EXPECT_NE(mounted->device, a->device);
    EXPECT_NE(*mounted, *a);
    EXPECT_EQ(volume_identity(point).value_or(VolumeIdentity{}), *a);
}

// The events of a JSON text, written as a short trace.
struct TraceEvents final : JsonEvents {
    std::string trace;
    std::size_t stop_after = static_cast<std::size_t>(-1);
    std::size_t seen = 0;
    bool note(const std::string& text) {
        trace += text + " ";
        return ++seen < stop_after;
    }
    bool null() override { return note("null"); }
    bool boolean(bool value) override { return note(value ? "true" : "false"); }
    bool negative_integer(std::int64_t value) override { return note("i" + std::to_string(value)); }
    bool unsigned_integer(std::uint64_t value) override { return note("u" + std::to_string(value)); }
    bool number(double value) override { return note("f" + std::to_string(value)); }
    bool string(std::string& value) override { return note("s:" + value); }
    bool key(std::string& name) override { return note("k:" + name); }
    bool start_object() override { return note("{"); }
    bool end_object() override { return note("}"); }
    bool start_array() override { return note("["); }
    bool end_array() override { return note("]"); }
};

// Pieces of `text`, at most `size` bytes each.
JsonPieces pieces_of(const std::string& text, std::size_t size, std::size_t& at) {
    return [&text, size, &at](char* buffer, std::size_t room) -> Result<std::size_t> {
        const std::size_t n = std::min({size, room, text.size() - at});
        std::copy_n(text.data() + at, n, buffer);
        at += n;
        return n;
    };
}

TEST(JsonEvents, TheEventsOfTheTextInOrderWhateverItsPieces) {
    const std::string text = R"( {"a": [1, -2, 2.5, "é\n", true, null], "a": {}} )";
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        std::size_t at = 0;
        TraceEvents events;
        ASSERT_TRUE(parse_events(pieces_of(text, size, at), events));
        // A repeated key is the reader's to judge.
        EXPECT_EQ(events.trace, "{ k:a [ u1 i-2 f2.500000 s:é\n true null ] k:a { } } ");
    }
    const std::pair<std::string, std::string> refused[] = {
        {"", "syntax error"},
        {"{} x", "syntax error"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {"[1,", "syntax error"},
        {std::string(kJsonMaxDepth + 1, '['), "nesting deeper than 256 levels"},
    };
    for (const auto& [bad, error] : refused) {
        SCOPED_TRACE(bad.substr(0, 20));
        std::size_t at = 0;
        TraceEvents events;
        const auto parsed = parse_events(pieces_of(bad, 1, at), events);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().message.find(error), std::string::npos) << parsed.error().message;
    }
    std::size_t at = 0;
    TraceEvents stopping;
    stopping.stop_after = 2;
    EXPECT_EQ(parse_events(pieces_of(text, 4, at), stopping).error().message, "stopped by the reader");
    // A piece that fails ends the parse with its error.
    TraceEvents events;
    const auto failed =
        parse_events([](char*, std::size_t) -> Result<std::size_t> { return fail("disk gone"); }, events);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk gone");
}

// The value that the events describe, built as the strict decoder builds its own; a key given twice
// in one object is noted (the events leave it to the reader).
class EventValue : public JsonEvents {
  public:
    json root;
    bool repeated = false;
    bool negative_zero = false; // a negative integer of value 0 (-0 is the unsigned 0)
    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool negative_integer(std::int64_t value) override {
        negative_zero = negative_zero || value >= 0;
        return put(json(value));
    }
    bool unsigned_integer(std::uint64_t value) override { return put(json(value)); }
    bool number(double value) override { return put(json(value)); }
    bool string(std::string& value) override { return put(json(value)); }
    bool key(std::string& name) override {
        auto& members = m_open.back()->get_ref<json::object_t&>();
        repeated = repeated || members.contains(name);
        m_slot = &members[name];
        return true;
    }
    bool start_object() override { return open(json::object()); }
    bool start_array() override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

  private:
    json* place(json&& value) {
        if (m_open.empty()) {
            root = std::move(value);
            return &root;
        }
        if (m_open.back()->is_array()) {
            m_open.back()->push_back(std::move(value));
            return &m_open.back()->back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }
    bool put(json&& value) {
        place(std::move(value));
        return true;
    }
    bool open(json&& container) {
        m_open.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        m_open.pop_back();
        return true;
    }
    std::vector<json*> m_open;
    json* m_slot = nullptr;
};

// The value as text that tells every kind apart: an integer by its sign as the events give it, a
// double by its bits (so -0.0 is not 0.0), a string by its bytes.
std::string typed_text(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "n";
    case json::value_t::boolean:
        return value.get<bool>() ? "t" : "f";
    case json::value_t::number_integer: {
        const auto number = value.get<std::int64_t>();
        return (number < 0 ? "i" : "u") + std::to_string(number);
    }
    case json::value_t::number_unsigned:
        return "u" + std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float:
        return fmt::format("d{:016x}", std::bit_cast<std::uint64_t>(value.get<double>()));
    case json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        return fmt::format("s{}:{}", text.size(), text);
    }
    case json::value_t::array: {
        std::string out = "[";
        for (const json& item : value)
            out += typed_text(item) + ",";
        return out + "]";
    }
    case json::value_t::object: {
        std::string out = "{";
        for (const auto& [name, item] : value.items())
            out += fmt::format("k{}:{}=", name.size(), name) + typed_text(item) + ",";
        return out + "}";
    }
    default:
        return "?";
    }
}

// Reads `text` in pieces of 1, 3 and 1 MiB bytes and with the strict decoder: both accept it with the
// same value, or both refuse it, the events with a syntax error that names a byte of the text (or
// the nesting). A key given twice, which the strict decoder refuses, is the events' reader's to judge.
void expect_events_as_strict(const std::string& text) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)));
    const auto strict = parse_strict(text);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        EventValue events;
        const auto got = parse_events(pieces(text, piece), events);
        if (strict) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_FALSE(events.repeated);
            EXPECT_FALSE(events.negative_zero);
            EXPECT_EQ(typed_text(events.root), typed_text(*strict));
        } else if (strict.error().message.starts_with("duplicate key")) {
            EXPECT_TRUE(got);
            EXPECT_TRUE(events.repeated);
        } else {
            ASSERT_FALSE(got) << "the strict decoder says: " << strict.error().message;
            const std::string& message = got.error().message;
            if (message == "nesting deeper than 256 levels")
                continue;
            std::size_t byte = 0;
            ASSERT_EQ(std::sscanf(message.c_str(), "syntax error at byte %zu: ", &byte), 1) << message;
            EXPECT_GE(byte, 1u) << message;
            EXPECT_LE(byte, text.size() + 1) << message;
        }
    }
}

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonEvents, AcceptAndRefuseWhatTheStrictDecoderDoes) {
    using namespace std::string_literals;
    const std::string texts[] = {
        // Escapes of every kind, surrogate pairs and lone surrogates.
        R"(["\"\\\/\b\f\n\r\t"])",
        R"(["\u0041\u00e9\u00E9\u20AC\uFFFF\u0000\u001f\u007F"])",
        R"(["\uD83D\uDE00","\ud800\udc00","\uDBFF\uDFFF","a\uD834\uDD1Eb"])",
        R"(["\uD800"])",
        R"(["\uDC00"])",
        R"(["\uDFFF\uD800"])",
        R"(["\uD800x"])",
        R"(["\uD800\n"])",
        R"(["\uD800\u0041"])",
        R"(["\uD800\uD800"])",
        R"(["\uD800\u"])",
        R"(["\uD800\"])",
        R"(["\uD800)",
        R"(["\q"])",
        R"(["\x41"])",
        R"(["\U0041"])",
        R"(["\u12"])",
        R"(["\u12G4"])",
        R"(["\u"])",
        R"(["\)",
        R"(["\ "])",
        // UTF-8 at the edges of every length, and every class of invalid sequence.
        "[\"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\"]",
        "[\"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]",
        "{\"\xC3\xA9t\xC3\xA9\":\"\xE2\x82\xAC\"}",
        "[\"\x80\"]",
        "[\"\xBF\"]",
        "[\"\xC0\x80\"]",
        "[\"\xC1\xBF\"]",
        "[\"\xC2\"]",
        "[\"\xC2\x41\"]",
        "[\"\xC2\xC2\x80\"]",
        "[\"\xE0\x80\x80\"]",
        "[\"\xE0\x9F\xBF\"]",
        "[\"\xE2\x82\"]",
        "[\"\xE2\x82\x41\"]",
        "[\"\xED\xA0\x80\"]",
        "[\"\xED\xBF\xBF\"]",
        "[\"\xF0\x80\x80\x80\"]",
        "[\"\xF0\x8F\xBF\xBF\"]",
        "[\"\xF0\x90\x80\"]",
        "[\"\xF4\x90\x80\x80\"]",
        "[\"\xF5\x80\x80\x80\"]",
        "[\"\xF8\x88\x80\x80\x80\"]",
        "[\"\xFE\"]",
        "[\"\xFF\"]",
        "[\"\xC3\xA9",
        "\xC3\xA9",
        // Control bytes in strings, a NUL inside a string and after the value.
        "[\"a\x01\"]",
        "[\"a\x1F\"]",
        "[\"a\tb\"]",
        "[\"a\nb\"]",
        "[\"a"s + '\0' + "b\"]",
        "{\"a"s + '\0' + "\":1}",
        "[1]"s + '\0',
        "[1] \n"s + '\0' + "[2]",
        '\0' + "[1]"s,
        "[1,"s + '\0' + "2]",
        // Numbers at the edges of int64, uint64 and double.
        "[0,-0,-0.0,0.0,1.0,10,1.5,-1.5e-3,1E5,1e+5,1e-5,2E-2,0e999999999,-0E-0]",
        "[9223372036854775807,9223372036854775808,-9223372036854775807,-9223372036854775808]",
        "[-9223372036854775809,18446744073709551615,18446744073709551616,-18446744073709551616]",
        "[123456789012345678901234567890,0.1,0.30000000000000004,3.141592653589793238462643383279]",
        "[1.7976931348623157e308,-1.7976931348623157e308,2.2250738585072014e-308,4.9e-324,5e-324]",
        "[2e-324,-2e-324,1e-400,-1e-400,0.000001e-330,1e-99999999999999999999]",
        "[1e400]",
        "[-1e400]",
        "[1.7976931348623159e308]",
        "[1e99999999999999999999]",
        "[0.0000000000000000000000001e425]",
        "1" + std::string(400, '0'),
        "0." + std::string(400, '0') + "1",
        "[1" + std::string(400, '0') + "e-400]",
        "-",
        "[-]",
        "[--1]",
        "[01]",
        "[-01]",
        "[00]",
        "[1.]",
        "[1.e5]",
        "[.5]",
        "[+1]",
        "[1e]",
        "[1e+]",
        "[1E-]",
        "[0x10]",
        "[1 2]",
        "[NaN]",
        "[Infinity]",
        "[-Infinity]",
        "[1.5.2]",
        "[1e5e5]",
        "12",
        "-3",
        "0",
        // Literals.
        "[true,false,null]",
        "[tru]",
        "[True]",
        "[nul]",
        "[nulll]",
        "[falsey]",
        "[null1]",
        "true",
        "n",
        // Structure, white space, trailing commas and bytes after the value.
        " \t\r\n[ 1 , { \"a\" : [ ] , \"b\" : { } } , \"\" ]\r\n\t ",
        R"({"":"","a":{"b":{"c":[{}]}}})",
        R"({"a":1,"a":2})",
        "[1,]",
        R"({"a":1,})",
        "[,1]",
        "{,}",
        R"({"a"})",
        R"({"a" 1})",
        R"({"a":})",
        "{1:2}",
        "{'a':1}",
        "{a:1}",
        R"({"a":1]")",
        "[1}",
        "[",
        "]",
        "{",
        "}",
        "[]]",
        "[][]",
        "{}{}",
        "[1]x",
        "[1]\f",
        "[1]\v",
        "\f[1]",
        "",
        " ",
        "\"unterminated",
        "\"a\"",
        "\xEF\xBB\xBF[1]",
        " \xEF\xBB\xBF[1]",
        "\xEF\xBB[1]",
        // Nesting at the bound and past it.
        nested_arrays(256),
        nested_arrays(257),
        std::string(256, '[') + "1" + std::string(256, ']'),
        std::string(300, '['),
    };
    for (const std::string& text : texts)
        expect_events_as_strict(text);
}

// Short random changes of valid documents (a byte replaced, added or removed, a stretch repeated),
// always the same ones: the events read them as the strict decoder does.
TEST(JsonEvents, ChangedDocumentsReadAsTheStrictDecoderReadsThem) {
    const std::string documents[] = {
        R"({"next":3,"people":[{"id":1,"name":"Ana \u00e9","hidden":false,"members":["a/b.jpg#0"]}]})",
        R"([-0.5e-3,12,-9223372036854775808,18446744073709551615,1e308,true,null,"\uD83D\uDE00\t"])",
        "{\"\xC3\xA9t\xC3\xA9\":[\"\xE2\x82\xAC\",\"\xF0\x9F\x98\x80\",{\"k\":[[],{}]}],\"n\":0.25}",
        R"([{"a":"\"\\\/\b\f\n\r\t"},[1,[2,[3]]],"x"])",
    };
    std::string bytes = "{}[]:,\"\\ue.-+0159tfn \t\n\x7F\x80\xBF\xC2\xC3\xE0\xED\xF0\xF4\xFF";
    bytes.push_back('\0');
    std::mt19937 random(57);
    const auto below = [&random](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text = documents[below(std::size(documents))];
        for (std::size_t change = 1 + below(3); change > 0; --change) {
            const std::size_t at = below(text.size());
            switch (below(4)) {
            case 0:
                text[at] = bytes[below(bytes.size())];
                break;
            case 1:
                text.insert(at, 1, bytes[below(bytes.size())]);
                break;
            case 2:
                text.erase(at, 1);
                break;
            default:
                text.insert(at, text.substr(at, 1 + below(8)));
                break;
            }
            if (text.empty())
                text = "[";
        }
        expect_events_as_strict(text);
        if (::testing::Test::HasFailure())
            return;
    }
}

// A string or a key may be far longer than a piece: its bytes, its escapes and its characters of
// several bytes come out whole wherever the pieces cut them.
TEST(JsonEvents, LongStringsAndKeysAcrossPieces) {
    std::string text;
    std::string value;
    // About 1.5 MiB of runs between escapes and characters of two to four bytes, so that every kind of
    // byte falls on a cut of pieces of 7 and of 64 KiB + 1.
    for (std::size_t i = 0; value.size() < (std::size_t{3} << 19); ++i) {
        const std::string run(i % 61, static_cast<char>('a' + i % 26));
        text += run + "\xC3\xA9" + R"(\n\u00e9\"\uD83D\uDE00)" + "\xF0\x9F\x98\x80" + "\xE2\x82\xAC";
        value += run + "\xC3\xA9" + "\n\xC3\xA9\"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xE2\x82\xAC";
    }
    const std::string document = "{\"" + text + "\":[\"" + text + "\"],\"k\":\"" + text + "\"}";
    for (const std::size_t piece : {std::size_t{7}, (std::size_t{64} << 10) + 1}) {
        SCOPED_TRACE(piece);
        TraceEvents events;
        ASSERT_TRUE(parse_events(pieces(document, piece), events));
        EXPECT_EQ(events.trace, "{ k:" + value + " [ s:" + value + " ] k:k s:" + value + " } ");
    }
    // A key cut into pieces of one byte.
    const std::string small = "{\"" + text.substr(0, text.find("\\n", 4000)) + "x\":1}";
    const auto expected = parse_strict(small);
    ASSERT_TRUE(expected);
    TraceEvents events;
    ASSERT_TRUE(parse_events(pieces(small, 1), events));
    EXPECT_EQ(events.trace, "{ k:" + expected->begin().key() + " u1 } ");
    // A string cut short by the end of the text, or by a failed piece, in its middle.
    const std::string cut = "[\"" + text.substr(0, text.find("\\n", std::size_t{1} << 20));
    TraceEvents cut_events;
    const auto ended = parse_events(pieces(cut, 4096), cut_events);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message,
              fmt::format("syntax error at byte {}: unexpected end of the text in a string", cut.size() + 1));
    TraceEvents failed_events;
    const auto failed = parse_events(pieces(document, 4096, 500000), failed_events);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk on fire");
}

// Each error names the byte where the text went wrong, counted from 1, and what was met there.
TEST(JsonEvents, ErrorsSayWhereAndWhat) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> refused[] = {
        {"", "syntax error at byte 1: unexpected end of the text; expected a value"},
        {"  \n", "syntax error at byte 4: unexpected end of the text; expected a value"},
        {"[1,]", "syntax error at byte 4: unexpected `]`; expected a value"},
        {R"({"a":1,})", "syntax error at byte 8: unexpected `}`; expected a key"},
        {R"({"a" 1})", "syntax error at byte 6: unexpected `1`; expected `:`"},
        {"[1 2]", "syntax error at byte 4: unexpected `2`; expected `,` or `]`"},
        {R"({"a":1])", "syntax error at byte 7: unexpected `]`; expected `,` or `}`"},
        {"{} x", "syntax error at byte 4: unexpected `x` after the value"},
        {"[1] \x01", "syntax error at byte 5: unexpected byte 0x01 after the value"},
        {"[1] "s + '\0' + "x", "syntax error at byte 5: unexpected NUL byte after the value"},
        {"\xEF\xBB\xBF[]", "syntax error at byte 1: unexpected byte-order mark"},
        {"[tru]", "syntax error at byte 2: unexpected `tru`; expected a value"},
        {"[01]", "syntax error at byte 3: unexpected `1` after a leading zero in the number `0`"},
        {"[1.]", "syntax error at byte 4: unexpected `]` where a digit belongs in the number `1.`"},
        {"[-x]", "syntax error at byte 3: unexpected `x` where a digit belongs in the number `-`"},
        {"[1e400]", "syntax error at byte 2: number `1e400` beyond the range of a double"},
        {R"(["ab\q"])", R"(syntax error at byte 5: invalid escape `\` followed by `q` in a string)"},
        {R"(["\u12G4"])",
         R"(syntax error at byte 3: unexpected `G` in a `\u` escape, where a hexadecimal digit belongs)"},
        {R"(["\uD800\u0041"])", R"(syntax error at byte 3: lone surrogate `\uD800` in a string)"},
        {R"(["\udc00"])", R"(syntax error at byte 3: lone surrogate `\uDC00` in a string)"},
        {"[\"a\xC0\x80\"]", "syntax error at byte 4: invalid UTF-8 byte 0xC0 in a string"},
        {"[\"\xED\xA0\x80\"]", "syntax error at byte 4: invalid UTF-8 byte 0xA0 in a string"},
        {"[\"a\tb\"]", "syntax error at byte 4: control character U+0009 in a string, where it must be "
                       "escaped"},
        {"[\"abc", "syntax error at byte 6: unexpected end of the text in a string"},
        {nested_arrays(257), "nesting deeper than 256 levels"},
    };
    for (const auto& [text, message] : refused) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 40)));
        for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
            TraceEvents events;
            const auto got = parse_events(pieces(text, piece), events);
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, message);
        }
    }
    // A long bad token is quoted in part.
    const std::string long_literal = "[" + std::string(std::size_t{1} << 20, 'x') + "]";
    TraceEvents events;
    const auto got = parse_events(pieces(long_literal, 4096), events);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with("syntax error at byte 2: unexpected `xxx"));
    EXPECT_LE(got.error().message.size(), kShownTextBytes);
}

TEST(OwnFileReader, ReadsInPiecesWithinTheBoundAndTellsDamageFromAbsence) {
    testing::TempDir dir;
    const fs::path file = dir / "own.txt";
    OwnFileReader missing = OwnFileReader::open(file, 10);
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing.damaged());

    testing::spit(file, "0123456789");
    OwnFileReader reader = OwnFileReader::open(file, 10);
    ASSERT_TRUE(reader.is_open());
    EXPECT_EQ(reader.info().size, 10u);
    std::string read;
    char buffer[4];
    for (;;) {
        const auto got = reader.read(buffer, sizeof buffer);
        ASSERT_TRUE(got);
        if (*got == 0)
            break;
        read.append(buffer, *got);
    }
    EXPECT_EQ(read, "0123456789");
    EXPECT_FALSE(reader.damaged());

    // Past the bound: refused before any read.
    OwnFileReader past = OwnFileReader::open(file, 9);
    EXPECT_FALSE(past.is_open());
    EXPECT_TRUE(past.damaged());

    // Grown past the bound while it is read: the byte past it is an error.
    OwnFileReader growing = OwnFileReader::open(file, 10);
    ASSERT_TRUE(growing.is_open());
    testing::spit(file, "0123456789abc");
    char large[64];
    const auto got = growing.read(large, sizeof large);
    ASSERT_FALSE(got);
    EXPECT_TRUE(growing.damaged());

    // A folder or a link that leads nowhere in the file's place is damage, read without waiting.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_TRUE(OwnFileReader::open(file, 10).damaged());
    fs::remove(file);
    fs::create_symlink(dir / "nowhere", file);
    EXPECT_TRUE(OwnFileReader::open(file, 10).damaged());
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// What stands at an own file's name and is not a readable file of ours (a folder, a link in a loop
// or to nothing, a file past the bound) is damage; nothing there is no file; a failure that says
// nothing of the file (every descriptor in use) is an error of its own, never damage.
TEST(OwnFiles, DamageIsToldFromAPassingFailure) {
    testing::TempDir dir;
    const fs::path file = dir / "own.txt";
    struct Seen {
        bool text = false;
        bool damaged = false;
        bool error = false;
    };
    const auto read_both = [&](bool no_descriptors) {
        std::optional<testing::NoFreeDescriptors> full;
        if (no_descriptors)
            full.emplace();
        const OwnFileText text = read_own_file(file, 10);
        const OwnFileReader reader = OwnFileReader::open(file, 10);
        full.reset();
        EXPECT_EQ(reader.is_open(), text.text.has_value());
        EXPECT_EQ(reader.damaged(), text.damaged);
        EXPECT_EQ(reader.error().has_value(), text.error.has_value());
        if (text.error) {
            EXPECT_NE(text.error->find("(os error 24)"), std::string::npos) << *text.error;
        }
        return Seen{text.text.has_value(), text.damaged, text.error.has_value()};
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        bool no_descriptors;
        bool text, damaged, error;
    };
    const Case cases[] = {
        {"missing", [] {}, false, false, false, false},
        {"a file", [&] { testing::spit(file, "0123456789"); }, false, true, false, false},
        {"a file, no descriptor free", [&] { testing::spit(file, "0123456789"); }, true, false, false, true},
        {"missing, no descriptor free", [] {}, true, false, false, true},
        {"past the bound", [&] { testing::spit(file, "0123456789a"); }, false, false, true, false},
        {"a folder", [&] { fs::create_directory(file); }, false, false, true, false},
        {"a link to nothing", [&] { fs::create_symlink(dir / "nowhere", file); }, false, false, true, false},
        {"a link in a loop", [&] { fs::create_symlink(file, file); }, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        c.make();
        const Seen seen = read_both(c.no_descriptors);
        EXPECT_EQ(seen.text, c.text);
        EXPECT_EQ(seen.damaged, c.damaged);
        EXPECT_EQ(seen.error, c.error);
    }
}

} // namespace
} // namespace velmora
