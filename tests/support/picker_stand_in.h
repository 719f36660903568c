// A scriptable stand-in for the Photos Picker API and the media host on 127.0.0.1: sessions whose
// mediaItemsSet answers follow a script, pages chained by nextPageToken (tokens may hold "/" and
// "+"), media answers per item (statuses, redirects, content types, short bodies). Tests read what
// was asked, with the Authorization header of each request.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "core/endpoints.h"
#include "support/test_server.h"

namespace velmora::testing {

// Every handler reads and writes the maps and logs under `mutex`, and the tests read them through
// the locking accessors. `on_media` is read without the lock, so it is set before requests arrive.
struct PickerStandIn {
    // A scripted reply to one media request. A non-empty `location` adds a Location header for
    // redirects.
    struct Answer {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::string location;
        // Announced length when the body is cut short (0: the body's own length).
        std::size_t announced = 0;
    };
    // `query` is the raw target text after the first '?', or empty when there is none.
    struct Seen {
        std::string method;
        std::string path;
        std::string query;
        std::string authorization;
    };
    struct SessionScript {
        std::deque<bool> items_set{true}; // each poll takes the first; the last one stays
        int status = 200;                 // a refusal of the session query
        std::string expire_time = "2099-01-01T00:00:00Z";
        // Pages: the first is listed without a token; page i+1 is reached with token tokens[i].
        std::vector<std::string> pages{R"({})"};
        // Token `tokens[i]` leads to `pages[i+1]`. `pages.at()` throws when a token points past
        // the last page.
        std::vector<std::string> tokens;
    };

    TestServer server;
    std::mutex mutex;
    // Counter for session ids, so the first session is "s1", then "s2", and so on.
    int created = 0;
    std::map<std::string, SessionScript> sessions;
    // Copied into `sessions` when a POST arrives, so later edits reach only sessions created
    // afterwards. To change a running session, edit `sessions[id]`.
    SessionScript next_session;                      // given to the next created session
    std::map<std::string, std::deque<Answer>> media; // by path ("/media/a"); last answer stays
    std::vector<Seen> seen;
    // Ids from DELETE paths. The session stays in `sessions`, so later polls and listings still
    // answer.
    std::vector<std::string> deleted;
    // Called with the path of each media request before it is answered (outside the lock).
    std::function<void(const std::string&)> on_media;

    void start() {
        // Called only with `mutex` held, since `seen` has no other guard. An absent '?' makes the
        // substring start at `target.size()`, which gives an empty query.
        auto record = [this](const httplib::Request& req) {
            seen.push_back(
                {req.method, req.path,
                 req.target.substr(req.target.find('?') == std::string::npos ? req.target.size()
                                                                             : req.target.find('?') + 1),
                 req.get_header_value("Authorization")});
        };
        // When `announced` exceeds the body length, the provider promises `announced` bytes but
        // writes only the body. The client therefore sees a response cut short.
        auto send = [](httplib::Response& res, const Answer& answer) {
            res.status = answer.status;
            if (!answer.location.empty())
                res.set_header("Location", answer.location);
            if (answer.announced > answer.body.size()) {
                const std::string body = answer.body;
                res.set_content_provider(answer.announced, answer.content_type,
                                         [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             sink.write(body.data(), body.size());
                                             return false; // the connection closes before the end
                                         });
                return;
            }
            res.set_content(answer.body, answer.content_type);
        };
        server.server.Post(
            "/v1/sessions", [this, record](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex);
                record(req);
                // The creation answer always says `mediaItemsSet` is false, whatever the script
                // holds. Only the polls follow `items_set`.
                const std::string id = "s" + std::to_string(++created);
                sessions[id] = next_session;
                res.set_content(R"({"id":")" + id + R"(","pickerUri":"https://photos.google.com/picker/)" +
                                    id + R"(","pollingConfig":{"pollInterval":"1s"},"mediaItemsSet":false})",
                                "application/json");
            });
        server.server.Get(
            R"(/v1/sessions/(.+))", [this, record](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex);
                record(req);
                const auto found = sessions.find(req.matches[1]);
                if (found == sessions.end()) {
                    res.status = 404;
                    res.set_content(R"({"error":{"code":404,"status":"NOT_FOUND"}})", "application/json");
                    return;
                }
                SessionScript& script = found->second;
                // A refusal answers before `items_set` is touched, so it uses up no scripted poll.
                if (script.status != 200) {
                    res.status = script.status;
                    res.set_content("refused", "text/plain");
                    return;
                }
                // For example, {false, false, true} gives polls false, false, true, true and so
                // on, because the last entry is never popped.
                const bool set = script.items_set.front();
                if (script.items_set.size() > 1)
                    script.items_set.pop_front();
                res.set_content(R"({"id":")" + found->first +
                                    R"(","pickerUri":"https://photos.google.com/picker/)" + found->first +
                                    R"(","mediaItemsSet":)" + (set ? "true" : "false") +
                                    R"(,"expireTime":")" + script.expire_time + R"("})",
                                "application/json");
            });
        server.server.Delete(R"(/v1/sessions/(.+))",
                             [this, record](const httplib::Request& req, httplib::Response& res) {
                                 std::lock_guard lock(mutex);
                                 record(req);
                                 deleted.push_back(req.matches[1]);
                                 res.set_content("{}", "application/json");
                             });
        server.server.Get("/v1/mediaItems",
                          [this, record](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard lock(mutex);
                              record(req);
                              const auto found = sessions.find(req.get_param_value("sessionId"));
                              // An unknown `sessionId` or a `pageSize` other than exactly "100"
                              // gets a 400 with an empty body.
                              if (found == sessions.end() || req.get_param_value("pageSize") != "100") {
                                  res.status = 400;
                                  return;
                              }
                              const SessionScript& script = found->second;
                              std::size_t page = 0;
                              if (req.has_param("pageToken")) {
                                  const auto token = std::find(script.tokens.begin(), script.tokens.end(),
                                                               req.get_param_value("pageToken"));
                                  if (token == script.tokens.end()) {
                                      res.status = 400;
                                      res.set_content("bad token", "text/plain");
                                      return;
                                  }
                                  // A token found at index i selects page i+1. A request without a
                                  // token gets page 0.
                                  page = static_cast<std::size_t>(token - script.tokens.begin()) + 1;
                              }
                              res.set_content(script.pages.at(page), "application/json");
                          });
        server.server.Get(R"(/media/.*)",
                          [this, record, send](const httplib::Request& req, httplib::Response& res) {
                              // Runs before the lock is taken, so a callback may block to hold a
                              // download open without stalling other handlers. The request is
                              // recorded only after the callback returns.
                              if (on_media)
                                  on_media(req.path);
                              Answer answer;
                              {
                                  std::lock_guard lock(mutex);
                                  record(req);
                                  auto found = media.find(req.path);
                                  // Lookup is by the exact path, suffix included, so `serve` is
                                  // given paths such as "/media/a=d". A missing path or an empty
                                  // queue gets a 404.
                                  if (found == media.end() || found->second.empty()) {
                                      res.status = 404;
                                      return;
                                  }
                                  answer = found->second.front();
                                  if (found->second.size() > 1)
                                      found->second.pop_front();
                              }
                              // The answer is copied out of the queue and sent after the lock is
                              // released.
                              send(res, answer);
                          });
        server.start();
    }

    std::string url(const std::string& path = "") const { return server.url(path); }

    // An item JSON whose bytes this server gives at /media/KEY.
    std::string item(const std::string& id, const std::string& key, const std::string& filename,
                     const std::string& mime = "image/jpeg",
                     const std::string& create = "2023-05-04T10:00:00Z") const {
        // The JSON is built by plain concatenation with no escaping, so the arguments must not
        // contain quotes or backslashes.
        return R"({"id":")" + id + R"(","createTime":")" + create + R"(","mediaFile":{"baseUrl":")" +
               url("/media/" + key) + R"(","mimeType":")" + mime + R"(","filename":")" + filename + R"("}})";
    }

    // Serves the bytes for /media/KEY=d (or =dv).
    void serve(const std::string& path, std::deque<Answer> answers) {
        std::lock_guard lock(mutex);
        // Replaces any queue already set for this path, including one partly consumed.
        media[path] = std::move(answers);
    }

    // Points the picker base and the only allowed media origin at this server. Loopback plain HTTP
    // is allowed so the client accepts it.
    Endpoints endpoints() const {
        Endpoints ends = default_endpoints();
        ends.picker_base = url();
        ends.media_origins = {url()};
        ends.allow_loopback_http = true;
        return ends;
    }

    std::vector<Seen> requests() {
        std::lock_guard lock(mutex);
        // Returns a copy, so a test can inspect it while handlers keep appending.
        return seen;
    }
    // Matches by path prefix. For example, "/v1/sessions" matches the POST as well as the GET and
    // DELETE of "/v1/sessions/s1".
    std::vector<Seen> requests_to(const std::string& path_start) {
        std::lock_guard lock(mutex);
        std::vector<Seen> out;
        for (const Seen& s : seen)
            if (s.path.starts_with(path_start))
                out.push_back(s);
        return out;
    }
};

} // namespace velmora::testing
