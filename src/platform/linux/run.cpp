#include "platform/linux/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtk/gtk.h>
#include <unistd.h>

#include "app/startup_tasks.h"
#include "core/fs.h"
#include "platform/linux/asset_request.h"
#include "platform/linux/autostart.h"
#include "platform/linux/bridge.h"
#include "platform/linux/clipboard.h"
#include "platform/linux/embedded.h"
#include "platform/linux/media_server.h"
#include "platform/linux/notify.h"
#include "platform/linux/opener.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/webview.h"
#include "update/check.h"

#ifndef VELMORA_TEST_HOOKS_ENABLED
#define VELMORA_TEST_HOOKS_ENABLED 0
#endif

namespace velmora {

namespace {

constexpr bool kTestHooks = VELMORA_TEST_HOOKS_ENABLED != 0;
constexpr int kWidth = 1360;
constexpr int kHeight = 880;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 600;
constexpr const char* kFatalStartText = "erreur au demarrage de Velmora";
// How long a program started by an update waits for the old one to end and free the instance lock
// (the old one gives its jobs up to 10 s to stop first).
constexpr std::chrono::seconds kAfterUpdateLockWait{60};

// Test builds: VELMORA_TEST_LAUNCHES=<file> gets a line at each start ("start PID VERSION ARGS...")
// and at each end through the event loop ("exit PID CODE"), so a test can follow an update's hand-over.
void record_launch(const std::string& line) {
    if (const char* file = kTestHooks ? std::getenv("VELMORA_TEST_LAUNCHES") : nullptr;
        file != nullptr && *file != '\0')
        (void)append_record(file, line + "\n");
}

[[noreturn]] void fatal_start(const std::string& detail) {
    std::fprintf(stderr, "%s\n", kFatalStartText);
    if (!detail.empty())
        std::fprintf(stderr, "%s\n", detail.c_str());
    std::fflush(nullptr);
    ::_exit(1);
}

// Ends the process at once; a settings save in progress finishes first, and none starts after.
[[noreturn]] void exit_after_settings(App& app, int code) {
    std::fflush(nullptr);
    (void)app.store->save([code](Settings&) {
        std::fflush(nullptr);
        ::_exit(code);
    });
    ::_exit(code);
}

GList* window_icon_list() {
    GList* icons = nullptr;
    for (const EmbeddedFile& file : window_icons()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (loader == nullptr)
            continue;
        const bool written =
            gdk_pixbuf_loader_write(loader, file.begin, static_cast<gsize>(file.end - file.begin), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
        if (GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            icons = g_list_append(icons, g_object_ref(pixbuf));
        g_object_unref(loader);
    }
    return icons;
}

GtkWindow* create_main_window() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), kProductName);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    if (GList* icons = window_icon_list()) {
        gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        g_list_free_full(icons, g_object_unref);
    }
    return GTK_WINDOW(window);
}

// Once the loop is ready and window `main` exists.
void setup_hook(App& app, WebViewState& state, const std::vector<std::string>& args) {
    if (is_login_start(args) && state.window != nullptr)
        gtk_window_iconify(state.window);
    // The app lives until the process ends, which cuts this thread off wherever it stands.
    std::thread([&app] { startup_tasks(app, default_startup_hooks(app)); }).detach();
}

// A later launch of the program: bring window `main` back in front of the user.
void on_second_instance(WebViewState& state, const LaunchRequest&) {
    if (state.window == nullptr)
        return;
    gtk_window_deiconify(state.window);
    gtk_widget_show(GTK_WIDGET(state.window));
    gtk_window_present(state.window);
}

} // namespace

bool is_login_start(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg == "--startup")
            return true;
    return false;
}

Shell make_linux_shell(void* target) {
    auto* state = static_cast<WebViewState*>(target);
    Shell shell;
    shell.post_to_main = [](std::function<void()> fn) { post_to_main_loop(std::move(fn)); };
    shell.emit = [state](const std::string& event, const std::string& payload_json) {
        post_to_main_loop(
            [state, script = emit_script(event, payload_json)] { run_page_script(*state, script); });
    };
    shell.open_url = [](const std::string& url) -> Result<void> {
        // Test builds: VELMORA_TEST_OPENED=<file> records the address for the test playing the browser.
        if (const char* opened = kTestHooks ? std::getenv("VELMORA_TEST_OPENED") : nullptr;
            opened != nullptr && *opened != '\0')
            return append_record(opened, url + "\n");
        return open_address(url);
    };
    shell.open_path = [](const std::string& path) { return open_file_path(path); };
    shell.reveal_path = [](const std::string& path) { return reveal_file_path(path); };
    shell.notify = [](const std::string& body) { show_desktop_notification(body); };
    shell.clipboard_set_text = [](const std::string& text) { return set_clipboard_text(text); };
    shell.quit = [] { post_to_main_loop([] { gtk_main_quit(); }); };
    shell.autostart_get = [] { return autostart_enabled(); };
    shell.autostart_set = [](bool enabled) -> Result<void> {
        if (!enabled)
            return autostart_disable();
        ASSIGN_OR_RETURN(const std::string program, current_program_path());
        return autostart_enable(program);
    };
    return shell;
}

void run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The self-check an update runs on the new program before installing it: this program started,
    // with its libraries loaded, and it is the version that was signed. Nothing else is touched.
    if (args.size() >= 2 && args[1] == "--self-check") {
        const bool ok = args.size() == 3 && args[2] == program_version();
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    if (kTestHooks) {
        std::string line = "start " + std::to_string(::getpid()) + " " + program_version();
        for (std::size_t i = 1; i < args.size(); ++i)
            line += " " + args[i];
        record_launch(line);
    }
    choose_paint_mode();
    static WebViewState state;
    state.test_hooks = kTestHooks;
    for (const std::string& arg : args)
        if (kTestHooks && arg == "--automation")
            state.automation = true;

    // A second launch hands its command line to the running instance and ends here, before it reads
    // the settings: a program started by an update reads them once the old one has ended.
    std::unique_ptr<InstanceGuard> guard;
    if (auto folder = instance_folder()) {
        gchar* cwd = g_get_current_dir();
        LaunchRequest request{args, cwd};
        g_free(cwd);
        // Started by an update: the old program is ending; wait for its lock rather than hand over to it.
        const bool after_update = std::find(args.begin(), args.end(), "--after-update") != args.end();
        auto acquired = InstanceGuard::acquire(*folder, request,
                                               after_update ? std::chrono::milliseconds(kAfterUpdateLockWait)
                                                            : std::chrono::milliseconds(0));
        if (!acquired)
            fatal_start(acquired.error().message);
        if (!*acquired) {
            std::fflush(nullptr);
            ::_exit(0);
        }
        guard = std::move(*acquired);
    } else {
        std::fprintf(stderr, "velmora: %s\n", folder.error().message.c_str());
    }

    // The Shell record carries the platform services: single instance (above), opener, dialogs (the
    // web view's bridge), notifications and start at login.
    std::unique_ptr<App> app = make_app(make_linux_shell(&state));
    if (kTestHooks)
        add_test_hook_commands(app->commands);
    state.app = app.get();

    // Only now is this process the one instance: no other one can be writing in our folders.
    (void)tidy_private_folders(*app);

    if (!gtk_init_check(&argc, &argv))
        fatal_start("cannot open the display");

    // Videos play from the loopback server; without it they show the viewer's fallback.
    auto media = MediaServer::start(app->scope);
    if (media)
        state.media_base = (*media)->base_url();
    else
        std::fprintf(stderr, "velmora: %s\n", media.error().message.c_str());

    state.window = create_main_window();
    state.view = create_web_view(state);
    // Dark from the first frame: the page paints only once its web process has started.
    paint_page_background(state.window, state.view);
    gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
    g_signal_connect(state.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         state.view = nullptr;
                         state.window = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    g_signal_connect(state.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {
                         if (state.window != nullptr)
                             gtk_widget_destroy(GTK_WIDGET(state.window));
                     }),
                     nullptr);
    if (guard)
        guard->listen([](LaunchRequest request) { on_second_instance(state, request); });

    webkit_web_view_load_uri(state.view, (std::string(kAppOrigin) + "/index.html").c_str());
    // Before the window is shown, so that a login start maps it minimized from the first frame
    // (the initial state of its window-manager hints).
    setup_hook(*app, state, args);
    gtk_widget_show_all(GTK_WIDGET(state.window));

    gtk_main();
    if (kTestHooks)
        record_launch("exit " + std::to_string(::getpid()) + " 0");
    exit_after_settings(*app, 0);
}

} // namespace velmora
