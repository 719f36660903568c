/*
 * Tests reading the legacy properties settings into a Settings record. load_legacy_settings finds
 * config.properties in the folder named by VELMORA_DATA_DIR, legacy_settings_from_text applies the
 * per-key parsing rules, and normalize_legacy_time rewrites stored times as UTC.
 */
#include "settings/legacy.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Parses the text directly with no file involved, so each case checks only the text rules.
Settings from(const std::string& text) {
    return legacy_settings_from_text(text);
}

// VELMORA_DATA_DIR points at an empty temporary folder, so config.properties is absent and the
// whole default record must come back.
TEST(Legacy, NoFileGivesDefaults) {
    testing::TempDir dir;
    testing::ScopedEnv data("VELMORA_DATA_DIR", dir.path().string());
    EXPECT_EQ(load_legacy_settings(), Settings{});
}

TEST(Legacy, ReadsTheFileFromTheDataFolder) {
    testing::TempDir dir;
    testing::ScopedEnv data("VELMORA_DATA_DIR", dir.path().string());
    // Both lines end in CR LF, and "/backup" arriving without a trailing CR shows the CR is taken
    // as part of the line end.
    testing::spit(dir / "config.properties", "download.dir=/backup\r\nmirror.auto=true\r\n");
    Settings s = load_legacy_settings();
    EXPECT_EQ(s.downloadDir, "/backup");
    EXPECT_TRUE(s.mirrorAuto);
}

// One table row: the text after "thread.count=" and the thread count it must give.
struct ThreadCase {
    const char* value;
    std::uint64_t expected;
};

// Lets gtest name a failing row by its quoted text instead of dumping the struct's bytes.
void PrintTo(const ThreadCase& c, std::ostream* os) {
    *os << '"' << c.value << '"';
}

class LegacyThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(LegacyThreads, Clamped) {
    EXPECT_EQ(from(std::string("thread.count=") + GetParam().value + "\n").threads, GetParam().expected)
        << GetParam().value;
}

// Counts above 16 clamp to 16 and 0 rises to 1, so "17" gives 16. A leading "+", leading zeros and
// surrounding blanks are accepted. Anything else falls back to the default 4: "-3", letters, a
// lone sign, an inner blank, empty text, and a 25-digit number too large for 64 bits.
INSTANTIATE_TEST_SUITE_P(Table, LegacyThreads,
                         ::testing::Values(ThreadCase{"0", 1}, ThreadCase{"17", 16}, ThreadCase{"16", 16},
                                           ThreadCase{"+8", 8}, ThreadCase{"008", 8}, ThreadCase{"-3", 4},
                                           ThreadCase{"abc", 4}, ThreadCase{"1234567890123456789012345", 4},
                                           ThreadCase{"   8   ", 8}, ThreadCase{"+", 4}, ThreadCase{"8 1", 4},
                                           ThreadCase{"", 4}));

// The whole unsigned 32-bit range is kept, 0 included. One past it, 4294967296, and "-1" fall back
// to the default 30.
TEST(Legacy, ReminderDays) {
    EXPECT_EQ(from("reminder.days=0").reminderDays, 0U);
    EXPECT_EQ(from("reminder.days=4294967295").reminderDays, 4294967295U);
    EXPECT_EQ(from("reminder.days=4294967296").reminderDays, 30U);
    EXPECT_EQ(from("reminder.days=-1").reminderDays, 30U);
}

// Each flag is read by its own rule. includeEdited is true for "TRUE" and for empty text but false
// for "yes". takeoutAuto turns on only for exact "true". chainSessions turns off only for exact
// "false", so "FALSE" and "no" keep it on.
TEST(Legacy, Flags) {
    EXPECT_TRUE(from("takeout.include_edited=TRUE").includeEdited);
    EXPECT_FALSE(from("takeout.include_edited=yes").includeEdited);
    EXPECT_TRUE(from("takeout.include_edited=").includeEdited);
    EXPECT_FALSE(from("takeout.auto=TRUE").takeoutAuto);
    EXPECT_TRUE(from("takeout.auto=true").takeoutAuto);
    EXPECT_TRUE(from("sync.chain.sessions=FALSE").chainSessions);
    EXPECT_TRUE(from("sync.chain.sessions=no").chainSessions);
    EXPECT_FALSE(from("sync.chain.sessions=false").chainSessions);
    // Blanks around "=" are not part of the key or the value.
    EXPECT_TRUE(from("onboarding.done = true").onboardingDone);
}

// In the file each "\\" is a properties escape for one backslash. takeout.sources is split at "|"
// with pieces trimmed and empty ones skipped, and its first piece becomes sourceDir.
// folder.sources keeps every piece, duplicates included.
TEST(Legacy, SourcesSplitAtBars) {
    Settings s = from("takeout.sources= | D:\\\\A |  | D:\\\\B\nfolder.sources=D:\\\\A|D:\\\\B|D:\\\\A\n");
    EXPECT_EQ(s.sourceDir, "D:\\A");
    EXPECT_EQ(s.folderSources, (std::vector<std::string>{"D:\\A", "D:\\B", "D:\\A"}));
}

TEST(Legacy, Cp1252AndEscapes) {
    // 0x80 is the euro sign in windows-1252, 0xE9 is é; \u00e8 is è.
    Settings s = from("download.dir=C:\\\\Photos \x80 \xE9\\u00e8\n");
    EXPECT_EQ(s.downloadDir, "C:\\Photos \xE2\x82\xAC \xC3\xA9\xC3\xA8");
}

// Comments start with "#" or "!", blank lines are skipped, and ":" or a blank also separates key
// and value. A trailing backslash joins the next line with its leading blanks dropped, so "/m"
// plus "nt/x" gives "/mnt/x". A repeated key keeps its last value. Keys match case-sensitively, so
// Takeout.Auto is ignored. A lone CR ends a line, and "\t" is a tab escape.
TEST(Legacy, SyntaxDetails) {
    Settings s = from("# comment\n! other\n   \n  mirror.dir : /m\\\n     nt/x\ndownload.dir /a\n"
                      "auth.last.account=a@b\nauth.last.account=c@d\nTakeout.Auto=true\r"
                      "auth.client.secret.path\t=\t/s\\tx\n");
    EXPECT_EQ(s.mirrorDir, "/mnt/x");
    EXPECT_EQ(s.downloadDir, "/a");
    EXPECT_EQ(s.account, "c@d");
    EXPECT_FALSE(s.takeoutAuto);
    EXPECT_EQ(s.clientSecretPath, "/s\tx");
}

TEST(Legacy, MalformedEscapeGivesDefaults) {
    EXPECT_EQ(from("download.dir=/ok\nmirror.dir=/bad\\u12G4\n"), Settings{});
    EXPECT_EQ(from("download.dir=/ok\\u12"), Settings{});
}

// One row: the stored time and the normalized text, where empty means refused.
struct TimeCase {
    const char* in;
    const char* out;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << '"' << c.in << '"';
}

class LegacyTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(LegacyTime, Normalized) {
    EXPECT_EQ(normalize_legacy_time(GetParam().in), GetParam().out) << GetParam().in;
}

// Fractions of a second are dropped and offsets are folded into UTC: 10:20+02:00 gives 08:20Z, and
// 10:20-01:30 gives 11:50Z. Lower-case t and z and a blank separator are accepted, and a time with
// no zone is taken as UTC. A bare date, another date format, a dangling dot, month 13 and empty
// text all give "".
INSTANTIATE_TEST_SUITE_P(Table, LegacyTime,
                         ::testing::Values(TimeCase{"2023-05-01T10:20:30.123", "2023-05-01T10:20:30Z"},
                                           TimeCase{"2023-05-01T10:20:30+02:00", "2023-05-01T08:20:30Z"},
                                           TimeCase{"2023-05-01T10:20:30.5Z", "2023-05-01T10:20:30Z"},
                                           TimeCase{"2023-05-01t10:20:30z", "2023-05-01T10:20:30Z"},
                                           TimeCase{"2023-05-01 10:20:30-01:30", "2023-05-01T11:50:30Z"},
                                           TimeCase{"2023-05-01T10:20:30", "2023-05-01T10:20:30Z"},
                                           TimeCase{"2023-05-01", ""}, TimeCase{"01/05/2023", ""},
                                           TimeCase{"2023-05-01T10:20:30.", ""},
                                           TimeCase{"2023-13-01T10:20:30", ""}, TimeCase{"", ""}));

// The two time keys pass through normalize_legacy_time, so unreadable text is stored as "" rather
// than kept.
TEST(Legacy, TimeFieldsUseTheNormalizer) {
    Settings s = from("backup.last=2023-05-01T10:20:30+02:00\nintegrity.last=garbage\n");
    EXPECT_EQ(s.lastBackupAt, "2023-05-01T08:20:30Z");
    EXPECT_EQ(s.lastIntegrityAt, "");
}

} // namespace
} // namespace velmora
