// The loopback sign-in against the Google stand-in, with the test playing the browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <latch>
#include <openssl/evp.h>
#include <thread>

#include "app/commands_sync.h"
#include "support/test_support.h"
#include "sync/sign_in.h"
#include "sync_fixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::GoogleStandIn;
using testing::mode_of;
using testing::slurp;
using testing::SyncTest;

// A status of 0 with an empty body means no HTTP answer came back at all; browse returns this when
// the request fails.
struct Page {
    int status = 0;
    std::string body;
};

// One GET of the browser to the sign-in's listener.
Page browse(int port, const std::string& target) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(40, 0);
    // With a 40-second read timeout, a listener that never answers gives an empty res, and the
    // caller sees status 0.
    auto res = client.Get(target);
    if (!res)
        return {};
    return {res->status, res->body};
}

// The token has three dot-separated parts. Only the middle one, the base64url of the JSON claims,
// depends on the argument; the first and last are fixed text.
std::string id_token(const std::string& payload_json) {
    return "eyJhbGciOiJSUzI1NiJ9." + base64url_encode(payload_json) + ".c2ln";
}

// Returns the raw digest bytes, not hex, so that base64url_encode of it can be compared with the
// S256 code_challenge in the sign-in address.
std::string sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// A sign-in running on a thread of its own; `address` is what the browser was asked to open.
struct Running {
    // Set once by the open_url hook with the address the sign-in would open; start blocks on it
    // before parsing.
    std::promise<std::string> opened;
    // Filled by std::async. Its destructor waits for the sign-in thread, so a Running that goes
    // out of scope blocks until the sign-in ends.
    std::future<Result<std::string>> result;
    std::string address, state, redirect, path;
    int port = 0;

    // Swaps in a hook that records the address instead of opening a browser, runs the sign-in on
    // its own thread, and waits up to kHangLimit for the address. A failed ASSERT returns only
    // from start, leaving the parsed fields empty.
    void start(Sync& sync, Store& store, SignInOptions options = {}) {
        // The hook captures this, so the Running must stay where it is until the sign-in has
        // called the hook.
        options.open_url = [this](const std::string& url) -> Result<void> {
            opened.set_value(url);
            return {};
        };
        result = std::async(std::launch::async,
                            [&sync, &store, options] { return run_loopback_sign_in(sync, store, options); });
        auto future = opened.get_future();
        ASSERT_EQ(future.wait_for(testing::kHangLimit), std::future_status::ready);
        address = future.get();
        // When the address has no '?', find gives npos, and npos + 1 wraps to 0, so the whole
        // address is treated as the query.
        const std::string query = address.substr(address.find('?') + 1);
        state = query_param(query, "state").value_or("");
        redirect = query_param(query, "redirect_uri").value_or("");
        const std::string prefix = "http://127.0.0.1:";
        ASSERT_EQ(redirect.rfind(prefix, 0), 0u);
        port = std::stoi(redirect.substr(prefix.size()));
        path = redirect.substr(redirect.find('/', prefix.size()));
    }
    Page callback(const std::string& query) const { return browse(port, path + "?" + query); }
    Result<std::string> answer() {
        // EXPECT rather than ASSERT because the function returns a value; if the result is still
        // not ready, get() then blocks until the sign-in ends.
        EXPECT_EQ(result.wait_for(testing::kHangLimit), std::future_status::ready);
        return result.get();
    }
};

// Every test here adopts the client file first; the client_id and client_secret checked in the
// token request come from that file.
struct SignInTest : SyncTest {
    void SetUp() override {
        SyncTest::SetUp();
        use_client();
    }
};

TEST_F(SignInTest, SuccessAfterAFaviconRequest) {
    // The token answer carries an id_token with the email, so no user-information request is made
    // (checked further down).
    google.script_tokens({{200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3599,)"
                                R"("scope":"openid email","id_token":")" +
                                    id_token(R"({"email":"user@example.com","sub":"42"})") + R"("})"}});
    Running run;
    run.start(*app->sync, *app->store);
    const std::string query = run.address.substr(run.address.find('?') + 1);
    EXPECT_EQ(run.address.rfind(google.url("/o/oauth2/v2/auth?client_id=cid.apps.example&redirect_uri="), 0),
              0u);
    EXPECT_EQ(query_param(query, "response_type"), "code");
    EXPECT_EQ(query_param(query, "scope"), sign_in_scope());
    // The exact length pins the whole scope text; any added or dropped scope changes it.
    EXPECT_EQ(sign_in_scope().size(), 181u);
    EXPECT_EQ(query_param(query, "access_type"), "offline");
    EXPECT_EQ(query_param(query, "prompt"), "consent");
    EXPECT_EQ(query_param(query, "code_challenge_method"), "S256");
    EXPECT_EQ(run.state.size(), 16u);
    EXPECT_EQ(run.path, "/oauth2callback");

    // Both requests get 404 and leave the wait running. "/x/oauth2callback" contains the callback
    // path but does not begin with it.
    EXPECT_EQ(browse(run.port, "/favicon.ico").status, 404);
    EXPECT_EQ(browse(run.port, "/x/oauth2callback?state=" + run.state).status, 404);
    // query_param decodes the code to "4/0Ab", and form encoding turns the '/' back into %2F in
    // the token body.
    const Page page = run.callback("state=" + run.state + "&code=4%2F0Ab&scope=email");
    auto answer = run.answer();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "user@example.com");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body,
              "<html lang=en><meta charset=utf-8><body style='font-family:sans-serif'>Signed in: you "
              "can close this window and return to Velmora.</body></html>");

    const auto sent = google.tokens();
    ASSERT_EQ(sent.size(), 1u);
    const std::string verifier = sent[0].fields.at("code_verifier");
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_EQ(query_param(query, "code_challenge"), base64url_encode(sha256(verifier)));
    // The body up to the verifier is compared byte for byte, which pins both the field order and
    // the encoding of the redirect address.
    EXPECT_EQ(sent[0].body.substr(0, sent[0].body.find("&code_verifier=")),
              "client_id=cid.apps.example&code=4%2F0Ab&grant_type=authorization_code&redirect_uri=" +
                  form_urlencode_component(run.redirect));
    EXPECT_EQ(sent[0].fields.at("client_secret"), "s3cret");
    EXPECT_TRUE(google.userinfos().empty());

    const auto accounts = load_accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].sub, "42");
    EXPECT_EQ(accounts[0].refreshToken, "rt-1");
    EXPECT_EQ(accounts[0].scope, "openid email");
    EXPECT_TRUE(accounts[0].accessTokenExpiresAt.has_value());
    EXPECT_EQ(app->store->get().account, "user@example.com");
    // The accounts file must be readable and writable by its owner only.
    EXPECT_EQ(mode_of(data_path("accounts.json")), 0600u);
}

TEST_F(SignInTest, WrongOrMissingStateKeepsWaiting) {
    google.script_tokens({{200, R"({"access_token":"at-1","refresh_token":"rt"})"}});
    Running run;
    run.start(*app->sync, *app->store);
    std::string wrong = run.state;
    // Changes the last character to a value that is sure to differ: 'A' becomes 'B', anything else
    // becomes 'A'.
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    // The four targets are a wrong state, no query, a code with no state, and an error with no
    // state. Each gets 400 with the state message, no token request is made and nothing is saved.
    for (const std::string& target : {run.path + "?state=" + wrong + "&code=c", run.path,
                                      run.path + "?code=c", run.path + "?error=access_denied"}) {
        const Page page = browse(run.port, target);
        EXPECT_EQ(page.status, 400) << target;
        EXPECT_NE(page.body.find("Invalid OAuth response (state)"), std::string::npos) << target;
    }
    EXPECT_TRUE(google.tokens().empty());
    EXPECT_FALSE(std::filesystem::exists(data_path("accounts.json")));
    // A zero wait that times out shows the sign-in is still listening after all four refusals.
    EXPECT_EQ(run.result.wait_for(0s), std::future_status::timeout);
    // A target that begins with the callback path is the callback.
    EXPECT_EQ(browse(run.port, run.path + "X?state=" + run.state + "&code=c").status, 200);
    auto answer = run.answer();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "user@example.com"); // from the user-information endpoint
    ASSERT_EQ(google.userinfos().size(), 1u);
    EXPECT_EQ(google.userinfos()[0].authorization, "Bearer at-1");
}

TEST_F(SignInTest, CallbackFailuresShowTheirTextAndWriteNothing) {
    // An empty tokens list falls back to an answer holding only an access token. An empty userinfo
    // body falls back to one with an email. An error of "?" accepts any failure message.
    struct Case {
        const char* name;
        std::string query; // after state=...&
        std::deque<GoogleStandIn::Answer> tokens;
        GoogleStandIn::Answer userinfo;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"access denied", "error=access_denied", {}, {}, "OAuth error: access_denied"},
        {"no code", "scope=x", {}, {}, "OAuth code missing"},
        {"invalid grant",
         "code=c",
         {{400, R"({"error":"invalid_grant"})"}},
         {},
         "Google session expired or revoked (in Testing mode, Google limits it to 7 days). Disconnect, then "
         "reconnect the account."},
        {"token answer not JSON", "code=c", {{200, "<html>", "text/html"}}, {}, "?"},
        {"no access token", "code=c", {{200, R"({"refresh_token":"r"})"}}, {}, "Access token missing"},
        {"no e-mail anywhere",
         "code=c",
         {{200, R"({"access_token":"a","refresh_token":"r","id_token":"x.!!.y"})"}},
         {200, R"({"name":"n"})"},
         "Email missing. Check the OAuth consent screen and the test user."},
        {"new account without refresh token",
         "code=c",
         {{200, R"({"access_token":"a"})"}},
         {},
         "Refresh token missing. Remove the app's access in your Google account, then reconnect."},
    };
    // Each case starts a new sign-in; since no case writes anything, the checks that the accounts
    // file is absent and the account is empty hold for every case in turn.
    for (const auto& c : cases) {
        google.script_tokens(c.tokens.empty()
                                 ? std::deque<GoogleStandIn::Answer>{{200, R"({"access_token":"a"})"}}
                                 : c.tokens);
        google.script_userinfo(c.userinfo.body.empty()
                                   ? GoogleStandIn::Answer{200, R"({"email":"u@example.com"})"}
                                   : c.userinfo);
        Running run;
        run.start(*app->sync, *app->store);
        const Page page = run.callback("state=" + run.state + "&" + c.query);
        auto answer = run.answer();
        ASSERT_FALSE(answer) << c.name;
        if (c.error != "?") {
            EXPECT_EQ(answer.error().message, c.error) << c.name;
        }
        EXPECT_EQ(page.status, 400) << c.name;
        EXPECT_EQ(page.body.find("Signed in"), std::string::npos) << c.name;
        // The error page must not echo anything mentioning the verifier.
        EXPECT_EQ(page.body.find("verifier"), std::string::npos) << c.name;
        EXPECT_FALSE(std::filesystem::exists(data_path("accounts.json"))) << c.name;
        EXPECT_EQ(app->store->get().account, "") << c.name;
    }
}

TEST_F(SignInTest, SameAccountAgainKeepsOneEntryAndItsRefreshToken) {
    Account other;
    other.email = "other@example.com";
    other.refreshToken = "o";
    Account old;
    // The stored email differs only in case from the token's email, and it is still treated as the
    // same account.
    old.email = "User@Example.com";
    old.refreshToken = "kept";
    old.scope = "old scope";
    ASSERT_TRUE(save_accounts({old, other}));
    google.script_tokens({{200, R"({"access_token":"new","id_token":")" +
                                    id_token(R"({"email":"user@example.com"})") + R"("})"}});
    Running run;
    run.start(*app->sync, *app->store);
    run.callback("state=" + run.state + "&code=c");
    auto answer = run.answer();
    ASSERT_TRUE(answer) << answer.error().message;
    const auto accounts = load_accounts();
    // The matched entry leaves its place and the updated one is appended after "other". It takes
    // the token's lowercase email, keeps its old refresh token since the answer had none, and
    // drops its scope since the answer gave none.
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].email, "other@example.com");
    EXPECT_EQ(accounts[1].email, "user@example.com");
    EXPECT_EQ(accounts[1].refreshToken, "kept");
    EXPECT_EQ(accounts[1].scope, std::nullopt);
    EXPECT_EQ(accounts[1].accessToken, "new");
}

TEST_F(SignInTest, CancelEndsTheWaitPromptly) {
    // A wait far longer than the test's own limit: only the cancel ends it in time.
    SignInOptions long_wait;
    // With a 20-minute limit, only the cancel can end the wait within kHangLimit.
    long_wait.limit = 20min;
    Running run;
    run.start(*app->sync, *app->store, long_wait);
    const auto asked = std::chrono::steady_clock::now();
    app->sync->cancelConnect = true;
    auto answer = run.answer();
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Sign-in cancelled");
    EXPECT_LT(took, testing::kHangLimit);
    // With English off, the same cancel yields the French text.
    UI_ENGLISH = false;
    Running again;
    again.start(*app->sync, *app->store);
    app->sync->cancelConnect = true;
    EXPECT_EQ(again.answer().error().message, "Connexion annulée");
}

TEST_F(SignInTest, TimesOutAfterTheLimitOnItsClock) {
    auto fake = std::make_shared<std::atomic<long>>(0);
    SignInOptions options;
    options.poll = 1ms;
    // Each call returns a time 100 seconds after the previous one: 0, 100, 200 and so on.
    // fetch_add returns the old value, so reaching 400 means now() was read at least four times.
    // The 1 ms poll keeps the loop turning fast.
    options.now = [fake] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(fake->fetch_add(100)));
    };
    Running run;
    run.start(*app->sync, *app->store, options);
    auto answer = run.answer();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Google sign-in timed out");
    EXPECT_GE(fake->load(), 400);
}

TEST_F(SignInTest, ASilentConnectionDoesNotHoldTheWait) {
    google.script_tokens({{200, R"({"access_token":"at-1","refresh_token":"rt"})"}});
    SignInOptions options;
    options.read_limit = 300ms;
    Running run;
    run.start(*app->sync, *app->store, options);
    // This socket connects and sends nothing. The callback further down must still get 200 while
    // it stays open, which the 300 ms read limit allows.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(run.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // An oversized request line is refused the same way.
    EXPECT_EQ(
        browse(run.port, "/oauth2callback?state=" + run.state + "&pad=" + std::string(9000, 'p')).status,
        404);
    EXPECT_EQ(run.callback("state=" + run.state + "&code=c").status, 200);
    ::close(silent);
    EXPECT_TRUE(run.answer());
}

TEST_F(SignInTest, ConnectCommandRunsBesideAFullPoolAndOpensOnTheMainThread) {
    // Posts to the main thread are queued until run_one_posted, so the test decides when the
    // opener and the answer run.
    fake.queue_posts = true;
    auto release = std::make_shared<std::latch>(1);
    // Four tasks that wait on the latch fill the pool, so the connect command has to make progress
    // without a pool thread.
    for (int i = 0; i < 4; ++i)
        asio::post(*app->pool, [release] { release->wait(); });
    std::promise<Answer> connected;
    ASSERT_TRUE(invoke_handler(*app, CommandCall{"sync_connect", json::object(),
                                                 [&](Answer a) { connected.set_value(std::move(a)); }}));
    ASSERT_TRUE(fake.run_one_posted()); // the opener, on the test's main thread
    ASSERT_EQ(fake.opened_urls.size(), 1u);
    EXPECT_EQ(fake.opened_urls[0].rfind(google.url("/o/oauth2/v2/auth?"), 0), 0u);
    // Cancelling answers null at once; the connect's own answer arrives as the next posted task.
    EXPECT_EQ(call("sync_cancel_connect").text, "null");
    ASSERT_TRUE(fake.run_one_posted()); // the answer
    auto answer = connected.get_future().get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Sign-in cancelled");
    // Frees the pool tasks so teardown can join the pool.
    release->count_down();
}

TEST(QueryParam, DecodesTheFirstMatch) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    };
    // Names are not decoded, so "st%61te" never matches "state". A bare "state" with no '=' is
    // passed over. The first match wins. Everything after the first '=' is the value. A malformed
    // escape stays literal. '+' becomes a space. A lone %FF becomes the UTF-8 replacement
    // character.
    const std::vector<Case> cases = {
        {"a=1&b=2", "b", "2"},
        {"code=4%2F0A+b", "code", "4/0A b"},
        {"x=%zz%4", "x", "%zz%4"},
        {"x=%41%6a", "x", "Aj"},
        {"st%61te=1", "state", std::nullopt},
        {"state&state=2", "state", "2"},
        {"a=1&a=2", "a", "1"},
        {"a==b", "a", "=b"},
        {"a=", "a", ""},
        {"a=%FF", "a", "\xEF\xBF\xBD"},
        {"", "a", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

TEST(IdToken, ClaimsOrNull) {
    // Only the middle segment is read. A missing third segment and trailing '=' padding are
    // accepted, and a payload that is valid JSON but not an object comes back as is.
    const std::string payload = base64url_encode(R"({"email":"e@x","sub":"1"})");
    EXPECT_EQ(decode_id_token_claims("h." + payload + ".s")["email"], "e@x");
    EXPECT_EQ(decode_id_token_claims("h." + payload)["sub"], "1");
    EXPECT_EQ(decode_id_token_claims("h." + payload + "==.s")["sub"], "1");
    EXPECT_EQ(decode_id_token_claims("h." + base64url_encode("[1]") + ".s"), json::parse("[1]"));
    // Null results from no dots, bytes outside the alphabet, text that is not JSON, a segment with
    // nonzero trailing bits ("QR"), and a one-character segment that cannot hold a byte.
    for (const std::string& bad :
         {std::string("no-dots"), std::string("h.!!!.s"), "h." + base64url_encode("not json") + ".s",
          std::string("h.QR.s") /* trailing bits */, std::string("h.A.s")})
        EXPECT_TRUE(decode_id_token_claims(bad).is_null()) << bad;
}

TEST(Base64url, RoundTripsWithoutPadding) {
    for (const std::string& text : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                    std::string("\xFB\xFF\xFE", 3)}) {
        const std::string encoded = base64url_encode(text);
        EXPECT_EQ(encoded.find('='), std::string::npos);
        EXPECT_EQ(base64url_decode(encoded), text);
    }
    // The URL-safe alphabet puts '-' and '_' where the standard one has '+' and '/', so decoding
    // the standard characters fails.
    EXPECT_EQ(base64url_encode("\xFB\xFF"), "-_8");
    EXPECT_EQ(base64url_decode("+/8"), std::nullopt);
}

} // namespace
} // namespace velmora
