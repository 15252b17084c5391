// The root command of lumractl, the first-argument check and the process entry in a form
// that tests can call in-process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/command.h"

namespace lumractl {

// The whole command tree.
std::unique_ptr<cli::Command> NewRootCommand();

// True when the command line may go to the parser: no argument, a top-level command name or
// alias, or a completion request of the shell scripts. Otherwise prints "Unknown command"
// and the root usage.
bool CheckFirstArg(const cli::Command& root, const cli::Args& args);

// Runs the tree and returns the exit code; a syntax error (code 3) is followed by the usage
// of the command that failed.
int Execute(cli::Command& root, const std::vector<std::string>& argv);

// The whole invocation: log set-up, first-argument check, the command. argv[0] is the
// program path. Returns the full exit code (1001 included).
int run(const std::vector<std::string>& argv);
// The same on a given tree (tests add commands of their own).
int run_tree(std::unique_ptr<cli::Command> root, const std::vector<std::string>& argv);

}  // namespace lumractl
