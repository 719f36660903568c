// The zip reader against libzip's answers, on archives written by Python's zipfile, by Info-ZIP's `zip`
// and by libzip: the same entries, names, sizes, links and bytes, and the same archives refused.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "media/archive.h"
#include "support/test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// One entry as either reader reports it, so the two listings can be compared field by field; a
// field keeps its default when a reader could not find it.
struct Listed {
    std::string name;
    std::uint64_t size = 0;
    // True when the entry's Unix mode marks a symbolic link; a link entry's bytes are then its
    // target path.
    bool link = false;
    // True only when reading stopped at the clean end of the entry; a failed open or a read error
    // leaves it false.
    bool readable = false;
    std::string bytes;
};

// opened is false when the archive itself was refused, and entries is then empty; otherwise
// entries follow the archive's index order, which expect_same_answers relies on to pair them up.
struct Listing {
    bool opened = false;
    std::vector<Listed> entries;
};

// Builds the reference listing with libzip, opened read-only and released with zip_discard so
// nothing is written back.
Listing with_libzip(const fs::path& path) {
    Listing out;
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!za)
        return out;
    out.opened = true;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        Listed e;
        zip_stat_t st;
        zip_stat_init(&st);
        // Asks for the raw name bytes and passes them through the reader's own decode_zip_name, so
        // any name difference comes from which bytes each library takes as the name, not from two
        // different decodings.
        if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) == 0 && st.name)
            e.name = decode_zip_name(st.name);
        e.size = st.size;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        // Only entries made on Unix carry a mode; its file-type bits sit in the upper 16 bits of
        // the external attributes, and 0120000 under the 0170000 mask means a symbolic link.
        if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX)
            e.link = ((attributes >> 16) & 0170000) == 0120000;
        if (zip_file_t* f = zip_fopen_index(za, index, 0)) {
            char buffer[65536];
            zip_int64_t got = 0;
            // zip_fread returns a positive count, 0 at the end, or -1 on an error such as a
            // checksum mismatch, so the last value tells a clean end from a failure.
            while ((got = zip_fread(f, buffer, sizeof buffer)) > 0)
                e.bytes.append(buffer, static_cast<std::size_t>(got));
            e.readable = got == 0;
            zip_fclose(f);
        }
        out.entries.push_back(std::move(e));
    }
    zip_discard(za);
    return out;
}

// Builds the same listing through ZipArchive, reading each entry in 64 KiB chunks until a zero
// count or an error.
Listing with_reader(const fs::path& path) {
    Listing out;
    auto archive = ZipArchive::open(path);
    if (!archive)
        return out;
    out.opened = true;
    for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
        Listed e;
        auto info = archive->entry(i);
        // A missing entry record fails the test, but the entry is still opened and listed so the
        // two entry counts stay comparable.
        EXPECT_TRUE(info) << i;
        if (info) {
            e.name = info->name;
            e.size = info->size;
            e.link = info->link;
        }
        if (auto reader = archive->open_entry(i)) {
            std::vector<char> buffer(65536);
            for (;;) {
                auto got = reader->read(buffer.data(), buffer.size());
                // An empty result is an error and a zero count is the end; both stop the loop, and
                // only the end marks the entry readable.
                if (!got || *got == 0) {
                    e.readable = got.has_value();
                    break;
                }
                e.bytes.append(buffer.data(), *got);
            }
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

// libzip is checked first against the expected outcome, so a failure there points at the fixture
// rather than the reader; after that the reader must agree on whether the archive opens, on the
// entry count and on each entry's fields.
void expect_same_answers(const fs::path& archive, bool opens = true) {
    SCOPED_TRACE(archive.filename().string());
    const Listing want = with_libzip(archive);
    const Listing got = with_reader(archive);
    ASSERT_EQ(want.opened, opens) << "libzip";
    ASSERT_EQ(got.opened, want.opened);
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (std::size_t i = 0; i < want.entries.size(); ++i) {
        SCOPED_TRACE(want.entries[i].name);
        EXPECT_EQ(got.entries[i].name, want.entries[i].name) << i;
        EXPECT_EQ(got.entries[i].size, want.entries[i].size) << i;
        EXPECT_EQ(got.entries[i].link, want.entries[i].link) << i;
        EXPECT_EQ(got.entries[i].readable, want.entries[i].readable) << i;
        if (want.entries[i].readable) { // what comes before an error depends on the reads' sizes
            EXPECT_EQ(got.entries[i].bytes, want.entries[i].bytes) << i;
        }
    }
}

// Looks the tool up with the shell's command -v and silences its output; a zero exit status means
// the tool is on the PATH.
bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Patches every occurrence of from in place, and the equal lengths keep every offset and size in
// the archive's records valid. A name stored in both its local and its central header changes in
// both places, and a marker that is missing fails the test.
void replace_all(std::string& bytes, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::size_t count = 0;
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
        ++count;
    }
    ASSERT_GT(count, 0u) << from;
}

// Archives written by Python's zipfile: the three methods, duplicate, long, odd and non-ASCII names,
// data descriptors (written to a stream that cannot seek), and ZIP64 records (the module's limits
// lowered so that a small archive needs them).
constexpr const char* kPythonWriter = R"PY(
import io, os, struct, sys, warnings, zipfile, zlib
warnings.simplefilter('ignore')
d = sys.argv[1]

def common(z):
    z.writestr('Takeout/Google Photos/été/ça.jpg', b'a' * 3000, zipfile.ZIP_DEFLATED)
    z.writestr('Takeout/Google Photos/P/IMG_1.jpg', b'stored', zipfile.ZIP_STORED)
    z.writestr('P/b.jpg', b'bz' * 5000, zipfile.ZIP_BZIP2)
    z.writestr('dup.jpg', b'first')
    z.writestr('dup.jpg', b'second', zipfile.ZIP_DEFLATED)
    z.writestr('L/' + 'l' * 300 + '.jpg', b'long')
    z.writestr('empty.jpg', b'')
    z.writestr('folder/', b'')
    z.writestr('a\\..\\evil.jpg', b'e')
    z.writestr(' sp ace .jpg ', b's')
    z.writestr('日本/写真.JPG', b'j' * 100, zipfile.ZIP_DEFLATED)
    z.writestr('emoji 😀.png', b'x')
    z.writestr('BadX.jpg', b'will be invalid UTF-8')
    z.writestr('NulX.jpg', b'will hold a NUL')
    z.writestr('CtlX.jpg', b'will hold a control character')

with zipfile.ZipFile(os.path.join(d, 'python.zip'), 'w') as z:
    common(z)

class Stream(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
    def seekable(self): return False
with open(os.path.join(d, 'python-stream.zip'), 'wb') as f:
    with zipfile.ZipFile(Stream(f), 'w', zipfile.ZIP_DEFLATED) as z:
        for name, data in [('dd/a.jpg', b'x' * 70000), ('dd/b.jpg', b''), ('dd/ç.jpg', bytes(range(256)) * 9)]:
            with z.open(name, 'w') as out:
                out.write(data)
        common(z)

# Unicode path fields (0x7075): taken only with version 1, the stored name's CRC and valid text.
def unicode_field(version, crc, text):
    return struct.pack('<HHBI', 0x7075, 5 + len(text), version, crc) + text
with zipfile.ZipFile(os.path.join(d, 'python-unicode.zip'), 'w') as z:
    for name, field in [('old1.jpg', unicode_field(1, zlib.crc32(b'old1.jpg'), 'été1.jpg'.encode())),
                        ('old2.jpg', unicode_field(1, zlib.crc32(b'other'), 'été2.jpg'.encode())),
                        ('old3.jpg', unicode_field(1, zlib.crc32(b'old3.jpg'), b'\xff3.jpg')),
                        ('old4.jpg', unicode_field(2, zlib.crc32(b'old4.jpg'), b'v2.jpg')),
                        ('old5.jpg', unicode_field(1, zlib.crc32(b'old5.jpg'), b'')),
                        ('old6.jpg', struct.pack('<HH', 0x5455, 1) + b'\x00' + unicode_field(1, zlib.crc32(b'old6.jpg'), b'six.jpg'))]:
        info = zipfile.ZipInfo(name)
        info.extra = field
        z.writestr(info, name.encode())

with zipfile.ZipFile(os.path.join(d, 'python-flagged.zip'), 'w') as z:
    z.writestr('é/one.jpg', b'1')
    z.writestr('é/XY.jpg', b'2')

zipfile.ZIP64_LIMIT = 100
zipfile.ZIP_FILECOUNT_LIMIT = 3
with zipfile.ZipFile(os.path.join(d, 'python-zip64.zip'), 'w') as z:
    z.writestr('small.jpg', b's')
    z.writestr('big-stored.jpg', b'S' * 5000, zipfile.ZIP_STORED)
    z.writestr('big-deflated.jpg', b'D' * 5000, zipfile.ZIP_DEFLATED)
    z.writestr('after.jpg', b'after the ZIP64 offsets')
    z.writestr('ü.jpg', b'u' * 200, zipfile.ZIP_BZIP2)
)PY";

// Each test has its own TempDir for scripts and archives; run fails the test when a shell command
// exits non-zero.
class ZipReaderTest : public ::testing::Test {
  protected:
    TempDir dir;

    void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
};

TEST_F(ZipReaderTest, PythonArchivesReadAsLibzipReadsThem) {
    if (!have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // The script writes all its archives into the directory passed as its argument.
    spit(dir / "writer.py", kPythonWriter);
    run("python3 '" + (dir / "writer.py").string() + "' '" + dir.path().string() + "'");
    for (const char* name : {"python.zip", "python-stream.zip"}) {
        // The placeholder names are overwritten with same-length bytes: an invalid UTF-8 byte, an
        // embedded NUL and a control character. Both readers must still agree on the result.
        std::string bytes = slurp(dir / name);
        replace_all(bytes, "BadX", "Bad\xFF");
        // The explicit length keeps the NUL; a plain literal would end the string before it.
        replace_all(bytes, "NulX", std::string("Nul\0", 4));
        replace_all(bytes, "CtlX", "Ctl\x01");
        spit(dir / name, bytes);
        expect_same_answers(dir / name);
    }
    // The script lowers zipfile's limits to 100 bytes and 3 entries, so this small archive needs
    // ZIP64 records.
    expect_same_answers(dir / "python-zip64.zip");
    expect_same_answers(dir / "python-unicode.zip");
    // The first entry takes its Unicode path field (version 1, matching CRC, valid text); the
    // second keeps its stored name because its field's CRC is taken over other bytes; the sixth
    // finds the field behind another extra field.
    const Listing unicode = with_reader(dir / "python-unicode.zip");
    ASSERT_EQ(unicode.entries.size(), 6u);
    EXPECT_EQ(unicode.entries[0].name, "\xC3\xA9t\xC3\xA9"
                                       "1.jpg");
    EXPECT_EQ(unicode.entries[1].name, "old2.jpg");
    EXPECT_EQ(unicode.entries[5].name, "six.jpg");
    {
        const std::string bytes = slurp(dir / "python-zip64.zip");
        ASSERT_NE(bytes.find("PK\x06\x06"), std::string::npos); // the ZIP64 end record is there
    }

    // Names flagged as UTF-8: a lenient two-byte sequence is accepted (and read as code page 437),
    // invalid bytes or a control character make the whole archive unreadable, for both readers.
    const std::string flagged = slurp(dir / "python-flagged.zip");
    // Each pair overwrites the bytes XY in a name flagged as UTF-8: valid UTF-8 for é, an overlong
    // two-byte NUL, two bytes never valid in UTF-8, a control character, and a three-byte sequence
    // cut after two bytes; the bool says whether libzip, and so the reader, must open the archive.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\xC3\xA9", true}, {"\xC0\x80", true}, {"\xFF\xFE", false}, {"a\x01", false}, {"\xE2\x82", false}};
    for (const auto& [bytes, opens] : cases) {
        std::string patched = flagged;
        replace_all(patched, "XY", bytes);
        spit(dir / "flagged.zip", patched);
        expect_same_answers(dir / "flagged.zip", opens);
    }
}

TEST_F(ZipReaderTest, InfoZipArchivesReadAsLibzipReadsThem) {
    if (!have("zip"))
        GTEST_SKIP() << "zip is not installed";
    // The source tree holds an empty folder, a UTF-8 name, a name that is not valid UTF-8, a
    // 300000-byte pseudo-random file, a long name and a symbolic link.
    const fs::path src = dir / "src";
    fs::create_directories(src / "sub" / "empty");
    spit(src / "plain.jpg", "plain");
    spit(src / "\xC3\xA9t\xC3\xA9.jpg", std::string(20000, 'e'));
    spit(src / "bad\xFF\x82.jpg", "invalid UTF-8 on the disk");
    spit(src / "sub" / "noise.bin", [] {
        std::string noise;
        // A linear congruential generator with a fixed seed gives the same bytes on every run; the
        // top byte of each state is taken because the low bits of such a generator repeat with
        // short periods.
        std::uint32_t x = 7;
        for (int i = 0; i < 300000; ++i) {
            x = x * 1103515245u + 12345u;
            noise.push_back(static_cast<char>(x >> 24));
        }
        return noise;
    }());
    spit(src / "sub" / ("long" + std::string(200, 'n') + ".jpg"), "long");
    fs::create_symlink("plain.jpg", src / "link.jpg");
    // Each zip runs inside src so names are stored relative to it; -y stores the link itself
    // rather than the file it points to.
    const std::string in_src = "cd '" + src.string() + "' && LC_ALL=C.UTF-8 ";
    run(in_src + "zip -q -r -y ../zip.zip .");
    // With - as the archive name, zip writes to standard output, which the shell redirects into
    // the file.
    run(in_src + "zip -q -r -y - . > ../zip-stream.zip");     // data descriptors
    run(in_src + "zip -q -r -y -fz ../zip-fz.zip .");         // ZIP64 records throughout
    run(in_src + "zip -q -r -y -Z bzip2 ../zip-bzip2.zip ."); // bzip2
    run(in_src + "zip -q -r -y -0 ../zip-stored.zip .");
    for (const char* name : {"zip.zip", "zip-stream.zip", "zip-fz.zip", "zip-bzip2.zip", "zip-stored.zip"})
        expect_same_answers(dir / name);
    // Besides matching libzip, the reader must report link.jpg as a link whose content is its
    // target path.
    const Listing listed = with_reader(dir / "zip.zip");
    bool link = false;
    for (const Listed& e : listed.entries)
        link |= e.link && e.name == "link.jpg" && e.bytes == "plain.jpg";
    EXPECT_TRUE(link);
}

// Damaged and hostile archives: both readers refuse the same ones, and bytes that do not match the
// record are an error at the end of the entry.
TEST_F(ZipReaderTest, DamagedArchivesAreRefusedAsLibzipRefusesThem) {
    // good.zip holds three 5000-byte entries written by libzip, and every damaged case is built
    // from its bytes.
    zip_t* za = zip_open((dir / "good.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(za, nullptr);
    const std::string data(5000, 'd');
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        zip_file_add(za, name, zip_source_buffer(za, data.data(), data.size(), 0), ZIP_FL_ENC_UTF_8);
    ASSERT_EQ(zip_close(za), 0);
    const std::string good = slurp(dir / "good.zip");
    // end is the last end-of-central-directory signature and cd the first central directory
    // header; the field offsets patched below count from these two positions.
    const std::size_t end = good.rfind("PK\x05\x06");
    const std::size_t cd = good.find("PK\x01\x02");
    ASSERT_NE(end, std::string::npos);
    ASSERT_NE(cd, std::string::npos);

    struct Case {
        const char* label;
        std::string bytes;
        bool opens;
    };
    // Overwrites bytes in a copy of good without changing its length, so only the targeted field
    // differs.
    const auto patched = [&](std::size_t at, const std::string& with) {
        std::string bytes = good;
        bytes.replace(at, with.size(), with);
        return bytes;
    };
    // Offsets follow the ZIP layout. From the end record, +4 is the disk number, +8 the two 16-bit
    // entry counts (this disk and total), +12 the directory size and +16 its offset. From a
    // central header, +28 is the name length and +30 the extra field length. good holds 3 entries,
    // so 4 is one too many and 2 one too few. The directory cut keeps only 20 bytes of the first
    // central header before the end record.
    const std::vector<Case> cases = {
        {"intact", good, true},
        {"not a zip", std::string(4000, 'x'), false},
        {"end record cut", good.substr(0, good.size() - 10), false},
        {"directory cut", good.substr(0, cd + 20) + good.substr(end), false},
        {"one more entry announced", patched(end + 8, std::string("\x04\x00\x04\x00", 4)), false},
        {"one entry fewer announced", patched(end + 8, std::string("\x02\x00\x02\x00", 4)), false},
        {"directory past the end record", patched(end + 16, std::string("\xF0\xFF\x00\x00", 4)), false},
        {"directory size too large", patched(end + 12, std::string("\xFF\xFF\xFF\x00", 4)), false},
        {"name longer than the directory", patched(cd + 28, std::string("\xFF\xFF", 2)), false},
        {"extra field longer than its room", patched(cd + 30, std::string("\x08\x00", 2)), false},
        {"second disk", patched(end + 4, std::string("\x01\x00", 2)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        spit(dir / "case.zip", c.bytes);
        expect_same_answers(dir / "case.zip", c.opens);
    }
    // An empty file is an empty archive; a folder is no archive.
    spit(dir / "empty.zip", "");
    // An empty file opens as an archive with no entries, while a directory path must fail to open.
    auto empty = ZipArchive::open(dir / "empty.zip");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->entry_count(), 0u);
    EXPECT_FALSE(ZipArchive::open(dir.path()));
}

// A ZIP64 end record that claims more entries than its directory can hold is refused before any
// memory is set aside for them; so is one that points outside the file.
TEST_F(ZipReaderTest, Zip64RecordsAreCheckedAgainstTheFile) {
    if (!have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    spit(dir / "writer.py", kPythonWriter);
    run("python3 '" + (dir / "writer.py").string() + "' '" + dir.path().string() + "'");
    const std::string good = slurp(dir / "python-zip64.zip");
    // end64 is the ZIP64 end record and locator the record that points to it; each case puts 10^12
    // into an 8-byte field and keeps the file's length.
    const std::size_t end64 = good.rfind("PK\x06\x06");
    const std::size_t locator = good.rfind("PK\x06\x07");
    ASSERT_NE(end64, std::string::npos);
    ASSERT_NE(locator, std::string::npos);
    const std::string huge("\x00\x10\xA5\xD4\xE8\x00\x00\x00", 8); // 10^12
    // In the ZIP64 end record the two 8-byte entry counts sit at +24 and +32 and the directory
    // offset at +48; in the locator, the end record's offset sits at +8.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"entry count", good.substr(0, end64 + 24) + huge + huge + good.substr(end64 + 40)},
        {"directory offset", good.substr(0, end64 + 48) + huge + good.substr(end64 + 56)},
        {"end record offset", good.substr(0, locator + 8) + huge + good.substr(locator + 16)},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        ASSERT_EQ(bytes.size(), good.size());
        spit(dir / "case.zip", bytes);
        // Every case must be refused by libzip and by the reader alike.
        expect_same_answers(dir / "case.zip", false);
    }
}

TEST_F(ZipReaderTest, DataThatDisagreesWithTheRecordIsAnError) {
    // a.zip holds two copies of the same 3000 bytes: s.jpg stored and d.jpg under libzip's default
    // compression.
    zip_t* za = zip_open((dir / "a.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(za, nullptr);
    const std::string data(3000, 'q');
    const zip_int64_t stored =
        zip_file_add(za, "s.jpg", zip_source_buffer(za, data.data(), data.size(), 0), 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(stored), ZIP_CM_STORE, 0);
    zip_file_add(za, "d.jpg", zip_source_buffer(za, data.data(), data.size(), 0), 0);
    ASSERT_EQ(zip_close(za), 0);
    const std::string good = slurp(dir / "a.zip");
    // The first match is the stored entry's raw data, since that entry was added first.
    const std::size_t at = good.find(data);
    ASSERT_NE(at, std::string::npos);
    std::string damaged = good;
    damaged[at + 100] = 'r'; // the stored entry's bytes
    // Takes the byte just past d.jpg's name in its local header; the search starts after the
    // stored data so the first copy of the name found is that local one.
    const std::size_t deflated = good.find("d.jpg", at + data.size()) + 5;
    std::string cut = good;
    // XOR with 0x55 always changes the byte.
    cut[deflated] = static_cast<char>(cut[deflated] ^ 0x55); // the deflated stream's first block
    for (const auto& [label, bytes] :
         std::vector<std::pair<const char*, std::string>>{{"stored", damaged}, {"deflated", cut}}) {
        SCOPED_TRACE(label);
        spit(dir / "case.zip", bytes);
        expect_same_answers(dir / "case.zip");
        const Listing listed = with_reader(dir / "case.zip");
        ASSERT_EQ(listed.entries.size(), 2u);
        // Both cases still open and list two entries; only the damaged one, index 0 for stored and
        // 1 for deflated, must fail to read to its end.
        EXPECT_FALSE(listed.entries[label == std::string("stored") ? 0 : 1].readable);
    }
}

} // namespace
} // namespace velmora
