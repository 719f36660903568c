// The HTTPS client, the manifest and the verified download against a stand-in server on 127.0.0.1.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include "core/endpoints.h"
#include "core/fs.h"
#include "core/lang.h"
#include "media/download.h"
#include "media/http.h"
#include "media/manifest.h"
#include "support/sha256_hex.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::sha256_hex;
using testing::slurp;
using testing::TempDir;
using testing::TestServer;

class DownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        const std::string body_1000(1000, 'a');
        server.server.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello world", "application/octet-stream");
        });
        server.server.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/octet-stream");
        });
        server.server.Get("/long", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1001, 'x'), "application/octet-stream");
        });
        server.server.Get("/short", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(999, 'x'), "application/octet-stream");
        });
        server.server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1000 bytes and closes after 999.
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0)
                                             return false;
                                         const std::string part(999, 'x');
                                         sink.write(part.data(), part.size());
                                         return true;
                                     });
        });
        server.server.Get("/missing",
                          [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        server.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/file", 302);
        });
        server.server.Get("/to-plain-http", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://localhost:" + std::to_string(server.port) + "/file", 302);
        });
        server.server.Get(
            "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
        server.server.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                    const std::string chunk(65536, 's');
                    for (int i = 0; i < 4000 && !server.release.load(); ++i) {
                        if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size()))
                            return false;
                        std::this_thread::sleep_for(1ms);
                    }
                    sink.done();
                    return true;
                });
        });
        // Sends 1000 bytes of 100000, then holds the connection for `hold`.
        const auto part_then_hold = [this](std::chrono::seconds hold) {
            return [this, hold](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(100000, "application/octet-stream",
                                         [this, hold](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset == 0) {
                                                 const std::string part(1000, 'p');
                                                 sink.write(part.data(), part.size());
                                                 return true;
                                             }
                                             server.hold(hold);
                                             return false;
                                         });
            };
        };
        server.server.Get("/stall-body", part_then_hold(10s));
        // Sends far more than any expected size, without a length, in 64 KiB pieces; counts what the
        // client took.
        server.server.Get("/flood", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                    const std::string chunk(65536, 'f');
                    for (int i = 0; i < 4096 && !server.release.load(); ++i) {
                        if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size()))
                            return false;
                        flood_sent.fetch_add(chunk.size());
                    }
                    sink.done();
                    return true;
                });
        });
        // 1001 bytes without a length.
        server.server.Get("/one-more", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                const std::string body(1001, 'm');
                if (!sink.write(body.data(), body.size()))
                    return false;
                sink.done();
                return true;
            });
        });
        // 4 MiB without a length.
        server.server.Get("/four", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                const std::string chunk(65536, 'q');
                for (int i = 0; i < 64; ++i)
                    if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size()))
                        return false;
                sink.done();
                return true;
            });
        });
        // Announces 8 MiB with Content-Length and sends them.
        server.server.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(std::size_t{8} << 20, 'a'), "application/octet-stream");
        });
        // Holds the rest until the test ends.
        server.server.Get("/hold-body", part_then_hold(600s));
        // Announces 100000 bytes and sends none until the test ends.
        server.server.Get("/announce-and-hold", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(100000, "application/octet-stream",
                                     [this](size_t, size_t, httplib::DataSink&) {
                                         server.hold(600s);
                                         return false;
                                     });
        });
        // Without a length, 1000 bytes (the published size), or 1001 in one piece, then a hang for as
        // long as the test runs (the byte past the 1000 would come only after it).
        const auto then_hold = [this](std::size_t sent) {
            return [this, sent](const httplib::Request&, httplib::Response& res) {
                res.set_chunked_content_provider("application/octet-stream",
                                                 [this, sent](size_t, httplib::DataSink& sink) {
                                                     const std::string body(sent, 'p');
                                                     if (!sink.write(body.data(), body.size()))
                                                         return false;
                                                     server.hold(600s);
                                                     past_held_out = true;
                                                     const std::string past(1, 'q');
                                                     return sink.write(past.data(), past.size());
                                                 });
            };
        };
        server.server.Get("/size-then-hold", then_hold(1000));
        server.server.Get("/past-then-hold", then_hold(1001));
        server.server.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
            server.hold(10s);
            res.set_content("late", "text/plain");
        });
        server.start();
        Endpoints ends = default_endpoints();
        ends.update_base = server.url("");
        ends.allow_loopback_http = true;
        set_endpoints(ends);
    }

    TestServer server;
    TempDir dir;
    JobState job;
    std::atomic<std::uint64_t> flood_sent{0};
    std::atomic<bool> past_held_out{false};
};

TEST_F(DownloadTest, SavesTheBodyWhenSizeAndChecksumMatch) {
    const auto dest = dir / "f.part";
    ASSERT_TRUE(job.begin("dl"));
    auto result =
        download_verified(job, server.url("/file"), dest, 11, sha256_hex("hello world"), "Downloading…");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(slurp(dest), "hello world");
    EXPECT_EQ(job.done.load(), 11u);
    EXPECT_EQ(job.total.load(), 11u);
    EXPECT_EQ(job.snapshot().status, "Downloading…");
}

TEST_F(DownloadTest, NoSizeAndNoChecksumAcceptWhateverArrives) {
    const auto dest = dir / "f.part";
    testing::spit(dest, "older and longer content");
    ASSERT_TRUE(download_verified(job, server.url("/file"), dest, 0, "", "s"));
    EXPECT_EQ(slurp(dest), "hello world");
    ASSERT_TRUE(download_verified(job, server.url("/empty"), dir / "e.part", 0, "", "s"));
    EXPECT_TRUE(std::filesystem::exists(dir / "e.part"));
}

TEST_F(DownloadTest, FollowsARedirectOnTheSameTerms) {
    const auto dest = dir / "f.part";
    ASSERT_TRUE(download_verified(job, server.url("/moved"), dest, 11, sha256_hex("hello world"), "s"));
    EXPECT_EQ(slurp(dest), "hello world");
}

struct Refusal {
    const char* path;
    std::uint64_t size;
    bool checksum_upper;
    const char* message; // "{url}" stands for the address asked for
    bool file_left;
};

TEST_F(DownloadTest, FailuresGiveTheirTextAndLeaveNoFileWhereTheyShouldNot) {
    const Refusal cases[] = {
        {"/long", 1000, false, "Download larger than published: 1001 bytes announced, 1000 expected", false},
        {"/one-more", 1000, false, "Download larger than published: 1001 bytes received, 1000 expected",
         false},
        {"/short", 1000, false, "Incomplete download: 999 / 1000 bytes", false},
        {"/file", 0, true, "Unexpected SHA-256 checksum, file rejected", false},
        {"/missing", 0, false, "HTTP 404 Not Found on {url}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto dest = dir / "x.part";
        std::filesystem::remove(dest);
        std::string checksum;
        if (c.checksum_upper) {
            checksum = sha256_hex("hello world");
            for (auto& ch : checksum)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        const std::string url = server.url(c.path);
        auto result = download_verified(job, url, dest, c.size, checksum, "s");
        ASSERT_FALSE(result);
        std::string expected = c.message;
        if (auto at = expected.find("{url}"); at != std::string::npos)
            expected.replace(at, 5, url);
        EXPECT_EQ(result.error().message, expected);
        EXPECT_EQ(std::filesystem::exists(dest), c.file_left);
    }
}

TEST_F(DownloadTest, WrongChecksumRejectsInFrench) {
    UI_ENGLISH = false;
    auto result = download_verified(job, server.url("/file"), dir / "x.part", 0, std::string(64, '0'), "s");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Empreinte SHA-256 inattendue, fichier rejeté");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.part"));
}

TEST_F(DownloadTest, ABodyLargerThanPublishedSaysSoInFrench) {
    UI_ENGLISH = false;
    const std::pair<const char*, const char*> cases[] = {
        {"/one-more", "Téléchargement plus grand que publié : 1001 octets reçus, 1000 attendus"},
        {"/long", "Téléchargement plus grand que publié : 1001 octets annoncés, 1000 attendus"},
    };
    for (const auto& [path, text] : cases) {
        auto result = download_verified(job, server.url(path), dir / "x.part", 1000, "", "s");
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().message, text);
        EXPECT_FALSE(std::filesystem::exists(dir / "x.part")) << path;
    }
}

TEST_F(DownloadTest, ABodyCutShortIsAnErrorAndThePartialFileIsDeleted) {
    const auto dest = dir / "x.part";
    auto result = download_verified(job, server.url("/cut"), dest, 1000, "", "s");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadTest, NothingPastTheExpectedSizeIsTaken) {
    struct Case {
        const char* path;
        std::uint64_t size;
        const char* message;
        std::uint64_t most_written;
    };
    const Case cases[] = {
        // A body without a length stops with the first piece beyond the size.
        {"/flood", 245, "Download larger than published: ", 245},
        {"/flood", 100000, "Download larger than published: ", 100000},
        {"/one-more", 1000, "Download larger than published: 1001 bytes received, 1000 expected", 1000},
        // A length above the size is refused before a byte is written.
        {"/announced", 1000, "Download larger than published: 8388608 bytes announced, 1000 expected", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
        const auto dest = dir / "x.part";
        flood_sent = 0;
        job.done = 0;
        auto result = download_verified(job, server.url(c.path), dest, c.size, "", "s");
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        EXPECT_LE(job.done.load(), c.most_written);
        EXPECT_FALSE(std::filesystem::exists(dest));
    }
    // The flood is 256 MiB: the client hung up long before (socket buffers hold a few MiB at most).
    EXPECT_LT(flood_sent.load(), std::uint64_t{64} << 20);
}

// A body without a length is over, for the download, once it holds the published size: nothing after
// it is awaited, whatever the server does next (here it hangs for longer than the test may run, and
// would send a byte past the size only after that), and the call returns while the server still holds,
// the client's own stall limit (as FFmpeg, the relief and the update use it) never coming into it. The
// checksum then judges what arrived; a byte past the size in what arrived ends the download there, in
// both languages. A failure leaves nothing of the file.
TEST_F(DownloadTest, ABodyWithoutALengthEndsAtThePublishedSizeWhateverTheServerDoesNext) {
    const std::string published(1000, 'p');
    const struct {
        const char* path;
        bool right_checksum;
        bool english;
        const char* message; // none: the download succeeds
    } cases[] = {
        {"/size-then-hold", true, true, nullptr},
        {"/size-then-hold", false, true, "Unexpected SHA-256 checksum, file rejected"},
        {"/past-then-hold", true, true, "Download larger than published: 1001 bytes received, 1000 expected"},
        {"/past-then-hold", true, false,
         "Téléchargement plus grand que publié : 1001 octets reçus, 1000 attendus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.right_checksum ? "" : " (another checksum)"));
        UI_ENGLISH = c.english;
        const auto dest = dir / "x.part";
        std::filesystem::remove(dest);
        const std::string checksum = c.right_checksum ? sha256_hex(published) : std::string(64, '0');
        auto result = download_verified(job, server.url(c.path), dest, 1000, checksum, "s");
        EXPECT_FALSE(past_held_out.load()) << "the call waited for the server";
        if (c.message == nullptr) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(slurp(dest), published);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.message);
            EXPECT_FALSE(std::filesystem::exists(dest));
        }
        EXPECT_LE(job.done.load(), 1000u);
    }
}

TEST_F(DownloadTest, AWriteErrorDeletesThePartialFile) {
    // A file size limit stands in for a full disk: the write past it fails (EFBIG).
    struct Restore {
        rlimit saved{};
        void (*handler)(int) = nullptr;
        Restore() {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            handler = std::signal(SIGXFSZ, SIG_IGN);
        }
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, handler);
        }
    } restore;
    rlimit small = restore.saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto dest = dir / "x.part";
    auto result = download_verified(job, server.url("/announced"), dest, 8u << 20, "", "s");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, os_error_text(EFBIG));
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadTest, AStopEndsAStalledTransferAndDeletesTheFile) {
    const auto dest = dir / "x.part";
    ASSERT_TRUE(job.begin("dl"));
    Result<void> result;
    std::atomic<bool> ended{false};
    std::thread worker([&] {
        result = download_verified(job, server.url("/hold-body"), dest, 100000, "", "s");
        ended = true;
    });
    while (job.done.load() < 1000)
        std::this_thread::sleep_for(1ms);
    job.stop = true;
    // The server holds the rest for 600 s and the stall limit is 60 s: only the stop ends it here.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!ended.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended.load()) << "the stop was not honoured while no byte arrived";
    server.release = true;
    worker.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Download cancelled");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

// While the peer holds the rest of the body, the stop is looked at every `cancel_check` (several times
// a second by default), also while no byte arrives: at one look every 10 ms, the twentieth look after
// the first part comes long before a 7 s stall limit would end the transfer (one look a second, as
// the transfer's own progress gives while nothing comes, would not get there). The stop those looks
// find ends the transfer and deletes the file.
TEST_F(DownloadTest, AStalledTransferLooksForTheStopSeveralTimesASecond) {
    EXPECT_LE(http_client().cancel_check, 250ms);
    HttpClient client = http_client();
    // Looks every 10 ms: twenty take a fraction of a second, even on a loaded machine.
    client.cancel_check = 10ms;
    client.stall_limit = 7s;
    std::atomic<int> looks{0};
    client.cancelled = [&] {
        if (job.done.load() >= 1000 && looks.fetch_add(1) + 1 >= 20)
            job.stop = true;
        return false;
    };
    const auto dest = dir / "x.part";
    ASSERT_TRUE(job.begin("dl"));
    auto result = download_verified(client, job, server.url("/hold-body"), dest, 100000, "", "s");
    server.release = true;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Download cancelled");
    EXPECT_GE(looks.load(), 20);
    EXPECT_EQ(job.done.load(), 1000u);
    EXPECT_FALSE(std::filesystem::exists(dest));
}

// The answer's head alone decides a refusal: a length announced past the published size ends the
// transfer before any body byte is awaited, and no file is made.
TEST_F(DownloadTest, ALengthAnnouncedPastThePublishedSizeIsRefusedOnTheHead) {
    const auto dest = dir / "x.part";
    auto result = download_verified(job, server.url("/announce-and-hold"), dest, 1000, "", "s");
    server.release = true;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Download larger than published: 100000 bytes announced, 1000 expected");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadTest, ATransferWithoutProgressFails) {
    HttpClient client = http_client();
    EXPECT_EQ(client.stall_limit, 60s);
    client.stall_limit = 1s;
    const auto dest = dir / "x.part";
    // The server holds the rest for 600 s: only the stall rule ends the call.
    auto result = download_verified(client, job, server.url("/hold-body"), dest, 100000, "", "s");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("No data received for 1 s"), std::string::npos)
        << result.error().message;
    EXPECT_EQ(job.done.load(), 1000u);
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadTest, ARedirectToPlainHttpIsRefusedBeforeAnyFile) {
    const auto dest = dir / "x.part";
    auto result = download_verified(job, server.url("/to-plain-http"), dest, 0, "", "s");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "Redirect refused (https required): http://localhost:" + std::to_string(server.port) + "/file");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadTest, PlainHttpIsRefusedWhenTestsDoNotAllowIt) {
    HttpClient client = http_client();
    client.allow_loopback_http = false;
    const auto dest = dir / "x.part";
    auto result = download_verified(client, job, server.url("/file"), dest, 0, "", "s");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Address refused (https required): " + server.url("/file"));
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadTest, EndlessRedirectsEndInTheClientsError) {
    auto result = download_verified(job, server.url("/loop"), dir / "x.part", 0, "", "s");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "x.part"));
}

TEST_F(DownloadTest, StopWhilePausedCancelsAndDeletesTheFile) {
    const auto dest = dir / "big.part";
    ASSERT_TRUE(job.begin("dl"));
    Result<void> result;
    std::thread worker([&] { result = download_verified(job, server.url("/stream"), dest, 0, "", "s"); });
    while (job.done.load() == 0)
        std::this_thread::sleep_for(1ms);
    job.paused = true;
    // The pause takes hold once the piece in hand is written: from then on the count stands still
    // (two readings 300 ms apart agree), however long that takes on a loaded machine. A transfer that
    // went on would read the whole stream and end, which the answer below tells.
    EXPECT_TRUE(testing::wait_until([&] {
        const auto before = job.done.load();
        std::this_thread::sleep_for(300ms);
        return job.done.load() == before;
    }));
    EXPECT_TRUE(std::filesystem::exists(dest));
    job.paused = false;
    job.stop = true;
    worker.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Download cancelled");
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST_F(DownloadTest, APauseLongerThanTheStallLimitIsNoStall) {
    HttpClient client = http_client();
    client.stall_limit = 1s;
    const auto dest = dir / "x.part";
    ASSERT_TRUE(job.begin("dl"));
    job.paused = true;
    Result<void> result;
    std::thread worker(
        [&] { result = download_verified(client, job, server.url("/four"), dest, 0, "", "s"); });
    // Held before its first chunk for well over the limit.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(job.done.load(), 0u);
    job.paused = false;
    worker.join();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(job.done.load(), std::uint64_t{4} << 20);
}

TEST_F(DownloadTest, AHangingServerEndsInTheTimeOutWithoutACrash) {
    HttpClient client = http_client();
    client.timeout = 1s;

    const auto head_dest = dir / "head.part";
    auto no_answer = download_verified(client, job, server.url("/stall-head"), head_dest, 0, "", "s");
    ASSERT_FALSE(no_answer);
    EXPECT_NE(no_answer.error().message.find("imed out"), std::string::npos) << no_answer.error().message;
    EXPECT_FALSE(std::filesystem::exists(head_dest));

    const auto body_dest = dir / "body.part";
    auto stalled = download_verified(client, job, server.url("/stall-body"), body_dest, 100000, "", "s");
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().message.find("imed out"), std::string::npos) << stalled.error().message;
    // A network failure mid-body deletes the partial file too.
    EXPECT_FALSE(std::filesystem::exists(body_dest));
}

TEST(SecureUrl, OnlyHttpsOrLoopbackHttpInTests) {
    struct Case {
        const char* url;
        bool allowed_in_tests;
        bool allowed_in_product;
    };
    const Case cases[] = {
        {"https://velmora.example/downloads/a.zip", true, true},
        {"HTTPS://velmora.example/a", true, true},
        {"http://velmora.example/a", false, false},
        {"http://127.0.0.1:8080/a", true, false},
        {"http://localhost:8080/a", false, false},
        {"http://127.0.0.1.evil.example/a", false, false},
        {"ftp://velmora.example/a", false, false},
        {"file:///etc/passwd", false, false},
        {"https://", false, false},
        {"not an address", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(check_secure_url(c.url, true).has_value(), c.allowed_in_tests);
        EXPECT_EQ(check_secure_url(c.url, false).has_value(), c.allowed_in_product);
    }
}

TEST(StatusText, StandardReasonPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

class ManifestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UI_ENGLISH = true;
        server.server.Get("/downloads/version.json",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              {
                                  std::lock_guard lock(mutex);
                                  accept = req.get_header_value("accept");
                                  agent = req.get_header_value("User-Agent");
                              }
                              if (announce_and_hold) {
                                  // Announces more than the bound, then sends nothing until released.
                                  res.set_content_provider(kManifestMaxBytes + 1, "application/json",
                                                           [this](size_t, size_t, httplib::DataSink&) {
                                                               server.hold(std::chrono::seconds(600));
                                                               return false;
                                                           });
                                  return;
                              }
                              if (answer.empty()) {
                                  res.status = 404;
                                  return;
                              }
                              res.set_content(answer, "application/json");
                          });
        server.start();
        Endpoints ends = default_endpoints();
        ends.update_base = server.url("");
        ends.allow_loopback_http = true;
        set_endpoints(ends);
    }

    TestServer server;
    std::mutex mutex;
    std::string accept;
    std::string agent;
    std::string answer;
    std::atomic<bool> announce_and_hold{false};
};

TEST_F(ManifestTest, FetchesTheDocumentWithItsHeaders) {
    answer =
        R"({"version":"2.4.0","ffmpeg":{"url":"https://velmora.example/downloads/ffmpeg.zip","sizeBytes":12}})";
    auto manifest = fetch_manifest();
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ((*manifest)["version"], "2.4.0");
    std::lock_guard lock(mutex);
    EXPECT_EQ(accept, "application/json");
    EXPECT_EQ(agent, "Mozilla/5.0 (compatible; Velmora/2.3.2; +" + default_endpoints().site_base + ")");
}

TEST_F(ManifestTest, NotFoundAndNotJsonAreErrors) {
    auto missing = fetch_manifest();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "HTTP 404 Not Found on " + server.url("/downloads/version.json"));
    UI_ENGLISH = false;
    EXPECT_EQ(fetch_manifest().error().message,
              "HTTP 404 Not Found sur " + server.url("/downloads/version.json"));

    answer = "<html>";
    auto garbled = fetch_manifest();
    ASSERT_FALSE(garbled);
    EXPECT_FALSE(garbled.error().message.empty());
}

TEST_F(ManifestTest, AnOversizedManifestIsRefused) {
    answer = "{\"pad\":\"" + std::string(kManifestMaxBytes, ' ') + "\"}";
    auto manifest = fetch_manifest();
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, "Answer too large (over 1048576 bytes)");
    // Just under the cap is read.
    answer = "{\"pad\":\"" + std::string(kManifestMaxBytes - 10, ' ') + "\"}";
    EXPECT_TRUE(fetch_manifest());
}

// A length announced past the bound is refused on the answer's head: the server that then sends
// nothing is not waited for (the stall rule would end it with "No data received for 60 s").
TEST_F(ManifestTest, AManifestAnnouncedPastItsBoundIsRefusedOnItsHead) {
    announce_and_hold = true;
    auto manifest = fetch_manifest();
    server.release = true;
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, "Answer too large (over 1048576 bytes)");
}

TEST(ManifestEntry, ReadsMembersByNameAndType) {
    const auto manifest = json::parse(R"({
        "ffmpeg": {"url": "https://a/f.zip", "sha256": 5, "sizeBytes": 1200, "version": "6.1"},
        "mapRelief": {"url": "https://a/r.zip", "sizeBytes": -1},
        "linux": {"sizeBytes": 1.5, "sizeMb": "12 MB"},
        "windows": "not an object"})");
    const auto ffmpeg = manifest_entry(manifest, "ffmpeg");
    EXPECT_TRUE(ffmpeg.present);
    EXPECT_EQ(ffmpeg.url, "https://a/f.zip");
    EXPECT_EQ(ffmpeg.sha256, std::nullopt);
    EXPECT_EQ(ffmpeg.sizeBytes, 1200u);
    EXPECT_EQ(ffmpeg.version, "6.1");
    EXPECT_EQ(manifest_entry(manifest, "mapRelief").sizeBytes, 0u);
    EXPECT_EQ(manifest_entry(manifest, "linux").sizeBytes, 0u);
    EXPECT_EQ(manifest_entry(manifest, "linux").sizeMb, "12 MB");
    EXPECT_FALSE(manifest_entry(manifest, "windows").present);
    EXPECT_FALSE(manifest_entry(json::array(), "ffmpeg").present);
}

} // namespace
} // namespace velmora
