// completion: prints the shell completion script for bash, zsh or fish.
#include "internal/cli/completion_request.h"
#include "internal/luoutput/streams.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {
namespace {

// The sections cover the shells in valid_args below, so a change to that list needs one here too.
constexpr const char* kLong =
    "Generate the completion script of lumractl for the specified shell.\n\n"
    "Bash:\n"
    "  # Load completions in the current shell:\n"
    "    source <(lumractl completion bash)\n"
    "  # Load completions for every new shell:\n"
    "    lumractl completion bash > /etc/bash_completion.d/lumractl\n\n"
    "Zsh:\n"
    "  # Load completions in the current shell (compinit must be enabled):\n"
    "    source <(lumractl completion zsh)\n"
    "  # Load completions for every new shell:\n"
    "    lumractl completion zsh > \"${fpath[1]}/_lumractl\"\n\n"
    "Fish:\n"
    "  # Load completions in the current shell:\n"
    "    lumractl completion fish | source\n"
    "  # Load completions for every new shell:\n"
    "    lumractl completion fish > ~/.config/fish/completions/lumractl.fish\n";

}  // namespace

// Both lambdas capture nothing and receive the command as self, so they do not depend on the local
// cmd after it is returned.
std::unique_ptr<cli::Command> NewCompletionCommand() {
    auto cmd = std::make_unique<cli::Command>("completion [bash|zsh|fish]");
    cmd->short_help = "Generate completion script";
    cmd->long_help = kLong;
    cmd->disable_flags_in_use_line = true;
    // args_check accepts exactly these words, so a shell added here must also be one that
    // completion_script can handle.
    cmd->valid_args = {"bash", "zsh", "fish"};
    // Refused silently: nothing is printed and the exit code is 2.
    cmd->args_check = [](cli::Command& self, const cli::Args& args) -> Error {
        // The count comes first because args[0] does not exist when no argument is given.
        if (args.size() != 1) {
            return Error::plain("accepts 1 arg(s), received " + std::to_string(args.size()));
        }
        for (const auto& v : self.valid_args) {
            // The match is exact and case-sensitive: "bash" passes, "Bash" does not.
            if (args[0] == v) return {};
        }
        return Error::plain("invalid argument \"" + args[0] + "\" for \"lumractl completion\"");
    };
    cmd->run = [](cli::Command& self, const cli::Args& args) -> Error {
        // args[0] relies on args_check having accepted one argument. The script is built from the
        // root command, not from this subcommand.
        luoutput::out() << cli::completion_script(self.root(), args[0]) << std::flush;
        return {};
    };
    return cmd;
}

}  // namespace lumractl::subcmd
