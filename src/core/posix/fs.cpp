// POSIX side of core/fs.h.
#include "core/fs.h"

#include "core/fd.h"
#include "core/lang.h"
#include "core/posix/open_regular.h"
#include "core/posix/rename_at.h"
#include "core/posix/stat_info.h"
#include "core/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/core.h>
#include <functional>
#include <random>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// Loops because write may take only part of the buffer; EINTR retries the same piece, and any
// other error stops with the OS text, leaving what was already written in the file.
Result<void> write_all(int fd, std::string_view content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// A temporary's name is the target's name, this mark, then kAtomicSuffixDigits lowercase hex
// digits; is_atomic_write_temporary recognises exactly that shape, so the two must change
// together.
constexpr std::string_view kAtomicTemporaryMark = ".tmp-";
constexpr std::size_t kAtomicSuffixDigits = 12;

std::string random_suffix() {
    // Seeded once per thread, so threads never share generator state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // The mask keeps 48 bits, at most 12 hex digits, and {:012x} zero-pads to exactly 12: the
    // value 0x1a2b prints as 000000001a2b.
    return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

} // namespace

std::string os_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = ::strerror_r(errnum, buf, sizeof buf);
    // The number is kept beside the text, so two errors sharing a text stay apart in messages.
    return fmt::format("{} (os error {})", text, errnum);
}

std::string os_error_text(const std::error_code& ec) {
    // Only these two categories carry errno values; any other category keeps its own message.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
    auto bytes = read_regular_file(path, max_bytes);
    if (bytes)
        return std::move(*bytes);
    // Shown as lossy UTF-8, so a path that is not valid UTF-8 still prints; an OS error keeps its
    // OS text unchanged.
    const std::string shown = lossy_utf8(path.native());
    switch (bytes.error().kind) {
    case FileRefusal::Kind::not_regular:
        return fail(msgf("{} n'est pas un fichier ordinaire", "{} is not a regular file", shown));
    case FileRefusal::Kind::too_large:
        return fail(msgf("{} est trop grand", "{} is too large", shown));
    case FileRefusal::Kind::os_error:
        break;
    }
    return fail(bytes.error().message);
}

namespace {

enum class OwnFileFault { missing, damaged, passing };

// What a failure to open or read one of our own files says of it. A link in a loop, a link to
// nothing, or something that cannot be opened as a file (a socket, a device without its driver) is
// not a file of ours; nothing at the name is no file; any other failure (too many open files, no
// memory, an I/O error, a right refused) may pass and says nothing of the file.
OwnFileFault own_file_fault(const fs::path& path, int errnum) {
    switch (errnum) {
    case ELOOP:
    case ENXIO:
    case ENODEV:
        return OwnFileFault::damaged;
    case ENOENT:
    case ENOTDIR: {
        std::error_code ec;
        // The error code is ignored: a failed lookup gives type none, which counts as missing like
        // not_found. A dangling link, or an entry standing where a folder was expected, counts as
        // damaged.
        const fs::file_type type = fs::symlink_status(path, ec).type();
        return type == fs::file_type::not_found || type == fs::file_type::none ? OwnFileFault::missing
                                                                               : OwnFileFault::damaged;
    }
    default:
        return OwnFileFault::passing;
    }
}

} // namespace

OwnFileText read_own_file(const fs::path& path, std::uint64_t max_bytes) {
    // The result is built from three members in order: the text, whether the file is damaged, and
    // the text of a failure that may pass. A non-regular or oversized file is damaged; a missing
    // file leaves all three empty.
    auto text = read_regular_file(path, max_bytes);
    if (text)
        return {std::move(*text), false, std::nullopt};
    if (text.error().kind != FileRefusal::Kind::os_error)
        return {std::nullopt, true, std::nullopt};
    switch (own_file_fault(path, text.error().error)) {
    case OwnFileFault::missing:
        return {};
    case OwnFileFault::damaged:
        return {std::nullopt, true, std::nullopt};
    case OwnFileFault::passing:
        break;
    }
    return {std::nullopt, false, std::move(text.error().message)};
}

// Sorts failures as read_own_file does, but returns an unopened reader with m_damaged or m_error
// set instead of failing; a missing file leaves both unset.
OwnFileReader OwnFileReader::open(const fs::path& path, std::uint64_t max_bytes) {
    OwnFileReader reader;
    reader.m_max_bytes = max_bytes;
    reader.m_shown = lossy_utf8(path.native());
    RegularOpen opened = open_regular(path.c_str());
    if (opened.not_regular) {
        reader.m_damaged = true;
        return reader;
    }
    if (!opened.ok()) {
        switch (own_file_fault(path, opened.error)) {
        case OwnFileFault::missing:
            break;
        case OwnFileFault::damaged:
            reader.m_damaged = true;
            break;
        case OwnFileFault::passing:
            reader.m_error = os_error_text(opened.error);
            break;
        }
        return reader;
    }
    // fstat again because file_info_of needs the whole stat, not just the size open_regular
    // measured.
    struct stat st {};
    if (::fstat(opened.file.fd.get(), &st) != 0) {
        reader.m_error = os_error_text(errno);
        return reader;
    }
    // The size measured at open is checked here; read checks the bound again as bytes arrive, so a
    // file that grows later is still caught.
    if (opened.file.size > max_bytes) {
        reader.m_damaged = true;
        return reader;
    }
    reader.m_info = file_info_of(st);
    reader.m_fd = std::move(opened.file.fd);
    return reader;
}

Result<std::size_t> OwnFileReader::read(char* buffer, std::size_t size) {
    if (!is_open())
        return fail(msgf("{} n'est pas ouvert", "{} is not open", m_shown));
    // One byte more than the bound may be asked for, so that a file grown past it shows.
    const std::uint64_t room = m_max_bytes + 1 - std::min(m_read, m_max_bytes + 1);
    // With m_max_bytes 100 and m_read 100, room is 101 - 100 = 1: one byte is asked for, and if it
    // arrives m_read becomes 101 and the file is marked damaged. The min keeps room from wrapping
    // below zero.
    const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buffer, asked);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_error = os_error_text(errno);
            return fail(*m_error);
        }
        // A read of 0 bytes leaves m_read unchanged and returns 0, which is how the end of the
        // file shows.
        m_read += static_cast<std::uint64_t>(n);
        if (m_read > m_max_bytes) {
            m_damaged = true;
            return fail(msgf("{} est trop grand", "{} is too large", m_shown));
        }
        return static_cast<std::size_t>(n);
    }
}

// Reads the whole file, reserving the size measured at open. Each read asks for at most max_bytes
// + 1 - out.size() bytes, so growth after the open shows: with max_bytes 10 and a file grown to 11
// bytes, the eleventh byte makes out.size() 11 > 10 and the result is too_large. out.size() never
// exceeds max_bytes at the top of the loop, so room never wraps.
tl::expected<std::string, FileRefusal> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    using Kind = FileRefusal::Kind;
    const auto os_refusal = [](int errnum) {
        return tl::unexpected(FileRefusal{Kind::os_error, os_error_text(errnum), errnum});
    };
    RegularOpen opened = open_regular(path.c_str());
    if (opened.not_regular)
        return tl::unexpected(FileRefusal{Kind::not_regular, {}, 0});
    if (!opened.ok())
        return os_refusal(opened.error);
    const ScopedFd& fd = opened.file.fd;
    if (opened.file.size > max_bytes)
        return tl::unexpected(FileRefusal{Kind::too_large, {}, 0});
    std::string out;
    out.reserve(static_cast<std::size_t>(opened.file.size));
    // A 64 KiB stack buffer; the string grows by appends.
    char buf[65536];
    for (;;) {
        const std::uint64_t room = max_bytes + 1 - out.size();
        const ssize_t n =
            ::read(fd.get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_refusal(errno);
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes)
            return tl::unexpected(FileRefusal{Kind::too_large, {}, 0});
    }
    return out;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    // Every error is dropped, a missing file included.
    fs::remove(path, ec);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode,
                               Durability durability) {
    return write_file_atomic_pieces(
        path, [&](const TextSink& sink) { return sink(content); }, mode, durability);
}

Result<void> write_file_atomic_pieces(const fs::path& path,
                                      const std::function<Result<void>(const TextSink&)>& produce,
                                      unsigned mode, Durability durability) {
    // The temporary sits in the same folder as the target, so the final rename never crosses file
    // systems and replaces the target in one step: readers see either the old content or the new,
    // never a mix.
    fs::path dir = path.parent_path();
    fs::path tmp = path;
    tmp += std::string(kAtomicTemporaryMark) + random_suffix();
    // O_EXCL makes a new file every time: a name already taken fails with EEXIST instead of being
    // written into.
    ScopedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.get() < 0)
        return fail(os_error_text(errno));
    // The umask must not widen or narrow what the caller asked for (0600 secrets, 0644 files).
    ::fchmod(fd.get(), mode);
    const int out = fd.get();
    // Order matters: the pieces are written, synced when asked, and closed before the rename, so
    // the name never points at unfinished content. Any failure before the rename unlinks the
    // temporary and leaves path untouched.
    auto written = produce([out](std::string_view piece) { return write_all(out, piece); });
    if (written && durability == Durability::sync && ::fsync(fd.get()) != 0)
        written = fail(os_error_text(errno));
    // Released so the ScopedFd does not close it a second time; a failing close fails the write
    // only when nothing failed before, so the first error is the one kept.
    int raw = fd.release();
    if (::close(raw) != 0 && written)
        written = fail(os_error_text(errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(e));
    }
    // The folder is synced so the rename itself reaches the disk; its failure is ignored because
    // the new content is already in place.
    if (durability == Durability::sync)
        (void)sync_folder(dir);
    return {};
}

bool is_atomic_write_temporary(std::string_view name) {
    // ".tmp-" plus 12 digits is 17 characters; a name of 17 or fewer is refused, so at least one
    // character must come before the mark. Uppercase hex is refused, matching what random_suffix
    // produces.
    const std::size_t tail = kAtomicTemporaryMark.size() + kAtomicSuffixDigits;
    if (name.size() <= tail)
        return false;
    const std::string_view suffix = name.substr(name.size() - kAtomicSuffixDigits);
    return name.substr(name.size() - tail, kAtomicTemporaryMark.size()) == kAtomicTemporaryMark &&
           std::all_of(suffix.begin(), suffix.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t remove_atomic_write_temporaries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    std::uint64_t removed = 0;
    // A listing error ends the loop, and the count of entries unlinked so far is returned.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!is_atomic_write_temporary(it->path().filename().native()))
            continue;
        // symlink_status: a link of that name is left alone, whatever it points to.
        std::error_code entry_ec;
        if (!fs::is_regular_file(it->symlink_status(entry_ec)))
            continue;
        // A failed unlink is skipped and not counted.
        if (::unlink(it->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

bool make_folder_private(const fs::path& dir) {
    // Opened without following a link, so the checks and the change are about the same folder.
    ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // The mask keeps the special bits and the owner's rights and drops those of the group and
    // others: 0755 becomes 0700.
    const mode_t private_mode = st.st_mode & 07700;
    // Returns true only when the mode was changed; false when already private, not a folder, owned
    // by another user, or when any call fails.
    if ((st.st_mode & 07777) == private_mode)
        return false;
    return ::fchmod(fd.get(), private_mode) == 0;
}

Result<void> create_dirs(const fs::path& dir, unsigned mode) {
    if (dir.empty())
        return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return {};
    fs::path parent = dir.parent_path();
    // Recursion reaches the outermost missing folder first, then creates downward; the parent !=
    // dir test stops at a root whose parent is itself.
    if (!parent.empty() && parent != dir) {
        RETURN_IF_ERROR(create_dirs(parent, mode));
    }
    if (::mkdir(dir.c_str(), mode) != 0) {
        int e = errno;
        // EEXIST with a folder there means another thread or process made it meanwhile, which
        // counts as success; a non-folder at that name fails with the OS text.
        if (e == EEXIST && fs::is_directory(dir, ec))
            return {};
        return fail(os_error_text(e));
    }
    return {};
}

Result<void> check_write_size(const fs::path& path, std::uint64_t size, std::uint64_t max_bytes) {
    // The bound is inclusive: a size equal to max_bytes passes.
    if (size <= max_bytes)
        return {};
    return fail(msgf("{} serait trop grand ({} octets, au plus {})",
                     "{} would be too large ({} bytes, at most {})", lossy_utf8(path.native()), size,
                     max_bytes));
}

Result<void> append_record(const fs::path& path, std::string_view record, std::uint64_t max_bytes) {
    // Only the record is checked here, since a fresh empty file never counts as full below; every
    // record that passes this check fits in one.
    RETURN_IF_ERROR(check_write_size(path, record.size(), max_bytes));
    // A few rounds at most: each one follows a rename of the file by another appender (or another
    // process), which a file that stays under its bound never sees.
    constexpr int kRounds = 4;
    for (int round = 1;; ++round) {
        // Only the user reads what the program keeps for itself (e-mail, paths, fingerprints).
        // O_NONBLOCK: a FIFO in the file's place never holds the open; it is refused below.
        ScopedFd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
        if (fd.get() < 0)
            return fail(os_error_text(errno));
        {
            struct stat first {};
            if (::fstat(fd.get(), &first) != 0)
                return fail(os_error_text(errno));
            if (!S_ISREG(first.st_mode))
                return fail(msgf("{} n'est pas un fichier ordinaire", "{} is not a regular file",
                                 lossy_utf8(path.native())));
        }
        // The look at the last byte and the write must not interleave with another appender's, in this
        // process or another: an advisory lock on the file covers both (released when the descriptor
        // closes).
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return fail(os_error_text(errno));
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return fail(os_error_text(errno));
        // Set aside while this appender waited: the name holds another file now (or none).
        struct stat named {};
        // The open file and the file at the name are compared by device and inode; if another
        // appender moved the file aside while this one waited for the lock, they differ.
        const bool still_named =
            ::stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
        std::string data;
        if (st.st_size > 0) {
            char last = 0;
            // A newline is added only when the file does not already end with one; a failed pread
            // adds none.
            if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
                data.push_back('\n');
        }
        data.append(record);
        // Subtraction keeps the sum from overflowing, and the data.size() > max_bytes test comes
        // first so max_bytes - data.size() cannot wrap. With max_bytes 1000, a 990-byte file
        // without a final newline and a 20-byte record, data is 21 bytes and 990 > 979, so the
        // file is full.
        const bool full =
            st.st_size > 0 &&
            (data.size() > max_bytes || static_cast<std::uint64_t>(st.st_size) > max_bytes - data.size());
        // A full file is moved aside and the next round writes to a new one; a file no longer at
        // the name is not moved, and the next round opens whatever holds the name now.
        if (!still_named || full) {
            if (round == kRounds)
                return fail(msgf("{} a changé pendant l'ajout", "{} changed during the append",
                                 lossy_utf8(path.native())));
            // Still under this appender's lock, so no other appender writes into it meanwhile.
            if (still_named)
                RETURN_IF_ERROR(move_aside_bad(path));
            continue;
        }
        // One write, which O_APPEND places at the end; a short write is reported as ENOSPC, and
        // the part already written stays.
        ssize_t n;
        do {
            n = ::write(fd.get(), data.data(), data.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return fail(os_error_text(errno));
        if (static_cast<std::size_t>(n) != data.size())
            return fail(os_error_text(ENOSPC));
        return {};
    }
}

Result<LockedRecordFile> LockedRecordFile::create(const fs::path& path) {
    // O_EXCL with O_NOFOLLOW only ever makes a new file, never opening an existing file or
    // following a link; the exclusive lock lasts as long as this descriptor, which
    // record_file_held tests for.
    ScopedFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
        0600));
    if (fd.get() < 0)
        return fail(os_error_text(errno));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            // Made here and never held: nobody else may take it for a file of a run under way.
            const int e = errno;
            (void)::unlink(path.c_str());
            return fail(os_error_text(e));
        }
    }
    return LockedRecordFile(std::move(fd));
}

Result<void> LockedRecordFile::append(std::string_view record) {
    // No lock is taken here: the exclusive lock has been held since create.
    ssize_t n;
    do {
        n = ::write(m_fd.get(), record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return fail(os_error_text(errno));
    if (static_cast<std::size_t>(n) != record.size())
        return fail(os_error_text(ENOSPC));
    return {};
}

bool record_file_held(const fs::path& path) {
    const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.get() < 0)
        return false;
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_SH | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    // True only when a shared lock would block, that is, another descriptor holds an exclusive
    // one; a missing file, a link or any other error gives false.
    return locked != 0 && errno == EWOULDBLOCK;
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    // AT_FDCWD makes relative paths resolve against the current folder.
    return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<OutputFile> OutputFile::create(const fs::path& path) {
    // The requested 0666 is narrowed by the umask; the overload with a mode applies that mode
    // exactly with fchmod.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(os_error_text(errno));
    return OutputFile(fd);
}

Result<OutputFile> OutputFile::create(const fs::path& path, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(os_error_text(errno));
    // The object owns the descriptor from here, so returning on a failed fchmod still closes it.
    OutputFile file(fd);
    if (::fchmod(fd, mode) != 0)
        return fail(os_error_text(errno));
    return file;
}

Result<void> OutputFile::write(std::string_view bytes) {
    if (m_fd.get() < 0)
        return fail(os_error_text(EBADF));
    return write_all(m_fd.get(), bytes);
}

Result<void> OutputFile::sync() {
    if (m_fd.get() < 0)
        return fail(os_error_text(EBADF));
    // EINTR retries the fsync; any other error is returned.
    while (::fsync(m_fd.get()) != 0) {
        if (errno != EINTR)
            return fail(os_error_text(errno));
    }
    return {};
}

void OutputFile::start_writeback() noexcept {
    if (m_fd.get() >= 0)
        (void)::sync_file_range(m_fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> OutputFile::close() {
    if (m_fd.get() < 0)
        return fail(os_error_text(EBADF));
    // The descriptor is gone after close() whatever it answers; it is never closed twice.
    if (::close(m_fd.release()) != 0 && errno != EINTR)
        return fail(os_error_text(errno));
    return {};
}

Result<std::uint64_t> OutputFile::copy_from(const fs::path& source, const std::function<bool()>& go_on) {
    if (m_fd.get() < 0)
        return fail(os_error_text(EBADF));
    // A caller without go_on is never stopped.
    const auto stopped = [&go_on] { return go_on && !go_on(); };
    const auto stop_error = [] { return fail(msg("copie arrêtée", "copy stopped")); };
    // The source is opened without waiting and must be a regular file: a FIFO never blocks the copy.
    ASSIGN_OR_RETURN(OpenFile opened, open_regular_fd(source));
    const ScopedFd& in = opened.fd;
    std::uint64_t copied = 0;
    // In the kernel first: no copy through user memory, and a server-side or reflink copy where the
    // file systems offer one. Both offsets move with what was copied, so the fallback goes on from there.
    const std::size_t chunk = go_on ? kCopyPiece : std::size_t{1} << 30;
    for (;;) {
        if (stopped())
            return stop_error();
        // Null offsets make both descriptors' own offsets move, so the output is appended after
        // what it already holds and the count is of this call only.
        const ssize_t n = ::copy_file_range(in.get(), nullptr, m_fd.get(), nullptr, chunk, 0);
        if (n > 0) {
            copied += static_cast<std::uint64_t>(n);
            continue;
        }
        // Some file systems answer 0 at once for a file they cannot copy this way: the reads tell.
        if (n == 0 && copied > 0)
            return copied;
        // Zero with nothing copied may be an empty source or a refusal; the read loop tells them
        // apart, returning 0 at once for an empty file.
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        // These errors mean this pair of files cannot be copied in the kernel, so the loop falls
        // back to reads from the offsets already reached; any other error is returned.
        if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL && errno != EPERM &&
            errno != ETXTBSY)
            return fail(os_error_text(errno));
        break;
    }
    std::vector<char> buffer(256 * 1024);
    std::uint64_t since_look = 0;
    for (;;) {
        // go_on is asked once per kCopyPiece bytes read, not at every 256 KiB read.
        if (since_look >= kCopyPiece) {
            if (stopped())
                return stop_error();
            since_look = 0;
        }
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        if (n == 0)
            return copied;
        RETURN_IF_ERROR(write_all(m_fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))));
        copied += static_cast<std::uint64_t>(n);
        since_look += static_cast<std::uint64_t>(n);
    }
}

// The device and inode of the open file, the same pair a FileStamp carries, so the caller can tell
// whether a name still refers to this file.
Result<std::pair<std::uint64_t, std::uint64_t>> OutputFile::identity() const {
    struct stat st {};
    if (m_fd.get() < 0 || ::fstat(m_fd.get(), &st) != 0)
        return fail(os_error_text(m_fd.get() < 0 ? EBADF : errno));
    return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st.st_dev),
                                                   static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileInfo> file_info(const fs::path& path) {
    struct stat st {};
    // stat follows links; link_info uses lstat and reports a missing entry as nullopt instead of
    // an error.
    if (::stat(path.c_str(), &st) != 0)
        return fail(os_error_text(errno));
    return file_info_of(st);
}

Result<std::optional<FileInfo>> link_info(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::optional<FileInfo>();
        return fail(os_error_text(errno));
    }
    return std::optional<FileInfo>(file_info_of(st));
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
    const Result<FileInfo> info = file_info(path);
    // Any failure and any non-regular file give nullopt alike.
    if (!info || !info->regular)
        return std::nullopt;
    return FileStamp{info->device, info->inode, info->size, info->modified_seconds, info->modified_nanos};
}

Result<void> set_modified(const fs::path& path, std::int64_t unix_seconds, std::uint32_t nanos) {
    struct timespec times[2]{};
    // UTIME_OMIT leaves the access time as it is; only the modification time is set, and with
    // flags 0 a link is followed.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix_seconds);
    times[1].tv_nsec = static_cast<long>(nanos);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<void> sync_folder(const fs::path& dir) {
    // An empty folder means the current one, which is what parent_path gives for a bare file name.
    ScopedFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(os_error_text(errno));
    if (::fsync(fd.get()) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<fs::path> move_aside_bad(const fs::path& path) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    // The name is path plus ".bad-" and the local time as year, month, day, then hour, minute,
    // second.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::path target = path;
    target += std::string(".bad-") + stamp;
    for (int i = 1;; ++i) {
        auto moved = rename_no_replace(path, target);
        if (moved)
            return target;
        std::error_code ec;
        // Another try follows only when the target name is taken, so any other failure returns at
        // once. Names tried: the plain stamp, then suffixes -1 through -99, a hundred in all,
        // after which the last error is returned.
        if (!fs::exists(fs::symlink_status(target, ec)) || i > 99)
            return tl::unexpected(moved.error());
        target = path;
        target += fmt::format(".bad-{}-{}", stamp, i);
    }
}

Result<void> exchange_entries(const fs::path& first, const fs::path& second) {
    // RENAME_EXCHANGE swaps the two names in one step; both entries must already exist.
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0)
        return fail(os_error_text(errno));
    return {};
}

} // namespace velmora
