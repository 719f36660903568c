/*
 * Tests the mapping between asset URIs and local file paths, and the parsing of HTTP Range headers
 * used to serve those files. Each test walks a table of inputs through asset_path_from_uri,
 * asset_uri_for_path or parse_range and compares the result, so a new edge case is one more row.
 */
#include "platform/linux/asset_request.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(AssetRequest, DecodesEachSegment) {
    struct Case {
        const char* uri;
        const char* path;
    };
    // Escapes are decoded per segment into UTF-8 bytes, so %20 becomes a space and %23 a literal
    // '#'. A plain query or fragment, as in the third row, is dropped and never becomes part of
    // the file name.
    const Case cases[] = {
        {"asset://localhost/home/u/a.jpg", "/home/u/a.jpg"},
        {"asset://localhost/home/u/Photos%20%C3%A9t%C3%A9/a%23b.jpg", "/home/u/Photos été/a#b.jpg"},
        {"asset://localhost/x/y.mp4?t=3#frag", "/x/y.mp4"},
        {"asset://localhost/a/%25.png", "/a/%.png"},
    };
    for (const Case& c : cases) {
        auto path = asset_path_from_uri(c.uri);
        ASSERT_TRUE(path) << c.uri << ": " << path.error().message;
        EXPECT_EQ(*path, c.path);
    }
}

TEST(AssetRequest, RefusesTricks) {
    // Every row must be refused: escaped or plain '/', '.' and '..' segments, NUL bytes, empty
    // segments, malformed escapes, an empty path, a host other than localhost, and a scheme other
    // than asset.
    const char* refused[] = {
        "asset://localhost/a/..%2F..%2Fetc/passwd", // encoded '/'
        "asset://localhost/a/%2f/b",
        "asset://localhost/a/%2E%2E/etc/passwd", // encoded ".."
        "asset://localhost/a/../etc/passwd",
        "asset://localhost/a/./b",
        "asset://localhost/a/b%00.jpg", // NUL
        "asset://localhost/a//b",       // empty segment
        "asset://localhost/a/b%2",      // bad escape
        "asset://localhost/a/b%zz",
        "asset://localhost/",
        "asset://evil.example/etc/passwd", // another host
        "app://localhost/index.html",
    };
    for (const char* uri : refused)
        EXPECT_FALSE(asset_path_from_uri(uri)) << uri;
}

TEST(AssetRequest, EncodingRoundTrips) {
    // The path holds characters that would otherwise be read as URI syntax ('#', '?', '%', '+',
    // space) and non-ASCII letters, so the round trip holds only if each is escaped.
    const std::string path = "/home/u/Été 2024/#1 a%b+c?.jpg";
    const std::string uri = asset_uri_for_path(path);
    EXPECT_EQ(uri.find('#'), std::string::npos);
    EXPECT_EQ(uri.find('?'), std::string::npos);
    EXPECT_EQ(asset_path_from_uri(uri).value(), path);
}

TEST(AssetRequest, Ranges) {
    using K = ByteRange::Kind;
    struct Case {
        const char* header;
        std::uint64_t size;
        K kind;
        std::uint64_t first, last;
    };
    // A syntax error anywhere in the field, including one bad range among good ones or a list of
    // 17 ranges, yields whole, while a start at or past the end yields unsatisfiable. Suffix -N
    // takes the last N bytes: for size 1000, -100 gives 900..999. Several ranges merge into one
    // span, so 0-1,5-6 serves 0..6, and the 4096 cap turns 0- on 100000 bytes into 0..4095.
    const Case cases[] = {
        {"", 1000, K::whole, 0, 0},
        {"bytes=0-99", 1000, K::partial, 0, 99},
        {"bytes=500-", 1000, K::partial, 500, 999},
        {"bytes=-100", 1000, K::partial, 900, 999},
        {"bytes=-5000", 1000, K::partial, 0, 999},
        {"bytes=990-5000", 1000, K::partial, 990, 999},
        {"bytes=1000-", 1000, K::unsatisfiable, 0, 0},
        {"bytes=-0", 1000, K::unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::unsatisfiable, 0, 0},
        {"bytes=5-2", 1000, K::whole, 0, 0},
        {"bytes=0-1,5-6", 1000, K::partial, 0, 6}, // one part covering both
        {"bytes=0-,0-", 1000, K::partial, 0, 999},
        {"bytes=2000-,3000-3001", 1000, K::unsatisfiable, 0, 0},
        {"bytes=0-18446744073709551615", 1000, K::partial, 0, 999},
        {"bytes=0-99999999999999999999999", 1000, K::partial, 0, 999},
        {"bytes=99999999999999999999999-", 1000, K::unsatisfiable, 0, 0},
        {"BYTES = 1-2", 1000, K::partial, 1, 2},
        {"bytes=-5", 0, K::whole, 0, 0}, // an empty file has nothing to cut
        {"bytes=,,1-2,", 1000, K::partial, 1, 2},
        {"bytes=,", 1000, K::whole, 0, 0},
        {"bytes=0-1,5-2", 1000, K::whole, 0, 0}, // one invalid range: the field is ignored
        {"bytes=0-1,2-3,4-5,6-7,8-9,10-11,12-13,14-15,16-17,18-19,20-21,22-23,24-25,26-27,28-29,30-31,32-33",
         1000, K::whole, 0, 0}, // more ranges than any player asks
        {"items=0-1", 1000, K::whole, 0, 0},
        {"bytes=a-b", 1000, K::whole, 0, 0},
        {"bytes=+1-2", 1000, K::whole, 0, 0},
        {"bytes=0-", 100000, K::partial, 0, 4095}, // capped at max_length
    };
    for (const Case& c : cases) {
        const ByteRange r = parse_range(c.header, c.size, 4096);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        if (c.kind == K::partial) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

} // namespace
} // namespace velmora
