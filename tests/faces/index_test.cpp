// The faces index file: byte layout, round trip, damaged files and the atomic save.
#include "faces/index.h"

#include "core/lang.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

Face face_with(std::uint16_t x, std::uint8_t score, std::int8_t fill) {
    Face face;
    face.x = x;
    face.y = static_cast<std::uint16_t>(x + 1);
    face.w = 300;
    face.h = 65535;
    face.score = score;
    for (std::size_t i = 0; i < face.signature.size(); ++i)
        face.signature[i] = static_cast<std::int8_t>(i % 2 == 0 ? fill : -127);
    return face;
}

std::vector<PhotoFaces> sample() {
    PhotoFaces a{
        "2023/07/été.jpg", {face_with(3, 204, 5), face_with(70, 255, -1)}, 0x0102030405060708ULL, 320, 240};
    PhotoFaces b{"b", {}, 0, 0, 0};
    PhotoFaces c{"2024/01/b.jpg", {face_with(0, 0, 127)}, 1234, 240, 320};
    return {a, b, c};
}

// Little-endian bytes written by hand from the layout.
std::string le(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

TEST(FacesIndexFormat, EncodesTheLayoutByteForByte) {
    Face face;
    face.x = 0x0102;
    face.y = 0x0304;
    face.w = 0x0506;
    face.h = 0x0708;
    face.score = 0xCC;
    for (std::size_t i = 0; i < 128; ++i)
        face.signature[i] = static_cast<std::int8_t>(static_cast<int>(i) - 64);
    std::vector<PhotoFaces> records{{"ab", {face}, 0x1122334455667788ULL, 320, 0x00F0}, {"c", {}, 7, 0, 0}};

    std::string golden = "VLMF1\n";
    golden += le(2, 2) + "ab" + le(0x1122334455667788ULL, 8) + le(320, 2) + le(0xF0, 2) + le(1, 1);
    golden += le(0x0102, 2) + le(0x0304, 2) + le(0x0506, 2) + le(0x0708, 2) + le(0xCC, 1);
    for (int i = 0; i < 128; ++i)
        golden.push_back(static_cast<char>(static_cast<std::uint8_t>(static_cast<std::int8_t>(i - 64))));
    golden += le(1, 2) + "c" + le(7, 8) + le(0, 2) + le(0, 2) + le(0, 1);

    ASSERT_EQ(golden.size(), 6u + (15 + 2 + 137) + (15 + 1));
    EXPECT_EQ(encode_faces_index(records), golden);
    const auto decoded = decode_faces_index(golden);
    EXPECT_TRUE(decoded.clean);
    EXPECT_EQ(decoded.records, records);
    EXPECT_EQ(decoded.records[0].faces[0].signature[0], -64);
}

TEST(FacesIndexFormat, AnEmptyListIsTheHeaderAlone) {
    EXPECT_EQ(encode_faces_index({}), std::string("VLMF1\n"));
    const auto decoded = decode_faces_index("VLMF1\n");
    EXPECT_TRUE(decoded.records.empty());
    EXPECT_TRUE(decoded.clean);
}

TEST(FacesIndexFormat, SaveThenLoadKeepsEveryRecordAndFaceInOrder) {
    TempDir dir;
    const auto file = dir.path() / "faces" / "index.bin";
    ASSERT_TRUE(write_faces_index(file, sample()));
    EXPECT_EQ(read_faces_index(file).records, sample());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "faces" / "index.tmp"));
}

TEST(FacesIndexFormat, LongKeysAndFaceListsAreCutToTheFormatsLimits) {
    PhotoFaces big;
    big.key = std::string(70000, 'k');
    for (int i = 0; i < 300; ++i)
        big.faces.push_back(face_with(static_cast<std::uint16_t>(i), 1, 1));
    const auto decoded = decode_faces_index(encode_faces_index({big}));
    ASSERT_EQ(decoded.records.size(), 1u);
    EXPECT_EQ(decoded.records[0].key.size(), 65535u);
    ASSERT_EQ(decoded.records[0].faces.size(), 255u);
    EXPECT_EQ(decoded.records[0].faces[254].x, 254);
}

// Damaged files: what loads, and whether the reader saw a clean end.
TEST(FacesIndexBadFiles, EachDamageKeepsOnlyTheWholeRecordsBeforeIt) {
    const std::string good = encode_faces_index(sample());
    const std::size_t first = 15 + std::string("2023/07/été.jpg").size() + 2 * kFaceEntryBytes;
    const std::string header = "VLMF1\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t records;
    };
    std::vector<Case> cases{
        {"empty file", "", 0},
        {"five bytes", "VLMF1", 0},
        {"wrong magic", "VLMX1\n" + good.substr(6), 0},
        {"wrong version", "VLMF2\n" + good.substr(6), 0},
        {"version without line feed", "VLMF1\r" + good.substr(6), 0},
        {"one byte after the header", header + "\x01", 0},
        {"cut inside the key length", good.substr(0, 6 + first + 1), 1},
        {"key length beyond the end", header + le(60000, 2) + "abc", 0},
        {"cut inside the key", good.substr(0, 6 + 2 + 5), 0},
        {"cut inside the 13 bytes after the key", good.substr(0, 6 + 2 + 16 + 12), 0},
        {"face count beyond the end",
         header + le(1, 2) + "k" + le(9, 8) + le(1, 2) + le(1, 2) + "\xFF" +
             std::string(kFaceEntryBytes * 3, '\0'),
         0},
        {"cut inside the second face", good.substr(0, 6 + first - 10), 0},
        {"key not UTF-8", header + le(2, 2) + "\xC3\x28" + le(1, 8) + le(0, 2) + le(0, 2) + le(0, 1), 0},
        {"garbage after two records", good.substr(0, 6 + first + 16) + "\x07", 2},
        {"zeros after the header", header + std::string(1 << 20, '\0'), 0},
        {"zeros after a record", good.substr(0, 6 + first) + std::string(4096, '\0'), 1},
        {"an empty key", header + le(0, 2) + le(1, 8) + le(0, 2) + le(0, 2) + le(0, 1), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_faces_index(c.bytes);
        EXPECT_EQ(decoded.records.size(), c.records);
        EXPECT_EQ(decoded.clean, c.bytes.empty());
        for (std::size_t i = 0; i < decoded.records.size(); ++i)
            EXPECT_EQ(decoded.records[i], sample()[i]);
    }
}

TEST(FacesIndexBadFiles, MoreRecordsThanAnyBackupHoldsLoadNothing) {
    // The smallest records there are: a one-byte key, no face.
    const std::string record = le(1, 2) + "k" + le(1, 8) + le(2, 2) + le(2, 2) + le(0, 1);
    std::string bytes = "VLMF1\n";
    bytes.reserve(bytes.size() + record.size() * (kMaxFacesRecords + 1));
    for (std::size_t i = 0; i <= kMaxFacesRecords; ++i)
        bytes += record;
    const auto decoded = decode_faces_index(bytes);
    EXPECT_TRUE(decoded.records.empty());
    EXPECT_FALSE(decoded.clean);
}

TEST(FacesIndexBadFiles, AFullCountOf255FacesLoads) {
    PhotoFaces full{"k", {}, 1, 2, 3};
    for (int i = 0; i < 255; ++i)
        full.faces.push_back(face_with(static_cast<std::uint16_t>(i), 9, 3));
    const auto decoded = decode_faces_index(encode_faces_index({full}));
    ASSERT_EQ(decoded.records.size(), 1u);
    EXPECT_EQ(decoded.records[0], full);
}

TEST(FacesIndexBadFiles, AMissingFileIsCleanAndEmptyAndADirectoryIsDamaged) {
    TempDir dir;
    auto missing = read_faces_index(dir.path() / "nothing" / "index.bin");
    EXPECT_TRUE(missing.records.empty());
    EXPECT_TRUE(missing.clean);
    std::filesystem::create_directories(dir.path() / "index.bin");
    auto folder = read_faces_index(dir.path() / "index.bin");
    EXPECT_TRUE(folder.records.empty());
    EXPECT_FALSE(folder.clean);
}

TEST(FacesIndexBadFiles, TheCountAgreesWithTheLoadWithoutKeepingRecords) {
    TempDir dir;
    const auto file = dir.path() / "index.bin";
    EXPECT_EQ(count_faces_index(file).records, 0u);
    EXPECT_TRUE(count_faces_index(file).clean);
    spit(file, encode_faces_index(sample()));
    EXPECT_EQ(count_faces_index(file).records, 3u);
    EXPECT_TRUE(count_faces_index(file).clean);
    spit(file, "VLMF1\n" + std::string(8 << 20, '\0'));
    EXPECT_EQ(count_faces_index(file).records, 0u);
    EXPECT_FALSE(count_faces_index(file).clean);
}

// The faces index holds what the analysis learnt about the user's faces: the folder and the file
// are for the user alone, whatever the umask, and an older index.tmp left open to others is closed.
TEST(FacesIndexSave, TheFolderAndTheFilesAreTheUsersAlone) {
    TempDir dir;
    const auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    const mode_t old_umask = ::umask(022);
    // The configuration folder does not exist yet: the first save makes it.
    const auto folder = dir.path() / "cfg" / "faces";
    const bool first = write_faces_index(folder / "index.bin", sample()).has_value();
    const auto first_file = mode(folder / "index.bin");
    spit(folder / "index.tmp", "left over");
    ::chmod((folder / "index.tmp").c_str(), 0644);
    const bool second = write_faces_index(folder / "index.bin", sample()).has_value();
    ::umask(old_umask);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(mode(dir.path() / "cfg"), 0700u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(first_file, 0600u);
    EXPECT_EQ(mode(folder / "index.bin"), 0600u);
}

TEST(FacesIndexSave, AFailedRenameLeavesTheTemporaryFileBesideTheOldIndex) {
    TempDir dir;
    const auto folder = dir.path() / "faces";
    const auto file = folder / "index.bin";
    ASSERT_TRUE(write_faces_index(file, sample()));
    const std::string before = slurp(file);
    // A folder in the way of the rename: index.bin cannot be replaced.
    const auto blocked = folder / "blocked";
    std::filesystem::create_directories(blocked / "inside");
    auto result = write_faces_index(blocked, {});
    EXPECT_FALSE(result);
    EXPECT_EQ(slurp(folder / "index.tmp"), "VLMF1\n");
    EXPECT_EQ(slurp(file), before);
    // The next save overwrites the leftover.
    ASSERT_TRUE(write_faces_index(file, {}));
    EXPECT_EQ(slurp(file), "VLMF1\n");
}

TEST(FacesIndexSave, AFileInPlaceOfTheFolderIsAnError) {
    TempDir dir;
    spit(dir.path() / "faces", "not a folder");
    auto result = write_faces_index(dir.path() / "faces" / "index.bin", sample());
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
}

// The file is read in pieces: records of every size, cut anywhere by the pieces, read as the whole
// text decodes.
TEST(FacesIndexBound, AFileLargerThanAPieceReadsAsItsTextDecodes) {
    TempDir dir;
    const auto file = dir.path() / "index.bin";
    std::vector<PhotoFaces> records;
    for (std::size_t i = 0; faces_index_bytes(records) < (std::size_t{3} << 20); ++i) {
        PhotoFaces record{std::string(i % 7 == 0 ? 65535 : 1 + i % 90, static_cast<char>('a' + i % 26)),
                          {},
                          i,
                          static_cast<std::uint16_t>(i),
                          2};
        for (std::size_t f = 0; f < (i % 11 == 0 ? 255 : i % 4); ++f)
            record.faces.push_back(face_with(static_cast<std::uint16_t>(f), static_cast<std::uint8_t>(i), 1));
        records.push_back(std::move(record));
    }
    ASSERT_TRUE(write_faces_index(file, records));
    const auto read = read_faces_index(file);
    EXPECT_TRUE(read.clean);
    EXPECT_TRUE(read.records == records);
    EXPECT_EQ(count_faces_index(file).records, records.size());
    // A cut in the last record drops it alone.
    const std::string bytes = slurp(file);
    spit(file, bytes.substr(0, bytes.size() - 1));
    const auto cut = read_faces_index(file);
    EXPECT_FALSE(cut.clean);
    EXPECT_TRUE(std::equal(cut.records.begin(), cut.records.end(), records.begin()));
    EXPECT_EQ(cut.records.size(), records.size() - 1);
}

// The read asks its gate between pieces of 1 MiB, in both of its passes: a yes all along reads the
// file as without a gate; a no ends the reading there, never asks again, and gives no records of a
// file that is neither damaged nor changed. A file of one piece is read without asking.
TEST(FacesIndexBound, AGatedReadAsksBetweenPiecesAndItsNoEndsItWithoutRecords) {
    TempDir dir;
    const auto file = dir.path() / "index.bin";
    std::vector<PhotoFaces> records;
    for (std::uint64_t i = 0, bytes = 0; bytes < (std::uint64_t{5} << 20) / 2; ++i) {
        records.push_back(PhotoFaces{"2023/07/IMG_" + std::to_string(i) + ".jpg",
                                     {face_with(static_cast<std::uint16_t>(i), 9, 1)},
                                     i,
                                     320,
                                     240});
        bytes += faces_index_bytes(records.back());
    }
    ASSERT_TRUE(write_faces_index(file, records));
    const std::string before = slurp(file);

    std::size_t asks = 0;
    const auto whole = read_faces_index(file, kMaxFacesIndexBytes, [&] {
        ++asks;
        return true;
    });
    EXPECT_FALSE(whole.cut);
    EXPECT_TRUE(whole.clean);
    EXPECT_TRUE(whole.records == records);
    // Three pieces a pass, the first not asked for (the last short piece ends each pass).
    EXPECT_EQ(asks, 4u);

    for (std::size_t no_at = 1; no_at <= 4; ++no_at) {
        asks = 0;
        const auto cut = read_faces_index(file, kMaxFacesIndexBytes, [&] { return ++asks < no_at; });
        EXPECT_TRUE(cut.cut) << no_at;
        EXPECT_TRUE(cut.clean) << no_at;
        EXPECT_EQ(cut.records.size(), 0u) << no_at;
        EXPECT_EQ(asks, no_at);
    }
    EXPECT_EQ(slurp(file), before);

    // One piece: read whole, the gate never asked.
    const std::vector<PhotoFaces> few(records.begin(), records.begin() + 10);
    ASSERT_TRUE(write_faces_index(file, few));
    asks = 0;
    const auto small = read_faces_index(file, kMaxFacesIndexBytes, [&] {
        ++asks;
        return false;
    });
    EXPECT_FALSE(small.cut);
    EXPECT_TRUE(small.records == few);
    EXPECT_EQ(asks, 0u);
}

TEST(FacesIndexBound, AFileAtItsBoundReadsAndOnePastItIsDamaged) {
    TempDir dir;
    const auto file = dir.path() / "index.bin";
    ASSERT_TRUE(write_faces_index(file, sample()));
    const std::uint64_t size = std::filesystem::file_size(file);
    EXPECT_EQ(size, faces_index_bytes(sample()));
    const auto at_bound = read_faces_index(file, size);
    EXPECT_TRUE(at_bound.clean);
    EXPECT_EQ(at_bound.records, sample());
    const auto past = read_faces_index(file, size - 1);
    EXPECT_FALSE(past.clean);
    EXPECT_TRUE(past.records.empty());
}

TEST(FacesIndexBound, TheWriterRefusesPastTheBoundAndKeepsTheOldIndex) {
    UI_ENGLISH = true;
    TempDir dir;
    const auto file = dir.path() / "faces" / "index.bin";
    const std::uint64_t bound = faces_index_bytes(sample());
    ASSERT_TRUE(write_faces_index(file, sample(), bound));
    const std::string before = slurp(file);
    auto more = sample();
    more.push_back(PhotoFaces{"d", {}, 1, 1, 1});
    const auto refused = write_faces_index(file, more, bound);
    UI_ENGLISH = false;
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("would be too large (" + std::to_string(bound + 16) +
                                           " bytes, at most " + std::to_string(bound) + ")"),
              std::string::npos)
        << refused.error().message;
    EXPECT_EQ(slurp(file), before);
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / "index.tmp"));
}

// At the program's own bound: the writer refuses a list one byte past it, and such a file (written
// here with a larger bound) reads as damaged without being read.
TEST(FacesIndexBound, OneBytePastTheDefaultBoundIsRefusedByTheWriterAndDamagedForTheReader) {
    TempDir dir;
    const auto file = dir.path() / "index.bin";
    const std::uint64_t past = kMaxFacesIndexBytes + 1;
    std::vector<PhotoFaces> records;
    std::uint64_t total = 6;
    while (past - total > 2 * 65550)
        total += faces_index_bytes(records.emplace_back(PhotoFaces{std::string(65535, 'k'), {}, 0, 1, 1}));
    // The rest, between one and two longest keys, in two records.
    const std::uint64_t rest = past - total;
    records.push_back(PhotoFaces{std::string(rest / 2 - 15, 'k'), {}, 0, 1, 1});
    records.push_back(PhotoFaces{std::string(rest - rest / 2 - 15, 'k'), {}, 0, 1, 1});
    ASSERT_EQ(faces_index_bytes(records), past);
    EXPECT_FALSE(write_faces_index(file, records));
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(write_faces_index(file, records, past));
    const auto read = read_faces_index(file);
    EXPECT_FALSE(read.clean);
    EXPECT_TRUE(read.records.empty());
    EXPECT_EQ(count_faces_index(file).records, 0u);
    EXPECT_FALSE(count_faces_index(file).clean);
}

// The bound fits what the scan writes for a very large library: half a million photos with keys of 40
// bytes and, on average, a face and a half.
TEST(FacesIndexBound, AMillionPhotosWithAFaceAndAHalfEachFit) {
    const PhotoFaces one{std::string(40, 'k'), {Face{}}, 1, 320, 240};
    const PhotoFaces two{std::string(40, 'k'), {Face{}, Face{}}, 1, 320, 240};
    const std::uint64_t library = 6 + 500'000 * (faces_index_bytes(one) + faces_index_bytes(two));
    EXPECT_LE(library, kMaxFacesIndexBytes);
    EXPECT_LE(1'000'000u, kMaxFacesRecords);
}

// What a read keeps per photo: a record of fixed size, its key in the one text of keys and its faces
// in the one list of faces, each face its 137 bytes of the file in one slot; no spare room in the three.
TEST(FacesIndexMemory, EachRecordHoldsItsKeyAndItsFacesAndNothingMore) {
    static_assert(sizeof(Face) <= kFaceEntryBytes + 1);
    static_assert(sizeof(IndexRecord) <= 32);
    TempDir dir;
    const auto file = dir.path() / "index.bin";
    std::vector<PhotoFaces> records;
    std::size_t key_bytes = 0;
    std::size_t faces = 0;
    for (std::size_t i = 0; i < 1000; ++i) {
        records.push_back(PhotoFaces{"2021/07/IMG_" + std::to_string(i) + ".jpg",
                                     std::vector<Face>(i % 3, face_with(1, 2, 3)), i, 320, 240});
        key_bytes += records.back().key.size();
        faces += records.back().faces.size();
    }
    ASSERT_TRUE(write_faces_index(file, records));
    const auto read = read_faces_index(file);
    ASSERT_EQ(read.records, records);
    EXPECT_EQ(read.records.records.capacity(), records.size());
    EXPECT_EQ(read.records.keys.size(), key_bytes);
    EXPECT_EQ(read.records.keys.capacity(), key_bytes);
    EXPECT_EQ(read.records.faces.capacity(), faces);
}

TEST(FacesIndexPath, LiesInTheFacesFolderOfTheConfigurationFolder) {
    testing::ScopedEnv env("VELMORA_CONFIG_DIR", "/tmp/velmora-config-x");
    EXPECT_EQ(faces_index_path(), std::filesystem::path("/tmp/velmora-config-x/faces/index.bin"));
}

} // namespace
} // namespace velmora
