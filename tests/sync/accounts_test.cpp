// accounts.json, the token endpoint, get_access_token, sync_info and sync_disconnect.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/time.h"
#include "sync_fixture.h"

namespace velmora {
namespace {

using testing::GoogleStandIn;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::SyncTest;

// 2030-01-01T00:00:00Z
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1893456000)};
// A clock that answers kNow on every call, so each expiry check in get_access_token compares
// against one fixed instant.
WallClock fixed_clock() {
    return [] { return kNow; };
}
// The stored expiry text for kNow plus offset seconds. The optional is dereferenced without a
// check, so only offsets that expiry_text can render may be passed; at(3599), for example, is
// kNow's hour at 59:59.
std::string at(std::int64_t offset) {
    return *expiry_text(kNow, offset);
}

// An account with both tokens but no sub, scope, id token or expiry. Its refresh token "refresh-1"
// is the value the refresh body and the revoke body are later checked against.
Account account(const std::string& email) {
    Account a;
    a.email = email;
    a.accessToken = "old-access";
    a.refreshToken = "refresh-1";
    return a;
}

// Every present field renders as a string and every absent one as null. The keys come in a fixed
// order with a two-space indent, and non-ASCII letters in the email stay unescaped.
TEST(AccountsFile, GoldenTextAndRoundTrip) {
    Account full;
    full.email = "Élodie@example.com";
    full.sub = "1234";
    full.accessToken = "ya29.a";
    full.refreshToken = "1//r";
    full.scope = "openid email";
    full.idToken = "h.p.s";
    full.accessTokenExpiresAt = "2030-01-01T01:00:00+00:00";
    Account bare;
    bare.email = "b@example.com";
    const std::string text = render_accounts({full, bare});
    EXPECT_EQ(text, R"([
  {
    "email": "Élodie@example.com",
    "sub": "1234",
    "accessToken": "ya29.a",
    "refreshToken": "1//r",
    "scope": "openid email",
    "idToken": "h.p.s",
    "accessTokenExpiresAt": "2030-01-01T01:00:00+00:00"
  },
  {
    "email": "b@example.com",
    "sub": null,
    "accessToken": null,
    "refreshToken": null,
    "scope": null,
    "idToken": null,
    "accessTokenExpiresAt": null
  }
])");
    // An empty list renders as two brackets with no line break inside.
    EXPECT_EQ(render_accounts({}), "[]");
    auto back = decode_accounts(text);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->size(), 2u);
    // Decoding the golden text and rendering it again must give the very same bytes, so no field
    // is lost or reordered.
    EXPECT_EQ(render_accounts(*back), text);
}

// A missing email decodes to an empty string and an unknown key is skipped, while a null email or
// a wrongly typed field fails the whole file.
TEST(AccountsFile, DecodingRules) {
    auto missing_email = decode_accounts(R"([{"scope":"x","unknown":1}])");
    ASSERT_TRUE(missing_email);
    EXPECT_EQ((*missing_email)[0].email, "");
    EXPECT_EQ((*missing_email)[0].scope, "x");
    // Each of these fails: empty input, a top-level object, trailing text, a null email, a
    // repeated key, a number for a string field, a non-object entry, and a UTF-8 byte-order mark
    // before the array.
    for (const char* bad : {"", "{}", "[] x", R"([{"email":null}])", R"([{"email":"a","email":"b"}])",
                            R"([{"email":"a","scope":3}])", R"(["a"])", "\xEF\xBB\xBF[]"})
        EXPECT_FALSE(decode_accounts(bad)) << bad;
}

// The time is always shown in UTC with a +00:00 suffix, and a fraction appears only when nonzero.
// 250 ms gives .250 and 1 µs gives .000001.
TEST(AccountsFile, ExpiryTexts) {
    EXPECT_EQ(at(3599), "2030-01-01T00:59:59+00:00");
    EXPECT_EQ(*expiry_text(kNow + std::chrono::milliseconds(250), 1), "2030-01-01T00:00:01.250+00:00");
    EXPECT_EQ(*expiry_text(kNow + std::chrono::microseconds(1), 0), "2030-01-01T00:00:00.000001+00:00");
    EXPECT_EQ(at(-10), "2029-12-31T23:59:50+00:00");
    // An offset too large to add to kNow gives nullopt instead of a wrapped time. This holds both
    // for int64 max and for about 10,000 years (400×365×86400×25 seconds).
    EXPECT_EQ(expiry_text(kNow, std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(expiry_text(kNow, 400LL * 365 * 86400 * 25), std::nullopt);
    // A hugely negative offset does not give nullopt: it renders as the epoch's text.
    EXPECT_EQ(*expiry_text(kNow, std::numeric_limits<std::int64_t>::min() + 5), "1970-01-01T00:00:00+00:00");
}

// A file that fails to parse loads as no accounts without an error. The first save renames it
// aside, then writes the new list with mode 0600.
TEST_F(SyncTest, BadAccountsFileIsMovedAsideBeforeTheFirstSave) {
    std::filesystem::create_directories(root.path() / "data");
    spit(data_path("accounts.json"), "[{\"email\": tru");
    EXPECT_TRUE(load_accounts().empty());
    ASSERT_TRUE(save_accounts({account("a@example.com")}));
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() / "data")) {
        // rfind at position 0 is a prefix test: it counts the renamed copies whose names start
        // with accounts.json.bad-.
        if (entry.path().filename().string().rfind("accounts.json.bad-", 0) == 0) {
            ++aside;
            EXPECT_EQ(slurp(entry.path()), "[{\"email\": tru");
        }
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(load_accounts().size(), 1u);
    EXPECT_EQ(mode_of(data_path("accounts.json")), 0600u);
}

// The refresh margin is 60 seconds. An expiry 61 s past the clock is used as is with no request,
// but one exactly 60 s past triggers a refresh.
TEST_F(SyncTest, TokenIsReusedAfter61SecondsAndRefreshedAt60) {
    use_client();
    set_account("a@example.com");
    Account a = account("a@example.com");
    a.accessTokenExpiresAt = at(61);
    ASSERT_TRUE(save_accounts({a}));
    auto reused = get_access_token(*app->sync, *app->store, fixed_clock());
    ASSERT_TRUE(reused) << reused.error().message;
    EXPECT_EQ(reused->token, "old-access");
    EXPECT_TRUE(google.tokens().empty());

    a.accessTokenExpiresAt = at(60);
    ASSERT_TRUE(save_accounts({a}));
    // The answer's access token, scope and expires_in are stored, and expires_in 3599 becomes
    // at(3599). The refresh_token it carries is not kept.
    google.script_tokens({{200, R"({"access_token":"new-access","expires_in":3599,"refresh_token":"other",
                                    "scope":"photospicker openid"})"}});
    auto refreshed = get_access_token(*app->sync, *app->store, fixed_clock());
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(refreshed->token, "new-access");
    // The token comes with two transfer settings: downloads never follow redirects and time out
    // after 30 minutes, while API calls time out after 30 s.
    EXPECT_FALSE(refreshed->download.follow_redirects);
    EXPECT_EQ(refreshed->download.timeout, std::chrono::seconds(1800));
    EXPECT_EQ(refreshed->api.timeout, std::chrono::seconds(30));
    const auto sent = google.tokens();
    ASSERT_EQ(sent.size(), 1u);
    // The form body carries the client id and secret from the file use_client installs, plus the
    // stored refresh token.
    EXPECT_EQ(sent[0].body, "client_id=cid.apps.example&refresh_token=refresh-1&grant_type=refresh_token&"
                            "client_secret=s3cret");
    EXPECT_EQ(sent[0].content_type, "application/x-www-form-urlencoded");
    const auto stored = load_accounts();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].accessToken, "new-access");
    EXPECT_EQ(stored[0].refreshToken, "refresh-1"); // a new refresh token in the answer is ignored
    EXPECT_EQ(stored[0].scope, "photospicker openid");
    EXPECT_EQ(stored[0].accessTokenExpiresAt, at(3599));
}

TEST_F(SyncTest, StoredTokenRulesAndRefreshAnswers) {
    use_client();
    set_account("A@Example.com");
    struct Case {
        const char* name;
        std::optional<std::string> access, expiry;
        GoogleStandIn::Answer answer;
        std::string token_or_error;
        std::optional<std::string> stored_expiry;
        size_t requests;
    };
    // A missing or unparsable expiry counts as valid, so the stored token is used with no request.
    // A missing access token always refreshes. A missing expires_in keeps the old expiry, an
    // overflowing one stores none, and a negative one stores a past time.
    const std::vector<Case> cases = {
        {"no expiry: used", "stored", std::nullopt, {}, "stored", std::nullopt, 0},
        {"expiry not a time: used", "stored", "soon", {}, "stored", "soon", 0},
        {"no access token: refreshed",
         std::nullopt,
         std::nullopt,
         {200, R"({"access_token":"n"})"},
         "n",
         std::nullopt,
         1},
        {"no expires_in keeps the past expiry",
         "s",
         at(-5),
         {200, R"({"access_token":"n"})"},
         "n",
         at(-5),
         1},
        {"huge expires_in: no expiry",
         "s",
         at(0),
         {200, R"({"access_token":"n","expires_in":9223372036854775807})"},
         "n",
         std::nullopt,
         1},
        {"negative expires_in: past",
         "s",
         at(0),
         {200, R"({"access_token":"n","expires_in":-30})"},
         "n",
         at(-30),
         1},
        {"invalid_grant",
         "s",
         at(0),
         {400, R"({"error":"invalid_grant","error_description":"Bad"})"},
         "Google session expired or revoked (in Testing mode, Google limits it to 7 days). Disconnect, then "
         "reconnect the account.",
         at(0),
         1},
        {"500", "s", at(0), {500, "oops", "text/plain"}, "HTTP 500 Internal Server Error: oops", at(0), 1},
        {"no access_token", "s", at(0), {200, R"({"expires_in":5})"}, "Access token missing", at(0), 1},
        {"not JSON", "s", at(0), {200, "<html>", "text/html"}, "!", at(0), 1},
        {"float expires_in", "s", at(0), {200, R"({"access_token":"n","expires_in":1.5})"}, "!", at(0), 1},
    };
    // Each case rewrites the file with the target account plus one other, scripts a single answer,
    // and counts only the requests this case made.
    for (const auto& c : cases) {
        Account a;
        a.email = "a@example.com";
        a.accessToken = c.access;
        a.refreshToken = "r";
        a.accessTokenExpiresAt = c.expiry;
        ASSERT_TRUE(save_accounts({a, account("other@example.com")}));
        const std::string before = slurp(data_path("accounts.json"));
        const size_t requests_before = google.tokens().size();
        google.script_tokens({c.answer});
        auto got = get_access_token(*app->sync, *app->store, fixed_clock());
        EXPECT_EQ(google.tokens().size() - requests_before, c.requests) << c.name;
        const auto stored = load_accounts();
        ASSERT_EQ(stored.size(), 2u) << c.name; // an error never drops an account
        // "!" marks a case that must fail with any message; the file must stay byte-identical.
        if (c.token_or_error == "!") {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(slurp(data_path("accounts.json")), before) << c.name;
        } else if (got) {
            EXPECT_EQ(got->token, c.token_or_error) << c.name;
            EXPECT_EQ(stored[0].accessTokenExpiresAt, c.stored_expiry) << c.name;
        } else {
            EXPECT_EQ(got.error().message, c.token_or_error) << c.name;
            EXPECT_EQ(slurp(data_path("accounts.json")), before) << c.name;
        }
    }
}

// The checks run in a fixed order: a client file first, then a chosen account, then that account
// being listed, then a refresh token. Each error names the next step the user must take.
TEST_F(SyncTest, AccessTokenNeedsClientAccountAndRefreshToken) {
    auto no_client = get_access_token(*app->sync, *app->store);
    EXPECT_EQ(no_client.error().message, "First choose the Google credentials file (JSON).");
    use_client();
    EXPECT_EQ(get_access_token(*app->sync, *app->store).error().message, "First connect a Google account.");
    set_account("ghost@example.com");
    EXPECT_EQ(get_access_token(*app->sync, *app->store).error().message,
              "Account ghost@example.com not found: connect it.");
    Account a = account("ghost@example.com");
    a.accessToken.reset();
    a.refreshToken.reset();
    ASSERT_TRUE(save_accounts({a}));
    EXPECT_EQ(get_access_token(*app->sync, *app->store).error().message,
              "Refresh token missing. Reconnect the account.");
}

TEST_F(SyncTest, InfoAnswersAccountsAndAdoptsTheClientFile) {
    // A fresh parse on each call, because the answer depends on the accounts file and the settings
    // as they stand at that moment.
    auto info = [&] { return json::parse(call("sync_info").text); };
    // With nothing set up, the keys come in this order with empty or default values, and
    // chainSessions is true.
    EXPECT_EQ(call("sync_info").text,
              R"({"clientSecretPath":"","clientError":null,"accounts":[],"account":"",)"
              R"("chainSessions":true,"scopeMissing":false})");
    json answer;

    std::filesystem::create_directories(root.path() / "data");
    // An empty, non-array or trailing-text accounts file answers an empty list and no account
    // instead of an error.
    for (const char* text : {"", "{}", "[] trailing"}) {
        spit(data_path("accounts.json"), text);
        EXPECT_EQ(info()["accounts"], json::array()) << text;
        EXPECT_EQ(info()["account"], "") << text;
    }

    Account first = account("first@example.com");
    first.scope = "openid email";
    Account second = account("Second@Example.com");
    second.scope = "https://www.googleapis.com/auth/photospicker.mediaitems.readonly";
    ASSERT_TRUE(save_accounts({first, second}));
    // The chosen account is echoed as written in the settings, not in the stored spelling. Its
    // full picker scope makes scopeMissing false.
    set_account("second@example.COM");
    answer = info();
    EXPECT_EQ(answer["accounts"], json::parse(R"(["first@example.com","Second@Example.com"])"));
    EXPECT_EQ(answer["account"], "second@example.COM");
    EXPECT_EQ(answer["scopeMissing"], false);
    // An unlisted choice answers the first listed account, whose scope lacks the picker scope,
    // hence scopeMissing true. The saved setting itself is left as it was.
    set_account("nobody@example.com");
    answer = info();
    EXPECT_EQ(answer["account"], "first@example.com");
    EXPECT_EQ(answer["scopeMissing"], true);
    EXPECT_EQ(app->store->get().account, "nobody@example.com");

    // A client file outside the data folder is adopted; once deleted, the copy is pointed to.
    const auto outside = root.path() / "mine.json";
    spit(outside, google.client_file());
    ASSERT_TRUE(app->store->save([&](Settings& s) { s.clientSecretPath = outside.string(); }));
    answer = info();
    EXPECT_EQ(answer["clientSecretPath"], data_path("client_secret.json").string());
    EXPECT_EQ(answer["clientError"], nullptr);
    std::filesystem::remove(outside);
    // The outside path is set again after the file was deleted. The earlier copy in the data
    // folder is still answered, and there is no client error.
    ASSERT_TRUE(app->store->save([&](Settings& s) { s.clientSecretPath = outside.string(); }));
    EXPECT_EQ(info()["clientSecretPath"], data_path("client_secret.json").string());

    // A whitespace-only path is echoed unchanged but counts as no client file.
    ASSERT_TRUE(app->store->save([&](Settings& s) { s.clientSecretPath = "   "; }));
    answer = info();
    EXPECT_EQ(answer["clientSecretPath"], "   ");
    EXPECT_EQ(answer["clientError"], "First choose the Google credentials file (JSON).");
}

// The revoke sends the refresh token when there is one, and otherwise the access token. Each
// disconnected account leaves the list.
TEST_F(SyncTest, DisconnectRevokesAndClearsTheSession) {
    Account a = account("a@example.com");
    Account b = account("b@example.com");
    b.refreshToken.reset();
    Account c = account("c@example.com");
    c.accessToken.reset();
    c.refreshToken.reset();
    ASSERT_TRUE(save_accounts({a, b, c}));
    ASSERT_TRUE(app->store->save([](Settings& s) {
        s.account = "A@example.com";
        s.lastSessionId = "sess";
        s.lastPageToken = "page";
    }));
    // The email matches in any case. Because it is the chosen account, the account, the session id
    // and the page token in the settings are all cleared.
    ASSERT_TRUE(sync_disconnect(*app->sync, *app->store, "a@EXAMPLE.com"));
    ASSERT_EQ(google.revokes().size(), 1u);
    EXPECT_EQ(google.revokes()[0].body, "token=refresh-1");
    Settings s = app->store->get();
    EXPECT_EQ(s.account, "");
    EXPECT_EQ(s.lastSessionId, "");
    EXPECT_EQ(s.lastPageToken, "");

    ASSERT_TRUE(sync_disconnect(*app->sync, *app->store, "b@example.com"));
    EXPECT_EQ(google.revokes()[1].body, "token=old-access");
    // An account with no token at all sends no revoke request, yet it is still removed.
    ASSERT_TRUE(sync_disconnect(*app->sync, *app->store, "c@example.com"));
    EXPECT_EQ(google.revokes().size(), 2u);
    EXPECT_TRUE(load_accounts().empty());

    // Not listed: nothing written to accounts.json, the settings saved and cleared when they named it.
    ASSERT_TRUE(save_accounts({account("d@example.com")}));
    const std::string before = slurp(data_path("accounts.json"));
    // An unlisted account still succeeds and sends no revoke.
    set_account("ghost@example.com");
    ASSERT_TRUE(sync_disconnect(*app->sync, *app->store, "ghost@example.com"));
    EXPECT_EQ(slurp(data_path("accounts.json")), before);
    EXPECT_EQ(app->store->get().account, "");
    EXPECT_EQ(google.revokes().size(), 2u);
}

} // namespace
} // namespace velmora
