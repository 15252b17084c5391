/*
 * Turns a half-typed command line into candidate words and prints them for the shell script that
 * asked. answer_completion strips the request word and calls complete_words, which sets the last
 * word aside, finds the command from the earlier ones, parses their flags and runs prepare. Then
 * the first source that applies answers: flag names, child commands, the command's own routine, or
 * its fixed argument list. The order matters, because each source returns before the next is
 * tried.
 */
#include "internal/cli/completion_request.h"

#include <algorithm>

#include "internal/luoutput/streams.h"

namespace lumractl::cli {
namespace {

bool has_prefix(const std::string& s, const std::string& prefix) {
    // With an s shorter than prefix the comparison covers just s and comes out unequal, so no
    // length check is needed; an empty prefix matches every word.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// True when the last word before the one being completed is a flag that waits for a value.
bool expects_flag_value(const Command& cmd, const Args& prior) {
    if (prior.empty()) return false;
    const std::string& last = prior.back();
    // A word such as "--size=1G" already carries its value, and a lone "-" is no flag, so the next
    // word is not a flag value.
    if (last.size() < 2 || last[0] != '-' || last.find('=') != std::string::npos) return false;
    const Flag* flag = nullptr;
    if (last[1] == '-') {
        flag = cmd.lookup_flag(last.substr(2));
    } else if (last.size() == 2) {
        flag = cmd.lookup_shorthand(last[1]);
    }
    // A boolean never takes the following word, so after "--quiet" completion goes on with
    // commands or arguments.
    return flag != nullptr && flag->type() != FlagType::kBool;
}

std::string with_description(const std::string& word, const std::string& description,
                             bool with_descriptions) {
    if (!with_descriptions || description.empty()) return word;
    return word + "\t" + description;
}

}  // namespace

bool is_completion_request(const std::string& word) {
    return word == kCompleteRequest || word == kCompleteRequestNoDesc;
}

CompletionAnswer complete_words(Command& root, const Args& words,
                                const std::function<void(Command&)>& prepare,
                                bool with_descriptions) {
    // The word being completed is kept out of the parse, since an unfinished "--si" would count as
    // an unknown flag. It is empty when the cursor stands after a blank.
    Args prior = words;
    std::string word;
    if (!prior.empty()) {
        word = prior.back();
        prior.pop_back();
    }
    Args rest;
    Command& cmd = find_command(root, prior, &rest);
    Args positionals;
    FlagError ignored;
    // A half-typed command line may hold a faulty flag; complete what can be completed.
    parse_flags(cmd, rest, &positionals, &ignored);
    // Runs after the parse so that it can read flag values already typed, such as a port.
    if (prepare) prepare(cmd);

    CompletionAnswer answer;
    // This test comes before the one for a leading dash: after "--size" even "-x" is a value, so
    // no flag names are offered.
    if (expects_flag_value(cmd, prior)) return answer;
    if (!word.empty() && word[0] == '-') {
        std::vector<const Flag*> flags = cmd.own_flags();
        for (const Flag* f : cmd.inherited_flags()) flags.push_back(f);
        // Names are compared with both dashes, so "-" or "--" brings up every flag that is not
        // hidden, while "-b" matches none. Sorting afterwards mixes own and inherited flags into
        // one list.
        for (const Flag* f : flags) {
            std::string name = "--" + f->name();
            if (!f->hidden() && has_prefix(name, word)) {
                answer.candidates.push_back(with_description(name, f->usage(), with_descriptions));
            }
        }
        std::sort(answer.candidates.begin(), answer.candidates.end());
        answer.directive = kDirectiveNoFileComp;
        return answer;
    }
    // Once a positional has been given, the word can no longer name a child command, and the
    // argument sources below take over.
    if (cmd.has_available_children() && positionals.empty()) {
        for (const Command* child : cmd.available_children()) {
            if (has_prefix(child->name(), word)) {
                answer.candidates.push_back(
                    with_description(child->name(), child->short_help, with_descriptions));
            }
        }
        // A word that begins no name may be the start of an alias ("ls").
        if (answer.candidates.empty()) {
            for (const Command* child : cmd.available_children()) {
                for (const auto& alias : child->aliases) {
                    if (has_prefix(alias, word)) {
                        answer.candidates.push_back(
                            with_description(alias, child->short_help, with_descriptions));
                    }
                }
            }
        }
        answer.directive = kDirectiveNoFileComp;
        return answer;
    }
    // The command's own routine wins over valid_args, and its answer is passed on unchanged, so it
    // must do its own prefix matching and choose its own directive.
    if (cmd.complete) return cmd.complete(cmd, positionals, word);
    if (!cmd.valid_args.empty()) {
        for (const auto& v : cmd.valid_args) {
            if (has_prefix(v, word)) answer.candidates.push_back(v);
        }
        answer.directive = kDirectiveNoFileComp;
    }
    return answer;
}

void answer_completion(Command& root, const Args& args,
                       const std::function<void(Command&)>& prepare) {
    // args must hold at least the request word; the words after it are the command line.
    bool with_descriptions = args[0] == kCompleteRequest;
    Args words(args.begin() + 1, args.end());
    CompletionAnswer answer = complete_words(root, words, prepare, with_descriptions);
    std::ostream& out = luoutput::out();
    for (const auto& c : answer.candidates) out << c << "\n";
    out << ":" << answer.directive << "\n" << std::flush;
}

}  // namespace lumractl::cli
