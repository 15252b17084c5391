// delete config: the LED configuration, one SED key, or all SED keys after a typed
// confirmation.
#include "internal/luoutput/streams.h"
#include "internal/subcmd/delete/delete_commands.h"
#include "internal/subcmd/subcommands.h"
#include "internal/winsys/console_line.h"
#include "pkg/common/args.h"

namespace lumractl::subcmd {
namespace {

// Compared exactly, case included, with what the user types. The prompt and the mismatch message
// print the same constant, so they stay in step, but the tests spell the word out and must change
// with it.
constexpr const char* kConfirmWord = "DIGQZPGIAKSAJLBX";

// Removes line ends only, from both ends of the text. "WORD\r\n" becomes "WORD", while a trailing
// space stays and makes the comparison fail. A line made up of nothing but line ends becomes
// empty.
std::string trim_line_ends(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    std::size_t b = line.find_first_not_of("\r\n");
    return b == std::string::npos ? std::string() : line.substr(b);
}

Error check(cli::Command& cmd, const cli::Args& args, ::luapi::ConfigDeleteRequest* req) {
    // The request is shared with run, so fields left from an earlier check must not survive into
    // this one.
    req->Clear();
    if (args.empty())
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 1));
    if (args[0] == "led") {
        if (args.size() != 1) {
            return report(cmd, luoutput::SyntaxError("Requires exactly {} argument(s)", 1));
        }
        req->set_type(::luapi::CT_LED);
        return {};
    }
    if (args[0] != "sed")
        return report(cmd, luoutput::SyntaxError("Config not found: {}", args[0]));
    if (args.size() != 2)
        return report(cmd, luoutput::SyntaxError("Requires exactly {} argument(s)", 2));
    // mutable_sed_req creates the sub-message, which makes has_sed_req() true. The LED branch
    // returns before this point, so its request carries no SED part.
    req->set_type(::luapi::CT_SED);
    ::luapi::SedDeleteRequest* sed = req->mutable_sed_req();
    // Tested before the GUID check, so the word "all" is not judged as a GUID.
    if (args[1] == "all") {
        // The prompt ends without a newline, so it is flushed explicitly to be visible before the
        // read blocks.
        luoutput::out() << "Do you really want to delete all SED key?\n"
                        << "Repeat " << kConfirmWord << " to continue: " << std::flush;
        std::string line;
        // The end of the input is an empty answer; Ctrl-C ends the command.
        if (winsys::read_interruptible_line(luoutput::in(), &line) ==
            winsys::LineRead::kInterrupted)
            return report(cmd, Error::plain("interrupt"));
        if (trim_line_ends(line) != kConfirmWord) {
            return report(cmd, luoutput::SyntaxError("Input text does not match {}", kConfirmWord));
        }
        // A request for all keys has flags 1 and no guid; a request for one key has its guid and
        // leaves flags at 0.
        sed->set_flags(1);
        return {};
    }
    if (!common::IsValidGUID(args[1])) {
        return report(cmd, luoutput::SyntaxError("Invalid GUID: {}", args[1]));
    }
    sed->set_guid(args[1]);
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDeleteConfigCommand() {
    auto cmd = std::make_unique<cli::Command>("config <config_name>");
    cmd->aliases = {"conf"};
    cmd->short_help = "Delete a global config";
    cmd->long_help = "Delete a global config.";
    cmd->example =
        "  # Delete a SED key\n    lumractl delete config sed <GUID>\n"
        "  # Delete all SED key\n    lumractl delete config sed all";
    // Both lambdas outlive this function, so they share ownership of the request: pre_run fills it
    // and run sends it unchanged.
    auto req = std::make_shared<::luapi::ConfigDeleteRequest>();
    cmd->pre_run = [req](cli::Command& c, const cli::Args& args) {
        return check(c, args, req.get());
    };
    cmd->run = [req](cli::Command& c, const cli::Args&) -> Error {
        ::luapi::ConfigDeleteReply reply;
        return report(c, call_api([&](api::LumraAPIClient& cl, grpc::ClientContext& ctx) {
                          return cl.pub().ConfigDelete(&ctx, *req, &reply);
                      }));
    };
    return cmd;
}

}  // namespace lumractl::subcmd
