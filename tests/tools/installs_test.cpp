// The downloaded extras (FFmpeg and the relief tiles) against a stand-in manifest and file server on
// 127.0.0.1.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include "core/endpoints.h"
#include "core/lang.h"
#include "media/thumbnails.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "tools/installs.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestServer;

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
        text += fmt::format("{:02x}", digest[i]);
    return text;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Replaces every "{NAME}" of the template by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const std::string mark = "{" + name + "}";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        server.server.Get("/downloads/version.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            res.set_content(manifest, "application/json");
        });
        server.server.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++file_requests;
            auto it = files.find(req.matches[1]);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server.start();
        Endpoints ends = default_endpoints();
        ends.update_base = server.url("");
        ends.allow_loopback_http = true;
        set_endpoints(ends);
        reset_ffmpeg_cache();
        ASSERT_TRUE(job.begin("install"));
    }
    void TearDown() override {
        set_endpoints(default_endpoints());
        reset_ffmpeg_cache();
    }

    void serve(const std::string& name, const std::string& bytes) {
        std::lock_guard lock(mutex);
        files[name] = bytes;
    }
    void publish(const std::string& text) {
        std::lock_guard lock(mutex);
        manifest = text;
    }
    int requests() {
        std::lock_guard lock(mutex);
        return file_requests;
    }

    TempDir data;
    ScopedEnv data_env{"VELMORA_DATA_DIR", data.path().string()};
    TestServer server;
    std::mutex mutex;
    std::string manifest = "{}";
    std::map<std::string, std::string> files;
    int file_requests = 0;
    JobState job;
};

const std::string kAnswers = "#!/bin/sh\nexit 0\n";
const std::string kFails = "#!/bin/sh\nexit 3\n";

TEST_F(InstallTest, FfmpegEntriesThatCannotBeInstalledChangeNothing) {
    serve("ffmpeg", kAnswers);
    serve("broken", kFails);
    const std::map<std::string, std::string> values = {
        {"URL", server.url("/files/ffmpeg")},
        {"BROKEN", server.url("/files/broken")},
        {"SHA", sha256_hex(kAnswers)},
        {"BROKEN_SHA", sha256_hex(kFails)},
        {"OTHER_SHA", sha256_hex("something else")},
    };
    struct Case {
        const char* manifest;
        const char* error;
        bool downloads;
    };
    const char* not_published = "Video support not published (version.json has no ffmpegLinux field)";
    const Case cases[] = {
        {R"({"version":"2.4.0"})", not_published, false},
        {R"({})", not_published, false},
        {R"([{"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}"}}])", not_published, false},
        // The Windows program's entry is not for this system.
        {R"({"ffmpeg":{"url":"{URL}","sha256":"{SHA}"}})", not_published, false},
        {R"({"ffmpegLinux":null})", "FFmpeg URL missing", false},
        {R"({"ffmpegLinux":{}})", "FFmpeg URL missing", false},
        {R"({"ffmpegLinux":{"url":"","sha256":"{SHA}"}})", "FFmpeg URL missing", false},
        {R"({"ffmpegLinux":{"url":5,"sha256":"{SHA}"}})", "FFmpeg URL missing", false},
        {R"({"ffmpegLinux":{"url":"http://localhost:1/ffmpeg","sha256":"{SHA}"}})",
         "Download address refused (https required): http://localhost:1/ffmpeg", false},
        {R"({"ffmpegLinux":{"url":"{URL}"}})", "SHA-256 checksum missing or invalid in version.json", false},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}0"}})",
         "SHA-256 checksum missing or invalid in version.json", false},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{OTHER_SHA}"}})",
         "Unexpected SHA-256 checksum, file rejected", true},
        {R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":3}})",
         "Incomplete download: 17 / 3 bytes", true},
        {R"({"ffmpegLinux":{"url":"{BROKEN}","sha256":"{BROKEN_SHA}"}})",
         "The downloaded FFmpeg program does not work (exit code 3)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        publish(fill(c.manifest, values));
        const int before = requests();
        auto result = ffmpeg_install(job);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(requests() > before, c.downloads);
        EXPECT_FALSE(fs::exists(data / "tools/ffmpeg"));
        EXPECT_FALSE(fs::exists(data / "tools/ffmpeg.part"));
    }
    reset_ffmpeg_cache();
    EXPECT_NE(find_ffmpeg(), (data / "tools/ffmpeg").string());
}

TEST_F(InstallTest, AnInstalledFfmpegIsFoundByTheLookupAndReplacedByTheNext) {
    serve("ffmpeg", kAnswers);
    publish(fill(R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}","sizeBytes":17,"version":6}})",
                 {{"URL", server.url("/files/ffmpeg")}, {"SHA", upper(sha256_hex(kAnswers))}}));
    EXPECT_NE(find_ffmpeg(), (data / "tools/ffmpeg").string()); // probed before: the cache is reset
    auto result = ffmpeg_install(job);
    ASSERT_TRUE(result) << result.error().message;
    const std::string path = (data / "tools/ffmpeg").string();
    EXPECT_EQ(dump_compact(*result), R"({"path":)" + json(path).dump() + R"(,"version":6})");
    EXPECT_EQ(find_ffmpeg(), path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(data / "tools/ffmpeg.part"));
    EXPECT_EQ(job.snapshot().status, "Downloading FFmpeg…");
    EXPECT_EQ(job.done.load(), kAnswers.size());

    const std::string second = "#!/bin/sh\n# second\nexit 0\n";
    serve("second", second);
    publish(fill(R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}"}})",
                 {{"URL", server.url("/files/second")}, {"SHA", sha256_hex(second)}}));
    result = ffmpeg_install(job);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["version"], nullptr);
    EXPECT_EQ(testing::slurp(path), second);

    // A program that fails its answer leaves the one installed before.
    serve("broken", kFails);
    publish(fill(R"({"ffmpegLinux":{"url":"{URL}","sha256":"{SHA}"}})",
                 {{"URL", server.url("/files/broken")}, {"SHA", sha256_hex(kFails)}}));
    ASSERT_FALSE(ffmpeg_install(job));
    EXPECT_EQ(testing::slurp(path), second);
    EXPECT_EQ(find_ffmpeg(), path);
}

} // namespace
} // namespace velmora
