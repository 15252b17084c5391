/*
 * Finds the command that a list of words names, parses its flags and runs it with its hooks.
 * execute drives the work: find_command walks down the tree and removes the command words,
 * parse_flags stores values in the flags and collects the positional arguments, and then help,
 * checks, hooks and run follow in a fixed order that ends at the first error. Flag lookup climbs
 * the parent pointers, which is how a command accepts the persistent flags of its ancestors.
 */
#include "internal/cli/command.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/luoutput/streams.h"
#include "pkg/common/goparse.h"

namespace lumractl::cli {

// name() reads use, which is declared before the flag sets and so is already set. execute relies
// on this flag and reads it without a null check.
Command::Command(std::string u) : use(std::move(u)) {
    flags_.add_bool("help", 'h', "help for " + name());
}

// The returned reference stays valid when more children are added, since the vector moves only the
// owning pointers. The child keeps a raw pointer to its parent, so a parent must stay at its
// address once it has children.
Command& Command::add(std::unique_ptr<Command> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

Command& Command::root() {
    Command* c = this;
    while (c->parent_ != nullptr) c = c->parent_;
    return *c;
}

// "create [command]" gives "create"; without a blank the whole string is the name.
std::string Command::name() const {
    std::size_t blank = use.find(' ');
    return use.substr(0, blank);
}

bool Command::matches(const std::string& word) const {
    if (word == name()) return true;
    return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// Children are tried in the order they were added, so with a shared alias the first one wins.
Command* Command::find_child(const std::string& word) const {
    for (const auto& child : children_) {
        if (child->matches(word)) return child.get();
    }
    return nullptr;
}

std::string Command::command_path() const {
    if (parent_ == nullptr) return name();
    return parent_->command_path() + " " + name();
}

bool Command::has_available_children() const { return !available_children().empty(); }

// The pointers are borrowed from the tree and valid only as long as it lives.
std::vector<const Command*> Command::available_children() const {
    std::vector<const Command*> out;
    for (const auto& child : children_) {
        if (!child->hidden) out.push_back(child.get());
    }
    std::sort(out.begin(), out.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    return out;
}

// Local flags come first, then persistent ones from this command up to the root, so the nearest
// definition hides others of the same name.
Flag* Command::lookup_flag(const std::string& flag_name) const {
    if (Flag* f = flags_.find(flag_name)) return f;
    for (const Command* c = this; c != nullptr; c = c->parent_) {
        if (Flag* f = c->persistent_flags_.find(flag_name)) return f;
    }
    return nullptr;
}

Flag* Command::lookup_shorthand(char ch) const {
    if (Flag* f = flags_.find_shorthand(ch)) return f;
    for (const Command* c = this; c != nullptr; c = c->parent_) {
        if (Flag* f = c->persistent_flags_.find_shorthand(ch)) return f;
    }
    return nullptr;
}

std::vector<const Flag*> Command::own_flags() const {
    std::vector<const Flag*> out;
    for (const auto& f : flags_.all()) out.push_back(f.get());
    for (const auto& f : persistent_flags_.all()) out.push_back(f.get());
    return out;
}

std::vector<const Flag*> Command::inherited_flags() const {
    std::vector<const Flag*> out;
    for (const Command* c = parent_; c != nullptr; c = c->parent_) {
        for (const auto& f : c->persistent_flags_.all()) out.push_back(f.get());
    }
    return out;
}

// Compares addresses, not names, so an inherited flag is not taken for an own one. FlagParseError
// uses this to decide whether to shorten its text.
bool Command::is_own_flag(const Flag* flag) const {
    auto own = own_flags();
    return std::find(own.begin(), own.end(), flag) != own.end();
}

namespace {

// Looks at the first two characters only, so "-1x" counts as well. The consequence is that a digit
// cannot serve as a shorthand at the start of a word.
bool is_negative_number(const std::string& arg) {
    return arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// An unknown flag yields false, so the word after it is treated as its value and not as a command;
// parse_flags reports the unknown flag later.
bool takes_no_value(const Flag* flag) { return flag != nullptr && flag->type() == FlagType::kBool; }

// Index of the first word of args that is not a flag or a flag's value, or npos.
std::size_t first_word(const Command& cmd, const Args& args) {
    // Needs the flag types of cmd to tell a value from a command word: in "--daemon-port 50056 ev"
    // the number is skipped and the index of "ev" returned, while a word after a boolean flag is
    // returned at once.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (s == "--") return std::string::npos;
        // A negative number is an argument, so it ends the command words like any other.
        if (s.empty() || s[0] != '-' || s.size() == 1 || is_negative_number(s)) return i;
        // The value is part of the same word, so nothing after it needs skipping.
        if (s.find('=') != std::string::npos) continue;
        bool value_follows = false;
        if (s[1] == '-') {
            value_follows = !takes_no_value(cmd.lookup_flag(s.substr(2)));
        } else if (s.size() == 2) {
            // Longer forms such as "-nv" are taken to hold their value or further booleans
            // themselves.
            value_follows = !takes_no_value(cmd.lookup_shorthand(s[1]));
        }
        if (value_follows) ++i;
    }
    return std::string::npos;
}

}  // namespace

// Descends one level per round and scans from the start again, because the child may know flags
// that its parent does not. {"d", "--daemon-port", "50056", "ev"} ends at the event command with
// "--daemon-port" and "50056" left in *rest.
Command& find_command(Command& root, const Args& args, Args* rest) {
    Command* cmd = &root;
    *rest = args;
    while (true) {
        std::size_t i = first_word(*cmd, *rest);
        if (i == std::string::npos) break;
        Command* child = cmd->find_child((*rest)[i]);
        // A word that names no child stays in *rest and becomes a positional argument.
        if (child == nullptr) break;
        rest->erase(rest->begin() + static_cast<std::ptrdiff_t>(i));
        cmd = child;
    }
    return *cmd;
}

namespace {

// Records the refused flag along with the text, which lets an error hook treat the command's own
// flags differently from inherited ones.
bool set_value(Flag* flag, const std::string& value, FlagError* error) {
    std::string failure = flag->set(value);
    if (failure.empty()) return true;
    error->flag = flag;
    error->text = fmt::format("invalid argument {} for {} flag: {}", common::go_quote(value),
                              common::go_quote(flag->display_name()), failure);
    return false;
}

// Advances *i when the value is the next word, so that the caller's loop does not read it again.
bool parse_long(Command& cmd, const std::string& arg, const Args& args, std::size_t* i,
                FlagError* error) {
    std::string name = arg.substr(2);
    // Catches "---e" and "--=v"; a bare "--" is handled by parse_flags before this call.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
        error->text = "bad flag syntax: " + arg;
        return false;
    }
    std::size_t eq = name.find('=');
    std::string value;
    bool has_value = eq != std::string::npos;
    if (has_value) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
    }
    Flag* flag = cmd.lookup_flag(name);
    if (flag == nullptr) {
        error->text = "unknown flag: --" + name;
        return false;
    }
    if (!has_value) {
        // A boolean never takes the next word: "--verbosity false" sets it to true and leaves
        // "false" as an argument.
        if (flag->type() == FlagType::kBool) {
            value = "true";
        } else if (*i + 1 < args.size()) {
            // Taken even when it starts with a dash, which is how "--daemon-port -1" delivers -1.
            value = args[++*i];
        } else {
            error->text = "flag needs an argument: " + arg;
            return false;
        }
    }
    return set_value(flag, value, error);
}

// Works through the letters from the left. In "-he5" the boolean h is set and "e5" remains, then e
// takes "5" as its value and the loop ends.
bool parse_short(Command& cmd, const std::string& arg, const Args& args, std::size_t* i,
                 FlagError* error) {
    std::string shorthands = arg.substr(1);
    while (!shorthands.empty()) {
        char c = shorthands[0];
        Flag* flag = cmd.lookup_shorthand(c);
        if (flag == nullptr) {
            error->text = fmt::format("unknown shorthand flag: '{}' in -{}", c, shorthands);
            return false;
        }
        std::string value;
        std::string remaining;
        if (shorthands.size() > 2 && shorthands[1] == '=') {
            value = shorthands.substr(2);
        } else if (flag->type() == FlagType::kBool) {
            value = "true";
            remaining = shorthands.substr(1);
        } else if (shorthands.size() > 1) {
            value = shorthands.substr(1);
        } else if (*i + 1 < args.size()) {
            value = args[++*i];
        } else {
            error->text = fmt::format("flag needs an argument: '{}' in -{}", c, shorthands);
            return false;
        }
        if (!set_value(flag, value, error)) return false;
        // Empty unless the flag was a boolean, since any other flag uses up the rest of the word.
        shorthands = remaining;
    }
    return true;
}

}  // namespace

// Appends to *positionals without clearing it. On failure the flags parsed before the faulty one
// keep their new values, which an error hook may read.
bool parse_flags(Command& cmd, const Args& args, Args* positionals, FlagError* error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        // A lone "-" is an argument too, as is an empty word.
        if (s.size() < 2 || s[0] != '-' || is_negative_number(s)) {
            positionals->push_back(s);
            continue;
        }
        if (s == "--") {
            positionals->insert(positionals->end(),
                                args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            return true;
        }
        bool ok = s[1] == '-' ? parse_long(cmd, s, args, &i, error)
                              : parse_short(cmd, s, args, &i, error);
        if (!ok) return false;
    }
    return true;
}

namespace {

// Returns a copy of the first hook set between the command and the root, or an empty one. Hooks
// are not chained: one set on a group replaces the root's for everything below it.
template <typename F>
F nearest(Command& cmd, F Command::*member) {
    for (Command* c = &cmd; c != nullptr; c = c->parent()) {
        if (c->*member) return c->*member;
    }
    return nullptr;
}

}  // namespace

ExecuteResult execute(Command& root, const Args& args) {
    Args rest;
    Command& cmd = find_command(root, args, &rest);
    ExecuteResult result{&cmd, {}};

    Args positionals;
    FlagError flag_error;
    if (!parse_flags(cmd, rest, &positionals, &flag_error)) {
        FlagErrorHook hook = nearest(cmd, &Command::flag_error);
        // Without a hook the parser's full text is returned and nothing is printed here.
        result.error = hook ? hook(cmd, flag_error) : Error::plain(flag_error.text);
        return result;
    }
    // Help wins over argument checks and hooks, but not over a flag error, which has already
    // returned above.
    if (cmd.flags().find("help")->bool_value()) {
        luoutput::out() << help_text(cmd);
        return result;
    }
    if (!cmd.runnable()) {
        // A group alone shows what it offers; a word it does not know is a typing error
        // that scripts must be able to see.
        if (!positionals.empty()) {
            luoutput::out() << "Unknown command " << positionals[0] << "\n";
            result.error =
                Error::status(luoutput::kCodeSyntax, "Unknown command " + positionals[0]);
            return result;
        }
        luoutput::out() << help_text(cmd);
        return result;
    }
    if (cmd.args_check) {
        if ((result.error = cmd.args_check(cmd, positionals))) return result;
    }
    // The persistent hook must come before pre_run, because it applies the global flags that the
    // command's own check may depend on.
    if (Hook hook = nearest(cmd, &Command::persistent_pre_run)) {
        if ((result.error = hook(cmd, positionals))) return result;
    }
    if (cmd.pre_run) {
        if ((result.error = cmd.pre_run(cmd, positionals))) return result;
    }
    // A failed run returns here, so the persistent post-run hook is skipped.
    if ((result.error = cmd.run(cmd, positionals))) return result;
    if (Hook hook = nearest(cmd, &Command::persistent_post_run)) {
        // run succeeded, so the hook's error, if there is one, becomes the result of the whole
        // command.
        result.error = hook(cmd, positionals);
    }
    return result;
}

}  // namespace lumractl::cli
