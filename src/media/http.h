// The blocking HTTPS client for the maker's downloads: one client per operation, https only.
//
// Every function blocks its calling thread until the transfer ends; any thread may call them.
// Addresses and every redirect must be https; plain http is accepted only for 127.0.0.1 when the
// endpoints in force allow it (tests). Redirects are followed by this client (at most 10), each
// target checked before it is requested.
#pragma once

#include "core/result.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct HttpClient {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // Bounds the whole request, redirects and body included.
    std::chrono::milliseconds timeout{std::chrono::seconds(1800)};
    std::string user_agent;
    bool allow_loopback_http = false;
    int max_redirects = 10;
};

// The client settings: time-outs of 15 s (connect) and 1800 s (whole request), the product's user
// agent, and the loopback allowance of the endpoints in force.
HttpClient http_client();

struct HttpHeader {
    std::string name;
    std::string value;
};

// Called once per request with the final status code, before the first body chunk (also for an
// empty body). An error aborts the transfer and becomes the request's error.
using HttpOnStatus = std::function<Result<void>(long status)>;
// Called with each body chunk of the final response, in order. An error aborts the transfer.
using HttpOnChunk = std::function<Result<void>(std::string_view chunk)>;

// Sends GET and streams the final response's body. Errors: the refusal of an address or redirect
// that is not https, the client's own text when the request fails or times out, or a callback's error.
Result<void> http_get_stream(const HttpClient& client, const std::string& url,
                             const std::vector<HttpHeader>& headers, const HttpOnStatus& on_status,
                             const HttpOnChunk& on_chunk);

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Sends GET and collects the whole body (small documents).
Result<HttpResponse> http_get(const HttpClient& client, const std::string& url,
                              const std::vector<HttpHeader>& headers = {});

// The status code with its standard reason phrase ("404 Not Found"); an unknown code gives the
// number followed by "<unknown status code>".
std::string status_text(long status);

// Accepts an https address with a host, or (only when allowed) an http address whose host is
// 127.0.0.1. The refusal names the address.
Result<void> check_secure_url(std::string_view url, bool allow_loopback_http);

// "HTTP {status} on {url}" in the interface language.
std::string http_status_error(long status, std::string_view url);

} // namespace velmora
