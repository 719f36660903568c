// File helpers: whole-file reads, atomic whole-file writes, append-only records, moving bad files aside.
#pragma once

#include "core/fd.h"

#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

namespace fs = std::filesystem;

// The operating system's text for an errno value or error code.
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// What one metadata read tells of a path (links followed, unless the reader says otherwise).
struct FileInfo {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0; // last modification, since the Unix epoch
    std::uint32_t modified_nanos = 0;  // and its nanoseconds, 0 to 999,999,999
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool directory = false;
    bool regular = false;
    bool link = false; // a symbolic link, for the readers that do not follow links
};

// Reads the whole file, for the program's own files (settings, accounts, histories, caches ...): the
// path is opened as read_regular_file opens it (links followed, never waiting on a FIFO), so a FIFO, a
// device or a folder in the file's place is refused at once ("{} n'est pas un fichier ordinaire" /
// "{} is not a regular file"), and so is a file above `max_bytes` ("{} est trop grand" / "{} is too
// large"), before anything is read; other errors are the operating system's text. Every caller states
// the bound that fits what its file holds, so that a file grown past it reads as damaged. Any thread.
Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes);

// One of the program's own files as read_file reads it (within `max_bytes`): its text, or nothing
// with `damaged` and `error` telling why. Nothing stands at its name: neither is set. What stands
// there is not a readable file of ours (a FIFO, a folder, a link that leads nowhere or in a loop, a
// file past the bound): `damaged`, and the program sets it aside before it rewrites the file, never
// overwrites it. A failure that says nothing of the file (too many open files, no memory, an I/O
// error, a right refused): `error` holds the system's text, and the file is neither set aside nor
// rewritten, since it may well hold valid records. Any thread.
struct OwnFileText {
    std::optional<std::string> text;
    bool damaged = false;
    std::optional<std::string> error;
};
OwnFileText read_own_file(const fs::path& path, std::uint64_t max_bytes);

// One of the program's own files read piece by piece, for the readers that keep compact records of
// it rather than its whole text: opened as read_own_file opens it (links followed, never waiting, a
// regular file only) and refused before anything is read when it is past `max_bytes`; a file that
// grows past the bound while it is read fails at the byte past it. One thread at a time.
class OwnFileReader {
  public:
    // The file open for reading; when it could not be opened, nothing is open and `damaged` and
    // `error` tell why, as read_own_file does: something not a readable file of ours stands at the name
    // (a FIFO, a folder, a link that leads nowhere or in a loop, a file past the bound), or a failure
    // that says nothing of the file (its text).
    static OwnFileReader open(const fs::path& path, std::uint64_t max_bytes);

    bool is_open() const { return m_fd.get() >= 0; }
    // Something stands at the name that cannot be read within the bound (also once a read went past
    // it): it may be set aside.
    bool damaged() const { return m_damaged; }
    // The system's text of a failure that says nothing of the file (at the opening or at a read): the
    // file stays as it is, neither set aside nor rewritten.
    const std::optional<std::string>& error() const { return m_error; }
    // The open file's identity, size and modification time when it was opened.
    const FileInfo& info() const { return m_info; }

    // Reads up to `size` bytes into `buffer`; 0 at the end of the file. A read error or a byte past the
    // bound is an error, and the file then reads as damaged.
    Result<std::size_t> read(char* buffer, std::size_t size);

  private:
    OwnFileReader() = default;
    ScopedFd m_fd;
    FileInfo m_info;
    std::uint64_t m_max_bytes = 0;
    std::uint64_t m_read = 0;
    bool m_damaged = false;
    std::optional<std::string> m_error;
    std::string m_shown; // the path as text, for the errors
};

// The refusal of a whole-file write of `size` bytes that the file's reader would refuse as above
// `max_bytes` ("{} serait trop grand ({} octets, au plus {})" / "{} would be too large ({} bytes, at
// most {})"), so that the program never writes a file it cannot read back.
Result<void> check_write_size(const fs::path& path, std::uint64_t size, std::uint64_t max_bytes);

// Why read_regular_file read nothing.
struct FileRefusal {
    enum class Kind { os_error, not_regular, too_large };
    Kind kind = Kind::os_error;
    std::string message; // the operating system's text for os_error, else empty
    int error = 0;       // the errno of os_error, else 0
};

// Reads a regular file of at most `max_bytes`, for a file named from outside. The path is opened once
// (links followed) without waiting, so a FIFO or a device never blocks; the opened descriptor must be
// a regular file, and at most max_bytes + 1 bytes are read, so a file that grows past the limit while
// it is read is refused too.
tl::expected<std::string, FileRefusal> read_regular_file(const fs::path& path, std::uint64_t max_bytes);

enum class Durability { flush, sync };

// Writes the whole content to a temporary file in the target's folder, flushes it (fsync with
// Durability::sync) and renames it over the target, so readers see either the old or the new file,
// never a half-written one. The folder must exist. The temporary file is NAME.tmp-<12 lower-case
// hexadecimal digits>, created with `mode` (whatever the umask) so that it never shows the content
// wider than the target will. Any thread; two writers of one target leave one whole file.
Result<void> write_file_atomic(const fs::path& path, std::string_view content, unsigned mode = 0600,
                               Durability durability = Durability::sync);

// Takes the next piece of a text being written; an error ends the write.
using TextSink = std::function<Result<void>(std::string_view piece)>;

// write_file_atomic for a text made in pieces, never held whole: `produce` hands the pieces to the sink
// in order. The target is replaced only once produce succeeded and every piece is written (and synced
// with Durability::sync); an error of produce or of a write removes the temporary file and leaves the
// target as it was.
Result<void> write_file_atomic_pieces(const fs::path& path,
                                      const std::function<Result<void>(const TextSink&)>& produce,
                                      unsigned mode = 0600, Durability durability = Durability::sync);

// Whether a file name is one that write_file_atomic gives its temporary files (see above).
bool is_atomic_write_temporary(std::string_view name);

// Removes the temporary files that interrupted write_file_atomic calls left in `dir` (not in its
// subfolders): regular files whose name is_atomic_write_temporary, never a link or a folder. Only
// while no writer of this process or another can be writing there (at start-up, once the program
// knows it is the only instance). Returns how many were removed; a missing folder removes nothing.
std::uint64_t remove_atomic_write_temporaries(const fs::path& dir);

// Creates the folder and its missing parents; new folders (the parents too) get `mode`. The error
// is the OS text.
Result<void> create_dirs(const fs::path& dir, unsigned mode = 0755);

// Takes the group's and others' rights away from a folder (0700 for a usual one) when it is a real
// folder (not a link) owned by the process's user; anything else, or a missing folder, is left as it is.
// Returns whether the mode was changed.
bool make_folder_private(const fs::path& dir);

// Appends one record with a single write() on an O_APPEND descriptor; a new file is made 0600. When
// the file exists and does not end with a line feed, one is written first. Something other than a
// regular file in its place (a FIFO, a folder) is refused without waiting ("{} n'est pas un fichier
// ordinaire" / "{} is not a regular file"). Other errors are the operating system's text.
// `max_bytes` is the most the file's reader reads: when the record would take the file past it, the
// file is first set aside as move_aside_bad does (never overwritten, never deleted) and the record
// starts a new one; a record that alone is larger is refused (check_write_size) and nothing is written.
// A file renamed while the append waited for another appender is left alone: the record goes to the
// file that then has the name.
Result<void> append_record(const fs::path& path, std::string_view record,
                           std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// A file of records that its one writer holds locked (an advisory lock, which the system lets go when
// the process ends, by a kill too) for as long as it is open, so that another run, in this process or
// another, tells a journal still being written from one that a cut run left. One thread at a time.
class LockedRecordFile {
  public:
    // Creates the file (0600; never through a link at the name, never waiting on a FIFO) and locks
    // it; a file already at the name is refused. The error is the operating system's text.
    static Result<LockedRecordFile> create(const fs::path& path);
    // Appends one record with a single write(). The error is the operating system's text.
    Result<void> append(std::string_view record);

  private:
    explicit LockedRecordFile(ScopedFd fd) : m_fd(std::move(fd)) {}
    ScopedFd m_fd;
};

// Whether a LockedRecordFile's writer still holds the file at the path (a look that waits for
// nothing); a missing or unreadable file is not held.
bool record_file_held(const fs::path& path);

// Renames an existing file that cannot be parsed to NAME.bad-YYYYMMDD-HHMMSS (local time), never
// replacing an existing file (a counter is added when that name is taken). Returns the new path.
Result<fs::path> move_aside_bad(const fs::path& path);

// Removes the entry at the path (a file, a link itself, an empty folder); a missing entry and every
// error are ignored. For clean-ups whose failure changes nothing for the caller. Any thread.
void remove_quietly(const fs::path& path);

// Renames without replacing an existing target (renameat2 RENAME_NOREPLACE).
Result<void> rename_no_replace(const fs::path& from, const fs::path& to);

// The most that OutputFile::copy_from copies between two looks at its gate: a copy of a large file
// stops within about one piece's time, even to a slow drive.
inline constexpr std::size_t kCopyPiece = std::size_t{8} << 20;

// A file being written straight through its descriptor (no library buffer: each write() is one call
// of the caller's size), closed when it leaves scope. One thread at a time.
class OutputFile {
  public:
    // Creates the file, or truncates it when it exists, with mode 0666 less the process's umask.
    // The error is the operating system's text.
    static Result<OutputFile> create(const fs::path& path);
    // The same for a private file: the file is given `mode` whatever the umask, an existing one too.
    static Result<OutputFile> create(const fs::path& path, unsigned mode);

    OutputFile(OutputFile&& other) noexcept = default;
    OutputFile& operator=(OutputFile&& other) noexcept = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() = default;

    // Writes all the bytes (short writes and interrupted calls are continued).
    Result<void> write(std::string_view bytes);
    // Asks the system to put the file's data and metadata on the disk before it answers (fsync).
    Result<void> sync();
    // Starts writing the file's data to the disk without waiting for it, so that the sync() of a batch
    // of files written one after the other finds their data on its way together. A hint only: a
    // failure shows at sync().
    void start_writeback() noexcept;
    // Closes the descriptor; a delayed write error is reported here.
    Result<void> close();

    // Appends the whole content of the source file from the current position, in the kernel where the
    // file systems allow it (copy_file_range), else by reads and writes; answers the bytes copied. The
    // source is opened as open_regular_fd (core/real_dir.h) opens it: never waiting, a regular file only.
    // With `go_on` (a job's stop gate), the copy goes in pieces of at most kCopyPiece bytes and asks it
    // before each: its no ends the copy with the error "copie arrêtée" / "copy stopped", what was
    // written staying for the caller to remove.
    Result<std::uint64_t> copy_from(const fs::path& source, const std::function<bool()>& go_on = {});
    // The identity of the open file (its volume and its file number).
    Result<std::pair<std::uint64_t, std::uint64_t>> identity() const;

  private:
    friend class RealDir; // creates files inside a folder it holds open
    explicit OutputFile(int fd) : m_fd(fd) {}
    ScopedFd m_fd;
};

// One stat() of the path; the error is the operating system's text.
Result<FileInfo> file_info(const fs::path& path);

// One metadata read of the path, a link at its last name not followed (FileInfo::link tells it):
// nullopt when nothing has that name. Other failures are the operating system's text.
Result<std::optional<FileInfo>> link_info(const fs::path& path);

// What a file was when a cache read it: its identity, size and modification time. A cache takes what it
// kept again while the stamp is the same; our writers replace a file through a rename, so a new write
// is a new file number.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanos = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the regular file at the path (links followed); nothing when it is missing, not a
// regular file or cannot be asked.
std::optional<FileStamp> file_stamp(const fs::path& path);

// Sets the last-modification time of the file at the path (links followed), to the nanosecond; the
// access time is left alone. The error is the operating system's text.
Result<void> set_modified(const fs::path& path, std::int64_t unix_seconds, std::uint32_t nanos);

// Puts the folder's entries (names just created or renamed in it) on the disk (fsync of the folder).
// The error is the operating system's text.
Result<void> sync_folder(const fs::path& dir);

// Swaps two existing entries of the same file system in one step (renameat2 RENAME_EXCHANGE): after
// it each name holds what the other held, and no moment exists where either name is missing. The
// error is the operating system's text (also where the file system cannot exchange).
Result<void> exchange_entries(const fs::path& first, const fs::path& second);

} // namespace velmora
