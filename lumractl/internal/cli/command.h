// The command tree of the client: commands with aliases, local and persistent flags, the
// hooks that run before and after a command, and the completion answers of its arguments.
// Parsing follows the conventions administrators know from comparable tools: flags anywhere
// after the command words, "--name=v", "--name v", "-n v", "-nv", "-n=v", grouped booleans,
// "--" ends the flags. A word that reads as a negative number ("-1") is an argument.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cli/flag.h"
#include "internal/luoutput/status_error.h"

namespace lumractl::cli {

class Command;
using Args = std::vector<std::string>;
using Hook = std::function<Error(Command&, const Args&)>;

// What the shell should do with the candidates (bit values of the completion scripts).
inline constexpr unsigned kDirectiveDefault = 0;
inline constexpr unsigned kDirectiveNoSpace = 2;
inline constexpr unsigned kDirectiveNoFileComp = 4;

struct CompletionAnswer {
    std::vector<std::string> candidates;
    unsigned directive = kDirectiveDefault;
};
using CompleteFn = std::function<CompletionAnswer(Command&, const Args&, const std::string& word)>;

// A failed flag: the text as the status line shows it and what failed.
struct FlagError {
    std::string text;
    const Flag* flag = nullptr;  // the flag whose value was refused, when that was the fault
};
using FlagErrorHook = std::function<Error(Command&, const FlagError&)>;

class Command {
  public:
    // Every command answers -h/--help.
    explicit Command(std::string use);

    std::string use;  // usage line; its first word is the command's name
    std::vector<std::string> aliases;
    std::string short_help;
    std::string long_help;
    std::string example;
    bool hidden = false;
    bool disable_flags_in_use_line = false;

    // Checks the positional arguments before any hook; a refusal ends the command silently.
    Hook args_check;
    // The nearest persistent pre-run hook from the command up to the root runs first.
    Hook persistent_pre_run;
    Hook pre_run;  // the command's own argument check
    Hook run;
    Hook persistent_post_run;
    FlagErrorHook flag_error;  // looked up from the command to the root
    CompleteFn complete;
    std::vector<std::string> valid_args;  // static completion candidates

    FlagSet& flags() { return flags_; }
    FlagSet& persistent_flags() { return persistent_flags_; }
    const FlagSet& flags() const { return flags_; }
    const FlagSet& persistent_flags() const { return persistent_flags_; }

    Command& add(std::unique_ptr<Command> child);
    const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
    Command* parent() const { return parent_; }
    Command& root();

    std::string name() const;
    bool matches(const std::string& word) const;  // name or alias, case-sensitive
    Command* find_child(const std::string& word) const;
    std::string command_path() const;  // "lumractl create physical_drive"
    bool runnable() const { return static_cast<bool>(run); }
    bool has_available_children() const;
    // Children that help lists: not hidden, sorted by name.
    std::vector<const Command*> available_children() const;

    // A flag the command accepts: its own, its own persistent ones, its ancestors' persistent.
    Flag* lookup_flag(const std::string& name) const;
    Flag* lookup_shorthand(char c) const;
    // Own flags (local and own persistent) and the persistent flags of the ancestors.
    std::vector<const Flag*> own_flags() const;
    std::vector<const Flag*> inherited_flags() const;
    bool is_own_flag(const Flag* flag) const;

  private:
    FlagSet flags_;
    FlagSet persistent_flags_;
    std::vector<std::unique_ptr<Command>> children_;
    Command* parent_ = nullptr;
};

// Finds the command named by the leading words of args (flags may stand between them);
// *rest receives args without those words.
Command& find_command(Command& root, const Args& args, Args* rest);

// Parses flags of cmd from args; positional arguments go to *positionals.
bool parse_flags(Command& cmd, const Args& args, Args* positionals, FlagError* error);

struct ExecuteResult {
    Command* command = nullptr;  // the command that ran or failed
    Error error;
};

// Runs the tree on the arguments (without the program path) and reports the command that
// ran or failed with its error.
ExecuteResult execute(Command& root, const Args& args);

// Help (the long text and the usage) and usage texts of a command.
std::string help_text(const Command& cmd);
std::string usage_text(const Command& cmd);

// Thrown to end the process at once with a code (an invalid port, for example); the entry
// point catches it, so in-process callers get the code as a return value.
struct ExitNow {
    int code;
};

}  // namespace lumractl::cli
