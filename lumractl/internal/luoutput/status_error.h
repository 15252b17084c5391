// The error model of the client: every failure is either a status error (a status code of
// the management API's numbering and a message) or a plain error that carries only a text.
// The exit code of the process is derived from it, so it is the one currency of failure
// between the commands, the output routines and the entry point.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace lumractl {

class Error {
  public:
    Error() = default;  // no error

    static Error status(std::uint32_t code, std::string message) {
        return Error(true, code, std::move(message));
    }
    // An error without a status code: a parser, a prompt or the operating system said no.
    static Error plain(std::string message) { return Error(false, 0, std::move(message)); }

    // True when this holds a failure.
    explicit operator bool() const { return failed_; }
    bool has_code() const { return has_code_; }
    std::uint32_t code() const { return code_; }
    const std::string& message() const { return message_; }

  private:
    Error(bool has_code, std::uint32_t code, std::string message)
        : failed_(true), has_code_(has_code), code_(code), message_(std::move(message)) {}

    bool failed_ = false;
    bool has_code_ = false;
    std::uint32_t code_ = 0;
    std::string message_;
};

namespace luoutput {

inline constexpr std::uint32_t kCodeCanceled = 1;
inline constexpr std::uint32_t kCodePlainError = 2;
inline constexpr std::uint32_t kCodeSyntax = 3;
inline constexpr std::uint32_t kCodeNotFound = 5;
inline constexpr std::uint32_t kCodePrecondition = 9;
inline constexpr std::uint32_t kCodeUnavailable = 14;
inline constexpr std::uint32_t kCodePartial = 1001;

template <typename... Args>
Error SyntaxError(fmt::format_string<Args...> format, Args&&... args) {
    return Error::status(kCodeSyntax, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error GeneralError(fmt::format_string<Args...> format, Args&&... args) {
    return Error::status(kCodePrecondition, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error NonExistError(fmt::format_string<Args...> format, Args&&... args) {
    return Error::status(kCodeNotFound, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error CommandPartialError(fmt::format_string<Args...> format, Args&&... args) {
    return Error::status(kCodePartial, fmt::format(format, std::forward<Args>(args)...));
}

struct CodeMessage {
    std::uint32_t code = 0;
    std::string message;
};

// (0, "") for no error, the code and message of a status error, (2, text) for a plain one.
inline CodeMessage ExtractCodeMessage(const Error& err) {
    if (!err) return {};
    if (!err.has_code()) return {kCodePlainError, err.message()};
    return {err.code(), err.message()};
}

}  // namespace luoutput
}  // namespace lumractl
