// The web view of window `main`: its URI schemes (app:// for the embedded interface, asset:// for local
// files within the asset scope), the script-message bridge, navigation blocking and file drops.
//
// Everything here runs on the main thread; other threads reach the page through post_to_main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.h"
#include "platform/linux/file_stream.h"

namespace velmora {

struct WebViewState {
    App* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr; // null once the window is gone
    bool automation = false;
    bool test_hooks = false;
    // The address the page plays videos from (the loopback media server), or empty.
    std::string media_base;
    // The drag whose files were last seen, so one drop is handed to the page once. Held with a
    // reference: a later drag's context must never take over its address.
    GdkDragContext* drop_context = nullptr;
    bool drop_pending = false;
    bool drop_delivered = false;
    std::vector<std::string> drop_paths;
    // Whether the page was last told that files are dragged over the window.
    bool drag_over = false;
    // What the asset answers may have handed out that the page has not taken yet.
    std::unique_ptr<DeliveryWindow> delivery;
};

// The bytes of asset answers that may wait for the page at once, and how many answers may be open.
inline constexpr std::size_t kAssetDeliveryWindow = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxOpenAssetAnswers = 256;

// Runs the function on the main loop, never inline. Any thread.
void post_to_main_loop(std::function<void()> fn);

// Evaluates the script in the page when the view still exists. Main thread.
void run_page_script(WebViewState& state, const std::string& script);

// Chooses how the web process paints, before anything of WebKit starts (it reads the choice once per
// process and its web process inherits it). Without a GPU render node, WebKit's GPU rasteriser would
// run on a software GL, which paints scrolling pages slower than its CPU rasteriser; the CPU one is
// then chosen, unless WEBKIT_SKIA_ENABLE_CPU_RENDERING is already set. A node this user cannot open
// counts as none. Call before any thread starts.
void choose_paint_mode();

// The interface's background colour (`--bg` of ui/src/styles.css), painted by the window and the
// web view from their first frame, before the page has drawn anything.
inline constexpr std::string_view kPageBackground = "#0f1626";

// Gives the window and the view the interface's background colour. Main thread.
void paint_page_background(GtkWindow* window, WebKitWebView* view);

// Creates the web context (data under the configuration folder), registers the schemes, the message
// handler and, in test builds, the test-hook script; returns the view (floating reference).
WebKitWebView* create_web_view(WebViewState& state);

// Handles one message body from the page (the bridge entry, also used by tests). Main thread.
void handle_page_message(WebViewState& state, const std::string& body);

// Test builds: asset requests for the file at `path` (its absolute path, as the page addresses it) are
// kept unanswered from now on, so that a test sees the page while the file is on its way;
// release_asset_requests answers the kept ones and ends the hold; held_asset_requests counts those
// waiting. Main thread.
void hold_asset_requests(const std::string& path);
void release_asset_requests(const std::string& path);
std::size_t held_asset_requests(const std::string& path);

// Hands dropped files to the page and adds their folders to the asset scope. Main thread.
void deliver_drop(WebViewState& state, const std::vector<std::string>& paths);

// The two halves of a drop as GTK reports them, in either order: the dragged URIs (asked for while the
// pointer moves and again at the drop) and the drop itself. The files reach the page once per drag,
// when both are known. Main thread.
void drag_data_seen(WebViewState& state, GdkDragContext* context, const std::vector<std::string>& uris);
void drag_dropped(WebViewState& state, GdkDragContext* context);

// Files dragged over the window (every pointer move) and the drag leaving it (also sent by GTK just
// before a drop). The page hears only the changes: over once per entry, then not over once. Main thread.
void drag_moved(WebViewState& state);
void drag_left(WebViewState& state);

} // namespace velmora
