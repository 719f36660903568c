// The people file, the people list and the People screen's queries and edits, over a hand-made index.
#include "faces/people.h"

#include "core/lang.h"
#include "faces/grouping.h"
#include "faces/scan.h"
#include "settings/folders.h"
#include "support/fifo_guard.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;

Face face(int direction, std::uint16_t side, std::uint16_t x = 0) {
    Face f;
    f.signature[static_cast<std::size_t>(direction)] = 100;
    f.x = x;
    f.y = 1;
    f.w = side;
    f.h = side;
    f.score = 200;
    return f;
}

PhotoFaces photo(const std::string& key, std::vector<Face> faces) {
    PhotoFaces p;
    p.key = key;
    p.size = 1000;
    p.tw = 320;
    p.th = 240;
    p.faces = std::move(faces);
    return p;
}

// Face numbers: 0 a#0 A, 1 a#1 B, 2 b#0 A, 3 c#0 A, 4 c#1 B, 5 d#0 B, 6 f#0 B; the photo e has no face.
// Cluster 0: A [2, 0, 3] (quality 12000, 10000, 10000); cluster 1: B [1, 4, 5, 6].
std::vector<PhotoFaces> two_people() {
    return {photo("2021/07/a.jpg", {face(0, 50), face(1, 40, 100)}),
            photo("2021/07/b.jpg", {face(0, 60)}),
            photo("2021/08/c.jpg", {face(0, 50), face(1, 40)}),
            photo("d.jpg", {face(1, 40)}),
            photo("2021/08/e.jpg", {}),
            photo("2021/09/f.jpg", {face(1, 40)})};
}

const std::vector<std::string> kKeysA = {"2021/07/a.jpg#0", "2021/07/b.jpg#0", "2021/08/c.jpg#0"};
const std::vector<std::string> kKeysB = {"2021/07/a.jpg#1", "2021/08/c.jpg#1", "2021/09/f.jpg#0", "d.jpg#0"};

class PeopleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        ASSERT_TRUE(save_faces_index(two_people()));
        const SharedFaceGroups groups = group_faces(faces);
        cluster_a = cluster_entry_id(*groups, 0);
        cluster_b = cluster_entry_id(*groups, 1);
    }
    void TearDown() override { UI_ENGLISH = false; }

    json people_answer() { return json::parse(faces_people_blocking(faces, backup.path()).value()); }
    json file() { return json::parse(slurp(people_path())); }

    TempDir config;
    TempDir backup;
    ScopedEnv env{"VELMORA_CONFIG_DIR", config.path().string()};
    Faces faces;
    std::string cluster_a;
    std::string cluster_b;
};

TEST_F(PeopleTest, TheQueriesAnswerTheClustersSortedByPhotos) {
    EXPECT_TRUE(cluster_a.starts_with("c"));
    EXPECT_NE(cluster_a, cluster_b);
    const std::string root = backup.path().string();
    const json expected = {{"analyzed", 6},
                           {"faces", 7},
                           {"people",
                            {{{"cover",
                               {{"b", {0, 1, 40, 40}},
                                {"key", "2021/09/f.jpg#0"},
                                {"p", "2021/09/f.jpg"},
                                {"th", 240},
                                {"thumb", root + "/vignettes/2021/09/f.jpg"},
                                {"tw", 320}}},
                              {"faces", 4},
                              {"hidden", false},
                              {"id", cluster_b},
                              {"name", ""},
                              {"photos", {"2021/07/a.jpg", "2021/08/c.jpg", "2021/09/f.jpg", "d.jpg"}}},
                             {{"cover",
                               {{"b", {0, 1, 60, 60}},
                                {"key", "2021/07/b.jpg#0"},
                                {"p", "2021/07/b.jpg"},
                                {"th", 240},
                                {"thumb", root + "/vignettes/2021/07/b.jpg"},
                                {"tw", 320}}},
                              {"faces", 3},
                              {"hidden", false},
                              {"id", cluster_a},
                              {"name", ""},
                              {"photos", {"2021/07/a.jpg", "2021/07/b.jpg", "2021/08/c.jpg"}}}}}};
    EXPECT_EQ(people_answer(), expected);

    auto person = faces_person_blocking(faces, backup.path(), cluster_b);
    ASSERT_TRUE(person);
    ASSERT_EQ(person->size(), 4u);
    // Cluster member order; a photo at the top of the backup has its thumbnail under "unknown".
    EXPECT_EQ((*person)[0].at("key"), "2021/07/a.jpg#1");
    EXPECT_EQ((*person)[3].at("key"), "2021/09/f.jpg#0");
    EXPECT_EQ((*person)[2].at("thumb"), root + "/vignettes/unknown/d.jpg");
    for (const std::string& id : std::vector<std::string>{"p1", "c0", cluster_a + " ", "P1", ""}) {
        auto missing = faces_person_blocking(faces, backup.path(), id);
        ASSERT_FALSE(missing) << id;
        EXPECT_EQ(missing.error().message, "Person not found");
    }
}

TEST_F(PeopleTest, AnEmptyIndexAnswersNothing) {
    fs::remove(faces_index_path());
    drop_face_groups(faces);
    EXPECT_EQ(people_answer(), (json{{"analyzed", 0}, {"faces", 0}, {"people", json::array()}}));
}

TEST_F(PeopleTest, RenamingAClusterMakesAPersonThatTakesItsPlace) {
    auto renamed = faces_rename_blocking(faces, cluster_a, " \u00a0 Alice\t\u3000");
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ(*renamed, "p1");
    EXPECT_EQ(slurp(people_path()),
              R"({"next":1,"people":[{"id":1,"name":"Alice","hidden":false,"members":)"
              R"(["2021/07/a.jpg#0","2021/07/b.jpg#0","2021/08/c.jpg#0"],"removed":[]}]})");
    const json list = people_answer().at("people");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].at("id"), "p1");
    EXPECT_EQ(list[1].at("name"), "Alice");
    // The cluster is the person's now: its id names nothing any more.
    auto again = faces_rename_blocking(faces, cluster_a, "Bob");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Person not found");
    auto by_person = faces_rename_blocking(faces, "p1", "   ");
    ASSERT_TRUE(by_person);
    EXPECT_EQ(*by_person, "p1");
    EXPECT_EQ(file().at("people")[0].at("name"), "");
}

TEST_F(PeopleTest, NamesAreCutAtEightyCharacters) {
    const std::string four = "\xf0\x9f\x98\x80"; // U+1F600, four bytes
    std::string eighty_four_byte;
    for (int i = 0; i < 80; ++i)
        eighty_four_byte += four;
    struct Case {
        std::string given;
        std::string stored;
    };
    const Case cases[] = {
        {std::string(100, 'x'), std::string(80, 'x')},
        {eighty_four_byte, eighty_four_byte},
        {eighty_four_byte + four, eighty_four_byte},
        {"  " + std::string(79, 'y') + "\u00e9\u00e9  ", std::string(79, 'y') + "\u00e9"},
        {"\t \n", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(person_name(c.given), c.stored);
    }
    ASSERT_TRUE(faces_rename_blocking(faces, cluster_b, eighty_four_byte + four));
    EXPECT_EQ(file().at("people")[0].at("name"), eighty_four_byte);
}

TEST_F(PeopleTest, HidingAClusterMakesAHiddenNamelessPerson) {
    ASSERT_TRUE(faces_hide_blocking(faces, cluster_b, true));
    const json person = file().at("people")[0];
    EXPECT_EQ(person.at("id"), 1);
    EXPECT_EQ(person.at("name"), "");
    EXPECT_EQ(person.at("hidden"), true);
    EXPECT_EQ(person.at("members"), json(kKeysB));
    EXPECT_EQ(people_answer().at("people")[0].at("hidden"), true);
    ASSERT_TRUE(faces_hide_blocking(faces, "p1", false));
    EXPECT_EQ(file().at("people")[0].at("hidden"), false);
    EXPECT_EQ(file().at("next"), 1);
}

TEST_F(PeopleTest, MergeKeepsTheFirstNamedPersonAndDeletesTheOthers) {
    // Only the merged persons go, the faceless one stays. The file's next (1) is below its ids: the
    // next person made must still get a fresh id.
    spit(people_path(),
         R"({"next":1,"people":[)"
         R"({"id":2,"name":"","hidden":false,"members":["2021/07/a.jpg#0"],"removed":["d.jpg#0"]},)"
         R"({"id":5,"name":"Eve","hidden":true,"members":["2021/07/a.jpg#1"],"removed":[]},)"
         R"({"id":3,"name":"Twin","hidden":false,"members":["nowhere.jpg#0"],"removed":[]}]})");
    auto merged = faces_merge_blocking(faces, {"p2", "p5"});
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(*merged, "p5");
    const json people = file().at("people");
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0].at("name"), "Eve");
    EXPECT_EQ(people[0].at("hidden"), true);
    // Cluster A came with p2 and cluster B with p5; d.jpg#0, removed by p2, is a member now.
    std::vector<std::string> all = kKeysA;
    all.insert(all.end(), kKeysB.begin(), kKeysB.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(people[0].at("members"), json(all));
    EXPECT_EQ(people[0].at("removed"), json::array());
    EXPECT_EQ(people[1].at("name"), "Twin");
    EXPECT_EQ(file().at("next"), 5);

    // A person given twice merges nothing.
    auto twice = faces_merge_blocking(faces, {"p5", "p5"});
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, "p5");
    EXPECT_EQ(file().at("people").size(), 2u);
}

TEST_F(PeopleTest, MergeRefusals) {
    for (const std::vector<std::string>& ids : {std::vector<std::string>{}, std::vector<std::string>{"p1"}}) {
        auto refused = faces_merge_blocking(faces, ids);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Choose at least two people.");
    }
    UI_ENGLISH = false;
    EXPECT_EQ(faces_merge_blocking(faces, {}).error().message, "Choisissez au moins deux personnes.");
    // The same cluster twice: the first resolution took the cluster, so the second finds nothing, and
    // nothing is written.
    auto same = faces_merge_blocking(faces, {cluster_a, cluster_a});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message, "Personne introuvable");
    EXPECT_FALSE(fs::exists(people_path()));
    // Two nameless clusters: the first stays.
    auto merged = faces_merge_blocking(faces, {cluster_b, cluster_a});
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, "p1");
    EXPECT_EQ(file().at("next"), 2);
    EXPECT_EQ(file().at("people").size(), 1u);
}

TEST_F(PeopleTest, RemovingFacesTakesThemOutOfThePerson) {
    // Only the person's own face is recorded: not a key of no face, nor one of the other cluster.
    auto removed = faces_remove_blocking(faces, cluster_b, {"d.jpg#0", "never.jpg#3", "2021/07/a.jpg#0"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, "p1");
    const json person = file().at("people")[0];
    EXPECT_EQ(person.at("members"), json({"2021/07/a.jpg#1", "2021/08/c.jpg#1", "2021/09/f.jpg#0"}));
    EXPECT_EQ(person.at("removed"), json({"d.jpg#0"}));
    json list = people_answer().at("people");
    // Three photos each: the saved person comes before the cluster.
    EXPECT_EQ(list[0].at("id"), "p1");
    EXPECT_EQ(list[0].at("faces"), 3);
    EXPECT_EQ(list[1].at("id"), cluster_a);

    // Every face taken out: the person has no entry; holding no member of its cluster any more, it
    // leaves the cluster to show on its own again.
    ASSERT_TRUE(
        faces_remove_blocking(faces, "p1", {"2021/07/a.jpg#1", "2021/08/c.jpg#1", "2021/09/f.jpg#0"}));
    list = people_answer().at("people");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].at("id"), cluster_b);
    EXPECT_EQ(list[1].at("id"), cluster_a);
    EXPECT_EQ(faces_remove_blocking(faces, "p1", {}).error().message, "Person not found");
}

TEST_F(PeopleTest, AClusterIdNamesOnlyTheGroupThePageWasShown) {
    // The page listed the people of the grouping as it was.
    ASSERT_EQ(people_answer().at("people").size(), 2u);
    // A scan saves the index with one more face of A: cluster A is another group now, B is unchanged.
    auto index = two_people();
    index.push_back(photo("2021/10/g.jpg", {face(0, 45)}));
    ASSERT_TRUE(save_faces_index(index));
    drop_face_groups(faces);
    auto stale = faces_rename_blocking(faces, cluster_a, "Alice");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "Person not found");
    EXPECT_FALSE(fs::exists(people_path()));
    auto kept = faces_rename_blocking(faces, cluster_b, "Bob");
    ASSERT_TRUE(kept);
    EXPECT_EQ(file().at("people")[0].at("members"), json(kKeysB));
}

TEST_F(PeopleTest, IdsNeverWrap) {
    spit(
        people_path(),
        R"({"next":4294967295,"people":[{"id":4294967295,"name":"Last","hidden":false,"members":[],"removed":[]}]})");
    const std::string before = slurp(people_path());
    auto refused = faces_rename_blocking(faces, cluster_a, "Alice");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "No person number left.");
    EXPECT_EQ(slurp(people_path()), before);
}

TEST(PeopleFile, Forms) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t next;
        std::size_t people;
    };
    const Case cases[] = {
        {R"({"next":3,"people":[]})", true, 3, 0},
        {R"( [ 3 , [ [7,"A",true,["k#0","k#0"],[]] ] ] )", true, 7, 1},
        {R"({"people":[{"removed":[],"members":[],"hidden":false,"name":"","id":2,"x":{"y":1}}],"next":9,"z":0})",
         true, 9, 1},
        {R"({"next":5})", false, 0, 0},
        {R"({"next":5,"next":6,"people":[]})", false, 0, 0},
        {R"({"next":4294967296,"people":[]})", false, 0, 0},
        {R"({"next":-1,"people":[]})", false, 0, 0},
        {R"({"next":1.0,"people":[]})", false, 0, 0},
        {R"({"next":1,"people":[[1,"A",false,[]]]})", false, 0, 0},
        {R"({"next":1,"people":[{"id":1,"name":"A","hidden":0,"members":[],"removed":[]}]})", false, 0, 0},
        {R"({"next":1,"people":[{"id":1,"name":"A","hidden":false,"members":[1],"removed":[]}]})", false, 0,
         0},
        {R"({"next":1,"people":[]} x)", false, 0, 0},
        {R"({"next":2,"people":[[2,"A",false,[],[]],[2,"B",false,[],[]]]})", false, 0, 0},
        {R"({"next":2,"people":[[1,"A",false,[],[]],[2,"A",false,[],[]]]})", true, 2, 2},
        // A key twice is refused in any object, a skipped one included, as the strict decoder does.
        {R"({"next":1,"people":[],"x":{"a":1,"a":2}})", false, 0, 0},
        {R"({"next":1,"people":[],"x":[{"a":[1,{"b":null}]},"y"]})", true, 1, 0},
        {"\xEF\xBB\xBF{\"next\":1,\"people\":[]}", false, 0, 0},
        {"", false, 0, 0},
        {"[]", false, 0, 0},
        {"[1,[],2]", false, 0, 0},
        {"7", false, 0, 0},
        {R"({"next":1,"people":{}})", false, 0, 0},
        {R"({"next":1,"people":[[1,"A",false,[],[],0]]})", false, 0, 0},
        {R"({"next":1,"people":[[1,"A",false,{},[]]]})", false, 0, 0},
        {R"({"next":1,"people":[[1,"A",false,[],[]]]}{})", false, 0, 0},
        {R"({"next":"1","people":[]})", false, 0, 0},
        {R"({"next":1,"people":[3]})", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto people = decode_people(c.text);
        ASSERT_EQ(people.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(people->next, c.next);
            EXPECT_EQ(people->people.size(), c.people);
        }
    }
    auto set = decode_people(R"([0,[[7,"A",true,["k#0","k#0"],[]]]])");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->people[0].members.size(), 1u);
    EXPECT_EQ(encode_people(*set),
              R"({"next":7,"people":[{"id":7,"name":"A","hidden":true,"members":["k#0"],"removed":[]}]})");
}

TEST(PeopleFile, DeepNestingIsRefusedWithoutRecursion) {
    const std::string deep =
        R"({"next":1,"people":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(decode_people(deep));
}

// The file is read in pieces and never held whole: a file of many pieces reads as its text decodes.
TEST(PeopleFile, AFileOfManyPiecesReadsAsItsTextDecodes) {
    TempDir dir;
    People people;
    for (std::uint32_t p = 1; p <= 800; ++p) {
        Person person;
        person.id = p * 3;
        person.name = "Personne é " + std::to_string(p);
        person.hidden = p % 2 == 0;
        for (int k = 0; k < 40; ++k)
            person.members.insert("2021/07/IMG_" + std::to_string(p * 1000 + k) + "\"q\".jpg#" +
                                  std::to_string(k));
        person.removed.insert("2021/08/x.jpg#" + std::to_string(p));
        people.people.push_back(std::move(person));
    }
    people.next = 2400;
    const auto file = dir.path() / "people.json";
    ASSERT_TRUE(write_people(file, people));
    ASSERT_GT(fs::file_size(file), 3u * 256 * 1024);
    const LoadedPeople read = read_people(file);
    EXPECT_FALSE(read.damaged);
    EXPECT_FALSE(read.read_error);
    EXPECT_TRUE(read.people == people);
    EXPECT_EQ(encode_people(read.people), slurp(file));
}

// A valid file past the bound is damaged: the list answers no people and says why, and the next edit
// sets it aside whole and saves; at the bound it reads. The bound leaves room for every face of half a
// million photos, a face and a half each, named.
TEST_F(PeopleTest, AFilePastItsBoundIsSetAsideAndOneAtItsBoundReads) {
    const std::string text =
        R"({"next":1,"people":[{"id":1,"name":"Ann","hidden":false,"members":["2021/07/b.jpg#0"],"removed":[]}]})";
    spit(people_path(), text + std::string(kMaxPeopleFileBytes - text.size(), ' '));
    const LoadedPeople at_bound = read_people(people_path());
    EXPECT_FALSE(at_bound.damaged);
    ASSERT_EQ(at_bound.people.people.size(), 1u);
    EXPECT_EQ(at_bound.people.people[0].name, "Ann");

    std::ofstream(people_path(), std::ios::app) << ' ';
    const LoadedPeople past = read_people(people_path());
    EXPECT_TRUE(past.damaged);
    EXPECT_TRUE(past.set_aside_next());
    EXPECT_TRUE(past.people.people.empty());
    const json listed = people_answer();
    EXPECT_EQ(listed.at("damagedFile"), (json{{"path", people_path().string()},
                                              {"reason", "it is not a regular file of at most 128 MiB"}}));
    EXPECT_EQ(listed.at("people").size(), 2u);
    ASSERT_TRUE(faces_rename_blocking(faces, cluster_a, "Alice"));
    const fs::path aside = people_path().string() + ".bad-1";
    EXPECT_EQ(fs::file_size(aside), kMaxPeopleFileBytes + 1);
    ASSERT_EQ(file().at("people").size(), 1u);
    EXPECT_EQ(file().at("people")[0].at("name"), "Alice");
    EXPECT_EQ(people_answer().at("setAside"), aside.string());
    EXPECT_GE(kMaxPeopleFileBytes, 750'000u * 48);
    // Every face that a full index can hold, each named.
    EXPECT_GE(kMaxPeopleFileBytes, kMaxFacesIndexBytes / kFaceEntryBytes * 48);
}

// The writer never leaves a file that its reader would refuse: the edit fails and the file stays.
TEST_F(PeopleTest, TheWriterRefusesAFilePastTheBound) {
    ASSERT_TRUE(faces_rename_blocking(faces, cluster_a, "Alice"));
    const std::string before = slurp(people_path());
    People big;
    big.people.push_back(Person{1, std::string(kMaxPeopleFileBytes, 'a'), false, {}, {}});
    const auto refused = write_people(people_path(), big);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("would be too large"), std::string::npos)
        << refused.error().message.substr(0, 200);
    EXPECT_EQ(slurp(people_path()), before);
    // Refused before the file took its name: no temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator(people_path().parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "people.json" || name == "index.bin") << name;
    }
}

// A file of many pieces is written as its text encodes, and reads back whole.
TEST(PeopleFile, ALargeFileIsWrittenAsItsTextEncodes) {
    TempDir dir;
    const fs::path file = dir.path() / "faces" / "people.json";
    People people;
    people.next = 3;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        Person person{id, "N\u00e9e \"" + std::to_string(id) + "\"", id == 2, {}, {}};
        std::vector<std::string> keys;
        for (int k = 0; k < 20000; ++k)
            keys.push_back("2021/07/IMG_" + std::to_string(id) + "_" + std::to_string(k) +
                           "_abcdefghijklm.jpg#0");
        person.members.insert_all(keys);
        person.removed.insert("x.jpg#" + std::to_string(id));
        people.people.push_back(std::move(person));
    }
    ASSERT_TRUE(write_people(file, people));
    const std::string text = slurp(file);
    EXPECT_GT(text.size(), std::size_t{2} << 20); // more than two pieces
    EXPECT_EQ(text, encode_people(people));
    const LoadedPeople read = read_people(file);
    ASSERT_FALSE(read.damaged);
    EXPECT_EQ(read.people, people);
}

// Every edit acts on the people list of the grouping and of the people file as they are when it runs,
// never on the list the page last loaded when either changed since.
TEST_F(PeopleTest, AnEditActsOnThePeopleOfTheFileAsItIsNow) {
    ASSERT_EQ(*faces_rename_blocking(faces, cluster_a, "Alice"), "p1");
    ASSERT_EQ(people_answer().at("people")[1].at("id"), "p1"); // the page's list: p1 is A
    // The file is replaced meanwhile (another copy of the program, a backup put back): p1 is gone and
    // p2 holds B.
    People other;
    other.next = 2;
    other.people.push_back(Person{2, "Bruno", false, {}, {}});
    other.people.back().members.insert_all(kKeysB);
    spit(people_path(), encode_people(other));
    const std::string replaced = slurp(people_path());
    const auto gone = faces_hide_blocking(faces, "p1", true);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "Person not found");
    EXPECT_EQ(slurp(people_path()), replaced);
    // Two ids resolved from one list: A (a cluster again) merged into Bruno, who keeps the name.
    ASSERT_EQ(*faces_merge_blocking(faces, {cluster_a, "p2"}), "p2");
    const json people = file().at("people");
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].at("name"), "Bruno");
    std::vector<std::string> all = kKeysA;
    all.insert(all.end(), kKeysB.begin(), kKeysB.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(people[0].at("members"), json(all));
    EXPECT_EQ(file().at("next"), 3);
}

// A people file whose content its reader refuses, or a folder or a FIFO in its place, is damaged: the
// list answers no people with the file and the reason, a person of the list is found, a query or an edit
// that fails sets nothing aside; the next edit that succeeds moves the file whole to the first free
// people.json.bad-N (an older people.json.bad-1 stays as it was) and saves what it made of no people,
// and the list then names where the file went.
TEST_F(PeopleTest, ADamagedFileIsSaidAndSetAsideWholeByTheNextEdit) {
    const std::string ann =
        R"({"next":3,"people":[{"id":1,"name":"Ann","hidden":false,"members":["2021/07/a.jpg#0"],"removed":[]}]})";
    enum class Kind { text, folder, fifo };
    struct Case {
        const char* what;
        std::string text;
        const char* why; // found in the reason given
        Kind kind = Kind::text;
    };
    const Case cases[] = {
        {"cut in its list", R"({"next": 3, "people": [)", ""},
        {"cut in a person", R"({"next":3,"people":[{"id":1,"name":"Ann")", ""},
        {"not JSON", "people: Ann", ""},
        {"another shape", R"({"next":5})", "lacks next or people"},
        {"a number", "7", "neither an object nor an array"},
        // Two persons of one id, as a hand edit may leave them: which one would p1 name?
        {"two persons of one id",
         R"({"next":3,"people":[{"id":1,"name":"Ann","hidden":false,"members":["2021/07/a.jpg#0"],"removed":[]},)"
         R"({"id":1,"name":"Bob","hidden":false,"members":["2021/07/a.jpg#1"],"removed":[]}]})",
         "given twice"},
        // A text editor's byte-order mark before a file that is whole otherwise.
        {"a byte-order mark", "\xEF\xBB\xBF" + ann, ""},
        // A member name of 256 KiB, twice: the refusal quotes it, the answer only its start.
        {"a key of 256 KiB given twice",
         R"({"next":3,")" + std::string(256 << 10, 'k') + R"(":1,")" + std::string(256 << 10, 'k') +
             R"(":2,"people":[]})",
         "duplicate key"},
        {"a folder in its place", "", "not a regular file", Kind::folder},
        {"a FIFO in its place", "", "not a regular file", Kind::fifo},
    };
    const fs::path folder = people_path().parent_path();
    const fs::path older = folder / "people.json.bad-1";
    const fs::path aside = folder / "people.json.bad-2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("people.json"))
                fs::remove_all(entry.path());
        spit(older, "an older file set aside");
        if (c.kind == Kind::folder)
            fs::create_directory(people_path());
        else if (c.kind == Kind::fifo)
            testing::make_fifo(people_path());
        else
            spit(people_path(), c.text);
        const FileInfo before = link_info(people_path()).value().value();

        testing::run_unblocked({people_path()}, [&] {
            const auto answer = faces_people_blocking(faces, backup.path());
            ASSERT_TRUE(answer) << answer.error().message.substr(0, 300);
            const json listed = json::parse(*answer);
            ASSERT_TRUE(listed.contains("damagedFile")) << listed.dump().substr(0, 300);
            EXPECT_EQ(listed.at("damagedFile").at("path"), people_path().string());
            const std::string reason = listed.at("damagedFile").at("reason");
            EXPECT_FALSE(reason.empty());
            EXPECT_NE(reason.find(c.why), std::string::npos) << reason.substr(0, 300);
            EXPECT_LT(reason.size(), std::size_t{1100}); // a message's share of a key of 256 KiB
            EXPECT_FALSE(listed.contains("setAside"));
            // No people: the clusters alone, each found by its id.
            ASSERT_EQ(listed.at("people").size(), 2u);
            EXPECT_EQ(listed.at("people")[0].at("id"), cluster_b);
            ASSERT_TRUE(faces_person_blocking(faces, backup.path(), cluster_a));
            // An edit that fails sets nothing aside.
            const auto missing = faces_hide_blocking(faces, "p1", true);
            ASSERT_FALSE(missing);
            EXPECT_EQ(missing.error().message, "Person not found");
            EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));

            const auto renamed = faces_rename_blocking(faces, cluster_a, "Alice");
            ASSERT_TRUE(renamed) << renamed.error().message.substr(0, 300);
            EXPECT_EQ(*renamed, "p1");
        });
        // The damaged entry whole under the first free name; the older one untouched.
        EXPECT_EQ(slurp(older), "an older file set aside");
        const FileInfo moved = link_info(aside).value().value();
        EXPECT_EQ(moved.inode, before.inode);
        if (c.kind == Kind::text) {
            EXPECT_EQ(slurp(aside), c.text);
        }
        // The edit went on from no people.
        EXPECT_EQ(file(),
                  json::parse(R"({"next":1,"people":[{"id":1,"name":"Alice","hidden":false,"members":)"
                              R"(["2021/07/a.jpg#0","2021/07/b.jpg#0","2021/08/c.jpg#0"],"removed":[]}]})"));
        EXPECT_EQ(fs::status(people_path()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        const json after = people_answer();
        EXPECT_FALSE(after.contains("damagedFile"));
        EXPECT_EQ(after.at("setAside"), aside.string());
        // Further edits go on as usual and set nothing else aside.
        ASSERT_TRUE(faces_rename_blocking(faces, cluster_b, "Bob"));
        std::size_t set_aside = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            set_aside += entry.path().filename().string().starts_with("people.json.bad-") ? 1 : 0;
        EXPECT_EQ(set_aside, 2u);
        EXPECT_EQ(file().at("people").size(), 2u);
    }
}

// A symbolic link at the file's name that leads to nothing the reader takes is kept as it is, as a
// passing failure: the list, a person and every edit say it (naming the file and the link kept, then what
// was refused), and nothing is written or set aside. Once a readable file is back, its names are.
TEST_F(PeopleTest, ALinkTheReaderRefusesIsSaidAndKeptAsItIs) {
    const std::string ann =
        R"({"next":3,"people":[{"id":1,"name":"Ann","hidden":false,"members":["2021/07/a.jpg#0"],"removed":[]}]})";
    spit(config.path() / "cut.json", R"({"next": 3, "people": [)");
    struct Case {
        const char* what;
        std::string target;
        const char* why;
    };
    const Case cases[] = {
        {"a link to nothing", "nowhere.json", "not a regular file"},
        {"a link to itself", "people.json", "not a regular file"},
        {"a link to a folder", "..", "not a regular file"},
        {"a link to a cut file", (config.path() / "cut.json").string(), ""},
    };
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(people_path().parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(people_path());
        fs::create_symlink(c.target, people_path());
        const std::vector<std::string> before = entries();
        const auto expect_said = [&](const auto& answer) {
            ASSERT_FALSE(answer);
            const std::string& message = answer.error().message;
            EXPECT_TRUE(message.starts_with("Could not read the people file (" + people_path().string() +
                                            "), a symbolic link kept as it is: "))
                << message.substr(0, 300);
            EXPECT_NE(message.find(c.why), std::string::npos) << message.substr(0, 300);
            EXPECT_LT(message.size(), std::size_t{2048});
        };
        expect_said(faces_people_blocking(faces, backup.path()));
        expect_said(faces_person_blocking(faces, backup.path(), cluster_a));
        expect_said(faces_rename_blocking(faces, cluster_a, "Alice"));
        expect_said(faces_hide_blocking(faces, cluster_b, true));
        expect_said(faces_merge_blocking(faces, {cluster_a, cluster_b}));
        expect_said(faces_remove_blocking(faces, cluster_a, {kKeysA[0]}));
        EXPECT_EQ(entries(), before);
        ASSERT_TRUE(fs::is_symlink(people_path()));
        EXPECT_EQ(fs::read_symlink(people_path()), c.target);
    }
    EXPECT_EQ(slurp(config.path() / "cut.json"), R"({"next": 3, "people": [)");
    fs::remove(people_path());
    spit(people_path(), ann);
    const json people = people_answer().at("people");
    EXPECT_TRUE(std::any_of(people.begin(), people.end(), [](const json& p) {
        return p.at("name") == "Ann";
    })) << people.dump();
}

// The set-aside moves only the entry judged, through the folder held open, under a name nothing has:
// another file put at the name since goes back under it; the names it tries are bounded.
TEST(PeopleFile, TheSetAsideMovesOnlyTheEntryJudgedToAFreeName) {
    struct English {
        English() { UI_ENGLISH = true; }
        ~English() { UI_ENGLISH = false; }
    } english;
    TempDir dir;
    const fs::path file = dir.path() / "people.json";
    spit(file, "{");
    const FileInfo judged = link_info(file).value().value();
    // Replaced since it was judged (same size, another file): put back, the edit refused.
    spit(dir.path() / "new.json", "[");
    fs::rename(dir.path() / "new.json", file);
    const auto changed = set_aside_people_file(file, judged);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().message.find("changed"), std::string::npos) << changed.error().message;
    EXPECT_EQ(slurp(file), "[");
    EXPECT_FALSE(fs::exists(dir.path() / "people.json.bad-1"));
    // Gone: nothing to move.
    fs::remove(file);
    const auto gone = set_aside_people_file(file, judged);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    // Every name taken: refused, nothing moved or replaced.
    spit(file, "{");
    const FileInfo now = link_info(file).value().value();
    for (int n = 1; n <= kPeopleSetAsideNames; ++n)
        spit(dir.path() / ("people.json.bad-" + std::to_string(n)), "");
    const auto full = set_aside_people_file(file, now);
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().message.find("are all taken"), std::string::npos) << full.error().message;
    EXPECT_EQ(slurp(file), "{");
    // A free name among taken ones.
    fs::remove(dir.path() / "people.json.bad-7");
    const auto moved = set_aside_people_file(file, now);
    ASSERT_TRUE(moved && moved->has_value());
    EXPECT_EQ(**moved, dir.path() / "people.json.bad-7");
    EXPECT_EQ(slurp(dir.path() / "people.json.bad-7"), "{");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(PeopleTest, TwoRenamesAtOnceBothLand) {
    for (int round = 0; round < 20; ++round) {
        fs::remove(people_path());
        Result<std::string> first;
        Result<std::string> second;
        std::thread a([&] { first = faces_rename_blocking(faces, cluster_a, "Alice"); });
        std::thread b([&] { second = faces_rename_blocking(faces, cluster_b, "Bob"); });
        a.join();
        b.join();
        ASSERT_TRUE(first && second);
        EXPECT_NE(*first, *second);
        const json people = file().at("people");
        ASSERT_EQ(people.size(), 2u) << "round " << round;
        EXPECT_EQ(file().at("next"), 2);
    }
}

TEST_F(PeopleTest, AClearDuringAnEditLeavesNoPeopleBehind) {
    ASSERT_TRUE(faces_rename_blocking(faces, cluster_b, "Bob"));
    // The edit's grouping is read from the index as it was, and the clear runs while it is read.
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool cleared = false;
    const FacesIndex old_index = two_people();
    drop_face_groups(faces);
    faces.load_index = [&]() -> DecodedFacesIndex {
        std::unique_lock lock(mutex);
        if (!reading) {
            reading = true;
            changed.notify_all();
            changed.wait(lock, [&] { return cleared; });
            return DecodedFacesIndex{.records = old_index};
        }
        return read_faces_index(faces_index_path());
    };
    Result<std::string> edit;
    std::thread editor([&] { edit = faces_rename_blocking(faces, cluster_a, "Alice"); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return reading; });
    }
    ASSERT_TRUE(faces_clear(faces));
    {
        std::lock_guard lock(mutex);
        cleared = true;
        changed.notify_all();
    }
    editor.join();
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().message, "Person not found");
    EXPECT_FALSE(fs::exists(people_path()));
    EXPECT_EQ(people_answer().at("people"), json::array());
}

// A passing failure (too many open files, an I/O error) that keeps the index from being read is said
// by the People commands, changes nothing, and is not kept: the next read gives the people back.
TEST_F(PeopleTest, AnIndexThatCannotBeReadNowIsSaidAndNotKept) {
    ASSERT_TRUE(faces_rename_blocking(faces, cluster_a, "Alice"));
    const std::string before = slurp(people_path());
    bool failing = true;
    faces.load_index = [&] {
        if (failing) {
            DecodedFacesIndex failed;
            failed.error = "Too many open files";
            return failed;
        }
        return read_faces_index(faces_index_path());
    };
    drop_face_groups(faces);
    const auto listed = faces_people_blocking(faces, backup.path());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "Could not read the faces index: Too many open files");
    const auto person = faces_person_blocking(faces, backup.path(), "p1");
    ASSERT_FALSE(person);
    EXPECT_EQ(person.error().message, listed.error().message);
    const auto hidden = faces_hide_blocking(faces, "p1", true);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().message, listed.error().message);
    EXPECT_EQ(slurp(people_path()), before);

    failing = false;
    const json people = people_answer().at("people");
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[1].at("name"), "Alice");
}

// A people file that cannot be read now (a read error) is said by the list, a person and the edits,
// after a sentence that says what failed; nothing is written and the file stays where it is.
TEST_F(PeopleTest, APeopleFileThatCannotBeReadNowIsSaidAndLeftAsItIs) {
    ASSERT_TRUE(faces_rename_blocking(faces, cluster_a, "Alice"));
    const fs::path real = config.path() / "people.real";
    fs::rename(people_path(), real);
    fs::create_symlink("/proc/self/mem", people_path());
    const auto expect_said = [](const auto& answer) {
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().message.starts_with("Could not read the people file: "))
            << answer.error().message;
        EXPECT_NE(answer.error().message.find("(os error 5)"), std::string::npos) << answer.error().message;
    };
    expect_said(faces_people_blocking(faces, backup.path()));
    expect_said(faces_person_blocking(faces, backup.path(), "p1"));
    expect_said(faces_rename_blocking(faces, "p1", "Bruno"));
    ASSERT_TRUE(fs::is_symlink(people_path()));
    EXPECT_EQ(fs::read_symlink(people_path()), "/proc/self/mem");
    for (const auto& entry : fs::directory_iterator(people_path().parent_path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "people.json" || name == "index.bin") << name;
    }

    fs::remove(people_path());
    fs::rename(real, people_path());
    const json people = people_answer().at("people");
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[1].at("name"), "Alice");
}

TEST_F(PeopleTest, AnEditGoesOnWhileARunningScanKeepsSaving) {
    int loads = 0;
    faces.load_index = [&] {
        if (++loads > 100)
            throw std::runtime_error("the edit never ends");
        drop_face_groups(faces);
        return DecodedFacesIndex{.records = two_people()};
    };
    drop_face_groups(faces);
    faces.job->running = true;
    const Result<std::string> renamed = faces_rename_blocking(faces, cluster_a, "Alice");
    faces.job->running = false;
    ASSERT_TRUE(renamed) << renamed.error().message;
    EXPECT_EQ(file().at("people").at(0).at("name"), "Alice");
}

// A key set keeps its keys sorted and once each, whatever order they come in and however they were
// added; two sets are equal by their keys, not by where the bytes lie.
TEST(KeySets, HoldEachKeyOnceInByteOrderWhateverTheOrderTheyCameIn) {
    KeySet set;
    for (const char* key : {"b.jpg#0", "a.jpg#1", "c.jpg#0", "a.jpg#1", "a.jpg#0", "b.jpg#0"})
        set.insert(key);
    const std::vector<std::string_view> sorted{"a.jpg#0", "a.jpg#1", "b.jpg#0", "c.jpg#0"};
    EXPECT_EQ(std::vector<std::string_view>(set.begin(), set.end()), sorted);
    EXPECT_EQ(set, (KeySet{"c.jpg#0", "a.jpg#0", "b.jpg#0", "a.jpg#1"}));
    EXPECT_TRUE(set.contains("b.jpg#0"));
    EXPECT_FALSE(set.contains("b.jpg"));

    EXPECT_TRUE(set.erase("a.jpg#1"));
    EXPECT_FALSE(set.erase("a.jpg#1"));
    EXPECT_FALSE(set.contains("a.jpg#1"));
    EXPECT_EQ(set, (KeySet{"a.jpg#0", "b.jpg#0", "c.jpg#0"}));

    set.insert_all(KeySet{"d.jpg#0", "a.jpg#0", "0.jpg#0"});
    set.insert_all(std::vector<std::string>{"e.jpg#0", "b.jpg#0", "e.jpg#0"});
    EXPECT_EQ(set, (KeySet{"0.jpg#0", "a.jpg#0", "b.jpg#0", "c.jpg#0", "d.jpg#0", "e.jpg#0"}));
    set.keep_if([](std::string_view key) { return key < "c"; });
    EXPECT_EQ(set, (KeySet{"0.jpg#0", "a.jpg#0", "b.jpg#0"}));
    EXPECT_NE(set, (KeySet{"0.jpg#0", "a.jpg#0"}));
    // A file in another order, with repeats, reads as the same set.
    const auto shuffled = decode_people(
        R"({"next":1,"people":[{"id":1,"name":"","hidden":false,"members":["c#0","a#0","c#0","b#0","a#0"],"removed":["z#0","y#0"]}]})");
    ASSERT_TRUE(shuffled);
    EXPECT_EQ(shuffled->people[0].members, (KeySet{"a#0", "b#0", "c#0"}));
    EXPECT_EQ(shuffled->people[0].removed, (KeySet{"y#0", "z#0"}));
    // Written sorted, read back the same.
    People people{1, {Person{1, "A", false, set, KeySet{"z#0"}}}};
    const auto decoded = decode_people(encode_people(people));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, people);
}

// The process keeps the people file it last read or wrote, and reads it again as soon as the file is not
// that one any more: replaced through a rename (as every save does), rewritten to another size, or gone.
TEST(PeopleCache, AFileThatChangedIsReadAgain) {
    TempDir dir;
    const fs::path file = dir.path() / "faces" / "people.json";
    const People alice{1, {Person{1, "Alice", false, {"a.jpg#0"}, {}}}};
    const People bruno{1, {Person{1, "Bruno", false, {"a.jpg#0"}, {}}}};
    ASSERT_TRUE(write_people(file, alice));
    const SharedPeople first = read_people_shared(file);
    EXPECT_EQ(*first.people, alice);
    EXPECT_EQ(read_people_shared(file).people, first.people); // not read again

    // Replaced through a rename, same size.
    ASSERT_TRUE(write_people(file, bruno));
    EXPECT_EQ(*read_people_shared(file).people, bruno);
    // What an edit wrote is kept as it wrote it.
    remember_people(file, bruno);
    EXPECT_EQ(*read_people_shared(file).people, bruno);
    // Rewritten in place to another size.
    spit(file, encode_people(People{2, {}}));
    EXPECT_EQ(*read_people_shared(file).people, (People{2, {}}));
    // Gone.
    fs::remove(file);
    EXPECT_EQ(*read_people_shared(file).people, People{});
    // Damaged: read as no people, and said so each time.
    spit(file, "{");
    EXPECT_TRUE(read_people_shared(file).damaged);
    EXPECT_TRUE(read_people_shared(file).damaged);
}

} // namespace
} // namespace velmora
