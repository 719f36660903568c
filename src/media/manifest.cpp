/*
 * Fetches the update host's download manifest and reads the members of one of its entries. Members
 * that are missing or of another type stay at the defaults of ManifestEntry instead of failing the
 * read.
 */
#include "media/manifest.h"

#include "core/endpoints.h"
#include "media/http.h"

namespace velmora {

namespace {

std::optional<std::string> text_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

ManifestEntry manifest_entry(const DownloadManifest& manifest, std::string_view key) {
    ManifestEntry entry;
    // A manifest that is not an object, or a key that does not name an object, gives an entry with
    // present false.
    if (!manifest.is_object())
        return entry;
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_object())
        return entry;
    const json& object = *it;
    entry.present = true;
    entry.version = text_member(object, "version");
    entry.url = text_member(object, "url");
    entry.sha256 = text_member(object, "sha256");
    // Only an unsigned whole number is taken: a negative number, a fraction or a string leaves 0.
    if (auto size = object.find("sizeBytes"); size != object.end() && size->is_number_unsigned())
        entry.sizeBytes = size->get<std::uint64_t>();
    // Copied whatever its type, for the reader to judge.
    if (auto size_mb = object.find("sizeMb"); size_mb != object.end())
        entry.sizeMb = *size_mb;
    return entry;
}

std::string manifest_url() {
    return endpoints().update_base + "/downloads/version.json";
}

Result<DownloadManifest> fetch_manifest() {
    const std::string url = manifest_url();
    HttpClient client = http_client();
    client.max_body = kManifestMaxBytes;
    ASSIGN_OR_RETURN(HttpResponse response, http_get(client, url, {{"accept", "application/json"}}));
    // A status outside 200 to 299 fails before the body is parsed.
    if (response.status < 200 || response.status > 299)
        return fail(http_status_error(response.status, url));
    return parse_lenient(response.body);
}

} // namespace velmora
