// edit config sed: SED keys for drives, typed without echo or read from a key file. Keys live
// in memory for the one call only.
#include <fstream>
#include <sstream>

#include "internal/luoutput/streams.h"
#include "internal/subcmd/edit/edit_commands.h"
#include "internal/subcmd/subcommands.h"
#include "internal/winsys/console_line.h"
#include "internal/winsys/winsys.h"
#include "pkg/common/args.h"

namespace lumractl::subcmd {
namespace {

// Stores the key under range 0 and replaces the whole entry for that GUID, so when a file names
// one GUID twice, the later line wins.
void put_key(::luapi::SedConfig* config, const std::string& guid, const std::string& key) {
    ::luapi::SedKey entry;
    (*entry.mutable_range_key())[0] = key;
    (*config->mutable_key_map())[guid] = std::move(entry);
}

// The console read without echo; input a test or a caller supplied is read as a plain line.
// Ctrl-C ends either.
winsys::LineRead read_key(std::string* key) {
    // Echo is turned off only for real standard input.
    if (luoutput::input_is_stdin()) return winsys::read_interruptible_hidden_line(key);
    const winsys::LineRead read = winsys::read_interruptible_line(luoutput::in(), key);
    // Input with CR LF line ends leaves the CR on the line, and it would become part of the key:
    // "abc\r" is cut to "abc".
    if (read == winsys::LineRead::kLine && !key->empty() && key->back() == '\r') key->pop_back();
    return read;
}

// Fills config from one of two forms, "sed file <filename>" or "sed <GUID>". It is cleared first
// so that keys from an earlier call cannot mix with the new ones.
Error check(cli::Command& cmd, const cli::Args& args, ::luapi::SedConfig* config) {
    config->Clear();
    if (args.empty())
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 1));
    if (args[0] != "sed")
        return report(cmd, luoutput::NonExistError("Unknown config:  {}", args[0]));
    if (args.size() < 2)
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 2));
    // The word "file" is tested before the GUID form, so it is taken as a keyword and not checked
    // as a GUID.
    if (args[1] == "file") {
        if (args.size() != 3) {
            return report(cmd, luoutput::SyntaxError("Requires exactly {} argument(s)", 3));
        }
        if (Error err = ReadSedKey(args[2], config)) {
            config->Clear();
            return report(cmd, luoutput::SyntaxError("{}: {}", err.message(), args[2]));
        }
        return {};
    }
    if (args.size() != 2)
        return report(cmd, luoutput::SyntaxError("Requires exactly {} argument(s)", 2));
    // Done before the prompt, so no key is asked for when the GUID is already known to be bad.
    if (!common::IsValidGUID(args[1])) {
        return report(cmd, luoutput::GeneralError("Invalid GUID: {}", args[1]));
    }
    // The prompt has no newline, so it is flushed to be visible before the read blocks.
    luoutput::out() << "Enter Key: " << std::flush;
    std::string key;
    const winsys::LineRead read = read_key(&key);
    // Ctrl-C gets its own message; end of input and other read failures share the one below.
    if (read == winsys::LineRead::kInterrupted) return report(cmd, Error::plain("interrupt"));
    if (read != winsys::LineRead::kLine)
        return report(cmd, luoutput::SyntaxError("Failed to read key"));
    put_key(config, args[1], key);
    return {};
}

}  // namespace

// Collects the entries in a local message and moves it to config only after the last line has
// passed. One bad line therefore leaves config as it was, and no part of the file is used.
Error ReadSedKey(const std::string& file, ::luapi::SedConfig* config) {
    // Opened in binary so the bytes arrive unchanged; the line ends are dealt with below.
    std::ifstream in(winsys::native_path(file), std::ios::binary);
    if (!in) return Error::plain("open " + file + ": The system cannot find the file specified.");
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return Error::plain("read " + file + ": The file cannot be read.");
    std::string text = buffer.str();
    // Lines end in CR LF or LF.
    for (std::size_t pos; (pos = text.find("\r\n")) != std::string::npos;)
        text.replace(pos, 2, "\n");
    ::luapi::SedConfig read;
    std::size_t start = 0;
    // Lines count from 1 for the error text. Text that ends in a newline yields one last empty
    // line, which is skipped like any blank one.
    for (int line_no = 1;; ++line_no) {
        std::size_t end = text.find('\n', start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string packed;
        // Drops each space, also those inside the key: "<GUID>, my key" gives the key "mykey".
        // Tabs are kept.
        for (char c : line) {
            if (c != ' ') packed.push_back(c);
        }
        if (!packed.empty()) {
            // Exactly one comma must remain, so a key cannot itself contain one.
            std::size_t comma = packed.find(',');
            // The line holds a key: the error names where it is, never what it says.
            if (comma == std::string::npos || packed.find(',', comma + 1) != std::string::npos) {
                return Error::plain(
                    fmt::format("Invalid format in file {}, line {}", file, line_no));
            }
            std::string guid = packed.substr(0, comma);
            if (!common::IsValidGUID(guid)) return Error::plain("Invalid GUID: " + guid);
            put_key(&read, guid, packed.substr(comma + 1));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    *config = std::move(read);
    return {};
}

std::unique_ptr<cli::Command> NewEditConfigCommand() {
    auto cmd = std::make_unique<cli::Command>("config <config_name> <value>");
    cmd->aliases = {"conf"};
    cmd->short_help = "Edit a global config";
    cmd->long_help = cmd->short_help;
    cmd->example =
        "  # Add single SED key for <NQN/WWID>\n    lumractl edit config sed <NQN/WWID>\n\n"
        "  # Import batched SED NQN/WWID,KEY from file\n    lumractl edit config sed file "
        "<filename>\n"
        "    file content format:\n    <NQN1/WWID1>, <KEY1>\n    <NQN1/WWID1>, <KEY2>\n    ...\n"
        "    <NQNn/WWIDn>, <KEYn>";
    // Carries the keys from pre_run, which reads them, to run, which sends them.
    auto config = std::make_shared<::luapi::SedConfig>();
    cmd->pre_run = [config](cli::Command& c, const cli::Args& args) {
        return check(c, args, config.get());
    };
    cmd->run = [config](cli::Command& c, const cli::Args&) -> Error {
        ::luapi::ConfigEditRequest request;
        request.set_type(::luapi::CT_SED);
        *request.mutable_sed_conf() = *config;
        // The request now has its own copy, so the command object need not hold the keys during
        // the call.
        config->Clear();
        ::luapi::ConfigEditReply reply;
        // The result is kept in a variable so that the request can be emptied before anything is
        // reported, on success and failure alike.
        Error err = call_api([&](api::LumraAPIClient& cl, grpc::ClientContext& ctx) {
            return cl.pub().ConfigEdit(&ctx, request, &reply);
        });
        request.Clear();
        return report(c, err);
    };
    return cmd;
}

}  // namespace lumractl::subcmd
