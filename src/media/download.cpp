#include "media/download.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/real_dir.h"

#include <cerrno>
#include <cstdio>
#include <fmt/core.h>
#include <memory>
#include <openssl/evp.h>

namespace velmora {

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Sha256 {
  public:
    Sha256() : m_ctx(EVP_MD_CTX_new()) {
        if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) != 1)
            m_ctx.reset();
    }
    bool ok() const { return m_ctx != nullptr; }
    void update(std::string_view bytes) { EVP_DigestUpdate(m_ctx.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_ctx.get(), digest, &length);
        std::string text;
        text.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i)
            text += fmt::format("{:02x}", digest[i]);
        return text;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> m_ctx;
};

// Writes every byte, retrying a write the system interrupted.
Result<void> write_all(std::FILE* file, std::string_view bytes) {
    while (!bytes.empty()) {
        errno = 0;
        const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file);
        bytes.remove_prefix(written);
        if (bytes.empty())
            break;
        const int error = errno;
        if (error == EINTR) {
            std::clearerr(file);
            continue;
        }
        return fail(os_error_text(error != 0 ? error : EIO));
    }
    return {};
}

// Closes the file and reports a failure of the final flush.
Result<void> close_file(StdioFile& file) {
    if (!file)
        return {};
    errno = 0;
    const int result = std::fclose(file.release());
    if (result != 0)
        return fail(os_error_text(errno != 0 ? errno : EIO));
    return {};
}

std::string cancelled_text() {
    return msg("Téléchargement annulé", "Download cancelled");
}

std::string incomplete_text(std::uint64_t received, std::uint64_t expected) {
    return msgf("Téléchargement incomplet : {} / {} octets", "Incomplete download: {} / {} bytes", received,
                expected);
}

// A body beyond the published size: `received` bytes arrived (the transfer stops there) or
// `announced` by the answer's length, before any byte.
std::string larger_received_text(std::uint64_t received, std::uint64_t expected) {
    return msgf("Téléchargement plus grand que publié : {} octets reçus, {} attendus",
                "Download larger than published: {} bytes received, {} expected", received, expected);
}

std::string larger_announced_text(std::uint64_t announced, std::uint64_t expected) {
    return msgf("Téléchargement plus grand que publié : {} octets annoncés, {} attendus",
                "Download larger than published: {} bytes announced, {} expected", announced, expected);
}

// Waits while paused and not stopped; true when the job was stopped.
bool wait_then_stopped(JobState& job) {
    return !pause_gate(job.paused, job.stop, kPausePoll);
}

} // namespace

Result<void> download_verified(JobState& job, const std::string& url,
                               const std::filesystem::path& destination, std::uint64_t expected_size,
                               const std::string& expected_sha256, std::string_view status_text) {
    return download_verified(http_client(), job, url, destination, expected_size, expected_sha256,
                             status_text);
}

Result<void> download_verified(const HttpClient& settings, JobState& job, const std::string& url,
                               const std::filesystem::path& destination, std::uint64_t expected_size,
                               const std::string& expected_sha256, std::string_view status_text) {
    job.total.store(expected_size);
    job.set_status(std::string(status_text));

    StdioFile file;
    bool created = false;
    Sha256 digest;
    if (!digest.ok())
        return fail("SHA-256");
    std::uint64_t count = 0;
    // Without a length, the body is known to be over only when the server ends it; once it holds the
    // published size, nothing more is awaited (a byte past it would be refused anyway), so a server
    // that hangs there, or sends more only later, never holds the download.
    bool length_announced = false;

    // A stop ends the transfer within the client's check interval, also while the server sends
    // nothing; a test of the caller's own is asked as well.
    HttpClient client = settings;
    client.cancelled = [&job, outer = settings.cancelled] { return job.stop.load() || (outer && outer()); };

    auto on_status = [&](const HttpHead& head) -> Result<void> {
        if (head.status < 200 || head.status > 299)
            return fail(http_status_error(head.status, url));
        // A body announced larger than the published size is not taken at all.
        if (expected_size != 0 && head.content_length && *head.content_length > expected_size)
            return fail(larger_announced_text(*head.content_length, expected_size));
        length_announced = head.content_length.has_value();
        errno = 0;
        file.reset(std::fopen(destination.c_str(), "wb"));
        if (!file)
            return fail(os_error_text(errno != 0 ? errno : EIO));
        created = true;
        return {};
    };
    auto on_chunk = [&](std::string_view chunk) -> Result<BodyNext> {
        if (wait_then_stopped(job))
            return fail(cancelled_text());
        // Nothing past the published size is written: the transfer ends with the first byte beyond it.
        if (expected_size != 0 && chunk.size() > expected_size - count)
            return fail(larger_received_text(count + chunk.size(), expected_size));
        RETURN_IF_ERROR(write_all(file.get(), chunk));
        digest.update(chunk);
        count += chunk.size();
        job.done.store(count);
        // Without a length, the body ends here whatever the server does next: the checks below judge
        // what arrived.
        if (expected_size != 0 && count == expected_size && !length_announced)
            return BodyNext::enough;
        return BodyNext::more;
    };

    // Every failure once the file exists deletes it, whatever ended the transfer (the network, a full
    // disk, a stop, the size or the checksum); nothing is created before the answer is accepted.
    auto discard = [&](std::string text) -> Result<void> {
        file.reset();
        if (created)
            remove_quietly(destination);
        return fail(std::move(text));
    };

    auto transfer = http_get_stream(client, url, {}, on_status, on_chunk);
    if (!transfer)
        return discard(job.stop.load() ? cancelled_text() : std::move(transfer).error().message);
    // The end of the body is one more read: a stop given meanwhile still cancels.
    if (wait_then_stopped(job))
        return discard(cancelled_text());
    if (auto closed = close_file(file); !closed)
        return discard(std::move(closed).error().message);

    if (expected_size != 0 && count != expected_size)
        return discard(incomplete_text(count, expected_size));
    if (!expected_sha256.empty() && digest.hex() != expected_sha256)
        return discard(msg("Empreinte SHA-256 inattendue, fichier rejeté",
                           "Unexpected SHA-256 checksum, file rejected"));
    return {};
}

} // namespace velmora
