// The operations of the commands the command layer carries out itself, and the registration
// functions of every component's commands (one per commands_*.cpp file).
#pragma once

#include "app/asset_scope.h"
#include "app/dispatcher.h"
#include "core/json.h"
#include "core/real_dir.h"
#include "platform/shell.h"
#include "settings/store.h"

#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// {version, legacyDir, appDir, logDir, os, open} in this order; creates nothing.
ordered_json app_info();

// True for addresses that start with "https://" or "http://" (byte for byte, lower case).
bool url_accepted(std::string_view url);

// Refuses other addresses with "adresse refusée" / "address refused"; else hands it to the opener.
Result<void> open_url(const Shell& shell, const std::string& url);

// Makes the path absolute against the working folder by text and reveals it in the file manager.
Result<void> reveal_path(const Shell& shell, const std::string& path);

// Sets the language flag ("en" is English, "fr" French) and saves uiLang when it changes; any other
// value is refused ("Langue refusée : ..." / "Language refused: ...") and changes nothing.
Result<void> set_language(Store& store, std::string_view lang);

void add_core_commands(CommandTable& table);
void add_media_commands(CommandTable& table);
void add_coverage_commands(CommandTable& table);
// clipboard_set_text {text}: puts the text on the system clipboard; answered at once.
void add_clipboard_commands(CommandTable& table);

// The `path` argument of a call naming a file (open_path, reveal_path, photo_orientation,
// photo_size). With "encoded": true the text is the path's bytes percent-encoded, for a name that is
// not UTF-8.
Result<std::string> path_of_call(const json& args, std::string_view cmd);

// Opens a file the page shows, for a command that reads it: its place must lie within the asset
// scope, judged before anything is opened (AssetScope::covers); then the file the path leads to is
// held without being opened (open_regular_fd_placed), must be found within the scope by the real path
// of that hold, and only then is opened for reading through it (never waited for, a regular one
// only). Everything outside, whatever lies there (a FIFO, a missing file, a regular file), also when
// the path comes to lead there between the two judgements, is refused with "chemin refusé : {}" /
// "path refused: {}" and never opened; inside, the errors are open_regular_fd's.
Result<OpenFile> open_shown_file(const AssetScope& scope, const std::string& path);

// The test build's seam between open_shown_file's first judgement of a place and the hold of the file:
// the function set here runs there with the path (a test retargets what the path leads to meanwhile);
// an empty function removes it. A build without the test hooks never calls it.
void set_shown_file_checked_hook(std::function<void(const std::string& path)> hook);

// The orientation of the photo at `path` as its thumbnail was turned (a JPEG's EXIF Orientation,
// read as the thumbnail maker reads it): {"orientation": 1 to 8, "standard": whether the entry is
// stored as one short, the form the web view's decoder honours by itself}. A photo without the entry
// answers 1 and true. The file is opened as open_shown_file opens it, and only its first 256 KiB are
// read.
Result<std::string> photo_orientation(const AssetScope& scope, const std::string& path);

// The size the header of the photo at `path` announces, for the viewer to tell a photo too large for
// it from a damaged one: {"width", "height", "tooLarge"}, tooLarge when its pixels are past
// kThumbMaxPixels, the bound the thumbnails are made within; null when the header gives no size (a
// format not read, a damaged header). The file is opened as open_shown_file opens it; only its header
// is read (picture_size).
Result<std::string> photo_size(const AssetScope& scope, const std::string& path);

// gallery_load, photo_orientation and photo_size (tasks).
void add_gallery_commands(CommandTable& table);

// map_relief (the installed relief folder, opened to the asset scheme, or null) and
// map_relief_remove; both answered at once.
void add_relief_commands(CommandTable& table);

// geo_cached (the stored photo positions, or null); answered at once.
void add_geo_commands(CommandTable& table);

} // namespace velmora
