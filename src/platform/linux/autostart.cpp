/*
 * Manages the per-user login-start entry. autostart_entry_path places it under the roaming
 * configuration folder. autostart_entry_text builds the desktop-entry text, with the program
 * escaped by desktop_exec_argument. autostart_enable, autostart_disable and autostart_enabled
 * write, unlink or read that one file, and current_program_path supplies the program to launch.
 */
#include "platform/linux/autostart.h"

#include <cerrno>
#include <climits>
#include <system_error>

#include <glib.h>
#include <unistd.h>

#include "app/app.h"
#include "core/fs.h"
#include "core/known_folders.h"

namespace velmora {

namespace {

constexpr const char* kEntryName = "Velmora2.desktop";

} // namespace

Result<std::filesystem::path> autostart_entry_path() {
    const auto config = known_folder(KnownFolder::roaming_app_data);
    if (!config)
        return fail("autostart: no configuration folder (HOME is not set)");
    return *config / "autostart" / kEntryName;
}

// Escapes in two layers, in order: Exec quoting, then desktop-entry string rules. Example:
// /opt/a$b becomes "/opt/a\$b", then "/opt/a\\$b"; /x%y becomes "/x%%y". Control bytes are refused
// rather than escaped; bytes from 0x80 up pass through.
Result<std::string> desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return fail("autostart: the program path holds a control character");
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // The Exec value is itself a desktop-entry string: its backslashes are doubled, and '%' starts a
    // field code unless doubled.
    std::string out;
    for (const char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    return out;
}

Result<std::string> autostart_entry_text(const std::string& program) {
    ASSIGN_OR_RETURN(const std::string exec, desktop_exec_argument(program));
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name=") +
           kProductName +
           "\n"
           "Exec=" +
           exec +
           " --startup\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> autostart_enabled() {
    ASSIGN_OR_RETURN(const auto path, autostart_entry_path());
    std::error_code ec;
    // If the existence check itself fails, ec is set and the answer is also false, so the entry
    // counts as off.
    if (!std::filesystem::exists(path, ec))
        return false;
    // Read as every file of the program is read: never waiting on a FIFO, a regular file only.
    ASSIGN_OR_RETURN(const std::string text, read_file(path, 1 << 20));
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
        std::string text = error->message;
        g_error_free(error);
        g_key_file_free(file);
        return fail(text);
    }
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    // A key that is missing or not a boolean yields the fallback. An entry without
    // X-GNOME-Autostart-enabled therefore counts as on, and one without Hidden as not hidden.
    const auto flag = [&](const char* key, bool fallback) {
        GError* key_error = nullptr;
        const gboolean value = g_key_file_get_boolean(file, group, key, &key_error);
        if (key_error != nullptr) {
            g_error_free(key_error);
            return fallback;
        }
        return value != FALSE;
    };
    // Only the [Desktop Entry] group and these two flags decide; the Exec line is not compared
    // with the running program.
    const bool enabled = g_key_file_has_group(file, group) && !flag("Hidden", false) &&
                         flag("X-GNOME-Autostart-enabled", true);
    g_key_file_free(file);
    return enabled;
}

Result<void> autostart_enable(const std::string& program) {
    ASSIGN_OR_RETURN(const auto path, autostart_entry_path());
    ASSIGN_OR_RETURN(const std::string text, autostart_entry_text(program));
    // The folder is requested with mode 0700 before the entry is written atomically with 0644.
    RETURN_IF_ERROR(create_dirs(path.parent_path(), 0700));
    return write_file_atomic(path, text, 0644);
}

Result<void> autostart_disable() {
    ASSIGN_OR_RETURN(const auto path, autostart_entry_path());
    // ENOENT counts as success, so disabling twice is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(os_error_text(errno));
    return {};
}

Result<std::string> current_program_path() {
    std::error_code ec;
    // The kernel's link to the running executable.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(os_error_text(ec));
    return path.string();
}

} // namespace velmora
