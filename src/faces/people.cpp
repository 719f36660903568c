#include "faces/people.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/large_block.h"
#include "core/real_dir.h"
#include "core/text.h"
#include "core/utf8.h"
#include "faces/scan.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "settings/folders.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace velmora {

namespace {

constexpr std::size_t kNameCharacters = 80;

std::string not_found_text() {
    return msg("Personne introuvable", "Person not found");
}

// The people file read from the parser's events, each person and each key stored as it goes by:
// memory is what People holds, never a value of the whole text. The forms: an object {next, people}
// or an array [next, people]; each person an object {id, name, hidden, members, removed} or an array
// of those five. In objects every listed key is required and other keys are skipped with their values;
// a key given twice in any object is refused, as the strict decoder refuses it.
class PeopleEvents : public JsonEvents {
  public:
    People people;
    std::string error; // why a handler stopped the parse

    // The checks that only the end can make: the root's keys were all there.
    bool complete() {
        if (!m_root_done)
            return refuse("the people file is incomplete");
        return true;
    }

    bool null() override { return scalar(Kind::null); }
    bool boolean(bool value) override {
        m_flag = value;
        return scalar(Kind::flag);
    }
    bool negative_integer(std::int64_t) override { return scalar(Kind::other); }
    bool unsigned_integer(std::uint64_t value) override {
        m_number = value;
        return scalar(Kind::number);
    }
    bool number(double) override { return scalar(Kind::other); }
    bool string(std::string& value) override {
        m_text = &value;
        const bool ok = scalar(Kind::text);
        m_text = nullptr;
        return ok;
    }
    bool start_object() override { return open(true); }
    bool start_array() override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(std::string& name) override {
        Frame& frame = m_frames.back();
        if (!frame.keys.insert(name).second)
            return refuse("duplicate key `" + name + "`");
        frame.slot = Slot::skip;
        if (frame.role == Role::root) {
            if (name == "next")
                frame.slot = Slot::next;
            else if (name == "people")
                frame.slot = Slot::list;
        } else if (frame.role == Role::person) {
            for (std::size_t i = 0; i < kPersonFields.size(); ++i)
                if (name == kPersonFields[i])
                    frame.slot = kPersonSlots[i];
        }
        return true;
    }

  private:
    enum class Kind { null, flag, number, text, other };
    enum class Role { root, list, person, keys, skip };
    enum class Slot { next, list, person, id, name, hidden, members, removed, key, skip };
    static constexpr std::array<const char*, 5> kPersonFields{"id", "name", "hidden", "members", "removed"};
    static constexpr std::array<Slot, 5> kPersonSlots{Slot::id, Slot::name, Slot::hidden, Slot::members,
                                                      Slot::removed};

    struct Frame {
        Role role = Role::skip;
        bool object = false;
        std::size_t items = 0;                   // values met in an array
        Slot slot = Slot::skip;                  // what the next value of an object is (by its key)
        std::set<std::string, std::less<>> keys; // the keys met in an object
        std::uint8_t filled = 0;                 // which fields of a root or a person were met, one bit each
        KeySet* set = nullptr;                   // the key set a keys frame fills
        bool unsorted = false;                   // keys came out of order: sorted at the list's end
    };

    bool refuse(std::string why) {
        error = std::move(why);
        return false;
    }

    // What the next value is, and counts it in its array.
    Slot next_slot() {
        if (m_frames.empty())
            return m_root_done ? Slot::skip : Slot::list; // the root: marked by its role below
        Frame& frame = m_frames.back();
        if (frame.object)
            return frame.slot;
        const std::size_t at = frame.items++;
        switch (frame.role) {
        case Role::root:
            return at == 0 ? Slot::next : at == 1 ? Slot::list : Slot::skip;
        case Role::list:
            return Slot::person;
        case Role::person:
            return at < kPersonSlots.size() ? kPersonSlots[at] : Slot::skip;
        case Role::keys:
            return Slot::key;
        case Role::skip:
            return Slot::skip;
        }
        return Slot::skip;
    }

    // Marks a field of the root or of the person met; false when an array holds too many values.
    bool fill(Slot slot) {
        if (m_frames.empty())
            return true;
        Frame& frame = m_frames.back();
        if (frame.role != Role::root && frame.role != Role::person)
            return true;
        if (!frame.object && slot == Slot::skip)
            return refuse(frame.role == Role::root ? "people file has the wrong number of values"
                                                   : "person has the wrong number of values");
        int bit = 0;
        switch (slot) {
        case Slot::next:
        case Slot::id:
            bit = 1;
            break;
        case Slot::list:
        case Slot::name:
            bit = 2;
            break;
        case Slot::hidden:
            bit = 4;
            break;
        case Slot::members:
            bit = 8;
            break;
        case Slot::removed:
            bit = 16;
            break;
        default:
            return true;
        }
        frame.filled = static_cast<std::uint8_t>(frame.filled | bit);
        return true;
    }

    bool scalar(Kind kind) {
        const bool at_root = m_frames.empty();
        const Slot slot = next_slot();
        if (at_root)
            return refuse("people file is neither an object nor an array");
        if (!fill(slot))
            return false;
        switch (slot) {
        case Slot::next:
            if (kind != Kind::number || m_number > std::numeric_limits<std::uint32_t>::max())
                return refuse("next is not an integer from 0 to 4294967295");
            m_next = static_cast<std::uint32_t>(m_number);
            return true;
        case Slot::id:
            if (kind != Kind::number || m_number > std::numeric_limits<std::uint32_t>::max())
                return refuse("id is not an integer from 0 to 4294967295");
            m_person.id = static_cast<std::uint32_t>(m_number);
            return true;
        case Slot::name:
            if (kind != Kind::text)
                return refuse("name is not a text");
            m_person.name = std::move(*m_text);
            return true;
        case Slot::hidden:
            if (kind != Kind::flag)
                return refuse("hidden is not a flag");
            m_person.hidden = m_flag;
            return true;
        case Slot::key: {
            if (kind != Kind::text)
                return refuse("a key set is not a list of texts");
            // The program writes each set in order: each key then goes at the end in constant time. A
            // file in another order is sorted once at the end of its list, never key by key.
            Frame& frame = m_frames.back();
            if (frame.set->empty() || (*frame.set)[frame.set->size() - 1] < *m_text)
                frame.set->append_unsorted(*m_text);
            else if (frame.unsorted || !frame.set->contains(*m_text)) {
                frame.set->append_unsorted(*m_text);
                frame.unsorted = true;
            }
            return true;
        }
        case Slot::list:
            return refuse("people is not a list");
        case Slot::person:
            return refuse("person is neither an object nor an array");
        case Slot::members:
        case Slot::removed:
            return refuse("a key set is not a list of texts");
        case Slot::skip:
            return true;
        }
        return true;
    }

    bool open(bool object) {
        const bool at_root = m_frames.empty();
        Slot slot = at_root ? Slot::skip : next_slot();
        if (!at_root && !fill(slot))
            return false;
        Frame frame;
        frame.object = object;
        if (at_root) {
            frame.role = Role::root;
        } else {
            switch (slot) {
            case Slot::list:
                if (object)
                    return refuse("people is not a list");
                frame.role = Role::list;
                break;
            case Slot::person:
                frame.role = Role::person;
                m_person = Person{};
                break;
            case Slot::members:
            case Slot::removed:
                if (object)
                    return refuse("a key set is not a list of texts");
                frame.role = Role::keys;
                frame.set = slot == Slot::members ? &m_person.members : &m_person.removed;
                break;
            case Slot::skip:
                frame.role = Role::skip;
                break;
            case Slot::next:
                return refuse("next is not an integer from 0 to 4294967295");
            case Slot::id:
                return refuse("id is not an integer from 0 to 4294967295");
            case Slot::name:
                return refuse("name is not a text");
            case Slot::hidden:
                return refuse("hidden is not a flag");
            case Slot::key:
                return refuse("a key set is not a list of texts");
            }
        }
        m_frames.push_back(std::move(frame));
        return true;
    }

    bool close() {
        const Frame frame = std::move(m_frames.back());
        m_frames.pop_back();
        if (frame.role == Role::keys && frame.unsorted)
            frame.set->sort_keys();
        if (frame.role == Role::root) {
            if (frame.filled != 3)
                return refuse(frame.object ? "people file lacks next or people"
                                           : "people file has the wrong number of values");
            m_root_done = true;
            people.next = std::max(people.next, m_next);
            return true;
        }
        if (frame.role != Role::person)
            return true;
        if (frame.filled != 31)
            return refuse(frame.object ? "person lacks a field" : "person has the wrong number of values");
        // An id names one person: the page could not tell two apart, nor an edit which one it meant.
        if (!m_ids.insert(m_person.id).second)
            return refuse("person id " + std::to_string(m_person.id) + " is given twice");
        people.next = std::max(people.next, m_person.id);
        people.people.push_back(std::move(m_person));
        m_person = Person{};
        return true;
    }

    std::vector<Frame> m_frames;
    Person m_person;
    std::set<std::uint32_t> m_ids;
    std::uint32_t m_next = 0;
    bool m_root_done = false;
    std::uint64_t m_number = 0;
    bool m_flag = false;
    std::string* m_text = nullptr;
};

Result<People> decode_people_from(const JsonPieces& source) {
    PeopleEvents events;
    const auto parsed = parse_events(source, events);
    if (!parsed)
        return fail(events.error.empty() ? parsed.error().message : events.error);
    if (!events.complete())
        return fail(events.error);
    return std::move(events.people);
}

// The pieces people.json is written in: the text is handed on whenever this much is made, so no copy
// of the whole file is held beside the people.
constexpr std::size_t kPeoplePiece = std::size_t{1} << 20;

// Text made for a sink, handed on in pieces of about kPeoplePiece bytes. After a failed piece nothing
// more is handed on and `status` keeps the error.
struct PieceWriter {
    const TextSink& sink;
    std::string out;
    Result<void> status;

    explicit PieceWriter(const TextSink& to) : sink(to) { out.reserve(kPeoplePiece + 4096); }
    void hand_on(bool last) {
        if (status && out.size() < kPeoplePiece && !last)
            return;
        if (status)
            status = sink(out);
        out.clear();
    }
};

void append_key_set(PieceWriter& writer, const char* name, const KeySet& keys) {
    std::string& out = writer.out;
    out += ",\"";
    out += name;
    out += "\":[";
    bool first = true;
    for (const std::string_view key : keys) {
        if (!first)
            out += ',';
        first = false;
        append_json_string(out, key);
        writer.hand_on(false);
    }
    out += ']';
}

// The file form (compact, keys in the order of encode_people), handed to `sink` in pieces.
Result<void> encode_people_to(const People& people, const TextSink& sink) {
    PieceWriter writer(sink);
    std::string& out = writer.out;
    out += "{\"next\":" + std::to_string(people.next) + ",\"people\":[";
    bool first = true;
    for (const Person& person : people.people) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"id\":" + std::to_string(person.id) + ",\"name\":";
        append_json_string(out, person.name);
        out += person.hidden ? ",\"hidden\":true" : ",\"hidden\":false";
        append_key_set(writer, "members", person.members);
        append_key_set(writer, "removed", person.removed);
        out += '}';
        writer.hand_on(false);
    }
    out += "]}";
    writer.hand_on(true);
    return writer.status;
}

// A text cut after its first `count` characters (an invalid byte counts as one, as scalar_count does).
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += next_utf8_char(text, at).length;
    return std::string(text.substr(0, at));
}

struct PhotoKeyOrder {
    const FaceGroups* groups;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
        return groups->photos[groups->faces[a].photo].key < groups->photos[groups->faces[b].photo].key;
    }
};

std::uint32_t quality_of(const FaceGroups& groups, std::uint32_t face_number) {
    const FaceRef ref = groups.faces[face_number];
    const Face& face = groups.photos[ref.photo].faces[ref.face];
    return static_cast<std::uint32_t>(std::min(face.w, face.h)) * face.score;
}

// The last people list made, with the grouping and the people it was made of: the page loads the
// people list before each edit and after it, so the edit finds the list it acts on already made.
struct ListingCache {
    std::mutex mutex;
    std::weak_ptr<const FaceGroups> groups;
    std::weak_ptr<const People> people;
    std::shared_ptr<const std::vector<PersonEntry>> entries;
};

ListingCache& listing_cache() {
    static ListingCache cache;
    return cache;
}

// list_people(*groups, *people), made again only when the grouping or the people are not those of the
// last list. Any thread.
std::shared_ptr<const std::vector<PersonEntry>> listed_people(const SharedFaceGroups& groups,
                                                              const std::shared_ptr<const People>& people) {
    ListingCache& cache = listing_cache();
    {
        std::lock_guard lock(cache.mutex);
        // A weak pointer whose object is gone locks to null, so an object made later at the same
        // address is never taken for the old one.
        if (cache.entries && cache.groups.lock() == groups && cache.people.lock() == people)
            return cache.entries;
    }
    auto entries = std::make_shared<const std::vector<PersonEntry>>(list_people(*groups, *people));
    std::shared_ptr<const std::vector<PersonEntry>> released;
    std::lock_guard lock(cache.mutex);
    released = std::move(cache.entries); // freed after the lock
    cache.groups = groups;
    cache.people = people;
    cache.entries = entries;
    return entries;
}

// The people last read or written while `file` keeps the identity it had then; null otherwise.
std::shared_ptr<const People> cached_people(const std::filesystem::path& file);

// The last damaged people file an edit of this process set aside, and where it went.
struct SetAsideNote {
    std::mutex mutex;
    std::filesystem::path file;
    std::filesystem::path aside;
};

SetAsideNote& set_aside_note() {
    static SetAsideNote note;
    return note;
}

// What the user reads when a passing failure kept people.json from being read (`why`, the system's text).
std::string people_read_error(std::string_view why) {
    return msgf("Impossible de lire le fichier des personnes : {}", "Could not read the people file: {}",
                why);
}

// One edit: the grouping first (it may take a while to build), then load, change and save under the
// people lock; a grouping that went stale while the lock was awaited is taken again, so an edit never
// writes names back over what faces_clear just erased. While a scan runs (faces_clear is then refused)
// its saves only add photos or analyse some again: after kGroupingBuilds stale groupings the edit goes
// on with the last one rather than waiting for the scan to end. `change` returns the answer or an error.
template <class Answer, class Change> Result<Answer> edit_people(Faces& faces, Change change) {
    for (int attempt = 1;; ++attempt) {
        const SharedFaceGroups groups = group_faces(faces);
        std::lock_guard lock(faces.people_mutex);
        const bool scan_saving = attempt >= kGroupingBuilds && faces.job->running.load();
        if (groups->generation != faces.index_generation.load() && !scan_saving)
            continue;
        if (groups->read_error)
            return fail(*groups->read_error);
        const std::filesystem::path file = people_path();
        // The people in memory are shared, so the edit changes a copy of them; people read from the
        // file now are the edit's own and are not copied.
        People people;
        std::shared_ptr<const std::vector<PersonEntry>> entries;
        std::optional<FileInfo> damaged;
        if (const std::shared_ptr<const People> kept = cached_people(file)) {
            entries = listed_people(groups, kept);
            people = *kept;
        } else {
            LoadedPeople loaded = read_people(file);
            // A file that could not be read now, or a link kept as it is, is the user's names all the
            // same: nothing is written over it. A damaged file gives no people and is set aside below.
            if (auto error = people_file_error(file, loaded))
                return fail(*error);
            if (loaded.set_aside_next())
                damaged = loaded.judged;
            entries = std::make_shared<const std::vector<PersonEntry>>(list_people(*groups, loaded.people));
            people = std::move(loaded.people);
        }
        Result<Answer> answer = change(*groups, people, *entries);
        if (!answer)
            return answer;
        std::optional<std::filesystem::path> aside;
        if (damaged) {
            // Never written over: the damaged file keeps its bytes under a name of its own first.
            ASSIGN_OR_RETURN(aside, set_aside_people_file(file, *damaged));
        }
        if (aside) {
            // Noted before the save, so that a save that fails still tells where the old file went.
            SetAsideNote& note = set_aside_note();
            std::lock_guard note_lock(note.mutex);
            note.file = file;
            note.aside = *aside;
        }
        RETURN_IF_ERROR(write_people(file, people));
        remember_people(file, std::move(people));
        return answer;
    }
}

// Built by appending: GCC 12 at -O3 sees an overlap that is not there in "p" + std::to_string(...).
std::string entry_id(char kind, std::uint64_t number) {
    std::string id(1, kind);
    id += std::to_string(number);
    return id;
}

std::string person_entry_id(const Person& person) {
    return entry_id('p', person.id);
}

// The faces that a face key names, without a text per face: the photos by their key (views of the
// grouping's own keys), and for a key that several records bear (the file allows it) the earlier record
// of the same key. A photo's first face number is its record's first face: the faces lie in face-number
// order.
class FaceKeyIndex {
  public:
    explicit FaceKeyIndex(const FaceGroups& groups)
        : m_groups(groups), m_earlier(groups.photos.size(), kNone) {
        // An open table at most half full, each slot a photo position and the high half of its key's
        // hash: 16 bytes a photo, no node per key, and a probe reads a record only when the hashes agree.
        std::size_t slots = 16;
        while (slots < 2 * groups.photos.size())
            slots *= 2;
        m_slots.assign(slots, Slot{});
        // The slots are met in no order: each photo's is asked for from memory kAhead photos before it
        // is filled, so that the waits for memory overlap instead of following one another.
        const std::size_t count = groups.photos.size();
        std::array<std::size_t, kAhead> hashes{};
        for (std::size_t p = 0; p < std::min(count, kAhead); ++p)
            hashes[p] = ask_for_slot(groups.photos[p].key);
        for (std::size_t p = 0; p < count; ++p) {
            const std::size_t hash = hashes[p % kAhead];
            if (p + kAhead < count)
                hashes[p % kAhead] = ask_for_slot(groups.photos[p + kAhead].key);
            Slot& slot = m_slots[slot_of(groups.photos[p].key, hash)];
            if (slot.photo != kNone)
                m_earlier[p] = slot.photo;
            slot = Slot{static_cast<std::uint32_t>(p), tag_of(hash)};
        }
    }

    // How many keys ahead a caller looking up many keys asks for their slots (ask_ahead).
    static constexpr std::size_t kAhead = 16;

    // Asks for the slot of the photo that `key` names to be brought from memory, for a faces_of soon
    // after; nothing else.
    void ask_ahead(std::string_view key) const {
        const std::size_t hash = key.rfind('#');
        if (hash != std::string_view::npos)
            ask_for_slot(key.substr(0, hash));
    }

    // The face numbers that bear `key` ("photo key#face index"), latest first; none when it names no
    // face of the grouping.
    void faces_of(std::string_view key, std::vector<std::uint32_t>& out) const {
        out.clear();
        const std::size_t hash = key.rfind('#');
        if (hash == std::string_view::npos || hash + 1 == key.size())
            return;
        std::uint32_t index = 0;
        const char* digits = key.data() + hash + 1;
        const auto [end, error] = std::from_chars(digits, key.data() + key.size(), index);
        // Only the decimal form that face keys are written in: no sign, no leading zero.
        if (error != std::errc{} || end != key.data() + key.size() ||
            (*digits == '0' && key.size() - hash > 2))
            return;
        const std::string_view photo_key = key.substr(0, hash);
        const std::uint32_t found =
            m_slots[slot_of(photo_key, std::hash<std::string_view>{}(photo_key))].photo;
        for (std::uint32_t p = found; p != kNone; p = m_earlier[p])
            if (index < m_groups.photos.records[p].face_count)
                out.push_back(m_groups.photos.records[p].first_face + index);
    }

  private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    struct Slot {
        std::uint32_t photo = kNone;
        std::uint32_t tag = 0;
    };

    // The hash of a photo key, its slot asked for from memory.
    std::size_t ask_for_slot(std::string_view photo_key) const {
        const std::size_t hash = std::hash<std::string_view>{}(photo_key);
        __builtin_prefetch(&m_slots[hash & (m_slots.size() - 1)]);
        return hash;
    }

    static std::uint32_t tag_of(std::size_t hash) {
        return static_cast<std::uint32_t>(std::uint64_t{hash} >> 32);
    }

    // The slot of the photo key: the one holding the latest photo of that key, or the empty one where
    // it would go.
    std::size_t slot_of(std::string_view photo_key, std::size_t hash) const {
        const std::size_t mask = m_slots.size() - 1;
        const std::uint32_t tag = tag_of(hash);
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = m_slots[at];
            if (slot.photo == kNone || (slot.tag == tag && m_groups.photos[slot.photo].key == photo_key))
                return at;
        }
    }

    const FaceGroups& m_groups;
    std::vector<Slot, LargeBlockAllocator<Slot>> m_slots;
    std::vector<std::uint32_t, LargeBlockAllocator<std::uint32_t>> m_earlier;
};

// Each key of the sets looked up in turn, the slots of the keys kAhead places on asked for meanwhile.
template <class Visit> void look_up_keys(const FaceKeyIndex& index, const KeySet& keys, Visit visit) {
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i + FaceKeyIndex::kAhead < keys.size())
            index.ask_ahead(keys[i + FaceKeyIndex::kAhead]);
        index.faces_of(keys[i], found);
        visit(found);
    }
}

} // namespace

namespace {

// The first position whose key is not below `key`.
std::size_t key_position(const KeySet& set, std::string_view key) {
    std::size_t low = 0;
    std::size_t high = set.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (set[middle] < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

void append_key(KeySet& set, std::string_view key) {
    set.spans.push_back(
        {static_cast<std::uint32_t>(set.text.size()), static_cast<std::uint32_t>(key.size())});
    set.text.append(key);
}

// The union of two sorted lists of keys without repeats, as a new set.
template <class Other> KeySet merged(const KeySet& set, const Other& other) {
    KeySet out;
    out.spans.reserve(set.size() + other.size());
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < set.size() || b < other.size()) {
        if (b == other.size() || (a < set.size() && set[a] < std::string_view(other[b]))) {
            append_key(out, set[a++]);
        } else if (a == set.size() || std::string_view(other[b]) < set[a]) {
            append_key(out, other[b++]);
        } else {
            append_key(out, set[a++]);
            ++b;
        }
    }
    return out;
}

} // namespace

KeySet::KeySet(std::initializer_list<std::string_view> keys) {
    insert_all(std::vector<std::string>(keys.begin(), keys.end()));
}

bool KeySet::contains(std::string_view key) const {
    const std::size_t at = key_position(*this, key);
    return at < size() && (*this)[at] == key;
}

bool KeySet::insert(std::string_view key) {
    if (empty() || (*this)[size() - 1] < key) {
        append_key(*this, key);
        return true;
    }
    const std::size_t at = key_position(*this, key);
    if (at < size() && (*this)[at] == key)
        return false;
    const KeySpan span{static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(key.size())};
    text.append(key);
    spans.insert(spans.begin() + static_cast<std::ptrdiff_t>(at), span);
    return true;
}

void KeySet::append_unsorted(std::string_view key) {
    append_key(*this, key);
}

void KeySet::sort_keys() {
    const std::string_view all(text);
    const auto view = [&](const KeySpan& span) { return all.substr(span.at, span.length); };
    std::sort(spans.begin(), spans.end(),
              [&](const KeySpan& a, const KeySpan& b) { return view(a) < view(b); });
    spans.erase(std::unique(spans.begin(), spans.end(),
                            [&](const KeySpan& a, const KeySpan& b) { return view(a) == view(b); }),
                spans.end());
}

void KeySet::insert_all(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    *this = merged(*this, keys);
}

void KeySet::insert_all(const KeySet& other) {
    *this = merged(*this, other);
}

bool KeySet::erase(std::string_view key) {
    const std::size_t at = key_position(*this, key);
    if (at == size() || (*this)[at] != key)
        return false;
    // The bytes stay in the text until the set is made again; the file never holds them.
    spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

void KeySet::keep_if(const std::function<bool(std::string_view)>& keep) {
    std::erase_if(spans, [&](const KeySpan& span) {
        return !keep(std::string_view(text).substr(span.at, span.length));
    });
}

bool KeySet::operator==(const KeySet& other) const {
    if (size() != other.size())
        return false;
    for (std::size_t i = 0; i < size(); ++i)
        if ((*this)[i] != other[i])
            return false;
    return true;
}

std::filesystem::path people_path() {
    return config_dir() / "faces" / "people.json";
}

std::string encode_people(const People& people) {
    std::string text;
    (void)encode_people_to(people, [&](std::string_view piece) -> Result<void> {
        text += piece;
        return {};
    });
    return text;
}

Result<People> decode_people(std::string_view text) {
    std::size_t at = 0;
    const JsonPieces source = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
        const std::size_t count = std::min(size, text.size() - at);
        std::memcpy(buffer, text.data() + at, count);
        at += count;
        return count;
    };
    return decode_people_from(source);
}

namespace {

// The reader's refusal judged by what stands at the name, a link not followed: a link is kept as it is;
// anything else is what the next edit sets aside, provided it is the entry the reader refused (the same
// file when the reader had it open; when it refused the name before opening it, no regular file within
// the bound). An entry that changed since is a passing failure: the next read sees what is there.
LoadedPeople judged_refusal(const std::filesystem::path& file, const OwnFileReader& reader, std::string why) {
    LoadedPeople out;
    out.damaged = true;
    out.why = std::move(why);
    const auto seen = link_info(file);
    if (!seen) {
        out.damaged = false;
        out.read_error = seen.error().message;
        return out;
    }
    if (!*seen) // gone since: nothing there
        return {};
    const FileInfo& entry = **seen;
    if (entry.link) {
        out.link = true;
        return out;
    }
    const bool same = reader.is_open() ? entry.regular && entry.device == reader.info().device &&
                                             entry.inode == reader.info().inode
                                       : !entry.regular || entry.size > kMaxPeopleFileBytes;
    if (!same) {
        out.damaged = false;
        out.read_error = msg("il a changé pendant sa lecture", "it changed while it was read");
        return out;
    }
    out.judged = entry;
    return out;
}

} // namespace

LoadedPeople read_people(const std::filesystem::path& file) {
    // Read as the program's other own files are: nothing there, not a readable file of ours (a FIFO, a
    // folder, a link to nothing or in a loop, past the bound, also a file that grows past it while it is
    // read), or a passing failure that says nothing of the file. The text is read in pieces and never
    // held whole.
    const auto not_ours = [] {
        return msgf("ce n'est pas un fichier ordinaire d'au plus {} Mio",
                    "it is not a regular file of at most {} MiB", kMaxPeopleFileBytes >> 20);
    };
    const auto passing = [](std::string error) {
        LoadedPeople out;
        out.read_error = std::move(error);
        return out;
    };
    OwnFileReader reader = OwnFileReader::open(file, kMaxPeopleFileBytes);
    if (!reader.is_open()) {
        if (reader.error())
            return passing(*reader.error());
        if (reader.damaged())
            return judged_refusal(file, reader, not_ours());
        return {};
    }
    const JsonPieces source = [&](char* buffer, std::size_t size) { return reader.read(buffer, size); };
    auto people = decode_people_from(source);
    if (reader.error())
        return passing(*reader.error());
    if (reader.damaged())
        return judged_refusal(file, reader, not_ours());
    if (!people)
        return judged_refusal(file, reader, people.error().message);
    LoadedPeople out;
    out.people = std::move(*people);
    return out;
}

std::optional<std::string> people_file_error(const std::filesystem::path& file,
                                             const PeopleFileState& state) {
    if (state.read_error)
        return people_read_error(*state.read_error);
    if (!state.damaged || state.set_aside_next())
        return std::nullopt;
    // What the reader refused may quote the file at length (a key of any size): a message's share of it.
    if (state.link)
        return msgf("Impossible de lire le fichier des personnes ({}), lien symbolique gardé tel quel : {}",
                    "Could not read the people file ({}), a symbolic link kept as it is: {}",
                    lossy_utf8(file.native()), cut_text(state.why, kShownTextBytes));
    return msgf("Impossible de lire le fichier des personnes ({}), gardé tel quel : {}",
                "Could not read the people file ({}), kept as it is: {}", lossy_utf8(file.native()),
                cut_text(state.why, kShownTextBytes));
}

namespace {

// Whether what stands under a name now is the entry judged: the same kind, file number and, for a
// regular file, size.
bool same_judged(const FileInfo& now, const FileInfo& judged) {
    return now.device == judged.device && now.inode == judged.inode && now.link == judged.link &&
           now.regular == judged.regular && now.directory == judged.directory &&
           (!now.regular || now.size == judged.size);
}

} // namespace

Result<std::optional<std::filesystem::path>> set_aside_people_file(const std::filesystem::path& file,
                                                                   const FileInfo& judged) {
    ASSIGN_OR_RETURN(RealDir dir, RealDir::open(file.parent_path(), {}, RealDir::Missing::fail));
    const std::string name = file.filename().string();
    const std::string shown = lossy_utf8(file.native());
    for (int n = 1; n <= kPeopleSetAsideNames; ++n) {
        const std::string aside = name + ".bad-" + std::to_string(n);
        if (dir.has(aside))
            continue;
        if (auto moved = dir.rename_no_replace(name, aside); !moved) {
            if (dir.has(aside)) // taken meanwhile: the next name
                continue;
            // Gone only when the folder says so: a look that fails is never "nothing there".
            const auto there = dir.find(name);
            if (there && !*there)
                return std::optional<std::filesystem::path>{};
            return fail(msgf("Impossible de mettre de côté le fichier des personnes {} : {}",
                             "Could not set the people file {} aside: {}", shown,
                             there ? moved.error().message : there.error().message));
        }
        const auto now = dir.info(aside);
        if (now && same_judged(*now, judged)) {
            (void)dir.sync();
            return std::optional<std::filesystem::path>{dir.path() / aside};
        }
        // Another entry took the name since it was judged: it goes back, never over anything.
        if (dir.rename_no_replace(aside, name))
            return fail(msgf("Le fichier des personnes {} a changé pendant la modification : rien n'a été "
                             "enregistré. Réessayez.",
                             "The people file {} changed during the edit: nothing was saved. Try again.",
                             shown));
        return fail(msgf("Le fichier des personnes {} a changé pendant la modification : rien n'a été "
                         "enregistré, et ce qui se trouvait à sa place est resté sous le nom {}.",
                         "The people file {} changed during the edit: nothing was saved, and what stood in "
                         "its place was left as {}.",
                         shown, lossy_utf8((dir.path() / aside).native())));
    }
    return fail(
        msgf("Impossible de mettre de côté le fichier des personnes {} : les noms {}.bad-1 à {}.bad-{} "
             "sont tous pris.",
             "Could not set the people file {} aside: the names {}.bad-1 to {}.bad-{} are all taken.", shown,
             name, name, kPeopleSetAsideNames));
}

std::optional<std::filesystem::path> people_set_aside_as(const std::filesystem::path& file) {
    std::filesystem::path aside;
    {
        SetAsideNote& note = set_aside_note();
        std::lock_guard lock(note.mutex);
        if (note.aside.empty() || note.file != file)
            return std::nullopt;
        aside = note.aside;
    }
    const auto there = link_info(aside);
    if (!there || !*there)
        return std::nullopt;
    return aside;
}

namespace {

// The last people file read or written whole by this process, with its identity then.
struct PeopleCache {
    std::mutex mutex;
    std::filesystem::path file;
    FileStamp stamp;
    std::shared_ptr<const People> people;
};

PeopleCache& people_cache() {
    static PeopleCache cache;
    return cache;
}

void keep_in_cache(const std::filesystem::path& file, const FileStamp& stamp,
                   std::shared_ptr<const People> people) {
    PeopleCache& cache = people_cache();
    std::shared_ptr<const People> released;
    std::lock_guard lock(cache.mutex);
    released = std::move(cache.people); // freed after the lock, by `released` going out of scope last
    cache.file = file;
    cache.stamp = stamp;
    cache.people = std::move(people);
}

} // namespace

namespace {

std::shared_ptr<const People> cached_people(const std::filesystem::path& file, const FileStamp& stamp) {
    PeopleCache& cache = people_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.people && cache.file == file && cache.stamp == stamp)
        return cache.people;
    return nullptr;
}

std::shared_ptr<const People> cached_people(const std::filesystem::path& file) {
    const std::optional<FileStamp> stamp = file_stamp(file);
    return stamp ? cached_people(file, *stamp) : nullptr;
}

} // namespace

SharedPeople read_people_shared(const std::filesystem::path& file) {
    // The identity before the read: a file replaced during it is read again next time.
    const std::optional<FileStamp> stamp = file_stamp(file);
    SharedPeople out;
    if (stamp)
        if (std::shared_ptr<const People> kept = cached_people(file, *stamp)) {
            out.people = std::move(kept);
            return out;
        }
    LoadedPeople loaded = read_people(file);
    out.people = std::make_shared<const People>(std::move(loaded.people));
    if (stamp && !loaded.damaged && !loaded.read_error)
        keep_in_cache(file, *stamp, out.people);
    static_cast<PeopleFileState&>(out) = std::move(static_cast<PeopleFileState&>(loaded));
    return out;
}

void remember_people(const std::filesystem::path& file, People people) {
    if (const std::optional<FileStamp> stamp = file_stamp(file))
        keep_in_cache(file, *stamp, std::make_shared<const People>(std::move(people)));
}

Result<void> write_people(const std::filesystem::path& file, const People& people) {
    RETURN_IF_ERROR(create_dirs(file.parent_path(), 0700));
    // Written as it is made. Never a file that its reader would take for a damaged one: past the
    // bound the rest is only counted, and the write is refused before the file takes its name.
    return write_file_atomic_pieces(
        file,
        [&](const TextSink& sink) -> Result<void> {
            std::uint64_t size = 0;
            RETURN_IF_ERROR(encode_people_to(people, [&](std::string_view piece) -> Result<void> {
                size += piece.size();
                return size > kMaxPeopleFileBytes ? Result<void>{} : sink(piece);
            }));
            return check_write_size(file, size, kMaxPeopleFileBytes);
        },
        0600);
}

std::string cluster_entry_id(const FaceGroups& groups, std::size_t cluster) {
    // FNV-1a over the face keys in member order, each ended by a line feed.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto add = [&](std::string_view bytes) {
        for (unsigned char c : bytes) {
            hash ^= c;
            hash *= 0x100000001b3ULL;
        }
    };
    for (std::uint32_t face : groups.clusters[cluster]) {
        add(face_key(groups, face));
        add("\n");
    }
    return entry_id('c', hash);
}

std::vector<PersonEntry> list_people(const FaceGroups& groups, const People& people) {
    if (people.people.empty()) {
        // No person to lay over the clusters: every cluster is an entry (no key index needed).
        std::vector<PersonEntry> entries;
        entries.reserve(groups.clusters.size());
        for (std::size_t k = 0; k < groups.clusters.size(); ++k)
            entries.push_back({std::nullopt, cluster_entry_id(groups, k), groups.clusters[k]});
        return entries;
    }
    const FaceKeyIndex key_index(groups);
    // Which persons hold each face among their members, in file order: (face, person) pairs sorted by
    // face, the persons of one face kept in file order.
    // Each person's members as the latest face bearing each key, kept for the person's own entry below.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> held;
    std::vector<std::vector<std::uint32_t>> member_faces(people.people.size());
    for (std::uint32_t p = 0; p < people.people.size(); ++p)
        look_up_keys(key_index, people.people[p].members, [&](const std::vector<std::uint32_t>& found) {
            for (std::uint32_t face : found)
                held.emplace_back(face, p);
            if (!found.empty())
                member_faces[p].push_back(found.front());
        });
    // held[holders[f] .. holders[f + 1]) are the holders of face f: the pairs placed by face in one
    // counting pass, each face's persons kept in file order.
    std::vector<std::uint32_t> holders(groups.faces.size() + 1, 0);
    for (const auto& pair : held)
        ++holders[pair.first + 1];
    for (std::size_t f = 0; f < groups.faces.size(); ++f)
        holders[f + 1] += holders[f];
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> by_face(held.size());
        std::vector<std::uint32_t> next(holders.begin(), holders.end() - 1);
        for (const auto& pair : held)
            by_face[next[pair.first]++] = pair;
        held.swap(by_face);
    }

    std::vector<std::vector<std::uint32_t>> attached(people.people.size());
    std::vector<PersonEntry> cluster_entries;
    for (std::size_t k = 0; k < groups.clusters.size(); ++k) {
        const auto& cluster = groups.clusters[k];
        // count_member_overlap for every person at once; the largest count wins, the later person on a tie.
        std::map<std::uint32_t, std::uint32_t> counts;
        if (!held.empty())
            for (std::uint32_t face : cluster)
                for (std::uint32_t h = holders[face]; h < holders[face + 1]; ++h)
                    ++counts[held[h].second];
        std::optional<std::uint32_t> best;
        std::uint32_t best_count = 0;
        for (const auto& [p, count] : counts)
            if (count >= best_count) {
                best = p;
                best_count = count;
            }
        if (best && best_count >= 1) {
            attached[*best].insert(attached[*best].end(), cluster.begin(), cluster.end());
            continue;
        }
        cluster_entries.push_back({std::nullopt, cluster_entry_id(groups, k), cluster});
    }
    std::vector<std::pair<std::uint32_t, std::uint32_t>>().swap(held);
    std::vector<std::uint32_t>().swap(holders);

    std::vector<PersonEntry> entries;
    std::vector<std::uint32_t> removed;
    for (std::size_t p = 0; p < people.people.size(); ++p) {
        const Person& person = people.people[p];
        std::vector<std::uint32_t> faces = std::move(attached[p]);
        // A member names the latest face that bears its key.
        faces.insert(faces.end(), member_faces[p].begin(), member_faces[p].end());
        std::vector<std::uint32_t>().swap(member_faces[p]);
        std::sort(faces.begin(), faces.end());
        faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
        // A removed key takes out every face that bears it.
        removed.clear();
        look_up_keys(key_index, person.removed, [&](const std::vector<std::uint32_t>& found) {
            removed.insert(removed.end(), found.begin(), found.end());
        });
        std::sort(removed.begin(), removed.end());
        std::erase_if(faces,
                      [&](std::uint32_t f) { return std::binary_search(removed.begin(), removed.end(), f); });
        if (!faces.empty())
            entries.push_back({p, person_entry_id(person), std::move(faces)});
    }
    for (auto& entry : cluster_entries)
        entries.push_back(std::move(entry));
    return entries;
}

namespace {

// resolve_person over `entries`, the people list of `groups` and of `people` as they were before this
// edit changed them. Resolving only adds members to the person resolved, or appends a person made of a
// cluster that no person held a face of, so the other entries of that list stay what they were: one
// list serves every id of an edit.
Result<std::size_t> resolve_listed(const FaceGroups& groups, People& people,
                                   const std::vector<PersonEntry>& entries, std::string_view id) {
    const auto entry =
        std::find_if(entries.begin(), entries.end(), [&](const PersonEntry& e) { return e.id == id; });
    if (entry == entries.end())
        return fail(not_found_text());
    std::vector<std::string> keys;
    keys.reserve(entry->faces.size());
    for (std::uint32_t face : entry->faces)
        keys.push_back(face_key(groups, face));
    if (entry->person) {
        people.people[*entry->person].members.insert_all(std::move(keys));
        return *entry->person;
    }
    if (people.next == std::numeric_limits<std::uint32_t>::max())
        return fail(msg("Plus aucun numéro de personne libre.", "No person number left."));
    Person person;
    person.id = ++people.next;
    person.members.insert_all(std::move(keys));
    people.people.push_back(std::move(person));
    return people.people.size() - 1;
}

} // namespace

Result<std::size_t> resolve_person(const FaceGroups& groups, People& people, std::string_view id) {
    return resolve_listed(groups, people, list_people(groups, people), id);
}

std::string person_name(std::string_view name) {
    return first_characters(trim_unicode(name), kNameCharacters);
}

json face_info(const FaceGroups& groups, const std::filesystem::path& backup_dir, std::uint32_t face_number) {
    const FaceRef ref = groups.faces[face_number];
    const PhotoView photo = groups.photos[ref.photo];
    const Face& face = photo.faces[ref.face];
    const std::filesystem::path full = backup_dir / std::filesystem::path(photo.key);
    json info = json::object();
    info["b"] = json::array({face.x, face.y, face.w, face.h});
    info["key"] = face_key(groups, face_number);
    info["p"] = std::string(photo.key);
    info["th"] = photo.th;
    info["thumb"] = path_text(thumb_path(thumb_dir(backup_dir, full), full));
    info["tw"] = photo.tw;
    return info;
}

namespace {

void append_number(std::string& out, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

} // namespace

Result<std::string> faces_people_blocking(Faces& faces, const std::filesystem::path& backup_dir) {
    const SharedFaceGroups groups = group_faces(faces);
    if (groups->read_error)
        return fail(*groups->read_error);
    const std::filesystem::path file = people_path();
    const SharedPeople read = read_people_shared(file);
    if (auto error = people_file_error(file, read))
        return fail(*error);
    const std::optional<std::filesystem::path> set_aside = people_set_aside_as(file);
    const std::shared_ptr<const People>& shared = read.people;
    const People& people = *shared;
    const std::shared_ptr<const std::vector<PersonEntry>> listed = listed_people(groups, shared);
    const std::vector<PersonEntry>& entries = *listed;
    // Each entry's photos: the photo of each face, in ascending key, each key once.
    struct Summary {
        std::size_t entry = 0;
        std::vector<std::uint32_t> photos;
    };
    std::vector<Summary> summaries(entries.size());
    const FacesIndex& index = groups->photos;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::vector<std::uint32_t>& photos = summaries[e].photos;
        summaries[e].entry = e;
        photos.reserve(entries[e].faces.size());
        for (std::uint32_t face : entries[e].faces)
            photos.push_back(groups->faces[face].photo);
        std::sort(photos.begin(), photos.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return index[a].key < index[b].key; });
        photos.erase(
            std::unique(photos.begin(), photos.end(),
                        [&](std::uint32_t a, std::uint32_t b) { return index[a].key == index[b].key; }),
            photos.end());
    }
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const Summary& a, const Summary& b) { return a.photos.size() > b.photos.size(); });

    // The text made at about its size at once: each photo key with its quotes and comma, and a
    // cover and the fields for each entry (a key that needs escapes may grow it once more).
    std::size_t estimate = 64;
    for (const Summary& summary : summaries) {
        estimate += 512 + backup_dir.native().size() * 2;
        for (std::uint32_t photo : summary.photos)
            estimate += index.records[photo].key_length + 3;
    }
    std::string out;
    out.reserve(estimate);
    out += "{\"analyzed\":";
    append_number(out, index.size());
    if (read.set_aside_next()) {
        // What the page says of the damaged file: the next edit sets it aside and starts from no people.
        out += ",\"damagedFile\":{\"path\":";
        append_json_string(out, lossy_utf8(file.native()));
        out += ",\"reason\":";
        append_json_string(out, lossy_utf8(cut_text(read.why, kShownTextBytes)));
        out += '}';
    }
    out += ",\"faces\":";
    append_number(out, groups->faces.size());
    out += ",\"people\":[";
    bool first = true;
    for (Summary& summary : summaries) {
        const PersonEntry& entry = entries[summary.entry];
        if (!first)
            out += ',';
        first = false;
        std::uint32_t cover = entry.faces.front();
        std::uint32_t best = 0;
        for (std::uint32_t face : entry.faces) {
            const std::uint32_t quality = quality_of(*groups, face);
            if (quality >= best) {
                best = quality;
                cover = face;
            }
        }
        out += "{\"cover\":";
        // One cover per entry: its value is small, made as faces_person makes each face.
        out += dump_compact(face_info(*groups, backup_dir, cover));
        out += ",\"faces\":";
        append_number(out, entry.faces.size());
        const Person* person = entry.person ? &people.people[*entry.person] : nullptr;
        out += person && person->hidden ? ",\"hidden\":true" : ",\"hidden\":false";
        out += ",\"id\":";
        append_json_string(out, entry.id);
        out += ",\"name\":";
        append_json_string(out, person ? std::string_view(person->name) : std::string_view());
        out += ",\"photos\":[";
        for (std::size_t i = 0; i < summary.photos.size(); ++i) {
            if (i > 0)
                out += ',';
            append_json_string(out, index[summary.photos[i]].key);
        }
        out += "]}";
        std::vector<std::uint32_t>().swap(summary.photos);
    }
    out += ']';
    if (set_aside) {
        out += ",\"setAside\":";
        append_json_string(out, lossy_utf8(set_aside->native()));
    }
    out += '}';
    return out;
}

Result<json> faces_person_blocking(Faces& faces, const std::filesystem::path& backup_dir,
                                   std::string_view id) {
    const SharedFaceGroups groups = group_faces(faces);
    if (groups->read_error)
        return fail(*groups->read_error);
    const std::filesystem::path file = people_path();
    const SharedPeople read = read_people_shared(file);
    if (auto error = people_file_error(file, read))
        return fail(*error);
    for (const PersonEntry& entry : *listed_people(groups, read.people)) {
        if (entry.id != id)
            continue;
        json list = json::array();
        for (std::uint32_t face : entry.faces)
            list.push_back(face_info(*groups, backup_dir, face));
        return list;
    }
    return fail(not_found_text());
}

Result<std::string> faces_rename_blocking(Faces& faces, std::string_view id, std::string_view name) {
    const std::string stored = person_name(name);
    return edit_people<std::string>(faces,
                                    [&](const FaceGroups& groups, People& people,
                                        const std::vector<PersonEntry>& entries) -> Result<std::string> {
                                        ASSIGN_OR_RETURN(std::size_t at,
                                                         resolve_listed(groups, people, entries, id));
                                        people.people[at].name = stored;
                                        return person_entry_id(people.people[at]);
                                    });
}

Result<void> faces_hide_blocking(Faces& faces, std::string_view id, bool hidden) {
    auto done =
        edit_people<bool>(faces,
                          [&](const FaceGroups& groups, People& people,
                              const std::vector<PersonEntry>& entries) -> Result<bool> {
                              ASSIGN_OR_RETURN(std::size_t at, resolve_listed(groups, people, entries, id));
                              people.people[at].hidden = hidden;
                              return true;
                          });
    if (!done)
        return fail(done.error().message);
    return {};
}

Result<std::string> faces_merge_blocking(Faces& faces, const std::vector<std::string>& ids) {
    if (ids.size() < 2)
        return fail(msg("Choisissez au moins deux personnes.", "Choose at least two people."));
    return edit_people<std::string>(
        faces,
        [&](const FaceGroups& groups, People& people,
            const std::vector<PersonEntry>& entries) -> Result<std::string> {
            // Every id against the one list the page showed. An id given again names what the first
            // resolution made of it: the same person, or for a cluster nothing any more (it became a
            // person), as a list made after that resolution would say.
            std::vector<std::size_t> positions;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const auto before = ids.begin() + static_cast<std::ptrdiff_t>(i);
                const auto earlier = std::find(ids.begin(), before, ids[i]);
                if (earlier != before) {
                    if (ids[i].starts_with('c'))
                        return fail(not_found_text());
                    positions.push_back(positions[static_cast<std::size_t>(earlier - ids.begin())]);
                    continue;
                }
                ASSIGN_OR_RETURN(std::size_t at, resolve_listed(groups, people, entries, ids[i]));
                positions.push_back(at);
            }
            std::size_t target = positions.front();
            for (std::size_t at : positions)
                if (!people.people[at].name.empty()) {
                    target = at;
                    break;
                }
            std::vector<std::size_t> merged;
            Person& kept = people.people[target];
            for (std::size_t at : positions) {
                if (at == target || std::find(merged.begin(), merged.end(), at) != merged.end())
                    continue;
                const Person& other = people.people[at];
                kept.members.insert_all(other.members);
                kept.removed.insert_all(other.removed);
                merged.push_back(at);
            }
            kept.removed.keep_if([&](std::string_view key) { return !kept.members.contains(key); });
            const std::string answer = person_entry_id(kept);
            std::sort(merged.begin(), merged.end());
            for (auto it = merged.rbegin(); it != merged.rend(); ++it)
                people.people.erase(people.people.begin() + static_cast<std::ptrdiff_t>(*it));
            return answer;
        });
}

Result<std::string> faces_remove_blocking(Faces& faces, std::string_view id,
                                          const std::vector<std::string>& keys) {
    return edit_people<std::string>(faces,
                                    [&](const FaceGroups& groups, People& people,
                                        const std::vector<PersonEntry>& entries) -> Result<std::string> {
                                        ASSIGN_OR_RETURN(std::size_t at,
                                                         resolve_listed(groups, people, entries, id));
                                        Person& person = people.people[at];
                                        // Only the person's own faces are taken out (resolving made every
                                        // face it shows a member); a key of someone else's face, or of none,
                                        // is not recorded.
                                        for (const std::string& key : keys) {
                                            if (person.members.erase(key))
                                                person.removed.insert(key);
                                        }
                                        return person_entry_id(person);
                                    });
}

} // namespace velmora
