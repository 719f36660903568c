/*
 * Tests scan_coverage, coverage_set_mark and read_coverage_marks on a temporary tree, with
 * VELMORA_DATA_DIR pointed at a data folder inside it so that marks land in
 * coverage-marks.properties there. The fixture writes backup files of chosen sizes and lists the
 * data folder's entries, sorted, so tests can check that no temporary or stray file remains. The
 * tests pin which paths count as months or as unknown, that missing folders are neither created
 * nor fatal, the exact bytes of the marks file with its escapes and windows-1252 bytes, how
 * hand-written or damaged files are read, and that an unreadable file is moved aside before a new
 * one is written.
 */
#include <gtest/gtest.h>

#include "core/lang.h"
#include "library/coverage.h"
#include "settings/properties.h"
#include "support/test_support.h"

#include <algorithm>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

struct CoverageTest : ::testing::Test {
    TempDir root;
    // Member order matters: this is initialised from root, so root must be declared first.
    ScopedEnv data{"VELMORA_DATA_DIR", (root.path() / "data").string()};
    fs::path backup = root.path() / "backup";

    // Parent folders are made first so any depth works; the content is size copies of 'x', so the
    // byte totals the scan reports equal the sizes given.
    void file(const std::string& rel, std::size_t size) {
        fs::create_directories((backup / rel).parent_path());
        spit(backup / rel, std::string(size, 'x'));
    }
    fs::path marks_file() const { return root.path() / "data" / "coverage-marks.properties"; }
    // The error_code form of directory_iterator yields nothing when the data folder is absent
    // instead of throwing, so callers get an empty list; sorting makes comparisons independent of
    // the system's listing order.
    std::vector<fs::path> data_entries() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root.path() / "data", ec))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Where each kind of backup file is counted, on one generated tree.
TEST_F(CoverageTest, CountsMonthsUnknownAndNothingElse) {
    // 2023-07 gets a.jpg 100 + b.MOV 50 + b2.mp4 7 = 157 bytes, one photo and two videos, so an
    // upper-case extension still counts.
    file("2023/07/a.jpg", 100);
    file("2023/07/b.MOV", 50);
    file("2023/07/b2.mp4", 7);
    file("2022/12/only.mkv", 3); // a month with only videos
    // Unknown folders count in any letter case and at any depth below them, a dated path included:
    // 10 + 20 + 30 + 40 = 100 bytes over four files.
    file("unknown/divers/c.jpg", 10);
    file("Unknown/d.png", 20);
    file("UNKNOWN/e.mp4", 30);
    file("unknown/2023/07/f.jpg", 40);
    // Every file from here down to the text file is 1000 bytes, so any one wrongly counted would
    // show in the totals: a subfolder in a month, a one-digit month, months 00 and 13, a two-digit
    // year, a top-level file, other top folders, the near-miss unknowns, unknown under a year,
    // service folders in either case, a partial download and a text file.
    file("2023/07/album/g.jpg", 1000);
    file("2023/7/h.jpg", 1000);
    file("2023/00/i.jpg", 1000);
    file("2023/13/j.jpg", 1000);
    file("23/07/k.jpg", 1000);
    file("l.jpg", 1000);
    file("Albums/m.jpg", 1000);
    file("unknowns/n.jpg", 1000);
    file("2024/unknown/o.jpg", 1000);
    file("vignettes/2023/07/a.jpg", 1000);
    file("Vignettes/2023/08/a.jpg", 1000);
    file("_Doublons/2023/07/a.jpg", 1000);
    file("_corrompus/2023/07/a.jpg", 1000);
    file("2023/07/o.jpg.part", 1000);
    file("2023/07/notes.txt", 1000);
    file("2021/03/vignettes.jpg", 5); // a service name deeper down is an ordinary name

    CoverageResult r = scan_coverage(backup).value();
    ASSERT_EQ(r.months.size(), 3u);
    EXPECT_EQ(r.months.at("2023-07").photos, 1u);
    EXPECT_EQ(r.months.at("2023-07").videos, 2u);
    EXPECT_EQ(r.months.at("2023-07").bytes, 157u);
    EXPECT_EQ(r.months.at("2022-12").photos, 0u);
    EXPECT_EQ(r.months.at("2022-12").videos, 1u);
    EXPECT_EQ(r.months.at("2021-03").photos, 1u);
    EXPECT_EQ(r.unknownCount, 4u);
    EXPECT_EQ(r.unknownBytes, 100u);
    EXPECT_FALSE(r.folderMissing);
    EXPECT_EQ(
        coverage_to_json(r),
        R"({"months":{"2021-03":{"photos":1,"videos":0,"bytes":5},"2022-12":{"photos":0,"videos":1,"bytes":3},)"
        R"("2023-07":{"photos":1,"videos":2,"bytes":157}},"unknownCount":4,"unknownBytes":100,"marks":{},)"
        R"("folderMissing":false})");
}

TEST_F(CoverageTest, LinksInsideTheBackupAreNotCounted) {
    file("2023/07/a.jpg", 100);
    fs::create_directories(backup / "2023/08");
    // The dangling link is the only entry in 2023/08, so one month in the result shows that the
    // folder made no month entry.
    fs::create_symlink(backup / "gone.jpg", backup / "2023/08/link.jpg"); // links are not listed
    CoverageResult r = scan_coverage(backup).value();
    EXPECT_EQ(r.months.size(), 1u);
}

// An empty, missing or unusable backup folder gives empty counts and the marks, and creates nothing.
TEST_F(CoverageTest, MissingBackupFolderGivesEmptyCountsAndCreatesNothing) {
    // The mark is set before the scans, so each case also checks that marks are returned when the
    // folder yields nothing.
    ASSERT_TRUE(coverage_set_mark("2023-07", "complete"));
    spit(root.path() / "a-file", "x");
    // An empty path means no folder chosen, so folderMissing stays false; an absent folder, a
    // regular file and a path under an absent drive each set it.
    struct Case {
        fs::path dir;
        bool missing;
    } cases[] = {
        {"", false}, {backup, true}, {root.path() / "a-file", true}, {root.path() / "usb/Photos", true}};
    for (const auto& c : cases) {
        CoverageResult r = scan_coverage(c.dir).value();
        EXPECT_TRUE(r.months.empty()) << c.dir;
        EXPECT_EQ(r.unknownCount, 0u);
        EXPECT_EQ(r.marks.at("2023-07"), "complete");
        EXPECT_EQ(r.folderMissing, c.missing) << c.dir;
    }
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(fs::exists(root.path() / "usb"));
}

TEST_F(CoverageTest, FirstMarkCreatesTheDataFolderAndTheGoldenFile) {
    auto answer = coverage_set_mark("2023-07", "complete");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, R"({"2023-07":"complete"})");
    EXPECT_EQ(slurp(marks_file()), "#Marques de couverture Velmora\n2023-07=complete\n");
    // The data folder is created with mode 0700; masking with perms::all drops any special bits
    // before the comparison.
    EXPECT_EQ(fs::status(root.path() / "data").permissions() & fs::perms::all, fs::perms::owner_all);

    // Setting a month again replaces its value, and both the answer and the file list months
    // sorted, so 2021-01 precedes 2023-07.
    EXPECT_EQ(coverage_set_mark("2023-07", "nothing").value(), R"({"2023-07":"nothing"})");
    EXPECT_EQ(coverage_set_mark("2021-01", "complete").value(),
              R"({"2021-01":"complete","2023-07":"nothing"})");
    EXPECT_EQ(slurp(marks_file()), "#Marques de couverture Velmora\n2021-01=complete\n2023-07=nothing\n");
    // Clearing an unmarked month answers the same marks and rewrites the same file.
    EXPECT_EQ(coverage_set_mark("1999-01", "").value(), R"({"2021-01":"complete","2023-07":"nothing"})");
    EXPECT_EQ(coverage_set_mark("2021-01", "").value(), R"({"2023-07":"nothing"})");
    EXPECT_EQ(slurp(marks_file()), "#Marques de couverture Velmora\n2023-07=nothing\n");
    // Only the marks file remains, so whatever the write used in between is gone.
    EXPECT_EQ(data_entries(), std::vector<fs::path>{"coverage-marks.properties"}); // no temporary left
}

TEST_F(CoverageTest, UnknownMarksAreRefusedAndTouchNothing) {
    // Matching on writing is exact, so case and a leading space matter, although the reader is
    // lenient about both.
    for (const char* mark : {"Complete", " complete", "done", "NOTHING"}) {
        // UI_ENGLISH picks the language of the error text; each refusal is checked in French and
        // then in English, and the flag ends false.
        UI_ENGLISH.store(false);
        auto refused = coverage_set_mark("2023-07", mark);
        ASSERT_FALSE(refused) << mark;
        EXPECT_EQ(refused.error().message, "marque inconnue");
        UI_ENGLISH.store(true);
        EXPECT_EQ(coverage_set_mark("2023-07", mark).error().message, "unknown mark");
    }
    UI_ENGLISH.store(false);
    // No refused mark created the data folder.
    EXPECT_FALSE(fs::exists(root.path() / "data"));
}

// Month texts that need escapes survive writing and reading; white space at their ends is trimmed
// on reading, as the reader of the file does for any key.
TEST_F(CoverageTest, MonthTextsRoundTrip) {
    const std::string months[] = {"2023-07",
                                  "a b",
                                  "x=y:z#!",
                                  "back\\slash",
                                  "tab\there",
                                  "line\nfeed",
                                  "\x01"
                                  "ctl",
                                  "\xc3\xa9t\xc3\xa9",
                                  "\xe2\x82\xac",
                                  "\xe4\xb8\xad",
                                  "\xc2\x81",
                                  "\xc2\x80",
                                  "trailing "};
    for (const auto& m : months)
        ASSERT_TRUE(coverage_set_mark(m, "complete")) << m;
    // Each month must come back exactly once; only "trailing " differs, trimmed to "trailing".
    CoverageMarks read = read_coverage_marks().value();
    EXPECT_EQ(read.size(), std::size(months));
    for (const auto& m : months) {
        std::string expected = m == "trailing " ? "trailing" : m;
        EXPECT_EQ(read.count(expected), 1u) << m;
    }
    std::string text = slurp(marks_file());
    EXPECT_NE(text.find("a\\ b=complete\n"), std::string::npos);
    EXPECT_NE(text.find("x\\=y\\:z\\#\\!=complete\n"), std::string::npos);
    EXPECT_NE(text.find("\\u0001ctl="), std::string::npos);
    // é is written as the single windows-1252 byte 0xE9, not as its two UTF-8 bytes.
    EXPECT_NE(text.find("\xe9t\xe9="), std::string::npos); // windows-1252 bytes
    EXPECT_NE(text.find("\n\x80="), std::string::npos);    // the euro sign's byte
    EXPECT_NE(text.find("\\u4e2d="), std::string::npos);   // not in windows-1252
    EXPECT_NE(text.find("\n\x81="), std::string::npos);    // U+0081 has a byte of its own
    EXPECT_NE(text.find("\\u0080="), std::string::npos);   // U+0080 has none
    // A month that the file could not name is refused.
    EXPECT_FALSE(coverage_set_mark("\xf0\x9f\x98\x80", "complete"));
}

// What the reader makes of files written by hand or damaged.
TEST_F(CoverageTest, ReadsMarksFilesAsWrittenByHand) {
    // Each case gives the file's bytes and the marks expected as JSON; "missing" writes no file
    // while "empty" writes zero bytes.
    struct Case {
        const char* name;
        std::string bytes;
        std::string marks_json;
    } cases[] = {
        {"missing", "", "{}"},
        {"empty", "", "{}"},
        {"comment only", "#Marques de couverture Velmora\n", "{}"},
        {"CR LF", "#c\r\n2023-07=complete\r\n2023-08=nothing\r\n",
         R"({"2023-07":"complete","2023-08":"nothing"})"},
        {"CR only", "2023-07=complete\r2023-08=nothing", R"({"2023-07":"complete","2023-08":"nothing"})"},
        {"separators", "2023-07:complete\n2023-08 nothing\n2023-09 = complete\n",
         R"({"2023-07":"complete","2023-08":"nothing","2023-09":"complete"})"},
        {"case and blanks", "2023-07=Complete\n2023-08= complete \n 2023-09=NOTHING\n",
         R"({"2023-07":"complete","2023-08":"complete","2023-09":"nothing"})"},
        {"unknown values", "2023-07=done\n2023-08=complete\n2023-09=\n", R"({"2023-08":"complete"})"},
        {"last wins", "2023-07=complete\n2023-07=nothing\n", R"({"2023-07":"nothing"})"},
        {"sorted", "2024-01=complete\n2022-12=nothing\n", R"({"2022-12":"nothing","2024-01":"complete"})"},
        {"continuation", "2023-\\\n   07=complete\n", R"({"2023-07":"complete"})"},
        {"escaped value", "2023-07=compl\\u0065te\n", R"({"2023-07":"complete"})"},
        {"high bytes", "\x80\x81\x9d=complete\n", "{\"\xe2\x82\xac\xc2\x81\xc2\x9d\":\"complete\"}"},
        {"short escape", "2023-07=complete\n2023-08=\\u12\n", "{}"},
        {"bad hex digit", "2023-07=complete\n2023-08=\\u12g4\n", "{}"},
        {"surrogate", "2023-07=complete\n\\ud83d\\ude00=complete\n", "{}"},
    };
    // The file is removed before each case so that nothing from the previous case shows; the
    // error_code form ignores its absence.
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(marks_file(), ec);
        if (std::string_view(c.name) != "missing") {
            fs::create_directories(marks_file().parent_path());
            spit(marks_file(), c.bytes);
        }
        EXPECT_EQ(marks_to_json(read_coverage_marks().value()), c.marks_json) << c.name;
    }
}

TEST_F(CoverageTest, AnUnreadableFileIsMovedAsideNotOverwritten) {
    fs::create_directories(marks_file().parent_path());
    const std::string damaged = "2023-01=complete\n2023-02=\\uZZZZ\n";
    spit(marks_file(), damaged);
    auto answer = coverage_set_mark("2023-07", "complete");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, R"({"2023-07":"complete"})");
    auto entries = data_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "coverage-marks.properties");
    // rfind from position 0 tests a prefix; the sorted list puts the plain name first because it
    // is a prefix of the aside copy's name.
    EXPECT_EQ(entries[1].string().rfind("coverage-marks.properties.bad-", 0), 0u);
    EXPECT_EQ(slurp(marks_file().parent_path() / entries[1]), damaged);
    // A readable file is kept as it was read, without a copy aside.
    ASSERT_TRUE(coverage_set_mark("2023-08", "nothing"));
    EXPECT_EQ(data_entries().size(), 2u);
}

TEST_F(CoverageTest, AWriteFailureIsReportedWithTheSystemText) {
    spit(root.path() / "plain-file", "x");
    // The data folder would lie beneath a regular file, so creating it fails with a system error.
    ScopedEnv broken("VELMORA_DATA_DIR", (root.path() / "plain-file" / "data").string());
    auto failed = coverage_set_mark("2023-08", "complete");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().message.empty());
    EXPECT_EQ(slurp(root.path() / "plain-file"), "x");
}

TEST_F(CoverageTest, ScanReturnsMarksEvenForMonthsWithoutFiles) {
    // A top-level folder named like a date is not a year/month pair, so it gives no month, yet the
    // stored mark is still returned.
    file("2023-07-not-a-month/a.jpg", 1);
    ASSERT_TRUE(coverage_set_mark("2020-01", "complete"));
    CoverageResult r = scan_coverage(backup).value();
    EXPECT_TRUE(r.months.empty());
    EXPECT_EQ(marks_to_json(r.marks), R"({"2020-01":"complete"})");
}

} // namespace
} // namespace velmora
