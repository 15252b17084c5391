// Help and usage texts, laid out as administrators know them from comparable tools.
#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "internal/cli/command.h"

namespace lumractl::cli {
namespace {

// Removes trailing newlines and blanks, so that callers alone decide the spacing between sections.
std::string trim_right(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Decides whether a heading is printed at all: a command whose flags are all hidden gets no
// "Flags:" section.
bool has_visible_flags(const std::vector<const Flag*>& flags) {
    return std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden(); });
}

// Works on its own copy of the list, so filtering and sorting leave the caller's order alone. The
// first pass builds the left column and finds its width, the second pads each entry to that width
// before adding the usage text.
std::string flag_lines(std::vector<const Flag*> flags) {
    flags.erase(
        std::remove_if(flags.begin(), flags.end(), [](const Flag* f) { return f->hidden(); }),
        flags.end());
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    std::vector<std::string> heads;
    std::size_t width = 0;
    for (const Flag* f : flags) {
        // The six blanks of the second form match the length of "  -n, ", so long names line up
        // whether or not a flag has a letter.
        std::string head = f->shorthand() != 0
                               ? fmt::format("  -{}, --{}", f->shorthand(), f->name())
                               : fmt::format("      --{}", f->name());
        if (!f->type_word().empty()) head += " " + f->type_word();
        width = std::max(width, head.size());
        heads.push_back(std::move(head));
    }
    std::string out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        out += fmt::format("{:<{}}   {}{}\n", heads[i], width, flags[i]->usage(),
                           flags[i]->default_note());
    }
    return out;
}

std::string use_line(const Command& cmd) {
    std::string line =
        cmd.parent() != nullptr ? cmd.parent()->command_path() + " " + cmd.use : cmd.use;
    bool flags = has_visible_flags(cmd.own_flags()) || has_visible_flags(cmd.inherited_flags());
    // "[flags]" is added only if some own or inherited flag is visible and the command's use text
    // does not already contain it.
    if (flags && !cmd.disable_flags_in_use_line && line.find("[flags]") == std::string::npos) {
        line += " [flags]";
    }
    return line;
}

}  // namespace

std::string usage_text(const Command& cmd) {
    std::ostringstream s;
    s << "Usage:";
    if (cmd.runnable()) s << "\n  " << use_line(cmd);
    // A runnable command with children gets both usage lines. One that is not runnable gets this
    // line even without children, so the section is never empty.
    if (cmd.has_available_children() || !cmd.runnable()) {
        s << "\n  " << cmd.command_path() << " [command]";
    }
    if (!cmd.aliases.empty()) {
        s << "\n\nAliases:\n  " << cmd.name();
        for (const auto& a : cmd.aliases) s << ", " << a;
    }
    if (!cmd.example.empty()) s << "\n\nExamples:\n" << trim_right(cmd.example);
    if (cmd.has_available_children()) {
        s << "\n\nAvailable Commands:";
        // Names are padded to at least 11 characters: "list" gets seven blanks and then the
        // separating one. A longer name widens the column for all.
        std::size_t width = 11;
        for (const Command* c : cmd.available_children()) width = std::max(width, c->name().size());
        for (const Command* c : cmd.available_children()) {
            s << "\n  " << fmt::format("{:<{}} {}", c->name(), width, c->short_help);
        }
    }
    // flag_lines ends with a newline, which is trimmed because each following section begins with
    // its own blank line.
    if (has_visible_flags(cmd.own_flags()))
        s << "\n\nFlags:\n" << trim_right(flag_lines(cmd.own_flags()));
    if (has_visible_flags(cmd.inherited_flags())) {
        s << "\n\nGlobal Flags:\n" << trim_right(flag_lines(cmd.inherited_flags()));
    }
    if (cmd.has_available_children()) {
        s << "\n\nUse \"" << cmd.command_path()
          << " [command] --help\" for more information about a command.";
    }
    s << "\n";
    return s.str();
}

std::string help_text(const Command& cmd) {
    // The short help stands in when there is no long one; with neither, the text starts directly
    // with the usage.
    std::string text = trim_right(!cmd.long_help.empty() ? cmd.long_help : cmd.short_help);
    if (!text.empty()) text += "\n\n";
    return text + usage_text(cmd);
}

}  // namespace lumractl::cli
