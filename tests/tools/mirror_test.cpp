// The second-drive copy and its status on small generated backups and mirrors.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/lang.h"
#include "core/text.h"
#include "core/volume.h"
#include "support/test_support.h"
#include "tools/mirror.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testing::spit(file, text);
}

// Sets the file's modification time to the given nanoseconds after a fixed instant.
void set_time(const fs::path& file, std::int64_t nanos_after) {
    const auto base = fs::file_time_type(std::chrono::seconds(1'700'000'000));
    fs::last_write_time(file, base + std::chrono::nanoseconds(nanos_after));
}

FileInfo info(const fs::path& file) {
    auto i = file_info(file);
    EXPECT_TRUE(i) << file;
    return i ? *i : FileInfo{};
}

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory())
            out.push_back(e.path().lexically_relative(root).native());
    std::sort(out.begin(), out.end());
    return out;
}

// Every entry below the root that is not a folder, with its content ("name=content") or, for a link,
// its target ("name->target"); links are not followed.
std::vector<std::string> snapshot(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(fs::symlink_status(root)))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).native();
        if (e.is_symlink())
            out.push_back(rel + "->" + fs::read_symlink(e.path()).native());
        else if (!e.is_directory())
            out.push_back(rel + "=" + testing::slurp(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

class MirrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        Settings settings;
        settings.downloadDir = backup.path().string();
        settings.mirrorDir = mirror_dir().string();
        store = std::make_shared<Store>(settings);
        fs::create_directories(mirror_dir());
        ASSERT_TRUE(job.begin("mirror"));
    }

    fs::path b() const { return backup.path(); }
    fs::path mirror_dir() const { return drive.path() / "mirror"; }
    fs::path m() const { return mirror_dir(); }

    Result<json> run(std::optional<bool> fat = false) {
        MirrorStandIns stand_ins;
        stand_ins.fat_volume = fat;
        if (folds_case)
            stand_ins.lookup = folding_lookup;
        return run_mirror(job, b(), *store, stand_ins);
    }

    // A drive that ignores case, stood in for on the test's drive: a name that the folder does not
    // hold as such finds the entry whose lower-case form is the same.
    static Result<FileInfo> folding_lookup(const RealDir& dir, const std::string& name) {
        ASSIGN_OR_RETURN(const std::vector<std::string> names, dir.names());
        if (std::find(names.begin(), names.end(), name) == names.end())
            for (const std::string& held : names)
                if (lower_unicode(held) == lower_unicode(name))
                    return dir.info(held);
        return dir.info(name);
    }

    std::vector<std::string> log_tails() {
        std::vector<std::string> out;
        for (const auto& line : job.take_log())
            out.push_back(line.substr(9));
        return out;
    }

    TempDir backup;
    TempDir drive;
    TempDir config;
    testing::ScopedEnv config_env{"VELMORA_CONFIG_DIR", config.path().string()};
    std::shared_ptr<Store> store;
    JobState job;
    bool folds_case = false; // the mirror's drive ignores case (a stand-in, see folding_lookup)
};

TEST(MirrorRule, SizeAndTwoSecondsToTheNanosecond) {
    struct Case {
        std::uint64_t size;
        std::int64_t seconds;
        std::uint32_t nanos;
        bool up_to_date;
    };
    const FileInfo source{100, 1000, 500'000'000};
    const Case cases[] = {
        {100, 1000, 500'000'000, true},  {100, 1001, 400'000'000, true}, // 1.9 s later
        {100, 998, 600'000'000, true},                                   // 1.9 s earlier
        {100, 1002, 499'999'999, true},                                  // 2 s less 1 ns
        {100, 1002, 500'000'000, false},                                 // 2.0 s later
        {100, 998, 500'000'000, false},                                  // 2.0 s earlier
        {101, 1000, 500'000'000, false},                                 // same time, other size
        {100, INT64_MIN, 0, false},      {100, INT64_MAX, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.seconds) + "." + ::testing::PrintToString(c.nanos));
        FileInfo copy{c.size, c.seconds, c.nanos};
        EXPECT_EQ(mirror_copy_up_to_date(source, copy), c.up_to_date);
        EXPECT_EQ(mirror_copy_up_to_date(copy, source), c.up_to_date);
    }
}

// Each backup file with a mirror copy in a given state; the run and the status agree on each.
TEST_F(MirrorTest, TheRunAndTheStatusApplyTheSameRule) {
    struct Case {
        const char* name;
        std::int64_t offset_ns; // of the copy's time
        const char* copy;       // the copy's content, nullptr for none
        bool copied;
    };
    const Case cases[] = {
        {"a_1.9s.jpg", 1'900'000'000, "backup", false},
        {"b_minus1.9s.jpg", -1'900'000'000, "backup", false},
        {"c_2.0s.jpg", 2'000'000'000, "backup", true},
        {"d_size.jpg", 0, "other size", true},
        {"e_none.jpg", 0, nullptr, true},
        {"f_same.jpg", 0, "backup", false},
    };
    std::uint64_t want_copied = 0;
    for (const auto& c : cases) {
        write(b() / "2023/07" / c.name, "backup");
        set_time(b() / "2023/07" / c.name, 0);
        if (c.copy) {
            write(m() / "2023/07" / c.name, c.copy);
            set_time(m() / "2023/07" / c.name, c.offset_ns);
        }
        want_copied += c.copied;
    }
    const MirrorStatus before = mirror_status_scan(b(), m().string());
    EXPECT_TRUE(before.connected);
    EXPECT_EQ(before.files, std::size(cases));
    EXPECT_EQ(before.up_to_date, std::size(cases) - want_copied);
    EXPECT_EQ(before.missing, 1u);
    EXPECT_EQ(before.changed, want_copied - 1);
    EXPECT_EQ(before.todo_bytes, 6 * want_copied);

    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (json{{"bytes", 6 * want_copied},
                             {"copied", want_copied},
                             {"failed", 0},
                             {"skipped", std::size(cases) - want_copied}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = m() / "2023/07" / c.name;
        EXPECT_EQ(testing::slurp(copy), "backup");
        if (c.copied) {
            // The copy carries the backup file's time to the nanosecond.
            EXPECT_EQ(info(copy).modified_seconds, info(b() / "2023/07" / c.name).modified_seconds);
            EXPECT_EQ(info(copy).modified_nanos, info(b() / "2023/07" / c.name).modified_nanos);
        }
    }
    const MirrorStatus after = mirror_status_scan(b(), m().string());
    EXPECT_EQ(after.up_to_date, std::size(cases));
    EXPECT_EQ(after.missing + after.changed + after.todo_bytes, 0u);
    EXPECT_EQ(job.total.load(), std::size(cases));
    EXPECT_EQ(job.done.load(), std::size(cases));
    EXPECT_EQ(job.snapshot().status, "Copying to " + m().string());
}

TEST_F(MirrorTest, PartFilesAndSetAsideFoldersStayOutAndNothingOnTheMirrorIsDeleted) {
    write(b() / "2023/07/a.jpg", "a");
    write(b() / "vignettes/2023/07/a.jpg", "thumb");
    write(b() / "2023/07/b.jpg.part", "partial");
    write(b() / "_doublons/2023/07/a.jpg", "dup");
    write(b() / "_Corrompus/x.jpg", "bad");
    write(m() / "2023/07/c.jpg.part", "left by a cut");
    write(m() / "2022/old.jpg", "deleted from the backup");
    write(m() / "_doublons/kept.jpg", "only here");
    fs::create_symlink(m() / "2022/old.jpg", m() / "2022/link.jpg");

    const MirrorStatus before = mirror_status_scan(b(), m().string());
    EXPECT_EQ(before.files, 2u);
    EXPECT_EQ(before.bytes, 6u);
    EXPECT_EQ(before.missing, 2u);
    EXPECT_EQ(before.only_on_mirror, 2u); // not the .part file, not the link
    ASSERT_TRUE(before.free && before.capacity);
    EXPECT_LE(*before.free, *before.capacity);

    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["copied"], 2);
    EXPECT_EQ(tree(m()), (std::vector<std::string>{"2022/link.jpg", "2022/old.jpg", "2023/07/a.jpg",
                                                   "2023/07/c.jpg.part", "_doublons/kept.jpg",
                                                   "vignettes/2023/07/a.jpg"}));

    // A file removed from the backup keeps its copy, counted as only on the mirror.
    fs::remove(b() / "2023/07/a.jpg");
    const MirrorStatus after = mirror_status_scan(b(), m().string());
    EXPECT_EQ(after.files, 1u);
    EXPECT_EQ(after.up_to_date, 1u);
    EXPECT_EQ(after.only_on_mirror, 3u);
    ASSERT_TRUE(run());
    EXPECT_TRUE(fs::exists(m() / "2023/07/a.jpg"));
}

// The copy's name is the backup file's own bytes: neither a backslash nor an invalid UTF-8 byte is
// turned into something else.
TEST_F(MirrorTest, NamesAreCopiedByteForByte) {
    const std::string names[] = {"2023/07/a\\b.jpg", "2023/07/\xff\xfe.jpg", "2023/07/\xc3\xa9t\xc3\xa9.jpg"};
    for (const auto& name : names)
        write(b() / name, name);
    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["copied"], 3);
    EXPECT_EQ((*result)["failed"], 0);
    for (const auto& name : names)
        EXPECT_EQ(testing::slurp(m() / name), name);
    EXPECT_EQ(tree(m()).size(), 3u);
    EXPECT_EQ(mirror_status_scan(b(), m().string()).up_to_date, 3u);
}

TEST_F(MirrorTest, NestedFoldersAreRefusedLinksIncluded) {
    TempDir other;
    write(b() / "2023/07/a.jpg", "a");
    fs::create_directories(b() / "inside");
    fs::create_directories(other.path() / "real");
    fs::create_symlink(b() / "inside", other.path() / "link_into_backup");
    fs::create_directories(other.path() / "real/backup");
    write(other.path() / "real/backup/2023/x.jpg", "x");
    fs::create_directory_symlink(other.path() / "real/backup", other.path() / "link_to_backup");
    struct Case {
        const char* name;
        fs::path mirror;
        fs::path backup;
    };
    const Case cases[] = {
        {"equal", b(), b()},
        {"equal, trailing slash", b() / "", b()},
        {"inside", b() / "inside", b()},
        {"inside, not yet made", b() / "new/mirror", b()},
        {"containing", b().parent_path(), b()},
        {"inside through a link", other.path() / "link_into_backup", b()},
        {"containing a backup reached through a link", other.path() / "real",
         other.path() / "link_to_backup"},
    };
    MirrorStandIns not_fat;
    not_fat.fat_volume = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store->save([&](Settings& s) { s.mirrorDir = c.mirror.string(); });
        auto result = run_mirror(job, c.backup, *store, not_fat);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "The mirror cannot be inside the backup folder (or the other way round).");
    }
    EXPECT_FALSE(fs::exists(b() / "new"));
    EXPECT_EQ(tree(other.path() / "real"), std::vector<std::string>{"backup/2023/x.jpg"});
    EXPECT_EQ(tree(b() / "inside"), std::vector<std::string>{});
    EXPECT_TRUE(store->get().lastMirrorAt.empty());
}

// An unplugged drive leaves its folder missing; the path may lie on the system disk (an empty mount
// point), where nothing may be created.
TEST_F(MirrorTest, AMissingMirrorFolderCreatesNothing) {
    write(b() / "2023/07/a.jpg", "abc");
    write(b() / "2023/07/b.jpg", "de");
    const fs::path absent = drive.path() / "media/user/DISK/mirror";
    store->save([&](Settings& s) { s.mirrorDir = absent.string(); });
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Mirror folder not found: " + absent.string() + " (drive unplugged?)");
    EXPECT_FALSE(fs::exists(drive.path() / "media"));

    const MirrorStatus status = mirror_status_scan(b(), absent.string());
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.files, 2u);
    EXPECT_EQ(status.missing, 2u);
    EXPECT_EQ(status.bytes, 5u);
    EXPECT_EQ(status.todo_bytes, 5u);
    EXPECT_EQ(status.only_on_mirror, 0u);
    EXPECT_EQ(dump_compact(mirror_status_json(status)),
              R"({"bytes":5,"capacity":null,"changed":0,"connected":false,"files":2,"free":null,)"
              R"("missing":2,"onlyOnMirror":0,"todoBytes":5,"upToDate":0,"upToDateBytes":0})");

    // A file where the folder should be is not a folder either.
    write(drive.path() / "plain", "x");
    store->save([&](Settings& s) { s.mirrorDir = (drive.path() / "plain").string(); });
    ASSERT_FALSE(run());
    EXPECT_FALSE(mirror_status_scan(b(), (drive.path() / "plain").string()).connected);
    EXPECT_TRUE(store->get().lastMirrorAt.empty());
}

// A drive unplugged during the run: its folder is gone, or an empty folder stands at its path (a
// mount point on the system disk). The run ends with the not-found refusal, creates nothing at that
// path, records nothing and leaves the backup as it was.
TEST_F(MirrorTest, ADriveUnpluggedDuringTheRunEndsItAndWritesNothingMore) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by an empty folder" : "removed");
        fs::remove_all(drive.path());
        fs::create_directories(m());
        fs::remove_all(b());
        for (int i = 0; i < 6; ++i)
            write(b() / (i < 3 ? "2023/07/" : "2024/01/") / (std::to_string(i) + ".jpg"),
                  std::string(100 + i, 'x'));
        std::vector<std::string> before;
        for (const auto& rel : tree(b()))
            before.push_back(rel + "=" + testing::slurp(b() / rel));
        store->save([](Settings& s) { s.lastMirrorAt = "2020-01-01T00:00:00Z"; });
        const std::string saved = testing::slurp(config.path() / "settings.json");

        int calls = 0;
        MirrorStandIns stand_ins;
        stand_ins.fat_volume = false;
        stand_ins.before_copy = [&](const std::string&) {
            if (++calls != 4)
                return;
            fs::rename(m(), drive.path() / "unplugged");
            if (replaced)
                fs::create_directory(m());
        };
        auto result = run_mirror(job, b(), *store, stand_ins);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Mirror folder not found: " + m().string() + " (drive unplugged?)");
        EXPECT_EQ(calls, 4);
        EXPECT_EQ(fs::exists(m()), replaced);
        if (replaced) {
            EXPECT_TRUE(fs::is_empty(m()));
        }
        std::vector<std::string> after;
        for (const auto& rel : tree(b()))
            after.push_back(rel + "=" + testing::slurp(b() / rel));
        EXPECT_EQ(after, before);
        EXPECT_EQ(store->get().lastMirrorAt, "2020-01-01T00:00:00Z");
        EXPECT_EQ(testing::slurp(config.path() / "settings.json"), saved);
    }
}

// The mirror folder is often the drive's mount point itself (an fstab entry with nofail, a share
// mounted at a fixed folder): unplugged, an empty folder of the system disk stands in its place. An
// empty folder on another file system than the last completed copy's is that folder: neither copy
// runs and the status says not connected. Here the record of the last copy names another file system
// (a stand-in for the drive's); a real mount follows below. A record that is there but says nothing
// of this folder (damaged, empty, too large, not a regular file, taken for another folder) leaves
// the drive unknown: an empty folder is not connected either, until the folder is chosen again. A
// folder that holds something is the drive whatever the record says.
TEST_F(MirrorTest, AnEmptyFolderOnAnotherFileSystemThanTheLastCopyIsAnUnpluggedDrive) {
    for (int i = 0; i < 3; ++i)
        write(b() / ("2023/07/" + std::to_string(i) + ".jpg"), "abc");
    const std::string dir = m().string();
    const std::string unplugged = "Mirror folder not found: " + dir + " (drive unplugged?)";
    const auto here = volume_identity(m());
    ASSERT_TRUE(here);
    const VolumeIdentity elsewhere{here->device + 1, here->id};
    const fs::path record = config.path() / "mirror-drive.json";

    // Each completed copy records the file system it was made on.
    ASSERT_TRUE(run());
    EXPECT_EQ(recorded_mirror_drive(dir), *here);
    EXPECT_EQ(recorded_mirror_drive(dir + "/other"), std::nullopt);
    const std::string valid_text = testing::slurp(record);

    struct State {
        const char* name;
        std::function<void()> arrange;
        bool empty_refused; // an empty mirror folder is taken for an unplugged drive
    };
    const State states[] = {
        {"no record (made by an older version)", [] {}, false},
        {"the last copy's file system", [&] { ASSERT_TRUE(record_mirror_drive(dir, *here)); }, false},
        {"another file system", [&] { ASSERT_TRUE(record_mirror_drive(dir, elsewhere)); }, true},
        {"another file-system id",
         [&] {
             ASSERT_TRUE(record_mirror_drive(dir, VolumeIdentity{here->device, here->id ^ 1}));
         },
         true},
        {"damaged", [&] { testing::spit(record, "{\"device\": "); }, true},
        {"empty", [&] { testing::spit(record, ""); }, true},
        {"too large", [&] { testing::spit(record, valid_text + std::string(70 * 1024, ' ')); }, true},
        {"a folder",
         [&] {
             fs::create_directories(record);
             testing::spit(record / "inside", valid_text);
         },
         true},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0) << std::strerror(errno); }, true},
        {"a link to a valid record",
         [&] {
             testing::spit(config.path() / "elsewhere.json", valid_text);
             fs::create_symlink(config.path() / "elsewhere.json", record);
         },
         true},
        {"for another mirror folder on this file system",
         [&] { ASSERT_TRUE(record_mirror_drive(dir + "/other", *here)); }, true},
        {"for another mirror folder on another file system",
         [&] { ASSERT_TRUE(record_mirror_drive(dir + "/other", elsewhere)); }, true},
    };
    for (const auto& state : states) {
        for (const bool holding : {false, true}) {
            SCOPED_TRACE(std::string(state.name) + (holding ? ", holding something" : ", empty"));
            fs::remove_all(m());
            fs::create_directories(m());
            for (const auto& entry : fs::directory_iterator(config.path()))
                if (entry.path().filename() != "settings.json")
                    fs::remove_all(entry.path());
            store->save([](Settings& s) { s.lastMirrorAt = "2020-01-01T00:00:00Z"; });
            state.arrange();
            if (holding)
                write(m() / "2023/07/0.jpg", "abc"); // a copy of an earlier run
            const auto before = tree(m());
            const MirrorStatus status = mirror_status_scan(b(), dir);
            const auto drive = check_mirror_drive(dir);
            auto result = run();
            if (state.empty_refused && !holding) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().message, unplugged);
                ASSERT_FALSE(drive);
                EXPECT_EQ(drive.error().message, unplugged);
                EXPECT_EQ(tree(m()), before);
                EXPECT_EQ(store->get().lastMirrorAt, "2020-01-01T00:00:00Z");
                EXPECT_FALSE(status.connected);
                EXPECT_EQ(status.missing, 3u);
                EXPECT_EQ(status.only_on_mirror, 0u);
                EXPECT_FALSE(status.free || status.capacity);
                // Chosen again in the second-drive view: the drive that holds it now is the mirror.
                ASSERT_TRUE(forget_mirror_drive());
                EXPECT_TRUE(check_mirror_drive(dir));
                EXPECT_TRUE(mirror_status_scan(b(), dir).connected);
                result = run();
            } else {
                EXPECT_TRUE(drive) << drive.error().message;
                EXPECT_TRUE(status.connected);
            }
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(tree(m()).size(), 3u);
            EXPECT_NE(store->get().lastMirrorAt, "2020-01-01T00:00:00Z");
            EXPECT_EQ(recorded_mirror_drive(dir), *here); // the drive of this copy from now on
            if (std::string_view(state.name) == "a folder") {
                // Put aside, not deleted.
                EXPECT_EQ(testing::slurp(config.path() / "mirror-drive.json.bad" / "inside"), valid_text);
            }
        }
    }
}

// The same with a real mount where the machine allows one (root, a kernel that mounts tmpfs): a first
// copy onto a tmpfs mounted on the mirror folder, the tmpfs unmounted, a second copy.
TEST_F(MirrorTest, AnUnmountedDriveWhoseMountPointStaysGetsNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::string dir = m().string();
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string dir;
        bool mounted = true;
        void now() {
            if (mounted && ::umount2(dir.c_str(), MNT_DETACH) == 0)
                mounted = false;
        }
        ~Unmount() { now(); }
    } drive_mount{dir};
    for (int i = 0; i < 3; ++i)
        write(b() / ("2023/07/" + std::to_string(i) + ".jpg"), "abc");
    auto first = run();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ((*first)["copied"], 3);
    EXPECT_TRUE(mirror_status_scan(b(), dir).connected);
    const std::string recorded = store->get().lastMirrorAt;

    drive_mount.now();
    ASSERT_FALSE(drive_mount.mounted);
    ASSERT_TRUE(fs::is_empty(m())); // the mount point, on the test's disk
    auto second = run();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Mirror folder not found: " + dir + " (drive unplugged?)");
    EXPECT_EQ(tree(m()), std::vector<std::string>{});
    const MirrorStatus status = mirror_status_scan(b(), dir);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.missing, 3u);
    EXPECT_EQ(store->get().lastMirrorAt, recorded);

    // The folder chosen again: whatever holds it now is the mirror.
    ASSERT_TRUE(forget_mirror_drive());
    auto third = run();
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ((*third)["copied"], 3);
    EXPECT_TRUE(mirror_status_scan(b(), dir).connected);
}

TEST_F(MirrorTest, ARunWithoutAMirrorFolderFailsAndCopiesNothing) {
    write(b() / "2023/07/a.jpg", "a");
    store->save([](Settings& s) { s.mirrorDir.clear(); });
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Choose the mirror folder first.");
    auto status = mirror_status(*store);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "Choose the mirror folder first.");
    store->save([](Settings& s) { s.downloadDir.clear(); });
    EXPECT_EQ(mirror_status(*store).error().message, "Choose a backup folder first.");
    EXPECT_EQ(tree(m()), std::vector<std::string>{});
}

TEST_F(MirrorTest, ACompletedRunIsRecordedInUtc) {
    write(b() / "2023/07/a.jpg", "a");
    fs::create_directories(m() / "2023/07/b.jpg"); // a folder where a copy should go
    write(b() / "2023/07/b.jpg", "b");
    auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (json{{"bytes", 1}, {"copied", 1}, {"failed", 1}, {"skipped", 0}}));
    const auto lines = log_tails();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Mirror: failed 2023/07/b.jpg (")) << lines[0];
    const Settings s = store->get();
    EXPECT_TRUE(std::regex_match(s.lastMirrorAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << s.lastMirrorAt;
    EXPECT_EQ(s.lastMirrorCopied, 1u);
    EXPECT_EQ(s.lastMirrorFailed, 1u);
    EXPECT_NE(testing::slurp(config.path() / "settings.json").find("\"lastMirrorFailed\": 1"),
              std::string::npos);
}

TEST_F(MirrorTest, RecordTakesOnlyNonNegativeIntegers) {
    struct Case {
        json result;
        std::uint64_t copied, failed;
    };
    const Case cases[] = {
        {{{"copied", 4}, {"failed", 2}}, 4, 2},
        {{{"copied", -1}, {"failed", "2"}}, 0, 0},
        {{{"copied", 1.5}}, 0, 0},
        {json::array(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.dump());
        store->save([](Settings& s) { s.lastMirrorCopied = s.lastMirrorFailed = 9; });
        ASSERT_TRUE(record_mirror_result(*store, c.result));
        EXPECT_EQ(store->get().lastMirrorCopied, c.copied);
        EXPECT_EQ(store->get().lastMirrorFailed, c.failed);
        EXPECT_FALSE(store->get().lastMirrorAt.empty());
    }
}

TEST_F(MirrorTest, AStoppedRunSaysSoAndRecordsNothing) {
    for (int i = 0; i < 5; ++i)
        write(b() / ("2023/07/" + std::to_string(i) + ".jpg"), "x");
    store->save([](Settings& s) {
        s.lastMirrorAt = "2020-01-01T00:00:00Z";
        s.lastMirrorCopied = 7;
    });
    const std::string saved = testing::slurp(config.path() / "settings.json");
    job.paused = true;
    Result<json> result = json(nullptr);
    std::thread runner([&] { result = run(); });
    // Paused, the run waits in its walk of the backup: nothing is listed or copied meanwhile.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(job.total.load(), 0u);
    EXPECT_EQ(job.done.load(), 0u);
    job.paused = false;
    job.stop = true;
    runner.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (json{{"bytes", 0}, {"copied", 0}, {"failed", 0}, {"skipped", 0}, {"stopped", true}}));
    EXPECT_EQ(store->get().lastMirrorAt, "2020-01-01T00:00:00Z");
    EXPECT_EQ(store->get().lastMirrorCopied, 7u);
    EXPECT_EQ(testing::slurp(config.path() / "settings.json"), saved);
}

// A stop that comes while a large file is being copied ends that copy between two pieces: no part
// file stays, it is no failure, and the run says it stopped with nothing copied.
TEST_F(MirrorTest, AStopDuringTheCopyOfALargeFileEndsItBetweenPieces) {
    write(b() / "2023/07/big.mp4", std::string(3 * kCopyPiece + 10, 'v'));
    MirrorStandIns stand_ins;
    stand_ins.fat_volume = false;
    stand_ins.before_copy = [&](const std::string&) { job.stop = true; };
    const Result<json> result = run_mirror(job, b(), *store, stand_ins);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, (json{{"bytes", 0}, {"copied", 0}, {"failed", 0}, {"skipped", 0}, {"stopped", true}}));
    EXPECT_FALSE(fs::exists(m() / "2023/07/big.mp4"));
    EXPECT_FALSE(fs::exists(m() / "2023/07/big.mp4.part"));
    EXPECT_TRUE(log_tails().empty());
}

// A drive that does not tell upper from lower case makes "X/p.jpg" and "x/p.jpg" one file: the second
// name is a failure, never a copy over the first, and so it stays from one run to the next. A drive
// that tells case apart holds both.
TEST_F(MirrorTest, TwoNamesThatFindOneFileOnTheMirrorAreOneFailure) {
    for (const bool folding : {true, false}) {
        SCOPED_TRACE(folding ? "a drive that ignores case" : "a drive that tells case apart");
        folds_case = folding;
        fs::remove_all(b());
        fs::remove_all(m());
        fs::create_directories(m());
        write(b() / "x/p.jpg", "lower");
        write(b() / "X/p.jpg", "UPPER");
        std::string kept;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            auto result = run();
            ASSERT_TRUE(result);
            const auto lines = log_tails();
            if (!folding) {
                EXPECT_EQ((*result)["failed"], 0);
                EXPECT_EQ((*result)[round == 0 ? "copied" : "skipped"], 2);
                EXPECT_EQ(lines, std::vector<std::string>{});
                EXPECT_EQ(snapshot(m()), (std::vector<std::string>{"X/p.jpg=UPPER", "x/p.jpg=lower"}));
                continue;
            }
            EXPECT_EQ((*result)["failed"], 1);
            EXPECT_EQ((*result)["copied"].get<int>() + (*result)["skipped"].get<int>(), 1);
            EXPECT_EQ((*result)["copied"], round == 0 ? 1 : 0);
            ASSERT_EQ(lines.size(), 1u);
            const bool upper_failed = lines[0].starts_with("Mirror: failed X/p.jpg (");
            EXPECT_TRUE(upper_failed || lines[0].starts_with("Mirror: failed x/p.jpg (")) << lines[0];
            EXPECT_NE(lines[0].find(std::string("the second drive already holds ") +
                                    (upper_failed ? "x" : "X") +
                                    ", a name that differs only by upper or lower case"),
                      std::string::npos)
                << lines[0];
            const auto copies = snapshot(m());
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(copies[0], upper_failed ? "x/p.jpg=lower" : "X/p.jpg=UPPER");
            if (round == 1) {
                EXPECT_EQ(copies[0], kept);
            }
            kept = copies[0];
        }
    }
}

// Names that differ only by case, in the backup and on the mirror. On a drive that ignores case,
// "P.jpg" reaches the file "p.jpg", and a rename to it would replace that copy (or a copy left on the
// mirror after its file left the backup): the copy of one never takes the place of the other's file,
// whatever run made it and in whatever order the backup lists them. On a drive that tells case apart
// every name gets its own copy, so that the mirror holds every file of the backup.
TEST_F(MirrorTest, NamesThatDifferOnlyByCaseNeverTakeEachOthersPlace) {
    struct File {
        const char* rel;
        const char* content;
    };
    struct Outcome {
        int copied, skipped, failed;
        std::vector<std::string> failures; // the log lines, sorted
    };
    struct Case {
        const char* name;
        std::vector<File> backup;
        std::vector<File> mirror; // copies made before, with their backup file's time
        Outcome folding;          // on a drive that ignores case
        Outcome telling;          // on a drive that tells case apart
    };
    const std::string clash = ", a name that differs only by upper or lower case)";
    const Case cases[] = {
        {"an earlier run's copy, the other name new in the backup",
         {{"2023/07/p.jpg", "lower"}, {"2023/07/P.jpg", "UPPER!"}},
         {{"2023/07/p.jpg", "lower"}},
         {0, 1, 1, {"Mirror: failed 2023/07/P.jpg (the second drive already holds 2023/07/p.jpg" + clash}},
         {1, 1, 0, {}}},
        {"a copy left on the mirror after its file left the backup",
         {{"2023/07/p.jpg", "lower"}},
         {{"2023/07/P.JPG", "only on the mirror"}},
         {0, 0, 1, {"Mirror: failed 2023/07/p.jpg (the second drive already holds 2023/07/P.JPG" + clash}},
         {1, 0, 0, {}}},
        {"a folder of the other case already on the mirror",
         {{"Vacances/p.jpg", "upper folder"}},
         {{"vacances/q.jpg", "lower folder"}},
         {0, 0, 1, {"Mirror: failed Vacances/p.jpg (the second drive already holds vacances" + clash}},
         {1, 0, 0, {}}},
        {"accented capitals",
         {{"2023/07/\xc3\x89t\xc3\xa9.jpg", "upper"}}, // Été.jpg
         {{"2023/07/\xc3\xa9t\xc3\xa9.jpg", "lower"}}, // été.jpg
         {0,
          0,
          1,
          {"Mirror: failed 2023/07/\xc3\x89t\xc3\xa9.jpg (the second drive already holds "
           "2023/07/\xc3\xa9t\xc3\xa9.jpg" +
           clash}},
         {1, 0, 0, {}}},
        {"both names held already, made on a drive that tells case apart",
         {{"2023/07/p.jpg", "lower"}, {"2023/07/P.jpg", "UPPER!"}},
         {{"2023/07/p.jpg", "lower"}, {"2023/07/P.jpg", "UPPER!"}},
         {0, 2, 0, {}},
         {0, 2, 0, {}}},
        {"invalid UTF-8 names are not one name",
         {{"2023/07/\xff.jpg", "ff"}, {"2023/07/\xfe.jpg", "fe"}},
         {},
         {2, 0, 0, {}},
         {2, 0, 0, {}}},
    };
    for (const bool folding : {true, false}) {
        folds_case = folding;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (folding ? ", a drive that ignores case" : ", a drive that tells case apart"));
            const Outcome& want = folding ? c.folding : c.telling;
            fs::remove_all(b());
            fs::remove_all(m());
            fs::create_directories(b());
            fs::create_directories(m());
            for (const auto& f : c.backup) {
                write(b() / f.rel, f.content);
                set_time(b() / f.rel, 0);
            }
            for (const auto& f : c.mirror) {
                write(m() / f.rel, f.content);
                set_time(m() / f.rel, 0);
            }
            const auto before = snapshot(m());
            auto result = run();
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ((*result)["copied"], want.copied);
            EXPECT_EQ((*result)["skipped"], want.skipped);
            EXPECT_EQ((*result)["failed"], want.failed);
            auto lines = log_tails();
            std::sort(lines.begin(), lines.end());
            EXPECT_EQ(lines, want.failures);
            // What the mirror held is still there, unchanged; only the copies of this run were added,
            // each with its backup file's content.
            auto after = snapshot(m());
            for (const auto& entry : before)
                EXPECT_NE(std::find(after.begin(), after.end(), entry), after.end()) << entry;
            EXPECT_EQ(after.size(), before.size() + static_cast<std::size_t>(want.copied));
            if (!folding) {
                for (const auto& f : c.backup)
                    EXPECT_EQ(testing::slurp(m() / f.rel), f.content) << f.rel;
                EXPECT_EQ(mirror_status_scan(b(), m().string()).up_to_date, c.backup.size());
            }
        }
    }
}

// The first bytes of a file.
std::string head(const fs::path& file, std::size_t n) {
    std::string all = testing::slurp(file);
    return all.substr(0, std::min(n, all.size()));
}

// Within one run and one folder, on a drive that ignores case, whichever name the backup lists first
// is copied and the other one fails, whether the first one's copy is still a part file of the same
// batch or already in place (a file of 64 MiB fills a batch on its own). A drive that tells case apart
// gets both.
TEST_F(MirrorTest, TwoNamesOfOneFolderInOneRunGiveOneCopy) {
    for (const bool folding : {true, false})
        for (const std::uintmax_t size : {std::uintmax_t{5}, std::uintmax_t{64} << 20}) {
            SCOPED_TRACE(::testing::PrintToString(size) + (folding ? ", a drive that ignores case" : ""));
            folds_case = folding;
            fs::remove_all(b());
            fs::remove_all(m());
            fs::create_directories(m());
            write(b() / "2023/07/IMG_1.JPG", "upper");
            write(b() / "2023/07/img_1.jpg", "lower");
            fs::resize_file(b() / "2023/07/IMG_1.JPG", size); // sparse
            fs::resize_file(b() / "2023/07/img_1.jpg", size);
            auto result = run();
            ASSERT_TRUE(result);
            const auto lines = log_tails();
            if (!folding) {
                EXPECT_EQ((*result)["failed"], 0);
                EXPECT_EQ((*result)["copied"], 2);
                EXPECT_EQ(lines, std::vector<std::string>{});
                EXPECT_EQ(head(m() / "2023/07/IMG_1.JPG", 5), "upper");
                EXPECT_EQ(head(m() / "2023/07/img_1.jpg", 5), "lower");
                EXPECT_EQ(tree(m()), (std::vector<std::string>{"2023/07/IMG_1.JPG", "2023/07/img_1.jpg"}));
                continue;
            }
            EXPECT_EQ((*result)["failed"], 1);
            EXPECT_EQ((*result)["copied"], 1);
            EXPECT_EQ(lines.size(), 1u);
            if (lines.size() != 1)
                continue;
            const bool upper_failed = lines[0].starts_with("Mirror: failed 2023/07/IMG_1.JPG (");
            EXPECT_NE(lines[0].find("a name that differs only by upper or lower case"), std::string::npos)
                << lines[0];
            const std::string kept = upper_failed ? "img_1.jpg" : "IMG_1.JPG";
            EXPECT_EQ(head(m() / "2023/07" / kept, 5), upper_failed ? "lower" : "upper");
            EXPECT_EQ(tree(m()), std::vector<std::string>{"2023/07/" + kept}); // no part file left
        }
}

// A real drive that ignores case, where the machine has one (root, a kernel whose tmpfs folds case):
// the drive's own lookup finds the other name, and the second name fails without replacing the first's
// copy, run after run; names that differ otherwise are copied.
TEST_F(MirrorTest, ADriveThatIgnoresCaseKeepsTheFirstNamesCopy) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::string dir = m().string();
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "casefold") != 0)
        GTEST_SKIP() << "no tmpfs that folds case here: " << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { (void)::umount2(dir.c_str(), MNT_DETACH); }
    } drive_mount{dir};
    // The folders of such a tmpfs fold case once marked so (while empty); the marks are inherited.
    const auto folds = [&] {
        write(m() / "probe", "x");
        const bool found = fs::exists(m() / "PROBE");
        fs::remove(m() / "probe");
        return found;
    };
    if (!folds()) {
        constexpr unsigned long kGetFlags = _IOR('f', 1, long);
        constexpr unsigned long kSetFlags = _IOW('f', 2, long);
        constexpr long kCaseFold = 0x40000000;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        long flags = 0;
        const bool marked = fd >= 0 && ::ioctl(fd, kGetFlags, &flags) == 0 &&
                            (flags |= kCaseFold, ::ioctl(fd, kSetFlags, &flags) == 0);
        if (fd >= 0)
            ::close(fd);
        if (!marked || !folds())
            GTEST_SKIP() << "this tmpfs does not fold case";
    }
    write(b() / "2023/07/IMG_1.JPG", "upper");
    write(b() / "2023/07/img_1.jpg", "lower");
    write(b() / "2023/07/img_2.jpg", "two");
    std::string kept;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto result = run();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ((*result)["failed"], 1);
        EXPECT_EQ((*result)["copied"], round == 0 ? 2 : 0);
        EXPECT_EQ((*result)["skipped"], round == 0 ? 0 : 2);
        const auto lines = log_tails();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("a name that differs only by upper or lower case"), std::string::npos)
            << lines[0];
        const auto copies = snapshot(m());
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_TRUE(copies[0] == "2023/07/IMG_1.JPG=upper" || copies[0] == "2023/07/img_1.jpg=lower")
            << copies[0];
        EXPECT_EQ(copies[1], "2023/07/img_2.jpg=two");
        if (round == 1) {
            EXPECT_EQ(copies[0], kept);
        }
        kept = copies[0];
    }
}

// Links below the mirror folder are never followed: the file whose folder, copy or part file is a
// link fails with one log line, the link stays as it is, nothing outside the mirror folder is
// written, and the run goes on with the next file.
TEST_F(MirrorTest, LinksBelowTheMirrorFolderAreNeverFollowed) {
    const fs::path outside = drive.path() / "elsewhere";
    struct Case {
        const char* name;
        const char* folders; // made on the mirror first
        const char* link;    // below the mirror folder
        fs::path target;
    };
    const Case cases[] = {
        {"a year folder linked to a folder outside", "", "2021", outside},
        {"a month folder linked to a folder outside", "2021", "2021/07", outside},
        {"the copy linked to a file outside", "2021/07", "2021/07/a.jpg", outside / "keep.jpg"},
        {"the copy linked to a folder outside", "2021/07", "2021/07/a.jpg", outside},
        {"a dangling link as the year folder", "", "2021", outside / "gone"},
        {"a dangling link as the copy", "2021/07", "2021/07/a.jpg", outside / "made.jpg"},
        {"a dangling link as the part file", "2021/07", "2021/07/a.jpg.part", outside / "made.jpg"},
        {"the part file linked to a file outside", "2021/07", "2021/07/a.jpg.part", outside / "keep.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(b());
        fs::remove_all(m());
        fs::remove_all(outside);
        write(b() / "2021/07/a.jpg", "new a");
        write(b() / "2022/01/b.jpg", "b");
        write(outside / "keep.jpg", "outside");
        fs::create_directories(m() / c.folders);
        fs::create_symlink(c.target, m() / c.link);
        const auto backup_before = snapshot(b());
        const auto outside_before = snapshot(outside);

        auto result = run();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(*result, (json{{"bytes", 1}, {"copied", 1}, {"failed", 1}, {"skipped", 0}}));
        EXPECT_EQ(log_tails(), std::vector<std::string>{"Mirror: failed 2021/07/a.jpg (" +
                                                        (m() / c.link).string() + " is a symbolic link)"});
        EXPECT_EQ(snapshot(outside), outside_before);
        EXPECT_EQ(snapshot(b()), backup_before);
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(m() / c.link, ec), c.target); // still the same link
        EXPECT_EQ(testing::slurp(m() / "2022/01/b.jpg"), "b");
        EXPECT_FALSE(fs::exists(fs::symlink_status(m() / "2021/07/a.jpg.part")) &&
                     !fs::is_symlink(m() / "2021/07/a.jpg.part"));
    }
}

// The mirror folder itself may be a link (the user's choice): it is followed, and the copies land in
// the folder it names.
TEST_F(MirrorTest, TheMirrorFolderMayBeALink) {
    write(b() / "2023/07/a.jpg", "a");
    fs::create_directory_symlink(m(), drive.path() / "chosen");
    store->save([&](Settings& s) { s.mirrorDir = (drive.path() / "chosen").string(); });
    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["copied"], 1);
    EXPECT_EQ(testing::slurp(m() / "2023/07/a.jpg"), "a");
    EXPECT_TRUE(fs::is_symlink(drive.path() / "chosen"));
}

TEST_F(MirrorTest, AFat32DriveRefusesFilesOf4GiBAndTheRunGoesOn) {
    write(b() / "2023/07/big.mp4", "");
    fs::resize_file(b() / "2023/07/big.mp4", std::uint64_t{4} << 30); // sparse
    write(b() / "2023/07/a.jpg", "a");
    auto result = run(true);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (json{{"bytes", 1}, {"copied", 1}, {"failed", 1}, {"skipped", 0}}));
    const auto lines = log_tails();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        "Mirror: failed 2023/07/big.mp4 (too large for a FAT32 drive, which takes no file of 4 GB or more)");
    EXPECT_FALSE(fs::exists(m() / "2023/07/big.mp4.part"));
}

TEST_F(MirrorTest, AStalePartFileIsReplacedByTheCopy) {
    write(b() / "2023/07/a.jpg", "fresh");
    write(m() / "2023/07/a.jpg.part", "left by a power cut, longer than the file");
    ASSERT_TRUE(run());
    EXPECT_EQ(testing::slurp(m() / "2023/07/a.jpg"), "fresh");
    EXPECT_FALSE(fs::exists(m() / "2023/07/a.jpg.part"));
}

} // namespace
} // namespace velmora
