/*
 * Asks questions on the output stream and reads the answers line by line from the input stream.
 * All prompts get their line from read_line, which turns an interrupt or the end of input into an
 * error that the prompt hands straight to its caller. The choice and yes/no prompts loop: a reply
 * that does not parse is reported through invalid and the question is asked again. Options are
 * numbered from 1 on screen and from 0 in the results, and parse_choice makes that conversion.
 */
#include "internal/luutils/prompt.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <fmt/format.h>

#include "internal/luoutput/streams.h"
#include "internal/winsys/console_line.h"

namespace lumractl::luutils {
namespace {

// One answer line. An empty error on success; else why no answer came: Ctrl-C, or the end
// of the input (a closed terminal or a script that ran out of answers).
Error read_line(std::string* line) {
    switch (winsys::read_interruptible_line(luoutput::in(), line)) {
        case winsys::LineRead::kLine:
            break;
        case winsys::LineRead::kInterrupted:
            return Error::plain("interrupt");
        case winsys::LineRead::kEnd:
            return Error::plain("end of input");
    }
    // Input with CRLF line ends can leave a '\r' behind. trim does not remove it, so an empty
    // reply would no longer look empty.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return {};
}

bool all_digits(const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// A word that is neither a number nor a range of two numbers.
bool not_numeric(const std::string& word) {
    // Splits at the first dash: "1-2-3" leaves "2-3" as its second part and "-5" an empty first
    // part, so neither is numeric.
    std::size_t dash = word.find('-');
    if (dash == std::string::npos) return !all_digits(word);
    return !all_digits(word.substr(0, dash)) || !all_digits(word.substr(dash + 1));
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

void invalid(const std::string& why) {
    luoutput::out() << "Sorry, your reply was invalid: " << why << "\n" << std::flush;
}

// "3" or "2-5" within 1..n, as zero-based indices.
bool parse_choice(const std::string& word, std::size_t n, std::vector<std::size_t>* out) {
    std::size_t dash = word.find('-');
    auto number = [](const std::string& t, std::size_t* v) {
        // Nine digits fit an unsigned long of 32 bits, so std::stoul cannot throw for a number
        // that is too long.
        if (t.size() > 9 || !all_digits(t)) return false;
        *v = std::stoul(t);
        return true;
    };
    std::size_t first = 0, last = 0;
    if (dash == std::string::npos) {
        if (!number(word, &first)) return false;
        last = first;
    } else if (!number(word.substr(0, dash), &first) || !number(word.substr(dash + 1), &last)) {
        return false;
    }
    // Refuses 0, numbers above n and reversed ranges such as "5-2" before anything is added to
    // out. "2-5" adds 1, 2, 3 and 4.
    if (first < 1 || last > n || last < first) return false;
    for (std::size_t i = first; i <= last; ++i) out->push_back(i - 1);
    return true;
}

}  // namespace

Error prompt_select(const std::string& message, const std::vector<std::string>& options,
                    std::size_t* choice) {
    // With no options no number could be accepted, and the loop below would keep asking.
    if (options.empty()) return Error::plain("please provide options to select from");
    std::ostream& out = luoutput::out();
    out << "? " << message << "\n";
    for (std::size_t i = 0; i < options.size(); ++i)
        out << fmt::format("  {:>2}) {}\n", i + 1, options[i]);
    for (;;) {
        out << "  Choose a number: " << std::flush;
        std::string line;
        if (Error err = read_line(&line)) return err;
        line = trim(line);
        std::vector<std::size_t> picked;
        if (line.empty()) {
            // parse_choice would accept a range, so a dash is refused first; picked then holds
            // exactly one index.
            invalid("Value is required");
        } else if (line.find('-') != std::string::npos ||
                   !parse_choice(line, options.size(), &picked)) {
            invalid(fmt::format("\"{}\" is not one of the numbers 1 to {}", line, options.size()));
        } else {
            *choice = picked.front();
            return {};
        }
    }
}

Error prompt_multi_select(const std::string& message, const std::vector<std::string>& options,
                          std::vector<std::size_t>* chosen) {
    std::ostream& out = luoutput::out();
    // The marks cover all options, not just the page on view, so they survive page turns and
    // rejected replies.
    std::vector<bool> marked(options.size(), false);
    // Rounds up: 24 options make 2 pages and 25 make 3. An empty list still counts as one page,
    // because the page turns below take a remainder by this number.
    const std::size_t pages = std::max<std::size_t>(
        1, (options.size() + kMultiSelectPageSize - 1) / kMultiSelectPageSize);
    std::size_t page = 0;
    for (;;) {
        out << "? " << message;
        if (pages > 1) out << fmt::format(" (page {}/{}, > next, < previous)", page + 1, pages);
        out << "\n";
        std::size_t begin = page * kMultiSelectPageSize;
        std::size_t end = std::min(options.size(), begin + kMultiSelectPageSize);
        for (std::size_t i = begin; i < end; ++i) {
            out << fmt::format("  [{}] {:>2}) {}\n", marked[i] ? 'x' : ' ', i + 1, options[i]);
        }
        out << "  Toggle numbers, empty line when done: " << std::flush;
        std::string line;
        if (Error err = read_line(&line)) return err;
        line = trim(line);
        if (line.empty()) break;
        if (line == ">") {
            page = (page + 1) % pages;
            continue;
        }
        if (line == "<") {
            // Adding pages first keeps the unsigned value from wrapping below zero: from the first
            // of 3 pages, (0 + 3 - 1) % 3 gives the last.
            page = (page + pages - 1) % pages;
            continue;
        }
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream words(line);
        std::vector<std::size_t> picked;
        std::string odd_word;
        bool in_range = true;
        for (std::string w; words >> w;) {
            if (not_numeric(w)) {
                if (odd_word.empty()) odd_word = w;
            } else {
                // parse_choice stands left of the && so that it runs for every numeric word, even
                // after one has failed.
                in_range = parse_choice(w, options.size(), &picked) && in_range;
            }
        }
        if (!odd_word.empty()) {
            invalid(fmt::format("\"{}\" is not a number or a range of numbers", odd_word));
            continue;
        }
        if (!in_range) {
            invalid(fmt::format("\"{}\" holds a number outside 1 to {}", line, options.size()));
            continue;
        }
        // Reached only when the whole line was valid, so a rejected line changes no mark. A number
        // given twice toggles twice: "3 3" changes nothing and "1-3 2" flips just 1 and 3.
        for (auto i : picked) marked[i] = !marked[i];
    }
    // The caller's list stays untouched until here, so an interrupt leaves it as it was.
    chosen->clear();
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (marked[i]) chosen->push_back(i);
    }
    return {};
}

Error prompt_confirm(const std::string& message, bool* yes) {
    for (;;) {
        luoutput::out() << "? " << message << " (y/N) " << std::flush;
        std::string line;
        if (Error err = read_line(&line)) return err;
        std::string answer = trim(line);
        // Only this copy is lowered; the error message below repeats the reply in the case it was
        // typed in.
        for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (answer.empty() || answer == "n" || answer == "no") {
            *yes = false;
            return {};
        }
        if (answer == "y" || answer == "yes") {
            *yes = true;
            return {};
        }
        invalid(fmt::format("\"{}\" is not a valid answer, please try again.", trim(line)));
    }
}

Error prompt_input(const std::string& message, std::string* answer) {
    luoutput::out() << "? " << message << " " << std::flush;
    // Not trimmed, unlike the other prompts: blanks may belong to the answer.
    return read_line(answer);
}

}  // namespace lumractl::luutils
