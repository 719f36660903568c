// A whole App over a recording shell, with the Google stand-in started and the endpoints pointed at it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/endpoints.h"
#include "core/lang.h"
#include "support/app_fixture.h"
#include "support/google_stand_in.h"
#include "sync/accounts.h"
#include "sync/client_file.h"

namespace velmora::testing {

struct SyncTest : AppTest {
    GoogleStandIn google;

    void SetUp() override {
        UI_ENGLISH = true;
        google.start();
        set_endpoints(google.endpoints());
        start_app();
        UI_ENGLISH = true; // after the settings load, which sets French
    }
    void TearDown() override {
        AppTest::TearDown();
        set_endpoints(default_endpoints());
    }

    std::filesystem::path data_path(const std::string& name) const { return root.path() / "data" / name; }

    // Writes the stand-in's client file outside the data folder and adopts it.
    void use_client() {
        const auto file = root.path() / "client.json";
        spit(file, google.client_file());
        ASSERT_TRUE(call("sync_set_client", {{"path", file.string()}}).ok);
    }

    void set_account(const std::string& email) {
        ASSERT_TRUE(app->store->save([&](Settings& s) { s.account = email; }));
    }
};

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace velmora::testing
