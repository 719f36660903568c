#include "platform/linux/opener.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <gio/gio.h>

#include "core/fs.h"

namespace velmora {

namespace {

Result<void> launch_uri(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        // Without a GError, the text falls back to naming the address.
        std::string text = error != nullptr ? error->message : "cannot open " + std::string(uri);
        if (error != nullptr)
            g_error_free(error);
        return fail(text);
    }
    return {};
}

Result<std::string> file_uri(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec)
        return fail(os_error_text(ec));
    GError* error = nullptr;
    // g_filename_to_uri takes only absolute paths, hence the std::filesystem::absolute step above.
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        return fail(text);
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

} // namespace

Result<void> open_address(const std::string& url) {
    return launch_uri(url.c_str());
}

Result<void> open_file_path(const std::string& path) {
    if (path.empty())
        return fail(os_error_text(ENOENT));
    ASSIGN_OR_RETURN(const std::string uri, file_uri(path));
    return launch_uri(uri.c_str());
}

Result<void> reveal_file_path(const std::string& path) {
    if (path.empty())
        return fail(os_error_text(ENOENT));
    std::error_code ec;
    // Normalizing removes "." and ".." so that parent_path below names the folder that really
    // holds the item; for example "docs/a/../b.txt" becomes "<cwd>/docs/b.txt", whose parent is
    // "<cwd>/docs".
    const auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec)
        return fail(os_error_text(ec));
    // symlink_status counts a dangling link as present; only a path with no entry at all is
    // refused.
    if (!std::filesystem::exists(std::filesystem::symlink_status(absolute, ec)))
        return fail(os_error_text(ENOENT));
    ASSIGN_OR_RETURN(const std::string uri, file_uri(absolute.string()));

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
        const gchar* uris[] = {uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
    }
    // A bus or call failure leaves its error here; it is discarded and the parent folder is opened
    // instead.
    if (error != nullptr)
        g_error_free(error);
    ASSIGN_OR_RETURN(const std::string folder, file_uri(absolute.parent_path().string()));
    return launch_uri(folder.c_str());
}

} // namespace velmora
