// Console prompts of the interactive commands: a single choice, several choices shown twelve
// at a time, a yes/no question whose default is no, and a free answer. They work on lines of
// input, so they behave the same on a console, a pipe or a test's stream: a choice is typed
// as its number, several as numbers and ranges ("1 3-5"), ">" and "<" turn the page, and an
// empty line ends a multiple choice. The end of the input is an interrupt, and so is Ctrl-C
// while a prompt waits for its answer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/luoutput/status_error.h"

namespace lumractl::luutils {

inline constexpr std::size_t kMultiSelectPageSize = 12;

// The chosen option's index; an empty list, the end of input or an interrupt is an error.
Error prompt_select(const std::string& message, const std::vector<std::string>& options,
                    std::size_t* choice);
// The chosen indices in option order (possibly none).
Error prompt_multi_select(const std::string& message, const std::vector<std::string>& options,
                          std::vector<std::size_t>* chosen);
// y/yes or n/no in any case; an empty answer is no.
Error prompt_confirm(const std::string& message, bool* yes);
// The answer as typed, without its line end.
Error prompt_input(const std::string& message, std::string* answer);

}  // namespace lumractl::luutils
