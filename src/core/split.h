// Splitting text at a separator, as views into the original text.
#pragma once

#include <string_view>
#include <vector>

namespace velmora {

// The pieces between separators, empty ones included: "a||b" gives "a", "", "b"; "" gives one "".
inline std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        const std::size_t end = text.find(separator);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return pieces;
        text.remove_prefix(end + 1);
    }
}

// The lines of a text split at LF, every CR at their end removed.
inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines = split(text, '\n');
    for (std::string_view& line : lines)
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
    return lines;
}

} // namespace velmora
