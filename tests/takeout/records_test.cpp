// The files a completed import leaves behind (report, history, registry) and the listings that read
// them back.
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/lang.h"
#include "support/test_support.h"
#include "takeout/importer.h"
#include "takeout/listings.h"
#include "takeout/records.h"
#include "zip_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::jpeg;
using testing::kMay2019;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::sidecar_json;
using testing::TempDir;
using testing::write_bytes;
using testing::write_zip;

// Gives each test its own temporary root, with the data and config environment variables pointed
// inside it and a backup folder beside them. Fields are initialised in declaration order, so dir
// must stay first, and data must come before data_env, which reads it.
struct ReportFixture {
    TempDir dir;
    fs::path data = dir / "data";
    ScopedEnv data_env{"VELMORA_DATA_DIR", data.string()};
    ScopedEnv config{"VELMORA_CONFIG_DIR", (dir / "config").string()};
    fs::path backup = dir / "backup";

    // UI_ENGLISH is a global, so the constructor picks the language and the destructor puts it
    // back to false. The French expectations elsewhere rely on that default.
    explicit ReportFixture(bool english = true) { UI_ENGLISH = english; }
    ~ReportFixture() { UI_ENGLISH = false; }

    // Builds the request used by the real runs: edited versions included, two threads, and the
    // fixture's backup folder as the destination. dry_run selects an analysis and folder selects
    // folder mode.
    ImportRequest request(const std::vector<fs::path>& sources, bool dry_run = false,
                          bool folder = false) const {
        ImportRequest r;
        for (const auto& s : sources)
            r.sources.push_back(s.string());
        r.downloadDir = backup.string();
        r.includeEdited = true;
        r.dryRun = dry_run;
        r.threads = 2;
        r.folderMode = folder;
        return r;
    }

    // Lists the file names under data/logs in sorted order. Because of the error_code overload, a
    // logs folder that was never created gives an empty list instead of throwing.
    std::vector<fs::path> reports() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data / "logs", ec))
            out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Splits text on '\n' with getline. A last line without a newline is kept, a final newline adds no
// empty element, and any '\r' stays at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Reads the expected report text from the directory named by the VELMORA_GOLDEN_DIR macro.
std::string golden(const std::string& name) {
    return read_bytes(fs::path(VELMORA_GOLDEN_DIR) / name);
}

// Statistics with undated items in three albums (one of them unnamed) and more examples than a
// report shows.
ImportReport sample_report() {
    ImportReport r;
    // total 57 is photos 50 plus videos 7.
    r.total = 57;
    r.photos = 50;
    r.videos = 7;
    r.bytes = 1536;
    r.edited = 3;
    r.bySidecar = 10;
    r.byFilename = 2;
    r.byExif = 1;
    r.noDate = 44;
    r.alreadyPresent = 4;
    r.duplicate = 1;
    r.byYear = {{2020, 1}, {2019, 12}};
    // The undated albums add up to 42 + 1 + 1 = 44, matching noDate. The empty name is the unnamed
    // album.
    r.undatedAlbums = {{"Vacances", 42}, {"", 1}, {"Album été", 1}};
    for (int i = 0; i < 45; ++i)
        r.examples.push_back(fmt::format("Vacances / IMG_{:02}.jpg", i));
    return r;
}

// Renders the sample statistics three ways (French import, English analysis, English folder
// import) and compares the whole text byte for byte. The timestamp and backup path are fixed so
// the output is the same on every run.
TEST(ImportReportText, MatchesTheGoldenFiles) {
    struct Case {
        bool english;
        bool dry_run;
        bool folder;
        std::vector<std::string> sources;
        const char* file;
    };
    const Case cases[] = {
        {false,
         false,
         false,
         {"/media/disque/takeout", "/media/disque/Takeout-002.zip"},
         "report-takeout-import.fr.txt"},
        {true,
         true,
         false,
         {"/media/disque/takeout", "/media/disque/Takeout-002.zip"},
         "report-takeout-analyse.en.txt"},
        {true, false, true, {"/home/anne/Phone"}, "report-dossier-import.en.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        UI_ENGLISH = c.english;
        ImportRequest request;
        request.sources = c.sources;
        request.dryRun = c.dry_run;
        request.folderMode = c.folder;
        ImportReport report = sample_report();
        // Keeps the same counts for both Takeout cases, so only the language and the dry-run flag
        // change between them.
        CopyCounts counts{50, 2, {}, false};
        // The folder case swaps in a two-photo report, one dated by EXIF and one by file date,
        // because a folder run has no sidecars or albums.
        if (c.folder) {
            report = ImportReport{};
            report.total = report.photos = 2;
            report.bytes = 1536;
            report.byExif = report.byFileDate = 1;
            report.byYear = {{2021, 1}, {2019, 1}};
            counts = {2, 0, {}, false};
        }
        EXPECT_EQ(import_report_text(request, "/srv/photos", report, counts, "2024-05-01T14:25:30"),
                  golden(c.file));
    }
    // Nothing here owns the global language, so it is reset by hand for the tests that follow.
    UI_ENGLISH = false;
}

// The French text takes the singular for 0 and 1 ("0 vidéo", "1 photo"), while the English text
// takes it only for 1 ("0 videos"). Both checks use find, so only the media line is pinned.
TEST(ImportReportText, CountsOfOneTakeTheSingular) {
    ImportRequest request;
    request.sources = {"/home/anne/Phone"};
    request.folderMode = true;
    ImportReport report;
    report.total = report.photos = report.edited = 1;
    report.bytes = 1000;
    const CopyCounts counts{1, 0, {}, false};
    UI_ENGLISH = false;
    EXPECT_NE(import_report_text(request, "/srv/photos", report, counts, "2024-05-01T14:25:30")
                  .find("Médias : 1 (1 photo, 0 vidéo), 1000 o, dont 1 version retouchée\n"),
              std::string::npos);
    UI_ENGLISH = true;
    EXPECT_NE(import_report_text(request, "/srv/photos", report, counts, "2024-05-01T14:25:30")
                  .find("Media: 1 (1 photo, 0 videos), 1000 B, including 1 edited version\n"),
              std::string::npos);
    UI_ENGLISH = false;
}

// The columns are import time, oldest date, newest date, copied, total, '|'-separated archives and
// an optional failure count. The text mixes CRLF and LF endings and ends without a final newline.
TEST(ImportHistory, ParsesSkipsAndOrdersNewestFirst) {
    const std::string text =
        "2024-01-02T10:00:00Z\t2019-05-01T12:00:00Z\t2020-01-01T00:00:00Z\t5\t7\t/a.zip|/b.zip\r\n"
        "2024-03-01T10:00:00+02:00\t\t\t+3\t3\t/x\n"
        "not a date\t\t\t1\t1\t/y\r\n"
        "2024-02-01T10:00:00Z\t\t\t-1\t1\t/neg\n"
        "2024-02-01T10:00:00Z\t\t\t1\t18446744073709551616\t/too-big\n"
        "2024-02-01T10:00:00Z\t\t\t1\t1\n"
        "\n"
        "2024-01-02t10:00:00.500z\tgarbage\t2021-06-01 "
        "08:00:00.123456-05:30\t0\t18446744073709551615\t\t4\r\n"
        "2024-01-02T10:00:00Z\t\t\t1\t1\ta||b\t\textra\n"
        "2024-03-01T08:00:00Z\t\t\t2\t2\t/tie-first\n"
        "2024-03-01T10:00:00+02:00\t\t\t9\t9\t/tie-second";
    // The rows rejected are: the unreadable time, the negative copied count, the total one past
    // the 64-bit maximum, the row with only five fields, and the empty line. "+3" is accepted as
    // 3.
    const std::vector<HistoryEntry> entries = parse_import_history(text);
    std::vector<std::string> seen;
    for (const auto& e : entries)
        seen.push_back(history_entry_json(e).dump());
    // Rows are ordered by instant, newest first, and ties keep their order in the file. For
    // example, 10:00+02:00 equals 08:00Z, so /x, /tie-first and /tie-second stay in file order.
    // 10:00:00.500Z sorts ahead of 10:00:00Z. Z is written back as +00:00, and a lowercase t or z
    // and a space separator are all accepted. An unreadable oldest date becomes null, an empty
    // archive field gives [], and empty pieces inside "a||b" are kept. An eighth field is ignored.
    const std::vector<std::string> expected = {
        R"({"importedAt":"2024-03-01T10:00:00+02:00","oldest":null,"newest":null,"copied":3,"total":3,"zips":["/x"],"failed":0})",
        R"({"importedAt":"2024-03-01T08:00:00+00:00","oldest":null,"newest":null,"copied":2,"total":2,"zips":["/tie-first"],"failed":0})",
        R"({"importedAt":"2024-03-01T10:00:00+02:00","oldest":null,"newest":null,"copied":9,"total":9,"zips":["/tie-second"],"failed":0})",
        R"({"importedAt":"2024-01-02T10:00:00.500+00:00","oldest":null,"newest":"2021-06-01T08:00:00.123456-05:30","copied":0,"total":18446744073709551615,"zips":[],"failed":4})",
        R"({"importedAt":"2024-01-02T10:00:00+00:00","oldest":"2019-05-01T12:00:00+00:00","newest":"2020-01-01T00:00:00+00:00","copied":5,"total":7,"zips":["/a.zip","/b.zip"],"failed":0})",
        R"({"importedAt":"2024-01-02T10:00:00+00:00","oldest":null,"newest":null,"copied":1,"total":1,"zips":["a","","b"],"failed":0})",
    };
    EXPECT_EQ(seen, expected);
}

// Every state a history can be found in: an import's line is listed afterwards. A line that is not
// UTF-8 is skipped like any malformed one and the others stay listed; a history that cannot be read
// lists nothing and is set aside, whole, before the line is written.
TEST(ImportHistory, AnImportIsListedWhateverStateTheHistoryWasIn) {
    const std::string line_a = "2024-01-02T10:00:00Z\t\t\t1\t1\t/a.zip\r\n";
    const std::string line_b = "2024-01-03T10:00:00Z\t\t\t2\t2\t/b.zip\r\n";
    const std::string bad_line = "2024-01-04T10:00:00Z\t\t\t3\t3\t/\xFF.zip\r\n";
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make; // makes the history at the path
        std::vector<std::string> listed_before;    // the zips of the entries listed, newest first
        bool set_aside;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, {}, false},
        {"a bad byte in one line",
         [&](const fs::path& p) { write_bytes(p, line_a + bad_line + line_b); },
         {"/b.zip", "/a.zip"},
         false},
        {"a bad byte in its last line, cut",
         [&](const fs::path& p) { write_bytes(p, line_a + "2024\xC3"); },
         {"/a.zip"},
         false},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, {}, true},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, true},
        {"a link that leads nowhere", [](const fs::path& p) { fs::create_symlink("gone.txt", p); }, {}, true},
        {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, {}, true},
        {"past its bound",
         [&](const fs::path& p) {
             std::string text;
             // The loop stops only once the size is strictly past kImportHistoryMaxBytes, so this
             // file's content is made entirely of valid lines and only its size exceeds the bound.
             while (text.size() <= kImportHistoryMaxBytes)
                 text += line_a;
             write_bytes(p, text);
         },
         {},
         true},
    };
    for (const Case& c : cases) {
        ReportFixture f;
        fs::create_directories(f.data);
        const fs::path path = f.data / "takeout-history.txt";
        c.make(path);
        // Reads the history again on every call, so it reflects what the append wrote. An entry
        // without archives maps to an empty string so the positions still line up.
        const auto zips = [] {
            std::vector<std::string> out;
            const std::vector<HistoryEntry> history = read_import_history("takeout").value();
            for (const HistoryEntry& entry : history)
                out.push_back(entry.zips.empty() ? std::string() : entry.zips.front());
            return out;
        };
        EXPECT_EQ(zips(), c.listed_before) << c.what;
        std::error_code ec;
        // symlink_status does not follow links, so the type recorded here (folder, FIFO or link)
        // is the one the set-aside copy must keep.
        const fs::file_type type = fs::symlink_status(path, ec).type();

        // The newly appended entry is the newest, so "/photos" must come first, ahead of every
        // entry listed before.
        ASSERT_TRUE(append_import_history("takeout", ImportReport{}, CopyCounts{}, {}, {"/photos"}))
            << c.what;
        std::vector<std::string> expected = {"/photos"};
        expected.insert(expected.end(), c.listed_before.begin(), c.listed_before.end());
        EXPECT_EQ(zips(), expected) << c.what;
        // Checked without following links: the history must now be a real regular file, not a link
        // to one.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path, ec))) << c.what;

        std::vector<fs::path> aside;
        // A set-aside history keeps the history's name followed by ".bad-" and a suffix. Exactly
        // one is expected when the case calls for it and none otherwise.
        for (const auto& entry : fs::directory_iterator(f.data))
            if (entry.path().filename().string().starts_with("takeout-history.txt.bad-"))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u) << c.what;
        if (c.set_aside) {
            EXPECT_EQ(fs::symlink_status(aside.front(), ec).type(), type) << c.what;
        }
    }
    // A folder in the history's place lists nothing and is left alone by a read.
    ReportFixture f;
    fs::create_directories(f.data / "folder-history.txt");
    EXPECT_TRUE(read_import_history("folder").value().empty());
    EXPECT_TRUE(fs::is_directory(f.data / "folder-history.txt"));
}

TEST(ImportRegistry, KeysRoundTripAndLineEnds) {
    ReportFixture f;
    const fs::path zip = f.dir / "a.zip";
    write_bytes(zip, "12345");
    // A registry key is the path, '|', and the size in bytes. A missing file gives '?' in place of
    // the size.
    EXPECT_EQ(zip_registry_key(zip), zip.string() + "|5");
    EXPECT_EQ(zip_registry_key(f.dir / "gone.zip"), (f.dir / "gone.zip").string() + "|?");

    fs::create_directories(f.data);
    // CRLF endings, blank lines, a stray '\r' before CRLF and a repeated key all read back as two
    // distinct keys.
    write_bytes(f.data / "takeout-imported.txt", "/z.zip|9\r\n\r\n/b.zip|1\r\r\n/b.zip|1\n");
    EXPECT_EQ(read_imported_registry("takeout").value(), (std::set<std::string>{"/b.zip|1", "/z.zip|9"}));
    // Passing the same archive twice still adds one key. The file is rewritten whole, one key per
    // LF-terminated line, in set order.
    ASSERT_TRUE(update_imported_registry("takeout", {zip, zip}));
    EXPECT_EQ(read_bytes(f.data / "takeout-imported.txt"), "/b.zip|1\n" + zip.string() + "|5\n/z.zip|9\n");

    // Garbage that is not UTF-8 reads as empty; the rewrite then holds only the new keys.
    write_bytes(f.data / "folder-imported.txt", "\xFF\xFE|1\n");
    EXPECT_TRUE(read_imported_registry("folder").value().empty());
    // The unreadable keys are gone, not carried over, so the rewrite holds only the new key.
    ASSERT_TRUE(update_imported_registry("folder", {zip}));
    EXPECT_EQ(read_bytes(f.data / "folder-imported.txt"), zip.string() + "|5\n");
}

TEST(SourcePathText, AbsoluteAndLexical) {
    // A relative path is made absolute against the current directory. All of this is lexical, so
    // none of these paths need to exist.
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(source_path_text(""), "");
    EXPECT_EQ(source_path_text("a/./b/../c.zip"), (cwd / "a/c.zip").string());
    EXPECT_EQ(source_path_text("/x/y/../z"), "/x/z");
    // A trailing ".." is folded away with no slash left behind, yet a trailing slash already in
    // the text is kept. "/.." cannot climb above the root.
    EXPECT_EQ(source_path_text("/x/y/.."), "/x");
    EXPECT_EQ(source_path_text("/x/y/"), "/x/y/");
    EXPECT_EQ(source_path_text("/.."), "/");
    // A byte that is not UTF-8 becomes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(source_path_text(std::string("/p/\xFF.zip")), "/p/\xEF\xBF\xBD.zip");
}

// A real Takeout import of a good archive, one with a damaged entry and an unreadable one.
TEST(ImportRecords, RealImportWritesReportHistoryAndRegistry) {
    ReportFixture f;
    // A large entry ending in a TAIL marker, so that the marker can be located in the archive's
    // raw bytes below.
    std::string big = jpeg("big") + std::string(1200 * 1024, 'z') + "TAIL";
    write_zip(f.dir / "damaged.zip", {{"P/big.jpg", big, true},
                                      {"P/ok.jpg", jpeg("ok"), true},
                                      {"P/big.jpg.json", sidecar_json(kMay2019)}});
    std::string bytes = read_bytes(f.dir / "damaged.zip");
    // Changes one byte of the big entry's data inside the archive, so that entry fails while
    // ok.jpg from the same archive still copies.
    bytes[bytes.find("TAIL")] = 'X';
    write_bytes(f.dir / "damaged.zip", bytes);
    // The '|' in this name checks how the history, which separates archives with '|', and the
    // registry cope with it.
    write_zip(f.dir / "good|one.zip", {{"Q/a.jpg", jpeg("a")}, {"Q/a.jpg.json", sidecar_json(kMay2019)}});
    // Only a local-header signature followed by junk, so the archive cannot be read at all.
    write_bytes(f.dir / "broken.zip", "PK\x03\x04 nothing");
    const std::vector<fs::path> zips = {f.dir / "broken.zip", f.dir / "damaged.zip", f.dir / "good|one.zip"};

    ImportJob job;
    auto done =
        run_import_job(f.request({f.dir / "broken.zip", f.dir / "damaged.zip", f.dir / "good|one.zip"}), job);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->completed);
    EXPECT_EQ(done->copied, 2u);
    EXPECT_EQ(done->failed, 3u); // broken.zip in both phases, and the damaged entry
    // Three items were meant to be copied (big.jpg, ok.jpg and a.jpg). Two of them arrived.
    EXPECT_EQ(done->stats.toCopy(), 3u);

    // Report: the real counts.
    ASSERT_TRUE(done->report);
    const fs::path report(*done->report);
    EXPECT_EQ(report.parent_path(), f.data / "logs");
    EXPECT_TRUE(report.filename().string().starts_with("takeout-import-"));
    const auto report_lines = lines_of(read_bytes(report));
    EXPECT_EQ(report_lines.front(), "IMPORT TAKEOUT");
    EXPECT_NE(std::find(report_lines.begin(), report_lines.end(), "Copied: 2; failed: 3"),
              report_lines.end());

    // History: every archive, "|" turned into a space, the real counts and the failures.
    const std::string history = read_bytes(f.data / "takeout-history.txt");
    ASSERT_TRUE(history.ends_with("\r\n"));
    // The history holds exactly one line ending in CRLF. That ending is cut off before the line is
    // split into its seven tab-separated fields.
    const auto fields = lines_of(history.substr(0, history.size() - 2));
    ASSERT_EQ(fields.size(), 1u);
    std::vector<std::string> parts;
    std::istringstream split(fields[0]);
    for (std::string part; std::getline(split, part, '\t');)
        parts.push_back(part);
    ASSERT_EQ(parts.size(), 7u);
    // The oldest date comes from the sidecar's kMay2019 timestamp. Field 2, the newest date, is
    // not checked.
    EXPECT_EQ(parts[1], "2019-05-01T12:00:00Z");
    EXPECT_EQ(parts[3], "2");
    EXPECT_EQ(parts[4], "3");
    EXPECT_EQ(parts[5], (f.dir / "broken.zip").string() + "|" + (f.dir / "damaged.zip").string() + "|" +
                            (f.dir / "good one.zip").string());
    EXPECT_EQ(parts[6], "3");

    // Registry: only the archive whose items all reached the backup.
    EXPECT_EQ(read_bytes(f.data / "takeout-imported.txt"), zip_registry_key(f.dir / "good|one.zip") + "\n");
    auto listing = import_list_zips(f.dir.path());
    ASSERT_TRUE(listing);
    std::vector<std::pair<std::string, bool>> flags;
    for (const auto& z : *listing)
        flags.emplace_back(z.name, z.imported);
    EXPECT_EQ(flags, (std::vector<std::pair<std::string, bool>>{
                         {"broken.zip", false}, {"damaged.zip", false}, {"good|one.zip", true}}));

    // The same import again: a second report (never replacing the first), a second history line,
    // the same registry lines.
    ImportJob again;
    auto second = run_import_job(f.request(zips), again);
    ASSERT_TRUE(second && second->report);
    // Report names differ from run to run, so the second report sits beside the first instead of
    // overwriting it.
    EXPECT_NE(*second->report, *done->report);
    EXPECT_EQ(f.reports().size(), 2u);
    EXPECT_TRUE(fs::exists(report));
    EXPECT_EQ(read_import_history("takeout").value().size(), 2u);
    // The registry is rewritten as a set, so the repeated archive does not add a second line.
    EXPECT_EQ(read_bytes(f.data / "takeout-imported.txt"), zip_registry_key(f.dir / "good|one.zip") + "\n");

    // A grown archive counts as new.
    write_bytes(f.dir / "good|one.zip", read_bytes(f.dir / "good|one.zip") + "x");
    listing = import_list_zips(f.dir.path());
    ASSERT_TRUE(listing);
    EXPECT_FALSE(listing->back().imported);
}

TEST(ImportRecords, AnalysisWritesOnlyItsReport) {
    // false selects the French texts: the report prefix, its heading and the closing log line
    // below are all in French.
    ReportFixture f(false);
    write_zip(f.dir / "t.zip", {{"Q/a.jpg", jpeg("a")}});
    ImportJob job;
    auto done = run_import_job(f.request({f.dir / "t.zip"}, true), job);
    ASSERT_TRUE(done && done->completed && done->report);
    EXPECT_TRUE(fs::path(*done->report).filename().string().starts_with("takeout-analyse-"));
    EXPECT_EQ(lines_of(read_bytes(*done->report)).front(), "ANALYSE TAKEOUT (aucun fichier copié)");
    // A dry run leaves both the history and the registry untouched, even though it does write a
    // report.
    EXPECT_FALSE(fs::exists(f.data / "takeout-history.txt"));
    EXPECT_FALSE(fs::exists(f.data / "takeout-imported.txt"));
    const auto log = job.take_log();
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [&](const std::string& l) {
                               return l.ends_with("Analyse Takeout terminée, rapport : " + *done->report);
                           }),
              log.end());
}

TEST(ImportRecords, FolderImportsAndExtractedExports) {
    ReportFixture f;
    fs::create_directories(f.dir / "Phone pics");
    write_bytes(f.dir / "Phone pics" / "a.jpg", jpeg("a"));
    write_zip(f.dir / "Phone pics" / "inside.zip", {{"b.jpg", jpeg("b")}});

    // A folder import that names an archive registers it in the folder registry.
    ImportJob job;
    // Folder mode with both the folder and an archive inside it as sources. The archive's key goes
    // to the folder registry, not the Takeout one.
    auto done = run_import_job(
        f.request({f.dir / "Phone pics", f.dir / "Phone pics" / "inside.zip"}, false, true), job);
    ASSERT_TRUE(done && done->completed && done->report);
    // The file name prefix stays "dossier-import-" even though the English heading reads "IMPORT
    // FOLDER".
    EXPECT_TRUE(fs::path(*done->report).filename().string().starts_with("dossier-import-"));
    EXPECT_EQ(lines_of(read_bytes(*done->report)).front(), "IMPORT FOLDER");
    EXPECT_EQ(read_bytes(f.data / "folder-imported.txt"),
              zip_registry_key(f.dir / "Phone pics" / "inside.zip") + "\n");
    EXPECT_FALSE(fs::exists(f.data / "takeout-imported.txt"));

    // A Takeout import of an extracted folder: the folder in the history, no registry.
    fs::create_directories(f.dir / "Takeout");
    write_bytes(f.dir / "Takeout" / "c.jpg", jpeg("c"));
    ImportJob takeout;
    // The source "Takeout/./" is recorded as "Takeout/": it is normalised lexically and keeps its
    // trailing slash.
    ASSERT_TRUE(run_import_job(f.request({f.dir / "Takeout/./"}), takeout));
    const auto history = read_import_history("takeout").value();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].zips, std::vector<std::string>{(f.dir / "Takeout/").string()});
    EXPECT_FALSE(fs::exists(f.data / "takeout-imported.txt"));

    // A run with archives lists only them; a folder-only run lists the folder, which folder_states
    // then finds by its path text, letters compared without regard to case. A missing folder and a
    // file do not exist.
    EXPECT_TRUE(folder_states({(f.dir / "Phone pics").string()}).front().lastImport == std::nullopt);
    ImportJob folder_only;
    ASSERT_TRUE(run_import_job(f.request({f.dir / "Phone pics"}, false, true), folder_only));
    write_bytes(f.dir / "file.txt", "x");
    // Queries the same folder by its own text and by an upper-case text ending in "/.", plus a
    // missing path and a regular file. The results come back in the order asked.
    const auto states = folder_states({(f.dir / "Phone pics").string(), (f.dir / "PHONE PICS/.").string(),
                                       (f.dir / "gone").string(), (f.dir / "file.txt").string()});
    ASSERT_EQ(states.size(), 4u);
    const std::string newest = read_import_history("folder").value().front().importedAt;
    EXPECT_TRUE(states[0].exists);
    EXPECT_EQ(states[0].lastImport, newest);
    // The path is returned exactly as given. This spelling does not exist on disk here, yet it
    // still finds the folder's newest import, because the match ignores case and the trailing
    // "/.".
    EXPECT_EQ(states[1].path, (f.dir / "PHONE PICS/.").string());
    EXPECT_FALSE(states[1].exists);
    EXPECT_EQ(states[1].lastImport, newest);
    EXPECT_FALSE(states[2].exists);
    EXPECT_FALSE(states[2].lastImport);
    // A regular file does not count as an existing folder.
    EXPECT_FALSE(states[3].exists);
}

TEST(ImportRecords, UnwritableDataFolderStillCompletesTheRun) {
    ReportFixture f;
    // A regular file sits where the data folder should be, so nothing can be created beneath it.
    write_bytes(f.data, "a file where the data folder should be");
    write_zip(f.dir / "t.zip", {{"Q/a.jpg", jpeg("a")}});
    ImportJob job;
    // Copying to the backup goes ahead anyway. Only the three record writes fail, each one logged,
    // without failing the run.
    auto done = run_import_job(f.request({f.dir / "t.zip"}), job);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->completed);
    EXPECT_FALSE(done->report);
    EXPECT_EQ(done->copied, 1u);
    std::vector<std::string> prefixes;
    for (const auto& line : job.take_log())
        for (const char* p :
             {"Report not written: ", "History not saved: ", "Imported zip registry not saved: "})
            if (line.find(p) != std::string::npos)
                prefixes.emplace_back(p);
    // All three failures are logged in this order: report, history, registry.
    EXPECT_EQ(prefixes, (std::vector<std::string>{"Report not written: ", "History not saved: ",
                                                  "Imported zip registry not saved: "}));
}

TEST(ImportListings, UnlistableFolderIsAnError) {
    ReportFixture f;
    // A folder that cannot be listed gives an error with a message, not an empty listing.
    auto listing = import_list_zips(f.dir / "missing");
    ASSERT_FALSE(listing);
    EXPECT_FALSE(listing.error().message.empty());
}

} // namespace
} // namespace velmora
