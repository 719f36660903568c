// The Google client file: the checks of the user's file, its byte copy and the sync_set_client command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "core/fs.h"

#include "sync_fixture.h"

namespace velmora {
namespace {

using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::SyncTest;

// One row of the client-file table: a label for failure messages, the file's text, and the exact
// expected error.
struct ClientCase {
    const char* name;
    std::string text;
    std::string error; // empty: accepted
};

// Only an "installed" object with a non-empty string client_id is accepted, and extra keys
// anywhere are ignored. An auth_uri or token_uri that is given must be https, and the refusal
// quotes the offending value.
TEST_F(SyncTest, ClientFileTable) {
    const std::string installed_missing =
        "This file is not a \"Desktop app\" OAuth client ID (\"installed\" field missing)";
    const std::vector<ClientCase> cases = {
        {"only client_id", R"({"installed":{"client_id":"a"}})", ""},
        {"extra keys", R"({"installed":{"client_id":"a","project_id":1},"other":[]})", ""},
        {"empty secret", R"({"installed":{"client_id":"a","client_secret":""}})", ""},
        {"empty client_id", R"({"installed":{"client_id":""}})", "client_id missing"},
        {"numeric client_id", R"({"installed":{"client_id":42}})", "client_id missing"},
        {"installed not an object", R"({"installed":"a"})", "client_id missing"},
        {"no installed", R"({"client_id":"a"})", installed_missing},
        {"web client", R"({"web":{"client_id":"a","client_secret":"s"}})", installed_missing},
        {"array", R"([{"installed":{"client_id":"a"}}])", installed_missing},
        {"empty auth_uri", R"({"installed":{"client_id":"a","auth_uri":""}})",
         "auth_uri address refused (https required): \"\""},
        {"plain http token_uri", R"({"installed":{"client_id":"a","token_uri":"http://evil.example/token"}})",
         "token_uri address refused (https required): \"http://evil.example/token\""},
        {"other scheme", R"({"installed":{"client_id":"a","auth_uri":"file:///etc/passwd"}})",
         "auth_uri address refused (https required): \"file:///etc/passwd\""},
    };
    // The same file path is rewritten for each row, so no row can see another's content.
    for (const auto& c : cases) {
        const auto file = root.path() / "case.json";
        spit(file, c.text);
        auto client = parse_oauth_client_file(file.string());
        if (c.error.empty()) {
            ASSERT_TRUE(client) << c.name << ": " << client.error().message;
        } else {
            ASSERT_FALSE(client) << c.name;
            EXPECT_EQ(client.error().message, c.error) << c.name;
        }
    }
}

TEST_F(SyncTest, DefaultsAndSecretRules) {
    const auto file = root.path() / "c.json";
    spit(file, R"({"installed":{"client_id":"a","client_secret":""}})");
    auto client = parse_oauth_client_file(file.string());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->client_id, "a");
    EXPECT_EQ(client->client_secret, std::nullopt);
    EXPECT_EQ(client->auth_uri, endpoints().google_auth);
    EXPECT_EQ(client->token_uri, endpoints().google_token);
    EXPECT_EQ(default_endpoints().google_auth.substr(0, 8), "https://");
    spit(file, R"({"installed":{"client_id":"a","client_secret":7}})");
    EXPECT_EQ(parse_oauth_client_file(file.string())->client_secret, std::nullopt);
}

TEST_F(SyncTest, NotJsonBomAndMissingFileGiveTheirTexts) {
    const auto file = root.path() / "c.json";
    // These bytes begin a ZIP archive, a common wrong pick; they must fail with the JSON prefix.
    spit(file, std::string("PK\x03\x04\x14\x00", 6));
    auto zip = parse_oauth_client_file(file.string());
    ASSERT_FALSE(zip);
    EXPECT_EQ(zip.error().message.rfind("Invalid JSON: ", 0), 0u) << zip.error().message;
    // A byte-order mark before otherwise valid JSON is refused as invalid JSON, not stripped.
    spit(file, "\xEF\xBB\xBF" + google.client_file());
    auto bom = parse_oauth_client_file(file.string());
    ASSERT_FALSE(bom);
    EXPECT_EQ(bom.error().message.rfind("Invalid JSON: ", 0), 0u);
    // With UI_ENGLISH false, the same failure uses the French prefix.
    UI_ENGLISH = false;
    EXPECT_EQ(parse_oauth_client_file(file.string()).error().message.rfind("JSON invalide : ", 0), 0u);

    const std::string missing = (root.path() / "nope.json").string();
    // A missing file's message is the path plus the OS error text. It is the same in both
    // languages.
    const std::string french = parse_oauth_client_file(missing).error().message;
    UI_ENGLISH = true;
    EXPECT_EQ(parse_oauth_client_file(missing).error().message, french);
    EXPECT_EQ(french, missing + ": " + os_error_text(ENOENT));
    // A blank path fails before any read, with the choose-a-file message.
    EXPECT_EQ(load_oauth_client("   ").error().message, "First choose the Google credentials file (JSON).");
}

// The user's file is copied verbatim, trailing newlines included, and the setting points at the
// copy.
TEST_F(SyncTest, SetClientCopiesByteForBytePrivately) {
    const auto file = root.path() / "client.json";
    spit(file, google.client_file() + "\n\n");
    auto answer = call("sync_set_client", {{"path", file.string()}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    const auto copy = data_path("client_secret.json");
    EXPECT_EQ(slurp(copy), google.client_file() + "\n\n");
    EXPECT_EQ(app->store->get().clientSecretPath, copy.string());
    // The copy is readable only by its owner (0600), and its folder only by its owner (0700).
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(mode_of(root.path() / "data"), 0700u);

    // The copy itself: checked, not copied, saved.
    answer = call("sync_set_client", {{"path", root.path().string() + "/data//client_secret.json"}});
    // A path naming the copy with a doubled slash still resolves to the copy, so the command
    // succeeds and the setting keeps the canonical path.
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(app->store->get().clientSecretPath, copy.string());
}

// Three refusals: plain http in auth_uri, text that is not JSON, and a web client. None of them
// touches the existing copy or the setting.
TEST_F(SyncTest, RefusedFileKeepsThePreviousClient) {
    use_client();
    const auto copy = data_path("client_secret.json");
    const std::string before = slurp(copy);
    const auto bad = root.path() / "bad.json";
    for (const std::string& text :
         {std::string(R"({"installed":{"client_id":"x","auth_uri":"http://evil.example/auth"}})"),
          std::string("not json"), std::string(R"({"web":{"client_id":"x"}})")}) {
        spit(bad, text);
        auto answer = call("sync_set_client", {{"path", bad.string()}});
        EXPECT_FALSE(answer.ok) << text;
        EXPECT_EQ(slurp(copy), before);
        EXPECT_EQ(app->store->get().clientSecretPath, copy.string());
    }
}

// The path comes from the page: the command reads it off the main thread, only a regular file within
// the size limit is read (a FIFO or a device is refused without waiting for a writer), and no error
// quotes the file's bytes.
TEST_F(SyncTest, SetClientReadsOnlyARegularFileOffTheMainThread) {
    // Registered as a task, the command's file read never blocks the main thread.
    EXPECT_EQ(app->commands.at("sync_set_client").runs, Runs::task);
    use_client();
    const auto copy = data_path("client_secret.json");
    const std::string before = slurp(copy);

    const auto fifo = root.path() / "client.fifo";
    // A FIFO opened for reading would block until a writer appears, which is why the read must
    // check the file type first.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should the read wait for a writer, this one comes and goes at once, so the test never hangs.
    std::atomic<bool> done{false};
    // Until done is set, this writer opens the FIFO non-blocking every 20 ms and closes it at
    // once.
    std::thread writer([&] {
        while (!done.load()) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto folder = root.path() / "folder.json";
    std::filesystem::create_directory(folder);
    const auto large = root.path() / "large.json";
    // One byte over kClientFileMaxBytes must be refused by size, before any parse.
    spit(large, std::string(kClientFileMaxBytes + 1, ' '));
    struct Case {
        std::string path;
        std::string error;
    };
    // Each error names only the path and the reason. A directory and /dev/null are refused like
    // the FIFO.
    const std::vector<Case> cases = {
        {fifo.string(), fifo.string() + ": not a regular file"},
        {"/dev/null", "/dev/null: not a regular file"},
        {folder.string(), folder.string() + ": not a regular file"},
        {large.string(), large.string() + ": file too large for a client ID (over 1 MiB)"},
    };
    for (const Case& c : cases) {
        const auto answer = call("sync_set_client", {{"path", c.path}});
        EXPECT_FALSE(answer.ok) << c.path;
        EXPECT_EQ(answer.text, c.error);
        EXPECT_EQ(slurp(copy), before);
        EXPECT_EQ(app->store->get().clientSecretPath, copy.string());
    }
    // The writer stops only after every case has answered, so the FIFO case could never have
    // waited on it.
    done = true;
    writer.join();

    // At the limit the file is read (and here refused as JSON).
    spit(large, std::string(kClientFileMaxBytes, ' '));
    // The size limit is inclusive: a file of exactly kClientFileMaxBytes is read and then fails as
    // JSON.
    EXPECT_EQ(call("sync_set_client", {{"path", large.string()}}).text.rfind("Invalid JSON: ", 0), 0u);
}

// Each text fails JSON parsing: a non-JSON line, a bare word, a repeated key, a number out of
// range, and a control byte in a string.
TEST_F(SyncTest, AnErrorNeverQuotesTheFilesContent) {
    const auto file = root.path() / "secret";
    for (const std::string& text :
         {std::string("root:$6$Secret.Hash:19000:0:99999:7:::\n"), std::string(R"({"installed": Secret})"),
          std::string(R"({"installed":{"client_id":"a"},"Secret":1,"Secret":2})"),
          std::string(R"({"installed":{"client_id":1e99999999}})"),
          std::string("{\"installed\":\"Secret\x01\"}")}) {
        spit(file, text);
        const auto answer = call("sync_set_client", {{"path", file.string()}});
        ASSERT_FALSE(answer.ok) << text;
        EXPECT_EQ(answer.text.rfind("Invalid JSON: ", 0), 0u) << answer.text;
        // Not even key names, number fragments or a quote followed by a letter from the content
        // may appear in the message.
        for (const char* part : {"Secret", "root", "'r", "1e9", "installed"})
            EXPECT_EQ(answer.text.find(part), std::string::npos) << text << " -> " << answer.text;
    }
}

} // namespace
} // namespace velmora
