// The start-up tasks with a fake clock and notifier: the reminder, the automatic import and the
// monthly check; a first start, a month later, an unplugged disk.
#include "app/startup_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include "core/lang.h"
#include "core/real_dir.h"
#include "core/time.h"
#include "media/thumbnails.h"
#include "settings/store.h"
#include "support/app_fixture.h"
#include "support/fifo_guard.h"
#include "takeout/job.h"
#include "takeout/records.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::spit;

constexpr std::int64_t kDay = 86400;
const std::int64_t kNow = utc_seconds(2026, 5, 20, 10, 0, 0);

struct StartupTasks : testing::AppTest {
    void SetUp() override {
        fs::create_directories(root / "cfg");
        fs::create_directories(backup);
        start_app();
        UI_ENGLISH = true;
        hooks.now = [this] { return now; };
        hooks.sleep = [this](std::chrono::milliseconds wait) { slept += wait; };
        hooks.notify = [this](const std::string& body) { notices.push_back(body); };
    }
    void TearDown() override {
        AppTest::TearDown();
        UI_ENGLISH = false;
    }
    void configure(const std::function<void(Settings&)>& change) {
        ASSERT_TRUE(app->store->save([&](Settings& s) {
            s.downloadDir = backup.string();
            s.reminderDays = 0;
            change(s);
        }));
    }
    std::vector<std::string> watch_lines() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : fake.events_named("watch-log"))
            out.push_back(json::parse(payload).get<std::string>());
        return out;
    }
    void run() {
        notices.clear();
        {
            std::lock_guard lock(fake.mutex);
            fake.events.clear();
        }
        startup_tasks(*app, hooks);
    }
    fs::path add(const std::string& key, const std::string& bytes, bool thumb) {
        const fs::path file = backup / key;
        fs::create_directories(file.parent_path());
        spit(file, bytes);
        if (thumb) {
            const fs::path t = thumbnail_file(backup, file);
            fs::create_directories(t.parent_path());
            spit(t, "t");
        }
        return file;
    }

    // A job's last progress event (running false) goes out before its done event, and nothing of the
    // job follows the done: once the done event arrived, the fixture may go.
    void expect_last_event_before_done(const std::string& progress) {
        std::lock_guard lock(fake.mutex);
        EXPECT_GE(std::count_if(fake.events.begin(), fake.events.end(),
                                [&](const auto& e) {
                                    return e.first == progress &&
                                           e.second.find(R"("running":false)") != std::string::npos;
                                }),
                  1);
    }

    fs::path backup = root / "backup";
    std::int64_t now = kNow;
    std::chrono::milliseconds slept{0};
    std::vector<std::string> notices;
    StartupHooks hooks;
};

TEST_F(StartupTasks, NothingAtAllWithoutABackupFolder) {
    ASSERT_TRUE(app->store->save([](Settings& s) {
        s.downloadDir.clear();
        s.reminderDays = 30;
        s.integrityMonthly = true;
    }));
    run();
    EXPECT_EQ(slept, std::chrono::milliseconds(4000));
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(fake.events.empty());
    EXPECT_EQ(app->store->get().lastIntegrityAt, "");
}

TEST_F(StartupTasks, ReminderByDaysSinceTheLastBackup) {
    struct Case {
        std::uint32_t days;
        std::string last;
        std::string expected; // empty: no reminder
    };
    const std::vector<Case> cases = {
        {30, format_utc_z(kNow - 30 * kDay + 3600), ""},
        {30, format_utc_z(kNow - 30 * kDay),
         "No backup for 30 days. Your recent photos are not at home yet."},
        {30, format_utc_z(kNow + 5 * kDay), ""},
        {30, "", "No backup recorded yet. Run a Takeout import or a sync."},
        {30, "not a time", "No backup recorded yet. Run a Takeout import or a sync."},
        {0, "", ""},
    };
    for (const Case& c : cases) {
        configure([&](Settings& s) {
            s.reminderDays = c.days;
            s.lastBackupAt = c.last;
        });
        run();
        if (c.expected.empty()) {
            EXPECT_TRUE(notices.empty()) << c.last;
            EXPECT_TRUE(watch_lines().empty()) << c.last;
        } else {
            EXPECT_EQ(notices, std::vector<std::string>{c.expected}) << c.last;
            EXPECT_EQ(watch_lines(), std::vector<std::string>{"Reminder: " + c.expected}) << c.last;
        }
    }
}

TEST_F(StartupTasks, MonthlyCheckOnFirstStartThenAMonthLater) {
    add("2024/01/a.jpg", "", false);
    add("2024/01/b.jpg", "", false);
    add("2024/01/c.jpg.part", "x", false);
    configure([](Settings& s) { s.integrityMonthly = true; });

    // First start: never checked.
    run();
    EXPECT_EQ(app->store->get().lastIntegrityAt, format_utc_z(kNow));
    EXPECT_NE(testing::slurp(root / "cfg" / "settings.json").find(format_utc_z(kNow)), std::string::npos);
    const std::string line = "Monthly check: 2 files checked, 3 problems (truncated, interrupted or empty)";
    EXPECT_EQ(watch_lines(), std::vector<std::string>{line});
    EXPECT_EQ(notices, std::vector<std::string>{line + ". Backup → Check and tidy up."});

    // 29 days later: not yet.
    now = kNow + 29 * kDay;
    run();
    EXPECT_EQ(app->store->get().lastIntegrityAt, format_utc_z(kNow));
    EXPECT_TRUE(watch_lines().empty());

    // 30 days later: checked again, stamped now.
    now = kNow + 30 * kDay;
    run();
    EXPECT_EQ(app->store->get().lastIntegrityAt, format_utc_z(now));
    EXPECT_EQ(watch_lines().size(), 1u);
}

TEST_F(StartupTasks, OnlyTruncatedEmptyAndInterruptedCountAsProblems) {
    // A JPEG whole by its markers (a header segment, a scan, the end marker after it), without its thumbnail.
    add("2024/01/a.jpg",
        std::string("\xFF\xD8\xFF\xE0\x00\x66", 6) + std::string(100, 'x') +
            std::string("\xFF\xDA\x00\x02", 4) + std::string(20, 'x') + "\xFF\xD9",
        false);
    configure([](Settings& s) { s.integrityMonthly = true; });
    run();
    // A missing thumbnail alone is no problem: a line, no notification.
    EXPECT_EQ(watch_lines(),
              std::vector<std::string>{
                  "Monthly check: 1 file checked, 0 problems (truncated, interrupted or empty)"});
    EXPECT_TRUE(notices.empty());
}

TEST_F(StartupTasks, AnUnpluggedDiskIsNeitherCheckedNorImportedIntoNorCreated) {
    fs::create_directories(root / "takeout");
    testing::spit(root / "takeout" / "takeout-1.zip", "PK");
    for (const fs::path& dir : {root / "mnt" / "disk" / "backup", root / "a-file"}) {
        if (dir.filename() == "a-file")
            testing::spit(dir, "not a folder");
        ASSERT_TRUE(app->store->save([&](Settings& s) {
            s.downloadDir = dir.string();
            s.reminderDays = 30;
            s.lastBackupAt = "";
            s.integrityMonthly = true;
            s.takeoutAuto = true;
            s.sourceDir = (root / "takeout").string();
        }));
        run();
        // The reminder still comes; the due tasks only say why they do not run.
        EXPECT_EQ(notices,
                  std::vector<std::string>{"No backup recorded yet. Run a Takeout import or a sync."});
        const auto lines = watch_lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[1].starts_with("Automatic import not started: Backup folder not found: "))
            << lines[1];
        EXPECT_TRUE(lines[2].starts_with("Monthly check not started: Backup folder not found: ")) << lines[2];
        EXPECT_EQ(app->store->get().lastIntegrityAt, "");
        EXPECT_FALSE(app->importers->takeout->running.load());
        EXPECT_TRUE(fake.events_named("takeout-progress").empty());
    }
    EXPECT_FALSE(fs::exists(root / "mnt"));
}

TEST_F(StartupTasks, AnEmptyBackupFolderWhoseContentTheIndexKnowsIsLeftAlone) {
    // The drive is unplugged and its mount point is an empty folder of the system disk.
    const fs::path source = root / "takeout";
    fs::create_directories(source);
    testing::spit(source / "takeout-1.zip", "not really a zip");
    const fs::path index = root / "data" / "sync-index.txt";
    fs::create_directories(index.parent_path());
    configure([&](Settings& s) {
        s.integrityMonthly = true;
        s.takeoutAuto = true;
        s.sourceDir = source.string();
    });
    for (const std::string& held : {std::string("h:0123456789abcdef\n"), std::string("\n  \nitem-id\n")}) {
        testing::spit(index, held);
        run();
        const auto lines = watch_lines();
        ASSERT_EQ(lines.size(), 2u);
        const std::string why =
            "Backup folder empty while the fingerprint index knows its content: " + backup.string() +
            " (drive unplugged?)";
        EXPECT_EQ(lines[0], "Automatic import not started: " + why);
        EXPECT_EQ(lines[1], "Monthly check not started: " + why);
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(app->store->get().lastIntegrityAt, "");
        EXPECT_TRUE(fake.events_named("takeout-progress").empty());
        EXPECT_TRUE(fs::is_empty(backup));
    }

    // The user's own actions are not refused: a check started from the tools runs.
    const Answer started = call("tool_start", json{{"name", "integrity_check"}});
    EXPECT_TRUE(started.ok) << started.text;
    ASSERT_TRUE(fake.wait_for_event("tool-done"));
    expect_last_event_before_done("tool-progress");

    // A first backup: an empty folder and an index that holds nothing yet (blank lines only).
    configure([&](Settings& s) {
        s.integrityMonthly = true;
        s.takeoutAuto = false;
    });
    for (const std::string& blank : {std::string(""), std::string("\n \r\n")}) {
        testing::spit(index, blank);
        run();
        EXPECT_EQ(app->store->get().lastIntegrityAt, format_utc_z(kNow));
        EXPECT_EQ(watch_lines().size(), 1u); // the check's report
        ASSERT_TRUE(app->store->save([](Settings& s) { s.lastIntegrityAt.clear(); }));
    }
}

TEST_F(StartupTasks, AutomaticImportOfNewArchivesIsAnnouncedOnceStarted) {
    const fs::path source = root / "takeout";
    fs::create_directories(source);
    for (const char* name : {"takeout-1.zip", "takeout-2.ZIP", "takeout-3.zip"})
        testing::spit(source / name, std::string("not really a zip: ") + name);
    ASSERT_TRUE(update_imported_registry("takeout", {source / "takeout-1.zip"}));
    configure([&](Settings& s) {
        s.takeoutAuto = true;
        s.sourceDir = source.string();
    });

    // Another import running: refused, and nothing is said.
    app->importers->folder->running = true;
    run();
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(watch_lines().empty());
    app->importers->folder->running = false;

    run();
    EXPECT_EQ(notices, std::vector<std::string>{"2 new Takeout zips: automatic import started."});
    EXPECT_EQ(watch_lines(), std::vector<std::string>{"Automatic import: 2 new Takeout zips"});
    ASSERT_TRUE(fake.wait_for_event("takeout-done"));
    // Nothing of the import follows its done event.
    expect_last_event_before_done("takeout-progress");
}

// A registry that holds every zip but cannot be read now (here an I/O error at its first byte: the
// name leads to a file that no read gets through) says nothing of what was imported: the automatic
// import does not take every zip for a new one, nothing starts, the log says why, and the registry
// is not written over.
TEST_F(StartupTasks, ARegistryThatCannotBeReadStartsNoAutomaticImport) {
    const fs::path source = root / "takeout";
    fs::create_directories(source);
    for (const char* name : {"takeout-1.zip", "takeout-2.zip"})
        testing::spit(source / name, std::string("not really a zip: ") + name);
    const fs::path registry = root / "data" / "takeout-imported.txt";
    fs::create_directories(registry.parent_path());
    fs::create_symlink("/proc/self/mem", registry);
    configure([&](Settings& s) {
        s.takeoutAuto = true;
        s.sourceDir = source.string();
    });

    run();
    EXPECT_TRUE(notices.empty());
    const auto lines = watch_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Automatic import not started: Could not read the import registry: "))
        << lines[0];
    EXPECT_NE(lines[0].find("(os error 5)"), std::string::npos) << lines[0];
    EXPECT_FALSE(app->importers->takeout->running.load());
    EXPECT_TRUE(fake.events_named("takeout-progress").empty());

    // What an import's end writes into the registry is refused too: the registry stays as it was.
    const auto saved = update_imported_registry("takeout", {source / "takeout-1.zip"});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("Could not read the import registry: "))
        << saved.error().message;
    EXPECT_TRUE(fs::is_symlink(registry));
    EXPECT_EQ(fs::read_symlink(registry), "/proc/self/mem");
    for (const auto& entry : fs::directory_iterator(registry.parent_path()))
        EXPECT_TRUE(entry.path() == registry ||
                    !entry.path().filename().string().starts_with("takeout-imported"))
            << entry.path();
}

// A settings file that an I/O error kept from being read, with the previous version's
// config.properties still there naming an older backup folder with new zips, a reminder and the
// monthly check: no task runs on what stands in for the user's settings, and the log says why once.
TEST_F(StartupTasks, SettingsThatCouldNotBeReadRunNoTask) {
    const fs::path old_backup = root / "old-backup";
    const fs::path old_source = root / "old-takeout";
    fs::create_directories(old_backup / "2024" / "01");
    testing::spit(old_backup / "2024" / "01" / "a.jpg.part", "cut");
    fs::create_directories(old_source);
    testing::spit(old_source / "takeout-1.zip", "not really a zip");
    fs::create_directories(root / "data");
    testing::spit(root / "data" / "config.properties",
                  "download.dir=" + old_backup.string() + "\ntakeout.sources=" + old_source.string() +
                      "\ntakeout.auto=true\nintegrity.monthly=true\nreminder.days=1\n");
    const fs::path file = root / "cfg" / "settings.json";
    fs::remove(file);
    fs::create_symlink("/proc/self/mem", file);
    app->store = Store::load();
    UI_ENGLISH = true; // the load set the defaults' language

    run();
    EXPECT_TRUE(notices.empty());
    const auto lines = watch_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Start-up tasks not run: Could not read the settings: ")) << lines[0];
    EXPECT_NE(lines[0].find("(os error 5)"), std::string::npos) << lines[0];
    EXPECT_FALSE(app->importers->takeout->running.load());
    EXPECT_TRUE(fake.events_named("takeout-progress").empty());
    EXPECT_TRUE(fs::exists(old_backup / "2024" / "01" / "a.jpg.part"));
    EXPECT_FALSE(fs::exists(root / "data" / "takeout-history.txt"));
    EXPECT_TRUE(fs::is_symlink(file));
}

// The program killed while a set-aside or a repair had a thumbnail taken aside under a private name:
// the next start removes that name, and leaves the month's thumbnails and a photo of its folder whose
// name looks private. No backup folder chosen since changes nothing to it.
TEST_F(StartupTasks, TheNextStartRemovesWhatACutRemovalLeftTakenAside) {
    ASSERT_TRUE(app->store->save([](Settings& s) { s.downloadDir.clear(); }));
    const fs::path month = backup / "2024" / "05";
    add("2024/05/kept.jpg", "photo kept", true);
    const fs::path gone = add("2024/05/gone.jpg", "photo set aside", true);
    add("2024/05/.0123456789abcdef.tmp.jpg", "a photo", false);
    const fs::path thumbs = thumbnail_file(backup, gone).parent_path();
    fs::remove(gone);
    const pid_t child = ::fork();
    if (child == 0) {
        const auto held = RealDir::open(backup, {}, RealDir::Missing::fail);
        const auto judged = held ? thumbnail_seen(*held, gone) : std::nullopt;
        if (!judged)
            ::_exit(2);
        // Killed once the thumbnail is taken aside, before the look for its owners.
        (void)remove_unowned_thumbnail(*held, gone, *judged,
                                       []() -> std::optional<std::vector<fs::path>> { ::_exit(0); });
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto listed = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    ASSERT_EQ(listed(thumbs).size(), 2u);

    run();
    EXPECT_EQ(listed(thumbs), std::vector<std::string>{"kept.jpg"});
    EXPECT_EQ(listed(month), (std::vector<std::string>{".0123456789abcdef.tmp.jpg", "kept.jpg"}));
    EXPECT_TRUE(fake.events.empty());
}

// A registry that is not ours to read gives no key: every zip would look new and be imported again.
// While the import history names zips of the folder, the automatic import does not start and the log
// says why; the registry is left for the next import to set aside.
TEST_F(StartupTasks, ADamagedRegistryNeverMakesTheZipsTheHistoryNamesLookNew) {
    const fs::path source = root / "takeout";
    fs::create_directories(source);
    for (const char* name : {"takeout-1.zip", "takeout-2.zip"})
        testing::spit(source / name, std::string("not really a zip: ") + name);
    const fs::path registry = root / "data" / "takeout-imported.txt";
    const fs::path history = root / "data" / "takeout-history.txt";
    fs::create_directories(registry.parent_path());
    const std::string line =
        "2026-05-01T10:00:00Z\t\t\t23\t23\t" + import_history_path_text(source / "takeout-1.zip") + "\t0\r\n";
    testing::spit(history, line);
    configure([&](Settings& s) {
        s.takeoutAuto = true;
        s.sourceDir = source.string();
    });

    enum class Damage { fifo, folder, loop, past_bound };
    for (const Damage damage : {Damage::fifo, Damage::folder, Damage::loop, Damage::past_bound}) {
        SCOPED_TRACE(static_cast<int>(damage));
        fs::remove_all(registry);
        switch (damage) {
        case Damage::fifo:
            testing::make_fifo(registry);
            break;
        case Damage::folder:
            fs::create_directory(registry);
            break;
        case Damage::loop:
            fs::create_symlink(registry.filename(), registry);
            break;
        case Damage::past_bound:
            testing::spit(registry, std::string(kImportRegistryMaxBytes + 1, '\n'));
            break;
        }
        run();
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(
            watch_lines(),
            std::vector<std::string>{
                "Automatic import not started: the registry of imported zips cannot be read (it will be "
                "set aside at the next import) and the import history already names 1 zip of this "
                "folder. Import the new ones from the Import screen."});
        EXPECT_FALSE(app->importers->takeout->running.load());
        EXPECT_TRUE(fake.events_named("takeout-progress").empty());
        EXPECT_EQ(testing::slurp(history), line);
    }
}

} // namespace
} // namespace velmora
