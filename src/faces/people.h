// The people: what the user decided about faces (names, faces attached or taken out, hidden persons),
// kept in `faces/people.json` of the configuration folder, laid over the clusters of the grouping to
// give the entries of the People screen, and the queries and edits of that screen.
//
// people.json: compact JSON {"next":N,"people":[{"id":I,"name":T,"hidden":B,"members":[K...],
// "removed":[K...]}...]}, K face keys. It is written whole through a temporary file and a rename. A file
// that a passing failure kept from being read (an I/O error, too many open files), or a symbolic link at
// its name that leads to no file the reader takes, is never taken for no people: the queries and the
// edits answer that it could not be read, and it stays as it is. A file whose content the reader refuses
// (cut, not JSON, another shape, a byte-order mark, a key given twice, past its bound), or a folder or a
// FIFO in its place, is damaged: the queries answer no people and say so, and the next edit sets it aside
// under the first free name people.json.bad-N, then goes on from no people. Every edit runs load, change
// and save under Faces::people_mutex.
//
// Entry ids: "p" and the person's id for a saved person; "c" and a number for a cluster that went to no
// person. The cluster's number is drawn from the keys of its faces, in member order, so it names that
// very group of faces: it stays valid while the grouping keeps the group as the page showed it, and
// names nothing (the edit is refused as not found) once the group has changed.
#pragma once

#include "core/fs.h"
#include "core/json.h"
#include "core/position_iterator.h"
#include "core/result.h"
#include "faces/grouping.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Faces;

// Where one key of a KeySet lies in its text.
struct KeySpan {
    std::uint32_t at = 0;
    std::uint32_t length = 0;
};

// A set of face keys held in one block: the keys' bytes back to back in `text` and, in ascending byte
// order without repeats, where each lies (`spans`, 8 bytes a key). A million keys take two blocks of
// memory rather than a tree node and a text each. Read it like a sorted list of texts (size, [],
// iteration give string_view); the views are valid until the set changes.
struct KeySet {
    std::string text;
    std::vector<KeySpan> spans;

    KeySet() = default;
    KeySet(std::initializer_list<std::string_view> keys);

    std::size_t size() const { return spans.size(); }
    bool empty() const { return spans.empty(); }
    std::string_view operator[](std::size_t i) const {
        return std::string_view(text).substr(spans[i].at, spans[i].length);
    }
    bool contains(std::string_view key) const;
    // Adds the key; false when it was there already. Constant time for a key after the last one.
    bool insert(std::string_view key);
    // Puts the key last whatever its order, for a caller adding many (a file being read): the set is
    // sorted again by sort_keys before anything else uses it.
    void append_unsorted(std::string_view key);
    // Sorts the keys in byte order and keeps each once.
    void sort_keys();
    // Adds every key of the list (in any order, repeats allowed) in one merge.
    void insert_all(std::vector<std::string> keys);
    void insert_all(const KeySet& other);
    // Takes the key out; false when it was not there.
    bool erase(std::string_view key);
    // Keeps the keys for which `keep` is true.
    void keep_if(const std::function<bool(std::string_view)>& keep);

    using const_iterator = PositionIterator<KeySet, std::string_view>;
    using iterator = const_iterator;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, spans.size()}; }

    // The same keys, wherever the bytes lie.
    bool operator==(const KeySet& other) const;
};

struct Person {
    std::uint32_t id = 0;
    std::string name;
    bool hidden = false;
    KeySet members;
    KeySet removed;
    bool operator==(const Person&) const = default;
};

struct People {
    // The last id handed out (0: none yet).
    std::uint32_t next = 0;
    std::vector<Person> people;
    bool operator==(const People&) const = default;
};

// One entry of the people list: a saved person with faces, or a cluster that went to no person.
struct PersonEntry {
    std::optional<std::size_t> person; // index into People::people
    std::string id;                    // "p7", "c123..."
    std::vector<std::uint32_t> faces;  // face numbers: ascending for a person, member order for a cluster
};

// The most people.json holds: a larger file reads as damaged, and the writer refuses to write one (the
// edit fails). A face key takes about 48 bytes in the file (a photo key of 40 bytes, "#" and the face's
// number, quotes and a comma): every face of a million photos with a face and a half each, all named,
// takes 69 MiB, and every face a full index holds (256 MiB at 137 bytes a face: about 1.96 million)
// about 90 MiB; the rest leaves room for the faces taken out and the keys of photos gone.
inline constexpr std::uint64_t kMaxPeopleFileBytes = std::uint64_t{128} << 20;

// config_dir()/faces/people.json; creates nothing.
std::filesystem::path people_path();

// The file form (compact, keys in the order above; the key sets sorted).
std::string encode_people(const People& people);

// Reads the file form: an object {next, people} or an array [next, people]; each person an object
// with id, name, hidden, members, removed or an array of those five; other keys skipped, a key twice
// refused, two persons of one id refused; ids and next from 0 to 4294967295. `next` is raised to the largest
// id, so the next person made never takes an id already in the file. The error is a short English reason.
Result<People> decode_people(std::string_view text);

// What a read of people.json found beside the people.
struct PeopleFileState {
    // A file is there that its reader refused (then no people, and `why` says what was refused).
    bool damaged = false;
    // The name is a symbolic link and what it leads to was refused: like a passing failure, the link is
    // kept as it is and nothing is written over it.
    bool link = false;
    // The system's text when the file is there but could not be read now (a passing fault, not a
    // damaged file): an edit then writes nothing.
    std::optional<std::string> read_error;
    std::string why;
    // What stood at the name when its reader refused it (a link not followed): the entry the next edit
    // sets aside, and only while it is still that entry. Set for a damaged file that is not a link.
    std::optional<FileInfo> judged;

    // Damaged, and set aside by the next edit.
    bool set_aside_next() const { return damaged && !link && !read_error && judged.has_value(); }
};

// What load gives: the people (none when the file could not be read) and how the file was found.
struct LoadedPeople : PeopleFileState {
    People people;
};
LoadedPeople read_people(const std::filesystem::path& file);

// read_people through the process's copy of the last people file it read or wrote: while the file keeps
// its identity (device, inode, size and modification time to the nanosecond: a FileStamp) it is not read
// again. The program replaces the file whole through a rename, so each of its saves gives the file a new
// identity; a file rewritten in place to the same size within one tick of the file system's clock would
// not be seen (nothing but this program writes it). Any thread.
struct SharedPeople : PeopleFileState {
    std::shared_ptr<const People> people;
};
SharedPeople read_people_shared(const std::filesystem::path& file);

// What the queries and the edits answer when `file` could not be read (a passing failure: "Impossible de
// lire le fichier des personnes : …" / "Could not read the people file: …") or a link at its name leads
// to nothing its reader takes (the sentence naming the file and saying the link is kept, then what was
// refused). Nothing when it was read, and nothing for a damaged file the next edit sets aside: the
// queries answer no people and say it through damaged_people_file.
std::optional<std::string> people_file_error(const std::filesystem::path& file, const PeopleFileState& state);

// The most people.json.bad-N names the set-aside tries (N from 1): past them the edit is refused.
inline constexpr int kPeopleSetAsideNames = 1000;

// Moves the entry `judged` found at `file` (through its folder held open, no link followed) to the first
// free name FILE.bad-N, never replacing anything; answers its new path, or nothing when no entry is at
// the name any more. Another entry found at the name is put back and the move refused.
Result<std::optional<std::filesystem::path>> set_aside_people_file(const std::filesystem::path& file,
                                                                   const FileInfo& judged);

// The path a damaged people file was last set aside under by this process, while something is there.
std::optional<std::filesystem::path> people_set_aside_as(const std::filesystem::path& file);

// Keeps `people` as what `file` now holds, right after write_people wrote it.
void remember_people(const std::filesystem::path& file, People people);

// Writes the whole record to `file` through a temporary file and a rename (0600, its folder made 0700
// when missing). The error is the system's text.
Result<void> write_people(const std::filesystem::path& file, const People& people);

// The people list: person entries in file order, then the clusters that went to no person, in cluster
// order. Pure.
std::vector<PersonEntry> list_people(const FaceGroups& groups, const People& people);

// "c" and the number that names cluster `cluster` of `groups` (see above).
std::string cluster_entry_id(const FaceGroups& groups, std::size_t cluster);

// The person an entry id names, made a saved person: a person's shown faces become explicit members;
// a cluster becomes a new nameless person (next id) holding its faces. Errors: "Personne introuvable"
// / "Person not found", and "Plus aucun numéro de personne libre." / "No person number left." when
// the ids are used up (never wraps). Changes `people` only on success.
Result<std::size_t> resolve_person(const FaceGroups& groups, People& people, std::string_view id);

// The person's name as stored: white space trimmed at both ends, then cut to 80 characters (Unicode
// scalar values).
std::string person_name(std::string_view name);

// One face for the page: {b, key, p, th, thumb, tw}.
json face_info(const FaceGroups& groups, const std::filesystem::path& backup_dir, std::uint32_t face_number);

// The blocking parts of the People commands. They take the grouping from group_faces and read
// people.json; never on the main thread.
//
// faces_people: {"analyzed", "faces", "people": [{cover, faces, hidden, id, name, photos}...]} sorted by
// number of photos, most first (stable), as compact JSON text written straight from the grouping (no
// value per photo key). A damaged people.json adds "damagedFile": {"path", "reason"} (the people are
// then none: the clusters alone); once an edit of this run set one aside, "setAside" is the path it went
// to, while something is there. Fails only when a passing failure kept the index (the grouping's
// read_error) or people.json from being read, or a link at its name leads nowhere readable, as
// faces_person and the edits do.
Result<std::string> faces_people_blocking(Faces& faces, const std::filesystem::path& backup_dir);
// faces_person: the face_info of every face of the entry, or the not-found text.
Result<json> faces_person_blocking(Faces& faces, const std::filesystem::path& backup_dir,
                                   std::string_view id);

// The edits: load, resolve, change and save under Faces::people_mutex, on a grouping that is still
// current once the lock is held (else taken again). A failure writes nothing. A damaged people.json
// is set aside (set_aside_people_file) once the change is made and before it is saved; the edit then
// saves what it made of no people. A set-aside that fails refuses the edit.
// faces_rename: answers the person's entry id ("p7").
Result<std::string> faces_rename_blocking(Faces& faces, std::string_view id, std::string_view name);
Result<void> faces_hide_blocking(Faces& faces, std::string_view id, bool hidden);
// faces_merge: fewer than two ids: "Choisissez au moins deux personnes." / "Choose at least two people.".
// Answers the id of the person that remains (the first with a name, else the first).
Result<std::string> faces_merge_blocking(Faces& faces, const std::vector<std::string>& ids);
// faces_remove: takes the keys of the person's own faces out of it (into its removed set); other keys
// are left out. Answers the person's id.
Result<std::string> faces_remove_blocking(Faces& faces, std::string_view id,
                                          const std::vector<std::string>& keys);

} // namespace velmora
