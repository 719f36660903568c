// Errors as values: every fallible operation returns Result<T>.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace velmora {

// One error text, already in the user's language where the text is ours; texts of the operating
// system and of the JSON layer keep their own words.
struct Error {
    std::string message;
};

template <class T = void> using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error{std::move(message)});
}

} // namespace velmora

#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

// RETURN_IF_ERROR(expr): expr is a Result; on error, return its error from the enclosing function.
#define RETURN_IF_ERROR(expr)                                                                                \
    do {                                                                                                     \
        auto&& velmora_result_ = (expr);                                                                     \
        if (!velmora_result_)                                                                                \
            return ::tl::unexpected<::velmora::Error>(std::move(velmora_result_).error());                   \
    } while (0)

#define VELMORA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                                                        \
    auto tmp = (expr);                                                                                       \
    if (!tmp)                                                                                                \
        return ::tl::unexpected<::velmora::Error>(std::move(tmp).error());                                   \
    lhs = std::move(*tmp)

// ASSIGN_OR_RETURN(auto x, expr): binds the value of a Result or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr)                                                                          \
    VELMORA_ASSIGN_OR_RETURN_IMPL(VELMORA_CONCAT(velmora_tmp_, __LINE__), lhs, expr)
