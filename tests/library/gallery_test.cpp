#include "core/json.h"
#include "core/utf8.h"
#include "library/gallery.h"
#include "media/thumbnails.h"
#include "media/walk.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <vips/vips8>

#include "support/bounded_child.h"
#include "support/comma_locale.h"
#include "support/test_support.h"

#include <sys/stat.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// A load's list, as the tests read it back.
struct Gallery {
    std::string root;
    std::vector<GalleryItem> items;
};

// The gallery written item after item in the form gallery_answer gives: the one-piece writer the
// answer's parts must match.
std::string gallery_json(const Gallery& gallery) {
    std::string out = "{\"root\":" + json_string(gallery.root) + ",\"items\":[";
    bool first = true;
    for (const GalleryItem& item : gallery.items) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"p\":" + json_string(item.p) + ",\"m\":" + json_string(item.m) +
               ",\"r\":" + float_json(item.r);
        out += item.v ? ",\"v\":true" : ",\"v\":false";
        out += item.t ? ",\"t\":true" : ",\"t\":false";
        if (!item.k.empty())
            out += ",\"k\":" + json_string(item.k);
        out += '}';
    }
    return out + "]}";
}

// One load (caches read and appended to as the program's), its answer read back into items.
Gallery build_gallery(const fs::path& root, const fs::path& config, const fs::path& data) {
    const json answer = json::parse(gallery_answer(root, config, data));
    Gallery gallery;
    gallery.root = answer.at("root").get<std::string>();
    for (const json& entry : answer.at("items")) {
        GalleryItem item;
        item.p = entry.at("p").get<std::string>();
        item.m = entry.at("m").get<std::string>();
        item.r = entry.at("r").is_null() ? NAN : static_cast<float>(entry.at("r").get<double>());
        item.v = entry.at("v").get<bool>();
        item.t = entry.at("t").get<bool>();
        if (entry.contains("k"))
            item.k = entry.at("k").get<std::string>();
        gallery.items.push_back(std::move(item));
    }
    return gallery;
}

std::string be16(unsigned v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The markers of a JPEG up to its frame header: SOI, an APP1 segment of `app_bytes`, SOF0, EOI.
std::string jpeg_header(unsigned width, unsigned height, std::size_t app_bytes = 20) {
    std::string out = "\xFF\xD8";
    out += "\xFF\xE1" + be16(static_cast<unsigned>(app_bytes + 2)) + std::string(app_bytes, 'E');
    out += "\xFF\xFF\xC0" + be16(17) + std::string(1, 8) + be16(height) + be16(width) + std::string(10, '\0');
    out += "\xFF\xD9";
    return out;
}

void write_real_jpeg(const fs::path& file, int width, int height) {
    static bool ready = VIPS_INIT("velmora-test") == 0;
    ASSERT_TRUE(ready);
    vips::VImage::black(width, height).cast(VIPS_FORMAT_UCHAR).jpegsave(file.c_str());
}

struct Tree {
    TempDir dir;
    fs::path root = dir / "backup";
    fs::path config = dir / "config";
    fs::path data = dir / "data";
    Tree() { fs::create_directories(root); }
    // A media file (content irrelevant) and, when given, its thumbnail bytes.
    void media(const std::string& rel, std::optional<std::string> thumb = std::nullopt) {
        fs::create_directories((root / rel).parent_path());
        spit(root / rel, "media");
        if (thumb) {
            const fs::path t = thumb_of(rel);
            fs::create_directories(t.parent_path());
            spit(t, *thumb);
        }
    }
    fs::path thumb_of(const std::string& rel) const {
        const auto slash = rel.rfind('/');
        const std::string name = rel.substr(slash + 1);
        const std::string stem = name.substr(0, name.rfind('.'));
        const std::string folder = rel.substr(0, slash);
        const bool dated = folder.size() >= 7 && folder[4] == '/' && rel.find('/', 8) != std::string::npos;
        return root / "vignettes" / (dated ? folder.substr(0, 7) : folder) / (stem + ".jpg");
    }
    Gallery load() { return build_gallery(root, config, data); }
    std::string cache() const {
        return fs::exists(config / "gallery-ratios.txt") ? slurp(config / "gallery-ratios.txt") : "<none>";
    }
};

const GalleryItem& item(const Gallery& g, const std::string& p) {
    for (const auto& i : g.items)
        if (i.p == p)
            return i;
    static GalleryItem none;
    ADD_FAILURE() << "no item " << p;
    return none;
}

// A FIFO where a thumbnail belongs is not a thumbnail: nothing waits for a writer.
TEST(Gallery, ThumbnailThatIsAFifoIsNotWaitedFor) {
    Tree tree;
    tree.media("2024/01/a.jpg");
    tree.media("2024/01/b.jpg", jpeg_header(200, 100));
    fs::create_directories(tree.thumb_of("2024/01/a.jpg").parent_path());
    ASSERT_EQ(::mkfifo(tree.thumb_of("2024/01/a.jpg").c_str(), 0600), 0);
    EXPECT_EQ(testing::in_bounded_child([&] {
                  return std::string(jpeg_header_size(tree.thumb_of("2024/01/a.jpg")) ? "size" : "none");
              }),
              "none");
    const std::string answer = testing::in_bounded_child([&] { return gallery_json(tree.load()); });
    EXPECT_NE(answer.find(R"("p":"2024/01/b.jpg","m":"2024-01","r":2.0,"v":false,"t":true)"),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find(R"("p":"2024/01/a.jpg","m":"2024-01","r":1.0,"v":false,"t":false)"),
              std::string::npos)
        << answer;
}

// GTK sets the user's locale at start-up; under French printf writes "1,3333", which the reader
// refuses, so every load measured every thumbnail again and appended the whole list again.
TEST(GalleryRatios, CacheIsWrittenWithADotWhateverTheLocale) {
    testing::CommaLocale french;
    ASSERT_TRUE(testing::CommaLocale::active()) << "no comma-decimal locale (fr_FR.UTF-8) could be set";
    EXPECT_EQ(ratio_record("k", 4.0f / 3.0f), "k\t1.3333\n");
    EXPECT_EQ(ratio_record("k", 2.6f), "k\t2.6000\n");
    Tree tree;
    tree.media("2024/01/a.jpg", jpeg_header(400, 300));
    tree.media("2024/01/b.jpg", jpeg_header(300, 400));
    EXPECT_EQ(item(tree.load(), "2024/01/a.jpg").r, 1.3333f);
    const std::string cache = tree.cache();
    EXPECT_NE(cache.find("a.jpg\t1.3333\n"), std::string::npos) << cache;
    EXPECT_NE(cache.find("b.jpg\t0.7500\n"), std::string::npos) << cache;
    EXPECT_EQ(cache.find(','), std::string::npos) << cache;
    // The second load reads every ratio back (four decimals) and appends nothing.
    const Gallery second = tree.load();
    EXPECT_EQ(tree.cache(), cache);
    ASSERT_EQ(second.items.size(), 2u);
    EXPECT_EQ(item(second, "2024/01/a.jpg").r, 1.3333f);
    EXPECT_EQ(item(second, "2024/01/b.jpg").r, 0.75f);
    EXPECT_EQ(gallery_json(tree.load()), gallery_json(second));
    EXPECT_EQ(tree.cache(), cache);
    // Records that a comma locale wrote before are read as nothing, then measured and written right.
    RatioMap map;
    spit(tree.dir / "old.txt", "x\t1,3333\ny\t1.5\n");
    read_ratio_cache(tree.dir / "old.txt", map);
    EXPECT_EQ(map.find("x"), nullptr);
    ASSERT_NE(map.find("y"), nullptr);
    EXPECT_EQ(*map.find("y"), 1.5f);
}

TEST(GalleryRatios, MeasuredOnceThenReadFromTheCache) {
    Tree tree;
    tree.media("2024/01/wide.jpg", jpeg_header(4000, 1000));
    tree.media("2024/01/tall.jpg", jpeg_header(1000, 4000));
    tree.media("2024/01/four-three.jpg");
    write_real_jpeg(tree.thumb_of("2024/01/four-three.jpg"), 320, 240);
    tree.media("2024/01/none.jpg");                               // no thumbnail
    tree.media("2024/01/flat.jpg", jpeg_header(10, 0));           // 0 px high
    tree.media("2024/01/png.jpg", "\x89PNG\r\n\x1a\nnot a jpeg"); // not a JPEG
    tree.media("2024/01/cut.jpg", jpeg_header(10, 10).substr(0, 25));

    const Gallery first = tree.load();
    EXPECT_EQ(first.root, tree.root.string());
    struct Expect {
        const char* p;
        const char* r;
        bool t;
    };
    const Expect firsts[] = {
        {"2024/01/wide.jpg", "2.6", true},          {"2024/01/tall.jpg", "0.45", true},
        {"2024/01/four-three.jpg", "1.3333", true}, {"2024/01/none.jpg", "1.0", false},
        {"2024/01/flat.jpg", "1.0", false},         {"2024/01/png.jpg", "1.0", false},
        {"2024/01/cut.jpg", "1.0", false},
    };
    for (const Expect& e : firsts) {
        EXPECT_EQ(float_json(item(first, e.p).r), e.r) << e.p;
        EXPECT_EQ(item(first, e.p).t, e.t) << e.p;
    }
    // Only the three measured thumbnails are recorded, one line each, four decimals.
    const std::string cache = tree.cache();
    EXPECT_NE(cache.find(tree.thumb_of("2024/01/wide.jpg").string() + "\t2.6000\n"), std::string::npos);
    EXPECT_NE(cache.find(tree.thumb_of("2024/01/tall.jpg").string() + "\t0.4500\n"), std::string::npos);
    EXPECT_NE(cache.find(tree.thumb_of("2024/01/four-three.jpg").string() + "\t1.3333\n"), std::string::npos);
    EXPECT_EQ(std::count(cache.begin(), cache.end(), '\n'), 3);

    // The second load reads the cache: the thumbnails are not opened (removing them changes
    // nothing) and the 4:3 ratio comes back with four decimals.
    fs::remove(tree.thumb_of("2024/01/wide.jpg"));
    fs::remove(tree.thumb_of("2024/01/four-three.jpg"));
    const Gallery second = tree.load();
    EXPECT_EQ(float_json(item(second, "2024/01/four-three.jpg").r), "1.3333");
    EXPECT_EQ(float_json(item(second, "2024/01/wide.jpg").r), "2.6");
    EXPECT_TRUE(item(second, "2024/01/wide.jpg").t);
    EXPECT_FALSE(item(second, "2024/01/none.jpg").t);
    EXPECT_EQ(tree.cache(), cache); // nothing new, nothing rewritten
}

TEST(GalleryRatios, CacheLinesAndPrecedence) {
    Tree tree;
    tree.media("2023/05/a.jpg");
    tree.media("2023/05/b.jpg");
    tree.media("2023/05/c.jpg");
    tree.media("2023/05/d.jpg");
    tree.media("2023/05/e.jpg");
    tree.media("2023/05/f.jpg");
    tree.media("2023/05/g.jpg");
    const auto key = [&](const char* rel) { return tree.thumb_of(rel).string(); };
    fs::create_directories(tree.data);
    fs::create_directories(tree.config);
    spit(tree.data / "gallery-ratios.txt",
         key("2023/05/a.jpg") + "\t0.5000\n" + key("2023/05/b.jpg") + "\t0.7000\n");
    spit(tree.config / "gallery-ratios.txt",
         key("2023/05/a.jpg") + "\t2.0000\r\n"             // the configuration folder's copy wins
             + "no tab here\n\n"                           // skipped
             + key("2023/05/c.jpg") + "\tabc\n"            // value does not parse: skipped
             + key("2023/05/d.jpg") + "\t 1.5 \n"          // spaces around the value
             + key("2023/05/e.jpg") + " \t1.2000\n"        // a key with a trailing space matches nothing
             + "junk\t" + key("2023/05/f.jpg") + "\t9.5\n" // split at the last TAB: key "junk\t…"
             + key("2023/05/g.jpg") + "\tinf\n" + key("2023/05/g.jpg") +
             "\tnan\n" // within one file the last line wins
             + key("2023/05/b.jpg") + "\t1e1\n" + "\xFF\xFE not utf8 is checked for the whole file below\n");
    // A file that is not UTF-8 is ignored as a whole.
    Gallery g = tree.load();
    EXPECT_EQ(float_json(item(g, "2023/05/a.jpg").r), "0.5");
    EXPECT_EQ(float_json(item(g, "2023/05/b.jpg").r), "0.7");
    EXPECT_FALSE(item(g, "2023/05/d.jpg").t);

    std::string text = slurp(tree.config / "gallery-ratios.txt");
    text.erase(text.rfind("\xFF\xFE"));
    spit(tree.config / "gallery-ratios.txt", text);
    g = tree.load();
    struct Expect {
        const char* p;
        const char* r;
        bool t;
    };
    const Expect expects[] = {
        {"2023/05/a.jpg", "2.0", true},  {"2023/05/b.jpg", "10.0", true}, // outside the range: as stored
        {"2023/05/c.jpg", "1.0", false}, {"2023/05/d.jpg", "1.5", true},  {"2023/05/e.jpg", "1.0", false},
        {"2023/05/f.jpg", "1.0", false}, {"2023/05/g.jpg", "null", true},
    };
    for (const Expect& e : expects) {
        EXPECT_EQ(float_json(item(g, e.p).r), e.r) << e.p;
        EXPECT_EQ(item(g, e.p).t, e.t) << e.p;
    }
}

TEST(GalleryRatios, AppendsToATornCacheWithoutJoiningLines) {
    Tree tree;
    tree.media("2023/05/a.jpg", jpeg_header(300, 200));
    fs::create_directories(tree.config);
    spit(tree.config / "gallery-ratios.txt", "/half/written\t1.2"); // a record cut short by a crash
    tree.load();
    EXPECT_EQ(tree.cache(), "/half/written\t1.2\n" + tree.thumb_of("2023/05/a.jpg").string() + "\t1.5000\n");
    EXPECT_EQ(float_json(item(tree.load(), "2023/05/a.jpg").r), "1.5");
}

TEST(GalleryRatios, SharedThumbnailIsRecordedOncePerFile) {
    Tree tree;
    tree.media("2023/05/x.jpg", jpeg_header(200, 100));
    tree.media("2023/05/x.png");
    const Gallery g = tree.load();
    EXPECT_EQ(float_json(item(g, "2023/05/x.jpg").r), "2.0");
    EXPECT_EQ(float_json(item(g, "2023/05/x.png").r), "2.0");
    const std::string line = tree.thumb_of("2023/05/x.jpg").string() + "\t2.0000\n";
    EXPECT_EQ(tree.cache(), line + line);
}

// The caches are read once per change: a load takes the ratios the last one read while neither file
// changed (same file, size and modification time) and it asks for no other key; a change, or a key
// not asked for then, reads them again.
TEST(GalleryRatios, TheCachesAreReadAgainOnlyWhenOneChangedOrANewKeyIsAsked) {
    Tree tree;
    tree.media("2023/05/a.jpg", jpeg_header(400, 300));
    fs::create_directories(tree.config);
    fs::create_directories(tree.data);
    const fs::path config = tree.config / "gallery-ratios.txt";
    const std::string a = tree.thumb_of("2023/05/a.jpg").string();
    const std::string b = tree.thumb_of("2023/05/b.jpg").string();
    spit(config, a + "\t2.0000\n");
    spit(tree.data / "gallery-ratios.txt", b + "\t0.5000\n");
    EXPECT_EQ(float_json(item(tree.load(), "2023/05/a.jpg").r), "2.0");

    // Rewritten in place at the same size and time: not read again.
    const auto time = fs::last_write_time(config);
    spit(config, a + "\t0.7500\n");
    fs::last_write_time(config, time);
    EXPECT_EQ(float_json(item(tree.load(), "2023/05/a.jpg").r), "2.0");

    // A key the last read did not ask for reads both files again.
    tree.media("2023/05/b.jpg");
    Gallery g = tree.load();
    EXPECT_EQ(float_json(item(g, "2023/05/a.jpg").r), "0.75");
    EXPECT_EQ(float_json(item(g, "2023/05/b.jpg").r), "0.5");

    // Any change of a file reads it again: a later time, a new size.
    spit(config, a + "\t1.2500\n");
    fs::last_write_time(config, time + std::chrono::seconds(1));
    EXPECT_EQ(float_json(item(tree.load(), "2023/05/a.jpg").r), "1.25");
    spit(tree.data / "gallery-ratios.txt", b + "\t0.6000\n" + b + "\t0.5500\n");
    EXPECT_EQ(float_json(item(tree.load(), "2023/05/b.jpg").r), "0.55");
    fs::remove(tree.data / "gallery-ratios.txt");
    EXPECT_FALSE(item(tree.load(), "2023/05/b.jpg").t);
}

// The caches are read while the backup is walked: the records of both copies make one table when they
// fit within what a load keeps before it knows its keys, else the rest is read for the library's keys
// once the walk is done. Wherever the library's records lie, before or past that bound, the ratios are
// those of the data folder's copy read and then the configuration folder's, at the first load, at the
// next (which reads the copy it appended to) and at one that takes what the last remembered.
TEST(GalleryRatios, EveryLoadTakesTheRatiosOfBothCopiesWhereverTheirRecordsLie) {
    const std::size_t bound = kRatioReadAheadRecords;
    // Records of thumbnails that are not the library's.
    const auto others = [](std::size_t count) {
        std::string out;
        out.reserve(count * 24);
        for (std::size_t i = 0; i < count; ++i)
            out += "/gone/" + std::to_string(i) + ".jpg\t0.6000\n";
        return out;
    };
    struct Case {
        const char* name;
        std::size_t data_before, data_after, config_before,
            config_after;   // other records around the library's
        bool config_broken; // a byte that is not UTF-8 at the configuration folder's copy's end
    };
    const Case cases[] = {
        {"both small", 10, 10, 10, 10, false},
        {"data past the bound, its records after it", bound + 10, 0, 0, 10, false},
        {"configuration past the bound, a record before it and a later one past it", 0, 0, bound, 10, false},
        {"half each: the configuration's copy crosses the bound", bound / 2, 0, bound / 2, 100, false},
        {"configuration past the bound, not UTF-8 at its end", 0, 0, 0, bound + 10, true},
        {"both small, the configuration's copy not UTF-8", 10, 0, 0, 10, true},
        {"mostly other thumbnails' records", 2000, 0, 3000, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        for (const char* rel :
             {"2024/01/a.jpg", "2024/01/b.jpg", "2024/01/c.mp4", "2024/01/e.jpg", "root.jpg"})
            tree.media(rel);
        tree.media("2024/01/d.jpg", jpeg_header(300, 200)); // measured at the first load
        const auto key = [&](const char* rel) { return tree.thumb_of(rel).string(); };
        fs::create_directories(tree.data);
        fs::create_directories(tree.config);
        // `a` in both (the configuration's wins), `b` in the data's alone, `c` twice in the
        // configuration's (the later wins), `root.jpg` with a value that does not parse, `g` of no file yet.
        const std::string data_records =
            key("2024/01/a.jpg") + "\t0.5000\n" + key("2024/01/b.jpg") + "\t0.7000\n";
        const std::string config_records = key("2024/01/c.mp4") + "\t1.1000\n" + key("2024/01/a.jpg") +
                                           "\t2.0000\n" + key("root.jpg") + "\tnone\n" +
                                           key("2024/01/g.jpg") + "\t0.4500\n";
        spit(tree.data / "gallery-ratios.txt", others(c.data_before) + data_records + others(c.data_after));
        spit(tree.config / "gallery-ratios.txt",
             key("2024/01/c.mp4") + "\t0.9000\n" + others(c.config_before) + config_records +
                 others(c.config_after) + (c.config_broken ? "\xFF\n" : ""));
        // Then a file whose thumbnail's record the copies held from the start, but that no load asked for.
        for (const bool added : {false, true}) {
            SCOPED_TRACE(added);
            if (added)
                tree.media("2024/01/g.jpg");
            // What the two copies give read one after the other, for each file alone.
            RatioMap map;
            read_ratio_cache(tree.data / "gallery-ratios.txt", map);
            read_ratio_cache(tree.config / "gallery-ratios.txt", map);
            Gallery alone;
            alone.root = tree.root.string();
            for (const fs::path& rel : list_library_files(tree.root))
                alone.items.push_back(make_gallery_item(rel, tree.root, map).item);
            sort_gallery_items(alone.items);
            EXPECT_EQ(float_json(item(alone, "2024/01/a.jpg").r), c.config_broken ? "0.5" : "2.0");
            EXPECT_EQ(float_json(item(alone, "2024/01/c.mp4").r), c.config_broken ? "1.0" : "1.1");
            if (added) {
                EXPECT_EQ(float_json(item(alone, "2024/01/g.jpg").r), c.config_broken ? "1.0" : "0.45");
            }
            for (int pass = 0; pass < 3; ++pass) {
                SCOPED_TRACE(pass);
                EXPECT_EQ(gallery_answer(tree.root, tree.config, tree.data), gallery_json(alone));
            }
        }
    }
}

// A line longer than any path is skipped whole without being kept (its bytes still count for the
// file's UTF-8); the lines around it are read. With `held_only`, only the keys held take a ratio.
TEST(GalleryRatios, ALineLongerThanAnyPathIsSkippedWhole) {
    TempDir dir;
    const fs::path file = dir / "gallery-ratios.txt";
    const std::string padded = "/v/long\t" + std::string(kRatioLineMaxBytes, ' ') + "1.5\n";
    const std::string within = "/v/within\t" + std::string(kRatioLineMaxBytes - 20, ' ') + "0.5\n";
    // At the file's start, and across the end of one of the reader's reads (one ends at 1 MiB).
    for (const std::size_t filler : {std::size_t{0}, (std::size_t{1} << 20) - 30000}) {
        SCOPED_TRACE(filler);
        const std::string lines(filler, '\n');
        spit(file, lines + "/v/a\t2.0\n" + padded + within + "/v/b\t1.25");
        RatioMap map;
        read_ratio_cache(file, map);
        EXPECT_EQ(map.count, 3u);
        EXPECT_EQ(map.find("/v/long"), nullptr);
        ASSERT_NE(map.find("/v/within"), nullptr);
        EXPECT_EQ(*map.find("/v/within"), 0.5f);
        ASSERT_NE(map.find("/v/b"), nullptr);
        EXPECT_EQ(*map.find("/v/b"), 1.25f);

        // A byte that is not UTF-8 inside the skipped line leaves the whole file out.
        spit(file, lines + "/v/a\t2.0\n/v/long\t" + std::string(kRatioLineMaxBytes, 'x') + "\xFF" +
                       std::string(1000, 'x') + "\t1.5\n/v/b\t1.25\n");
        RatioMap none;
        read_ratio_cache(file, none);
        EXPECT_EQ(none.count, 0u);

        // Characters of two bytes wherever the pieces and the let-go parts cut them stay valid.
        std::string accents;
        for (std::size_t i = 0; i < kRatioLineMaxBytes; ++i)
            accents += "\xC3\xA9";
        spit(file, lines + "/v/a\t2.0\n/v/long\t" + accents + "\t1.5\n/v/b\t1.25\n");
        RatioMap valid;
        read_ratio_cache(file, valid);
        EXPECT_EQ(valid.count, 2u);
    }

    RatioMap held;
    held.hold(ratio_key("/v/b"));
    held.hold(ratio_key("/v/c"));
    spit(file, "/v/a\t2.0\n/v/b\t1.25\n/v/b\t1.5\n");
    read_ratio_cache(file, held, true);
    EXPECT_EQ(held.count, 1u);
    EXPECT_EQ(held.keys, 2u);
    EXPECT_EQ(held.find("/v/a"), nullptr);
    ASSERT_NE(held.find("/v/b"), nullptr);
    EXPECT_EQ(*held.find("/v/b"), 1.5f);
}

TEST(GalleryRatios, UnwritableConfigurationFolderChangesNothing) {
    Tree tree;
    tree.media("2023/05/a.jpg", jpeg_header(300, 200));
    spit(tree.config, "a file where the folder should be");
    const Gallery g = tree.load();
    EXPECT_EQ(float_json(item(g, "2023/05/a.jpg").r), "1.5");
    EXPECT_TRUE(item(g, "2023/05/a.jpg").t);
}

TEST(Gallery, EmptyBackupTouchesNoCache) {
    Tree tree;
    const Gallery g = tree.load();
    EXPECT_TRUE(g.items.empty());
    EXPECT_FALSE(fs::exists(tree.config));
    EXPECT_EQ(gallery_json(g), "{\"root\":" + json_string(tree.root.string()) + ",\"items\":[]}");
}

TEST(Gallery, SortOrderAndFields) {
    Tree tree;
    for (const char* rel :
         {"2023/12/b.jpg", "2024/01/a.jpg", "2024/01/\xC3\xA9t\xC3\xA9.jpg", "2024/01/c.mp4",
          "unknown/Album/x.heic", "root.jpg", "2023/13/bad-month.jpg", "2024/01/B.jpg", "2024/01/a.jpg.part",
          "2024/01/notes.txt", "vignettes/2024/01/a.jpg", "2024/01/deeper/d.jpg"})
        tree.media(rel);
    const Gallery g = tree.load();
    std::vector<std::string> order;
    for (const auto& i : g.items)
        order.push_back(i.p + "|" + i.m + (i.v ? "|v" : ""));
    const std::vector<std::string> expected = {
        "2024/01/\xC3\xA9t\xC3\xA9.jpg|2024-01", // bytes compare unsigned: 0xC3 is above every ASCII letter
        "2024/01/c.mp4|2024-01|v",
        "2024/01/a.jpg|2024-01",
        "2024/01/B.jpg|2024-01",
        "2023/12/b.jpg|2023-12",
        "unknown/Album/x.heic|",
        "root.jpg|",
        "2024/01/deeper/d.jpg|",
        "2023/13/bad-month.jpg|",
    };
    EXPECT_EQ(order, expected);
}

TEST(Gallery, EveryItemIsTheOneItsFileGivesAloneAndTheAnswerEscapesWhatItMust) {
    // Many files a folder (the load works a folder's share out once), in folders of every shape:
    // months, a bad month, deeper, at the root, a folder that is not UTF-8; names with a backslash,
    // a quote, a leading dot, two dots, no thumbnail, a thumbnail that is not a JPEG.
    Tree tree;
    const std::vector<std::string> folders = {"2024/01",       "2023/13",    "2024/02/deeper",
                                              "unknown/Album", "2022/0\xFE", ""};
    const std::vector<std::string> names = {"a.jpg",       "b.MP4",   "c\\d.jpg",     "q\"uote.heic",
                                            ".hidden.jpg", "e.f.jpg", "tab\tname.png"};
    int n = 0;
    for (const std::string& folder : folders) {
        for (const std::string& name : names) {
            const std::string rel = folder.empty() ? name : folder + "/" + name;
            const unsigned width = 100 + 37 * static_cast<unsigned>(n++ % 7);
            tree.media(rel);
            const fs::path thumb = thumbnail_file(tree.root, tree.root / rel);
            fs::create_directories(thumb.parent_path());
            if (n % 5 != 0)
                spit(thumb, n % 9 == 0 ? std::string("not a jpeg") : jpeg_header(width, 120));
        }
    }
    for (int pass = 0; pass < 2; ++pass) { // measured, then from the cache
        SCOPED_TRACE(pass);
        const Gallery g = tree.load();
        RatioMap map;
        read_ratio_cache(tree.config / "gallery-ratios.txt", map);
        std::vector<GalleryItem> alone;
        for (const fs::path& rel : list_library_files(tree.root))
            alone.push_back(make_gallery_item(rel, tree.root, pass == 0 ? RatioMap() : map).item);
        sort_gallery_items(alone);
        ASSERT_EQ(g.items.size(), folders.size() * names.size());
        ASSERT_EQ(g.items.size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) {
            EXPECT_EQ(g.items[i].p, alone[i].p) << i;
            EXPECT_EQ(g.items[i].m, alone[i].m) << alone[i].p;
            EXPECT_EQ(g.items[i].r, alone[i].r) << alone[i].p;
            EXPECT_EQ(g.items[i].v, alone[i].v) << alone[i].p;
            EXPECT_EQ(g.items[i].t, alone[i].t) << alone[i].p;
            EXPECT_EQ(g.items[i].k, alone[i].k) << alone[i].p;
        }
        // The answer's strings are those of the general JSON writer.
        const std::string json = gallery_json(g);
        for (const GalleryItem& i : g.items)
            EXPECT_NE(json.find("{\"p\":" + json_string(i.p) + ",\"m\":" + json_string(i.m) + ","),
                      std::string::npos)
                << i.p;
    }
}

TEST(Gallery, SortKeepsMonthsDescendingThenKeysWhateverTheMonthTexts) {
    const auto sorted = [](std::vector<std::pair<std::string, std::string>> in) {
        std::vector<GalleryItem> items;
        for (auto& [m, p] : in)
            items.push_back(GalleryItem{p, m});
        sort_gallery_items(items);
        std::vector<std::string> out;
        for (const auto& i : items)
            out.push_back(i.m + "|" + i.p);
        return out;
    };
    EXPECT_EQ(sorted({{"", "z"}, {"2023-12", "a"}, {"2024-03", "a"}, {"2024-03", "b"}, {"", "a"}}),
              (std::vector<std::string>{"2024-03|b", "2024-03|a", "2023-12|a", "|z", "|a"}));
    // A text that is not a month key still sorts by bytes, descending, "" last.
    EXPECT_EQ(sorted({{"", "z"}, {"abc", "a"}, {"2024-03", "a"}, {"abd", "b"}, {"abc", "c"}}),
              (std::vector<std::string>{"abd|b", "abc|c", "abc|a", "2024-03|a", "|z"}));
}

TEST(Gallery, NamesThatAreNotUtf8) {
    Tree tree;
    // The thumbnail maker names the thumbnail after the name as text, U+FFFD in place of the bad byte.
    tree.media("2024/01/caf\xE9.jpg");
    fs::create_directories(tree.root / "vignettes/2024/01");
    spit(tree.root / "vignettes/2024/01/caf\xEF\xBF\xBD.jpg", jpeg_header(100, 50));
    const Gallery g = tree.load();
    ASSERT_EQ(g.items.size(), 1u);
    EXPECT_EQ(g.items[0].p, "2024/01/caf\xEF\xBF\xBD.jpg");
    EXPECT_TRUE(g.items[0].t);
    const std::string json = gallery_json(g);
    EXPECT_NE(
        json.find("\"p\":\"2024/01/caf\xEF\xBF\xBD.jpg\",\"m\":\"2024-01\",\"r\":2.0,\"v\":false,\"t\":true"),
        std::string::npos)
        << json;
}

// A name that is not UTF-8 shows U+FFFD in `p`; `k` carries its bytes, percent-encoded, so that the
// page reaches the file. Names that are UTF-8 get no `k`, and the answer keeps its shape.
TEST(Gallery, NamesThatAreNotUtf8CarryTheirBytes) {
    Tree tree;
    tree.media("2024/01/caf\xE9 #1.jpg");
    tree.media("Album\xFF\xFE/x.mp4");
    tree.media("2024/01/ok \xC3\xA9.jpg");
    const Gallery g = tree.load();
    const std::string json = gallery_json(g);
    const auto has = [&](const std::string& part) {
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    };
    has("{\"p\":\"2024/01/caf\xEF\xBF\xBD #1.jpg\",\"m\":\"2024-01\",\"r\":1.0,\"v\":false,\"t\":false,"
        "\"k\":\"2024/01/caf%E9%20%231.jpg\"}");
    has("{\"p\":\"Album\xEF\xBF\xBD\xEF\xBF\xBD/x.mp4\",\"m\":\"\",\"r\":1.0,\"v\":true,\"t\":false,"
        "\"k\":\"Album%FF%FE/x.mp4\"}");
    has("{\"p\":\"2024/01/ok \xC3\xA9.jpg\",\"m\":\"2024-01\",\"r\":1.0,\"v\":false,\"t\":false}");
    EXPECT_EQ(percent_encoded_path("a-z_A.Z~0/9 %\x80"), "a-z_A.Z~0/9%20%25%80");
}

// The answer does not depend on the cache: a first load and the next one give the same bytes, on
// names of every odd kind, and every item is the one its file gives alone (the general path).
TEST(Gallery, FirstAndCachedLoadsAnswerTheSameBytes) {
    Tree tree;
    const std::string long_name = std::string(240, 'l') + ".jpg";
    const std::vector<std::string> rels = {"2024/01/four-three.jpg",         "2024/01/caf\xE9.jpg",
                                           "2024/01/\xC3\xA9t\xC3\xA9.heic", "2024/0\xFE/x.jpg",
                                           "2024/02/" + long_name,           "unknown/Album\xFF/y.png",
                                           "2024/03/z\xE2\x82.mp4",          "2024/03/w.jpg"};
    for (const std::string& rel : rels) {
        tree.media(rel);
        const fs::path thumb = thumbnail_file(tree.root, tree.root / rel);
        fs::create_directories(thumb.parent_path());
        spit(thumb, jpeg_header(320, 240));
    }
    // Neither a link nor a FIFO is listed, whatever its name.
    fs::create_symlink(tree.root / "2024/01/four-three.jpg", tree.root / "2024/01/link.jpg");
    ASSERT_EQ(mkfifo((tree.root / "2024/03/fifo.jpg").c_str(), 0600), 0);
    const std::string first = gallery_json(tree.load());
    const std::string second = gallery_json(tree.load());
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::count(first.begin(), first.end(), '{') - 1, static_cast<long>(rels.size())) << first;
    EXPECT_EQ(first.find("link.jpg"), std::string::npos);
    EXPECT_EQ(first.find("fifo.jpg"), std::string::npos);
    EXPECT_NE(first.find("\"r\":1.3333,"), std::string::npos) << first;
    EXPECT_EQ(first.find("1.3333334"), std::string::npos) << first;
    Gallery alone;
    alone.root = tree.root.string();
    for (const fs::path& rel : list_library_files(tree.root))
        alone.items.push_back(make_gallery_item(rel, tree.root, RatioMap()).item);
    sort_gallery_items(alone.items);
    EXPECT_EQ(gallery_json(alone), first);
}

// The reader of the ratio cache against the hash map of views it replaced, on odd records: long
// keys, keys sharing long starts, a NUL, an empty key, CR LF, values of every form, a key recorded
// again in the same file and in the other one; enough records to make the table grow.
TEST(GalleryRatios, CacheReaderAnswersAsTheHashMapDid) {
    const auto previous = [](const std::vector<std::string>& files) {
        std::unordered_map<std::string, float> map;
        for (const std::string& text : files) {
            if (!is_valid_utf8(text))
                continue;
            std::string_view rest = text;
            while (!rest.empty()) {
                const std::size_t lf = rest.find('\n');
                std::string_view line = rest.substr(0, lf);
                rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                const std::size_t tab = line.rfind('\t');
                if (tab == std::string_view::npos)
                    continue;
                std::string value(line.substr(tab + 1));
                while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
                    value.pop_back();
                while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
                    value.erase(0, 1);
                // The values below are all in the plain decimal form or one of the words.
                float number = 0;
                if (value == "inf" || value == "INF")
                    number = INFINITY;
                else if (value == "nan")
                    number = NAN;
                else if (value.empty() ||
                         std::from_chars(value.data(), value.data() + value.size(), number).ptr !=
                             value.data() + value.size())
                    continue;
                map.insert_or_assign(std::string(line.substr(0, tab)), number);
            }
        }
        return map;
    };
    const std::string prefix = "/home/u/Photos/vignettes/2024/01/IMG_";
    const std::string values[] = {"1.3333", "0.5625", " 1.7778 ", "2.6000", "1e1", "inf", "nan", "x", ""};
    std::string big;
    for (int i = 0; i < 5000; ++i)
        big += prefix + std::to_string(i) + ".jpg\t" +
               values[static_cast<std::size_t>(i) % std::size(values)] + (i % 7 == 0 ? "\r\n" : "\n");
    const std::string long_key = prefix + std::string(5000, 'l') + ".jpg";
    const std::vector<std::vector<std::string>> cases = {
        {big},
        {big,
         prefix + "17.jpg\t0.4500\n" + prefix + "18.jpg\tbad\n"}, // the later file wins, bad values skipped
        {long_key + "\t1.5\n" + long_key.substr(0, 4000) + "\t0.75\n" + long_key + "\t2.0"},
        {std::string("nul\0key", 7) + "\t1.25\nnul\t0.5\n\t1.0\ntab\tin\tkey\t0.8\nno tab\n\n\r\n"},
        {"\xC3\xA9t\xC3\xA9.jpg\t1.2\n", "caf\xE9.jpg\t1.4\n"}, // the second file is not UTF-8: left out
        {big.substr(0, big.size() / 2), big.substr(big.size() / 3)},
    };
    TempDir dir;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        RatioMap map;
        for (std::size_t f = 0; f < cases[c].size(); ++f) {
            spit(dir / std::to_string(f), cases[c][f]);
            read_ratio_cache(dir / std::to_string(f), map);
        }
        const auto expected = previous(cases[c]);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(map.count, expected.size());
        for (const auto& [key, ratio] : expected) {
            const float* found = map.find(key);
            ASSERT_NE(found, nullptr) << key.substr(0, 80);
            EXPECT_EQ(float_json(*found), float_json(ratio)) << key.substr(0, 80);
            EXPECT_EQ(map.find(key + "x"), nullptr);
            const std::string shorter = key.substr(0, key.size() - 1);
            EXPECT_EQ(map.find(shorter) != nullptr, expected.count(shorter) != 0);
        }
    }
    EXPECT_EQ(RatioMap().find("anything"), nullptr);
}

// The order against the stable sort of whole texts it replaced, on items of interleaved months whose
// keys share long starts, end within or past eight bytes of where they part, hold bytes above 0x7F or
// a NUL, or are equal (which keep their order: `k` tells them apart here).
TEST(Gallery, SortMatchesTheStableSortOfTexts) {
    const auto previous = [](std::vector<GalleryItem> items) {
        std::stable_sort(items.begin(), items.end(), [](const GalleryItem& a, const GalleryItem& b) {
            if (a.m.empty() != b.m.empty())
                return !a.m.empty();
            if (a.m != b.m)
                return a.m > b.m;
            return a.p > b.p;
        });
        return items;
    };
    const std::vector<std::string> months = {"2024-01", "", "2023-12", "2024-01", "0000-01", "2024-10"};
    const std::vector<std::string> tails = {"",
                                            "a",
                                            "ab",
                                            "abcdefgh",
                                            "abcdefghi",
                                            std::string("abcdefgh\0", 9),
                                            "\xC3\xA9",
                                            "\xFF",
                                            "abcdefgh\xC3\xA9",
                                            "IMG_0001.jpg",
                                            "IMG_0001.JPG",
                                            "IMG_00010.jpg",
                                            std::string(1, '\0')};
    const std::vector<std::string> starts = {"2024/01/", "2024/01/IMG_000000000000", "x", ""};
    std::vector<GalleryItem> items;
    int n = 0;
    for (int round = 0; round < 3; ++round)
        for (const std::string& start : starts)
            for (const std::string& tail : tails) {
                GalleryItem item;
                item.p = start + tail;
                item.m = months[static_cast<std::size_t>(n) % months.size()];
                item.k = std::to_string(n++);
                items.push_back(item);
            }
    // One month whose keys all share their start, as a month folder's do.
    for (int i = 0; i < 200; ++i) {
        GalleryItem item;
        item.p = "2019/03/IMG_" + std::to_string(100000 + (i * 7919) % 1000) + (i % 3 ? ".jpg" : ".heic");
        item.m = "2019-03";
        item.k = std::to_string(n++);
        items.push_back(item);
    }
    const std::vector<GalleryItem> expected = previous(items);
    sort_gallery_items(items);
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].m, expected[i].m) << i;
        EXPECT_EQ(items[i].p, expected[i].p) << i;
        EXPECT_EQ(items[i].k, expected[i].k) << i;
    }
}

// The load's own answer against the gallery its files give one by one, written by the tests' writer: on a
// month of more items than a part of the answer holds and on names and folders of every odd kind (not UTF-8,
// long, a backslash, a quote, links and a FIFO, which are not listed), first measured then cached.
TEST(Gallery, AnswerIsTheGalleryWritten) {
    Tree tree;
    std::vector<std::string> rels;
    for (int i = 0; i < 4500; ++i)
        rels.push_back("2024/05/IMG_" + std::to_string(10000 + (i * 7919) % 4500) +
                       (i % 9 ? ".jpg" : ".mov"));
    for (const char* rel : {"2024/05/caf\xE9.jpg", "2024/05/back\\slash.jpg", "2024/05/q\"uote.png",
                            "2024/0\xFE/x.jpg", "unknown/Album\xFF/y.png", "2024/03/z\xE2\x82.mp4",
                            "root.jpg", "2024/06/deeper/d.jpg", "2023/13/bad-month.jpg", "2024\\07\\x.jpg"})
        rels.emplace_back(rel);
    rels.push_back("2024/02/" + std::string(240, 'l') + ".jpg");
    int n = 0;
    for (const std::string& rel : rels) {
        tree.media(rel);
        const fs::path thumb = thumbnail_file(tree.root, tree.root / rel);
        fs::create_directories(thumb.parent_path());
        if (++n % 5 != 0)
            spit(thumb, n % 11 == 0 ? std::string("not a jpeg")
                                    : jpeg_header(100 + static_cast<unsigned>(n % 7) * 37, 120));
    }
    fs::create_symlink(tree.root / "root.jpg", tree.root / "2024/05/link.jpg");
    ASSERT_EQ(mkfifo((tree.root / "2024/05/fifo.jpg").c_str(), 0600), 0);
    for (int pass = 0; pass < 2; ++pass) { // measured, then from the cache
        SCOPED_TRACE(pass);
        const std::string cache = tree.cache();
        const std::string answer = gallery_answer(tree.root, tree.config, tree.data);
        if (pass == 1) {
            EXPECT_EQ(tree.cache(), cache);
        }
        // Against the items each file gives alone, from the cache the load left.
        RatioMap map;
        if (pass == 1)
            read_ratio_cache(tree.config / "gallery-ratios.txt", map);
        Gallery alone;
        alone.root = tree.root.string();
        for (const fs::path& rel : list_library_files(tree.root))
            alone.items.push_back(make_gallery_item(rel, tree.root, map).item);
        sort_gallery_items(alone.items);
        EXPECT_EQ(answer, gallery_json(alone));
        EXPECT_EQ(std::count(answer.begin(), answer.end(), '{') - 1, static_cast<long>(rels.size()));
    }
    TempDir empty;
    EXPECT_EQ(gallery_answer(empty.path(), tree.config, tree.data),
              "{\"root\":" + json_string(empty.path().string()) + ",\"items\":[]}");
}

TEST(Gallery, FloatText) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {1.0f, "1.0"},       {0.45f, "0.45"},  {2.6f, "2.6"},      {4.0f / 3.0f, "1.3333334"},
        {1.3333f, "1.3333"}, {1e20f, "1e+20"}, {INFINITY, "null"}, {NAN, "null"},
        {-INFINITY, "null"}, {10.0f, "10.0"},  {0.0f, "0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(float_json(c.value), c.text) << c.text;
    EXPECT_EQ(ratio_record("k", 4.0f / 3.0f), "k\t1.3333\n");
    EXPECT_EQ(ratio_record("k", 0.45f), "k\t0.4500\n");
}

} // namespace
} // namespace velmora
