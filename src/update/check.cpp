/*
 * Reads the published download manifest and decides whether this running copy may update itself,
 * and what the update page is told. The manifest's Linux entry supplies the address, digest, size,
 * version and signature; read_update_offer checks them in a fixed order and stops at the first
 * refusal, so that refusal is the message shown. update_info builds the page's JSON from the same
 * manifest, with "installable" meaning read_update_offer succeeds. check_update_fetch is the entry
 * point: it answers without fetching for versions starting with "0." and for a copy running from
 * app.prev, and otherwise fetches the manifest and summarizes it.
 */
#include "update/check.h"

#include "core/endpoints.h"
#include "core/fs.h"
#include "core/known_folders.h"
#include "core/lang.h"
#include "core/process.h"
#include "core/text.h"
#include "core/version.h"
#include "update/signature.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Null when the manifest is not an object or has no Linux entry; the pointer lives only as long as
// the manifest.
const json* linux_entry(const DownloadManifest& manifest) {
    if (!manifest.is_object())
        return nullptr;
    auto it = manifest.find(kLinuxEntry);
    return it == manifest.end() ? nullptr : &*it;
}

bool non_empty_object(const json* value) {
    return value != nullptr && value->is_object() && !value->empty();
}

// Gives an empty string for a null or empty object, a missing member or a non-string one, so
// callers cannot tell absent from empty.
std::string text_member(const json* object, const char* key) {
    if (!non_empty_object(object))
        return {};
    auto it = object->find(key);
    return it != object->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The installer name taken from the address: letters, digits, ".", "_", "+", "-", beginning with a
// letter or digit, without "..".
bool file_name_accepted(std::string_view name) {
    const auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    // The front check refuses names starting with "." or "-"; "a..b" is refused while
    // "app-1.2_x+y.tar.gz" passes.
    if (name.empty() || !plain(name.front()) || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!plain(c) && c != '.' && c != '_' && c != '+' && c != '-')
            return false;
    return true;
}

} // namespace

// With test hooks built in and the variable set, the first line of that file beside the program
// replaces the version; an unreadable or empty file falls back to kVersion.
std::string program_version() {
#ifdef VELMORA_TEST_HOOKS
    if (const char* name = std::getenv("VELMORA_TEST_VERSION_FILE"); name != nullptr && *name != '\0') {
        if (auto program = running_program_path()) {
            const auto text = read_file(program->parent_path() / name, 4096);
            const std::string line = text ? text->substr(0, text->find('\n')) : std::string();
            if (!line.empty())
                return line;
        }
    }
#endif
    return kVersion;
}

UpdateSetup current_update_setup() {
    UpdateSetup setup;
    setup.running_version = program_version();
    setup.program = running_program_path();
    setup.local_data = known_folder(KnownFolder::local_app_data);
    setup.public_key = update_public_key();
    return setup;
}

// The canonical form lets the program path, compared whole below, match a local data folder given
// unnormalized; an empty folder or a failure gives no root, and then neither copy check holds.
std::optional<fs::path> install_root(const UpdateSetup& setup) {
    if (!setup.local_data || setup.local_data->empty())
        return std::nullopt;
    std::error_code ec;
    fs::path data = fs::weakly_canonical(*setup.local_data, ec);
    if (ec)
        return std::nullopt;
    return data / "Velmora2";
}

bool is_installed_copy(const UpdateSetup& setup) {
    auto root = install_root(setup);
    if (!root || !setup.program)
        return false;
    // Whole components: app2/velmora or app/velmora2 are other copies.
    return *setup.program == *root / "app" / "velmora";
}

bool is_replaced_copy(const UpdateSetup& setup) {
    auto root = install_root(setup);
    return root && setup.program && *setup.program == *root / "app.prev" / "velmora";
}

// Each dot-separated part counts by its leading digits only: "1.10.2" gives {1,10,2}, "2.0-beta"
// gives {2,0}, "1.x" gives {1,0}, and "" gives {0}. A digit run too large for 64 bits also becomes
// 0.
std::vector<std::uint64_t> version_segments(std::string_view version) {
    std::vector<std::uint64_t> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::size_t digits = 0;
        while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9')
            ++digits;
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + digits, value);
        (void)end;
        segments.push_back(ec == std::errc() ? value : 0);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return segments;
}

// Segments compare as numbers, so "1.10" is newer than "1.9"; when the shared segments tie, the
// longer list wins, so "1.2.0" is newer than "1.2" and equal versions are never newer.
bool version_newer(std::string_view offered, std::string_view running) {
    const auto a = version_segments(offered);
    const auto b = version_segments(running);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            return a[i] > b[i];
    return a.size() > b.size();
}

std::string site_root() {
    return endpoints().site_base + "/";
}

std::string download_prefix() {
    return site_root() + "downloads/";
}

// Once the entry holds "version", its value is used even when it is not a string, which gives ""
// without falling back to the top-level "version".
std::string published_version(const DownloadManifest& manifest) {
    const json* entry = linux_entry(manifest);
    if (non_empty_object(entry) && entry->contains("version"))
        return text_member(entry, "version");
    if (manifest.is_object()) {
        auto it = manifest.find("version");
        if (it != manifest.end() && it->is_string())
            return it->get<std::string>();
    }
    return {};
}

std::optional<std::uint64_t> published_size(const DownloadManifest& manifest) {
    const json* entry = linux_entry(manifest);
    if (!non_empty_object(entry))
        return std::nullopt;
    auto it = entry->find("sizeBytes");
    // 12.0 and 1e6 are floating-point numbers for the JSON reader, whatever their value.
    if (it == entry->end() || !it->is_number_integer())
        return std::nullopt;
    // Unsigned values are read as they are; a signed integer is kept only when it is not negative.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    const std::int64_t value = it->get<std::int64_t>();
    if (value < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

Result<UpdateOffer> read_update_offer(const DownloadManifest& manifest, const UpdateSetup& setup) {
    const json* entry = linux_entry(manifest);
    // Every refusal below is returned before a later check runs; nothing is downloaded or written
    // here.
    if (!manifest.is_object() || manifest.empty() || entry == nullptr)
        return fail(msg("Aucune version publiée pour ce système.", "No version published for this system."));
    UpdateOffer offer;
    offer.url = text_member(entry, "url");
    // The prefix ties the download to the site's downloads folder, and it guarantees a "/" for the
    // file name taken at the end.
    if (!offer.url.starts_with(download_prefix()))
        return fail(
            msgf("Adresse de téléchargement inattendue : {}", "Unexpected download address: {}", offer.url));
    // Lowercased before the hex test, so an uppercase digest is accepted and kept in lowercase.
    offer.sha256 = lower_ascii(text_member(entry, "sha256"));
    const bool hex = std::all_of(offer.sha256.begin(), offer.sha256.end(),
                                 [](char c) { return hex_value(static_cast<unsigned char>(c)) >= 0; });
    if (offer.sha256.size() != 64 || !hex)
        return fail(msg("Empreinte de la mise à jour non publiée.", "Update checksum not published."));
    const std::optional<std::uint64_t> size = published_size(manifest);
    // Without a size the download would have no bound: 0 is refused like a missing size.
    if (!size || *size == 0)
        return fail(msg("Taille de la mise à jour non publiée.", "Update size not published."));
    offer.size = *size;
    // An older signed build is never installed over a newer one.
    offer.version = published_version(manifest);
    if (!version_newer(offer.version, setup.running_version))
        return fail(msgf("La version proposée ({}) n'est pas plus récente que celle-ci ({}).",
                         "The offered version ({}) is not newer than this one ({}).", offer.version,
                         setup.running_version));
    // Checked before the portable test, because a copy running from app.prev is not the installed
    // copy and would otherwise be called portable.
    if (is_replaced_copy(setup))
        return fail(msg("La mise à jour est déjà installée : redémarrez Velmora pour l'utiliser.",
                        "The update is already installed: restart Velmora to use it."));
    if (!install_root(setup) || !is_installed_copy(setup))
        return fail(
            msg("Cette copie de Velmora est portable : téléchargez le nouveau zip et remplacez l'ancien.",
                "This copy of Velmora is portable: download the new zip and replace the old one."));
    // The signed text joins the version and the digest, so neither can be swapped for another
    // signed pair.
    RETURN_IF_ERROR(verify_update_signature(setup.public_key, signed_update_text(offer.version, offer.sha256),
                                            text_member(entry, "ed25519")));
    // An address ending in "/" gives an empty name, which the check below refuses.
    offer.file_name = offer.url.substr(offer.url.rfind('/') + 1);
    if (!file_name_accepted(offer.file_name))
        return fail(msg("Nom de fichier invalide", "Invalid file name"));
    return offer;
}

bool installable(const DownloadManifest& manifest, const UpdateSetup& setup) {
    return read_update_offer(manifest, setup).has_value();
}

json update_info(const DownloadManifest& manifest, const UpdateSetup& setup) {
    const json* entry = linux_entry(manifest);
    const std::string version = published_version(manifest);
    const std::string url = text_member(entry, "url");
    const std::string root = site_root();
    json info = json::object();
    // Availability only compares versions, so a newer release on a portable copy reads as
    // available but not installable.
    info["available"] = version_newer(version, setup.running_version);
    info["installable"] = installable(manifest, setup);
    info["portable"] = !is_installed_copy(setup);
    info["released"] =
        manifest.is_object() && manifest.contains("released") ? manifest["released"] : json(nullptr);
    info["sizeMb"] = entry != nullptr && entry->is_object() && entry->contains("sizeMb") ? (*entry)["sizeMb"]
                                                                                         : json(nullptr);
    // The page opens this address in the browser: only an address of our own site.
    info["url"] = url.starts_with(root) ? url : root;
    info["version"] = version;
    return info;
}

Result<std::string> check_update_fetch(const UpdateSetup& setup) {
    // These answers are fixed JSON text and need no network access.
    if (setup.running_version.starts_with("0."))
        return std::string(R"({"available":false,"dev":true})");
    if (is_replaced_copy(setup))
        return std::string(R"({"available":false,"restart":true})");
    auto manifest = fetch_manifest();
    if (!manifest)
        return fail(msgf("Recherche de mise à jour impossible : {}", "Could not check for updates: {}",
                         manifest.error().message));
    // A failed fetch is an error, but a manifest that reads yet offers nothing still gives an info
    // object with "installable" false.
    return dump_compact(update_info(*manifest, setup));
}

} // namespace velmora
