// The checks and moves of the tools that act on backup keys sent back by the interface: a key is
// reached only after every check, through folders held open beneath the backup folder, and a file is
// moved aside into a service folder or renamed without ever replacing another file.
#pragma once

#include "core/fs.h"
#include "core/json.h"
#include "core/real_dir.h"
#include "core/result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

// The file a backup key from the interface names, after every check: the key is not empty and not
// ".", holds no NUL, is relative (no leading "/" or "\", no drive prefix), has no ".." component
// ("/" and "\" both separate), does not start in a service folder (vignettes, _doublons, _corrompus
// in any case), and leads through real folders (no symbolic link) to a regular file that lies inside
// the backup folder once both are made canonical. The refusal is "chemin refusé : {}" /
// "path refused: {}" with the key and the reason.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view key);

// The key as it may be shown: NUL and other control characters made visible.
std::string shown_key(std::string_view key);

// The components of a key, "/" and "\" both separating; empty and "." components dropped.
std::vector<std::string> key_components(std::string_view key);

// The backup folder held open for a run of moves (the folder itself followed when it is a link); every
// file of the run is reached below this one descriptor. The error is the OS text.
Result<RealDir> hold_backup(const std::filesystem::path& root);

// A file of the backup reached from a key: its folder held open, entered from the held backup folder
// one component at a time without following any link, and its name in that folder. Every step after
// the checks (size, move, rename, deletion) acts on the held folder and the name, never on the path
// again, so a folder swapped for a link afterwards moves nothing from outside the backup.
struct HeldFile {
    RealDir folder;
    std::string name;
    std::vector<std::string> parts; // the folder's components below the backup folder
    FileInfo info;                  // the file when it was reached, a regular file
    // The full path the file had when it was reached: for thumbnails and texts, never for a move.
    std::filesystem::path path() const { return folder.path() / name; }
};

// What the name of a held file holds now, against the file that a search or a check judged: the look
// of a step that acts on that name (moves, renames or removes it), taken in the held folder right
// before it acts, so that it acts only on the file judged. A month folder traded for another under
// its name meanwhile changes nothing: the held folder is still the one reached.
struct SeenAgain {
    bool same = false;      // the entry reached (same device and inode), a regular file of the size judged,
                            // not modified since it was reached
    bool present = false;   // the name holds a regular file (not a link), that one or another
    std::uint64_t size = 0; // the size of what the name holds, when present
};

// Looks at the name of the held file in its held folder (one metadata read, no link followed).
SeenAgain look_again(const HeldFile& file, std::uint64_t judged_size);

// Opens the held file through its held folder (no link followed, without waiting) for a judgement of
// its content: `same` is false (and nothing is opened) when what the name holds is not the entry
// reached, or not of the size judged. The error is open_for_reading's.
struct OpenedAsSeen {
    SeenAgain seen;
    std::optional<OpenFile> file; // set when `seen.same`
};
Result<OpenedAsSeen> open_as_seen(const HeldFile& file, std::uint64_t judged_size);

// The place of a file of the backup: its folder held as HeldFile's is, and its name; the file itself
// need not be there (a file an earlier run moved away, a name to move one to).
struct HeldPlace {
    RealDir folder;
    std::string name;
    std::vector<std::string> parts; // the folder's components below the backup folder
    std::filesystem::path path() const { return folder.path() / name; }
};

// The place that `parts` name, with every refusal of hold_parts but those about the file itself.
Result<HeldPlace> hold_place(const RealDir& backup, std::vector<std::string> parts, std::string_view shown);

// The place that `key` names, with the refusals of hold_key but those about the file itself.
Result<HeldPlace> hold_key_place(const RealDir& backup, std::string_view key);

// The file at a held place: refused as hold_parts refuses a missing file, a link or an entry that is
// not a regular file, `shown` naming it.
Result<HeldFile> hold_file(HeldPlace place, std::string_view shown);

// The file that `key` names, with the refusals of safe_join ("/" and "\" both separate; a folder
// that is a link is "symbolic link", a missing one "file not found"), reached through held folders.
Result<HeldFile> hold_key(const RealDir& backup, std::string_view key);

// The same for the components of a key given as the file system holds them (any bytes but "/" and
// NUL, none empty, "." or ".."): `shown` names the file in a refusal.
Result<HeldFile> hold_parts(const RealDir& backup, std::vector<std::string> parts, std::string_view shown);

// Moves the entry `from` of the held folder `from_dir` into the held folder `to_dir` as `name`, or as
// the first free "stem_N.ext" (N from 1 to 999) when that name is taken; never replaces a file.
// Answers the name it took.
Result<std::string> move_to_free_name(const RealDir& from_dir, const std::string& from, const RealDir& to_dir,
                                      const std::string& name);

// Whether `entry` is `name` or one of the free names move_to_free_name may give in its place.
bool is_free_name_for(std::string_view entry, std::string_view name);

// The photos and videos of the backup by thumbnail, for one run of moves (one tool run, on one
// thread): each group of folders that share a thumbnail folder (a month folder with everything below
// it, or one other folder) is read the first time a file of it is looked at, and the run notes in it
// the files it moves away or brings in, so that a file costs a few lookups whatever the size of its
// month. An import or a sync may run beside the tools and add files to a group already read: every
// folder of a group is watched from before its listing (FolderWatch), so what is added later is told
// and noted before each look, and a group whose additions cannot be placed (a new sub-folder of a
// month, additions the system dropped) or whose folders cannot be watched is read again before it is
// looked at. An added entry counts by its name alone (a link named a.jpg keeps a thumbnail). A file
// that leaves a group without the run noting it still counts, which keeps a thumbnail, never deletes
// one. Made empty at the start of the run and dropped at its end.
struct ThumbnailOwners {
    struct Group {
        bool unreadable = false; // a folder of the group could not be read: every thumbnail is in use
        // read, and everything added to it since noted; false reads it (again) at its next look
        bool current = false;
        // thumbnail name -> the photos and videos that have it, each as its components below the
        // backup folder joined by "/"
        std::unordered_map<std::string, std::vector<std::string>> files;
    };
    // A watched folder: the group it belongs to (by its top folder's components) and its own components.
    struct Watched {
        std::vector<std::string> group;
        std::vector<std::string> parts;
        bool deep = false; // its group holds its sub-folders too
    };
    std::map<std::vector<std::string>, Group> groups; // by the components of the group's top folder
    std::optional<FolderWatch> watch;                 // opened at the first read; none where it cannot be
    bool watch_tried = false;
    std::unordered_map<int, Watched> watched; // by the number the watch gave the folder
    std::uint64_t entries_read = 0; // folder entries listed or asked for their type, for the work's bounds
    std::uint64_t groups_read = 0;  // reads of a group, a first one or again
    // Run where another writer may act at any moment (tests put a writer's steps there); null in the
    // program. before_removal: between the look that finds a thumbnail unused and its removal, which
    // first takes it aside; before_second_look and after_second_look: around the look that follows,
    // before the thumbnail goes, is made again or is put back.
    std::function<void()> before_removal;
    std::function<void()> before_second_look;
    std::function<void()> after_second_look;
    // The run's stop, when it has one: a thumbnail being made again for a file that shares it is
    // abandoned once it turns true, and the one taken aside is put back.
    const std::atomic<bool>* stop = nullptr;
    // The files (their components joined by "/") whose thumbnail the run left in place because its
    // name held another file than the one judged when they left, or because the search or the check
    // did not say what it saw of it: the callers say them and count them.
    std::vector<std::string> thumbnails_left;
    // The thumbnail folders the run entered (by their components below the backup folder, "vignettes"
    // first), each entered once from the held backup folder one component at a time without following
    // a link and held for the rest of the run: a thumbnail is judged and removed in the very folder
    // held, whatever its name leads to meanwhile. At most kHeldThumbnailFolders at a time.
    std::map<std::vector<std::string>, RealDir> thumbnail_folders;
};

// How many thumbnail folders a run holds open at once.
inline constexpr std::size_t kHeldThumbnailFolders = 16;

// The log line that says a file's thumbnail was left in place (a key of ThumbnailOwners::thumbnails_left).
std::string thumbnail_left_line(std::string_view key);

// Whether a photo or video of the backup (a regular file outside the service folders, reached without
// following links) has the thumbnail that the file `name` of the folder `parts` has or had: in that
// folder or, for the thumbnail folders several folders share, in any of them (a.jpg and a.png of one
// folder; 2021/07/a.jpg and 2021/07/trip/a.jpg; a.jpg at the top and unknown/a.jpg). A folder that
// cannot be read counts as holding one; a folder that is not there holds none. Looks at the folders
// as `owners` holds them, reading those it does not hold yet.
bool thumbnail_in_use(const RealDir& backup, ThumbnailOwners& owners, const std::vector<std::string>& parts,
                      const std::string& name);

// Notes in `owners` a photo or video that the run brought to the folder `parts` as `name` (a kept copy
// moved to its dated place), so that its thumbnail counts as in use from then on.
void note_thumbnail_owner(ThumbnailOwners& owners, const std::vector<std::string>& parts,
                          const std::string& name);

// What a search or a check saw of a file's thumbnail, sent back with the file by the interface as
// "thumbSize": its size, or null when it had none. Unknown where the member is absent.
struct SeenThumbnail {
    bool known = false;
    std::optional<std::uint64_t> size;
};

// "thumbSize" of a file's record: absent, null, or a size; anything else is the decoders' type error.
Result<SeenThumbnail> read_seen_thumbnail(const json& record);

// Writes "thumbSize" into a file's record when the thumbnail was looked at.
void write_seen_thumbnail(json& record, const SeenThumbnail& seen);

// The thumbnail of the file `name` of the folder `parts` as it stands now in its thumbnail folder held
// for the run (ThumbnailOwners::thumbnail_folders; the entry read without following a link), for a
// step about to move that file away: the one delete_unused_thumbnail may remove afterwards. It is
// judged by what the search or the check that judged the file saw of it (`seen`): none then is none
// to remove; one of another size now, or one where `seen` is unknown (a caller that did not say what
// it saw), is none to remove either and is noted in `owners.thumbnails_left`.
std::optional<FileInfo> thumbnail_judged(const RealDir& backup, ThumbnailOwners& owners,
                                         const std::vector<std::string>& parts, const std::string& name,
                                         const SeenThumbnail& seen);

// Deletes the thumbnail `judged` of the file `name` of the folder `parts`, a file that left that
// place during the run, unless thumbnail_in_use finds another file that has it. The removal takes
// the thumbnail aside in the thumbnail folder held for the run, where it was judged, and looks again
// (remove_unowned_thumbnail_in): a file that shares it and was added
// meanwhile (whose writer found the thumbnail there and made none) gets it made again from the first
// file that gives one, else keeps the one taken aside, as it does when its folders cannot be read
// then. Nothing judged (no thumbnail when the file left) removes nothing; a name that holds another
// file than the one judged is left as it is and noted in `owners.thumbnails_left`. Other errors are
// ignored.
void delete_unused_thumbnail(const RealDir& backup, ThumbnailOwners& owners,
                             const std::vector<std::string>& parts, const std::string& name,
                             const std::optional<FileInfo>& judged);

// Moves the held file to `service`/ its folders / its name below the held backup folder (those
// folders entered or made without following links), under a free name when that one is taken, then
// deletes its thumbnail, as judged right before the move (thumbnail_judged, with what the search or
// the check saw of it in `seen_thumbnail`), unless another file of the backup has it
// (delete_unused_thumbnail). It moves only the file judged: once the folders are there, right before the
// move, its name must still hold the entry reached with `judged_size` bytes (look_again); otherwise nothing
// moves and the answer has no path. Answers the new path and the look.
struct SetAside {
    std::optional<std::filesystem::path> placed; // unset: the name held another file, nothing moved
    SeenAgain seen;
};
Result<SetAside> move_to_service_folder(const RealDir& backup, ThumbnailOwners& owners, const HeldFile& file,
                                        std::uint64_t judged_size, const std::string& service,
                                        const SeenThumbnail& seen_thumbnail);

} // namespace velmora
