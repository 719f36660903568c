#include "platform/linux/single_instance.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/linux/run.h"
#include "support/test_support.h"

namespace velmora {
namespace {

TEST(SingleInstance, LaunchRequestRoundTrips) {
    LaunchRequest request{{"/usr/bin/velmora", "--startup", "caf\xc3\xa9"}, "/home/u"};
    auto decoded = decode_launch(encode_launch(request));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->args, request.args);
    EXPECT_EQ(decoded->cwd, "/home/u");
    for (const char* bad : {"", "{}", R"({"args":"x"})", R"({"args":[1]})", "[]"})
        EXPECT_FALSE(decode_launch(bad)) << bad;
    // An argument that is not valid UTF-8 is carried, replaced, rather than refused.
    EXPECT_TRUE(decode_launch(encode_launch(LaunchRequest{{"\xff--startup"}, ""})));
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
    testing::TempDir root;
    auto first = InstanceGuard::acquire(root.path(), LaunchRequest{{"velmora"}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(*first);
    std::vector<LaunchRequest> received;
    (*first)->listen([&](LaunchRequest r) { received.push_back(std::move(r)); });

    std::atomic<bool> done{false};
    bool handed_over = false;
    std::string error;
    std::thread second([&] {
        auto handed = InstanceGuard::acquire(root.path(), LaunchRequest{{"velmora", "--startup"}, "/tmp"});
        if (handed)
            handed_over = *handed == nullptr; // no guard: the request went to the first instance
        else
            error = handed.error().message;
        done = true;
    });
    while (!done)
        g_main_context_iteration(nullptr, FALSE);
    second.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(handed_over);
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].args, (std::vector<std::string>{"velmora", "--startup"}));
    EXPECT_EQ(received[0].cwd, "/tmp");
}

TEST(SingleInstance, AProgramStartedByAnUpdateWaitsForTheLock) {
    testing::TempDir root;
    auto first = InstanceGuard::acquire(root.path(), LaunchRequest{{"velmora"}, "/"});
    ASSERT_TRUE(first && *first);
    // The old program ends a moment later; the new one takes over instead of handing its arguments on.
    std::thread ending([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first->reset();
    });
    auto next = InstanceGuard::acquire(root.path(), LaunchRequest{{"velmora", "--after-update"}, "/"},
                                       testing::kHangLimit);
    ending.join();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(*next);
}

// Started again at once after closing: the old instance has closed its socket but still holds the
// lock for a moment. The new start takes the lock once it is free instead of failing.
TEST(SingleInstance, AStartMeetingAnEndingInstanceBecomesTheInstance) {
    testing::TempDir root;
    {
        auto earlier = InstanceGuard::acquire(root.path(), LaunchRequest{});
        ASSERT_TRUE(earlier && *earlier);
    } // its socket file stays behind, nobody listening on it
    ASSERT_TRUE(std::filesystem::exists(root / "velmora2.sock"));
    // The ending instance: the lock held, no listener.
    int holder = ::open((root / "velmora2.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    std::atomic<bool> starting{false};
    std::thread ending([&] {
        while (!starting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(holder);
    });
    starting = true;
    auto next = InstanceGuard::acquire(root.path(), LaunchRequest{{"velmora"}, "/"});
    ending.join();
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE(*next);
    // It answers later launches on a fresh socket.
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root / "velmora2.sock").string();
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
    ::close(client);
}

TEST(SingleInstance, AStaleSocketFromACrashIsReplaced) {
    testing::TempDir root;
    {
        auto first = InstanceGuard::acquire(root.path(), LaunchRequest{});
        ASSERT_TRUE(first && *first);
    } // the lock is released but the socket file stays, as after a crash
    EXPECT_TRUE(std::filesystem::exists(root / "velmora2.sock"));
    auto again = InstanceGuard::acquire(root.path(), LaunchRequest{});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(*again);
}

TEST(SingleInstance, FallbackFolderIsPrivate) {
    testing::TempDir root;
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    testing::ScopedEnv tmp("TMPDIR", root.path().string());
    auto folder = instance_folder();
    // GLib reads TMPDIR once per process; only check the rule on whatever folder it chose.
    ASSERT_TRUE(folder) << folder.error().message;
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST(SingleInstance, LoginStartIsExactlyTheFlag) {
    EXPECT_TRUE(is_login_start({"velmora", "--other", "--startup"}));
    EXPECT_FALSE(is_login_start({"velmora"}));
    EXPECT_FALSE(is_login_start({"velmora", "--STARTUP"}));
    EXPECT_FALSE(is_login_start({"velmora", "--startup=1"}));
    EXPECT_FALSE(is_login_start({"velmora", " --startup"}));
}

} // namespace
} // namespace velmora
