#include "faces/index.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"
#include "core/utf8.h"
#include "settings/folders.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace velmora {

namespace {

constexpr std::string_view kHeader{"VLMF1\n"};
static_assert(kHeader.size() == kFacesIndexHeaderBytes);

// Little-endian fields gathered into pieces of 64 KiB, each written with one call; the first
// failure is kept and ends the writing.
class Writer {
  public:
    explicit Writer(OutputFile& file) : m_file(file) {}
    void put(std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i)
            m_buffer.push_back(static_cast<char>(value >> (8 * i)));
        spill();
    }
    void bytes(const void* data, std::size_t count) {
        m_buffer.append(static_cast<const char*>(data), count);
        spill();
    }
    Result<void> finish() {
        if (m_result && !m_buffer.empty())
            m_result = m_file.write(m_buffer);
        m_buffer.clear();
        return m_result;
    }

  private:
    void spill() {
        if (m_buffer.size() < kPiece)
            return;
        if (m_result)
            m_result = m_file.write(m_buffer);
        m_buffer.clear();
    }
    static constexpr std::size_t kPiece = std::size_t{64} << 10;
    OutputFile& m_file;
    std::string m_buffer;
    Result<void> m_result;
};

template <class Out> void put_face(Out& out, const Face& face) {
    out.put(face.x, 2);
    out.put(face.y, 2);
    out.put(face.w, 2);
    out.put(face.h, 2);
    out.put(face.score, 1);
    out.bytes(face.signature.data(), face.signature.size());
}

template <class Out> void encode_records(Out& out, const FacesIndex& index, RecordMask keep) {
    out.bytes(kHeader.data(), kHeader.size());
    for (std::size_t r = 0; r < index.records.size(); ++r) {
        if (!keep.empty() && keep[r] == 0)
            continue;
        const IndexRecord& record = index.records[r];
        out.put(record.key_length, 2);
        out.bytes(index.keys.data() + record.key_at, record.key_length);
        out.put(record.size, 8);
        out.put(record.tw, 2);
        out.put(record.th, 2);
        out.put(record.face_count, 1);
        for (std::size_t i = 0; i < record.face_count; ++i)
            put_face(out, index.faces[record.first_face + i]);
    }
}

struct StringOut {
    std::string text;
    void put(std::uint64_t value, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i)
            text.push_back(static_cast<char>(value >> (8 * i)));
    }
    void bytes(const void* data, std::size_t count) { text.append(static_cast<const char*>(data), count); }
};

// The longest record there is: a key of 65535 bytes and 255 faces.
constexpr std::size_t kLongestRecord = 2 + 65535 + 13 + 255 * kFaceEntryBytes;

// The bytes in hand: `data` .. `data + size` are the next unread bytes of the index.
struct Window {
    const char* data = nullptr;
    std::size_t size = 0;
};

// The whole index in memory.
struct TextSource {
    std::string_view bytes;
    std::size_t at = 0;

    // At least `want` bytes, or all that are left.
    Window window(std::size_t want) {
        (void)want;
        return {bytes.data() + at, bytes.size() - at};
    }
    void consume(std::size_t count) { at += count; }
    bool failed() const { return false; }
};

// The index read from its descriptor in pieces from its start (the descriptor's position is not
// used, so a second walk reads the same bytes again), the unread rest of a piece moved to the front
// before the next is read: the buffer never holds more than a piece and a record. `go_on`, when
// given, is asked before each piece after the first; its no ends the reading there.
class FileSource {
  public:
    FileSource(int fd, std::uint64_t max_bytes, const std::function<bool()>& go_on)
        : m_fd(fd), m_left(max_bytes + 1), m_go_on(go_on) {}

    Window window(std::size_t want) {
        while (m_end - m_at < want && !m_eof && !m_failed && !m_cut)
            refill();
        return {m_buffer.data() + m_at, m_end - m_at};
    }
    void consume(std::size_t count) { m_at += count; }
    // A read failed, or the file holds more than the bound (it grew while it was read).
    bool failed() const { return m_failed; }
    // The system's text of a read that failed; none when the file went past the bound.
    const std::optional<std::string>& error() const { return m_error; }
    // `go_on` said no before the file was read to its end.
    bool cut() const { return m_cut; }

  private:
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    void refill() {
        if (m_offset > 0 && m_go_on && !m_go_on()) {
            m_cut = true;
            return;
        }
        if (m_at > 0) {
            m_buffer.erase(0, m_at);
            m_end -= m_at;
            m_at = 0;
        }
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, m_left));
        m_buffer.resize(m_end + piece);
        const auto got = read_fd_at(m_fd, m_offset, m_buffer.data() + m_end, piece);
        if (!got) {
            m_failed = true;
            m_error = got.error().message;
            return;
        }
        m_end += *got;
        m_offset += *got;
        m_left -= *got;
        m_buffer.resize(m_end);
        if (m_left == 0)
            m_failed = true;
        else if (*got < piece)
            m_eof = true;
    }

    int m_fd;
    std::uint64_t m_offset = 0;
    std::uint64_t m_left; // bytes still allowed, one past the bound
    std::string m_buffer;
    std::size_t m_at = 0;
    std::size_t m_end = 0;
    const std::function<bool()>& m_go_on;
    bool m_eof = false;
    bool m_failed = false;
    bool m_cut = false;
    std::optional<std::string> m_error;
};

std::uint64_t read_le(const char* at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t(static_cast<unsigned char>(at[i])) << (8 * i);
    return value;
}

// What one pass over the bytes found: the whole records (appended to `out` when given), their faces
// and key bytes, and whether the bytes ended right after the last of them.
struct Walk {
    std::size_t records = 0;
    std::size_t faces = 0;
    std::size_t key_bytes = 0;
    // The records made while their photo's thumbnail could not be read (no thumbnail size).
    std::size_t without_thumbnail = 0;
    bool clean = true;
    bool too_many = false; // more than kMaxFacesRecords: nothing of it is believed
    bool cut = false;      // the gate ended the reading: nothing of it is kept
    // A failure that says nothing of the file (the system's text): nothing of it is kept either.
    std::optional<std::string> error;
};

// Reads the records in file order and stops at the first thing that does not fit: a cut record, a
// key that is empty or not UTF-8, or a record after the first kMaxFacesRecords. Each record is read
// from one window that holds it whole.
template <class Source> Walk walk_records(Source& in, FacesIndex* out) {
    Walk walk;
    Window head = in.window(kHeader.size());
    if (head.size < kHeader.size() || std::string_view(head.data, kHeader.size()) != kHeader) {
        walk.clean = head.size == 0;
        return walk;
    }
    in.consume(kHeader.size());
    for (;;) {
        const Window w = in.window(kLongestRecord);
        if (w.size == 0)
            return walk;
        walk.clean = false;
        if (walk.records == kMaxFacesRecords) {
            walk.too_many = true;
            return walk;
        }
        if (w.size < 2)
            return walk;
        const std::size_t key_length = read_le(w.data, 2);
        // Every record names a photo: no record has an empty key (a run of zero bytes would read
        // as millions of them).
        if (key_length == 0 || key_length > w.size - 2)
            return walk;
        const std::string_view key(w.data + 2, key_length);
        if (!is_valid_utf8(key))
            return walk;
        std::size_t at = 2 + key_length;
        if (w.size - at < 13)
            return walk;
        const char* fields = w.data + at;
        const std::size_t count = static_cast<unsigned char>(fields[12]);
        at += 13;
        if ((w.size - at) / kFaceEntryBytes < count)
            return walk;
        if (out != nullptr) {
            IndexRecord record;
            record.size = read_le(fields, 8);
            record.tw = static_cast<std::uint16_t>(read_le(fields + 8, 2));
            record.th = static_cast<std::uint16_t>(read_le(fields + 10, 2));
            record.key_at = out->keys.size();
            record.key_length = static_cast<std::uint16_t>(key_length);
            record.first_face = static_cast<std::uint32_t>(out->faces.size());
            record.face_count = static_cast<std::uint8_t>(count);
            out->keys.append(key);
            const char* entry = w.data + at;
            for (std::size_t i = 0; i < count; ++i) {
                Face& face = out->faces.emplace_back();
                face.x = static_cast<std::uint16_t>(read_le(entry, 2));
                face.y = static_cast<std::uint16_t>(read_le(entry + 2, 2));
                face.w = static_cast<std::uint16_t>(read_le(entry + 4, 2));
                face.h = static_cast<std::uint16_t>(read_le(entry + 6, 2));
                face.score = static_cast<std::uint8_t>(entry[8]);
                std::memcpy(face.signature.data(), entry + 9, face.signature.size());
                entry += kFaceEntryBytes;
            }
            out->records.push_back(record);
        }
        if (read_le(fields + 8, 2) == 0 && read_le(fields + 10, 2) == 0)
            ++walk.without_thumbnail;
        in.consume(at + count * kFaceEntryBytes);
        ++walk.records;
        walk.faces += count;
        walk.key_bytes += key_length;
        walk.clean = true;
    }
}

// The three blocks made at the sizes a counting walk found: no copies while they grow, no spare room.
void reserve_for(FacesIndex& index, const Walk& counted) {
    index.records.reserve(counted.records);
    index.faces.reserve(counted.faces);
    index.keys.reserve(counted.key_bytes);
}

// The walk over the file within `max_bytes`: a first one counts, and a second one builds the records.
// `clean` also tells a missing file (clean) from one that is not a readable file of ours or is too
// large (damaged), which gives no records; a failure to open or read it that says nothing of the file
// (too many open files, an I/O error) gives no records and its `error`. `go_on` is asked between
// pieces of both; its no gives a cut walk without records.
Walk walk_file(const std::filesystem::path& file, std::uint64_t max_bytes, FacesIndex* out,
               const std::function<bool()>& go_on = {}) {
    auto opened = open_regular_fd(file);
    if (!opened) {
        // What stands at the name, told as for the program's other files: nothing, something that is
        // not a readable file of ours, or a failure that passes. One that opens now failed a moment
        // ago for a passing reason.
        const OwnFileReader again = OwnFileReader::open(file, max_bytes);
        Walk walk;
        if (again.damaged())
            walk.clean = false;
        else if (again.error())
            walk.error = *again.error();
        else if (again.is_open())
            walk.error = opened.error().message;
        return walk;
    }
    Walk damaged;
    damaged.clean = false;
    if (opened->size > max_bytes)
        return damaged;
    Walk cut;
    cut.cut = true;
    FileSource counting(opened->fd.get(), max_bytes, go_on);
    const Walk counted = walk_records(counting, nullptr);
    if (counting.cut())
        return cut;
    if (counting.error()) {
        Walk failed;
        failed.error = counting.error();
        return failed;
    }
    if (counting.failed())
        return damaged;
    if (out == nullptr || counted.too_many)
        return counted;
    reserve_for(*out, counted);
    FileSource building(opened->fd.get(), max_bytes, go_on);
    Walk walk = walk_records(building, out);
    if (building.cut() || building.failed()) {
        *out = FacesIndex{};
        if (building.cut())
            return cut;
        if (building.error()) {
            Walk failed;
            failed.error = building.error();
            return failed;
        }
        return damaged;
    }
    return walk;
}

// The records of a walk that was kept: nothing of an index of too many records is believed.
DecodedFacesIndex finish(const Walk& walk, FacesIndex records) {
    DecodedFacesIndex result;
    result.clean = walk.clean;
    result.cut = walk.cut;
    result.error = walk.error;
    if (walk.too_many || walk.cut || walk.error)
        return result;
    result.records = std::move(records);
    return result;
}

} // namespace

std::filesystem::path faces_index_path() {
    return config_dir() / "faces" / "index.bin";
}

FacesIndex::FacesIndex(const std::vector<PhotoFaces>& list) {
    records.reserve(list.size());
    for (const PhotoFaces& record : list)
        append(record);
}

FacesIndex::FacesIndex(std::initializer_list<PhotoFaces> list) {
    records.reserve(list.size());
    for (const PhotoFaces& record : list)
        append(record);
}

void FacesIndex::append(std::string_view key, std::span<const Face> record_faces, std::uint64_t size,
                        std::uint16_t tw, std::uint16_t th) {
    IndexRecord record;
    record.size = size;
    record.tw = tw;
    record.th = th;
    record.key_at = keys.size();
    record.key_length = static_cast<std::uint16_t>(std::min<std::size_t>(key.size(), 65535));
    record.first_face = static_cast<std::uint32_t>(faces.size());
    record.face_count = static_cast<std::uint8_t>(std::min<std::size_t>(record_faces.size(), 255));
    // A record of this very index (a view into its blocks) is copied first: the blocks may move while
    // they grow.
    const auto inside = [](const void* at, const void* first, std::size_t bytes) {
        const auto p = reinterpret_cast<std::uintptr_t>(at);
        const auto f = reinterpret_cast<std::uintptr_t>(first);
        return p >= f && p < f + bytes;
    };
    if (inside(key.data(), keys.data(), keys.size()) ||
        inside(record_faces.data(), faces.data(), faces.size() * sizeof(Face))) {
        const std::string key_copy(key.substr(0, record.key_length));
        const std::vector<Face> faces_copy(record_faces.begin(), record_faces.begin() + record.face_count);
        append(key_copy, faces_copy, size, tw, th);
        return;
    }
    keys.append(key.substr(0, record.key_length));
    faces.insert(faces.end(), record_faces.begin(), record_faces.begin() + record.face_count);
    records.push_back(record);
}

bool operator==(const PhotoView& a, const PhotoFaces& b) {
    return a.key == b.key && a.size == b.size && a.tw == b.tw && a.th == b.th &&
           std::equal(a.faces.begin(), a.faces.end(), b.faces.begin(), b.faces.end());
}

bool operator==(const FacesIndex& a, const std::vector<PhotoFaces>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

std::vector<PhotoFaces> photo_records(const FacesIndex& index) {
    std::vector<PhotoFaces> out;
    out.reserve(index.size());
    for (const PhotoView view : index)
        out.push_back(PhotoFaces{std::string(view.key),
                                 std::vector<Face>(view.faces.begin(), view.faces.end()), view.size, view.tw,
                                 view.th});
    return out;
}

std::uint64_t faces_index_bytes(const PhotoFaces& record) {
    return faces_index_record_bytes(record.key.size(), record.faces.size());
}

std::uint64_t faces_index_bytes(const FacesIndex& index, RecordMask keep) {
    std::uint64_t bytes = kHeader.size();
    for (std::size_t r = 0; r < index.records.size(); ++r) {
        if (!keep.empty() && keep[r] == 0)
            continue;
        const IndexRecord& record = index.records[r];
        bytes += faces_index_record_bytes(record.key_length, record.face_count);
    }
    return bytes;
}

DecodedFacesIndex decode_faces_index(std::string_view bytes) {
    // A first pass without keeping anything: the memory taken below follows what the bytes really hold.
    TextSource counting{bytes};
    const Walk counted = walk_records(counting, nullptr);
    FacesIndex records;
    if (counted.too_many)
        return finish(counted, std::move(records));
    reserve_for(records, counted);
    TextSource building{bytes};
    const Walk walk = walk_records(building, &records);
    return finish(walk, std::move(records));
}

FacesIndexCount count_faces_index(const std::filesystem::path& file) {
    const Walk counted = walk_file(file, kMaxFacesIndexBytes, nullptr);
    if (counted.too_many)
        return {0, 0, counted.clean};
    return {counted.records, counted.without_thumbnail, counted.clean};
}

std::size_t faces_records_without_thumbnail(const FacesIndex& index, RecordMask keep) {
    std::size_t count = 0;
    for (std::size_t r = 0; r < index.records.size(); ++r)
        if ((keep.empty() || keep[r] != 0) && index.records[r].tw == 0 && index.records[r].th == 0)
            ++count;
    return count;
}

std::string encode_faces_index(const FacesIndex& index) {
    StringOut out;
    encode_records(out, index, {});
    return std::move(out.text);
}

DecodedFacesIndex read_faces_index(const std::filesystem::path& file, std::uint64_t max_bytes,
                                   const std::function<bool()>& go_on) {
    FacesIndex records;
    const Walk walk = walk_file(file, max_bytes, &records, go_on);
    return finish(walk, std::move(records));
}

std::string faces_index_read_error(std::string_view why) {
    return msgf("Impossible de lire l'index des visages : {}", "Could not read the faces index: {}", why);
}

FacesIndex load_faces_index() {
    return read_faces_index(faces_index_path()).records;
}

Result<void> write_faces_index(const std::filesystem::path& file, const FacesIndex& index,
                               std::uint64_t max_bytes, RecordMask keep) {
    // Never a file that its reader would take for a damaged one.
    RETURN_IF_ERROR(check_write_size(file, faces_index_bytes(index, keep), max_bytes));
    const std::size_t count =
        keep.empty() ? index.size()
                     : static_cast<std::size_t>(
                           std::count_if(keep.begin(), keep.end(), [](std::uint8_t k) { return k != 0; }));
    if (count > kMaxFacesRecords)
        return fail(msgf("{} serait trop grand ({} photos, au plus {})",
                         "{} would be too large ({} photos, at most {})", lossy_utf8(file.native()), count,
                         kMaxFacesRecords));
    const std::filesystem::path folder = file.parent_path();
    // Face signatures are the user's own: the folder and the files are for the user alone.
    RETURN_IF_ERROR(create_dirs(folder, 0700));
    const std::filesystem::path tmp = folder / "index.tmp";
    ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(tmp, 0600));
    Writer writer(out);
    encode_records(writer, index, keep);
    RETURN_IF_ERROR(writer.finish());
    // On the disk before it takes the index's name, and the name on the disk after: a power cut
    // leaves the previous index or the new one, never an empty file.
    RETURN_IF_ERROR(out.sync());
    RETURN_IF_ERROR(out.close());
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    if (ec)
        return fail(os_error_text(ec));
    return sync_folder(folder);
}

Result<void> save_faces_index(const FacesIndex& index) {
    return write_faces_index(faces_index_path(), index);
}

} // namespace velmora
