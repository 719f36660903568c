// The windows-1252 properties reader over a long text: every logical line decoded as it would be
// alone, whatever the number of lines.
#include "settings/properties.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velmora {
namespace {

// Every form of line the reader meets, many times over, with the map the lines stand for.
struct ManyLines {
    std::string text;
    std::map<std::string, std::string> expected;
};

ManyLines many_lines(int count) {
    ManyLines out;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 6) {
        case 0:
            out.text += "k" + n + "=v" + n + "\n";
            out.expected["k" + n] = "v" + n;
            break;
        case 1: // blanks around a ":" separator, CR LF
            out.text += "  k" + n + " : v" + n + "\r\n";
            out.expected["k" + n] = "v" + n;
            break;
        case 2: // a blank separator, a continuation whose blanks are dropped, a lone CR
            out.text += "k" + n + " v\\\n    " + n + "\r";
            out.expected["k" + n] = "v" + n;
            break;
        case 3: // comments of both kinds, then a windows-1252 byte of the 0x80 row
            out.text += "# k" + n + "=comment\n\t! k" + n + "=comment\nk" + n + "=\x80" + n + "\n";
            out.expected["k" + n] = "\xE2\x82\xAC" + n;
            break;
        case 4: // \u escapes in the key and the value
            out.text += "k\\u00e9" + n + "=\\u4e2d" + n + "\n";
            out.expected["k\xC3\xA9" + n] = "\xE4\xB8\xAD" + n;
            break;
        case 5: // an even run of backslashes ends the line; an empty line after it
            out.text += "k" + n + "=a\\\\\n\n";
            out.expected["k" + n] = "a\\";
            break;
        }
    }
    // A continuation of many lines that each end with three backslashes: two stay with each line.
    const int chain = 5000;
    out.text += "chain=\\\\\\\n";
    for (int i = 1; i < chain; ++i)
        out.text += "  \\\\\\\n";
    out.text += "x\n";
    out.expected["chain"] = std::string(chain, '\\') + "x";
    // The last of a repeated key wins; the last line needs no line end.
    out.text += "k0=last\nend=1";
    out.expected["k0"] = "last";
    out.expected["end"] = "1";
    return out;
}

TEST(Properties, AFileOfManyLinesReadsAsEachLineAlone) {
    const ManyLines lines = many_lines(60000);
    const auto parsed = parse_properties_cp1252(lines.text, Surrogates::refuse);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->size(), lines.expected.size());
    EXPECT_TRUE(*parsed == lines.expected); // compared whole, not printed: 60,000 entries
    // A malformed escape on the very last line still fails the whole read.
    EXPECT_FALSE(parse_properties_cp1252(lines.text + "\nbad=\\u12", Surrogates::refuse).has_value());
}

} // namespace
} // namespace velmora
