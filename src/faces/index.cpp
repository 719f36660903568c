#include "faces/index.h"

#include "core/fs.h"
#include "core/utf8.h"
#include "settings/folders.h"

#include <optional>
#include <system_error>

namespace velmora {

namespace {

constexpr std::string_view kHeader{"VLMF1\n"};

struct Reader {
    std::string_view bytes;
    std::size_t at = 0;

    std::size_t left() const { return bytes.size() - at; }
    std::uint64_t take(std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        at += width;
        return value;
    }
};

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

template <class Out> void encode_records(Out& out, const std::vector<PhotoFaces>& records) {
    out.bytes(kHeader.data(), kHeader.size());
    for (const PhotoFaces& record : records) {
        const std::size_t key_length = std::min<std::size_t>(record.key.size(), 65535);
        out.put(key_length, 2);
        out.bytes(record.key.data(), key_length);
        out.put(record.size, 8);
        out.put(record.tw, 2);
        out.put(record.th, 2);
        const std::size_t count = std::min<std::size_t>(record.faces.size(), 255);
        out.put(count, 1);
        for (std::size_t i = 0; i < count; ++i)
            put_face(out, record.faces[i]);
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

// What one pass over the bytes found: the whole records (appended to `out` when given) and whether
// the bytes ended right after the last of them.
struct Walk {
    std::size_t records = 0;
    bool clean = true;
    bool too_many = false; // more than kMaxFacesRecords: nothing of it is believed
};

// Reads the records in file order and stops at the first thing that does not fit: a cut record, a
// key that is empty or not UTF-8, or a record after the first kMaxFacesRecords.
Walk walk_records(std::string_view bytes, std::vector<PhotoFaces>* out) {
    Walk walk;
    if (bytes.size() < kHeader.size() || bytes.substr(0, kHeader.size()) != kHeader) {
        walk.clean = bytes.empty();
        return walk;
    }
    Reader in{bytes, kHeader.size()};
    for (;;) {
        if (in.left() == 0)
            return walk;
        walk.clean = false;
        if (walk.records == kMaxFacesRecords) {
            walk.too_many = true;
            return walk;
        }
        if (in.left() < 2)
            return walk;
        const std::size_t key_length = in.take(2);
        // Every record names a photo: no record has an empty key (a run of zero bytes would read
        // as millions of them).
        if (key_length == 0 || key_length > in.left())
            return walk;
        std::string_view key = bytes.substr(in.at, key_length);
        if (!is_valid_utf8(key))
            return walk;
        in.at += key_length;
        if (in.left() < 13)
            return walk;
        const std::uint64_t size = in.take(8);
        const auto tw = static_cast<std::uint16_t>(in.take(2));
        const auto th = static_cast<std::uint16_t>(in.take(2));
        const std::size_t count = in.take(1);
        if (in.left() / kFaceEntryBytes < count)
            return walk;
        if (out == nullptr) {
            in.at += count * kFaceEntryBytes;
        } else {
            PhotoFaces record;
            record.key = std::string(key);
            record.size = size;
            record.tw = tw;
            record.th = th;
            record.faces.resize(count);
            for (Face& face : record.faces) {
                face.x = static_cast<std::uint16_t>(in.take(2));
                face.y = static_cast<std::uint16_t>(in.take(2));
                face.w = static_cast<std::uint16_t>(in.take(2));
                face.h = static_cast<std::uint16_t>(in.take(2));
                face.score = static_cast<std::uint8_t>(in.take(1));
                for (auto& value : face.signature)
                    value = static_cast<std::int8_t>(static_cast<std::uint8_t>(in.take(1)));
            }
            out->push_back(std::move(record));
        }
        ++walk.records;
        walk.clean = true;
    }
}

// The file's bytes within the reading budget, or nothing (`clean` tells a missing file from one that
// cannot be read or is too large).
struct IndexBytes {
    std::optional<std::string> bytes;
    bool clean = true;
};

IndexBytes index_bytes(const std::filesystem::path& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(status))
        return {std::nullopt, ec == std::errc::no_such_file_or_directory || !std::filesystem::exists(status)};
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxFacesIndexBytes)
        return {std::nullopt, false};
    auto bytes = read_file(file, kMaxFacesIndexBytes);
    if (!bytes)
        return {std::nullopt, false};
    return {std::move(*bytes), true};
}

} // namespace

std::filesystem::path faces_index_path() {
    return config_dir() / "faces" / "index.bin";
}

DecodedFacesIndex decode_faces_index(std::string_view bytes) {
    // A first pass without keeping anything: the memory taken below follows what the file really holds.
    const Walk counted = walk_records(bytes, nullptr);
    DecodedFacesIndex result;
    result.clean = counted.clean;
    if (counted.too_many)
        return result;
    result.records.reserve(counted.records);
    walk_records(bytes, &result.records);
    return result;
}

FacesIndexCount count_faces_index(const std::filesystem::path& file) {
    const IndexBytes read = index_bytes(file);
    if (!read.bytes)
        return {0, read.clean};
    const Walk counted = walk_records(*read.bytes, nullptr);
    return {counted.too_many ? 0 : counted.records, counted.clean};
}

std::string encode_faces_index(const std::vector<PhotoFaces>& records) {
    StringOut out;
    encode_records(out, records);
    return std::move(out.text);
}

DecodedFacesIndex read_faces_index(const std::filesystem::path& file) {
    const IndexBytes read = index_bytes(file);
    if (!read.bytes)
        return DecodedFacesIndex{{}, read.clean};
    return decode_faces_index(*read.bytes);
}

std::vector<PhotoFaces> load_faces_index() {
    return read_faces_index(faces_index_path()).records;
}

Result<void> write_faces_index(const std::filesystem::path& file, const std::vector<PhotoFaces>& records) {
    const std::filesystem::path folder = file.parent_path();
    // Face signatures are the user's own: the folder and the files are for the user alone.
    RETURN_IF_ERROR(create_dirs(folder, 0700));
    const std::filesystem::path tmp = folder / "index.tmp";
    ASSIGN_OR_RETURN(OutputFile out, OutputFile::create(tmp, 0600));
    Writer writer(out);
    encode_records(writer, records);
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

Result<void> save_faces_index(const std::vector<PhotoFaces>& records) {
    return write_faces_index(faces_index_path(), records);
}

} // namespace velmora
