// POSIX side of core/real_dir.h, and the no-replace rename on folder descriptors.
#include "core/real_dir.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/posix/open_regular.h"
#include "core/posix/rename_at.h"
#include "core/posix/stat_info.h"
#include "core/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// Paths are turned into text for messages with lossy UTF-8, so bytes that are not valid UTF-8
// still give a message.
std::string shown(const fs::path& path) {
    return lossy_utf8(path.native());
}

// Callers read errno after this returns, so a close that itself fails must not replace the error
// of the call that failed before it.
int close_keeping_errno(int fd) {
    const int saved = errno;
    const int result = ::close(fd);
    errno = saved;
    return result;
}

} // namespace

// Succeeds only when `to` did not exist. It tries renameat2 with RENAME_NOREPLACE first, then a
// hard link followed by unlinking the old name, and last a look at the target followed by a plain
// rename.
Result<void> rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) != 0) {
        int e = errno;
        if (e != EINVAL && e != ENOSYS)
            return fail(os_error_text(e));
        // File systems without RENAME_NOREPLACE: a hard link refuses an existing target too.
        if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
            ::unlinkat(from_dir, from, 0);
            return {};
        }
        e = errno;
        if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS && e != EMLINK)
            return fail(os_error_text(e));
        // Nor hard links (FAT, exFAT and some network or FUSE mounts, common on external drives):
        // look before a plain rename. Another writer could take the name between the two steps;
        // this process's writers of one name write the same content.
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes any entry count as taken, a dangling link included.
        if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
            return fail(os_error_text(EEXIST));
        if (::renameat(from_dir, from, to_dir, to) != 0)
            return fail(os_error_text(errno));
    }
    return {};
}

// A NUL inside a path would cut it short when it is passed to the system as a C string, so it is
// refused outright.
Result<void> check_path_text(std::string_view text, std::string_view field) {
    if (text.find('\0') == std::string_view::npos)
        return {};
    return fail(msgf("Chemin refusé ({}) : il contient un caractère NUL",
                     "Path refused ({}): it holds a NUL character", field));
}

// lstat does not follow links, so a link to a folder gives nothing. The pair of device and inode
// names the folder itself, whatever path leads to it.
std::optional<FolderId> folder_id(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

RegularOpen open_regular(const char* path) {
    return open_regular_at(AT_FDCWD, path, true);
}

RegularOpen open_regular_at(int dir, const char* path, bool follow) {
    RegularOpen out;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    ScopedFd fd(
        ::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW)));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        out.error = errno;
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.not_regular = true;
        return out;
    }
    // Runs only after the descriptor is known to be a regular file; only O_NONBLOCK is cleared,
    // and the other status flags are kept.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        out.error = errno;
        return out;
    }
    // The size is the one seen at opening. A file that grows later is caught by read_small's spare
    // byte.
    out.file = OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return out;
}

Result<OpenFile> open_regular_fd(const fs::path& file) {
    RegularOpen opened = open_regular(file.c_str());
    if (opened.not_regular)
        return fail(msgf("{} n'est pas un fichier ordinaire", "{} is not a regular file", shown(file)));
    if (!opened.ok())
        return fail(os_error_text(opened.error));
    return std::move(opened.file);
}

Result<std::optional<OpenFile>> open_regular_fd_placed(const fs::path& file,
                                                       const std::function<bool(const fs::path&)>& place) {
    // Held without being opened for reading: the file is neither read nor opened as a FIFO's reader.
    ScopedFd held(::open(file.c_str(), O_PATH | O_CLOEXEC));
    if (held.get() < 0)
        return fail(os_error_text(errno));
    // The descriptor's own entry under /proc names the file that is held. It is used both to learn
    // the file's real path and to open that same file again.
    const std::string handle = fmt::format("/proc/self/fd/{}", held.get());
    std::error_code ec;
    const fs::path real = fs::read_symlink(handle, ec);
    if (ec)
        return fail(os_error_text(ec.value()));
    // A refusal from `place` is an empty optional, not an error; `place` only ever sees the
    // resolved path.
    if (!place(real))
        return std::optional<OpenFile>();
    struct stat st {};
    if (::fstat(held.get(), &st) != 0)
        return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return fail(msgf("{} n'est pas un fichier ordinaire", "{} is not a regular file", shown(file)));
    // The very file held, opened again through its descriptor (the name is not looked up again), as
    // every file read is opened: without waiting, and kept only when it is still that regular file.
    RegularOpen opened = open_regular(handle.c_str());
    if (opened.not_regular)
        return fail(msgf("{} n'est pas un fichier ordinaire", "{} is not a regular file", shown(file)));
    if (!opened.ok())
        return fail(os_error_text(opened.error));
    // A different device or inode means the held file and the reopened one differ, so the call
    // fails with ESTALE.
    if (opened.file.device != static_cast<std::uint64_t>(st.st_dev) ||
        opened.file.inode != static_cast<std::uint64_t>(st.st_ino))
        return fail(os_error_text(ESTALE));
    return std::optional<OpenFile>(std::move(opened.file));
}

namespace {

// Fills the buffer through `read_some(at, count, done)` (a read or pread of up to `count` bytes into
// `at`, `done` bytes in): interrupted calls are made again, short ones continued; fewer bytes only at
// the end of the file.
template <class ReadSome>
Result<std::size_t> read_fully(char* buffer, std::size_t size, ReadSome&& read_some) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read_some(buffer + done, size - done, done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(os_error_text(errno));
        // End of file: fewer bytes than asked for is not an error.
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

} // namespace

std::optional<std::string> RealDir::read_small(const std::string& name, std::uint64_t limit) const {
    auto opened = open_for_reading(name);
    if (!opened || opened->size > limit)
        return std::nullopt;
    // One byte more than the limit shows a file that grew since it was opened.
    std::string text(static_cast<std::size_t>(limit) + 1, '\0');
    // With a limit of 100, the buffer holds 101 bytes. Reading 101 means the file grew past the
    // limit after it was opened, and gives nothing.
    const auto got = read_fd(opened->fd.get(), text.data(), text.size());
    if (!got || *got > limit)
        return std::nullopt;
    text.resize(*got);
    return text;
}

Result<std::size_t> read_fd(int fd, char* buffer, std::size_t size) {
    return read_fully(buffer, size,
                      [fd](char* at, std::size_t count, std::size_t) { return ::read(fd, at, count); });
}

Result<std::size_t> read_fd_at(int fd, std::uint64_t offset, char* buffer, std::size_t size) {
    return read_fully(buffer, size, [fd, offset](char* at, std::size_t count, std::size_t done) {
        // The offset moves on by `done`, so a resumed short read continues where the last one
        // stopped. pread leaves the descriptor's own file position untouched.
        return ::pread(fd, at, count, static_cast<off_t>(offset + done));
    });
}

Result<std::size_t> read_stream_at(std::FILE* stream, std::uint64_t offset, char* buffer, std::size_t size) {
    // Reads through the descriptor, so the stream's buffer and position are neither used nor
    // changed.
    return read_fd_at(::fileno(stream), offset, buffer, size);
}

Result<StdioFile> open_regular_file(const fs::path& file) {
    ASSIGN_OR_RETURN(OpenFile opened, open_regular_fd(file));
    return stdio_file(std::move(opened));
}

Result<StdioFile> stdio_file(OpenFile opened) {
    std::FILE* stream = ::fdopen(opened.fd.get(), "rb");
    if (stream == nullptr)
        return fail(os_error_text(errno));
    (void)opened.fd.release();
    return StdioFile(stream);
}

Result<RealDir> RealDir::open(const fs::path& base, const std::vector<std::string>& parts, Missing missing,
                              unsigned mode) {
    RETURN_IF_ERROR(check_path_text(base.native(), msg("dossier", "folder")));
    // An empty base stands for the current folder.
    const int fd = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error_text(errno));
    return descend(fd, base, parts, missing, mode);
}

Result<RealDir> RealDir::enter(const std::vector<std::string>& parts, Missing missing, unsigned mode) const {
    // A duplicate is handed to descend, which closes each folder's descriptor as it steps below
    // it; the folder held here keeps its own.
    const int fd = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fail(os_error_text(errno));
    return descend(fd, m_path, parts, missing, mode);
}

Result<std::optional<RealDir>> RealDir::enter_existing(const std::vector<std::string>& parts) const {
    const int fd = ::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fail(os_error_text(errno));
    bool absent = false;
    // descend sets `absent` only when a component did not exist at all, so that case alone becomes
    // an empty optional.
    Result<RealDir> entered = descend(fd, m_path, parts, Missing::fail, 0, &absent);
    if (entered)
        return std::optional<RealDir>{std::move(*entered)};
    if (absent)
        return std::optional<RealDir>{};
    return tl::unexpected(std::move(entered.error()));
}

Result<RealDir> RealDir::descend(int fd, fs::path path, const std::vector<std::string>& parts,
                                 Missing missing, unsigned mode, bool* absent) {
    for (const std::string& part : parts) {
        // Each part must be exactly one name inside the current folder: an empty part, ".", "..",
        // a slash or a NUL is refused, and the descriptor is closed first.
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
            part.find('\0') != std::string::npos) {
            ::close(fd);
            return fail(msgf("nom de dossier refusé : {}", "folder name refused: {}", lossy_utf8(part)));
        }
        path /= part;
        // With Missing::create an EEXIST is accepted. The openat below then checks that the entry
        // is a folder and not a link.
        if (missing == Missing::create && ::mkdirat(fd, part.c_str(), mode) != 0 && errno != EEXIST) {
            const int e = errno;
            ::close(fd);
            return fail(os_error_text(e));
        }
        // O_NOFOLLOW makes a link at any step fail; the fstatat below tells a link or a non-folder
        // apart from other errors for the message.
        const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int e = errno;
            struct stat st {};
            const bool seen = ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            close_keeping_errno(fd);
            if (seen && S_ISLNK(st.st_mode))
                return fail(msgf("{} est un lien symbolique", "{} is a symbolic link", shown(path)));
            if (seen && !S_ISDIR(st.st_mode))
                return fail(shown(path) + ": " + os_error_text(ENOTDIR));
            // True only when the entry was not seen and the open failed with ENOENT, not for a
            // link, a file or a denied access.
            if (absent != nullptr)
                *absent = !seen && e == ENOENT;
            return fail(os_error_text(e));
        }
        ::close(fd);
        fd = next;
    }
    return RealDir(fd, std::move(path));
}

bool RealDir::has(const std::string& name) const {
    struct stat st {};
    return ::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<void> RealDir::write_new(const std::string& name, std::string_view bytes, unsigned mode) const {
    // O_EXCL refuses a name that already exists, a dangling link included, so an existing file is
    // never written over.
    const int fd =
        ::openat(m_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(os_error_text(errno));
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    int error = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // A failing close can be the first report of a write error, so it counts unless an earlier
    // error came first; EINTR from close is not counted.
    if (::close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0) {
        ::unlinkat(m_fd.get(), name.c_str(), 0);
        return fail(os_error_text(error));
    }
    return {};
}

namespace {

DirEntry::Type entry_type(unsigned char type) {
    switch (type) {
    case DT_REG:
        return DirEntry::Type::regular;
    case DT_DIR:
        return DirEntry::Type::directory;
    case DT_LNK:
        return DirEntry::Type::link;
    case DT_UNKNOWN:
        // Some file systems give DT_UNKNOWN for every entry; callers have to stat such entries to
        // learn what they are.
        return DirEntry::Type::unknown;
    default:
        return DirEntry::Type::other;
    }
}

// Lists the folder open as `dir_fd` (a descriptor of its own is read, so the held one keeps its
// position), calling `on_entry` with each entry but "." and "..". The error is the OS text.
template <class OnEntry> Result<void> list_folder(int dir_fd, OnEntry&& on_entry) {
    // Opening "." gives a descriptor of its own, so readdir's position is not shared with the held
    // descriptor.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_error_text(errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int e = errno;
        ::close(fd);
        return fail(os_error_text(e));
    }
    // readdir returns null both at the end and on error; errno is cleared before each call so the
    // two can be told apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            on_entry(name, entry->d_type);
        errno = 0;
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0)
        return fail(os_error_text(e));
    return {};
}

} // namespace

Result<std::uint64_t>
RealDir::remove_regular_files(const std::function<bool(const std::string& name)>& ours) const {
    ASSIGN_OR_RETURN(const std::vector<std::string> listed, names());
    std::uint64_t removed = 0;
    for (const std::string& name : listed) {
        if (!ours(name))
            continue;
        // info does not follow links. Only regular files that are not links are removed; entries
        // whose stat or removal fails are passed over without an error, and only removals that
        // succeed are counted.
        const auto entry = info(name);
        if (entry && entry->regular && !entry->link && remove(name))
            ++removed;
    }
    return removed;
}

Result<std::vector<std::string>> RealDir::names() const {
    std::vector<std::string> out;
    RETURN_IF_ERROR(
        list_folder(m_fd.get(), [&](std::string_view name, unsigned char) { out.emplace_back(name); }));
    return out;
}

Result<std::vector<DirEntry>> RealDir::entries() const {
    std::vector<DirEntry> out;
    RETURN_IF_ERROR(list_folder(m_fd.get(), [&](std::string_view name, unsigned char type) {
        out.push_back(DirEntry{std::string(name), entry_type(type)});
    }));
    return out;
}

Result<FileInfo> RealDir::info(const std::string& name) const {
    struct stat st {};
    if (::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(os_error_text(errno));
    return file_info_of(st);
}

Result<std::optional<FileInfo>> RealDir::find(const std::string& name) const {
    struct stat st {};
    if (::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing entry is an empty optional; any other failure is an error.
        if (errno == ENOENT)
            return std::nullopt;
        return fail(os_error_text(errno));
    }
    return file_info_of(st);
}

Result<OpenFile> RealDir::open_for_reading(const std::string& name) const {
    // `follow` is false, so a link under `name` fails with ELOOP and is reported as a link below
    // instead of being read through.
    RegularOpen opened = open_regular_at(m_fd.get(), name.c_str(), false);
    if (opened.not_regular)
        return fail(
            msgf("{} n'est pas un fichier ordinaire", "{} is not a regular file", shown(m_path / name)));
    if (!opened.ok()) {
        struct stat st {};
        if (opened.error == ELOOP && ::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return fail(msgf("{} est un lien symbolique", "{} is a symbolic link", shown(m_path / name)));
        return fail(os_error_text(opened.error));
    }
    return std::move(opened.file);
}

Result<OutputFile> RealDir::create_file(const std::string& name) const {
    // An existing regular file is truncated and a link is refused. The 0666 mode is narrowed by
    // the umask as usual.
    const int fd =
        ::openat(m_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        if (e == ELOOP && ::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return fail(msgf("{} est un lien symbolique", "{} is a symbolic link", shown(m_path / name)));
        return fail(os_error_text(e));
    }
    return OutputFile(fd);
}

Result<void> RealDir::set_modified(const std::string& name, std::int64_t unix_seconds,
                                   std::uint32_t nanos) const {
    struct timespec times[2]{};
    // UTIME_OMIT leaves the access time as it is; only the modification time is set, and on the
    // link itself when `name` is a link.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix_seconds);
    times[1].tv_nsec = static_cast<long>(nanos);
    if (::utimensat(m_fd.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<void> RealDir::rename_replacing(const std::string& from, const std::string& to) const {
    if (::renameat(m_fd.get(), from.c_str(), m_fd.get(), to.c_str()) != 0)
        return fail(os_error_text(errno));
    return {};
}

Result<void> RealDir::sync() const {
    // fsync on the folder's descriptor makes its entries durable, such as a rename or a new file;
    // it is retried after EINTR.
    while (::fsync(m_fd.get()) != 0) {
        if (errno != EINTR)
            return fail(os_error_text(errno));
    }
    return {};
}

Result<void> RealDir::rename_no_replace(const std::string& from, const std::string& to) const {
    return rename_no_replace_at(m_fd.get(), from.c_str(), m_fd.get(), to.c_str());
}

Result<void> RealDir::move_in_no_replace(const fs::path& from, const std::string& to) const {
    return rename_no_replace_at(AT_FDCWD, from.c_str(), m_fd.get(), to.c_str());
}

Result<void> RealDir::move_no_replace(const std::string& from, const RealDir& to_dir,
                                      const std::string& to) const {
    return rename_no_replace_at(m_fd.get(), from.c_str(), to_dir.m_fd.get(), to.c_str());
}

Result<void> RealDir::remove(const std::string& name) const {
    if (::unlinkat(m_fd.get(), name.c_str(), 0) != 0)
        return fail(os_error_text(errno));
    return {};
}

// The entry seen now must be a regular file, not a link, with the same device, inode and size as
// the one judged earlier.
bool same_entry(const FileInfo& now, const FileInfo& judged) {
    return now.regular && !now.link && now.device == judged.device && now.inode == judged.inode &&
           now.size == judged.size;
}

// Moves `name` to `aside` without replacing anything, then checks that what moved is the file
// judged. When it is something else, it is put back under `name` or, when that name was taken in
// the meantime, under `name`.left-1 to `name`.left-99. Only if all of these fail does the call
// return an error, and the entry then stays under `aside`.
Result<TakenAside> RealDir::take_aside(const std::string& name, const std::string& aside,
                                       const FileInfo& judged) const {
    TakenAside out;
    if (auto moved = rename_no_replace(name, aside); !moved) {
        struct stat st {};
        // The rename failed because `name` no longer exists: nothing is taken, and `out` is
        // returned as it was built.
        if (::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return out;
        return tl::unexpected(moved.error());
    }
    struct stat st {};
    const bool read = ::fstatat(m_fd.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (read)
        out.found = file_info_of(st);
    if (read && same_entry(out.found, judged)) {
        out.outcome = TakenAside::Outcome::taken;
        return out;
    }
    out.outcome = TakenAside::Outcome::other;
    // Also no-replace, so a file that took the name in the meantime is not overwritten.
    if (rename_no_replace(aside, name)) {
        out.left_as = name;
        return out;
    }
    for (int n = 1; n < 100; ++n) {
        std::string left = fmt::format("{}.left-{}", name, n);
        if (rename_no_replace(aside, left)) {
            out.left_as = std::move(left);
            return out;
        }
    }
    return fail(
        msgf("{} laissé sous le nom {}", "{} left as {}", shown(m_path / name), shown(m_path / aside)));
}

namespace {

// One folder of a tree being removed: its listing, read through a descriptor of its own, its name in
// the folder above, and whether something below it was left in place.
struct RemovalLevel {
    // Owned: the move constructor leaves the source null and only the owner calls closedir.
    DIR* listing = nullptr;
    std::string name;
    // How many times this folder's removal met ENOTEMPTY, counted against kRemovalPasses.
    int passes = 0;
    // Set when something below stays; it passes up to every folder above, which then is not
    // removed either.
    bool kept = false;
    RemovalLevel(DIR* dir, std::string entry) : listing(dir), name(std::move(entry)) {}
    RemovalLevel(RemovalLevel&& other) noexcept
        : listing(std::exchange(other.listing, nullptr)), name(std::move(other.name)), passes(other.passes),
          kept(other.kept) {}
    RemovalLevel& operator=(RemovalLevel&&) = delete;
    RemovalLevel(const RemovalLevel&) = delete;
    RemovalLevel& operator=(const RemovalLevel&) = delete;
    ~RemovalLevel() {
        if (listing != nullptr)
            ::closedir(listing);
    }
    int fd() const { return ::dirfd(listing); }
};

// Listings of a folder read again when entries were added while it was emptied.
constexpr int kRemovalPasses = 3;

enum class Opened { folder, not_folder, failed };

// Opens the entry `name` below the folder `parent` as a folder, never following a link; `not_folder`
// when it is something else (a link included), with errno set on failure.
Opened open_folder_at(int parent, const char* name, std::uint64_t device, std::optional<RemovalLevel>& out) {
    // O_NOFOLLOW makes a link fail with ELOOP, and a file fails with ENOTDIR; both count as not a
    // folder.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOTDIR || errno == ELOOP ? Opened::not_folder : Opened::failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        close_keeping_errno(fd);
        return Opened::failed;
    }
    // Only folders on the held folder's device are entered. A mount point below fails with EXDEV
    // and is left where it is.
    if (static_cast<std::uint64_t>(st.st_dev) != device) {
        ::close(fd);
        errno = EXDEV;
        return Opened::failed;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        close_keeping_errno(fd);
        return Opened::failed;
    }
    out.emplace(dir, name);
    return Opened::folder;
}

// The path of `child` below the held folder, through the folders being emptied; without a child, the
// path of the innermost of them.
std::string removal_path(const std::vector<RemovalLevel>& levels, std::string_view child = {}) {
    std::string path;
    for (const RemovalLevel& level : levels) {
        if (!path.empty())
            path += '/';
        path += level.name;
    }
    if (!child.empty()) {
        path += '/';
        path += child;
    }
    return path;
}

// Every entry left is counted, but only the first kLeftKept are kept with their path and reason.
void note_left(TreeRemoval& removal, std::string path, std::string reason) {
    ++removal.left_count;
    if (removal.left.size() < TreeRemoval::kLeftKept)
        removal.left.push_back({std::move(path), std::move(reason)});
}

// Unlinks the entry (not a folder) `name` of the folder `dir`: counted when it went, noted when it
// stays; true unless it stays.
bool unlink_entry(int dir, const char* name, const std::string& path, TreeRemoval& removal) {
    if (::unlinkat(dir, name, 0) == 0) {
        ++removal.removed;
        return true;
    }
    // Already gone: this counts as success but not as removed.
    if (errno == ENOENT)
        return true;
    note_left(removal, path, os_error_text(errno));
    return false;
}

} // namespace

TreeRemoval RealDir::remove_tree(const std::string& name) const {
    TreeRemoval removal;
    struct stat top {};
    if (::fstatat(m_fd.get(), name.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            note_left(removal, name, os_error_text(errno));
        return removal;
    }
    // Something other than a folder is unlinked directly.
    if (!S_ISDIR(top.st_mode)) {
        (void)unlink_entry(m_fd.get(), name.c_str(), name, removal);
        return removal;
    }
    struct stat held {};
    if (::fstat(m_fd.get(), &held) != 0) {
        note_left(removal, name, os_error_text(errno));
        return removal;
    }
    // The device of the held folder, not of `name`, is used. A tree that is itself a mount point
    // is therefore refused by open_folder_at with EXDEV.
    const auto device = static_cast<std::uint64_t>(held.st_dev);
    std::vector<RemovalLevel> levels;
    // The tree below `name`, depth first without recursion: each folder is emptied through its own
    // descriptor, then removed from the folder above it. What cannot go is noted and passed over.
    std::optional<RemovalLevel> first;
    switch (open_folder_at(m_fd.get(), name.c_str(), device, first)) {
    case Opened::not_folder: // exchanged for a link or a file since it was looked at
        (void)unlink_entry(m_fd.get(), name.c_str(), name, removal);
        return removal;
    case Opened::failed:
        if (errno != ENOENT)
            note_left(removal, name, os_error_text(errno));
        return removal;
    case Opened::folder:
        levels.push_back(std::move(*first));
        break;
    }
    while (!levels.empty()) {
        RemovalLevel& level = levels.back();
        errno = 0;
        const dirent* entry = ::readdir(level.listing);
        if (entry == nullptr && errno != 0) {
            // The rest of its listing cannot be read: the folder stays with what it still holds.
            note_left(removal, removal_path(levels), os_error_text(errno));
            level.kept = true;
        }
        if (entry == nullptr) {
            if (!level.kept) {
                // The folder above the innermost level is the next one up the stack; for the first
                // level it is the held folder.
                const int parent = levels.size() > 1 ? levels[levels.size() - 2].fd() : m_fd.get();
                if (::unlinkat(parent, level.name.c_str(), AT_REMOVEDIR) == 0) {
                    ++removal.removed;
                } else if (errno == ENOTEMPTY && ++level.passes < kRemovalPasses) {
                    // Entries added while it was emptied: its listing is read again, a few times at most.
                    ::rewinddir(level.listing);
                    continue;
                } else if (errno != ENOENT) {
                    note_left(removal, removal_path(levels), os_error_text(errno));
                    level.kept = true;
                }
            }
            // Read before pop_back, which destroys `level` and closes its listing.
            const bool kept = level.kept;
            levels.pop_back();
            if (kept && !levels.empty())
                levels.back().kept = true;
            continue;
        }
        const std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..")
            continue;
        const std::string child(entry_name);
        // A known type other than folder is unlinked without being opened. DT_UNKNOWN and DT_DIR
        // go to open_folder_at, which finds out what the entry is.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            if (::unlinkat(level.fd(), child.c_str(), 0) == 0) {
                ++removal.removed;
                continue;
            }
            if (errno == ENOENT)
                continue;
            // EISDIR means the entry was replaced by a folder since the listing was read.
            if (errno != EISDIR) {
                note_left(removal, removal_path(levels, child), os_error_text(errno));
                level.kept = true;
                continue;
            }
            // A folder now under that name: entered below.
        }
        std::optional<RemovalLevel> next;
        switch (open_folder_at(level.fd(), child.c_str(), device, next)) {
        case Opened::not_folder:
            if (!unlink_entry(level.fd(), child.c_str(), removal_path(levels, child), removal))
                level.kept = true;
            break;
        case Opened::failed:
            if (errno == ENOENT)
                break;
            // Another file system mounted there, no access, no descriptor left: it stays.
            note_left(removal, removal_path(levels, child), os_error_text(errno));
            level.kept = true;
            break;
        case Opened::folder:
            // Refused beyond kRemoveTreeDepth open levels, which bounds how many descriptors and
            // DIR streams the stack holds at once.
            if (levels.size() >= static_cast<std::size_t>(kRemoveTreeDepth)) {
                note_left(removal, removal_path(levels, child),
                          msgf("Suppression refusée : dossiers imbriqués sur plus de {} niveaux",
                               "Removal refused: folders nested more than {} levels deep", kRemoveTreeDepth));
                level.kept = true;
                break;
            }
            // push_back may move the vector's elements, so `level` must not be used after this;
            // the loop takes levels.back() again on each pass.
            levels.push_back(std::move(*next));
            break;
        }
    }
    return removal;
}

Result<FolderWatch> FolderWatch::open() {
    // Non-blocking, so take drains the queued events and returns once none are left instead of
    // waiting.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return fail(os_error_text(errno));
    return FolderWatch(fd);
}

Result<int> FolderWatch::watch(const RealDir& folder) {
    // The held descriptor's own entry in /proc leads to the folder it holds, whatever its name is now.
    const std::string held = fmt::format("/proc/self/fd/{}", folder.m_fd.get());
    // IN_ONLYDIR makes the watch fail unless the path is a folder. The number returned is the wd
    // that take reports with each added entry.
    const int number = ::inotify_add_watch(m_fd.get(), held.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (number < 0)
        return fail(os_error_text(errno));
    return number;
}

FolderWatch::Changes FolderWatch::take() {
    Changes changes;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Any error other than "no more events" means events may be missing, so it is reported
            // as lost.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                changes.lost = true;
            break;
        }
        if (n == 0)
            break;
        // Each event is a fixed header followed by `len` bytes of name, so `at` steps over both.
        // The header is copied out with memcpy instead of being read in place.
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof event;
            at += sizeof event + event.len;
            // The kernel's queue overflowed: events were dropped, and callers cannot rely on
            // `added` being complete.
            if ((event.mask & IN_Q_OVERFLOW) != 0)
                changes.lost = true;
            else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && event.len > 0)
                changes.added.push_back(
                    {event.wd, std::string(name, ::strnlen(name, event.len)), (event.mask & IN_ISDIR) != 0});
        }
    }
    return changes;
}

} // namespace velmora
