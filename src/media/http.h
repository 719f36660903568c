// The one blocking HTTPS client of the program (downloads, updates, Google): one client record per
// operation, https only.
//
// Every function blocks its calling thread until the transfer ends; any thread may call them.
// Addresses and every redirect must be https; plain http is accepted only for 127.0.0.1 when the
// endpoints in force allow it (tests). Redirects are followed by this client (at most 10), each
// target checked before it is requested, unless the client asks not to follow them.
#pragma once

#include "core/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct HttpClient {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // Bounds the whole request, redirects and body included.
    std::chrono::milliseconds timeout{std::chrono::seconds(1800)};
    // Empty: no User-Agent header of our own.
    std::string user_agent;
    bool allow_loopback_http = false;
    // Off: a redirect answer is the final answer (its target in `location`), for callers that follow
    // redirects themselves.
    bool follow_redirects = true;
    int max_redirects = 10;
    // Bodies collected in memory (http_send and its short forms) larger than this fail; 0 = no limit.
    std::size_t max_body = 0;
    // A transfer that receives no byte for this long fails with the client's text; 0 = no such limit.
    std::chrono::seconds stall_limit{0};
    // When set, asked at least every `cancel_check` while a request runs, also while no byte arrives:
    // true ends the transfer at once with the client's "aborted" text (callers tell their stop apart
    // themselves).
    std::function<bool()> cancelled;
    std::chrono::milliseconds cancel_check{100};
    // When set, receives one line for each request sent ("POST https://host/path") and one for each
    // header; the value of a sensitive header is replaced by "(hidden)". Bodies are never logged.
    std::function<void(const std::string& line)> log;
};

// The client settings: time-outs of 15 s (connect) and 1800 s (whole request), no byte for 60 s
// ends a transfer, the product's user agent, and the loopback allowance of the endpoints in force.
HttpClient http_client();

struct HttpHeader {
    std::string name;
    std::string value;
    // Credentials (Authorization): never logged, and dropped when a redirect leaves the scheme, host
    // and port of the first address.
    bool sensitive = false;
};

enum class HttpMethod { get, post, del };

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string url;
    std::vector<HttpHeader> headers;
    // Sent with POST (and with DELETE when not empty); its type is one of the headers.
    std::string body;
};

// What the final answer says before its body.
struct HttpHead {
    long status = 0;
    // The Content-Type header as sent; empty when absent.
    std::string content_type;
    // The Content-Length header; nullopt when absent (chunked answers).
    std::optional<std::uint64_t> content_length;
    // A redirect answer's target made absolute against the request's address; empty otherwise.
    std::string location;
};

// Called once per request with the final answer's head, before the first body chunk (also for an
// empty body): as soon as the head has arrived, before any body byte is awaited (a redirect answer
// that is not followed: once its body has ended). An error aborts the transfer and becomes the
// request's error.
using HttpOnHead = std::function<Result<void>(const HttpHead& head)>;
// What a body's reader wants after a chunk: the rest, or no more (the transfer then ends there, as a
// whole answer: the reader judges what it got).
enum class BodyNext { more, enough };
// Called with each body chunk of the final response, in order. An error aborts the transfer.
using HttpOnChunk = std::function<Result<BodyNext>(std::string_view chunk)>;

// Sends the request and streams the final answer's body. Redirects (when followed): 303, and 301/302
// after a POST, continue with GET and no body; 307/308 repeat the request. Errors: the refusal of an
// address or redirect that is not https, the client's own text when the request fails or times out,
// or a callback's error. Blocks the calling thread; any thread.
Result<void> http_send_stream(const HttpClient& client, const HttpRequest& request, const HttpOnHead& on_head,
                              const HttpOnChunk& on_chunk);

// GET with streaming (the downloads).
Result<void> http_get_stream(const HttpClient& client, const std::string& url,
                             const std::vector<HttpHeader>& headers, const HttpOnHead& on_head,
                             const HttpOnChunk& on_chunk);

struct HttpResponse {
    long status = 0;
    std::string content_type;
    std::optional<std::uint64_t> content_length;
    std::string location;
    std::string body;
};

// Sends the request and collects the whole body (small documents, within the client's max_body:
// "Réponse trop volumineuse" / "Answer too large" past it, at once when the answer's length announces
// it).
Result<HttpResponse> http_send(const HttpClient& client, const HttpRequest& request);

Result<HttpResponse> http_get(const HttpClient& client, const std::string& url,
                              const std::vector<HttpHeader>& headers = {});
// POST of the fields as an application/x-www-form-urlencoded body (that Content-Type header added).
Result<HttpResponse> http_post_form(const HttpClient& client, const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& fields,
                                    std::vector<HttpHeader> headers = {});
// POST of a JSON text (Content-Type application/json added).
Result<HttpResponse> http_post_json(const HttpClient& client, const std::string& url, std::string json_text,
                                    std::vector<HttpHeader> headers = {});
Result<HttpResponse> http_delete(const HttpClient& client, const std::string& url,
                                 const std::vector<HttpHeader>& headers = {});

// The WHATWG URL standard's application/x-www-form-urlencoded serializer: name=value pairs joined by
// "&", space as "+", every byte other than ASCII letters, digits and "*-._" as %XX (upper case).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);
std::string form_urlencode_component(std::string_view text);

// The address with the fields appended to its query (after any query it already has), each
// form-encoded. The error is the address parser's text.
Result<std::string> url_with_query(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& fields);

// The status code with its standard reason phrase ("404 Not Found"); an unknown code gives the
// number followed by "<unknown status code>".
std::string status_text(long status);

// Accepts an https address with a host, or (only when allowed) an http address whose host is
// 127.0.0.1. The refusal names the address.
Result<void> check_secure_url(std::string_view url, bool allow_loopback_http);

// "HTTP {status} on {url}" in the interface language.
std::string http_status_error(long status, std::string_view url);

} // namespace velmora
