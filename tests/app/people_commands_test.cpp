// The People commands through the command table: tasks, their arguments, answers and refusals.
#include "app/commands.h"
#include "core/lang.h"
#include "faces/grouping.h"
#include "faces/people.h"
#include "support/app_fixture.h"

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Builds a face whose signature is 100 only at index `direction`, with a square box of side `side`
// at (3, 4). The fixture gives all three photos direction 0, and the first test expects them to
// form one person.
Face face(int direction, std::uint16_t side) {
    Face f;
    f.signature[static_cast<std::size_t>(direction)] = 100;
    f.x = 3;
    f.y = 4;
    f.w = side;
    f.h = side;
    f.score = 200;
    return f;
}

struct PeopleCommands : testing::AppTest {
    void SetUp() override {
        start_app();
        // The French texts here; the faces tests read the English ones.
        UI_ENGLISH = false;
        Settings settings;
        // The backup folder is where answers point thumbnails: the expected `thumb` is this path
        // followed by `/vignettes/` and the photo key.
        settings.downloadDir = (root.path() / "backup").string();
        fs::create_directories(root.path() / "backup");
        // The store is rebuilt from these settings so the commands see the backup folder;
        // `TheQueriesNeedTheBackupFolder` swaps it for one built from empty settings.
        app->store = std::make_shared<Store>(settings);
        std::vector<PhotoFaces> index;
        for (int i = 0; i < 3; ++i) {
            PhotoFaces photo;
            photo.key = "2022/05/p" + std::to_string(i) + ".jpg";
            photo.tw = 320;
            photo.th = 213;
            // The sides are 50, 51 and 52, so p2's face is the largest; the expected cover is p2
            // with box [3,4,52,52].
            photo.faces = {face(0, static_cast<std::uint16_t>(50 + i))};
            index.push_back(photo);
        }
        ASSERT_TRUE(save_faces_index(index));
        // Taken after the save, this is the id of the first grouped cluster. It names the person
        // only until a rename, which answers "p1".
        cluster = cluster_entry_id(*group_faces(*app->faces), 0);
    }
    std::string cluster;
};

TEST_F(PeopleCommands, AreTasksAndAnswerAsThePageReadsThem) {
    // Each of the six People commands must be registered as a task.
    for (const char* name :
         {"faces_people", "faces_person", "faces_rename", "faces_hide", "faces_merge", "faces_remove"})
        EXPECT_EQ(app->commands.at(name).runs, Runs::task) << name;

    const std::string backup = (root.path() / "backup").string();
    Answer people = call("faces_people");
    ASSERT_TRUE(people.ok) << people.text;
    // Exact text, keys in alphabetical order: three analyzed photos, three faces, and one unnamed,
    // unhidden person holding all three photos.
    EXPECT_EQ(people.text,
              R"({"analyzed":3,"faces":3,"people":[{"cover":{"b":[3,4,52,52],"key":"2022/05/p2.jpg#0",)"
              R"("p":"2022/05/p2.jpg","th":213,"thumb":")" +
                  backup + R"(/vignettes/2022/05/p2.jpg","tw":320},"faces":3,"hidden":false,"id":")" +
                  cluster +
                  R"(","name":"","photos":["2022/05/p0.jpg","2022/05/p1.jpg","2022/05/p2.jpg"]}]})");
    // Listing people puts exactly one folder, the backup folder, into the asset scope.
    EXPECT_EQ(app->scope.folders().size(), 1u) << "the backup folder is in the asset scope";

    Answer person = call("faces_person", {{"id", cluster}});
    ASSERT_TRUE(person.ok) << person.text;
    // The person answers its three faces; the first is p2's, the same face as the cover.
    EXPECT_EQ(json::parse(person.text).size(), 3u);
    EXPECT_EQ(json::parse(person.text)[0].at("key"), "2022/05/p2.jpg#0");

    // A rename answers the person's new id as a JSON string; every later call uses "p1", not the
    // cluster id.
    EXPECT_EQ(call("faces_rename", {{"id", cluster}, {"name", "Zoé"}}).text, R"("p1")");
    Answer hidden = call("faces_hide", {{"id", "p1"}, {"hidden", true}});
    EXPECT_TRUE(hidden.ok);
    // Hiding answers JSON null.
    EXPECT_EQ(hidden.text, "null");
    EXPECT_EQ(call("faces_remove", {{"id", "p1"}, {"keys", {"2022/05/p0.jpg#0"}}}).text, R"("p1")");
    Answer merge = call("faces_merge", {{"ids", {"p1"}}});
    EXPECT_FALSE(merge.ok);
    // Merging needs at least two ids; with one it is refused with this French text.
    EXPECT_EQ(merge.text, "Choisissez au moins deux personnes.");
    Answer missing = call("faces_person", {{"id", "p9"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "Personne introuvable");
    // Once renamed, the cluster id is gone from the list, and the person stays listed, marked
    // hidden.
    EXPECT_EQ(call("faces_people").text.find(cluster), std::string::npos);
    EXPECT_NE(call("faces_people").text.find(R"("hidden":true,"id":"p1","name":"Zoé")"), std::string::npos);

    // Without `hidden`, the refusal comes from argument checking, in English, before the command
    // runs.
    Answer bad = call("faces_hide", {{"id", "p1"}});
    EXPECT_EQ(
        bad.text,
        "invalid args `hidden` for command `faces_hide`: command faces_hide missing required key hidden");
}

TEST_F(PeopleCommands, ClearWaitsForAnEditOffTheMainThread) {
    // An edit holds the people lock (through a long grouping and its save): the erase must come back
    // to the caller at once and answer once the edit is done, never hold the window meanwhile.
    std::unique_lock edit(app->faces->people_mutex);
    // Shared between the test and the caller thread under `mutex`. It records whether
    // `invoke_handler` has come back and the answer, if any, given to the callback.
    struct Waiting {
        std::mutex mutex;
        std::condition_variable changed;
        bool returned = false;
        std::optional<Answer> answer;
    };
    // Held by shared pointer so the callback's copy keeps it alive however late the answer comes.
    auto waiting = std::make_shared<Waiting>();
    std::thread caller([&] {
        invoke_handler(*app, CommandCall{"faces_clear", json::object(), [waiting](Answer a) {
                                             std::lock_guard lock(waiting->mutex);
                                             waiting->answer = std::move(a);
                                             waiting->changed.notify_all();
                                         }});
        std::lock_guard lock(waiting->mutex);
        waiting->returned = true;
        waiting->changed.notify_all();
    });
    {
        std::unique_lock lock(waiting->mutex);
        // If the call blocked on the people lock, `returned` stays false and this wait fails after
        // `kHangLimit`.
        EXPECT_TRUE(waiting->changed.wait_for(lock, testing::kHangLimit, [&] { return waiting->returned; }))
            << "the call waited for the people lock";
        EXPECT_FALSE(waiting->answer.has_value());
    }
    // Releasing the lock lets the queued clear run.
    edit.unlock();
    // Joining only proves the call came back. The answer can still arrive later from another
    // thread, hence the second wait.
    caller.join();
    std::unique_lock lock(waiting->mutex);
    ASSERT_TRUE(
        waiting->changed.wait_for(lock, testing::kHangLimit, [&] { return waiting->answer.has_value(); }));
    EXPECT_TRUE(waiting->answer->ok) << waiting->answer->text;
    EXPECT_EQ(waiting->answer->text, "null");
    // A successful clear removes the faces index file.
    EXPECT_FALSE(fs::exists(faces_index_path()));
}

// A people file cut in the middle of its list: the list answers the clusters with the file and what its
// reader refused, a rename answers as usual after moving the file aside, and the next list says where it
// went. A passing failure (an I/O error behind the name) is said and refused, and the file stays.
TEST_F(PeopleCommands, ADamagedPeopleFileIsSaidThenSetAsideByTheNextChange) {
    const fs::path file = people_path();
    fs::create_directories(file.parent_path());
    // Truncated JSON: the people list is opened but never closed.
    const std::string cut = R"({"next": 3, "people": [)";
    { std::ofstream(file, std::ios::binary) << cut; }
    Answer listed = call("faces_people");
    ASSERT_TRUE(listed.ok) << listed.text;
    const json before = json::parse(listed.text);
    ASSERT_TRUE(before.contains("damagedFile")) << listed.text;
    EXPECT_EQ(before.at("damagedFile").at("path"), file.string());
    EXPECT_FALSE(before.at("damagedFile").at("reason").get<std::string>().empty());
    // The damaged file does not hide the grouped cluster, still listed under its cluster id.
    ASSERT_EQ(before.at("people").size(), 1u);
    EXPECT_EQ(before.at("people")[0].at("id"), cluster);

    EXPECT_EQ(call("faces_rename", {{"id", cluster}, {"name", "Zoé"}}).text, R"("p1")");
    // The damaged file is moved aside under the name with ".bad-1" appended.
    const fs::path aside = file.string() + ".bad-1";
    std::ifstream in(aside, std::ios::binary);
    // The moved file keeps the cut text byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cut);
    const json after = json::parse(call("faces_people").text);
    EXPECT_FALSE(after.contains("damagedFile"));
    // The next list drops `damagedFile` and reports where the file went.
    EXPECT_EQ(after.at("setAside"), aside.string());
    EXPECT_EQ(after.at("people")[0].at("name"), "Zoé");

    // A link the reader refuses (here to a file whose reads fail) is no damage: said, refused, kept.
    fs::remove(file);
    fs::create_symlink("/proc/self/mem", file);
    // Both the list and the rename are refused with the same French prefix while the link is in
    // place.
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"faces_people", json::object()}, {"faces_rename", {{"id", "p1"}, {"name", "Léa"}}}}) {
        Answer refused = call(name, args);
        EXPECT_FALSE(refused.ok) << name;
        EXPECT_TRUE(refused.text.starts_with("Impossible de lire le fichier des personnes : "))
            << refused.text;
    }
    EXPECT_TRUE(fs::is_symlink(file));
    // `symlink_status` is used so that even a dangling ".bad-2" link would count. Nothing was set
    // aside this time.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".bad-2")));
}

TEST_F(PeopleCommands, TheQueriesNeedTheBackupFolder) {
    // Default settings give no backup folder, so both queries are refused before any people are
    // read.
    app->store = std::make_shared<Store>(Settings{});
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"faces_people", json::object()}, {"faces_person", {{"id", "p1"}}}}) {
        Answer refused = call(name, args);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.text, "Choisissez d'abord un dossier de sauvegarde.") << name;
    }
}

} // namespace
} // namespace velmora
