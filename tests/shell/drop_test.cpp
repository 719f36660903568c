/*
 * Tests that a dropped text/uri-list becomes local paths, and that a dropped item maps to the
 * folder to scope to: a folder maps to itself and a file maps to its parent.
 */
#include "platform/linux/drop.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace velmora {
namespace {

TEST(Drop, UriListBecomesLocalPaths) {
    // Comment lines, non-file schemes and file URIs naming another host are dropped. An empty host
    // and localhost both count as local, and percent escapes are decoded, as the expected paths
    // show.
    const std::string list = "# dropped from a file manager\r\n"
                             "file:///home/u/Photos%20%C3%A9t%C3%A9/a.jpg\r\n"
                             "file://localhost/tmp/b%23c.mp4\r\n"
                             "https://example.com/x.jpg\r\n"
                             "file://otherhost/share/c.jpg\r\n"
                             "file:///tmp/d.png";
    EXPECT_EQ(paths_from_uri_list(list),
              (std::vector<std::string>{"/home/u/Photos été/a.jpg", "/tmp/b#c.mp4", "/tmp/d.png"}));
    EXPECT_TRUE(paths_from_uri_list("").empty());
    EXPECT_TRUE(paths_from_uris({"file:relative", "not a uri", "file:///a%2Fb"}).size() <= 1);
}

TEST(Drop, ScopeFolderIsTheFolderItselfOrTheParent) {
    testing::TempDir root;
    std::filesystem::create_directories(root / "album");
    testing::spit(root / "album" / "a.jpg", "x");
    EXPECT_EQ(scope_folder_for((root / "album").string()), (root / "album").string());
    EXPECT_EQ(scope_folder_for((root / "album" / "a.jpg").string()), (root / "album").string());
}

} // namespace
} // namespace velmora
