/*
 * Tests the sync's download helpers one by one. They cover the year/month folder chosen from an
 * item's dates, the download address and the video test, which URLs may receive the access token,
 * the status texts, retry classes and waits, and the walk that lists leftover .part files. Each
 * test builds Items or Endpoints by hand and calls one helper. The clean-up test first lays out
 * real files and folders in a TempDir. UI_ENGLISH is switched within a test and reset to French by
 * the test main before the next one.
 */
#include <gtest/gtest.h>

#include "core/lang.h"
#include "support/test_support.h"
#include "sync/download.h"

#include <algorithm>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// An item with the given createTime. A mediaFile holding the metadata creation time exists only
// when that time is given.
Item dated(std::optional<std::string> create, std::optional<std::string> creation) {
    Item item;
    item.id = "i";
    item.createTime = std::move(create);
    if (creation)
        item.mediaFile = MediaFile{{}, {}, {}, FileMetadata{std::move(creation)}};
    return item;
}

// createTime wins over the metadata time, and the year and month are read as written in the text's
// own offset. 23:30 at -05:00 on a year's last day stays in that year's folder 12. An empty or
// invalid createTime gives unknown without falling back.
TEST(SyncDownload, FolderFromTheDateAsWrittenInItsOwnOffset) {
    const fs::path root = "/b";
    struct Case {
        std::optional<std::string> create, creation;
        fs::path folder;
    };
    const Case cases[] = {
        {"2021-12-31T23:30:00-05:00", std::nullopt, root / "2021" / "12"},
        {"2022-01-01T00:30:00+01:00", "2019-03-03T00:00:00Z", root / "2022" / "01"},
        {std::nullopt, "2020-01-05T10:00:00Z", root / "2020" / "01"},
        {std::nullopt, std::nullopt, root / "unknown"},
        {"", "2020-01-05T10:00:00Z", root / "unknown"},
        {"garbage", std::nullopt, root / "unknown"},
        {"2021-13-01T00:00:00Z", std::nullopt, root / "unknown"},
        {"9999-12-31T23:59:59Z", std::nullopt, root / "9999" / "12"},
        {"-001-01-01T00:00:00Z", std::nullopt, root / "unknown"},
    };
    // Year 9999 still gets a folder, while a month of 13 or a negative year gives unknown.
    for (const Case& c : cases)
        EXPECT_EQ(item_folder(root, dated(c.create, c.creation)), c.folder) << c.create.value_or("-");
}

// Only the exact lowercase video/mp4 type counts as a video and gets =dv. A differently cased or
// missing type gets =d.
TEST(SyncDownload, AddressAndKind) {
    Item item;
    item.mediaFile = MediaFile{"https://lh3.googleusercontent.com/x", "video/mp4", "a.mp4", std::nullopt};
    EXPECT_TRUE(is_video_item(item));
    EXPECT_EQ(download_address(item), "https://lh3.googleusercontent.com/x=dv");
    item.mediaFile->mimeType = "Video/mp4";
    EXPECT_FALSE(is_video_item(item));
    EXPECT_EQ(download_address(item), "https://lh3.googleusercontent.com/x=d");
    item.mediaFile->mimeType.reset();
    EXPECT_EQ(download_address(item), "https://lh3.googleusercontent.com/x=d");
}

// The token may go only to https on the default port, with no user part, to listed hosts compared
// in any case. The bare googleusercontent.com and look-alike hosts are refused.
TEST(SyncDownload, TheTokenGoesOnlyToGooglesHostsOverHttps) {
    const Endpoints product = default_endpoints();
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://lh3.googleusercontent.com/abc=d", true},
        {"https://video-downloads.googleusercontent.com/v", true},
        {"https://LH3.GoogleUserContent.com/abc", true},
        {"https://photospicker.googleapis.com/v1/sessions", true},
        {"https://googleusercontent.com/abc", false},
        {"https://evil-googleusercontent.com/abc", false},
        {"https://lh3.googleusercontent.com.evil.example/abc", false},
        {"https://lh3.googleusercontent.com:8443/abc", false},
        {"https://user@lh3.googleusercontent.com/abc", false},
        {"http://lh3.googleusercontent.com/abc", false},
        {"https://example.com/abc", false},
        {"http://127.0.0.1:8080/x", false},
        {"not a url", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(token_allowed(c.url, product), c.allowed) << c.url;

    // Loopback http passes only while allow_loopback_http is set and the origin matches exactly,
    // port included. The name localhost is refused.
    Endpoints test = product;
    test.picker_base = "http://127.0.0.1:4000";
    test.media_origins = {"http://127.0.0.1:4001"};
    test.allow_loopback_http = true;
    EXPECT_TRUE(token_allowed("http://127.0.0.1:4001/media/1=d", test));
    EXPECT_TRUE(token_allowed("http://127.0.0.1:4000/v1/sessions", test));
    EXPECT_FALSE(token_allowed("http://127.0.0.1:4002/media/1=d", test));
    EXPECT_FALSE(token_allowed("http://localhost:4001/media/1=d", test));
    test.allow_loopback_http = false;
    EXPECT_FALSE(token_allowed("http://127.0.0.1:4001/media/1=d", test));
}

// A 403 gets a hint to make a new selection. Retryable statuses are 408, 429 and the 5xx range,
// and attempts 1 to 3 wait 2 s, 5 s and 10 s.
TEST(SyncDownload, StatusTextsAndRetries) {
    UI_ENGLISH = true;
    EXPECT_EQ(download_status_error(403),
              "Download error: 403 Forbidden (link expired or access denied: make a new selection)");
    EXPECT_EQ(download_status_error(503), "Download error: 503 Service Unavailable");
    UI_ENGLISH = false;
    EXPECT_EQ(download_status_error(404), "Erreur téléchargement : 404 Not Found");
    for (long status : {408L, 429L, 500L, 503L, 599L})
        EXPECT_TRUE(status_retryable(status)) << status;
    for (long status : {400L, 401L, 403L, 404L, 410L, 304L})
        EXPECT_FALSE(status_retryable(status)) << status;
    EXPECT_EQ(attempt_wait(1).count(), 2000);
    EXPECT_EQ(attempt_wait(2).count(), 5000);
    EXPECT_EQ(attempt_wait(3).count(), 10000);
}

// Service folders are skipped whole, and directories and exact-case .PART names are never listed.
// In the year/month and unknown folders any non-empty name ending in .part is listed; elsewhere
// only photo and video names are.
TEST(SyncDownload, TheCleanUpTakesOnlyPartFilesOfMediaOutsideServiceFolders) {
    testing::TempDir dir;
    for (const char* folder :
         {"2023/05", "vignettes/2023/05", "_doublons", "other/deep", "unknown/album", "2023/5"})
        fs::create_directories(dir / folder);
    for (const char* file :
         {"2023/05/a.jpg.part", "2023/05/clip.MP4.part", "vignettes/2023/05/a.jpg.part",
          "_doublons/b.jpg.part", "other/deep/c.heic.part", "2023/05/a.PART", "2023/05/notes.txt.part",
          "2023/05/.part", "2023/05/a.jpg",
          // Downloads named after an item's id, or in a format that is no photo or video name here.
          "2023/05/AF1QipNx-7_q.part", "2023/05/raw.dng.part", "unknown/b.avif.part", "unknown/AF1Qip.part",
          // Outside the folders the downloads write into, only photo and video names.
          "other/deep/d.dng.part", "unknown/album/e.avif.part", "2023/5/f.dng.part", "g.dng.part",
          "_doublons/h.dng.part", "vignettes/2023/05/i.part"})
        testing::spit(dir / file, "x");
    fs::create_directory(dir / "x.jpg.part");
    fs::create_directory(dir / "2023/05/folder.part");
    std::vector<std::string> found;
    for (const fs::path& file : leftover_part_files(dir.path()))
        found.push_back(fs::relative(file, dir.path()).generic_string());
    std::ranges::sort(found);
    EXPECT_EQ(found, (std::vector<std::string>{"2023/05/AF1QipNx-7_q.part", "2023/05/a.jpg.part",
                                               "2023/05/clip.MP4.part", "2023/05/notes.txt.part",
                                               "2023/05/raw.dng.part", "other/deep/c.heic.part",
                                               "unknown/AF1Qip.part", "unknown/b.avif.part"}));

    // The run's gate is asked before each folder: its no ends the walk there, with what was found.
    std::size_t asks = 0;
    // The gate is asked before each folder. A no at its first ask ends the walk before any folder
    // is read, with one ask and nothing found.
    EXPECT_TRUE(leftover_part_files(dir.path(), [&] { return ++asks > 1; }).empty());
    EXPECT_EQ(asks, 1u);
    asks = 0;
    // A gate that always says yes finds the full list and is asked once per folder, so more than
    // once.
    EXPECT_EQ(leftover_part_files(dir.path(),
                                  [&] {
                                      ++asks;
                                      return true;
                                  })
                  .size(),
              found.size());
    EXPECT_GT(asks, 1u);
}

} // namespace
} // namespace velmora
