/*
 * Reads ZIP archives. ZipArchive::open opens a regular file, finds the end record among the file's
 * last bytes, and reads the central directory into one shared, read-only list of entries with
 * UTF-8 names. The ZIP64 form is used when its locator is present. read_directory tries end
 * records from the end backwards; read_directory_at reads one directory record by record through
 * read_record. open_entry checks the entry's local header and builds a ZipEntryStream.
 * ZipEntryReader::read pulls bytes through produce, refill and read_at, stored or through zlib or
 * bzip2, and checks the length and CRC at the end. The archive and every open entry share one
 * ZipArchiveFile, its descriptor and its single read buffer.
 */
#include "media/archive.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velmora {

// Bytes that are valid UTF-8 are kept as they are; any other name is read as code page 437, the
// same choice read_record makes for each directory name.
std::string decode_zip_name(std::string_view raw) {
    if (is_valid_utf8(raw))
        return std::string(raw);
    return decode_cp437(raw);
}

namespace {

// Signatures that open each kind of record, compared with get32 of the record's first four bytes.
constexpr std::uint32_t kLocalMagic = 0x04034b50;
constexpr std::uint32_t kCentralMagic = 0x02014b50;
constexpr std::uint32_t kEndMagic = 0x06054b50;
constexpr std::uint32_t kEnd64Magic = 0x06064b50;
constexpr std::uint32_t kLocator64Magic = 0x07064b50;
// Lengths of each record's fixed part, before any name, extra field or comment.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The end record, its comment (at most 65,535 bytes) and the ZIP64 locator before it.
constexpr std::size_t kTailSize = 65535 + kEndSize + kLocatorSize;
// A 32-bit size, compressed size or offset equal to kMax32 means the real value is in the ZIP64
// extra field, as read_record reads it.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodBzip2 = 12;
// An entry with kMethodAes holds its real method in the kFieldAes extra field; read_record swaps
// it in.
constexpr std::uint16_t kMethodAes = 99;
constexpr std::uint16_t kFieldZip64 = 0x0001;
constexpr std::uint16_t kFieldUnicodeName = 0x7075;
constexpr std::uint16_t kFieldAes = 0x9901;
// Upper bound of a compressed entry's input buffer; an entry with fewer compressed bytes gets a
// buffer of that size.
constexpr std::size_t kInputBuffer = 64 * 1024;
// A directory record with the longest name, extra fields and comment.
constexpr std::size_t kLargestRecord = kCentralSize + 3 * 65535;
// Larger than kLargestRecord (196,651 bytes), so one window read always holds the next directory
// record whole.
constexpr std::size_t kDirectoryWindow = 1024 * 1024;

// Little-endian reads of 2, 4 and 8 bytes; the caller must make sure that many bytes are there.
std::uint16_t get16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

// Each error text is given in French and English; msg picks one.
std::string not_zip_text() {
    return msg("Ce n'est pas une archive zip", "Not a zip archive");
}
std::string inconsistent_text() {
    return msg("Archive zip incohérente", "Zip archive inconsistent");
}
std::string multi_disk_text() {
    return msg("Les archives zip en plusieurs parties ne sont pas prises en charge",
               "Multi-disk zip archives not supported");
}
std::string short_file_text() {
    return msg("Fin de fichier prématurée", "Premature end of file");
}

// How a stored name or comment reads: plain ASCII, UTF-8, or anything else (taken as code page 437).
// Lenient on purpose, as zip writers are: a lead byte followed by the right count of continuation
// bytes is UTF-8; control characters other than tab and line ends are not text.
enum class NameText { ascii, utf8, other };

// kind only moves from ascii to utf8, or the scan returns other. Example: "é" as C3 A9 gives utf8,
// while a lone E9 followed by "t" gives other, since E9 asks for two continuation bytes. A byte
// 80–BF as a lead, F8 and above, or a control byte other than tab, CR and LF gives other.
NameText classify_name(std::string_view s) {
    NameText kind = NameText::ascii;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t')
            continue;
        kind = NameText::utf8;
        std::size_t extra = 0;
        if ((c & 0xE0) == 0xC0)
            extra = 1;
        else if ((c & 0xF0) == 0xE0)
            extra = 2;
        else if ((c & 0xF8) == 0xF0)
            extra = 3;
        else
            return NameText::other;
        // The last continuation byte must lie inside the string, so i + extra must stay below the
        // size.
        if (i + extra >= s.size())
            return NameText::other;
        for (std::size_t j = 1; j <= extra; ++j)
            if ((static_cast<unsigned char>(s[i + j]) & 0xC0) != 0x80)
                return NameText::other;
        i += extra;
    }
    return kind;
}

// The first extra field of that id among `fields`, or nothing.
std::optional<std::string_view> extra_field(std::string_view fields, std::uint16_t id) {
    std::size_t at = 0;
    // Each field is a 16-bit id, a 16-bit length and that many bytes. The walk stops when fewer
    // than four bytes remain; a field whose length runs past the end ends the search with nothing.
    while (fields.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(fields.data() + at);
        const std::uint16_t field = get16(p);
        const std::size_t length = get16(p + 2);
        if (length > fields.size() - at - 4)
            return std::nullopt;
        if (field == id)
            return fields.substr(at + 4, length);
        at += 4 + length;
    }
    return std::nullopt;
}

// The extra fields are whole records, possibly followed by up to three zero bytes of padding.
bool extra_fields_valid(std::string_view fields) {
    std::size_t at = 0;
    while (fields.size() - at >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(fields.data() + at);
        const std::size_t length = get16(p + 2);
        if (length > fields.size() - at - 4)
            return false;
        at += 4 + length;
    }
    // The bytes after the last whole field are fewer than four and must all be zero: a tail of 00
    // 00 passes, 01 00 fails.
    return std::all_of(fields.begin() + static_cast<std::ptrdiff_t>(at), fields.end(),
                       [](char c) { return c == 0; });
}

// CRC-32 through zlib, the same check the Unicode path field holds for the stored name.
std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

} // namespace

// One entry as the central directory records it.
struct ZipRecord {
    std::uint64_t name_at = 0; // the decoded name's place in ZipDirectory::names
    std::uint32_t name_length = 0;
    // Set only for a symbolic link recorded by a Unix host (see read_record).
    bool link = false;
    // The uncompressed size, after any ZIP64 value replaced the saturated short form;
    // ZipEntryReader checks the delivered bytes against it.
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    std::uint64_t offset = 0; // of the local header
    std::uint32_t crc = 0;
    // The compression method, already taken from the AES field when the entry used kMethodAes.
    std::uint16_t method = 0;
    bool encrypted = false;
};

struct ZipDirectory {
    std::vector<ZipRecord> entries;
    std::string names; // every entry's decoded name, one after the other

    // A view into names; it stays valid while this directory lives and names is not appended to.
    std::string_view name(const ZipRecord& record) const {
        return std::string_view(names).substr(static_cast<std::size_t>(record.name_at), record.name_length);
    }
};

// The archive's file behind a read buffer of its own: small reads (headers, compressed data, small
// entries) are answered from a window of kArchiveBuffer bytes, read with one call; reads of a whole
// buffer or more go straight to the caller's memory.
struct ZipArchiveFile {
    // Owned: the destructor closes it, which is why copying is deleted.
    int fd = -1;
    std::uint64_t size = 0;
    // Sized by ZipArchive::open; buffer_start and buffer_length give the file range it holds, with
    // length 0 meaning none.
    std::vector<char> buffer;
    std::uint64_t buffer_start = 0;
    std::size_t buffer_length = 0;

    ZipArchiveFile() = default;
    ZipArchiveFile(const ZipArchiveFile&) = delete;
    ZipArchiveFile& operator=(const ZipArchiveFile&) = delete;
    ~ZipArchiveFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {

// Reads `length` bytes at `position` straight from the file; fewer only at the end of the file.
Result<std::size_t> read_direct(const ZipArchiveFile& f, std::uint64_t position, char* out,
                                std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        // pread leaves the file offset alone, so each read stands on its own position. EINTR
        // restarts the same read; a return of 0 is the end of the file and ends the loop with
        // fewer bytes.
        const ssize_t got = ::pread(f.fd, out + done, length - done, static_cast<off_t>(position + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(msgf("Erreur de lecture : {}", "Read error: {}", os_error_text(errno)));
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Reads through the file's buffer; fewer bytes than asked only at the end of the file.
Result<std::size_t> read_at(ZipArchiveFile& f, std::uint64_t position, char* out, std::size_t length) {
    std::size_t done = 0;
    // Reading stops at the size known at open, so a read past it answers fewer bytes without
    // another call.
    while (done < length && position < f.size) {
        if (position >= f.buffer_start && position < f.buffer_start + f.buffer_length) {
            const auto at = static_cast<std::size_t>(position - f.buffer_start);
            const std::size_t n = std::min(length - done, f.buffer_length - at);
            std::memcpy(out + done, f.buffer.data() + at, n);
            position += n;
            done += n;
            continue;
        }
        // When what is left fills the buffer or more, copying through it gains nothing, so the
        // rest goes straight to out and ends the read.
        if (length - done >= f.buffer.size()) {
            ASSIGN_OR_RETURN(std::size_t got, read_direct(f, position, out + done, length - done));
            return done + got;
        }
        // Cleared before the read: read_direct writes into the buffer even when it then fails, and
        // the old range must not answer from those bytes.
        f.buffer_length = 0;
        ASSIGN_OR_RETURN(std::size_t got, read_direct(f, position, f.buffer.data(), f.buffer.size()));
        if (got == 0)
            break;
        f.buffer_start = position;
        f.buffer_length = got;
    }
    return done;
}

// Reads exactly `length` bytes at `position`.
Result<void> read_exact(ZipArchiveFile& f, std::uint64_t position, char* out, std::size_t length) {
    // Goes straight to the file, past the buffer; the tail, the ZIP64 end record and each
    // directory window are read this way.
    ASSIGN_OR_RETURN(std::size_t got, read_direct(f, position, out, length));
    if (got != length)
        return fail(short_file_text());
    return {};
}

// Reads one central directory record at the start of `cd`; its length, or the error that makes the
// archive unreadable.
Result<std::size_t> read_record(std::string_view cd, ZipRecord& record, std::string& raw,
                                std::string& names) {
    if (cd.size() < kCentralSize)
        return fail(not_zip_text());
    const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
    if (get32(p) != kCentralMagic)
        return fail(not_zip_text());
    // Fields of the fixed part, by offset: version made by, flags, method, CRC, the 32-bit
    // compressed and uncompressed sizes, the three variable lengths, the start disk, the external
    // attributes and the local header offset.
    const std::uint16_t made_by = get16(p + 4);
    const std::uint16_t flags = get16(p + 8);
    std::uint16_t method = get16(p + 10);
    const std::uint32_t crc = get32(p + 16);
    std::uint64_t compressed = get32(p + 20);
    std::uint64_t size = get32(p + 24);
    const std::size_t name_length = get16(p + 28);
    const std::size_t extra_length = get16(p + 30);
    const std::size_t comment_length = get16(p + 32);
    const std::uint16_t disk = get16(p + 34);
    const std::uint32_t attributes = get32(p + 38);
    std::uint64_t offset = get32(p + 42);
    // variable is at most 3 × 65,535, so a record is never longer than kLargestRecord.
    const std::size_t variable = name_length + extra_length + comment_length;
    if (cd.size() - kCentralSize < variable)
        return fail(inconsistent_text());

    // A NUL inside a stored name reads as a space.
    raw.assign(cd.substr(kCentralSize, name_length));
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    const std::string_view extra = cd.substr(kCentralSize + name_length, extra_length);
    const std::string_view comment = cd.substr(kCentralSize + name_length + extra_length, comment_length);
    // With the UTF-8 flag set, a name or comment that is neither ASCII nor UTF-8 makes the whole
    // archive unreadable, not only this entry.
    if ((flags & kFlagUtf8) &&
        (classify_name(raw) == NameText::other || classify_name(comment) == NameText::other))
        return fail(inconsistent_text());
    if (!extra_fields_valid(extra))
        return fail(inconsistent_text());

    // The Unicode path field names the entry in UTF-8 when it was written for this very name.
    if (const auto unicode = extra_field(extra, kFieldUnicodeName);
        unicode && unicode->size() >= 5 && (*unicode)[0] == 1) {
        // Layout: a version byte that must be 1, the CRC-32 of the stored name, then the UTF-8
        // name. A CRC that differs from raw's leaves the stored name in place.
        const auto* u = reinterpret_cast<const unsigned char*>(unicode->data());
        const std::string_view text = unicode->substr(5);
        if (get32(u + 1) == crc_of(raw) && !text.empty() && classify_name(text) != NameText::other)
            raw.assign(text);
    }

    // Example: with only the offset saturated, the ZIP64 field must be exactly 8 bytes; with size,
    // compressed size and offset saturated it is 24 bytes, in that order.
    if (size == kMax32 || compressed == kMax32 || offset == kMax32) {
        const auto zip64 = extra_field(extra, kFieldZip64);
        if (!zip64)
            return fail(inconsistent_text());
        // Only the fields whose short form is saturated are there, in this order, and nothing else.
        const auto* z = reinterpret_cast<const unsigned char*>(zip64->data());
        std::size_t at = 0;
        bool short_field = false;
        // Once a field is too short, short_field sticks and every later take answers 0; the check
        // after the takes turns that into the error.
        const auto take = [&](std::size_t width) -> std::uint64_t {
            if (short_field || zip64->size() - at < width) {
                short_field = true;
                return 0;
            }
            const std::uint64_t value = width == 8 ? get64(z + at) : get32(z + at);
            at += width;
            return value;
        };
        if (size == kMax32)
            size = take(8);
        if (compressed == kMax32)
            compressed = take(8);
        if (offset == kMax32)
            offset = take(8);
        // The start disk's 4 bytes are there only when its 16-bit form is saturated; they are
        // skipped, not kept.
        if (disk == 0xFFFF)
            take(4);
        if (short_field || at != zip64->size())
            return fail(inconsistent_text());
    }
    // An offset above the signed 64-bit maximum could not become the off_t position that pread
    // takes.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(inconsistent_text());

    bool encrypted = (flags & kFlagEncrypted) != 0;
    if (method == kMethodAes) {
        const auto aes = extra_field(extra, kFieldAes);
        if (!aes || aes->size() < 7)
            return fail(inconsistent_text());
        const auto* a = reinterpret_cast<const unsigned char*>(aes->data());
        const std::uint16_t version = get16(a);
        // A bad version, vendor or strength byte answers "not supported" before the length is
        // checked, so only a field of the right kind but the wrong length reads as inconsistent.
        if ((version != 1 && version != 2) || a[2] != 'A' || a[3] != 'E' || a[4] < 1 || a[4] > 3)
            return fail(msg("Méthode de chiffrement non prise en charge", "Encryption method not supported"));
        if (aes->size() != 7)
            return fail(inconsistent_text());
        // The real compression method is the field's last two bytes; open_entry still refuses the
        // entry because it is encrypted.
        method = get16(a + 5);
        encrypted = true;
    }

    // Names are stored as UTF-8, and decoding a non-UTF-8 name from code page 437 can make it
    // longer than raw, which is why name_length is measured after the append.
    record.name_at = names.size();
    if (is_valid_utf8(raw))
        names += raw;
    else
        names += decode_cp437(raw);
    record.name_length = static_cast<std::uint32_t>(names.size() - record.name_at);
    record.size = size;
    // A link when the host byte of made-by is 3 (Unix) and the file type bits of the mode, in the
    // attributes' upper 16 bits, are those of a symbolic link.
    record.link = (made_by >> 8) == 3 && ((attributes >> 16) & 0170000) == 0120000;
    record.compressed = compressed;
    record.offset = offset;
    record.crc = crc;
    record.method = method;
    record.encrypted = encrypted;
    return kCentralSize + variable;
}

// Reads the directory that the end record at `end` (an offset into `tail`) describes.
Result<ZipDirectory> read_directory_at(ZipArchiveFile& f, std::string_view tail, std::uint64_t tail_start,
                                       std::size_t end) {
    const auto* e = reinterpret_cast<const unsigned char*>(tail.data() + end);
    if (tail.size() - end < kEndSize)
        return fail(inconsistent_text());
    // get32 at +4 takes both 16-bit disk numbers at once, this disk and the directory's start
    // disk; either being non-zero means a multi-disk archive.
    if (get32(e + 4) != 0)
        return fail(multi_disk_text());
    std::uint64_t count = get16(e + 10);
    if (count != get16(e + 8))
        return fail(not_zip_text());
    std::uint64_t cd_size = get32(e + 12);
    std::uint64_t cd_offset = get32(e + 16);
    const std::uint64_t end_offset = tail_start + end;
    // Without ZIP64 the directory must end before the end record; the ZIP64 branch moves this
    // limit to its own end record.
    std::uint64_t cd_limit = end_offset;

    const bool zip64 = end >= kLocatorSize && get32(e - kLocatorSize) == kLocator64Magic;
    if (zip64) {
        const unsigned char* locator = e - kLocatorSize;
        const std::uint64_t end64 = get64(locator + 8);
        const std::uint64_t locator_offset = end_offset - kLocatorSize;
        // The ZIP64 end record must fit whole before the locator: end64 + 56 ≤ locator offset. The
        // subtraction runs only once end64 ≤ locator_offset is known, so it cannot wrap.
        if (end64 > locator_offset || locator_offset - end64 < kEnd64Size)
            return fail(inconsistent_text());
        std::array<char, kEnd64Size> record{};
        // When end64 lies at or past tail_start, all 56 bytes are in tail, since they end before
        // the locator; otherwise one exact read fetches them.
        if (end64 >= tail_start)
            std::memcpy(record.data(), tail.data() + (end64 - tail_start), kEnd64Size);
        else
            RETURN_IF_ERROR(read_exact(f, end64, record.data(), kEnd64Size));
        const auto* r = reinterpret_cast<const unsigned char*>(record.data());
        if (get32(r) != kEnd64Magic)
            return fail(inconsistent_text());
        if (get32(locator + 4) != 0 || get32(r + 16) != 0 || get32(r + 20) != 0)
            return fail(multi_disk_text());
        count = get64(r + 32);
        if (count != get64(r + 24))
            return fail(multi_disk_text());
        cd_size = get64(r + 40);
        cd_offset = get64(r + 48);
        cd_limit = end64;
    }
    // cd_size is compared with cd_limit − cd_offset rather than added to cd_offset, so huge values
    // cannot wrap.
    if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset)
        return fail(inconsistent_text());
    // Each record takes at least 46 bytes, so a ZIP64 count above cd_size / 46 cannot hold;
    // without ZIP64 the count may be a remainder modulo 65,536, so it is not checked here.
    if (zip64 && count > cd_size / kCentralSize)
        return fail(inconsistent_text());
    if (cd_size > kMaxZipDirectory)
        return fail(
            msg("Le répertoire de l'archive zip est trop grand", "The zip archive's directory is too large"));

    // The directory is read through a window of kDirectoryWindow bytes that always holds the next
    // record whole (or the rest of the directory), unless the end record's read already holds it.
    std::vector<char> window;
    std::string_view view; // the directory's bytes from `view_start` on, as far as read
    std::uint64_t view_start = 0;
    // A directory that starts inside tail also ends there, before cd_limit, so view then holds all
    // of it and no window read happens.
    if (cd_offset >= tail_start)
        view =
            tail.substr(static_cast<std::size_t>(cd_offset - tail_start), static_cast<std::size_t>(cd_size));

    ZipDirectory directory;
    directory.entries.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, cd_size / kCentralSize)));
    directory.names.reserve(static_cast<std::size_t>(cd_size)); // the names are most of the directory
    std::string raw;
    std::uint64_t at = 0;
    std::uint64_t records = 0;
    while (at < cd_size) {
        if (records == count) {
            // Writers that avoid ZIP64 record the count modulo 65,536: read on while records follow.
            if (zip64 || cd_size - at < kCentralSize)
                break;
            // Example: 70,000 entries written without ZIP64 record a count of 4,464. When record
            // 4,464 is read and bytes remain, count becomes 70,000 and reading goes on.
            count += 0x10000;
        }
        const std::uint64_t need = std::min<std::uint64_t>(cd_size - at, kLargestRecord);
        if (at + need > view_start + view.size()) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(cd_size - at, kDirectoryWindow));
            window.resize(kDirectoryWindow);
            // The window starts at the record to be read, so a record of at most kLargestRecord
            // bytes fits in one read.
            RETURN_IF_ERROR(read_exact(f, cd_offset + at, window.data(), length));
            view = std::string_view(window.data(), length);
            view_start = at;
        }
        ZipRecord record;
        ASSIGN_OR_RETURN(std::size_t length,
                         read_record(view.substr(static_cast<std::size_t>(at - view_start)), record, raw,
                                     directory.names));
        directory.entries.push_back(std::move(record));
        at += length;
        ++records;
    }
    // A count raised past the records actually present, or a directory not used to its last byte,
    // fails here.
    if (records != count || at != cd_size)
        return fail(inconsistent_text());
    return directory;
}

Result<ZipDirectory> read_directory(ZipArchiveFile& f) {
    if (f.size == 0)
        return ZipDirectory{}; // an empty file is an empty archive
    if (f.size < kEndSize)
        return fail(not_zip_text());
    const auto tail_length = static_cast<std::size_t>(std::min<std::uint64_t>(f.size, kTailSize));
    const std::uint64_t tail_start = f.size - tail_length;
    std::string tail(tail_length, '\0');
    RETURN_IF_ERROR(read_exact(f, tail_start, tail.data(), tail.size()));
    // The end record nearest the end of the file whose directory reads whole; the first error met
    // otherwise.
    std::optional<Error> first_error;
    // end starts at tail_length − 22, the last place an end record fits, and counts down to 0. A
    // comment that holds the end signature is therefore tried first, fails, and the real end
    // record before it is found next.
    for (std::size_t end = tail_length - kEndSize + 1; end-- > 0;) {
        if (get32(reinterpret_cast<const unsigned char*>(tail.data() + end)) != kEndMagic)
            continue;
        auto directory = read_directory_at(f, tail, tail_start, end);
        if (directory)
            return directory;
        if (!first_error)
            first_error = directory.error();
    }
    if (first_error)
        return tl::unexpected(*first_error);
    return fail(not_zip_text());
}

} // namespace

// The state of one entry being read: where its compressed bytes are, the decoder, the check values.
struct ZipEntryStream {
    // Shared with the ZipArchive and other open entries, so the file and its one read buffer
    // outlive the archive object while a reader is open.
    std::shared_ptr<ZipArchiveFile> file;
    std::uint64_t next = 0;            // file position of the next compressed byte
    std::uint64_t compressed_left = 0; // compressed bytes not yet taken
    // The uncompressed size from the directory; delivered counts the bytes handed to the caller,
    // and crc is computed over those bytes.
    std::uint64_t announced = 0;
    std::uint64_t delivered = 0;
    std::uint32_t expected_crc = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = kMethodStore;
    bool ended = false; // the decoder reached the end of the data
    // Compressed bytes waiting for the decoder; left empty for a stored entry.
    std::vector<char> input;
    z_stream zlib{};
    // These flags let the destructor end only a decoder that was initialised.
    bool zlib_open = false;
    bz_stream bzip{};
    bool bzip_open = false;

    ZipEntryStream() = default;
    ZipEntryStream(const ZipEntryStream&) = delete;
    ZipEntryStream& operator=(const ZipEntryStream&) = delete;
    ~ZipEntryStream() {
        if (zlib_open)
            inflateEnd(&zlib);
        if (bzip_open)
            BZ2_bzDecompressEnd(&bzip);
    }

    // Moves the next compressed bytes into `input`; the count (0 once none is left).
    Result<std::size_t> refill() {
        // Reads through the file's buffer, at most one input's worth, and a short read means the
        // file ended before the entry's compressed bytes did.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(compressed_left, input.size()));
        if (n == 0)
            return std::size_t{0};
        ASSIGN_OR_RETURN(std::size_t got, read_at(*file, next, input.data(), n));
        if (got != n)
            return fail(short_file_text());
        next += n;
        compressed_left -= n;
        return n;
    }

    // Up to `size` uncompressed bytes; 0 at the end of the data.
    Result<std::size_t> produce(char* out, std::size_t size) {
        // A stored entry's bytes are its content: they are copied straight to out through the file
        // buffer, with no decoder.
        if (method == kMethodStore) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(compressed_left, size));
            if (n == 0)
                return std::size_t{0};
            ASSIGN_OR_RETURN(std::size_t got, read_at(*file, next, out, n));
            if (got != n)
                return fail(short_file_text());
            next += n;
            compressed_left -= n;
            return n;
        }
        while (!ended) {
            unsigned available = method == kMethodDeflate ? zlib.avail_in : bzip.avail_in;
            // The input is refilled only once the decoder has used all of it; bytes not yet taken
            // stay in input and are offered again.
            if (available == 0 && compressed_left > 0) {
                ASSIGN_OR_RETURN(std::size_t filled, refill());
                available = static_cast<unsigned>(filled);
                if (method == kMethodDeflate) {
                    zlib.next_in = reinterpret_cast<Bytef*>(input.data());
                    zlib.avail_in = available;
                } else {
                    bzip.next_in = input.data();
                    bzip.avail_in = available;
                }
            }
            // With no input left, the decoder may still hold output that an earlier small read left.
            const std::size_t ask = std::min<std::size_t>(size, std::numeric_limits<unsigned>::max());
            std::size_t produced = 0;
            bool damaged = false;
            if (method == kMethodDeflate) {
                zlib.next_out = reinterpret_cast<Bytef*>(out);
                zlib.avail_out = static_cast<uInt>(ask);
                const int code = inflate(&zlib, Z_NO_FLUSH);
                produced = ask - zlib.avail_out;
                ended = code == Z_STREAM_END;
                // Z_BUF_ERROR only says no progress was possible in this call; the checks below
                // tell an early end from damage.
                damaged = code != Z_OK && code != Z_BUF_ERROR && code != Z_STREAM_END;
            } else {
                bzip.next_out = out;
                bzip.avail_out = static_cast<unsigned>(ask);
                const int code = BZ2_bzDecompress(&bzip);
                produced = ask - bzip.avail_out;
                ended = code == BZ_STREAM_END;
                damaged = code != BZ_OK && code != BZ_STREAM_END;
            }
            if (damaged)
                return fail(msgf("Données compressées endommagées ({})", "Damaged compressed data ({})",
                                 method == kMethodDeflate && zlib.msg ? zlib.msg : "bzip2"));
            if (produced > 0)
                return produced;
            const unsigned left_in = method == kMethodDeflate ? zlib.avail_in : bzip.avail_in;
            // No output, no input given and none left in the file, yet no end of stream: the data
            // is cut short.
            if (!ended && available == 0 && compressed_left == 0)
                return fail(
                    msg("Les données compressées s'arrêtent trop tôt", "The compressed data ends too soon"));
            // Input was offered, none was taken and nothing came out: the decoder is stuck, which
            // reads as damage. Otherwise the loop goes on, as when the decoder took only header
            // bytes.
            if (!ended && left_in == available && available > 0)
                return fail(msg("Données compressées endommagées", "Damaged compressed data"));
        }
        return std::size_t{0};
    }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<ZipEntryStream> stream) : m_stream(std::move(stream)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t size) {
    // A moved-from reader has no stream.
    if (!m_stream)
        return fail("entry closed");
    ZipEntryStream& s = *m_stream;
    if (size == 0)
        return std::size_t{0};
    // Ask for one byte beyond what is announced, so that an entry that runs on is caught.
    const std::uint64_t left = s.announced - s.delivered;
    char extra = 0;
    // Example: with 10 announced and 10 delivered, one byte is asked into extra. If the decoder
    // still gives one, the entry runs on and read fails; if it gives none, the end checks below
    // run.
    char* target = left == 0 ? &extra : buffer;
    // Otherwise the read is capped to what is left, so delivered never passes announced.
    const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(size, left == 0 ? 1 : left));
    ASSIGN_OR_RETURN(std::size_t got, s.produce(target, ask));
    if (got > 0) {
        if (left == 0)
            return fail(msg("L'entrée dépasse la taille annoncée par l'archive",
                            "The entry is longer than the archive announces"));
        s.crc = static_cast<std::uint32_t>(
            ::crc32(s.crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got)));
        s.delivered += got;
        return got;
    }
    // At the end of the data, the count and the running CRC must both match the directory; an
    // entry shorter than announced reads as inconsistent.
    if (s.delivered != s.announced)
        return fail(inconsistent_text());
    if (s.crc != s.expected_crc)
        return fail(msg("Erreur de CRC", "CRC error"));
    return std::size_t{0};
}

ZipArchive::ZipArchive(std::shared_ptr<ZipArchiveFile> file, std::shared_ptr<const ZipDirectory> directory)
    : m_file(std::move(file)), m_directory(std::move(directory)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
    // A FIFO, a folder or a device by that name is refused at once, never waited for.
    ASSIGN_OR_RETURN(OpenFile opened, open_regular_fd(path));
    auto file = std::make_shared<ZipArchiveFile>();
    file->size = opened.size;
    file->fd = opened.fd.release();
    file->buffer.resize(kArchiveBuffer);
    ASSIGN_OR_RETURN(ZipDirectory directory, read_directory(*file));
    return ZipArchive(std::move(file), std::make_shared<const ZipDirectory>(std::move(directory)));
}

// 0 for a moved-from archive, which has no directory.
std::uint64_t ZipArchive::entry_count() const {
    return m_directory ? m_directory->entries.size() : 0;
}

Result<ZipEntryInfo> ZipArchive::entry(std::uint64_t index) const {
    if (!m_directory || index >= m_directory->entries.size())
        return fail(msg("Argument invalide", "Invalid argument"));
    const ZipRecord& record = m_directory->entries[static_cast<std::size_t>(index)];
    return ZipEntryInfo{std::string(m_directory->name(record)), record.size, record.link};
}

// index must be below entry_count(); unlike entry(), these two accessors check nothing.
std::string_view ZipArchive::entry_name(std::uint64_t index) const {
    return m_directory->name(m_directory->entries[static_cast<std::size_t>(index)]);
}

std::uint64_t ZipArchive::entry_size(std::uint64_t index) const {
    return m_directory->entries[static_cast<std::size_t>(index)].size;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) const {
    if (!m_directory || index >= m_directory->entries.size())
        return fail(msg("Argument invalide", "Invalid argument"));
    const ZipRecord& record = m_directory->entries[static_cast<std::size_t>(index)];
    if (record.encrypted)
        return fail(msg("Entrée chiffrée : aucun mot de passe fourni", "No password provided"));
    // record.method is already the inner method for AES entries, but those stopped at the check
    // above.
    if (record.method != kMethodStore && record.method != kMethodDeflate && record.method != kMethodBzip2)
        return fail(msg("Méthode de compression non prise en charge", "Compression method not supported"));

    std::array<char, kLocalSize> header{};
    ASSIGN_OR_RETURN(std::size_t got, read_at(*m_file, record.offset, header.data(), header.size()));
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (got != header.size() || get32(h) != kLocalMagic)
        return fail(msg("En-tête local endommagé", "Damaged local header"));
    // The local header's own name and extra lengths, which may differ from the directory's, place
    // the data at offset + 30 + both lengths.
    const std::uint64_t data = record.offset + kLocalSize + get16(h + 26) + get16(h + 28);
    // Written as a subtraction from the file size, so a huge compressed size cannot wrap and is
    // refused here rather than while reading.
    if (data > m_file->size || record.compressed > m_file->size - data)
        return fail(short_file_text());

    auto stream = std::make_unique<ZipEntryStream>();
    stream->file = m_file;
    stream->next = data;
    stream->compressed_left = record.compressed;
    stream->announced = record.size;
    stream->expected_crc = record.crc;
    stream->method = record.method;
    if (record.method != kMethodStore) {
        stream->input.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(record.compressed, kInputBuffer)));
        // The input buffer is never left empty, even for an entry with no compressed bytes.
        if (stream->input.empty())
            stream->input.resize(1);
    }
    if (record.method == kMethodDeflate) {
        // -MAX_WBITS asks zlib for raw deflate data with no zlib header or trailer, the form ZIP
        // stores.
        if (inflateInit2(&stream->zlib, -MAX_WBITS) != Z_OK)
            return fail(msg("Mémoire insuffisante", "Malloc failure"));
        stream->zlib_open = true;
    } else if (record.method == kMethodBzip2) {
        // Verbosity 0 and small 0: quiet decoding with the normal memory use.
        if (BZ2_bzDecompressInit(&stream->bzip, 0, 0) != BZ_OK)
            return fail(msg("Mémoire insuffisante", "Malloc failure"));
        stream->bzip_open = true;
    }
    return ZipEntryReader(std::move(stream));
}

} // namespace velmora
