/*
 * Tests the Takeout scanner end to end: how sidecar JSON files are filed into a SidecarIndex, how
 * resolve_date picks a date for a media name, how source paths are walked and classified, how zip
 * archives are read, and how import items are planned. parse_sidecar fills each folder's name
 * keys, stem keys and pending titles, and file_titles must run after every sidecar of a folder is
 * parsed, because a title only fills keys that no sidecar's own name took. index_sidecars runs
 * both steps over archives and folders, and the planning functions then consult the finished
 * index. TimeZone and UI_ENGLISH change process-wide state, so the tests that use them set it for
 * their own duration.
 */
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "core/lang.h"
#include "core/text.h"
#include "core/time.h"
#include "core/tree_walk.h"
#include "media/archive.h"
#include "support/bounded_child.h"
#include "support/test_support.h"
#include "takeout/scanner.h"
#include "zip_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using testing::jpeg;
using testing::sidecar_json;
using testing::TempDir;
using testing::write_bytes;
using testing::write_zip;
using testing::ZipSpec;

constexpr std::int64_t kT1 = 1556712000; // 2019-05-01T12:00:00Z
// A second instant, distinct from kT1, so each assertion can tell which of two sidecars supplied a
// date.
constexpr std::int64_t kT2 = 1500000000;

// Sets TZ for the lifetime of a test, so that local-time formatting and the local-day rules of
// resolve_date run in a chosen zone.
class TimeZone {
  public:
    // tzset is called after the variable is set, so the C library's local-time conversions pick up
    // the new zone at once.
    explicit TimeZone(const char* tz) : m_env("TZ", std::string(tz)) { tzset(); }
    ~TimeZone() { tzset(); }

  private:
    testing::ScopedEnv m_env;
};

// Reads a folder's exact name key and returns its instant, or nullopt when either the folder or
// the key is absent.
std::optional<std::int64_t> by_name(const SidecarIndex& index, const std::string& folder,
                                    const std::string& key) {
    const auto f = index.folders.find(folder);
    if (f == index.folders.end())
        return std::nullopt;
    const auto it = f->second.byName.find(key);
    return it == f->second.byName.end() ? std::nullopt : std::optional(it->second.instant);
}

// Same as by_name but reads the stem keys, which is where extension-less matches such as IMG_1234
// for IMG_1234.HEIC are filed.
std::optional<std::int64_t> by_stem(const SidecarIndex& index, const std::string& folder,
                                    const std::string& key) {
    const auto f = index.folders.find(folder);
    if (f == index.folders.end())
        return std::nullopt;
    const auto it = f->second.byStem.find(key);
    return it == f->second.byStem.end() ? std::nullopt : std::optional(it->second.instant);
}

TEST(SidecarIndex, FilesNamesStemsCountersAndCutSuffixes) {
    struct Case {
        const char* file;
        const char* name_key;
        const char* stem_key;
    };
    // Each row gives the name key and the stem key one sidecar file must produce. ".json" in any
    // case is dropped, a full or cut supplemental-metadata suffix is dropped, and a "(n)" counter
    // written after the extension moves before it. A short suffix such as ".s" is dropped only
    // when an extension stands before it: "IMG_1234.s.json" keeps "IMG_1234.s" as its name key.
    const Case cases[] = {
        {"IMG_1234.JPG.json", "IMG_1234.JPG", "IMG_1234"},
        {"IMG_1234.JPG.supplemental-metadata.json", "IMG_1234.JPG", "IMG_1234"},
        {"IMG_1234.JPG.supplem.json", "IMG_1234.JPG", "IMG_1234"},
        {"IMG_1234.JPG(1).json", "IMG_1234(1).JPG", "IMG_1234(1)"},
        {"IMG_1234.JPG.supplemental-metadata(1).json", "IMG_1234(1).JPG", "IMG_1234(1)"},
        {"VID_20190501.mp4.s.json", "VID_20190501.mp4", "VID_20190501"},
        {"IMG_1234.s.json", "IMG_1234.s", "IMG_1234"},
        {"IMG_1234.json", "IMG_1234", "IMG_1234"},
        {"a(1)(2).jpg.JSON", "a(1)(2).jpg", "a(1)(2)"},
        {"IMG_1.JPG.SUPP.json", "IMG_1.JPG", "IMG_1"},
    };
    for (const Case& c : cases) {
        // A fresh index per row, so the counts of exactly one key apply to that file alone.
        SidecarIndex index;
        parse_sidecar(index, "Takeout/Google Photos/Album", c.file, sidecar_json(kT1));
        ASSERT_EQ(index.indexedSidecars, 1u) << c.file;
        const auto& folder = index.folders.at("Takeout/Google Photos/Album");
        ASSERT_EQ(folder.byName.size(), 1u) << c.file;
        EXPECT_EQ(folder.byName.begin()->first, c.name_key) << c.file;
        ASSERT_EQ(folder.byStem.size(), 1u) << c.file;
        EXPECT_EQ(folder.byStem.begin()->first, c.stem_key) << c.file;
        // The instant comes from sidecar_json(kT1) whatever form the file name takes.
        EXPECT_EQ(folder.byName.begin()->second.instant, kT1);
    }
}

TEST(SidecarIndex, TitleIsFiledAndFirstComeIsKept) {
    SidecarIndex index;
    parse_sidecar(index, "f", "IMG_1.JPG.json", sidecar_json(kT1, "Vacances.jpg"));
    // Same name key IMG_1.JPG as the first sidecar. The first one read keeps the key, yet this
    // sidecar still counts in indexedSidecars.
    parse_sidecar(index, "f", "IMG_1.JPG.supplemental-metadata.json", sidecar_json(kT2));
    // Titles are filed only here, after parsing, so "Vacances.jpg" becomes a name key and
    // "Vacances" a stem key, both carrying kT1.
    file_titles(index);
    EXPECT_EQ(by_name(index, "f", "IMG_1.JPG"), kT1);
    EXPECT_EQ(by_name(index, "f", "Vacances.jpg"), kT1);
    EXPECT_EQ(by_stem(index, "f", "Vacances"), kT1);
    EXPECT_EQ(index.indexedSidecars, 2u);
    // A blank title files nothing more.
    parse_sidecar(index, "g", "a.jpg.json", sidecar_json(kT1, " \\t"));
    file_titles(index);
    EXPECT_EQ(index.folders.at("g").byName.size(), 1u);
}

TEST(SidecarIndex, OwnNameOutranksAnotherSidecarsTitle) {
    // Takeout gives X.JPG(1).json the title of X.JPG; read first, its title must not date X.JPG.
    SidecarIndex index;
    // Read first, this file files the name key X(1).JPG and queues the title X.JPG. file_titles
    // runs only after X.JPG.json has taken that name, so the title cannot claim it.
    parse_sidecar(index, "f", "X.JPG(1).json", sidecar_json(kT2, "X.JPG"));
    parse_sidecar(index, "f", "X.JPG.json", sidecar_json(kT1, "X.JPG"));
    file_titles(index);
    EXPECT_EQ(by_name(index, "f", "X.JPG"), kT1);
    EXPECT_EQ(by_stem(index, "f", "X"), kT1);
    // The numbered sidecar still dates its own numbered media through its own name key.
    EXPECT_EQ(by_name(index, "f", "X(1).JPG"), kT2);

    // A title never replaces a name key.
    SidecarIndex other;
    parse_sidecar(other, "f", "X.JPG.json", sidecar_json(kT1, "X.JPG"));
    // Y.JPG.json claims X.JPG only through its title, and the existing name key X.JPG keeps kT1.
    parse_sidecar(other, "f", "Y.JPG.json", sidecar_json(kT2, "X.JPG"));
    file_titles(other);
    EXPECT_EQ(by_name(other, "f", "X.JPG"), kT1);
}

// DSC_0103.JPG(1).json (title DSC_0103.JPG) is the sidecar of DSC_0103(1).JPG: when DSC_0103.JPG has
// no sidecar of its own, it must not take that one's date through the title, in an archive as in a
// folder. A sidecar whose own name matches no media file still dates through its title.
TEST(SidecarIndex, TitleOfASidecarThatHasItsOwnMediaDatesNothingElse) {
    TempDir dir;
    write_zip(dir / "t.zip", {{"P/DSC_0103.JPG", jpeg("a")},
                              {"P/DSC_0103(1).JPG", jpeg("b")},
                              {"P/DSC_0103.JPG(1).json", sidecar_json(kT2, "DSC_0103.JPG")},
                              {"P/renamed.jpg.json", sidecar_json(kT1, "Plage.jpg")},
                              {"P/Plage.jpg", jpeg("c")}});
    write_bytes(dir / "f" / "DSC_0103.JPG", jpeg("a"));
    write_bytes(dir / "f" / "DSC_0103(1).JPG", jpeg("b"));
    write_bytes(dir / "f" / "DSC_0103.JPG(1).json", sidecar_json(kT2, "DSC_0103.JPG"));
    ImportJob job;
    SidecarIndex index;
    // The first list holds archives and the second holds folders. Entries inside the zip are filed
    // under their in-archive directory ("P"), while files in a folder are filed under that
    // folder's full path text.
    index_sidecars({{dir / "t.zip"}, {dir / "f"}, {}}, job, index);
    // The same rule is checked once for the archive key and once for the folder key.
    for (const std::string& folder : {std::string("P"), (dir / "f").string()}) {
        EXPECT_EQ(resolve_date(index, folder, "DSC_0103(1).JPG").date, kT2) << folder;
        EXPECT_EQ(resolve_date(index, folder, "DSC_0103.JPG").source, DateSource::none) << folder;
    }
    // renamed.jpg.json matches no media name, so its title Plage.jpg is filed and dates that
    // photo.
    EXPECT_EQ(resolve_date(index, "P", "Plage.jpg").date, kT1);
}

// A sidecar with a duplicate number dates only the media of that number, whether or not that media is
// among the sources: its title (the uploaded name, without the number) names another photo.
TEST(SidecarIndex, TitleOfANumberedSidecarIsNeverFiled) {
    TempDir dir;
    write_zip(dir / "t.zip", {{"P/DSC_0103.JPG", jpeg("a")},
                              {"P/DSC_0103.JPG(1).json", sidecar_json(kT2, "DSC_0103.JPG")},
                              {"P/IMG_7.JPG.supplemental-metadata(2).json", sidecar_json(kT2, "IMG_7.JPG")},
                              {"P/IMG_7.JPG", jpeg("b")}});
    write_bytes(dir / "f" / "DSC_0103.JPG", jpeg("a"));
    write_bytes(dir / "f" / "DSC_0103.JPG(1).json", sidecar_json(kT2, "DSC_0103.JPG"));
    ImportJob job;
    SidecarIndex index;
    index_sidecars({{dir / "t.zip"}, {dir / "f"}, {}}, job, index);
    for (const std::string& folder : {std::string("P"), (dir / "f").string()}) {
        EXPECT_EQ(resolve_date(index, folder, "DSC_0103.JPG").source, DateSource::none) << folder;
        EXPECT_EQ(resolve_date(index, folder, "DSC_0103(1).JPG").date, kT2) << folder;
    }
    // IMG_7.JPG has no sidecar of its own, and the only candidate is the "(2)" sidecar, whose
    // title is never filed.
    EXPECT_EQ(resolve_date(index, "P", "IMG_7.JPG").source, DateSource::none);
    // The numbered sidecar dates the numbered name: the counter moves before the extension, giving
    // IMG_7(2).JPG.
    EXPECT_EQ(resolve_date(index, "P", "IMG_7(2).JPG").date, kT2);

    // Read alone, without media names: still no title key.
    SidecarIndex alone;
    // Without any media list, the counter in the sidecar's name alone keeps its title out of the
    // index.
    parse_sidecar(alone, "f", "X.JPG(1).json", sidecar_json(kT2, "X.JPG"));
    parse_sidecar(alone, "f", "Y.JPG(3).json", sidecar_json(kT1, "Vacances.jpg"));
    file_titles(alone);
    EXPECT_EQ(by_name(alone, "f", "X.JPG"), std::nullopt);
    EXPECT_EQ(by_stem(alone, "f", "X"), std::nullopt);
    EXPECT_EQ(by_name(alone, "f", "Vacances.jpg"), std::nullopt);
    // Y.JPG(3).json files the name key Y(3).JPG with its own instant kT1, even though its title is
    // dropped.
    EXPECT_EQ(by_name(alone, "f", "Y(3).JPG"), kT1);
}

TEST(SidecarIndex, TimestampForms) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // Accepted forms are a decimal string, with surrounding spaces and an optional plus sign
    // allowed, or a JSON integer. Each must be strictly positive and no later than the last second
    // of year 9999. Fractions and exponents, booleans, overflow, and a photoTakenTime that is not
    // an object give nothing. creationTime is used only when photoTakenTime yields no instant. The
    // last row lacks its closing brace and is rejected as broken JSON.
    const Case cases[] = {
        {R"({"photoTakenTime":{"timestamp":"1500000000"}})", kT2},
        {R"({"photoTakenTime":{"timestamp":1500000000}})", kT2},
        {R"({"photoTakenTime":{"timestamp":"  +1500000000 "}})", kT2},
        {R"({"photoTakenTime":{"timestamp":"0"}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":"-5"}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":-5}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":""}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":"+"}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":"15a"}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":1.5e9}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":"99999999999999999999"}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":9223372036854775807}})", std::nullopt},
        // Year 10000 and later: no date from the sidecar; 9999-12-31T23:59:59Z is the last one.
        {R"({"photoTakenTime":{"timestamp":"253402300800"}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":3093527980800}})", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":253402300799}})", 253402300799},
        {R"({"photoTakenTime":{"timestamp":true}})", std::nullopt},
        {R"({"photoTakenTime":"1500000000"})", std::nullopt},
        {R"({"creationTime":{"timestamp":"1500000000"}})", kT2},
        {R"({"photoTakenTime":{"timestamp":"x"},"creationTime":{"timestamp":"1500000000"}})", kT2},
        {R"([1,2])", std::nullopt},
        {R"(not json)", std::nullopt},
        {R"({"photoTakenTime":{"timestamp":"1500000000"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SidecarIndex index;
        // The folder key is empty here, and the name key for "a.jpg.json" is "a.jpg".
        parse_sidecar(index, "", "a.jpg.json", c.json);
        EXPECT_EQ(by_name(index, "", "a.jpg"), c.expected) << c.json;
        // indexedSidecars counts only sidecars that produced an instant, so a rejected timestamp
        // leaves it at 0.
        EXPECT_EQ(index.indexedSidecars, c.expected ? 1u : 0u) << c.json;
    }
}

// The sidecar is read without building its document: the instant and the title are those that the
// document gives, on duplicate members, nesting, odd values and broken texts.
TEST(SidecarIndex, OnePassReadingAnswersAsTheDocument) {
    // Covers duplicate keys, timestamps nested inside other objects or arrays, -0, 1e3, null, a
    // number beyond 64 bits, trailing text, a trailing comma, a non-object root, an invalid UTF-8
    // byte in a title, and an empty text.
    const char* docs[] = {
        R"({"photoTakenTime":{"timestamp":"1500000000"},"title":"IMG_1.jpg"})",
        R"({"photoTakenTime":{"timestamp":"1"},"photoTakenTime":{"x":1},"creationTime":{"timestamp":7}})",
        R"({"photoTakenTime":{"timestamp":"1"},"photoTakenTime":{"timestamp":"1500000000"}})",
        R"({"photoTakenTime":{"timestamp":5,"timestamp":"1400000000"}})",
        R"({"photoTakenTime":{"timestamp":{"timestamp":5}},"creationTime":{"timestamp":"1300000000"}})",
        R"({"photoTakenTime":[{"timestamp":5}],"creationTime":{"t":[1,{"timestamp":2}],"timestamp":9}})",
        R"({"photoTakenTime":{"timestamp":-0},"creationTime":{"timestamp":1e3}})",
        R"({"photoTakenTime":{"timestamp":null},"creationTime":{"timestamp":false}})",
        R"({"photoTakenTime":{"timestamp":18446744073709551615},"creationTime":{"timestamp":" 12 "}})",
        R"({"a":{"photoTakenTime":{"timestamp":5}},"photoTakenTime":{"timestamp":6}})",
        R"({"photoTakenTime":{"timestamp":"6"},"title":"x","title":5})",
        R"({"photoTakenTime":{"timestamp":"6"},"title":5,"title":"b\u00e9\"\\"})",
        R"({"photoTakenTime":{"timestamp":"6"},"title":"a","title":{"t":"b"}})",
        R"({"photoTakenTime":{"timestamp":"6"},"title":["c"]})",
        R"({"photoTakenTime":{"timestamp":"6"},"title":"  "})",
        R"({"title":"t","photoTakenTime":{"timestamp":"6"}} )",
        R"({"photoTakenTime":{"timestamp":"6"}} x)",
        R"({"photoTakenTime":{"timestamp":"6",}})",
        R"([{"photoTakenTime":{"timestamp":"6"}}])",
        R"("photoTakenTime")",
        "{\"photoTakenTime\":{\"timestamp\":\"6\"},\"title\":\"\xFF\"}",
        "",
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        std::optional<ImportInstant> instant;
        std::string title;
        // Parsing with exceptions off: a broken text yields a discarded value, and the expected
        // instant and title then stay empty. This is what the one-pass reader must also answer.
        const json root = json::parse(doc, nullptr, false);
        if (!root.is_discarded()) {
            // photoTakenTime first and creationTime only as a fallback, the same order that
            // parse_sidecar keeps.
            instant = read_sidecar_timestamp(root, "photoTakenTime");
            if (!instant)
                instant = read_sidecar_timestamp(root, "creationTime");
            // A title counts only when the root is an object, the member is a string, and the
            // string is not blank. For a duplicated "title", whichever member the JSON library
            // keeps is the answer expected.
            const auto t = root.is_object() ? root.find("title") : root.end();
            if (t != root.end() && t->is_string() && !is_blank(t->get_ref<const std::string&>()))
                title = t->get<std::string>();
        }
        SidecarIndex index;
        parse_sidecar(index, "", "a.jpg.json", doc);
        EXPECT_EQ(by_name(index, "", "a.jpg"), instant);
        EXPECT_EQ(index.indexedSidecars, instant ? 1u : 0u);
        const auto folder = index.folders.find("");
        // titles holds the queued titles of a folder, and at most the first one is compared here.
        const bool titled = folder != index.folders.end() && !folder->second.titles.empty();
        EXPECT_EQ(titled ? folder->second.titles.front().title : std::string(), title);
    }
}

TEST(SidecarIndex, DeeplyNestedOrNonJsonNamesAreIgnored) {
    SidecarIndex index;
    // 200000 levels of nested arrays hold no timestamp, so this file adds nothing to the count.
    // The case checks that such a text is turned down rather than taken in.
    parse_sidecar(index, "", "deep.jpg.json", std::string(200000, '[') + std::string(200000, ']'));
    // A name ending ".jso" is not a sidecar name and is skipped before its content matters.
    parse_sidecar(index, "", "a.jpg.jso", sidecar_json(kT1));
    parse_sidecar(index, "", ".json", sidecar_json(kT1));
    EXPECT_EQ(index.indexedSidecars, 1u); // only ".json" itself, with the empty key
}

TEST(ResolveDate, SidecarRules) {
    SidecarIndex index;
    const std::string long_name = "Un tres long nom de photo de vacances a la mer en ete 2019.jpg";
    // 62 bytes, with every character a single byte, so the 46-byte cut below is also a
    // 46-character cut.
    ASSERT_EQ(long_name.size(), 62u);
    // The sidecar is named from the first 46 characters of the media name. The media is then dated
    // only through the shortened-name rule, which matches a name key that is a prefix of the media
    // name.
    parse_sidecar(index, "A", long_name.substr(0, 46) + ".json", sidecar_json(kT1));
    parse_sidecar(index, "A", "IMG_1234.jpg.json", sidecar_json(kT2));
    parse_sidecar(index, "A", "PXL_2019050112.json", sidecar_json(kT2)); // 15 characters: too short a prefix

    struct Case {
        std::string name;
        std::optional<std::int64_t> date;
    };
    // Edited suffixes, including a non-ASCII one, are removed before matching. Other extensions
    // match through the stem key IMG_1234. The PXL name has no key, and its digit run is too long
    // to read as a date, so it gets nothing.
    const std::vector<Case> cases = {
        {long_name, kT1},
        {"IMG_1234.jpg", kT2},
        {"IMG_1234-edited.jpg", kT2},
        {"IMG_1234-MODIFI\xC3\x89.jpg", kT2},
        {"IMG_1234.HEIC", kT2},
        {"IMG_1234.MP4", kT2},
        {"PXL_20190501123456789.jpg", std::nullopt},
        {"other.jpg", std::nullopt},
    };
    for (const Case& c : cases) {
        const DatedName d = resolve_date(index, "A", c.name);
        EXPECT_EQ(d.date, c.date) << c.name;
        EXPECT_EQ(d.source, c.date ? DateSource::sidecar : DateSource::none) << c.name;
    }
    // Another folder of the same export never dates the item.
    EXPECT_EQ(resolve_date(index, "B", "IMG_1234.jpg").source, DateSource::none);
}

// The shortened-name rule as a scan of every key of the folder, the form the prefix index replaces;
// the rules before and after it are the library's own.
DatedName resolve_by_scan(const SidecarIndex& index, const std::string& folder_key, std::string_view name) {
    // Without the folder, the library's own answer stands, since no key of any kind can match.
    const auto folder = index.folders.find(folder_key);
    if (folder == index.folders.end())
        return resolve_date(index, folder_key, name);
    const SidecarFolder& entry = folder->second;
    // An exact name key comes first, ahead of any prefix.
    if (const auto hit = entry.byName.find(std::string(name)); hit != entry.byName.end())
        return {hit->second.instant, DateSource::sidecar};
    // The longest name key that is a prefix of the name and holds at least 20 Unicode scalars
    // wins. With strict ">", the first such key in map order is kept when two have the same
    // length.
    const std::pair<const std::string, SidecarDate>* best = nullptr;
    for (const auto& pair : entry.byName) {
        if (pair.first.size() > name.size() || !name.starts_with(pair.first) || scalar_count(pair.first) < 20)
            continue;
        if (!best || pair.first.size() > best->first.size())
            best = &pair;
    }
    if (best)
        return {best->second.instant, DateSource::sidecar};
    // When no key qualifies, the rules after the prefix rule are delegated to an index holding
    // only this folder's stem keys, so no name key can match again.
    SidecarIndex stems_only;
    stems_only.folders[folder_key].byStem = entry.byStem;
    return resolve_date(stems_only, folder_key, name);
}

TEST(ResolveDate, PrefixIndexGivesWhatTheScanGave) {
    // A named zone, because one case falls through to the date written in the name.
    TimeZone tz("Europe/Paris");
    const std::string e15 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"; // 15 characters, 30 bytes
    const std::string long_name = "Un tres long nom de photo de vacances a la mer en ete 2019.jpg";
    SidecarIndex index;
    int n = 0;
    // Each sidecar gets its own instant, kT1 plus n hours with n counting from 1 in filing order.
    // The expected dates thus name the sidecar that answered: the fourth file,
    // ABCDEFGHIJKLMNOPQRST.json, dates as kT1 + 3600 * 4.
    const auto file = [&](const std::string& sidecar, const std::string& title = "") {
        parse_sidecar(index, "A", sidecar, sidecar_json(kT1 + 3600 * ++n, title));
    };
    file(long_name.substr(0, 46) + ".json");                            // Takeout's cut
    file(long_name.substr(0, 30) + ".json");                            // a shorter prefix too
    file("ABCDEFGHIJKLMNOPQRS.json");                                   // 19 characters: never a prefix
    file("ABCDEFGHIJKLMNOPQRST.json");                                  // 20 characters
    file(e15 + "abcd.json");                                            // 34 bytes, 19 characters
    file(e15 + "abcde.json");                                           // 35 bytes, 20 characters
    file("IMG_20190501_123456789_BURST0001.jpg.supplemental-met.json"); // cut suffix
    file("IMG_20190501_123456789_BURST0001.jpg(1).json");               // numbered copy
    file("IMG_1234.jpg.json");
    file("IMG_1234.jpg(2).json");
    file("x.json", "Un titre de plus de vingt caracteres.jpg"); // title key
    file("PXL_20190501_000000000.MP.jpg.supplemental-metadata.json");
    file_titles(index);
    // The folder must have prefix lengths recorded after file_titles, otherwise the cases below
    // would never reach the prefix index.
    ASSERT_FALSE(index.folders.at("A").prefixLengths.empty());

    struct Case {
        std::string name;
        std::optional<std::int64_t> date; // what the scan gives, written out for the plain cases
    };
    // Worked case: IMG_1234(1).jpg has no name key, and IMG_1234.jpg is only 12 characters, too
    // short to act as a prefix. It has no IMG_1234(1) stem and no readable date, so nothing dates
    // it.
    const std::vector<Case> cases = {
        {long_name, kT1 + 3600 * 1},                        // the longest prefix wins
        {long_name.substr(0, 40) + ".jpg", kT1 + 3600 * 2}, // only the shorter one fits
        {long_name.substr(0, 46) + "-edited.jpg", kT1 + 3600 * 1},
        {"ABCDEFGHIJKLMNOPQRSxyz.jpg", std::nullopt},
        {"ABCDEFGHIJKLMNOPQRSTxyz.jpg", kT1 + 3600 * 4},
        {e15 + "abcdxyz.jpg", std::nullopt},
        {e15 + "abcdexyz.jpg", kT1 + 3600 * 6},
        {"IMG_20190501_123456789_BURST0001.jpg", kT1 + 3600 * 7},
        {"IMG_20190501_123456789_BURST0001(1).jpg", kT1 + 3600 * 8},
        {"IMG_20190501_123456789_BURST0001-edited.jpg", kT1 + 3600 * 7},
        {"IMG_20190501_123456789_BURST0001(1)-edited.jpg", kT1 + 3600 * 8},
        {"IMG_1234-edited.jpg", kT1 + 3600 * 9},
        {"IMG_1234(2)-edited.jpg", kT1 + 3600 * 10},
        {"IMG_1234(1).jpg", std::nullopt},
        {"IMG_1234.HEIC", kT1 + 3600 * 9},
        {"Un titre de plus de vingt caracteres.jpg", kT1 + 3600 * 11},
        {"Un titre de plus de vingt caracteres.jpg.mp4", kT1 + 3600 * 11},
        {"PXL_20190501_000000000.MP.jpg", kT1 + 3600 * 12},
        {"PXL_20190501_000000000.MP-edited.jpg", kT1 + 3600 * 12},
        {"IMG_20190501_1.jpg", utc_seconds(2019, 5, 1, 10, 0, 0)},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const DatedName scan = resolve_by_scan(index, "A", c.name);
        const DatedName got = resolve_date(index, "A", c.name);
        EXPECT_EQ(got.date, scan.date) << c.name;
        EXPECT_EQ(got.source, scan.source) << c.name;
        // A name dated from its own digits is compared with the scan only.
        if (scan.source != DateSource::filename) {
            EXPECT_EQ(got.date, c.date) << c.name;
        }
    }

    // A crowded folder: keys of many lengths from 10 to 70 bytes, cut from a few long names (at
    // character boundaries), some with two-byte characters, probed with every prefix of those names.
    const auto inside_a_character = [](const std::string& text, std::size_t len) {
        return len < text.size() && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80;
    };
    SidecarIndex crowd;
    std::vector<std::string> bases;
    // Twelve bases of at least 80 bytes. Every third one is padded with words holding two-byte
    // characters, so byte and character counts differ for it.
    for (int b = 0; b < 12; ++b) {
        std::string base = "Photo " + std::to_string(b) + " ";
        while (base.size() < 80)
            base += b % 3 == 0 ? "\xC3\xA9t\xC3\xA9 " : "vacances ";
        bases.push_back(base);
    }
    std::int64_t stamp = kT2;
    // Cuts run from 10 + b bytes up to 70 in steps of 3 + b % 4, so the key lengths of different
    // bases interleave. For b = 1 the cuts are 11, 15, 19 and so on up to 67. Each sidecar gets a
    // fresh stamp.
    for (std::size_t b = 0; b < bases.size(); ++b)
        for (std::size_t len = 10 + b; len <= 70; len += 3 + b % 4)
            if (!inside_a_character(bases[b], len))
                parse_sidecar(crowd, "C", bases[b].substr(0, len) + ".json", sidecar_json(++stamp));
    file_titles(crowd);
    std::size_t dated = 0, probes = 0;
    for (const std::string& base : bases) {
        // Every prefix from 5 bytes up to the whole base, bare, with an extension and with an
        // edited suffix, is resolved both ways and must agree.
        for (std::size_t len = 5; len <= base.size(); ++len) {
            if (inside_a_character(base, len))
                continue;
            for (const char* ext : {"", ".jpg", "-edited.jpg"}) {
                const std::string name = base.substr(0, len) + ext;
                const DatedName scan = resolve_by_scan(crowd, "C", name);
                const DatedName got = resolve_date(crowd, "C", name);
                ASSERT_EQ(got.date, scan.date) << name;
                ASSERT_EQ(got.source, scan.source) << name;
                dated += got.source == DateSource::sidecar;
                ++probes;
            }
        }
    }
    // More than half dated shows the probes reached the prefix rule, and fewer than all shows that
    // short probes still fall through it.
    EXPECT_GT(dated, probes / 2); // the probes did reach the prefix rule
    EXPECT_LT(dated, probes);
}

TEST(ResolveDate, DateInTheName) {
    TimeZone tz("Europe/Paris");
    // A date in the name resolves to local noon of that day. Paris in summer is UTC+2, so 1 May
    // 2019 gives 10:00 UTC, and in January (UTC+1) it gives 11:00 UTC.
    const std::int64_t noon_utc_summer = utc_seconds(2019, 5, 1, 10, 0, 0);
    struct Case {
        const char* name;
        std::optional<std::int64_t> date;
    };
    // The date must be an eight-digit run of its own: a ninth or tenth digit joined to it voids
    // it. An impossible day, 1989, and a day well past tomorrow give nothing. A letter or
    // underscore before the run does not join it, and an invalid first date is not passed over for
    // a later valid one.
    const Case cases[] = {
        {"IMG_20190501_123456.jpg", noon_utc_summer},
        {"2019-05-01 anniversaire.jpg", noon_utc_summer},
        {"Screenshot_2019.05.01-10.10.png", noon_utc_summer},
        {"IMG_201905011.jpg", std::nullopt},
        {"19890101.jpg", std::nullopt},
        {"20190230.jpg", std::nullopt},
        {"2099-01-01.jpg", std::nullopt},
        {"photo 0520190501.jpg", std::nullopt},
        {"20190230_20190501.jpg", std::nullopt},
        {"x1_20190501.jpg", noon_utc_summer},
        {"IMG_20200115.jpg", utc_seconds(2020, 1, 15, 11, 0, 0)},
    };
    for (const Case& c : cases) {
        const DatedName d = resolve_date(SidecarIndex{}, "", c.name);
        EXPECT_EQ(d.date, c.date) << c.name;
        EXPECT_EQ(d.source, c.date ? DateSource::filename : DateSource::none) << c.name;
    }
}

TEST(ResolveDate, TomorrowIsTheLimit) {
    TimeZone tz("Pacific/Kiritimati"); // UTC+14: the local date differs from the UTC date most of the day
    const auto name_for = [](int days_ahead) {
        // The name is today's or a later local calendar date, written as YYYYMMDD, in the zone set
        // above.
        return format_local(now_unix() + days_ahead * 86400, "%Y%m%d") + ".jpg";
    };
    EXPECT_EQ(resolve_date(SidecarIndex{}, "", name_for(0)).source, DateSource::filename);
    EXPECT_EQ(resolve_date(SidecarIndex{}, "", name_for(1)).source, DateSource::filename);
    // Two days ahead is past the limit of tomorrow.
    EXPECT_EQ(resolve_date(SidecarIndex{}, "", name_for(2)).source, DateSource::none);
}

TEST(ResolveDate, TomorrowIsTheNextCalendarDayAcrossAClockChange) {
    // A zone at UTC+12 whose clocks go back 24 hours at the end of today: now + 24 h is still today
    // on the wall clock, yet tomorrow's date must be accepted.
    const std::int64_t now = now_unix();
    // Days since the epoch as counted at UTC+12, the offset in force before the change.
    const std::int64_t local_days = (now + 12 * 3600) / 86400;
    // The year is taken from the first four characters of that day's UTC text, and the day of the
    // year is counted from its 1 January.
    const std::string year = format_utc_z(local_days * 86400).substr(0, 4);
    const std::int64_t first_of_year = days_from_civil(std::stoll(year), 1, 1);
    const std::int64_t day_of_year = local_days - first_of_year; // 0-based
    if (day_of_year == 0 || day_of_year >= 364)
        GTEST_SKIP() << "the zone rule needs a day inside the year";
    // POSIX rule: standard time AAA runs 12 hours behind UTC and daylight time BBB 12 hours ahead.
    // Daylight time runs from zero-based day 0 at 0:00 to day day_of_year at 24:00, so today ends
    // with the clocks going back 24 hours.
    const std::string rule = "AAA12BBB-12,0/0," + std::to_string(day_of_year) + "/24";
    TimeZone tz(rule.c_str());
    // This confirms the setup: 24 hours from now still shows today's date on the wall clock.
    ASSERT_EQ(format_local(now + 86400, "%Y%m%d"), format_local(now, "%Y%m%d"));
    const std::string tomorrow = format_utc_z((local_days + 1) * 86400);
    // YYYYMMDD is assembled from the year, month and day pieces of the ISO text for the next day.
    const std::string name = tomorrow.substr(0, 4) + tomorrow.substr(5, 2) + tomorrow.substr(8, 2) + ".jpg";
    EXPECT_EQ(resolve_date(SidecarIndex{}, "", name).source, DateSource::filename) << name;
    const std::string after = format_utc_z((local_days + 2) * 86400);
    EXPECT_EQ(resolve_date(SidecarIndex{}, "",
                           after.substr(0, 4) + after.substr(5, 2) + after.substr(8, 2) + ".jpg")
                  .source,
              DateSource::none);
}

TEST(Planning, EditedNames) {
    // An edited suffix counts only directly before the extension or at the end of a name without
    // one. "-edited2" and a suffix after the extension do not count.
    EXPECT_TRUE(is_edited_name("IMG_1-edited.jpg"));
    EXPECT_TRUE(is_edited_name("IMG_1-MODIFI\xC3\x89.JPG"));
    EXPECT_TRUE(is_edited_name("IMG_1-bearbeitet"));
    EXPECT_FALSE(is_edited_name("IMG_1-edited2.jpg"));
    EXPECT_FALSE(is_edited_name("IMG_1.jpg-edited"));
}

// A source folder mounted again inside itself (a bind mount, as root in a mount namespace of its
// own) is walked once; a path holding NUL (the system would read "SRC") walks nothing.
TEST(Sources, FolderWalkNeverEntersAFolderItIsIn) {
    TempDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "a/loop");
    write_bytes(src / "a/one.jpg", "1");
    write_bytes(src / "two.jpg", "2");
    const auto count = [](const fs::path& folder) {
        int n = 0;
        // The third argument names a backup folder to leave out, and an empty path leaves nothing
        // out.
        walk_regular_files(folder, [&](const fs::path&, std::uintmax_t) { ++n; }, {});
        return "files " + std::to_string(n);
    };
    EXPECT_EQ(count(src), "files 2");
    // The path carries an embedded NUL, a three-character piece appended to the source path. It
    // runs in a bounded child and reports its count as text.
    EXPECT_EQ(
        testing::in_bounded_child([&] { return count(fs::path(src.native() + std::string("\0/a", 3))); }),
        "files 0");
    if (::geteuid() != 0)
        GTEST_SKIP() << "bind mounts need root";
    const std::string result = testing::in_bounded_child([&]() -> std::string {
        // The child gets its own mount namespace and makes every mount private, so that the bind
        // mount of src onto src/a/loop, which makes a cycle, stays inside the child.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(src.c_str(), (src / "a/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "no mount";
        return count(src);
    });
    // Without namespace or mount rights the cycle cannot be built, and the test is skipped rather
    // than failed.
    if (result == "no mount")
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(result, "files 2");
}

// The backup folder inside a source, at any depth and named through a link, is left out with all it
// holds; links and FIFOs are not files; every file comes with its full path and its size.
TEST(Sources, FolderWalkLeavesTheBackupFolderOutWhereverItIs) {
    TempDir dir;
    const fs::path src = dir.path() / "src";
    fs::create_directories(src / "deep/backup/2024/01");
    fs::create_directories(src / "other");
    write_bytes(src / "deep/backup/2024/01/in-backup.jpg", "x");
    write_bytes(src / "deep/kept.jpg", "123");
    write_bytes(src / "other/also.jpg", "12345");
    // The backup folder is named through a link outside the source, so the walk must compare the
    // real folder, not the text of the path.
    fs::create_symlink(src / "deep/backup", dir.path() / "backup-link");
    // A link to a file inside the source is not reported, and its target is reported once under
    // its own path.
    fs::create_symlink(src / "other/also.jpg", src / "link.jpg");
    ASSERT_EQ(::mkfifo((src / "fifo.jpg").c_str(), 0600), 0);
    std::map<std::string, std::uintmax_t> seen;
    walk_regular_files(
        src, [&](const fs::path& file, std::uintmax_t size) { seen[file.string()] = size; },
        dir.path() / "backup-link");
    // in-backup.jpg, link.jpg and fifo.jpg are absent, and each reported file carries its byte
    // size.
    const std::map<std::string, std::uintmax_t> want = {{(src / "deep/kept.jpg").string(), 3},
                                                        {(src / "other/also.jpg").string(), 5}};
    EXPECT_EQ(seen, want);
}

// Only regular files ending ".zip" in any case are listed. A file named just ".zip", a name that
// merely contains ".zip", and a directory named like a zip are left out. The sort is by bytes, so
// "A.ZIP" comes before "b.zip".
TEST(Sources, ListZipsSortsByBytesAndLeavesFoldersOut) {
    TempDir dir;
    write_bytes(dir / "b.zip", "x");
    write_bytes(dir / "A.ZIP", "x");
    write_bytes(dir / "c.zip.txt", "x");
    write_bytes(dir / ".zip", "x");
    std::filesystem::create_directory(dir / "d.zip");
    const auto zips = list_zips(dir.path());
    ASSERT_TRUE(zips);
    ASSERT_EQ(zips->size(), 2u);
    EXPECT_EQ((*zips)[0].filename(), "A.ZIP");
    EXPECT_EQ((*zips)[1].filename(), "b.zip");
    // A folder that does not exist gives an empty result rather than an empty list.
    EXPECT_FALSE(list_zips(dir / "missing"));
}

TEST(Sources, FinalComponentOfASourcePath) {
    // Trailing slashes and a trailing "." are dropped. The root, "." and ".." come back as they
    // are, and a path ending in ".." is returned whole.
    const std::pair<const char*, const char*> cases[] = {
        {"/exports/takeout-001.zip", "takeout-001.zip"},
        {"/exports/Takeout/", "Takeout"},
        {"/exports/Takeout//", "Takeout"},
        {"exports/Takeout/.", "Takeout"},
        {"Takeout", "Takeout"},
        {"/", "/"},
        {".", "."},
        {"..", ".."},
        {"exports/..", "exports/.."},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(final_component_text(path), name) << path;
}

TEST(Sources, ClassifiesTakeoutAndFolderRequests) {
    TempDir dir;
    write_bytes(dir / "zips" / "t-1.zip", "x");
    write_bytes(dir / "zips" / "t-2.zip", "x");
    write_bytes(dir / "zips" / "sub" / "inner.zip", "x");
    write_bytes(dir / "extracted" / "sub" / "inner.zip", "x");
    write_bytes(dir / "note.txt", "x");

    ImportJob job;
    ImportRequest request;
    // The zips folder expands to its two top-level zips (not sub/inner.zip). A missing path ending
    // in .ZIP is still taken as an archive by its name, extracted is a folder, and note.txt is
    // logged and left out.
    request.sources = {(dir / "zips").string(), (dir / "extracted").string(), (dir / "missing.ZIP").string(),
                       (dir / "note.txt").string()};
    auto lists = classify_sources(request, job);
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->archives.size(), 3u);
    EXPECT_EQ(lists->archives[0].filename(), "t-1.zip");
    EXPECT_EQ(lists->archives[2].filename(), "missing.ZIP");
    ASSERT_EQ(lists->folders.size(), 1u);
    EXPECT_EQ(lists->folders[0], dir / "extracted");
    const auto lines = job.take_log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("note.txt"), std::string::npos);
    // The second log line carries the archive count, 3.
    EXPECT_NE(lines[1].find("3"), std::string::npos);

    // In folder mode the zips folder is walked as a folder too, and only the archive named
    // directly stays an archive.
    request.folderMode = true;
    lists = classify_sources(request, job);
    ASSERT_TRUE(lists);
    EXPECT_EQ(lists->folders.size(), 2u);
    EXPECT_EQ(lists->archives.size(), 1u); // the zip named in a folder request is an archive source
}

TEST(Sources, SidecarsAcrossArchivesFoldersAndLimits) {
    // The log is checked by its English text, so the language flag is set for this test and
    // cleared at its end.
    UI_ENGLISH = true;
    TempDir dir;
    // A sidecar over 5 MiB whose timestamp comes after the padding, so reading a cut-off prefix
    // would miss it.
    const std::string big = "{\"pad\":\"" + std::string(5 * 1024 * 1024, 'x') +
                            "\",\"photoTakenTime\":{\"timestamp\":\"1500000000\"}}";
    // Also holds a directory entry and an upper-case .JSON name, which must still be filed.
    write_zip(dir / "a.zip", {{"Takeout/Google Photos/2019/IMG_1.jpg.json", sidecar_json(kT1)},
                              {"Takeout/Google Photos/2019/big.jpg.json", big},
                              {"Takeout/Google Photos/2019/", ""},
                              {"Takeout/Google Photos/2019/IMG_2.JPG.JSON", sidecar_json(kT2)}});
    write_bytes(dir / "bad.zip", "not a zip at all");
    write_bytes(dir / "folder" / "x" / "big.jpg.json", big);
    write_bytes(dir / "folder" / "x" / "IMG_1.jpg.json", sidecar_json(kT2));

    SourceLists lists{{dir / "a.zip", dir / "bad.zip", dir / "missing.zip"}, {dir / "folder"}, {}};
    ImportJob job;
    SidecarIndex index;
    index_sidecars(lists, job, index);
    // bad.zip and missing.zip each count one failure and each log an "Unreadable zip" line.
    EXPECT_EQ(job.failed.load(), 2u);
    EXPECT_EQ(by_name(index, "Takeout/Google Photos/2019", "IMG_1.jpg"), kT1);
    EXPECT_EQ(by_name(index, "Takeout/Google Photos/2019", "IMG_2.JPG"), kT2);
    EXPECT_FALSE(by_name(index, "Takeout/Google Photos/2019", "big.jpg")); // cut at 4 MiB
    // The same oversized sidecar in a folder is read whole and dated.
    EXPECT_EQ(by_name(index, (dir / "folder" / "x").string(), "big.jpg"), kT2);
    // Four sidecars: IMG_1 and IMG_2 from the zip, and big and IMG_1 from the folder.
    EXPECT_EQ(index.indexedSidecars, 4u);
    const auto lines = job.take_log();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Metadata indexed: 4 JSON sidecars"), std::string::npos);
    int unreadable = 0;
    for (const auto& line : lines)
        unreadable += line.find("Unreadable zip") != std::string::npos;
    EXPECT_EQ(unreadable, 2);
    UI_ENGLISH = false;
}

TEST(Sources, StopBeforePhaseOneStillLogsTheCount) {
    TempDir dir;
    write_zip(dir / "a.zip", {{"IMG_1.jpg.json", sidecar_json(kT1)}});
    ImportJob job;
    // A stop already requested before indexing begins.
    job.stop = true;
    SidecarIndex index;
    index_sidecars({{dir / "a.zip"}, {dir.path()}, {}}, job, index);
    EXPECT_EQ(index.indexedSidecars, 0u);
    // Nothing is read, yet exactly one line, the count, is logged.
    EXPECT_EQ(job.take_log().size(), 1u);
}

TEST(Archive, DecodesUtf8AndCp437Names) {
    TempDir dir;
    write_zip(dir / "n.zip",
              {{"Caf\xC3\xA9/\xC3\xA9t\xC3\xA9.jpg", "a"}, {"Z\x82/\x82t\x82.jpg", "b", false, true}});
    auto archive = ZipArchive::open(dir / "n.zip");
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->entry_count(), 2u);
    EXPECT_EQ(archive->entry(0)->name, "Caf\xC3\xA9/\xC3\xA9t\xC3\xA9.jpg");
    EXPECT_EQ(archive->entry(1)->name, "Z\xC3\xA9/\xC3\xA9t\xC3\xA9.jpg");
    // decode_cp437 maps each high byte to its UTF-8 form, so three bytes come back as three
    // two-byte sequences.
    EXPECT_EQ(decode_cp437("\x80\xE1\xFF"), "\xC3\x87\xC3\x9F\xC2\xA0");
}

// The archive is read through a buffer of its own: entries larger than the buffer, stored and
// deflated, read in small and large pieces, two of them open at once, come out whole.
TEST(Archive, EntriesReadInAnyOrderThroughTheBuffer) {
    TempDir dir;
    std::string noise;
    // Pseudo-random bytes from a fixed seed, 700 KiB of data that deflate cannot shrink much,
    // compared with the 900 KiB run of one letter below that shrinks greatly.
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < 700 * 1024; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(x >> 24));
    }
    const std::string text(900 * 1024, 't');
    // The third field picks stored for s.jpg and deflated for the other two. Each entry is larger
    // than the archive's read buffer.
    write_zip(dir / "a.zip", {{"s.jpg", noise, true}, {"d.jpg", noise + "d", false}, {"t.txt", text, false}});
    auto archive = ZipArchive::open(dir / "a.zip");
    ASSERT_TRUE(archive);
    const std::size_t steps[] = {1, 7, 8192, 65536, 300 * 1024};
    for (std::size_t step : steps) {
        SCOPED_TRACE(step);
        // Three readers open at once and read in turn, so each read must find its own position
        // rather than the last reader's.
        auto first = archive->open_entry(0);
        auto second = archive->open_entry(1);
        auto third = archive->open_entry(2);
        ASSERT_TRUE(first && second && third);
        std::string a, b, c;
        std::vector<char> buffer(step);
        // Reading goes on until a whole round returns zero bytes from every reader.
        for (bool more = true; more;) {
            more = false;
            for (auto [reader, out] :
                 {std::pair{&*first, &a}, std::pair{&*second, &b}, std::pair{&*third, &c}}) {
                auto got = reader->read(buffer.data(), step);
                ASSERT_TRUE(got) << got.error().message;
                out->append(buffer.data(), *got);
                more |= *got > 0;
            }
            if (step == 1 && a.size() > 3000)
                break; // byte by byte: the start is enough
        }
        if (step == 1) {
            EXPECT_EQ(a, noise.substr(0, a.size()));
            EXPECT_EQ(b, (noise + "d").substr(0, b.size()));
            continue;
        }
        EXPECT_EQ(a, noise);
        EXPECT_EQ(b, noise + "d");
        EXPECT_EQ(c, text);
    }
    EXPECT_FALSE(ZipArchive::open(dir / "missing.zip"));
}

TEST(Archive, Zip64WithMoreThan65535Entries) {
    TempDir dir;
    // More entries than a 16-bit count can hold, so the archive needs its zip64 records to list
    // them all.
    constexpr std::size_t kCount = 65536 + 100;
    std::vector<ZipSpec> entries;
    entries.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
        entries.push_back({"Takeout/Google Photos/2020/p" + std::to_string(i) + ".jpg", "", true});
    entries.back().data = "last";
    write_zip(dir / "big.zip", entries);

    auto archive = ZipArchive::open(dir / "big.zip");
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->entry_count(), kCount);
    EXPECT_EQ(archive->entry(kCount - 1)->name,
              "Takeout/Google Photos/2020/p" + std::to_string(kCount - 1) + ".jpg");
    // The last argument keeps edited copies. Every entry here is a media name, so each one becomes
    // an item whose source points back to its entry index.
    const auto items = plan_zip_items(*archive, dir / "big.zip", SidecarIndex{}, true);
    ASSERT_EQ(items.size(), kCount);
    EXPECT_EQ(items.back().size, 4u);
    EXPECT_EQ(std::get<ZipEntrySource>(items.back().source).index, kCount - 1);
}

TEST(Planning, ZipItemsAlbumsEditedAndDates) {
    TempDir dir;
    write_zip(dir / "t.zip", {{"Takeout/Google Photos/Vacances\xC2\xA0"
                               "2019 /IMG_1.jpg",
                               "a"},
                              {"Takeout/Google Photos/Vacances\xC2\xA0"
                               "2019 /IMG_1-edited.jpg",
                               "b"},
                              {"Takeout/Google Photos/Vacances\xC2\xA0"
                               "2019 /notes.txt",
                               "c"},
                              {"top.MOV", "d"},
                              {"a\\..\\evil.jpg", "e"}});
    SidecarIndex index;
    parse_sidecar(index,
                  "Takeout/Google Photos/Vacances\xC2\xA0"
                  "2019 ",
                  "IMG_1.jpg.json", sidecar_json(kT1));
    auto archive = ZipArchive::open(dir / "t.zip");
    ASSERT_TRUE(archive);
    // Without edited copies, three items remain: notes.txt is not media, and the edited JPEG is
    // dropped.
    auto items = plan_zip_items(*archive, dir / "t.zip", index, false);
    ASSERT_EQ(items.size(), 3u);
    // The album is the entry's folder name with its spacing normalized and the trailing space
    // trimmed, and it is dated by the sidecar filed under the raw folder key.
    EXPECT_EQ(items[0].album, "Vacances 2019");
    EXPECT_EQ(items[0].date, kT1);
    EXPECT_EQ(items[1].name, "top.MOV");
    EXPECT_EQ(items[1].album, "");
    // A name holding backslashes and ".." is kept as written, as a single name, not split into
    // path parts.
    EXPECT_EQ(items[2].name, "a\\..\\evil.jpg");
    items = plan_zip_items(*archive, dir / "t.zip", index, true);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[1].edited);
    // The edited copy has no sidecar of its own and takes the original's date once its edited
    // suffix is removed.
    EXPECT_EQ(items[1].date, kT1); // dated from the original's sidecar
}

// The listing of an archive from the one phase 1 kept open is the listing of the archive opened
// anew, on names of every odd kind, and the kept archive still reads its entries.
TEST(Planning, ArchiveKeptFromPhaseOneListsAsAFreshOpen) {
    TempDir dir;
    const std::string long_name = "Takeout/Google Photos/Long/" + std::string(240, 'l') + ".jpg";
    write_zip(dir / "t.zip", {{"Takeout/Google Photos/P/IMG_1.jpg", "a"},
                              {"Takeout/Google Photos/P/IMG_1.jpg.json", sidecar_json(kT1)},
                              {"Takeout/Google Photos/P/IMG_1-edited.jpg", "b"},
                              {"Takeout/Google Photos/Caf\x82/x.jpg", "c", false, true}, // code page 437
                              {"Takeout/Google Photos/Caf\x82/x.jpg.json", sidecar_json(kT2), false, true},
                              {"Takeout/Google Photos/Bad\xFF/y.png", "d", true, true},
                              {long_name, "e"},
                              {long_name + ".json", sidecar_json(kT2)},
                              {"Takeout/Google Photos/P/", ""},
                              {"Takeout/Google Photos/P/fifo.jpg", "f", true},
                              {"a\\..\\evil.jpg", "g"}});
    ImportJob job;
    SidecarIndex index;
    // Filled by index_sidecars with each archive it opened, keyed by the archive's native path,
    // for reuse after phase 1.
    OpenArchives kept;
    index_sidecars({{dir / "t.zip", dir / "missing.zip"}, {}, {}}, job, index, &kept);
    ASSERT_EQ(kept.size(), 1u); // the archive that cannot be opened is not kept
    ASSERT_TRUE(kept.contains((dir / "t.zip").native()));
    auto fresh = ZipArchive::open(dir / "t.zip");
    ASSERT_TRUE(fresh);
    for (const bool edited : {false, true}) {
        const auto want = plan_zip_items(*fresh, dir / "t.zip", index, edited);
        const auto got = plan_zip_items(kept.at((dir / "t.zip").native()), dir / "t.zip", index, edited);
        ASSERT_EQ(got.size(), want.size());
        // At least six items, so the comparison covers the odd names and not only the plain ones.
        ASSERT_GE(want.size(), 6u);
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].name, want[i].name) << i;
            EXPECT_EQ(got[i].album, want[i].album) << i;
            EXPECT_EQ(got[i].size, want[i].size) << i;
            EXPECT_EQ(got[i].date, want[i].date) << i;
            EXPECT_EQ(got[i].edited, want[i].edited) << i;
            EXPECT_EQ(got[i].dateSource, want[i].dateSource) << i;
            EXPECT_EQ(std::get<ZipEntrySource>(got[i].source).index,
                      std::get<ZipEntrySource>(want[i].source).index)
                << i;
        }
    }
    // Entries still read through the kept archive, after phase 1 read the sidecars through it.
    const ZipArchive& archive = kept.at((dir / "t.zip").native());
    // Every entry, directories and sidecars included, must open again and read min(size, 64) bytes
    // through the kept archive.
    for (std::uint64_t e = 0; e < archive.entry_count(); ++e) {
        auto reader = archive.open_entry(e);
        ASSERT_TRUE(reader) << e;
        char buffer[64];
        auto got = reader->read(buffer, sizeof buffer);
        ASSERT_TRUE(got) << e;
        EXPECT_EQ(*got, std::min<std::uint64_t>(archive.entry(e)->size, sizeof buffer)) << e;
    }
}

TEST(Planning, FolderItemsSkipTopLevelThumbnails) {
    TempDir dir;
    write_bytes(dir / "vignettes" / "2019" / "05" / "x.jpg", "t");
    write_bytes(dir / "2019" / "05" / "vignettes" / "y.jpg", "t");
    write_bytes(dir / "Vacances\xC2\xA0" / "z.png", "zz");
    write_bytes(dir / "top.jpg", "t");
    write_bytes(dir / "top.json", "{}");
    std::filesystem::create_directory_symlink(dir / "2019", dir / "link");
    // The top-level vignettes folder is skipped while a nested one is walked. top.json is not
    // media, and the directory link is not followed, so y.jpg appears once.
    auto items = plan_folder_items(dir.path(), SidecarIndex{}, true);
    std::vector<std::string> names;
    for (const auto& item : items) {
        names.push_back(item.name);
        if (item.name == "z.png") {
            // In a folder import the album is the folder name exactly as written, with no
            // normalizing.
            EXPECT_EQ(item.album, "Vacances\xC2\xA0");
            EXPECT_EQ(item.size, 2u);
        }
        if (item.name == "top.jpg") {
            // A file at the top of the source takes the source folder's own name as its album.
            EXPECT_EQ(item.album, dir.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"top.jpg", "y.jpg", "z.png"}));
}

// The planning of a folder import walks through the import's stop gate: a no in the middle of a
// long folder ends the walk there, with the items found before it.
TEST(Planning, AStopMidWayThroughALongFolderEndsTheWalkThere) {
    TempDir dir;
    // Enough entries in one folder that the stop gate is asked several times inside it.
    const std::size_t count = 3 * kTreeWalkGateEntries + 10;
    for (std::size_t i = 0; i < count; ++i)
        write_bytes(dir / "Album" / ("IMG_" + std::to_string(10000 + i) + ".jpg"), "t");
    std::size_t asks = 0;
    // The last argument is the stop gate: returning true lets the walk go on.
    EXPECT_EQ(plan_folder_items(dir.path(), SidecarIndex{}, true, {},
                                [&] {
                                    ++asks;
                                    return true;
                                })
                  .size(),
              count);
    const std::size_t all = asks;
    // The gate is asked once for the source folder, once for Album, then once per
    // kTreeWalkGateEntries entries of Album, which is what 2 + (count + 2) / kTreeWalkGateEntries
    // counts.
    EXPECT_EQ(all, 2 + (count + 2) / kTreeWalkGateEntries); // the folder and Album, then within Album
    // With 0 allowed, the first question already stops the walk. With 3 allowed, the fourth one
    // does.
    for (const std::size_t allowed : {std::size_t{0}, std::size_t{3}}) {
        asks = 0;
        const auto items =
            plan_folder_items(dir.path(), SidecarIndex{}, true, {}, [&] { return ++asks <= allowed; });
        // The walk asks no more after the first refusal, and it keeps the items found before it.
        EXPECT_EQ(asks, allowed + 1) << allowed;
        EXPECT_LT(items.size(), count) << allowed;
        if (allowed == 0) {
            EXPECT_TRUE(items.empty());
        }
    }
}

TEST(Text, TrimLowerAndReplace) {
    // trim_unicode strips non-ASCII spaces and tabs at both ends and keeps the inner space.
    EXPECT_EQ(trim_unicode("\xC2\xA0 a b\xE3\x80\x80\t"), "a b");
    EXPECT_EQ(lower_unicode("\xC3\x89T\xC3\x89 \xD0\x96"), "\xC3\xA9t\xC3\xA9 \xD0\xB6");
    // replace_char replaces every occurrence of a code point with a string, which may be longer
    // than one character.
    EXPECT_EQ(replace_char("it's 'x'", U'\'', "''"), "it''s ''x''");
    EXPECT_EQ(replace_char("a\xC2\xA0"
                           "b",
                           U'\u00A0', " "),
              "a b");
    // scalar_count counts code points, not bytes: three here for five bytes, the same count that
    // sets the prefix rule's 20-character floor.
    EXPECT_EQ(scalar_count("\xC3\xA9t\xC3\xA9"), 3u);
}

} // namespace
} // namespace velmora
