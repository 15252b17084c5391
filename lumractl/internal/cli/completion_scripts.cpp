// Shell completion scripts. Each asks the program itself for the candidates of the word
// being completed, so commands, aliases, flags and live identifiers of the service are
// always those of the installed program.
#include <cctype>
#include <string>
#include <utility>

#include "internal/cli/completion_request.h"

namespace lumractl::cli {
namespace {

// The slice passes the words between the program name and the cursor: for "lumractl list d" the
// request is "list" and cur is "d". The current word is quoted so that it is sent even when empty.
// Directive bit 2 suppresses the blank after a completed word, and bit 4 suppresses the fallback
// to file names, which is used only when no candidate is left after the prefix check.
constexpr const char* kBash = R"SCRIPT(# bash completion for @PROG@
# Load it in the current shell:   source <(@PROG@ completion bash)
__@FUNC@_complete()
{
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local -a request=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local out
    out=$("${COMP_WORDS[0]}" __completeNoDesc "${request[@]}" "$cur" 2>/dev/null) || return 0
    local directive=0 line
    local -a candidates=()
    while IFS= read -r line; do
        if [[ $line == :* ]]; then
            directive=${line#:}
        elif [[ -n $line ]]; then
            candidates+=("$line")
        fi
    done <<< "$out"
    COMPREPLY=()
    local c
    for c in "${candidates[@]}"; do
        [[ $c == "$cur"* ]] && COMPREPLY+=("$c")
    done
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${#COMPREPLY[@]} == 0 && (directive & 4) == 0 )); then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return 0
}
complete -F __@FUNC@_complete @PROG@
)SCRIPT";

// Unlike the bash script this one asks for descriptions, which follow the name after a tab.
// _describe splits its entries at the first unescaped colon, so colons in the name are escaped:
// name "a:b" with description "text" becomes "a\:b:text". If the program fails, the function
// returns 1 and offers nothing.
constexpr const char* kZsh = R"SCRIPT(#compdef @PROG@
# Load it in the current shell:   source <(@PROG@ completion zsh)
# (compinit must have run, as it does in most zsh set-ups.)
_@FUNC@()
{
    local -a request candidates
    local out line name desc directive=0
    request=("${(@)words[2,CURRENT-1]}")
    out=$("${words[1]}" __complete "${request[@]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    for line in "${(@f)out}"; do
        if [[ $line == :* ]]; then
            directive=${line#:}
        elif [[ -n $line ]]; then
            name=${line%%$'\t'*}
            desc=""
            [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
            candidates+=("${name//:/\\:}${desc:+:$desc}")
        fi
    done
    if (( ${#candidates} )); then
        if (( directive & 2 )); then
            _describe '@PROG@' candidates -S ''
        else
            _describe '@PROG@' candidates
        fi
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}
compdef _@FUNC@ @PROG@
)SCRIPT";

// Candidate lines are echoed as they come, because fish itself reads the text after a tab as the
// description. The registration first erases earlier completions for the program, then turns off
// file names with -f; that is why the function calls __fish_complete_path itself when nothing was
// found and bit 4 is clear.
constexpr const char* kFish = R"SCRIPT(# fish completion for @PROG@
# Load it in the current shell:   @PROG@ completion fish | source
function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] $current 2>/dev/null)
    set -l directive 0
    set -l found 0
    for line in $out
        if string match -q -- ':*' $line
            set directive (string sub -s 2 -- $line)
        else if test -n "$line"
            echo $line
            set found 1
        end
    end
    if test $found -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
    end
end
complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@FUNC@_complete)'
)SCRIPT";

// Puts the program name and a shell function name made from it into a script. Characters other
// than letters and digits become underscores in the function name, so "my-tool" gives "my_tool"
// there, while the command is still registered as "my-tool".
std::string fill(std::string text, const std::string& prog) {
    std::string func;
    // The cast is needed because isalnum is undefined for negative char values.
    for (char c : prog) func += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    for (auto [key, value] : {std::pair<std::string, std::string>{"@PROG@", prog},
                              std::pair<std::string, std::string>{"@FUNC@", func}}) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
            text.replace(at, key.size(), value);
            // Moving past the inserted text keeps the loop from searching it again, so it ends
            // even if the value contains the key.
            at += value.size();
        }
    }
    return text;
}

}  // namespace

// The script is registered under the root command's name, so that must be the name users type.
std::string completion_script(const Command& root, const std::string& shell) {
    if (shell == "bash") return fill(kBash, root.name());
    if (shell == "zsh") return fill(kZsh, root.name());
    if (shell == "fish") return fill(kFish, root.name());
    return {};
}

}  // namespace lumractl::cli
