#include "media/fingerprint.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "core/fs.h"
#include "core/real_dir.h"
#include "core/utf8.h"
#include "settings/folders.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFingerprintChunk = 65'536;
constexpr std::size_t kIndexReadBuffer = 8'192;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Length of the white-space character at the front of `s` (Unicode White_Space), else 0.
std::size_t space_at_front(std::string_view s) {
    if (s.empty())
        return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kWide)
        if (s.starts_with(w))
            return w.size();
    return 0;
}

std::size_t space_at_back(std::string_view s) {
    if (s.empty())
        return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    for (std::size_t len : {2u, 3u})
        if (s.size() >= len && space_at_front(s.substr(s.size() - len)) == len)
            return len;
    return 0;
}

// Trims Unicode white space from both ends of a valid UTF-8 text.
std::string_view trim_space(std::string_view s) {
    while (std::size_t n = space_at_front(s))
        s.remove_prefix(n);
    while (std::size_t n = space_at_back(s))
        s.remove_suffix(n);
    return s;
}

void add_line(std::string_view line, std::unordered_set<std::string>& keys) {
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    // A damaged line is passed over; the keys around it still count.
    if (!is_valid_utf8(line))
        return;
    line = trim_space(line);
    if (!line.empty())
        keys.emplace(line);
}

} // namespace

Result<std::string> content_fingerprint(const ReadFn& read, std::uint64_t stated_size) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 unavailable");
    std::string digits = std::to_string(stated_size);
    EVP_DigestUpdate(ctx.get(), digits.data(), digits.size());
    std::vector<char> buffer(kFingerprintChunk);
    std::uint64_t left = kFingerprintPrefix;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        ASSIGN_OR_RETURN(std::size_t got, read(buffer.data(), want));
        if (got == 0)
            break;
        got = std::min(got, want);
        EVP_DigestUpdate(ctx.get(), buffer.data(), got);
        left -= got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string out = "h:";
    out.reserve(2 + 2 * len);
    for (unsigned int i = 0; i < len; ++i)
        out += fmt::format("{:02x}", digest[i]);
    return out;
}

Result<std::string> opened_fingerprint(const OpenFile& opened) {
    ReadFn read = [&](char* buf, std::size_t n) { return read_fd(opened.fd.get(), buf, n); };
    return content_fingerprint(read, opened.size);
}

Result<std::string> file_fingerprint(const fs::path& file) {
    // A FIFO, a folder or a device is refused at once; the size is that of the file opened.
    ASSIGN_OR_RETURN(OpenFile opened, open_regular_fd(file));
    return opened_fingerprint(opened);
}

FingerprintIndex FingerprintIndex::open(fs::path index_file) {
    std::unordered_set<std::string> keys;
    // Opened without waiting: a FIFO or a folder at the name reads as no index.
    auto opened = open_regular_file(index_file);
    if (opened) {
        StdioFile f = std::move(*opened);
        std::string pending;
        char buffer[kIndexReadBuffer];
        for (;;) {
            std::size_t got = std::fread(buffer, 1, sizeof buffer, f.get());
            if (got == 0) {
                // End of file: the last line may lack its line feed. A read error keeps what was read.
                if (!std::ferror(f.get()))
                    add_line(pending, keys);
                break;
            }
            std::string_view chunk(buffer, got);
            std::size_t start = 0;
            for (std::size_t lf; (lf = chunk.find('\n', start)) != std::string_view::npos; start = lf + 1) {
                if (pending.empty()) {
                    add_line(chunk.substr(start, lf - start), keys);
                } else {
                    pending.append(chunk.substr(start, lf - start));
                    add_line(pending, keys);
                    pending.clear();
                }
            }
            pending.append(chunk.substr(start));
        }
    }
    return FingerprintIndex(std::move(index_file), std::move(keys));
}

bool FingerprintIndex::contains(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    return m_keys.find(std::string(key)) != m_keys.end();
}

std::size_t FingerprintIndex::size() const {
    std::lock_guard lock(m_mutex);
    return m_keys.size();
}

Result<void> FingerprintIndex::insert(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (key.empty())
        return {};
    if (!m_keys.emplace(key).second)
        return {};
    // The folder error shows again, in the OS's words, when the append cannot open the file. The data
    // folder, which also holds the accounts, is created private.
    const fs::path folder = m_path.parent_path();
    (void)(folder == data_dir() ? ensure_data_dir() : create_dirs(folder));
    std::string record(key);
    record.push_back('\n');
    return append_record(m_path, record);
}

fs::path fingerprint_index_path() {
    return data_dir() / "sync-index.txt";
}

} // namespace velmora
