/*
 * Keeps the endpoints in force in one shared value guarded by a mutex. The first endpoints() call
 * fills it from from_environment: in a build with the test hooks, environment variables laid over
 * the compiled defaults, otherwise the defaults themselves. set_endpoints replaces the value.
 * reset_endpoints empties it, so that the next read builds it again.
 */
#include "core/endpoints.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#ifndef VELMORA_SITE_HOST
#error "VELMORA_SITE_HOST must be defined by the build"
#endif

namespace velmora {

namespace {

std::mutex g_mutex;
// Empty until the first endpoints() and again after reset_endpoints; read and written only while
// g_mutex is held.
std::optional<Endpoints> g_endpoints;

#ifdef VELMORA_TEST_HOOKS
// Takes an environment variable into the field when it is set and not empty.
bool take_env(const char* name, std::string& field) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return false;
    field = value;
    return true;
}

Endpoints from_environment() {
    Endpoints result = default_endpoints();
    // A single override that is set turns on loopback http. With none set, the result equals the
    // defaults with allow_loopback_http false.
    bool any = false;
    any |= take_env("VELMORA_TEST_UPDATE_URL", result.update_base);
    any |= take_env("VELMORA_TEST_SITE_URL", result.site_base);
    any |= take_env("VELMORA_TEST_GOOGLE_AUTH_URL", result.google_auth);
    any |= take_env("VELMORA_TEST_GOOGLE_TOKEN_URL", result.google_token);
    any |= take_env("VELMORA_TEST_GOOGLE_REVOKE_URL", result.google_revoke);
    any |= take_env("VELMORA_TEST_GOOGLE_USERINFO_URL", result.google_userinfo);
    any |= take_env("VELMORA_TEST_PICKER_URL", result.picker_base);
    std::string media;
    if (take_env("VELMORA_TEST_MEDIA_URL", media)) {
        // The media variable replaces the whole origin list, wildcard default included, rather
        // than adding to it.
        result.media_origins = {media};
        any = true;
    }
    result.allow_loopback_http = any;
    return result;
}
#else
Endpoints from_environment() {
    return default_endpoints();
}
#endif

} // namespace

std::string site_host() {
    return VELMORA_SITE_HOST;
}

Endpoints default_endpoints() {
    Endpoints result;
    result.update_base = std::string("https://") + VELMORA_SITE_HOST;
    result.site_base = std::string("https://") + VELMORA_SITE_HOST;
    result.google_auth = "https://accounts.google.com/o/oauth2/v2/auth";
    result.google_token = "https://oauth2.googleapis.com/token";
    result.google_revoke = "https://oauth2.googleapis.com/revoke";
    result.google_userinfo = "https://openidconnect.googleapis.com/v1/userinfo";
    result.picker_base = "https://photospicker.googleapis.com";
    result.media_origins = {"https://*.googleusercontent.com"};
    return result;
}

Endpoints endpoints() {
    std::lock_guard lock(g_mutex);
    if (!g_endpoints)
        g_endpoints = from_environment();
    // Returns a copy, so no caller keeps a reference into the shared value once the lock is let
    // go.
    return *g_endpoints;
}

void set_endpoints(Endpoints value) {
    std::lock_guard lock(g_mutex);
    g_endpoints = std::move(value);
}

void reset_endpoints() {
    std::lock_guard lock(g_mutex);
    g_endpoints.reset();
}

} // namespace velmora
