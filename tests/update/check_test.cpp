// The version check: the version order, the installable rule and the answer, without any network.
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/endpoints.h"
#include "core/lang.h"
#include "support/test_support.h"
#include "update/check.h"
#include "update/signature.h"
#include "update_fixture.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;
using testing::TempDir;

TEST(VersionOrder, Table) {
    struct Row {
        const char* offered;
        const char* running;
        bool newer;
    };
    const Row rows[] = {
        {"2.3.2", "2.3.2", false},  {"2.3.10", "2.3.2", true},  {"2.4", "2.3.2", true},
        {"2.3", "2.3.2", false},    {"2.3.2.0", "2.3.2", true}, {"2.3.2-beta", "2.3.2", false},
        {"V3.0", "2.3.2", false},   {"", "2.3.2", false},       {"10.0.0", "9.9.9", true},
        {"2.3.1", "2.3.2", false},  {"3", "2.99.99", true},     {"99999999999999999999.1", "0.2", false},
        {"007.0.0", "6.9.9", true},
    };
    // The streamed pair names the failing row, since EXPECT_EQ lets the loop go on past a failure.
    for (const Row& row : rows)
        EXPECT_EQ(version_newer(row.offered, row.running), row.newer) << row.offered << " vs " << row.running;
}

// Each segment keeps only its leading digits: "2-beta" gives 2, "rc1" gives 0 and "007" gives 7.
// Empty text gives a single 0, and an empty segment after a trailing dot gives 0.
TEST(VersionOrder, Segments) {
    EXPECT_EQ(version_segments(""), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(version_segments("2.3."), (std::vector<std::uint64_t>{2, 3, 0}));
    EXPECT_EQ(version_segments("2-beta.rc1.007"), (std::vector<std::uint64_t>{2, 0, 7}));
    // 18446744073709551616 is 2^64, one past the uint64 maximum: it gives 0, while the maximum
    // itself is kept.
    EXPECT_EQ(version_segments("18446744073709551616.18446744073709551615"),
              (std::vector<std::uint64_t>{0, 18446744073709551615ull}));
}

// The fixture fixes the site host so download addresses can be judged, lays the program out as an
// installed copy (share/Velmora2/app/velmora under the temporary folder) and trusts the fixture's
// key.
class CheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Endpoints ends = default_endpoints();
        ends.site_base = "https://velmora.example";
        set_endpoints(ends);
        setup.running_version = "2.3.2";
        setup.local_data = dir.path() / "share";
        // weakly_canonical resolves links in the temporary folder itself, while the rest of the
        // path, which does not exist, stays as written.
        setup.program = fs::weakly_canonical(dir.path()) / "share" / "Velmora2" / "app" / "velmora";
        setup.public_key = key.public_hex();
    }
    // Endpoints are global state, so the defaults are put back to keep this fixture's site base
    // out of other tests.
    void TearDown() override { set_endpoints(default_endpoints()); }

    // The manifest of the entry, which is signed with the key unless it says otherwise (an
    // `ed25519` member of its own), over whatever version and checksum it carries.
    json manifest(json entry) const {
        // Only an object without its own ed25519 member is signed, so a row that sets the member,
        // even to null, keeps what it set.
        if (entry.is_object() && !entry.contains("ed25519")) {
            const std::string version = entry.value("version", std::string());
            // A checksum that is missing or not a string is signed as empty text. Lowering it
            // first makes a 64-'A' checksum still carry a signature over the lower-case text,
            // which the installable rule accepts.
            std::string sha = entry["sha256"].is_string() ? entry["sha256"].get<std::string>() : "";
            for (char& c : sha)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            entry["ed25519"] = key.sign(signed_update_text(version, sha));
        }
        json m = json::object();
        m["linux"] = std::move(entry);
        m["released"] = "2026-12-01";
        return m;
    }
    // An entry that passes every rule against the running 2.3.2: an https address under the site's
    // /downloads, a 64-digit hex checksum and a positive whole byte size.
    static json good_entry() {
        return json{{"version", "2.4.0"},
                    {"url", "https://velmora.example/downloads/velmora-2.4.0.zip"},
                    {"sha256", std::string(64, 'a')},
                    {"sizeBytes", 1234},
                    {"sizeMb", 1.2}};
    }

    TempDir dir;
    // A fresh key per test; SetUp hands its public hex to setup.
    SigningKey key;
    UpdateSetup setup;
};

// Each row changes one thing in a good entry or in the setup and expects update_info's installable
// flag. Only the unchanged entry and the upper-case checksum stay installable.
TEST_F(CheckTest, InstallableRule) {
    struct Row {
        const char* what;
        std::function<void(json& entry, UpdateSetup& setup)> change;
        bool installable;
    };
    const std::vector<Row> rows = {
        {"all good", [](json&, UpdateSetup&) {}, true},
        {"http address", [](json& e, UpdateSetup&) { e["url"] = "http://velmora.example/downloads/v.zip"; },
         false},
        {"other host",
         [](json& e, UpdateSetup&) { e["url"] = "https://velmora.example.evil/downloads/v.zip"; }, false},
        {"outside downloads", [](json& e, UpdateSetup&) { e["url"] = "https://velmora.example/files/v.zip"; },
         false},
        {"upper-case prefix",
         [](json& e, UpdateSetup&) { e["url"] = "https://velmora.example/Downloads/v.zip"; }, false},
        {"no url", [](json& e, UpdateSetup&) { e.erase("url"); }, false},
        {"sha256 of 63", [](json& e, UpdateSetup&) { e["sha256"] = std::string(63, 'a'); }, false},
        {"sha256 of 65", [](json& e, UpdateSetup&) { e["sha256"] = std::string(65, 'a'); }, false},
        {"sha256 not a string", [](json& e, UpdateSetup&) { e["sha256"] = 5; }, false},
        {"sha256 not hex", [](json& e, UpdateSetup&) { e["sha256"] = std::string(64, 'g'); }, false},
        {"sha256 in upper case", [](json& e, UpdateSetup&) { e["sha256"] = std::string(64, 'A'); }, true},
        {"signature missing", [](json& e, UpdateSetup&) { e["ed25519"] = nullptr; }, false},
        {"signature of another version",
         [this](json& e, UpdateSetup&) {
             // The right key, but the signature covers 2.4.1 while the entry says 2.4.0, so it
             // does not match the entry's text.
             e["ed25519"] = key.sign(signed_update_text("2.4.1", std::string(64, 'a')));
         },
         false},
        {"signed by another key",
         [](json& e, UpdateSetup&) {
             // A second key made here, which setup does not know.
             SigningKey other;
             e["ed25519"] = other.sign(signed_update_text("2.4.0", std::string(64, 'a')));
         },
         false},
        {"not newer", [](json& e, UpdateSetup&) { e["version"] = "2.3.2"; }, false},
        {"file name with a query",
         [](json& e, UpdateSetup&) { e["url"] = "https://velmora.example/downloads/v.zip?x=1"; }, false},
        {"no file name", [](json& e, UpdateSetup&) { e["url"] = "https://velmora.example/downloads/"; },
         false},
        {"size 0", [](json& e, UpdateSetup&) { e["sizeBytes"] = 0; }, false},
        {"size 12.0", [](json& e, UpdateSetup&) { e["sizeBytes"] = json::parse("12.0"); }, false},
        {"size 1e6", [](json& e, UpdateSetup&) { e["sizeBytes"] = json::parse("1e6"); }, false},
        {"size -1", [](json& e, UpdateSetup&) { e["sizeBytes"] = -1; }, false},
        {"size as text", [](json& e, UpdateSetup&) { e["sizeBytes"] = "123"; }, false},
        {"size missing", [](json& e, UpdateSetup&) { e.erase("sizeBytes"); }, false},
        {"key absent", [](json&, UpdateSetup& s) { s.public_key.clear(); }, false},
        {"key not hex", [](json&, UpdateSetup& s) { s.public_key = std::string(64, 'z'); }, false},
        {"portable copy",
         [](json&, UpdateSetup& s) { s.program = s.program->parent_path().parent_path() / "velmora"; },
         false},
        {"beside the app folder",
         [](json&, UpdateSetup& s) {
             // A sibling folder of app, not the installed layout.
             s.program = s.program->parent_path().parent_path() / "app2" / "velmora";
         },
         false},
        {"program unknown", [](json&, UpdateSetup& s) { s.program.reset(); }, false},
        {"the copy an update replaced",
         [](json&, UpdateSetup& s) {
             // app.prev holds the copy an update replaced; a program running from there is not
             // offered an update.
             s.program = s.program->parent_path().parent_path() / "app.prev" / "velmora";
         },
         false},
    };
    for (const Row& row : rows) {
        json entry = good_entry();
        // Per-row copies, so every change starts from the good entry and setup.
        UpdateSetup s = setup;
        row.change(entry, s);
        // manifest() runs after the change, so the signature covers the changed version and
        // checksum unless the row set ed25519 itself.
        const json info = update_info(manifest(entry), s);
        EXPECT_EQ(info["installable"], row.installable) << row.what;
    }
}

// published_size gives 0 as a value but nullopt for a missing or non-integer size (12.0). A caller
// can therefore tell a size published as zero from one not published.
TEST_F(CheckTest, SizeIsToldApartFromZero) {
    json entry = good_entry();
    entry["sizeBytes"] = 0;
    EXPECT_EQ(published_size(manifest(entry)), std::optional<std::uint64_t>(0));
    entry.erase("sizeBytes");
    EXPECT_EQ(published_size(manifest(entry)), std::nullopt);
    entry["sizeBytes"] = json::parse("12.0");
    EXPECT_EQ(published_size(manifest(entry)), std::nullopt);
}

// The exact compact answer has sorted keys and passes the manifest's released value through
// whatever its type. It shows sizeMb but no byte size, checksum or signature.
TEST_F(CheckTest, AnswerKeysAndPassThrough) {
    json m = manifest(good_entry());
    m["released"] = json{{"day", 1}};
    const json info = update_info(m, setup);
    EXPECT_EQ(dump_compact(info),
              R"({"available":true,"installable":true,"portable":false,"released":{"day":1},"sizeMb":1.2,)"
              R"("url":"https://velmora.example/downloads/velmora-2.4.0.zip","version":"2.4.0"})");
}

// Even an empty manifest yields every key: nothing available, an empty version, null released and
// size, and the site root as the address.
TEST_F(CheckTest, EmptyManifestAndFallbacks) {
    const json empty = update_info(json::object(), setup);
    EXPECT_EQ(dump_compact(empty),
              R"({"available":false,"installable":false,"portable":false,"released":null,)"
              R"("sizeMb":null,"url":"https://velmora.example/","version":""})");
    // No version in the entry: the top-level one counts; a version of another type does not fall back.
    json m = manifest(json{{"url", "https://velmora.example/downloads/v.zip"}});
    m["version"] = "2.4.0";
    EXPECT_EQ(update_info(m, setup)["version"], "2.4.0");
    EXPECT_EQ(update_info(m, setup)["available"], true);
    // A version that is a number is not a string, so there is no fallback to the top level: the
    // version is empty and nothing is available.
    m["linux"]["version"] = 3;
    EXPECT_EQ(update_info(m, setup)["version"], "");
    EXPECT_EQ(update_info(m, setup)["available"], false);
}

TEST_F(CheckTest, OnlyAddressesOfTheSiteAreAnswered) {
    struct Row {
        const char* url;
        const char* answered;
    };
    const Row rows[] = {
        {"https://velmora.example/downloads/v.zip", "https://velmora.example/downloads/v.zip"},
        {"https://velmora.example/news", "https://velmora.example/news"},
        {"https://evil.example/downloads/v.zip", "https://velmora.example/"},
        {"https://velmora.example.evil/", "https://velmora.example/"},
        {"https://velmora.example@evil.example/", "https://velmora.example/"},
        {"javascript:alert(1)", "https://velmora.example/"},
        {"file:///etc/passwd", "https://velmora.example/"},
        {"", "https://velmora.example/"},
    };
    for (const Row& row : rows) {
        json entry = good_entry();
        entry["url"] = row.url;
        EXPECT_EQ(update_info(manifest(entry), setup)["url"], row.answered) << row.url;
    }
}

TEST_F(CheckTest, DevelopmentVersionAsksNothing) {
    Endpoints ends = endpoints();
    // Loopback http is allowed below, so any failure comes from the connection, not from the
    // address.
    ends.update_base = "http://127.0.0.1:1"; // nothing listens there: a request would fail
    ends.allow_loopback_http = true;
    set_endpoints(ends);
    // The answer for 0.9.1 comes without a request, or it would fail like the one for 2.3.2 below.
    setup.running_version = "0.9.1";
    auto answer = check_update_fetch(setup);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, R"({"available":false,"dev":true})");
    setup.running_version = "2.3.2";
    EXPECT_FALSE(check_update_fetch(setup));
}

// A manifest that cannot be read says that the check failed, in the interface language, before the
// client's own words.
TEST_F(CheckTest, AFailedCheckSaysSoInBothLanguages) {
    Endpoints ends = endpoints();
    ends.update_base = "http://127.0.0.1:1"; // nothing listens there
    ends.allow_loopback_http = true;
    set_endpoints(ends);
    // UI_ENGLISH is global: French is checked first, then English, and the flag is set back to
    // false after the loop.
    for (const bool english : {false, true}) {
        UI_ENGLISH = english;
        auto answer = check_update_fetch(setup);
        ASSERT_FALSE(answer);
        const std::string prefix =
            english ? "Could not check for updates: " : "Recherche de mise à jour impossible : ";
        EXPECT_TRUE(answer.error().message.starts_with(prefix)) << answer.error().message;
        // The client's own error text must follow the prefix.
        EXPECT_GT(answer.error().message.size(), prefix.size());
    }
    UI_ENGLISH = false;
}

// The copy an update replaced runs on when the new program could not be started: it is neither a
// portable copy nor one to update again, and says that a restart runs the installed update.
TEST_F(CheckTest, TheCopyAnUpdateReplacedAsksForARestart) {
    Endpoints ends = endpoints();
    ends.update_base = "http://127.0.0.1:1";
    ends.allow_loopback_http = true;
    set_endpoints(ends);
    // root is the Velmora2 folder that holds app.
    const fs::path root = setup.program->parent_path().parent_path();
    setup.program = root / "app.prev" / "velmora";
    EXPECT_TRUE(is_replaced_copy(setup));
    auto answer = check_update_fetch(setup);
    ASSERT_TRUE(answer) << answer.error().message;
    // The restart answer comes without a request; a request to port 1 would have failed.
    EXPECT_EQ(*answer, R"({"available":false,"restart":true})");
    // The French text is expected since UI_ENGLISH is false here. The offer is refused even for a
    // good, newer, signed manifest.
    auto offer = read_update_offer(manifest(good_entry()), setup);
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().message,
              "La mise à jour est déjà installée : redémarrez Velmora pour l'utiliser.");
    // Other folders beside app are other copies.
    for (const char* other : {"app.prev2", "app.new", "app"}) {
        setup.program = root / other / "velmora";
        EXPECT_FALSE(is_replaced_copy(setup)) << other;
    }
}

TEST(UpdateSignature, AcceptsOnlyTheSignedText) {
    SigningKey key, other;
    const std::string text = signed_update_text("2.4.0", std::string(64, 'a'));
    // The signed text is a fixed header line, then the version, then the checksum, each ended by a
    // newline.
    EXPECT_EQ(text, "velmora-linux-update 1\n2.4.0\n" + std::string(64, 'a') + "\n");
    const std::string signature = key.sign(text);
    EXPECT_TRUE(verify_update_signature(key.public_hex(), text, signature));
    EXPECT_FALSE(verify_update_signature(other.public_hex(), text, signature));
    EXPECT_FALSE(verify_update_signature(key.public_hex(), signed_update_text("2.4.1", std::string(64, 'a')),
                                         signature));
    // Dropping two hex digits shortens the signature. 128 'g's have the length of a 64-byte
    // Ed25519 signature but are not hex.
    EXPECT_FALSE(verify_update_signature(key.public_hex(), text, signature.substr(2)));
    EXPECT_FALSE(verify_update_signature(key.public_hex(), text, std::string(128, 'g')));
    // An empty public key verifies nothing.
    EXPECT_FALSE(verify_update_signature("", text, signature));
}

} // namespace
} // namespace velmora
