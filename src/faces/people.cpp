#include "faces/people.h"

#include "core/fs.h"
#include "core/lang.h"
#include "core/text.h"
#include "core/utf8.h"
#include "faces/scan.h"
#include "media/kinds.h"
#include "media/thumbnails.h"
#include "settings/folders.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

namespace velmora {

namespace {

// Far above any real people file (a face key is a few dozen bytes): a larger file is not ours.
constexpr std::uint64_t kPeopleReadBudget = 256ULL * 1024 * 1024;
constexpr std::size_t kNameCharacters = 80;

std::string not_found_text() {
    return msg("Personne introuvable", "Person not found");
}

Result<std::uint32_t> read_id(const json& value, const char* what) {
    auto number = json_as_u64(value);
    if (!number || *number > std::numeric_limits<std::uint32_t>::max())
        return fail(std::string(what) + " is not an integer from 0 to 4294967295");
    return static_cast<std::uint32_t>(*number);
}

Result<std::set<std::string, std::less<>>> read_key_set(const json& value, const char* what) {
    auto texts = json_as_texts(value);
    if (!texts)
        return fail(std::string(what) + " is not a list of texts");
    return std::set<std::string, std::less<>>(texts->begin(), texts->end());
}

// The members named in order, from an object (each required, others skipped) or an array of exactly
// that many values.
Result<std::vector<const json*>> fields(const json& value, std::initializer_list<const char*> names,
                                        const char* what) {
    std::vector<const json*> found;
    if (value.is_array()) {
        if (value.size() != names.size())
            return fail(std::string(what) + " has the wrong number of values");
        for (const json& item : value)
            found.push_back(&item);
        return found;
    }
    if (!value.is_object())
        return fail(std::string(what) + " is neither an object nor an array");
    for (const char* name : names) {
        auto it = value.find(name);
        if (it == value.end())
            return fail(std::string(what) + " lacks " + name);
        found.push_back(&*it);
    }
    return found;
}

Result<Person> read_person(const json& value) {
    ASSIGN_OR_RETURN(auto values, fields(value, {"id", "name", "hidden", "members", "removed"}, "person"));
    Person person;
    ASSIGN_OR_RETURN(person.id, read_id(*values[0], "id"));
    auto name = json_as_text(*values[1]);
    if (!name)
        return fail("name is not a text");
    person.name = std::move(*name);
    auto hidden = json_as_flag(*values[2]);
    if (!hidden)
        return fail("hidden is not a flag");
    person.hidden = *hidden;
    ASSIGN_OR_RETURN(person.members, read_key_set(*values[3], "members"));
    ASSIGN_OR_RETURN(person.removed, read_key_set(*values[4], "removed"));
    return person;
}

void write_key_set(ordered_json& out, const char* name, const std::set<std::string, std::less<>>& keys) {
    ordered_json list = ordered_json::array();
    for (const auto& key : keys)
        list.push_back(key);
    out[name] = std::move(list);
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
        const std::filesystem::path file = people_path();
        LoadedPeople loaded = read_people(file);
        if (loaded.read_error)
            return fail(*loaded.read_error);
        Result<Answer> answer = change(*groups, loaded.people);
        if (!answer)
            return answer;
        RETURN_IF_ERROR(write_people(file, loaded.people, loaded.damaged));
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

} // namespace

std::filesystem::path people_path() {
    return config_dir() / "faces" / "people.json";
}

std::string encode_people(const People& people) {
    ordered_json out = ordered_json::object();
    out["next"] = people.next;
    ordered_json list = ordered_json::array();
    for (const Person& person : people.people) {
        ordered_json item = ordered_json::object();
        item["id"] = person.id;
        item["name"] = person.name;
        item["hidden"] = person.hidden;
        write_key_set(item, "members", person.members);
        write_key_set(item, "removed", person.removed);
        list.push_back(std::move(item));
    }
    out["people"] = std::move(list);
    return dump_compact(out);
}

Result<People> decode_people(std::string_view text) {
    ASSIGN_OR_RETURN(json value, parse_strict(text));
    ASSIGN_OR_RETURN(auto values, fields(value, {"next", "people"}, "people file"));
    People people;
    ASSIGN_OR_RETURN(people.next, read_id(*values[0], "next"));
    if (!values[1]->is_array())
        return fail("people is not a list");
    std::set<std::uint32_t> ids;
    for (const json& item : *values[1]) {
        ASSIGN_OR_RETURN(Person person, read_person(item));
        // An id names one person: the page could not tell two apart, nor an edit which one it meant.
        if (!ids.insert(person.id).second)
            return fail("person id " + std::to_string(person.id) + " is given twice");
        people.next = std::max(people.next, person.id);
        people.people.push_back(std::move(person));
    }
    return people;
}

LoadedPeople read_people(const std::filesystem::path& file) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return {};
    auto bytes = read_regular_file(file, kPeopleReadBudget);
    if (!bytes && bytes.error().kind == FileRefusal::Kind::os_error)
        return {People{}, false, bytes.error().message};
    if (!bytes)
        return {People{}, true, std::nullopt};
    auto people = decode_people(*bytes);
    if (!people)
        return {People{}, true, std::nullopt};
    return {std::move(*people), false, std::nullopt};
}

People load_people() {
    return read_people(people_path()).people;
}

Result<void> write_people(const std::filesystem::path& file, const People& people, bool damaged) {
    RETURN_IF_ERROR(create_dirs(file.parent_path(), 0700));
    if (damaged) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(file, ec);
        if (status.type() != std::filesystem::file_type::not_found) {
            auto moved = move_aside_bad(file);
            if (!moved)
                return fail(moved.error().message);
        }
    }
    return write_file_atomic(file, encode_people(people), 0600);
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
    std::unordered_map<std::string, std::uint32_t> face_of_key;
    std::vector<std::string> keys(groups.faces.size());
    for (std::uint32_t f = 0; f < groups.faces.size(); ++f) {
        keys[f] = face_key(groups, f);
        face_of_key[keys[f]] = f;
    }
    // Which persons hold a key among their members, in file order.
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> holders;
    for (std::uint32_t p = 0; p < people.people.size(); ++p)
        for (const auto& key : people.people[p].members)
            holders[key].push_back(p);

    std::vector<std::vector<std::uint32_t>> attached(people.people.size());
    std::vector<PersonEntry> cluster_entries;
    for (std::size_t k = 0; k < groups.clusters.size(); ++k) {
        const auto& cluster = groups.clusters[k];
        // count_member_overlap for every person at once; the largest count wins, the later person on a tie.
        std::map<std::uint32_t, std::uint32_t> counts;
        if (!holders.empty())
            for (std::uint32_t face : cluster)
                if (auto it = holders.find(keys[face]); it != holders.end())
                    for (std::uint32_t p : it->second)
                        ++counts[p];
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

    std::vector<PersonEntry> entries;
    for (std::size_t p = 0; p < people.people.size(); ++p) {
        const Person& person = people.people[p];
        std::vector<std::uint32_t> faces = std::move(attached[p]);
        for (const auto& key : person.members)
            if (auto it = face_of_key.find(key); it != face_of_key.end())
                faces.push_back(it->second);
        std::sort(faces.begin(), faces.end());
        faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
        std::erase_if(faces, [&](std::uint32_t f) { return person.removed.count(keys[f]) > 0; });
        if (!faces.empty())
            entries.push_back({p, person_entry_id(person), std::move(faces)});
    }
    for (auto& entry : cluster_entries)
        entries.push_back(std::move(entry));
    return entries;
}

Result<std::size_t> resolve_person(const FaceGroups& groups, People& people, std::string_view id) {
    std::vector<PersonEntry> entries = list_people(groups, people);
    auto entry =
        std::find_if(entries.begin(), entries.end(), [&](const PersonEntry& e) { return e.id == id; });
    if (entry == entries.end())
        return fail(not_found_text());
    if (entry->person) {
        Person& person = people.people[*entry->person];
        for (std::uint32_t face : entry->faces)
            person.members.insert(face_key(groups, face));
        return *entry->person;
    }
    if (people.next == std::numeric_limits<std::uint32_t>::max())
        return fail(msg("Plus aucun numéro de personne libre.", "No person number left."));
    Person person;
    person.id = ++people.next;
    for (std::uint32_t face : entry->faces)
        person.members.insert(face_key(groups, face));
    people.people.push_back(std::move(person));
    return people.people.size() - 1;
}

std::string person_name(std::string_view name) {
    return first_characters(trim_unicode(name), kNameCharacters);
}

json face_info(const FaceGroups& groups, const std::filesystem::path& backup_dir, std::uint32_t face_number) {
    const FaceRef ref = groups.faces[face_number];
    const PhotoFaces& photo = groups.photos[ref.photo];
    const Face& face = photo.faces[ref.face];
    const std::filesystem::path full = backup_dir / photo.key;
    json info = json::object();
    info["b"] = json::array({face.x, face.y, face.w, face.h});
    info["key"] = photo.key + "#" + std::to_string(ref.face);
    info["p"] = photo.key;
    info["th"] = photo.th;
    info["thumb"] = path_text(thumb_path(thumb_dir(backup_dir, full), full));
    info["tw"] = photo.tw;
    return info;
}

json faces_people_blocking(Faces& faces, const std::filesystem::path& backup_dir) {
    const SharedFaceGroups groups = group_faces(faces);
    const People people = load_people();
    const std::vector<PersonEntry> entries = list_people(*groups, people);
    struct Summary {
        json value;
        std::size_t photos = 0;
    };
    std::vector<Summary> summaries;
    summaries.reserve(entries.size());
    for (const PersonEntry& entry : entries) {
        json summary = json::object();
        summary["id"] = entry.id;
        summary["name"] = entry.person ? people.people[*entry.person].name : std::string();
        summary["hidden"] = entry.person ? people.people[*entry.person].hidden : false;
        summary["faces"] = entry.faces.size();
        std::uint32_t cover = entry.faces.front();
        std::uint32_t best = 0;
        for (std::uint32_t face : entry.faces) {
            const std::uint32_t quality = quality_of(*groups, face);
            if (quality >= best) {
                best = quality;
                cover = face;
            }
        }
        summary["cover"] = face_info(*groups, backup_dir, cover);
        std::vector<std::uint32_t> by_photo = entry.faces;
        std::sort(by_photo.begin(), by_photo.end(), PhotoKeyOrder{groups.get()});
        json photos = json::array();
        const std::string* last = nullptr;
        for (std::uint32_t face : by_photo) {
            const std::string& key = groups->photos[groups->faces[face].photo].key;
            if (last && *last == key)
                continue;
            photos.push_back(key);
            last = &key;
        }
        const std::size_t photo_count = photos.size();
        summary["photos"] = std::move(photos);
        summaries.push_back({std::move(summary), photo_count});
    }
    std::stable_sort(summaries.begin(), summaries.end(),
                     [](const Summary& a, const Summary& b) { return a.photos > b.photos; });
    json answer = json::object();
    answer["analyzed"] = groups->photos.size();
    answer["faces"] = groups->faces.size();
    json list = json::array();
    for (auto& summary : summaries)
        list.push_back(std::move(summary.value));
    answer["people"] = std::move(list);
    return answer;
}

Result<json> faces_person_blocking(Faces& faces, const std::filesystem::path& backup_dir,
                                   std::string_view id) {
    const SharedFaceGroups groups = group_faces(faces);
    const People people = load_people();
    for (const PersonEntry& entry : list_people(*groups, people)) {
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
                                    [&](const FaceGroups& groups, People& people) -> Result<std::string> {
                                        ASSIGN_OR_RETURN(std::size_t at, resolve_person(groups, people, id));
                                        people.people[at].name = stored;
                                        return person_entry_id(people.people[at]);
                                    });
}

Result<void> faces_hide_blocking(Faces& faces, std::string_view id, bool hidden) {
    auto done = edit_people<bool>(faces, [&](const FaceGroups& groups, People& people) -> Result<bool> {
        ASSIGN_OR_RETURN(std::size_t at, resolve_person(groups, people, id));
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
        faces, [&](const FaceGroups& groups, People& people) -> Result<std::string> {
            std::vector<std::size_t> positions;
            for (const std::string& id : ids) {
                ASSIGN_OR_RETURN(std::size_t at, resolve_person(groups, people, id));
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
                kept.members.insert(other.members.begin(), other.members.end());
                kept.removed.insert(other.removed.begin(), other.removed.end());
                merged.push_back(at);
            }
            std::erase_if(kept.removed, [&](const std::string& key) { return kept.members.count(key) > 0; });
            const std::string answer = person_entry_id(kept);
            std::sort(merged.begin(), merged.end());
            for (auto it = merged.rbegin(); it != merged.rend(); ++it)
                people.people.erase(people.people.begin() + static_cast<std::ptrdiff_t>(*it));
            return answer;
        });
}

Result<std::string> faces_remove_blocking(Faces& faces, std::string_view id,
                                          const std::vector<std::string>& keys) {
    return edit_people<std::string>(
        faces, [&](const FaceGroups& groups, People& people) -> Result<std::string> {
            ASSIGN_OR_RETURN(std::size_t at, resolve_person(groups, people, id));
            Person& person = people.people[at];
            // Only the person's own faces are taken out (resolving made every face it shows a member);
            // a key of someone else's face, or of none, is not recorded.
            for (const std::string& key : keys) {
                if (auto it = person.members.find(key); it != person.members.end()) {
                    person.members.erase(it);
                    person.removed.insert(key);
                }
            }
            return person_entry_id(person);
        });
}

} // namespace velmora
