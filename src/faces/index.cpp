#include "faces/index.h"

#include "core/fs.h"
#include "core/utf8.h"
#include "settings/folders.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace velmora {

namespace {

constexpr std::string_view kHeader{"VLMF1\n"};
constexpr std::uintmax_t kReadBudget = std::uintmax_t{2} << 30;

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

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Little-endian fields into the FILE's own 8 KiB buffer.
class Writer {
  public:
    explicit Writer(std::FILE* file) : m_file(file) {}
    void put(std::uint64_t value, std::size_t width) {
        unsigned char out[8];
        for (std::size_t i = 0; i < width; ++i)
            out[i] = static_cast<unsigned char>(value >> (8 * i));
        bytes(out, width);
    }
    void bytes(const void* data, std::size_t count) {
        if (m_ok && count > 0 && std::fwrite(data, 1, count, m_file) != count)
            fail_now();
    }
    bool flush() {
        if (m_ok && std::fflush(m_file) != 0)
            fail_now();
        return m_ok;
    }
    int error() const { return m_errno; }

  private:
    void fail_now() {
        m_ok = false;
        m_errno = errno != 0 ? errno : EIO;
    }
    std::FILE* m_file;
    bool m_ok = true;
    int m_errno = 0;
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

} // namespace

std::filesystem::path faces_index_path() {
    return config_dir() / "faces" / "index.bin";
}

DecodedFacesIndex decode_faces_index(std::string_view bytes) {
    DecodedFacesIndex result;
    if (bytes.size() < kHeader.size() || bytes.substr(0, kHeader.size()) != kHeader) {
        result.clean = bytes.empty();
        return result;
    }
    Reader in{bytes, kHeader.size()};
    for (;;) {
        if (in.left() == 0)
            return result;
        result.clean = false;
        if (in.left() < 2)
            return result;
        const std::size_t key_length = in.take(2);
        if (key_length > in.left())
            return result;
        std::string_view key = bytes.substr(in.at, key_length);
        if (!is_valid_utf8(key))
            return result;
        in.at += key_length;
        if (in.left() < 13)
            return result;
        PhotoFaces record;
        record.key = std::string(key);
        record.size = in.take(8);
        record.tw = static_cast<std::uint16_t>(in.take(2));
        record.th = static_cast<std::uint16_t>(in.take(2));
        const std::size_t count = in.take(1);
        if (in.left() / kFaceEntryBytes < count)
            return result;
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
        result.records.push_back(std::move(record));
        result.clean = true;
    }
}

std::string encode_faces_index(const std::vector<PhotoFaces>& records) {
    StringOut out;
    encode_records(out, records);
    return std::move(out.text);
}

DecodedFacesIndex read_faces_index(const std::filesystem::path& file) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(status)) {
        DecodedFacesIndex missing;
        missing.clean = ec == std::errc::no_such_file_or_directory || !std::filesystem::exists(status);
        return missing;
    }
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size > kReadBudget)
        return DecodedFacesIndex{{}, false};
    auto bytes = read_file(file);
    if (!bytes)
        return DecodedFacesIndex{{}, false};
    return decode_faces_index(*bytes);
}

std::vector<PhotoFaces> load_faces_index() {
    return read_faces_index(faces_index_path()).records;
}

Result<void> write_faces_index(const std::filesystem::path& file, const std::vector<PhotoFaces>& records) {
    const std::filesystem::path folder = file.parent_path();
    RETURN_IF_ERROR(create_dirs(folder));
    const std::filesystem::path tmp = folder / "index.tmp";
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> handle(std::fopen(tmp.c_str(), "wb"));
    if (!handle)
        return fail(os_error_text(errno));
    std::setvbuf(handle.get(), nullptr, _IOFBF, 8192);
    Writer out(handle.get());
    encode_records(out, records);
    if (!out.flush())
        return fail(os_error_text(out.error()));
    errno = 0;
    if (std::fclose(handle.release()) != 0)
        return fail(os_error_text(errno != 0 ? errno : EIO));
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    if (ec)
        return fail(os_error_text(ec));
    return {};
}

Result<void> save_faces_index(const std::vector<PhotoFaces>& records) {
    return write_faces_index(faces_index_path(), records);
}

} // namespace velmora
