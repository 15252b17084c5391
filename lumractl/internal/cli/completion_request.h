// The program side of shell completion. The scripts that `completion` prints call the
// program back as "lumractl __complete <words so far> <word being completed>"; the program
// answers with one candidate per line and a last line ":<directive>".
#pragma once

#include <functional>
#include <string>

#include "internal/cli/command.h"

namespace lumractl::cli {

inline constexpr const char* kCompleteRequest = "__complete";  // with descriptions
inline constexpr const char* kCompleteRequestNoDesc = "__completeNoDesc";

bool is_completion_request(const std::string& word);

// args[0] is the request word. prepare runs once the command and its flags are known,
// before any completion routine of the command (which may call the service).
void answer_completion(Command& root, const Args& args,
                       const std::function<void(Command&)>& prepare);

// The candidates for the word being completed, as the request prints them (without the
// directive line). Exposed for tests.
CompletionAnswer complete_words(Command& root, const Args& words,
                                const std::function<void(Command&)>& prepare,
                                bool with_descriptions);

// The completion scripts for bash, zsh and fish; empty for another shell.
std::string completion_script(const Command& root, const std::string& shell);

}  // namespace lumractl::cli
