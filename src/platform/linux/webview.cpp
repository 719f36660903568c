/*
 * Builds the web view that hosts the interface and serves its two schemes. app requests are
 * answered from the embedded, brotli-compressed files. asset requests decode an absolute path,
 * open it through open_in_scope and stream it whole or as one byte range, within the view's
 * delivery window. Page messages go through the bridge to the command handlers, and each answer is
 * posted back to the main loop as a settle script. Drag callbacks track one drag context in
 * WebViewState so that a drop's paths reach the page once. Every callback gets the same
 * WebViewState as user data, so it must outlive the view and its context.
 */
#include "platform/linux/webview.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/version.h"
#include "platform/linux/asset_request.h"
#include "platform/linux/bridge.h"
#include "platform/linux/dialog.h"
#include "platform/linux/drop.h"
#include "platform/linux/embedded.h"
#include "platform/linux/file_stream.h"
#include "platform/linux/scoped_open.h"
#include "settings/folders.h"

namespace velmora {

namespace {

// Must match the detail in the script-message-received::velmora signal connected in
// create_web_view.
constexpr const char* kHandlerName = "velmora";
constexpr const char* kTestHooksScript = "window.__velmoraTestHooks = true;";

// Matching the origin followed by '/' keeps out a URI whose host only begins with the origin's
// text.
bool page_is_ours(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    const std::string prefix = std::string(kAppOrigin) + "/";
    return uri != nullptr && std::string_view(uri).substr(0, prefix.size()) == prefix;
}

// `extra` headers, when given, pass to the response (which owns them from then on).
void finish_with(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* body,
                 SoupMessageHeaders* extra = nullptr, gint64 length = -1, GInputStream* stream = nullptr) {
    // With a stream, body is ignored and the caller gives the length. Without one, the body
    // becomes a memory stream and its size becomes the length.
    GInputStream* input = stream != nullptr ? stream : g_memory_input_stream_new_from_bytes(body);
    if (length < 0 && body != nullptr)
        length = static_cast<gint64>(g_bytes_get_size(body));
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(input, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (extra != nullptr) {
        // Content-Type is written into the extra headers as well, so the headers handed to the
        // response agree with the type set on it.
        soup_message_headers_replace(extra, "Content-Type", type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, extra);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(input);
}

// Each call makes a new header set, which finish_with passes to the response, so no set is reused
// between answers.
SoupMessageHeaders* asset_headers() {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    // serve_asset honours range requests with 206 answers.
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    // Files below the backup change under the same address (a thumbnail remade, a photo replaced or
    // removed, a folder allowed after a refusal): no answer may be kept and served again.
    soup_message_headers_append(headers, "Cache-Control", "no-store, no-cache, must-revalidate");
    soup_message_headers_append(headers, "Pragma", "no-cache");
    return headers;
}

void refuse_asset(WebKitURISchemeRequest* request, int status, const std::string& text) {
    // g_bytes_new copies the text, so the caller's string may go away once this returns.
    GBytes* body = g_bytes_new(text.data(), text.size());
    finish_with(request, status, "text/plain; charset=utf-8", body, asset_headers());
    g_bytes_unref(body);
}

// app://localhost/…: the embedded interface.
void serve_app(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string prefix = std::string(kAppOrigin) + "/";
    std::string path = webkit_uri_scheme_request_get_path(request);
    // A URI outside the app origin, or an empty path, falls through to the 404 answer.
    if (uri.substr(0, prefix.size()) != prefix || path.empty())
        path = "";
    if (path == "/")
        path = "/index.html";
    const EmbeddedFile* file = path.empty() ? nullptr : find_embedded(web_assets(), path);
    if (file == nullptr) {
        static constexpr std::string_view kNotFound = "not found";
        GBytes* body = g_bytes_new_static(kNotFound.data(), kNotFound.size());
        finish_with(request, 404, "text/plain; charset=utf-8", body);
        g_bytes_unref(body);
        return;
    }
    // Each request decompresses the whole file again; nothing is cached.
    auto content = brotli_decompress(file->begin, static_cast<std::size_t>(file->end - file->begin));
    if (!content) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, content.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The decompressed text moves to the heap, and the GBytes frees it when its last reference
    // goes, so it is not copied again.
    auto* owned = new std::string(std::move(*content));
    GBytes* body = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    finish_with(request, 200, mime_type_for(path), body);
    g_bytes_unref(body);
}

// Test builds: the files whose requests are kept unanswered, and the requests kept (each with a
// reference), in their order. Main thread only.
struct HeldAsset {
    // The path as decoded from the URI, compared as an exact string with the held paths.
    std::string path;
    // Holds a reference taken in serve_asset and dropped in release_asset_requests.
    WebKitURISchemeRequest* request = nullptr;
    WebViewState* state = nullptr;
};
std::set<std::string>& held_asset_paths() {
    static std::set<std::string> paths;
    return paths;
}
std::vector<HeldAsset>& held_assets() {
    static std::vector<HeldAsset> held;
    return held;
}

// asset://localhost/<encoded absolute path>: a local file below a folder of the asset scope.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    // The WebViewState registered with the asset scheme in create_web_view.
    auto* state = static_cast<WebViewState*>(data);
    auto path = asset_path_from_uri(webkit_uri_scheme_request_get_uri(request));
    if (!path) {
        refuse_asset(request, 400, path.error().message);
        return;
    }
    // The hold is checked before the scope and the stream limit, so a held request meets those
    // checks only when it is served again on release.
    if (state->test_hooks && held_asset_paths().contains(*path)) {
        g_object_ref(request);
        held_assets().push_back(HeldAsset{*path, request, state});
        return;
    }
    // Without an app there is no scope, and the answer is the same 403 as for a path outside it.
    if (state->app == nullptr) {
        refuse_asset(request, 403, "asset: outside the allowed folders");
        return;
    }
    // Caps the file streams still open: once kMaxOpenAssetAnswers are open, further requests get
    // 503 instead of another descriptor.
    if (file_span_streams_open() >= kMaxOpenAssetAnswers) {
        refuse_asset(request, 503, "asset: too many answers open");
        return;
    }
    // Opened once, with no link followed beneath the allowed folder.
    auto file = open_in_scope(state->app->scope, *path);
    if (!file) {
        // A link beneath an allowed folder is an outside refusal, so it also gets 403; a missing
        // path or a non-regular file gets 404.
        if (file.error() == ScopeRefusal::outside)
            refuse_asset(request, 403, "asset: outside the allowed folders");
        else
            refuse_asset(request, 404, "asset: not found");
        return;
    }
    // From here the descriptor is owned by hand: it is closed on the 416 path or handed to the
    // file stream.
    const int fd = file->fd.release();
    const auto size = file->size;
    const char* range_header = nullptr;
    if (SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request))
        range_header = soup_message_headers_get_one(request_headers, "Range");
    // With no Range header the empty string is passed; the kind of the result then picks 416, 200
    // or 206 below.
    const ByteRange range = parse_range(range_header != nullptr ? range_header : "", size, 0);
    const std::string_view type = mime_type_for(*path);
    SoupMessageHeaders* headers = asset_headers();
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        ::close(fd);
        soup_message_headers_replace(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
        GBytes* body = g_bytes_new_static("", 0);
        finish_with(request, 416, "text/plain; charset=utf-8", body, headers);
        g_bytes_unref(body);
        return;
    }
    // The body is read from the file as WebKit asks for it (the disk on GIO's worker threads), within
    // the view's delivery window.
    if (range.kind == ByteRange::Kind::whole) {
        // Whole file: 200, with the file's size as the length, streamed from offset 0.
        GInputStream* stream = file_span_stream_new(fd, 0, size, state->delivery.get());
        finish_with(request, 200, type, nullptr, headers, static_cast<gint64>(size), stream);
        return;
    }
    // first and last are inclusive: bytes 0 to 99 of a 1000-byte file give a length of 100 and
    // Content-Range "bytes 0-99/1000".
    const std::uint64_t length = range.last - range.first + 1;
    soup_message_headers_replace(headers, "Content-Range",
                                 ("bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                  "/" + std::to_string(size))
                                     .c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(length).c_str());
    GInputStream* stream = file_span_stream_new(fd, range.first, length, state->delivery.get());
    finish_with(request, 206, type, nullptr, headers, static_cast<gint64>(length), stream);
}

} // namespace

void hold_asset_requests(const std::string& path) {
    // Only consulted while the view runs with test hooks; requests already answered are not
    // affected.
    held_asset_paths().insert(path);
}

void release_asset_requests(const std::string& path) {
    // The path leaves the held set first, so serving the released requests below does not hold
    // them again.
    held_asset_paths().erase(path);
    std::vector<HeldAsset> released;
    // Matching requests are collected before any is served, so held_assets is not changed while
    // erase_if walks it.
    std::erase_if(held_assets(), [&](HeldAsset& held) {
        if (held.path != path)
            return false;
        released.push_back(held);
        return true;
    });
    for (const HeldAsset& held : released) {
        serve_asset(held.request, held.state);
        // Drops the reference serve_asset took when it held the request.
        g_object_unref(held.request);
    }
}

// How many requests for exactly this path are waiting.
std::size_t held_asset_requests(const std::string& path) {
    return static_cast<std::size_t>(
        std::ranges::count_if(held_assets(), [&](const HeldAsset& held) { return held.path == path; }));
}

namespace {

// A reply that answers the page once, on the main thread, whichever thread calls it.
Reply page_reply(WebViewState& state, std::int64_t id) {
    // Shared by every copy of the reply. exchange lets the first call through and turns later ones
    // into no-ops.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Only a pointer is kept, so the state must outlive any answer still queued for the main loop.
    WebViewState* target = &state;
    return [target, id, answered](Answer answer) {
        if (answered->exchange(true))
            return;
        // Whichever thread answers, the script runs on the main loop, where the view is used.
        post_to_main_loop([target, id, answer = std::move(answer)] {
            run_page_script(*target, settle_script(id, answer));
        });
    };
}

void open_dialog(WebViewState& state, const json& args, const Reply& reply) {
    auto options = decode_dialog_options(args);
    if (!options) {
        reply(Answer{false, options.error().message});
        return;
    }
    App* app = state.app;
    // Each chosen path's scope folder is added before the answer goes out, so the page's asset
    // requests for those files pass the scope check. A failed add is ignored.
    auto finish = [app, reply, options = *options](std::vector<std::string> chosen) {
        for (const std::string& path : chosen)
            (void)app->scope.add_folder(scope_folder_for(path));
        reply(Answer{true, dump_compact(dialog_answer(options, chosen))});
    };
    if (state.test_hooks) {
        // With test hooks, a scripted choice, when one is present, replaces the real dialog.
        if (auto choice = test_dialog_choice()) {
            finish(std::move(*choice));
            return;
        }
    }
    run_file_dialog(state.window, *options, std::move(finish));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<WebViewState*>(data);
    // Messages are dropped while the view shows a page outside the app origin.
    if (state->view == nullptr || !page_is_ours(state->view))
        return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr)
        return;
    if (!jsc_value_is_string(value)) {
        // Not the bridge's form; answer it when it names an id, else drop it.
        gchar* other = jsc_value_to_json(value, 0);
        if (other != nullptr) {
            // Size and depth are checked before parsing; if either check fails, the message is
            // dropped.
            auto parsed = std::strlen(other) <= kMaxMessageBytes && json_depth_within(other, kMaxMessageDepth)
                              ? parse_strict(other)
                              : fail("");
            g_free(other);
            if (parsed && parsed->is_object() && parsed->contains("id")) {
                // Only the id is kept. A minimal message with that id and a placeholder command
                // goes through parse_bridge_message, so the id is checked the same way as in
                // well-formed messages.
                const auto id =
                    parse_bridge_message(dump_compact(json{{"id", (*parsed)["id"]}, {"cmd", "-"}}));
                if (id)
                    page_reply(*state,
                               id->id)(Answer{false, "malformed message: the body must be a JSON string"});
            }
        }
        return;
    }
    gchar* text = jsc_value_to_string(value);
    if (text == nullptr)
        return;
    std::string body(text);
    g_free(text);
    handle_page_message(*state, body);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    // Only navigation and new-window decisions are handled; response decisions take WebKit's
    // default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string prefix = std::string(kAppOrigin) + "/";
    // New windows are always refused. A navigation is let through only when it targets a URI under
    // the app origin.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
        std::string_view(uri).substr(0, prefix.size()) != prefix) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer user_data) {
    std::vector<std::string> uris;
    // The URI list is copied out before it is freed; no list means an empty vector.
    if (gchar** list = gtk_selection_data_get_uris(data)) {
        for (gchar** it = list; *it != nullptr; ++it)
            uris.emplace_back(*it);
        g_strfreev(list);
    }
    drag_data_seen(*static_cast<WebViewState*>(user_data), context, uris);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user_data) {
    drag_dropped(*static_cast<WebViewState*>(user_data), context);
    return FALSE; // WebKit still handles the drop for the page's own drop events.
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user_data) {
    drag_moved(*static_cast<WebViewState*>(user_data));
    return FALSE; // WebKit still answers the motion (the drop target and the page's own events).
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user_data) {
    drag_left(*static_cast<WebViewState*>(user_data));
}

} // namespace

// Any renderD node that the user can both read and write leaves the environment as it is;
// otherwise CPU rendering is asked for.
void choose_paint_mode() {
    // A render node this user cannot open is no GPU for WebKit either.
    std::error_code ec;
    // An error opening or walking /dev/dri ends the loop and falls through to CPU rendering.
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD") &&
            ::access(it->path().c_str(), R_OK | W_OK) == 0)
            return;
    // Not replacing what the environment already says.
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

void post_to_main_loop(std::function<void()> fn) {
    // The function moves to the heap, and the destroy notifier deletes it after the idle source's
    // single run.
    auto* owned = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Does nothing without a view. The script's result is not waited for.
void run_page_script(WebViewState& state, const std::string& script) {
    if (state.view == nullptr)
        return;
    webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void handle_page_message(WebViewState& state, const std::string& body) {
    auto parsed = parse_bridge_message(body);
    // A bad message is answered only when the parser could still read an id; otherwise it is
    // dropped.
    if (!parsed) {
        if (parsed.error().id)
            page_reply(state, *parsed.error().id)(Answer{false, parsed.error().text});
        return;
    }
    BridgeMessage message = std::move(*parsed);
    const Reply reply = page_reply(state, message.id);
    // The dialog command is handled here, with the view's window, instead of through
    // invoke_handler.
    if (message.cmd == kDialogOpenCommand) {
        open_dialog(state, message.args, reply);
        return;
    }
    try {
        // The name is copied first so the not-found text still has it, whatever invoke_handler
        // does with the call.
        const std::string name = message.cmd;
        if (!invoke_handler(*state.app, CommandCall{message.cmd, std::move(message.args), reply}))
            reply(Answer{false, command_not_found_text(name)});
    } catch (const std::exception& error) {
        reply(Answer{false, error.what()});
    }
}

void deliver_drop(WebViewState& state, const std::vector<std::string>& paths) {
    // Folders are added before the drop script runs, so files the page asks for right away pass
    // the scope check.
    for (const std::string& path : paths)
        (void)state.app->scope.add_folder(scope_folder_for(path));
    run_page_script(state, drop_script(paths));
}

// Data and drop can arrive in either order for one drag context. Paths are delivered once, when
// the drop has happened and the data held paths. If the drop comes first with no paths, it sets
// drop_pending, and the data arriving later delivers. If the data comes first, it stores the
// paths, and the drop delivers them.
void drag_data_seen(WebViewState& state, GdkDragContext* context, const std::vector<std::string>& uris) {
    // A new context starts over; g_set_object keeps a reference to it.
    if (context != state.drop_context) {
        g_set_object(&state.drop_context, context);
        state.drop_pending = false;
        state.drop_delivered = false;
    }
    state.drop_paths = paths_from_uris(uris);
    if (state.drop_pending && !state.drop_delivered && !state.drop_paths.empty()) {
        state.drop_delivered = true;
        deliver_drop(state, state.drop_paths);
    }
}

void drag_moved(WebViewState& state) {
    // The page gets a script only when the drag-over state changes, not on every motion event.
    if (state.drag_over)
        return;
    state.drag_over = true;
    run_page_script(state, drag_state_script(true));
}

void drag_left(WebViewState& state) {
    if (!state.drag_over)
        return;
    state.drag_over = false;
    run_page_script(state, drag_state_script(false));
}

void drag_dropped(WebViewState& state, GdkDragContext* context) {
    // The drop first ends the drag-over highlight. A context not seen before discards paths left
    // from an earlier drag.
    drag_left(state);
    if (context != state.drop_context) {
        g_set_object(&state.drop_context, context);
        state.drop_paths.clear();
        state.drop_delivered = false;
    }
    state.drop_pending = true;
    if (!state.drop_delivered && !state.drop_paths.empty()) {
        state.drop_delivered = true;
        deliver_drop(state, state.drop_paths);
    }
}

void paint_page_background(GtkWindow* window, WebKitWebView* view) {
    const std::string colour(kPageBackground);
    // The window's CSS and the view's own background both use the colour. A colour that
    // gdk_rgba_parse cannot read leaves the view's default.
    if (window != nullptr) {
        GtkCssProvider* provider = gtk_css_provider_new();
        const std::string css = "window { background-color: " + colour + "; }";
        if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                           GTK_STYLE_PROVIDER(provider),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    GdkRGBA rgba{};
    if (view != nullptr && gdk_rgba_parse(&rgba, colour.c_str()))
        webkit_web_view_set_background_color(view, &rgba);
}

WebKitWebView* create_web_view(WebViewState& state) {
    // Website data and cache are kept in a webview folder under the config folder.
    const auto base = config_dir() / "webview";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                        "base-cache-directory", (base / "cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // A probe is a script run in the page: it reaches the web process after the asset data handed
    // out before it, and its answer comes once the page has handled that data.
    state.delivery =
        std::make_unique<DeliveryWindow>(kAssetDeliveryWindow, [&state](std::function<void()> done) {
            // The completion is moved to the heap for the async callback. Without a view, it is
            // posted to the main loop, so the caller's completion still runs.
            auto* owned = new std::function<void()>(std::move(done));
            if (state.view == nullptr) {
                post_to_main_loop([owned] {
                    (*owned)();
                    delete owned;
                });
                return;
            }
            webkit_web_view_evaluate_javascript(
                state.view, "0", 1, nullptr, nullptr, nullptr,
                [](GObject* view, GAsyncResult* result, gpointer data) {
                    auto* fn = static_cast<std::function<void()>*>(data);
                    // done runs whether or not the evaluation succeeded; an error is discarded.
                    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view),
                                                                                     result, nullptr))
                        g_object_unref(value);
                    (*fn)();
                    delete fn;
                },
                owned);
        });
    // Both handlers get &state, which the context keeps as plain data without a destroy notifier.
    webkit_web_context_register_uri_scheme(context, "app", serve_app, &state, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", serve_asset, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"app", "asset"}) {
        // Both schemes are registered as secure and CORS-enabled, so the app page may fetch asset
        // addresses, which name the app origin as the allowed origin.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(on_script_message), &state);
    webkit_user_content_manager_register_script_message_handler(content, kHandlerName);
    // The media base is injected as a JSON string literal at document start in the top frame,
    // before the page's own scripts run.
    if (!state.media_base.empty()) {
        const std::string media = "window.__velmoraMediaBase = " + json_string(state.media_base) + ";";
        WebKitUserScript* script =
            webkit_user_script_new(media.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    if (state.test_hooks) {
        WebKitUserScript* script =
            webkit_user_script_new(kTestHooksScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    if (state.automation) {
        // Automation sessions get the application info and are handed the existing view instead of
        // a new one.
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "velmora");
                             webkit_application_info_set_version(info, kVersionMajor, kVersionMinor,
                                                                 kVersionPatch);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                                                  return static_cast<WebViewState*>(data)->view;
                                              }),
                                              data);
                         }),
                         &state);
    }

    // The viewer starts a video when the user opens it. By default WebKit lets a video with sound
    // start only while the click that opened it still counts as recent, so a video that loads slowly
    // never started; the page is our own interface (navigation never leaves it).
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              state.automation, "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
    // Returning no widget refuses every request for a new view.
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &state);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &state);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &state);
    return view;
}

} // namespace velmora
