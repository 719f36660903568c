/*
 * Checks content_fingerprint, file_fingerprint and FingerprintIndex with small in-memory readers
 * and files in a temporary folder. content_fingerprint takes a ReadFn and a stated size. The tests
 * pin known outputs and show that only the first MiB of bytes and the stated size change the
 * result, that no read call asks for more than 65,536 bytes, and that a read error comes back
 * unchanged. FingerprintIndex::open loads one trimmed key per line, and insert appends each new
 * key once, creating folders as needed. Later tests cover odd files at the index path, failed
 * writes and two instances writing one file from eight threads.
 */
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/fingerprint.h"
#include "support/bounded_child.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// A reader over a text that hands out at most `step` bytes a call.
ReadFn reader(const std::string& content, std::size_t step = 1 << 20) {
    // The position lives in a shared_ptr so every copy of the returned ReadFn advances the same
    // offset; content is captured by reference, so the string must outlive the reader.
    auto pos = std::make_shared<std::size_t>(0);
    return [&content, pos, step](char* buf, std::size_t n) -> Result<std::size_t> {
        // Takes the smallest of the request, the step and what remains; for example "abc" with
        // step 1 yields 1, 1, 1 and then 0 on every further call.
        std::size_t k = std::min({n, step, content.size() - *pos});
        std::copy_n(content.data() + *pos, k, buf);
        *pos += k;
        return k;
    };
}

TEST(Fingerprint, KnownValues) {
    std::string empty, abc = "abc";
    EXPECT_EQ(*content_fingerprint(reader(empty), 0),
              "h:5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9");
    EXPECT_EQ(*content_fingerprint(reader(abc), 3),
              "h:7b0393befdc28ff2a7c5e08fa8a38a4c845da5c600476eb01ae7b865fa344f18");
    // Short reads change nothing.
    EXPECT_EQ(*content_fingerprint(reader(abc, 1), 3), *content_fingerprint(reader(abc), 3));
}

TEST(Fingerprint, OnlyTheFirstMebibyteAndTheStatedSizeCount) {
    std::string a(5'000'000, 'v'), b = a;
    b[2'000'000] = 'w';
    // The two 5,000,000-byte texts differ only at byte 2,000,000, past the first 1,048,576 bytes,
    // so their fingerprints match.
    EXPECT_EQ(*content_fingerprint(reader(a), a.size()), *content_fingerprint(reader(b), b.size()));
    // Identical bytes with stated sizes one apart must differ, so the stated size itself feeds
    // into the result.
    EXPECT_NE(*content_fingerprint(reader(a), 5'000'000), *content_fingerprint(reader(a), 5'000'001));
    std::string mib(1'048'576, 'x'), mib_plus = mib + "y";
    b = mib;
    b.back() = 'z';
    // Here the changed byte is the last one of the first MiB (index 1,048,575), so it still
    // counts.
    EXPECT_NE(*content_fingerprint(reader(mib), mib.size()), *content_fingerprint(reader(b), b.size()));
    EXPECT_NE(*content_fingerprint(reader(mib), mib.size()),
              *content_fingerprint(reader(mib_plus), mib_plus.size()));
    // The same bytes stated with the size of the longer content hash alike: the 1 MiB prefix is equal.
    EXPECT_EQ(*content_fingerprint(reader(mib), mib_plus.size()),
              *content_fingerprint(reader(mib_plus), mib_plus.size()));
}

TEST(Fingerprint, NeverAsksForMoreThanTheAllowance) {
    std::size_t asked = 0;
    // The counting reader claims to fill every request, so the total asked is what
    // content_fingerprint tried to read: exactly 1 MiB despite a stated size of 10,000,000, in
    // calls of at most 65,536 bytes, hence at least 16 of them.
    ReadFn counting = [&](char*, std::size_t n) -> Result<std::size_t> {
        EXPECT_LE(n, 65'536u);
        asked += n;
        return n;
    };
    ASSERT_TRUE(content_fingerprint(counting, 10'000'000));
    EXPECT_EQ(asked, 1'048'576u);
}

TEST(Fingerprint, ReadErrorIsReturned) {
    ReadFn broken = [](char*, std::size_t) -> Result<std::size_t> { return fail("disk on fire"); };
    auto r = content_fingerprint(broken, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "disk on fire");
}

TEST(Fingerprint, FileOnDisk) {
    TempDir dir;
    spit(dir / "a.bin", "abc");
    EXPECT_EQ(*file_fingerprint(dir / "a.bin"),
              "h:7b0393befdc28ff2a7c5e08fa8a38a4c845da5c600476eb01ae7b865fa344f18");
    EXPECT_FALSE(file_fingerprint(dir / "missing.bin"));
    EXPECT_FALSE(file_fingerprint(dir.path())); // a folder cannot be read
}

TEST(FingerprintIndex, LoadsTrimmedLinesWithCrLfAndBlanks) {
    TempDir dir;
    // Split on LF this gives "  h:abc \r", "\r", "item-1" and "\t"; trimming strips spaces, tabs
    // and the CR, and the two empty results are dropped, leaving 2 keys.
    spit(dir / "sync-index.txt", "  h:abc \r\n\r\nitem-1\n\t\n");
    auto index = FingerprintIndex::open(dir / "sync-index.txt");
    EXPECT_EQ(index.size(), 2u);
    EXPECT_TRUE(index.contains("h:abc"));
    EXPECT_TRUE(index.contains("item-1"));
    // Lookups are exact: the query is not trimmed and case is not folded.
    EXPECT_FALSE(index.contains(" h:abc"));
    EXPECT_FALSE(index.contains("H:ABC"));
}

TEST(FingerprintIndex, AFifoOrAFolderAtTheNameIsAnEmptyIndexWithoutWaiting) {
    TempDir dir;
    // Opening a FIFO for reading blocks until a writer appears, so the opens run inside
    // in_bounded_child and must still return two sizes of 0.
    ASSERT_EQ(::mkfifo((dir / "sync-index.txt").c_str(), 0600), 0);
    fs::create_directory(dir / "folder-index.txt");
    const std::string answer = testing::in_bounded_child([&] {
        const auto fifo = FingerprintIndex::open(dir / "sync-index.txt");
        const auto folder = FingerprintIndex::open(dir / "folder-index.txt");
        return std::to_string(fifo.size()) + " " + std::to_string(folder.size());
    });
    EXPECT_EQ(answer, "0 0");
}

TEST(FingerprintIndex, BadLineIsSkippedNotTheRest) {
    TempDir dir;
    // The second line holds bytes the loader refuses; only that line is dropped, so the three h:
    // keys still load.
    spit(dir / "sync-index.txt", "h:one\nbad\xFF\xFEline\nh:two\nh:three");
    auto index = FingerprintIndex::open(dir / "sync-index.txt");
    EXPECT_EQ(index.size(), 3u);
    EXPECT_TRUE(index.contains("h:two"));
    EXPECT_TRUE(index.contains("h:three"));
    // The file is left as it was.
    EXPECT_EQ(slurp(dir / "sync-index.txt"), "h:one\nbad\xFF\xFEline\nh:two\nh:three");
}

TEST(FingerprintIndex, LongFileAcrossReadBuffers) {
    TempDir dir;
    std::string text;
    // Odd i ends in CRLF and even i in LF, giving 36,390 bytes of text, so lines cross the
    // loader's read buffers.
    for (int i = 0; i < 5000; ++i)
        text += "h:" + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    spit(dir / "sync-index.txt", text);
    auto index = FingerprintIndex::open(dir / "sync-index.txt");
    EXPECT_EQ(index.size(), 5000u);
    EXPECT_TRUE(index.contains("h:4999"));
    EXPECT_TRUE(index.contains("h:1234"));
}

TEST(FingerprintIndex, InsertCreatesFolderAndFileAndAppendsOnce) {
    TempDir dir;
    fs::path file = dir.path() / "data" / "deeper" / "sync-index.txt";
    auto index = FingerprintIndex::open(file);
    EXPECT_EQ(index.size(), 0u);
    // The repeated key and the empty key both report success but write nothing, so the file ends
    // up with just two lines.
    ASSERT_TRUE(index.insert("h:abc"));
    ASSERT_TRUE(index.insert("h:abc"));
    ASSERT_TRUE(index.insert(""));
    ASSERT_TRUE(index.insert("item-1"));
    EXPECT_EQ(slurp(file), "h:abc\nitem-1\n");
    // A new instance sees the earlier run's keys.
    auto again = FingerprintIndex::open(file);
    EXPECT_TRUE(again.contains("h:abc"));
    EXPECT_TRUE(again.contains("item-1"));
}

TEST(FingerprintIndex, TheDataFolderItCreatesIsPrivate) {
    TempDir dir;
    // The data folder comes from VELMORA_DATA_DIR while this guard lives, and neither of its two
    // levels exists yet, so insert must create them.
    testing::ScopedEnv data("VELMORA_DATA_DIR", (dir.path() / "home" / ".velmoradata").string());
    auto index = FingerprintIndex::open(fingerprint_index_path());
    ASSERT_TRUE(index.insert("h:abc"));
    auto perms = fs::status(dir.path() / "home" / ".velmoradata").permissions();
    // Only owner bits may be set: the created folder has mode 0700.
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
}

TEST(FingerprintIndex, AppendAfterALastLineWithoutLineFeed) {
    TempDir dir;
    // The file ends without a line feed, so insert must write one before the new key or the two
    // keys would merge into one line.
    spit(dir / "sync-index.txt", "h:old");
    auto index = FingerprintIndex::open(dir / "sync-index.txt");
    ASSERT_TRUE(index.insert("h:new"));
    EXPECT_EQ(slurp(dir / "sync-index.txt"), "h:old\nh:new\n");
}

TEST(FingerprintIndex, WriteFailureIsReported) {
    TempDir dir;
    // A plain file stands where a folder is needed, so creating the index's folder fails.
    spit(dir / "not-a-folder", "x");
    auto index = FingerprintIndex::open(dir.path() / "not-a-folder" / "sync-index.txt");
    auto r = index.insert("h:abc");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_TRUE(index.contains("h:abc")); // kept in memory for this run
}

TEST(FingerprintIndex, ConcurrentInstancesWriteWholeLines) {
    TempDir dir;
    fs::path file = dir / "sync-index.txt";
    auto first = FingerprintIndex::open(file);
    auto second = FingerprintIndex::open(file);
    std::vector<std::thread> threads;
    // Each instance is shared by four threads, and the threads insert 1,600 distinct keys of over
    // 60 bytes; 1,600 keys on reload and 1,600 line feeds show that no line was lost, split or
    // merged.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto& index = t % 2 ? first : second;
            for (int i = 0; i < 200; ++i)
                ASSERT_TRUE(
                    index.insert("h:" + std::to_string(t) + "-" + std::to_string(i) + std::string(60, 'f')));
        });
    }
    for (auto& th : threads)
        th.join();
    auto loaded = FingerprintIndex::open(file);
    EXPECT_EQ(loaded.size(), 1600u);
    std::string text = slurp(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1600);
}

} // namespace
} // namespace velmora
