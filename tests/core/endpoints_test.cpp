// Every test starts from endpoints that were never read (the tests' main resets them), as a new process
// has them.
#include <gtest/gtest.h>

#include "core/endpoints.h"
#include "support/test_support.h"

#include <string>
#include <vector>

namespace velmora {
namespace {

// Checks the built-in values before anything replaces them: both bases use HTTPS on the host from
// site_host(), plain loopback HTTP is refused, the media origins are just the one wildcard origin,
// and each OAuth and picker URL starts with HTTPS; the streamed url names whichever one fails.
TEST(Endpoints, DefaultsAreHttpsOnTheCompiledHost) {
    const Endpoints ends = default_endpoints();
    EXPECT_EQ(ends.update_base, "https://" + site_host());
    EXPECT_EQ(ends.site_base, "https://" + site_host());
    EXPECT_FALSE(ends.allow_loopback_http);
    EXPECT_EQ(ends.media_origins, std::vector<std::string>{"https://*.googleusercontent.com"});
    for (const auto& url :
         {ends.google_auth, ends.google_token, ends.google_revoke, ends.google_userinfo, ends.picker_base})
        EXPECT_TRUE(url.starts_with("https://")) << url;
}

// set_endpoints() changes what endpoints() returns from then on, so a test can point the update
// base at a local plain-HTTP server once it also turns on the loopback flag.
TEST(Endpoints, TestsReplaceThemInProcess) {
    Endpoints ends = default_endpoints();
    ends.update_base = "http://127.0.0.1:8080";
    ends.allow_loopback_http = true;
    set_endpoints(ends);
    EXPECT_EQ(endpoints().update_base, "http://127.0.0.1:8080");
    EXPECT_TRUE(endpoints().allow_loopback_http);
}

// The ScopedEnv values undo themselves when the test ends. With VELMORA_TEST_HOOKS defined,
// endpoints() takes them up: the media URL becomes the only media origin, loopback HTTP is
// allowed, and site_base keeps its default because no variable here sets it. Without the hooks the
// same variables change nothing.
TEST(Endpoints, TheEnvironmentCountsOnlyInTestBuilds) {
    testing::ScopedEnv update("VELMORA_TEST_UPDATE_URL", "http://127.0.0.1:9");
    testing::ScopedEnv token("VELMORA_TEST_GOOGLE_TOKEN_URL", "http://127.0.0.1:9/token");
    testing::ScopedEnv media("VELMORA_TEST_MEDIA_URL", "http://127.0.0.1:10");
    const Endpoints ends = endpoints();
#ifdef VELMORA_TEST_HOOKS
    EXPECT_EQ(ends.media_origins, std::vector<std::string>{"http://127.0.0.1:10"});
    EXPECT_EQ(ends.update_base, "http://127.0.0.1:9");
    EXPECT_EQ(ends.google_token, "http://127.0.0.1:9/token");
    EXPECT_EQ(ends.site_base, default_endpoints().site_base);
    EXPECT_TRUE(ends.allow_loopback_http);
#else
    EXPECT_EQ(ends.update_base, default_endpoints().update_base);
    EXPECT_FALSE(ends.allow_loopback_http);
#endif
}

} // namespace
} // namespace velmora
