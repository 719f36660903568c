// The network addresses the program talks to: the update host, the product's web site and Google's
// sign-in, token, revoke, user-information and Photos Picker endpoints.
//
// The product uses the compiled defaults. C++ tests replace them in-process with set_endpoints; a build
// with the test hooks also reads them from VELMORA_TEST_* environment variables at the first call.
// A release build has no such switch.
#pragma once

#include <string>
#include <vector>

namespace velmora {

struct Endpoints {
    // Scheme and authority without a trailing slash ("https://velmora.example").
    std::string update_base;
    std::string site_base;
    // Full addresses of Google's endpoints.
    std::string google_auth;
    std::string google_token;
    std::string google_revoke;
    std::string google_userinfo;
    // Scheme and authority of the Photos Picker API.
    std::string picker_base;
    // Origins that serve the bytes of picked items and may receive the access token with a download:
    // "scheme://host[:port]", where a host "*.domain" stands for every host under that domain.
    std::vector<std::string> media_origins;
    // True only when tests point the endpoints at stand-in servers: plain http is then accepted for
    // 127.0.0.1 (and nothing else).
    bool allow_loopback_http = false;
};

// The compiled defaults (VELMORA_SITE_HOST for the update host and the web site).
Endpoints default_endpoints();

// The endpoints in force, copied under a lock. Any thread.
Endpoints endpoints();

// Replaces the endpoints in force (tests). Any thread.
void set_endpoints(Endpoints value);

// Forgets the endpoints in force: the next endpoints() reads them as the first call does (tests). Any
// thread.
void reset_endpoints();

// The product's web site host as compiled in (used in texts such as the user agent).
std::string site_host();

} // namespace velmora
