// A sync run with the program's own access tokens: get_access_token against the sign-in stand-in,
// the Photos Picker and media hosts against the picker stand-in, both on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>

#include "support/picker_stand_in.h"
#include "sync/run.h"
#include "sync/status.h"
#include "sync_fixture.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

struct RunTokenTest : SyncTest {
    PickerStandIn picker;
    SyncDeps deps;

    void SetUp() override {
        SyncTest::SetUp();
        picker.start();
        Endpoints ends = google.endpoints();
        ends.picker_base = picker.endpoints().picker_base;
        ends.media_origins = picker.endpoints().media_origins;
        set_endpoints(ends);
        use_client();
        set_account("a@example.com");
        ASSERT_TRUE(app->store->save([&](Settings& s) {
            s.downloadDir = (root.path() / "backup").string();
            s.threads = 1;
            s.chainSessions = false;
        }));
        std::filesystem::create_directories(root.path() / "backup");
        // The real token source; only the waits are skipped.
        deps = sync_deps(app->sync, app->store, [](const std::string&, const std::string&) {}, {}, {});
        deps.sleep = [](milliseconds) {};
        deps.index_file = data_path("sync-index.txt");
    }

    // An account whose access token ends within a minute from now: every use refreshes it.
    void save_account_expiring_in(std::int64_t seconds) {
        Account a;
        a.email = "a@example.com";
        a.accessToken = "stale";
        a.refreshToken = "refresh-1";
        a.accessTokenExpiresAt = expiry_text(std::chrono::system_clock::now(), seconds);
        ASSERT_TRUE(save_accounts({a}));
    }

    std::vector<std::string> authorizations() {
        std::vector<std::string> out;
        for (const auto& seen : picker.requests())
            out.push_back(seen.authorization);
        return out;
    }
};

TEST_F(RunTokenTest, ARunRefreshesAnEndingTokenOnceAndUsesTheNewOneEverywhere) {
    save_account_expiring_in(30);
    google.script_tokens({{200, R"({"access_token":"fresh","expires_in":3599})"}});
    picker.next_session.pages = {"{\"mediaItems\":[" + picker.item("t1", "t1", "t1.jpg") + "]}"};
    picker.serve("/media/t1=d", {{200, "bytes", "image/jpeg"}});

    ASSERT_TRUE(run_sync(deps));
    EXPECT_EQ(slurp(root.path() / "backup" / "2023/05/t1.jpg"), "bytes");
    const auto sent = google.tokens();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find("refresh_token=refresh-1&grant_type=refresh_token"), std::string::npos)
        << sent[0].body;
    const auto used = authorizations();
    ASSERT_GE(used.size(), 5u); // create, poll, list, download, delete
    for (const std::string& header : used)
        EXPECT_EQ(header, "Bearer fresh");
    const auto stored = load_accounts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].accessToken, "fresh");
    EXPECT_EQ(stored[0].refreshToken, "refresh-1");
}

// The refresh token is refused in the middle of a run: the run ends with the sign-in's text, keeps
// the stored session for the next run and deletes nothing at Google; a download that cannot get a
// token fails and is kept for a retry.
TEST_F(RunTokenTest, ATokenRefusedDuringARunEndsItAndKeepsTheSession) {
    save_account_expiring_in(30);
    const GoogleStandIn::Answer ending{200, R"({"access_token":"short","expires_in":30})"};
    const GoogleStandIn::Answer revoked{400, R"({"error":"invalid_grant","error_description":"Bad"})"};
    const std::string revoked_text =
        "Google session expired or revoked (in Testing mode, Google limits it to "
        "7 days). Disconnect, then reconnect the account.";

    // While it waits for the picking: create and first poll, then the refusal.
    picker.next_session.items_set = {false};
    google.script_tokens({ending, ending, revoked});
    const auto ended = run_sync(deps);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, revoked_text);
    EXPECT_EQ(app->store->get().lastSessionId, "s1");
    EXPECT_TRUE(picker.deleted.empty());
    EXPECT_EQ(load_accounts().at(0).refreshToken, "refresh-1");

    // While it downloads: the poll and the list get a token, the download does not.
    picker.sessions["s1"].items_set = {true};
    picker.sessions["s1"].pages = {"{\"mediaItems\":[" + picker.item("t2", "t2", "t2.jpg") + "]}"};
    picker.serve("/media/t2=d", {{200, "bytes", "image/jpeg"}});
    google.script_tokens({ending, ending, revoked});
    const auto finished = run_sync(deps);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(picker.requests_to("/media/").size(), 0u);
    EXPECT_EQ(app->sync->failed.load(), 1u);
    {
        std::lock_guard lock(app->sync->failures_mutex);
        ASSERT_EQ(app->sync->failures.size(), 1u);
        EXPECT_EQ(app->sync->failures[0].id, "t2");
    }
    bool logged = false;
    for (const auto& line : take_pending(*app->sync))
        logged = logged || line.find("Download failed t2.jpg: " + revoked_text) != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "backup" / "2023/05/t2.jpg.part"));
}

} // namespace
} // namespace velmora::testing
