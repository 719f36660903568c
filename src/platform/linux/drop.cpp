/*
 * Turns dropped or picked URIs into absolute local paths. A URI list is split by GLib, each URI is
 * converted to a filename, and only local absolute results are kept. scope_folder_for then maps
 * such a path to the folder the asset scope grants.
 */
#include "platform/linux/drop.h"

#include <filesystem>
#include <system_error>

#include <glib.h>

namespace velmora {

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const std::string& uri : uris) {
        gchar* host = nullptr;
        gchar* filename = g_filename_from_uri(uri.c_str(), &host, nullptr);
        // A missing host or "localhost" counts as local; any other host drops the URI, even when
        // it decodes to a path.
        const bool local = host == nullptr || g_strcmp0(host, "localhost") == 0;
        if (filename != nullptr && local && filename[0] == '/')
            paths.emplace_back(filename);
        g_free(host);
        g_free(filename);
    }
    return paths;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    const std::string text(uri_list);
    gchar** uris = g_uri_list_extract_uris(text.c_str());
    std::vector<std::string> list;
    for (gchar** it = uris; it != nullptr && *it != nullptr; ++it)
        list.emplace_back(*it);
    g_strfreev(uris);
    return paths_from_uris(list);
}

std::string scope_folder_for(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path item(path);
    if (std::filesystem::is_directory(item, ec))
        return item.string();
    return item.parent_path().string();
}

} // namespace velmora
