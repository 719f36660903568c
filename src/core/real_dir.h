// Folders entered without following links, regular files opened without blocking, the identity of a
// folder, and the check that a path text holds no NUL character.
#pragma once

#include "core/fd.h"
#include "core/fs.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// A path given as text that holds a NUL character is refused: the system would read it only up to
// that character, so it would name another file (the backup folder "/a\0/b" is "/a"). The error is
// "Chemin refusé ({field}) : il contient un caractère NUL" / "Path refused ({field}): it holds a NUL
// character". Any thread.
Result<void> check_path_text(std::string_view text, std::string_view field);

// What the system calls one folder: its device and inode numbers.
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

// The identity of the folder at `dir`, a link not followed; nullopt when it cannot be read or is not
// a folder. Any thread.
std::optional<FolderId> folder_id(const std::filesystem::path& dir);

struct StdioFileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioFileCloser>;

// Opens a file for reading in binary mode, only when it is a regular file: a FIFO, a device or a
// folder is refused at once ("{} n'est pas un fichier ordinaire" / "{} is not a regular file")
// without waiting for a writer. Other errors are the operating system's text. Any thread.
Result<StdioFile> open_regular_file(const std::filesystem::path& file);

// A regular file held open for reading: its descriptor, and its size and identity (device and inode)
// when it was opened.
struct OpenFile {
    ScopedFd fd;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The opener of every file read from the backup, a source or a download: opens as open_regular_file
// does (the same refusals and texts) and keeps the descriptor. A library that reads a file is handed
// this descriptor or the bytes read from it, never the name again. Any thread.
Result<OpenFile> open_regular_fd(const std::filesystem::path& file);

// The opener of a file whose place must be judged before anything there is opened for reading: the
// path (links followed) is first held by a descriptor that neither reads nor opens the file itself
// (O_PATH: a FIFO's writer is never released, a device never woken), `place` judges the real path of
// the file so held, read from that descriptor, and only then is that same file, if regular, opened for
// reading through it (never by the name again), as open_regular_fd opens it. nullopt: `place` refused.
// A file that is not regular at an accepted place is refused as open_regular_fd refuses it; other
// errors are the OS text. Any thread.
Result<std::optional<OpenFile>>
open_regular_fd_placed(const std::filesystem::path& file,
                       const std::function<bool(const std::filesystem::path& real)>& place);

// The open file as a stdio stream, which takes the descriptor over. The error is the OS text.
Result<StdioFile> stdio_file(OpenFile opened);

// Reads up to `size` bytes from the descriptor's position on (interrupted and short reads are
// continued); fewer only at the end of the file. The error is the OS text. Any thread.
Result<std::size_t> read_fd(int fd, char* buffer, std::size_t size);

// Reads up to `size` bytes from `offset` of the descriptor without moving its position; fewer at the
// end of the file. The error is the OS text. Any thread.
Result<std::size_t> read_fd_at(int fd, std::uint64_t offset, char* buffer, std::size_t size);

// As read_fd_at, on the file of a stdio stream: neither its position nor its buffer moves, and no seek
// is made. Any thread.
Result<std::size_t> read_stream_at(std::FILE* stream, std::uint64_t offset, char* buffer, std::size_t size);

// Whether `now` is the very file `judged` describes: a regular file (not a link) of the same device,
// inode and size.
bool same_entry(const FileInfo& now, const FileInfo& judged);

// What RealDir::take_aside found under a name.
struct TakenAside {
    enum class Outcome {
        taken, // the file judged, now under the private name, for the caller to remove or move
        other, // another entry, put back under its name (or, were the name taken again meanwhile,
               // under `left_as`), never removed
        none,  // nothing under the name
    };
    Outcome outcome = Outcome::none;
    FileInfo found;      // what moved (taken, other)
    std::string left_as; // other: the name it stands under now
};

// An entry of a folder listing with its type as the listing gives it, the entry itself never asked:
// `unknown` where the file system does not say, `link` for a symbolic link (never followed).
struct DirEntry {
    enum class Type { regular, directory, link, other, unknown };
    std::string name;
    Type type = Type::unknown;
};

// A folder below a base folder, entered one component at a time without following any symbolic link
// (the base itself is followed) and held open: what is made in it lands in that very folder, even
// when a name on the way is swapped for a link afterwards. Closed when it leaves scope. One thread
// at a time.
// How deep RealDir::remove_tree enters a tree.
inline constexpr int kRemoveTreeDepth = 64;

// What RealDir::remove_tree did: how many entries it removed, and what it could not remove.
struct TreeRemoval {
    // An entry left in place: its path below the held folder ("relief.old/5/16"), and why.
    struct Left {
        std::string path;
        std::string reason;
    };
    // How many of those are kept in `left`; `left_count` counts them all.
    static constexpr std::size_t kLeftKept = 32;

    std::uint64_t removed = 0;
    std::vector<Left> left;
    std::uint64_t left_count = 0;

    bool whole() const { return left_count == 0; }
};

class RealDir {
  public:
    enum class Missing { fail, create };

    // Enters `parts` below `base` in order. With Missing::create a missing component is made (`mode`);
    // with Missing::fail it is the operating system's error. A component that is a link gives "{} est
    // un lien symbolique" / "{} is a symbolic link", one that is not a folder "{}: " and the system's
    // text for ENOTDIR (with the path so far); an empty, "." or ".." component, or one holding
    // "/" or NUL, is refused as "nom de dossier refusé : {}" / "folder name refused: {}".
    static Result<RealDir> open(const std::filesystem::path& base, const std::vector<std::string>& parts,
                                Missing missing, unsigned mode = 0755);

    RealDir(RealDir&& other) noexcept = default;
    RealDir& operator=(RealDir&& other) noexcept = default;
    RealDir(const RealDir&) = delete;
    RealDir& operator=(const RealDir&) = delete;
    ~RealDir() = default;

    // Enters `parts` below this folder, as open() does below its base, no link followed at all.
    Result<RealDir> enter(const std::vector<std::string>& parts, Missing missing, unsigned mode = 0755) const;

    // As enter with Missing::fail, where a component that is not there is no error: nullopt then. Any
    // other failure (an I/O error, too many open files, a link or a file in a folder's place) is the
    // error enter gives.
    Result<std::optional<RealDir>> enter_existing(const std::vector<std::string>& parts) const;

    // The base joined with the parts: the folder's name when it was entered.
    const std::filesystem::path& path() const { return m_path; }

    // The names of the folder's entries, "." and ".." left out. The error is the OS text.
    Result<std::vector<std::string>> names() const;

    // The entries of the folder with their types from the listing, "." and ".." left out. The error
    // is the OS text.
    Result<std::vector<DirEntry>> entries() const;

    // One metadata read of the entry `name`, a link not followed (FileInfo::link tells it). The error
    // is the OS text.
    Result<FileInfo> info(const std::string& name) const;

    // The same read, where nothing under the name is no error: nullopt then. Other failures are the
    // OS text.
    Result<std::optional<FileInfo>> find(const std::string& name) const;

    // Opens the entry `name` of the folder for reading as open_regular_fd opens a path, never following
    // a link at the name: a link is "{} est un lien symbolique" / "{} is a symbolic link", a FIFO, a
    // device or a folder "{} n'est pas un fichier ordinaire" / "{} is not a regular file", refused at
    // once without waiting for a writer; other errors are the OS text. What is read is the file that a
    // rename or a move of the same name in this folder acts on.
    Result<OpenFile> open_for_reading(const std::string& name) const;

    // The whole content of the entry `name`, opened as open_for_reading opens it; nullopt when it
    // cannot be opened, is larger than `limit` bytes or cannot be read.
    std::optional<std::string> read_small(const std::string& name, std::uint64_t limit) const;

    // Creates the file `name` in the folder for writing, or truncates it when it exists (mode 0666 less
    // the umask). A link at the name is never followed: "{} est un lien symbolique" / "{} is a symbolic
    // link"; other errors are the OS text.
    Result<OutputFile> create_file(const std::string& name) const;

    // Sets the last-modification time of the entry `name` (a link not followed), to the nanosecond;
    // the access time is left alone. The error is the OS text.
    Result<void> set_modified(const std::string& name, std::int64_t unix_seconds, std::uint32_t nanos) const;

    // Renames the entry `from` of the folder to `to` in the folder, replacing what `to` names. The
    // error is the OS text.
    Result<void> rename_replacing(const std::string& from, const std::string& to) const;

    // Puts the folder's entries on the disk (fsync of the folder). The error is the OS text.
    Result<void> sync() const;

    // Whether anything (a link included, not followed) has this name in the folder.
    bool has(const std::string& name) const;

    // Creates the file `name` in the folder (it must not exist; a link is never followed), writes all
    // the bytes and closes it. On failure nothing is left under the name. The error is the OS text.
    Result<void> write_new(const std::string& name, std::string_view bytes, unsigned mode = 0644) const;

    // Renames the entry `from` of the folder to `to` in the folder, never replacing an existing entry
    // (as rename_no_replace). The error is the OS text.
    Result<void> rename_no_replace(const std::string& from, const std::string& to) const;

    // Moves the file at `from` (a full path) into the folder as `to`, never replacing.
    Result<void> move_in_no_replace(const std::filesystem::path& from, const std::string& to) const;

    // Moves the entry `from` of this folder into the held folder `to_dir` as `to`, never replacing an
    // existing entry (as rename_no_replace); both ends are the folders held open, whatever their
    // names lead to now. The error is the OS text.
    Result<void> move_no_replace(const std::string& from, const RealDir& to_dir, const std::string& to) const;

    // Removes the entry `name` (not a folder) of the folder. The error is the OS text.
    Result<void> remove(const std::string& name) const;

    // Removes the regular files of this folder whose names `ours` accepts (never a link, a folder or
    // anything else under such a name), each as remove() does; answers how many went. The error: the
    // folder could not be listed.
    Result<std::uint64_t>
    remove_regular_files(const std::function<bool(const std::string& name)>& ours) const;

    // The step before a removal or a move of the file `judged` that a look found under `name`: the
    // entry is renamed to `aside` (a private name of the caller, never replacing), so that nothing can
    // take the name's place any more, and what moved is read there (no link followed). Only when it
    // is the file judged (same_entry) does it stay under `aside` (taken); anything else is put back
    // under `name`, never replacing: were the name taken again meanwhile, it stays under the first
    // free "{name}.left-N" (N from 1 to 99), never under `aside`, which the caller may clear. The
    // error is the OS text (nothing moved), or says where what moved was left.
    Result<TakenAside> take_aside(const std::string& name, const std::string& aside,
                                  const FileInfo& judged) const;

    // Removes the entry `name` of the folder with everything below it. Each folder of the tree is
    // entered through the one held above it, never following a link: a link anywhere in the tree is
    // removed as a link and what it leads to is left alone, and a folder of another file system
    // mounted in the tree is not entered (the system's text for EXDEV). Nothing at the name removes
    // nothing. At most kRemoveTreeDepth folders deep: a folder below that bound is not entered
    // ("Suppression refusée : dossiers imbriqués sur plus de {} niveaux" / "Removal refused: folders
    // nested more than {} levels deep"), with as many descriptors open. An entry it cannot remove (or
    // a folder it cannot enter or list) is left with its reason (the OS text) and the removal goes on
    // with the rest; the folders above what was left stay, and are not listed themselves.
    TreeRemoval remove_tree(const std::string& name) const;

  private:
    friend class FolderWatch; // watches the folder held open, not its name
    RealDir(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    // Enters the parts below the folder open as `fd` (which it takes over), named `path`. `absent`, when
    // given, is set when it failed on a component that is not there.
    static Result<RealDir> descend(int fd, std::filesystem::path path, const std::vector<std::string>& parts,
                                   Missing missing, unsigned mode, bool* absent = nullptr);
    ScopedFd m_fd;
    std::filesystem::path m_path;
};

// The entries that something adds to held folders (made in them, or renamed or moved into them), told
// as they are added, for a run that reads a folder once and must still learn what another writer puts
// there afterwards. Closed when it leaves scope. One thread at a time.
class FolderWatch {
  public:
    struct Added {
        int folder = -1; // the number watch() gave the folder
        std::string name;
        bool directory = false;
    };
    struct Changes {
        std::vector<Added> added;
        bool lost = false; // the system dropped some: any watched folder may hold entries not told
    };

    // The error is the OS text (a system without watches, or past its limit of them).
    static Result<FolderWatch> open();

    FolderWatch(FolderWatch&& other) noexcept = default;
    FolderWatch& operator=(FolderWatch&& other) noexcept = default;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch() = default;

    // Tells from now on the entries added to the held folder itself, whatever its name leads to later;
    // answers the folder's number (the same number for the same folder). A folder watched before it is
    // listed misses nothing: an entry is in the listing or told after it. The error is the OS text
    // (past the system's limit of watched folders, among others).
    Result<int> watch(const RealDir& folder);

    // The entries added since the last call, without waiting. A system that dropped some, or a read
    // that failed, says `lost`.
    Changes take();

  private:
    explicit FolderWatch(int fd) : m_fd(fd) {}
    ScopedFd m_fd;
};

} // namespace velmora
