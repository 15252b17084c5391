// JSON texts the service did not write (stored event keys, the event catalogue file) are read
// with a bound on their nesting: a value nested deeper than the service's own documents is
// refused before it is built, because copying, showing and comparing a value recurse once per
// level, and a few hundred thousand levels overflow a thread's stack.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumra {

// Levels of nesting a JSON text read by the service may have; its own need fewer than five.
inline constexpr int kMaxJsonDepth = 32;

// The parsed text; throws the reader's error, or std::invalid_argument for a text nested deeper
// than kMaxJsonDepth levels.
template <class Json>
Json parse_bounded_json(std::string_view text, const char* what) {
    const auto bounded = [what](int depth, typename Json::parse_event_t, Json&) {
        if (depth > kMaxJsonDepth)
            throw std::invalid_argument(std::string(what) + " nest deeper than " +
                                        std::to_string(kMaxJsonDepth) + " levels");
        return true;
    };
    return Json::parse(text, bounded);
}

}  // namespace lumra
