// Files dropped on the window: the URI list that GTK delivers, turned into absolute paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Reads a text/uri-list (comment lines and CR LF allowed) and keeps the local files: "file://" URIs
// without a host or with "localhost", percent-decoded. Other schemes, remote hosts and URIs that do
// not decode to an absolute path are left out. Any thread.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// The same for a list of single URIs.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

// The folder the asset scope grants for a picked or dropped item: the item itself when it is a folder,
// else the folder that holds it.
std::string scope_folder_for(const std::string& path);

} // namespace velmora
