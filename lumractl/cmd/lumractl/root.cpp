/*
 * Runs one client invocation from argument list to exit code. run_tree resets the output format,
 * the connection state and the log, screens the first argument, and then either answers a
 * completion request or hands the tree to the parser. The root's persistent hooks turn the global
 * flags into log levels, output format and port before a command works, and close the connection
 * after it succeeds. Errors come back as values and are reduced to a number in Execute; ExitNow is
 * the one exception caught here, and it carries its code directly.
 */
#include "cmd/lumractl/root.h"

#include <fmt/format.h>

#include "internal/cli/completion_request.h"
#include "internal/luapi/connection.h"
#include "internal/lulog/lulog.h"
#include "internal/luoutput/command_result.h"
#include "internal/luoutput/streams.h"
#include "internal/subcmd/subcommands.h"

#ifndef LUMRACTL_BUILD_MODE
// The build may define another mode; without one, the file log stays at info level unless
// --verbosity is given.
#define LUMRACTL_BUILD_MODE "release"
#endif

namespace lumractl {
namespace {

constexpr const char* kBuildMode = LUMRACTL_BUILD_MODE;

constexpr const char* kRootLong =
    "Welcome to Vantorix Management Tool\n"
    "Example of creating a RAID5 virtual drive from 3 NVMe drive:\n\n"
    "  # Create physical drives from each NVMe drive:\n"
    "    lumractl icreate pd\n\n"
    "  # Create a RAID5 drive group:\n"
    "    lumractl create dg RAID5 0-2\n\n"
    "  # Create virtual drive on drive group:\n"
    "    lumractl create vd 0\n\n"
    "  # List virtual drive information to find the corresponding device path:\n"
    "    lumractl list vd\n";

// The process arguments as given, program path first: the log line shows them.
std::vector<std::string> g_process_args;

// Joins with single blanks and adds no quotes, so the arguments "a b" and "a", "b" give the same
// log line.
std::string joined_command_line() {
    std::string line;
    for (const auto& a : g_process_args) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

// execute calls this after the flags are parsed and before the command's own pre_run. The levels
// must be set before the command line is logged, and the line is logged before the port is
// examined, so an invocation with a refused port still leaves a record.
Error root_pre_run(cli::Command& cmd, const cli::Args&) {
    cli::Command& root = cmd.root();
    bool verbose = root.persistent_flags().find("verbosity")->bool_value();
    lulog::set_console_level(verbose ? lulog::Level::kDebug : lulog::Level::kInfo);
    // A debug build lowers only the file threshold; the console follows --verbosity alone.
    bool debug_build = std::string_view(kBuildMode) == "debug";
    lulog::set_file_level(verbose || debug_build ? lulog::Level::kDebug : lulog::Level::kInfo);
    luoutput::set_format(root.persistent_flags().find("format")->string_value());

    lulog::FileInfof("{}", joined_command_line());

    // SetPort returns true when it refuses the port. The throw passes through execute and Execute,
    // so no usage text follows and run_tree returns exactly 1.
    if (api::SetPort(root.persistent_flags().find("daemon-port")->int_value())) {
        luoutput::PrintGeneralError(cmd, "Invalid LUMRA daemon port");
        throw cli::ExitNow{1};
    }
    return {};
}

// execute reaches this hook only when the command's run returned no error.
Error root_post_run(cli::Command&, const cli::Args&) {
    api::CloseConnection();
    return {};
}

// Flag errors arise before root_pre_run, so the output format has to be applied here. The user is
// shown a plain error, while the returned status carries the syntax code that makes Execute print
// the usage and exit with 3.
Error FlagParseError(cli::Command& cmd, const cli::FlagError& error) {
    // The format flag may have been read before the faulty one.
    luoutput::set_format(cmd.root().persistent_flags().find("format")->string_value());
    std::string text = error.text;
    // A bad number given to the command's own flag: the part before the first colon names
    // the value and the flag, which is all the user needs.
    if (error.flag != nullptr && error.flag->type() == cli::FlagType::kInt32 &&
        cmd.is_own_flag(error.flag)) {
        // For "-e x" the text 'invalid argument "x" for "-e, --entries" flag: strconv...' ends
        // after the word flag.
        text = text.substr(0, text.find(':'));
    }
    luoutput::OutputCommandResult(cmd, Error::plain(text));
    return Error::status(luoutput::kCodeSyntax, text);
}

}  // namespace

// Parsed flag values stay in the tree, so each in-process invocation should start from a fresh
// one.
std::unique_ptr<cli::Command> NewRootCommand() {
    auto root = std::make_unique<cli::Command>("lumractl");
    root->long_help = kRootLong;
    root->persistent_flags().add_bool("verbosity", 0, "output verbosity");
    root->persistent_flags().add_string("format", 0, "default", "output format <default|json>");
    root->persistent_flags().add_int32("daemon-port", 0, 50056, "LUMRA Daemon Port");
    root->persistent_pre_run = root_pre_run;
    root->persistent_post_run = root_post_run;
    root->flag_error = FlagParseError;
    // Having a run function makes the root runnable: a bare "lumractl" passes through the hooks
    // and is logged, unlike a group without one.
    root->run = [](cli::Command& cmd, const cli::Args&) -> Error {
        luoutput::out() << cli::help_text(cmd) << std::flush;
        return {};
    };
    subcmd::add_all(*root);
    return root;
}

// Looks at the first argument only and makes no exception for flags, so "--format json version" is
// refused although a valid command follows.
bool CheckFirstArg(const cli::Command& root, const cli::Args& args) {
    if (args.empty()) return true;
    const std::string& first = args[0];
    for (const auto& child : root.children()) {
        if (child->matches(first)) return true;
    }
    if (cli::is_completion_request(first)) return true;
    luoutput::out() << "Unknown command " << first << "\n" << std::flush;
    luoutput::err() << cli::usage_text(root) << std::flush;
    return false;
}

int Execute(cli::Command& root, const std::vector<std::string>& argv) {
    // The program path is dropped; an empty argv gives an empty argument list instead of stepping
    // past the end.
    cli::Args args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    cli::ExecuteResult result = cli::execute(root, args);
    std::uint32_t code = luoutput::ExtractCodeMessage(result.error).code;
    if (code == luoutput::kCodeSyntax)
        luoutput::err() << cli::usage_text(*result.command) << std::flush;
    return static_cast<int>(code);
}

int run_tree(std::unique_ptr<cli::Command> root, const std::vector<std::string>& argv) {
    // Must be set before the command runs, because root_pre_run logs it.
    g_process_args = argv;
    luoutput::set_format("default");
    api::reset();
    lulog::New();
    cli::Args args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    int code = 0;
    try {
        if (!CheckFirstArg(*root, args)) {
            // An unknown command must not look like success to a script.
            code = static_cast<int>(luoutput::kCodeSyntax);
        } else if (!args.empty() && cli::is_completion_request(args[0])) {
            // Completion does not go through execute, so root_pre_run never applies the port; this
            // callback does it instead.
            cli::answer_completion(*root, args, [](cli::Command& cmd) {
                api::SetPort(cmd.root().persistent_flags().find("daemon-port")->int_value());
            });
        } else {
            code = Execute(*root, argv);
        }
    } catch (const cli::ExitNow& exit) {
        // Catching here rather than in main lets the clean-up below run and gives in-process
        // callers a return value.
        code = exit.code;
    }
    api::reset();
    lulog::Free();
    return code;
}

int run(const std::vector<std::string>& argv) { return run_tree(NewRootCommand(), argv); }

}  // namespace lumractl
