/*
 * Checks the assets built into the program. The test looks up the index page by its path,
 * decompresses it with Brotli and checks that truncated or junk streams fail. It also checks that
 * the window icons are PNG files and that MIME types are chosen by file extension.
 */
#include "platform/linux/embedded.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Embedded, TheInterfaceDecompresses) {
    const EmbeddedFile* index = find_embedded(web_assets(), "/index.html");
    ASSERT_NE(index, nullptr);
    auto html = brotli_decompress(index->begin, static_cast<std::size_t>(index->end - index->begin));
    ASSERT_TRUE(html) << html.error().message;
    EXPECT_NE(html->find("<html"), std::string::npos);
    // A lookup matches only the exact stored path, so a path without the leading slash, or one
    // that climbs with "..", finds nothing.
    EXPECT_EQ(find_embedded(web_assets(), "index.html"), nullptr);
    EXPECT_EQ(find_embedded(web_assets(), "/../index.html"), nullptr);
}

TEST(Embedded, DamagedStreamsFail) {
    const EmbeddedFile* index = find_embedded(web_assets(), "/index.html");
    ASSERT_NE(index, nullptr);
    const auto size = static_cast<std::size_t>(index->end - index->begin);
    // Half of a valid stream must be reported as an error, not returned as partial output.
    EXPECT_FALSE(brotli_decompress(index->begin, size / 2));
    const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
    EXPECT_FALSE(brotli_decompress(junk, sizeof(junk)));
}

TEST(Embedded, WindowIconsArePngs) {
    ASSERT_EQ(window_icons().size(), 3U);
    for (const EmbeddedFile& icon : window_icons()) {
        // More than 8 bytes guarantees that the 3-byte slice read below lies inside the icon.
        ASSERT_GT(icon.end - icon.begin, 8);
        // Bytes 1 to 3 of every PNG signature spell "PNG", so this checks the format without
        // decoding the image.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.begin) + 1, 3), "PNG") << icon.path;
    }
}

TEST(Embedded, MimeTypes) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type_for("/assets/index-B6.js"), "text/javascript; charset=utf-8");
    // Extensions match regardless of case: "JPG" and "MOV" map like their lower-case forms.
    EXPECT_EQ(mime_type_for("/p/IMG.JPG"), "image/jpeg");
    EXPECT_EQ(mime_type_for("/p/clip.MOV"), "video/quicktime");
    EXPECT_EQ(mime_type_for("/p.d/noext"), "application/octet-stream");
}

} // namespace
} // namespace velmora
