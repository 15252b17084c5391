// How every command reports its outcome: one status line on the error stream and, when the
// format is json, the result record on the output stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/cli/command.h"
#include "internal/luoutput/go_json.h"
#include "internal/luoutput/status_error.h"

namespace lumractl::luoutput {

// A result: its JSON form and the routine that prints its human form.
struct ResultView {
    Json json;
    std::function<void(cli::Command&)> printer;  // may be empty
};

// "Create", "Delete", "Lumractl": the parent's name with a capital first letter.
std::string command_word(const cli::Command& cmd);
// "physical drive": the command's own name with underscores as blanks.
std::string component_type(const cli::Command& cmd);

// The status line "<Command> <ComponentType>[ <Name>] successfully." / " failed: <msg>".
std::string status_line(const cli::Command& cmd, const std::string& name, const Error& err);

void OutputCommandResult(cli::Command& cmd, const Error& err,
                         const std::optional<ResultView>& result = std::nullopt);

// Prints the status line of one object (never JSON) and returns err unchanged.
Error PrintCommandResult(cli::Command& cmd, const Error& err, const std::string& name = {});

template <typename... Args>
Error PrintSyntaxError(cli::Command& cmd, fmt::format_string<Args...> format, Args&&... args) {
    return PrintCommandResult(cmd, SyntaxError(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error PrintOperationCanceled(cli::Command& cmd, fmt::format_string<Args...> format,
                             Args&&... args) {
    return PrintCommandResult(
        cmd, Error::status(kCodeCanceled, fmt::format(format, std::forward<Args>(args)...)));
}
template <typename... Args>
Error PrintGeneralError(cli::Command& cmd, fmt::format_string<Args...> format, Args&&... args) {
    return PrintCommandResult(cmd, GeneralError(format, std::forward<Args>(args)...));
}

}  // namespace lumractl::luoutput
