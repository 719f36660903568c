// A scriptable stand-in for Google's sign-in hosts on 127.0.0.1: authorization page, token, revoke and
// user-information endpoints. Tests script the answers, read what was asked, and point the
// program's endpoints (and a client file) at it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "core/endpoints.h"
#include "support/test_server.h"

namespace velmora::testing {

// The recorded lists and the scripted answers are shared between the server's handlers and the
// test, so the token, revoke and userinfo handlers and every accessor take mutex.
struct GoogleStandIn {
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };
    // One recorded request. fields holds req.params, which httplib fills from the query string and
    // from a form-encoded body, so a token grant's fields can be checked by name.
    struct Seen {
        std::string path;
        std::string body;
        std::string content_type;
        std::string authorization;
        std::map<std::string, std::string> fields;
    };

    TestServer server;
    std::mutex mutex;
    // Each token request takes the first answer; the last one stays for the requests after it.
    std::deque<Answer> token_answers{Answer{200, R"({"access_token":"at-1","expires_in":3599})"}};
    Answer userinfo_answer{200, R"({"email":"user@example.com"})"};
    Answer revoke_answer{200, ""};
    std::vector<Seen> token_requests, revoke_requests, userinfo_requests;

    void start() {
        // The last member starts empty and is filled from the params afterwards; a parameter name
        // that repeats keeps only its last value in fields.
        auto record = [this](std::vector<Seen>& list, const httplib::Request& req) {
            Seen seen{req.path,
                      req.body,
                      req.get_header_value("Content-Type"),
                      req.get_header_value("Authorization"),
                      {}};
            for (const auto& [name, value] : req.params)
                seen.fields[name] = value;
            list.push_back(std::move(seen));
        };
        auto send = [](httplib::Response& res, const Answer& answer) {
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type);
        };
        server.server.Post("/token",
                           [this, record, send](const httplib::Request& req, httplib::Response& res) {
                               std::lock_guard lock(mutex);
                               record(token_requests, req);
                               // Copies the front answer before popping, and pops only while more
                               // than one remains: with answers A then B, the first request gets
                               // A, and the second and every later one get B. script_tokens must
                               // leave at least one answer, since front() is read unconditionally.
                               const Answer answer = token_answers.front();
                               if (token_answers.size() > 1)
                                   token_answers.pop_front();
                               send(res, answer);
                           });
        server.server.Post("/revoke",
                           [this, record, send](const httplib::Request& req, httplib::Response& res) {
                               std::lock_guard lock(mutex);
                               record(revoke_requests, req);
                               send(res, revoke_answer);
                           });
        server.server.Get("/v1/userinfo",
                          [this, record, send](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard lock(mutex);
                              record(userinfo_requests, req);
                              send(res, userinfo_answer);
                          });
        // Serves a fixed page and records nothing, so visits to the authorization page are not
        // counted anywhere.
        server.server.Get("/o/oauth2/v2/auth", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>Sign in</html>", "text/html");
        });
        server.start();
    }

    std::string url(const std::string& path) const { return server.url(path); }

    // The program's endpoints pointed here (plain http on 127.0.0.1 allowed).
    Endpoints endpoints() const {
        // Starts from the defaults so that fields not replaced here keep their values;
        // allow_loopback_http lets the program accept these plain-http loopback URLs.
        Endpoints ends = default_endpoints();
        ends.google_auth = url("/o/oauth2/v2/auth");
        ends.google_token = url("/token");
        ends.google_revoke = url("/revoke");
        ends.google_userinfo = url("/v1/userinfo");
        ends.allow_loopback_http = true;
        return ends;
    }

    // A "Desktop app" client file whose endpoints are this stand-in.
    std::string client_file(const std::string& secret = "s3cret") const {
        // The secret is spliced into the JSON text without escaping, so pass one with no quote or
        // backslash or the file will not parse.
        return R"({"installed":{"client_id":"cid.apps.example","client_secret":")" + secret +
               R"(","auth_uri":")" + url("/o/oauth2/v2/auth") + R"(","token_uri":")" + url("/token") +
               R"(","redirect_uris":["http://localhost"]}})";
    }

    // Each accessor returns a copy taken under the lock, so a test can inspect it while requests
    // keep arriving.
    std::vector<Seen> tokens() {
        std::lock_guard lock(mutex);
        return token_requests;
    }
    std::vector<Seen> revokes() {
        std::lock_guard lock(mutex);
        return revoke_requests;
    }
    std::vector<Seen> userinfos() {
        std::lock_guard lock(mutex);
        return userinfo_requests;
    }
    // Replaces the whole queue, including the default answer, and affects only the requests
    // handled after it returns.
    void script_tokens(std::deque<Answer> answers) {
        std::lock_guard lock(mutex);
        token_answers = std::move(answers);
    }
    void script_userinfo(Answer answer) {
        std::lock_guard lock(mutex);
        userinfo_answer = std::move(answer);
    }
};

} // namespace velmora::testing
