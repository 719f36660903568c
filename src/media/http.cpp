/*
 * An HTTP client over libcurl in which every request goes through http_send_stream. That function
 * runs one easy transfer per hop and follows redirects itself, so each target is checked for
 * https, sensitive headers go only to the first origin, and the method changes for 303 (and for
 * 301/302 after a POST). Each hop shares a Transfer with write_body and read_header_line, and
 * decide runs the head callback at most once per hop: at the final head's blank line, at the first
 * body byte, or after the transfer ends. http_send gathers the body under max_body, and the get,
 * post and delete helpers only build an HttpRequest for it.
 */
#include "media/http.h"

#include "core/endpoints.h"
#include "core/lang.h"
#include "core/version.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/core.h>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

namespace {

// Deleters for std::unique_ptr, so each libcurl handle is released by its own cleanup call on
// every early return in the code below.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
// Owns a string that curl_url_get allocates and releases it with curl_free; copying is deleted so
// the same pointer is never freed twice.
struct CurlText {
    char* text = nullptr;
    CurlText() = default;
    CurlText(const CurlText&) = delete;
    CurlText& operator=(const CurlText&) = delete;
    ~CurlText() { curl_free(text); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;

// curl_global_init must run before any handle is made and must not run concurrently; call_once
// makes the first caller run it while the others wait. Its result is not checked.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A client that cannot be built is a programming fault, not a user error.
Easy new_easy() {
    // Every easy handle is made here, so the global setup has always run before any handle exists.
    global_init();
    Easy easy(curl_easy_init());
    if (!easy) {
        std::fputs("client HTTP\n", stderr);
        std::abort();
    }
    return easy;
}

// Only these statuses count as redirects. A 300 or 304 that carries a Location header is handed to
// on_head like any other answer.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop of a request, shared with the write callback.
struct Transfer {
    // The easy handle of this hop, read by decide and read_header_line for the status and headers.
    CURL* easy = nullptr;
    bool follow = true;
    const HttpOnHead* on_head = nullptr;
    const HttpOnChunk* on_chunk = nullptr;
    // Set once decide has run; after that, decide answers true without calling on_head again.
    bool decided = false;
    // This hop's answer is a redirect the loop will follow, so its body is swallowed and on_head
    // is not called for it.
    bool redirecting = false;
    // The error returned by on_head or on_chunk. http_send_stream reports it in place of the write
    // error that libcurl raises when a callback returns 0.
    std::optional<Error> callback_error;
    bool enough = false; // the body's reader wanted no more
};

// The status is 0 when no answer was received. content_length stays empty when libcurl reports -1
// (no length announced). location is libcurl's resolved redirect target and is read only for
// redirect statuses.
HttpHead read_head(CURL* easy) {
    HttpHead head;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    char* type = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        head.content_type = type;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        head.content_length = static_cast<std::uint64_t>(length);
    char* location = nullptr;
    if (is_redirect(head.status) && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr)
        head.location = location;
    return head;
}

// Runs the head callback once, when the final response is known.
bool decide(Transfer& t) {
    // Answers false only when on_head fails, and the error is then stored in t. A redirect that
    // will be followed is marked without calling on_head.
    if (t.decided)
        return true;
    t.decided = true;
    const HttpHead head = read_head(t.easy);
    if (t.follow && !head.location.empty()) {
        t.redirecting = true;
        return true;
    }
    if (auto result = (*t.on_head)(head); !result) {
        t.callback_error = std::move(result).error();
        return false;
    }
    return true;
}

// Returning anything other than `bytes` makes libcurl abort the transfer with a write error;
// callback_error and enough record why, so the caller can tell that case from a real failure. The
// call to decide covers answers whose blank header line did not decide them first.
size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (!decide(t))
        return 0;
    if (t.redirecting)
        return bytes;
    auto result = (*t.on_chunk)(std::string_view(data, bytes));
    if (!result) {
        t.callback_error = std::move(result).error();
        return 0;
    }
    if (*result == BodyNext::enough) {
        t.enough = true;
        return 0;
    }
    return bytes;
}

// The text that both bounds in http_send use, for the announced length and for the received body.
std::string too_large_text(std::size_t max_body) {
    return msgf("Réponse trop volumineuse (plus de {} octets)", "Answer too large (over {} bytes)", max_body);
}

// Runs the head callback as soon as the final answer's head has arrived (its empty closing line), so
// that an answer refused on its head (a status, an announced length) ends before any body byte is
// awaited. Interim answers (1xx) pass, and so do redirects, whose target the client knows only once
// their body has ended (they are decided then, as before); lines after the decision (trailers) are
// ignored.
size_t read_header_line(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    const std::string_view line(data, bytes);
    // Header lines other than the blank line that ends a head pass unchanged, as does everything
    // once the hop is decided.
    if (t.decided || (line != "\r\n" && line != "\n"))
        return bytes;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // A status below 200 covers interim answers and the case of no status yet (0). Returning 0
    // from the decision stops libcurl before any body byte is awaited.
    if (status < 200 || is_redirect(status))
        return bytes;
    return decide(t) ? bytes : 0;
}

// Runs the transfer of `easy` to its end, asking `cancelled` between waits of at most `interval` for
// activity: a stop is seen that often even while the peer sends nothing (the client's own transfer
// loop would look only about once a second). A stop ends the transfer with the callback's abort code.
Result<CURLcode> perform_watched(CURL* easy, const std::function<bool()>& cancelled,
                                 std::chrono::milliseconds interval) {
    // The easy handle is driven through a multi handle, because only a multi handle lets the loop
    // regain control between waits.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    if (const CURLMcode added = curl_multi_add_handle(multi.get(), easy); added != CURLM_OK)
        return fail(curl_multi_strerror(added));
    // The wait is kept within 1 to 1000 ms: an interval of 0 waits 1 ms, 50 ms waits 50 ms, and 5
    // s waits 1 s.
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(interval.count(), 1, 1000));
    Result<CURLcode> outcome = CURLE_OK;
    for (;;) {
        int running = 0;
        if (const CURLMcode step = curl_multi_perform(multi.get(), &running); step != CURLM_OK) {
            outcome = fail(curl_multi_strerror(step));
            break;
        }
        // Once nothing runs, the result of `easy` is taken from the completion messages. If no
        // message matches, the outcome stays CURLE_OK.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                    outcome = message->data.result;
            break;
        }
        // A stop is asked for only while the transfer still runs, after each step of
        // curl_multi_perform and before the next wait.
        if (cancelled()) {
            outcome = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (const CURLMcode waited = curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
            waited != CURLM_OK) {
            outcome = fail(curl_multi_strerror(waited));
            break;
        }
    }
    // The easy handle is detached before the multi handle is freed on return, so the caller can
    // still read its info and clean it up.
    curl_multi_remove_handle(multi.get(), easy);
    return outcome;
}

// "scheme://host:port" of an address, for the check that credentials stay with their origin.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    CurlText scheme;
    CurlText host;
    CurlText port;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0);
    curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0);
    curl_url_get(parsed.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT);
    auto text = [](const CurlText& part) { return std::string(part.text != nullptr ? part.text : ""); };
    return text(scheme) + "://" + text(host) + ":" + text(port);
}

// Used only for the log line of each hop; get and any other value fall through to "GET".
const char* method_name(HttpMethod method) {
    switch (method) {
    case HttpMethod::post:
        return "POST";
    case HttpMethod::del:
        return "DELETE";
    case HttpMethod::get:
        break;
    }
    return "GET";
}

// ASCII case-insensitive comparison of header names; strings of different lengths never match.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The error buffer holds libcurl's detailed message for the failed transfer when one was written;
// otherwise the generic text for the code is used.
std::string curl_error_text(CURLcode code, const char* buffer) {
    if (buffer != nullptr && *buffer != '\0')
        return buffer;
    return curl_easy_strerror(code);
}

} // namespace

// The client's defaults for this program: a user agent naming the version and the site, a 60 s
// stall limit, and loopback http only when the endpoints allow it. Every other field keeps its
// HttpClient default.
HttpClient http_client() {
    const Endpoints ends = endpoints();
    HttpClient client;
    client.user_agent = fmt::format("Mozilla/5.0 (compatible; Velmora/{}; +{})", kVersion, ends.site_base);
    client.stall_limit = std::chrono::seconds(60);
    client.allow_loopback_http = ends.allow_loopback_http;
    return client;
}

Result<void> check_secure_url(std::string_view url, bool allow_loopback_http) {
    const std::string text(url);
    auto refuse = [&] {
        return fail(
            msgf("Adresse refusée (https obligatoire) : {}", "Address refused (https required): {}", text));
    };
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return refuse();
    CurlText scheme;
    CurlText host;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || host.text == nullptr ||
        *host.text == '\0')
        return refuse();
    const std::string_view scheme_text(scheme.text);
    if (scheme_text == "https")
        return {};
    if (scheme_text == "http" && allow_loopback_http && std::string_view(host.text) == "127.0.0.1")
        return {};
    return refuse();
}

// The deadline is computed once for the whole request: each hop's libcurl timeout is set to the
// time left, so redirects share one budget. method, body and headers are copies because a redirect
// may change them.
Result<void> http_send_stream(const HttpClient& client, const HttpRequest& request, const HttpOnHead& on_head,
                              const HttpOnChunk& on_chunk) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + client.timeout;
    HttpMethod method = request.method;
    std::string body = request.body;
    std::vector<HttpHeader> headers = request.headers;
    const std::string first_origin = origin_of(request.url);

    std::string current = request.url;
    for (int hop = 0;; ++hop) {
        // The first address is refused with check_secure_url's own text; a later hop gets a
        // message that names the redirect.
        if (hop == 0) {
            RETURN_IF_ERROR(check_secure_url(current, client.allow_loopback_http));
        } else if (!check_secure_url(current, client.allow_loopback_http)) {
            return fail(msgf("Redirection refusée (https obligatoire) : {}",
                             "Redirect refused (https required): {}", current));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));

        // Sensitive headers are skipped on a hop to another origin. Because `headers` keeps them,
        // a redirect back to the first origin sends them again.
        const bool same_origin = hop == 0 || origin_of(current) == first_origin;
        std::unique_ptr<curl_slist, ListDeleter> header_list;
        // curl_slist_append returns the head of the list, or null and leaves the list intact. The
        // old pointer is released before reset so that reset does not free the list that `next`
        // still heads.
        auto add_line = [&](const std::string& line) -> bool {
            curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
            if (next == nullptr)
                return false;
            (void)header_list.release();
            header_list.reset(next);
            return true;
        };
        if (client.log)
            client.log(fmt::format("{} {}", method_name(method), current));
        for (const auto& header : headers) {
            if (header.sensitive && !same_origin)
                continue;
            if (!add_line(header.name + ": " + header.value))
                return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            if (client.log)
                client.log(header.name + ": " + (header.sensitive ? std::string("(hidden)") : header.value));
        }
        // No "Expect: 100-continue" round trip before a body.
        if (method != HttpMethod::get && !add_line("Expect:"))
            return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

        Easy easy = new_easy();
        char error_buffer[CURL_ERROR_SIZE] = {0};
        Transfer transfer;
        transfer.easy = easy.get();
        transfer.follow = client.follow_redirects;
        transfer.on_head = &on_head;
        transfer.on_chunk = &on_chunk;
        CURL* h = easy.get();
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        switch (method) {
        case HttpMethod::get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
            break;
        case HttpMethod::del:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            if (!body.empty()) {
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
            }
            break;
        }
        // libcurl is limited to the same schemes that check_secure_url allows, as a second
        // barrier.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, client.allow_loopback_http ? "http,https" : "https");
        // libcurl never follows a Location itself; the loop does, so that every target passes the
        // checks above.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        if (!client.user_agent.empty())
            curl_easy_setopt(h, CURLOPT_USERAGENT, client.user_agent.c_str());
        // Keeps libcurl from using signals for its timeouts, which a process with several threads
        // requires.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A 256 KiB receive buffer, so on_chunk gets larger pieces.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &read_header_line);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
        // A proxy's own answer to CONNECT is not the server's head.
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Below 1 byte/s for stall_limit seconds, libcurl ends the transfer with a timeout whose
        // message starts "Operation too slow"; that message is matched further down.
        if (client.stall_limit.count() > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(client.stall_limit.count()));
        }
        // A stop requested before connecting ends the request without opening a connection.
        if (client.cancelled && client.cancelled())
            return fail(curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
        if (header_list)
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

        CURLcode code = CURLE_OK;
        // The watched loop is used only when a stop callback exists; otherwise the blocking
        // perform runs on its own.
        if (client.cancelled) {
            ASSIGN_OR_RETURN(code, perform_watched(h, client.cancelled, client.cancel_check));
        } else {
            code = curl_easy_perform(h);
        }
        // A callback's error comes before libcurl's code, which in that case is only the write
        // error caused by returning 0.
        if (transfer.callback_error)
            return tl::unexpected(*transfer.callback_error);
        // A reader that wanted no more bytes ends the request as a success, even though libcurl
        // reports a write error.
        if (transfer.enough)
            return {};
        if (code == CURLE_OPERATION_TIMEDOUT && client.stall_limit.count() > 0 &&
            std::string_view(error_buffer).starts_with("Operation too slow"))
            return fail(msgf("Aucune donnée reçue depuis {} s", "No data received for {} s",
                             client.stall_limit.count()));
        if (code != CURLE_OK)
            return fail(curl_error_text(code, error_buffer));
        // Decides answers that neither the blank header line nor a body byte decided, such as a
        // 302 with an empty body: this is where its redirect is marked, or where on_head runs for
        // it.
        if (!decide(transfer))
            return tl::unexpected(*transfer.callback_error);
        if (!transfer.redirecting)
            return {};
        // Counting from hop 0, max_redirects = 3 follows three redirects and refuses a fourth.
        if (hop >= client.max_redirects)
            return fail(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // 307 and 308 keep the method and body. 303 always turns into a GET, and 301 or 302 do so
        // only after a POST; a DELETE on 301 stays a DELETE. The body's Content-Type is dropped
        // along with the body.
        if (status == 303 || ((status == 301 || status == 302) && method == HttpMethod::post)) {
            method = HttpMethod::get;
            body.clear();
            std::erase_if(headers,
                          [](const HttpHeader& header) { return same_name(header.name, "Content-Type"); });
        }
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        // A missing target becomes "", which fails the https check of the next hop and so ends the
        // request as a refused redirect.
        current = location != nullptr ? location : "";
    }
}

Result<void> http_get_stream(const HttpClient& client, const std::string& url,
                             const std::vector<HttpHeader>& headers, const HttpOnHead& on_head,
                             const HttpOnChunk& on_chunk) {
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    return http_send_stream(client, request, on_head, on_chunk);
}

// The head fields are copied before the bound is checked, so they are filled in even when the
// answer is refused. max_body 0 means no bound.
Result<HttpResponse> http_send(const HttpClient& client, const HttpRequest& request) {
    HttpResponse response;
    auto result = http_send_stream(
        client, request,
        [&](const HttpHead& head) -> Result<void> {
            response.status = head.status;
            response.content_type = head.content_type;
            response.content_length = head.content_length;
            response.location = head.location;
            // An answer announced past the bound is refused on its head, before any of it arrives.
            if (client.max_body != 0 && head.content_length && *head.content_length > client.max_body)
                return fail(too_large_text(client.max_body));
            return {};
        },
        [&](std::string_view chunk) -> Result<BodyNext> {
            // Checked before appending: with max_body 1000, a body of 900 bytes and a chunk of
            // 200, the request fails and the body stays at 900 bytes.
            if (client.max_body != 0 && response.body.size() + chunk.size() > client.max_body)
                return fail(too_large_text(client.max_body));
            response.body.append(chunk);
            return BodyNext::more;
        });
    if (!result)
        return tl::unexpected(std::move(result).error());
    return response;
}

Result<HttpResponse> http_get(const HttpClient& client, const std::string& url,
                              const std::vector<HttpHeader>& headers) {
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    return http_send(client, request);
}

// The form Content-Type is added after the caller's headers, and the fields become the body in the
// order given.
Result<HttpResponse> http_post_form(const HttpClient& client, const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& fields,
                                    std::vector<HttpHeader> headers) {
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = url;
    request.headers = std::move(headers);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = form_urlencode(fields);
    return http_send(client, request);
}

// The text is sent as given, without any check that it is JSON; a JSON Content-Type is added after
// the caller's headers.
Result<HttpResponse> http_post_json(const HttpClient& client, const std::string& url, std::string json_text,
                                    std::vector<HttpHeader> headers) {
    HttpRequest request;
    request.method = HttpMethod::post;
    request.url = url;
    request.headers = std::move(headers);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(json_text);
    return http_send(client, request);
}

Result<HttpResponse> http_delete(const HttpClient& client, const std::string& url,
                                 const std::vector<HttpHeader>& headers) {
    HttpRequest request;
    request.method = HttpMethod::del;
    request.url = url;
    request.headers = headers;
    return http_send(client, request);
}

// Works byte by byte: letters, digits and * - . _ are kept, a space becomes '+', and every other
// byte becomes %XX in uppercase hex. For example, "a b/é" in UTF-8 gives "a+b%2F%C3%A9".
std::string form_urlencode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += c;
        } else if (c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

Result<std::string> url_with_query(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed)
        return fail(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK)
        return fail(curl_url_strerror(code));
    // The text is extended as it stands (the parser would re-encode what it prints).
    const auto hash = url.find('#');
    std::string out = url.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    const auto mark = out.find('?');
    const std::string pairs = form_urlencode(fields);
    if (mark == std::string::npos)
        out += '?';
    else if (mark + 1 < out.size() && !pairs.empty())
        out += '&';
    return out + pairs + fragment;
}

// Pairs are joined by '&' in the given order, and an empty list gives "". The name and value of
// each pair are encoded separately around '='.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        out += form_urlencode_component(name);
        out += '=';
        out += form_urlencode_component(value);
    }
    return out;
}

// A message such as "HTTP 404 Not Found on <url>", in the user's language.
std::string http_status_error(long status, std::string_view url) {
    return msgf("HTTP {} sur {}", "HTTP {} on {}", status_text(status), url);
}

// The status number followed by its reason phrase, such as "404 Not Found". A code absent from the
// table, such as 499, gives "499 <unknown status code>".
std::string status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
    case 100:
        reason = "Continue";
        break;
    case 101:
        reason = "Switching Protocols";
        break;
    case 102:
        reason = "Processing";
        break;
    case 200:
        reason = "OK";
        break;
    case 201:
        reason = "Created";
        break;
    case 202:
        reason = "Accepted";
        break;
    case 203:
        reason = "Non Authoritative Information";
        break;
    case 204:
        reason = "No Content";
        break;
    case 205:
        reason = "Reset Content";
        break;
    case 206:
        reason = "Partial Content";
        break;
    case 207:
        reason = "Multi-Status";
        break;
    case 208:
        reason = "Already Reported";
        break;
    case 226:
        reason = "IM Used";
        break;
    case 300:
        reason = "Multiple Choices";
        break;
    case 301:
        reason = "Moved Permanently";
        break;
    case 302:
        reason = "Found";
        break;
    case 303:
        reason = "See Other";
        break;
    case 304:
        reason = "Not Modified";
        break;
    case 305:
        reason = "Use Proxy";
        break;
    case 307:
        reason = "Temporary Redirect";
        break;
    case 308:
        reason = "Permanent Redirect";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 401:
        reason = "Unauthorized";
        break;
    case 402:
        reason = "Payment Required";
        break;
    case 403:
        reason = "Forbidden";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 405:
        reason = "Method Not Allowed";
        break;
    case 406:
        reason = "Not Acceptable";
        break;
    case 407:
        reason = "Proxy Authentication Required";
        break;
    case 408:
        reason = "Request Timeout";
        break;
    case 409:
        reason = "Conflict";
        break;
    case 410:
        reason = "Gone";
        break;
    case 411:
        reason = "Length Required";
        break;
    case 412:
        reason = "Precondition Failed";
        break;
    case 413:
        reason = "Payload Too Large";
        break;
    case 414:
        reason = "URI Too Long";
        break;
    case 415:
        reason = "Unsupported Media Type";
        break;
    case 416:
        reason = "Range Not Satisfiable";
        break;
    case 417:
        reason = "Expectation Failed";
        break;
    case 418:
        reason = "I'm a teapot";
        break;
    case 421:
        reason = "Misdirected Request";
        break;
    case 422:
        reason = "Unprocessable Entity";
        break;
    case 423:
        reason = "Locked";
        break;
    case 424:
        reason = "Failed Dependency";
        break;
    case 426:
        reason = "Upgrade Required";
        break;
    case 428:
        reason = "Precondition Required";
        break;
    case 429:
        reason = "Too Many Requests";
        break;
    case 431:
        reason = "Request Header Fields Too Large";
        break;
    case 451:
        reason = "Unavailable For Legal Reasons";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    case 501:
        reason = "Not Implemented";
        break;
    case 502:
        reason = "Bad Gateway";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    case 504:
        reason = "Gateway Timeout";
        break;
    case 505:
        reason = "HTTP Version Not Supported";
        break;
    case 506:
        reason = "Variant Also Negotiates";
        break;
    case 507:
        reason = "Insufficient Storage";
        break;
    case 508:
        reason = "Loop Detected";
        break;
    case 510:
        reason = "Not Extended";
        break;
    case 511:
        reason = "Network Authentication Required";
        break;
    default:
        break;
    }
    if (reason == nullptr)
        return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, reason);
}

} // namespace velmora
