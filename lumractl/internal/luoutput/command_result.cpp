/*
 * Turns a command and its error into a status line on the error stream, and a result into JSON or
 * human output on the output stream. Keeping the two streams apart leaves the JSON parseable when
 * output is redirected. The wording comes from the command tree: the parent supplies the verb and
 * the command itself the object.
 */
#include "internal/luoutput/command_result.h"

#include <cctype>

#include "internal/luoutput/streams.h"

namespace lumractl::luoutput {

std::string command_word(const cli::Command& cmd) {
    // A command without a parent uses its own name, so the root still gets a word.
    std::string word = cmd.parent() != nullptr ? cmd.parent()->name() : cmd.name();
    if (!word.empty())
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
}

std::string component_type(const cli::Command& cmd) {
    std::string type = cmd.name();
    int replaced = 0;
    for (char& c : type) {
        // Only the first three underscores change: "a_b_c_d_e" becomes "a b c d_e".
        if (c == '_' && replaced < 3) {
            c = ' ';
            ++replaced;
        }
    }
    return type;
}

std::string status_line(const cli::Command& cmd, const std::string& name, const Error& err) {
    std::string line = command_word(cmd) + " " + component_type(cmd);
    if (!name.empty()) line += " " + name;
    // Tests the error itself, whereas OutputCommandResult tests the extracted code.
    if (!err) return line + " successfully.\n";
    return line + " failed: " + ExtractCodeMessage(err).message + "\n";
}

void OutputCommandResult(cli::Command& cmd, const Error& err,
                         const std::optional<ResultView>& result) {
    CodeMessage cm = ExtractCodeMessage(err);
    // A status error with code 0 counts as success in this layout.
    {
        std::string line = command_word(cmd) + " " + component_type(cmd);
        line += cm.code == 0 ? " successfully.\n" : " failed: " + cm.message + "\n";
        luoutput::err() << line << std::flush;
    }
    if (format() == "json") {
        Json record = Json::object();
        record["ErrorCode"] = cm.code;
        record["ErrorMessage"] = cm.message;
        // The key is present even without a result, as null, so readers find the same three keys
        // in each record.
        record["Result"] = result ? result->json : Json(nullptr);
        out() << json_text(record) << "\n" << std::flush;
        return;
    }
    // Depends only on a result being passed, so the printer also runs when err is set.
    if (result && result->printer) {
        result->printer(cmd);
        out() << std::flush;
    }
}

Error PrintCommandResult(cli::Command& cmd, const Error& err, const std::string& name) {
    luoutput::err() << status_line(cmd, name, err) << std::flush;
    return err;
}

}  // namespace lumractl::luoutput
