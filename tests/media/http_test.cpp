// The one HTTP client: methods, per-call headers, what the answer says, redirects followed or not,
// sensitive headers, the body budget and the form serializer; against stand-ins on 127.0.0.1.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/lang.h"
#include "media/http.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using testing::TestServer;

struct Seen {
    std::string method, path, body, content_type, authorization, custom;
};

class HttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The body-budget test compares an error message word for word, so the interface language
        // flag is set before any request is made.
        UI_ENGLISH = true;
        // The handlers run on the servers' own threads while the test thread reads through
        // requests(), so every append to seen happens under the mutex.
        auto record = [this](const httplib::Request& req) {
            std::lock_guard lock(mutex);
            seen.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                            req.get_header_value("Authorization"), req.get_header_value("X-Custom")});
        };
        // POST gets 201 and every other method 200, so a status tells which method reached the
        // route; the JSON body is 11 bytes long, the content_length the tests expect.
        auto echo = [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = req.method == "POST" ? 201 : 200;
            res.set_content("{\"ok\":true}", "application/json; charset=utf-8");
        };
        server.server.Post("/echo", echo);
        server.server.Get("/echo", echo);
        server.server.Delete("/echo", echo);
        // A 303 answer is expected to turn the POST into a GET that carries neither body nor
        // Content-Type.
        server.server.Post("/see-other", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/echo", 303);
        });
        // A 307 answer is expected to repeat the same method with the same body.
        server.server.Post("/temporary", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/echo", 307);
        });
        // A relative target on the same server, so a redirect from here stays within one origin.
        server.server.Get("/moved", [record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/echo", 302);
        });
        // The target is another server on a different port, so following it crosses origins; other
        // is captured through this and read only when a request arrives.
        server.server.Get("/elsewhere", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect(other.url("/echo"), 302);
        });
        // A chunked answer carries no Content-Length, which is why the client's content_length
        // must come back empty.
        server.server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                sink.write("abc", 3);
                sink.done();
                return true;
            });
        });
        // 5000 bytes is over a 4096-byte budget and exactly equal to a 5000-byte one, so the two
        // budgets in the chunked test show that the limit itself is allowed.
        server.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(5000, 'b'), "application/octet-stream");
        });
        // The second server shares the recorder, so its requests land in the same list, in the
        // order they arrive.
        other.server.Get("/echo", echo);
        // Every route is registered before either server starts listening.
        server.start();
        other.start();
        // Both servers speak plain HTTP on the loopback address, which the client is set to accept
        // here.
        client.allow_loopback_http = true;
        // Every stand-in answers at once: the limits only end a hang.
        client.connect_timeout = testing::kHangLimit;
        client.timeout = testing::kHangLimit;
    }

    // Returns a copy taken under the lock, so the caller reads a snapshot that later server
    // appends cannot change.
    std::vector<Seen> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }

    // Guards seen; the mutex and the list are declared before the servers, so the language
    // destroys them after the servers.
    std::mutex mutex;
    std::vector<Seen> seen;
    TestServer server;
    TestServer other;
    HttpClient client;
};

// The space in "a b&c" becomes '+' and the '&' becomes %26, so the value cannot split into a
// second field.
TEST_F(HttpTest, PostFormSendsTheEncodedFieldsAndReadsTheHead) {
    auto answer = http_post_form(client, server.url("/echo"), {{"grant_type", "code"}, {"redirect", "a b&c"}},
                                 {{"X-Custom", "one"}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->content_type, "application/json; charset=utf-8");
    EXPECT_EQ(answer->content_length, 11u);
    // No redirect was given, so the answer has no location.
    EXPECT_EQ(answer->location, "");
    EXPECT_EQ(answer->body, "{\"ok\":true}");
    const auto all = requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].body, "grant_type=code&redirect=a+b%26c");
    EXPECT_EQ(all[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(all[0].custom, "one");
}

// The two calls are recorded in order: index 0 is the JSON POST and index 1 is the DELETE.
TEST_F(HttpTest, PostJsonAndDelete) {
    auto posted = http_post_json(client, server.url("/echo"), R"({"a":1})");
    ASSERT_TRUE(posted) << posted.error().message;
    auto deleted = http_delete(client, server.url("/echo"), {{"X-Custom", "two"}});
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(deleted->status, 200);
    const auto all = requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].content_type, "application/json");
    EXPECT_EQ(all[0].body, R"({"a":1})");
    EXPECT_EQ(all[1].method, "DELETE");
    EXPECT_EQ(all[1].custom, "two");
}

// The four records are [0] POST /see-other, [1] the GET that follows the 303, [2] POST /temporary
// and [3] the POST that follows the 307 with its body kept.
TEST_F(HttpTest, RedirectsChangeOrKeepTheMethodAsTheStatusSays) {
    auto see_other = http_post_form(client, server.url("/see-other"), {{"a", "1"}});
    ASSERT_TRUE(see_other) << see_other.error().message;
    auto temporary = http_post_form(client, server.url("/temporary"), {{"b", "2"}});
    ASSERT_TRUE(temporary) << temporary.error().message;
    const auto all = requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_EQ(all[1].body, "");
    EXPECT_EQ(all[1].content_type, "");
    EXPECT_EQ(all[3].method, "POST");
    EXPECT_EQ(all[3].body, "b=2");
}

// With following turned off, the 302 itself is the answer. The server sent the relative "/echo",
// and the location is expected back as an absolute address resolved against the request.
TEST_F(HttpTest, WithoutFollowingTheRedirectIsTheAnswer) {
    client.follow_redirects = false;
    auto answer = http_get(client, server.url("/moved"));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->location, server.url("/echo"));
    // Only the first request reached the server; the redirect was not followed.
    EXPECT_EQ(requests().size(), 1u);

    client.follow_redirects = true;
    auto followed = http_get(client, server.url("/moved"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    // The final answer carries no Location header, so after following, the location is empty.
    EXPECT_EQ(followed->location, "");
}

// The third field of a header marks it sensitive. Records: [0] /moved, [1] its same-server /echo,
// [2] /elsewhere, [3] /echo on the other port. The plain X-Custom header crosses origins, and only
// the sensitive one is dropped.
TEST_F(HttpTest, SensitiveHeadersAreNeverLoggedAndStayWithTheirOrigin) {
    std::vector<std::string> log;
    client.log = [&](const std::string& line) { log.push_back(line); };
    const std::vector<HttpHeader> headers = {{"Authorization", "Bearer secret-token", true},
                                             {"X-Custom", "seen"}};
    ASSERT_TRUE(http_get(client, server.url("/moved"), headers));
    ASSERT_TRUE(http_get(client, server.url("/elsewhere"), headers));
    const auto all = requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].authorization, "Bearer secret-token"); // same origin
    EXPECT_EQ(all[3].authorization, "");                    // another port: dropped
    EXPECT_EQ(all[3].custom, "seen");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "GET " + server.url("/moved"));
    bool hidden = false;
    for (const auto& line : log) {
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
        // A sensitive header is logged by name, with "(hidden)" in place of its value.
        hidden |= line == "Authorization: (hidden)";
    }
    EXPECT_TRUE(hidden);
}

TEST_F(HttpTest, ChunkedAnswerHasNoLengthAndTheBodyBudgetHolds) {
    auto chunked = http_get(client, server.url("/chunked"));
    ASSERT_TRUE(chunked) << chunked.error().message;
    EXPECT_EQ(chunked->body, "abc");
    EXPECT_EQ(chunked->content_length, std::nullopt);

    // 4096 is below the 5000-byte body, so the client must refuse it. The message repeats the
    // budget.
    client.max_body = 4096;
    auto big = http_get(client, server.url("/big"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "Answer too large (over 4096 bytes)");
    client.max_body = 5000;
    EXPECT_TRUE(http_get(client, server.url("/big")));
}

// The cases show that letters, digits and "*-._" pass through and a space becomes '+'. Every other
// byte is percent-encoded, including '~' and each UTF-8 byte of é. '+' and '%' are escaped so they
// do not read back as a space or an escape.
TEST(FormUrlencode, WhatwgSerializer) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcXYZ019", "abcXYZ019"},
        {"*-._", "*-._"},
        {"a b", "a+b"},
        {"~!'()", "%7E%21%27%28%29"},
        {"http://127.0.0.1:5/cb?x=1&y", "http%3A%2F%2F127.0.0.1%3A5%2Fcb%3Fx%3D1%26y"},
        {"é", "%C3%A9"},
        {"+%", "%2B%25"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(form_urlencode_component(in), out) << in;
    // Each pair gives key=value even when the value is empty, and pairs are joined by '&'; an
    // empty list gives an empty string.
    EXPECT_EQ(form_urlencode({{"a", "1"}, {"b c", ""}}), "a=1&b+c=");
    EXPECT_EQ(form_urlencode({}), "");
}

// New pairs are joined to an existing query with '&'. A lone '?' is reused, and the pairs go
// before any fragment. An empty or unparsable address fails instead of giving a URL.
TEST(UrlWithQuery, AppendsAfterAnExistingQuery) {
    auto plain = url_with_query("https://h.example/o/auth", {{"a", "1 2"}, {"scope", "x/y"}});
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, "https://h.example/o/auth?a=1+2&scope=x%2Fy");
    auto more = url_with_query("https://h.example/o/auth?hd=z", {{"b", "&"}});
    ASSERT_TRUE(more);
    EXPECT_EQ(*more, "https://h.example/o/auth?hd=z&b=%26");
    auto fragment = url_with_query("https://h.example/a?#top", {{"c", "3"}});
    ASSERT_TRUE(fragment);
    EXPECT_EQ(*fragment, "https://h.example/a?c=3#top");
    EXPECT_FALSE(url_with_query("", {{"a", "1"}}));
    EXPECT_FALSE(url_with_query("not an address", {{"a", "1"}}));
}

} // namespace
} // namespace velmora
