#include "media/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <zip.h>

#include "core/fs.h"
#include "core/lang.h"
#include "core/text.h"
#include "core/utf8.h"

namespace velmora {

std::string decode_zip_name(std::string_view raw) {
    if (is_valid_utf8(raw))
        return std::string(raw);
    return decode_cp437(raw);
}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : m_file(std::exchange(other.m_file, nullptr)), m_announced(other.m_announced),
      m_delivered(other.m_delivered) {}

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& other) noexcept {
    if (this != &other) {
        if (m_file)
            zip_fclose(m_file);
        m_file = std::exchange(other.m_file, nullptr);
        m_announced = other.m_announced;
        m_delivered = other.m_delivered;
    }
    return *this;
}

ZipEntryReader::~ZipEntryReader() {
    if (m_file)
        zip_fclose(m_file);
}

Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t size) {
    if (!m_file)
        return fail("entry closed");
    // Ask for one byte beyond what is announced, so that an entry that runs on is caught.
    const std::uint64_t left = m_announced - m_delivered;
    const std::uint64_t ask = std::min<std::uint64_t>(size, left == 0 ? 1 : left);
    char extra = 0;
    char* target = left == 0 ? &extra : buffer;
    const zip_int64_t got = zip_fread(m_file, target, ask);
    if (got < 0)
        return fail(zip_file_strerror(m_file));
    if (left == 0) {
        if (got > 0)
            return fail(msg("L'entrée dépasse la taille annoncée par l'archive",
                            "The entry is longer than the archive announces"));
        return std::size_t{0};
    }
    m_delivered += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

namespace {

// The archive's file behind a read buffer of our own. libzip asks for compressed data in pieces of a
// few KiB, each after a seek; a seek here only moves a position, and a read is answered from the
// buffer, so the file is read in kArchiveBuffer steps (one seek and one read each). Requests of a
// whole buffer or more go straight to the caller's memory.
struct ArchiveFile {
    std::FILE* file = nullptr; // unbuffered
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    std::vector<char> buffer;
    std::uint64_t buffer_start = 0;
    std::size_t buffer_length = 0;
    zip_error_t error{};

    ArchiveFile() { zip_error_init(&error); }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile() {
        if (file)
            std::fclose(file);
        zip_error_fini(&error);
    }
};

// Reads at `position` into `out`; the count read, 0 at the end, -1 on a read error.
zip_int64_t read_at(ArchiveFile& f, char* out, std::size_t length) {
    if (std::fseek(f.file, static_cast<long>(f.position), SEEK_SET) != 0) {
        zip_error_set(&f.error, ZIP_ER_SEEK, errno);
        return -1;
    }
    const std::size_t got = std::fread(out, 1, length, f.file);
    if (got == 0 && std::ferror(f.file)) {
        zip_error_set(&f.error, ZIP_ER_READ, errno);
        return -1;
    }
    return static_cast<zip_int64_t>(got);
}

zip_int64_t read_buffered(ArchiveFile& f, char* out, std::uint64_t length) {
    std::uint64_t done = 0;
    while (done < length && f.position < f.size) {
        if (f.position >= f.buffer_start && f.position < f.buffer_start + f.buffer_length) {
            const std::size_t at = static_cast<std::size_t>(f.position - f.buffer_start);
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(length - done, f.buffer_length - at));
            std::memcpy(out + done, f.buffer.data() + at, n);
            f.position += n;
            done += n;
            continue;
        }
        if (length - done >= f.buffer.size()) {
            const zip_int64_t got = read_at(f, out + done, static_cast<std::size_t>(length - done));
            if (got <= 0)
                return got < 0 ? -1 : static_cast<zip_int64_t>(done);
            f.position += static_cast<std::uint64_t>(got);
            done += static_cast<std::uint64_t>(got);
            continue;
        }
        const zip_int64_t got = read_at(f, f.buffer.data(), f.buffer.size());
        if (got <= 0)
            return got < 0 ? -1 : static_cast<zip_int64_t>(done);
        f.buffer_start = f.position;
        f.buffer_length = static_cast<std::size_t>(got);
    }
    return static_cast<zip_int64_t>(done);
}

zip_int64_t archive_file_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* f = static_cast<ArchiveFile*>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        f->position = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return read_buffered(*f, static_cast<char*>(data), length);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = f->size;
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&f->error, data, length);
    case ZIP_SOURCE_FREE:
        delete f;
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(f->position, f->size, data, length, &f->error);
        if (at < 0)
            return -1;
        f->position = static_cast<std::uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(f->position);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : m_zip(std::exchange(other.m_zip, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        if (m_zip)
            zip_discard(m_zip);
        m_zip = std::exchange(other.m_zip, nullptr);
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (m_zip)
        zip_discard(m_zip);
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
    auto state = std::make_unique<ArchiveFile>();
    state->file = std::fopen(path.c_str(), "rbe");
    if (!state->file)
        return fail(os_error_text(errno));
    std::setvbuf(state->file, nullptr, _IONBF, 0);
    std::error_code ec;
    state->size = std::filesystem::file_size(path, ec);
    if (ec)
        return fail(os_error_text(ec));
    state->buffer.resize(kArchiveBuffer);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(archive_file_source, state.get(), &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    state.release(); // the source owns it now (ZIP_SOURCE_FREE)
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(text);
    }
    zip_error_fini(&error);
    return ZipArchive(archive);
}

std::uint64_t ZipArchive::entry_count() const {
    const zip_int64_t n = zip_get_num_entries(m_zip, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntryInfo> ZipArchive::entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_zip, index, ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !stat.name)
        return fail(zip_strerror(m_zip));
    ZipEntryInfo info;
    info.name = decode_zip_name(stat.name);
    info.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(m_zip, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX)
        info.link = ((attributes >> 16) & 0170000) == 0120000;
    return info;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_zip, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return fail(zip_strerror(m_zip));
    zip_file_t* file = zip_fopen_index(m_zip, index, 0);
    if (!file)
        return fail(zip_strerror(m_zip));
    return ZipEntryReader(file, stat.size);
}

} // namespace velmora
