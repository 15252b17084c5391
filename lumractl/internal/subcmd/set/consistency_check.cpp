// set consistency_check: the schedule, the policy and the excluded groups of the checks.
#include <ctime>
#include <map>

#include "internal/subcmd/set/consistency_check.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/goparse.h"
#include "pkg/common/ranges.h"

namespace lumractl::subcmd {
namespace {

struct ScheduleWord {
    ::luapi::CCScheduleMode mode;
    // True when the mode must be followed by a date and an hour, which makes four arguments
    // instead of two.
    bool needs_start;
};

// One table serves both the parsing and the help text, and the help lists the modes in this order.
// It is static, so check_schedule can keep a pointer to an entry after its loop ends.
const std::vector<std::pair<std::string, ScheduleWord>>& schedule_words() {
    static const std::vector<std::pair<std::string, ScheduleWord>> words = {
        {"off", {::luapi::CCS_OFF, false}},
        {"continuously", {::luapi::CCS_CONTINUOUSLY, false}},
        {"hourly", {::luapi::CCS_HOURLY, true}},
        {"daily", {::luapi::CCS_DAILY, true}},
        {"weekly", {::luapi::CCS_WEEKLY, true}},
        {"monthly", {::luapi::CCS_MONTHLY, true}},
    };
    return words;
}

// Parses decimal text and accepts it only within lo to hi, both included. The value is written on
// success alone, so a caller's variable keeps its old content after a refusal.
bool in_range(const std::string& text, std::int64_t lo, std::int64_t hi, std::int64_t* value) {
    common::ParsedInt p = common::parse_int(text, 10, 64);
    if (!p.error.empty() || p.value < lo || p.value > hi) return false;
    *value = p.value;
    return true;
}

// The local time of date (year/month/day) at hour:00 in seconds since 1970-01-01 UTC.
Error start_time(const std::string& date, const std::string& hour_text, std::uint64_t* epoch) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits at every slash and keeps empty pieces, so "2022/05/01" gives three parts and
    // "2022/05" two. The last piece has no slash behind it and runs to the end of the text.
    while (true) {
        std::size_t slash = date.find('/', start);
        parts.push_back(
            date.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() != 3) return luoutput::SyntaxError("Failed to parse date: {}", date);
    std::int64_t year = 0, month = 0, day = 0, hour = 0;
    if (!in_range(parts[0], INT32_MIN, INT32_MAX, &year)) {
        return luoutput::SyntaxError("Invalid year: {}", parts[0]);
    }
    if (!in_range(parts[1], 1, 12, &month))
        return luoutput::SyntaxError("Invalid month: {}", parts[1]);
    if (!in_range(parts[2], 1, 31, &day)) return luoutput::SyntaxError("Invalid day: {}", parts[2]);
    if (!in_range(hour_text, 0, 23, &hour))
        return luoutput::SyntaxError("Invalid hour: {}", hour_text);
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 2022/05/01 becomes year 122, month 4,
    // day 1.
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = static_cast<int>(hour);
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    // Leaving it at 0 would declare standard time and could shift a summer start by an hour.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime normalises days that the month lacks instead of refusing them: 2022/02/30 turns into
    // March 2. The day is then 2 rather than 30, which exposes the bad date. This has to come
    // after the call, since mktime rewrites tm.
    if (tm.tm_mday != day) return luoutput::SyntaxError("Invalid date: {}", date);
    *epoch = static_cast<std::uint64_t>(t);
    return {};
}

using Send = std::function<Error()>;

// Turns the mode word and its optional start into a request, and stores the call in send without
// making it. The closure holds its own copy of the request because it runs after this function has
// returned. The caller must have checked that args has at least two entries.
Error check_schedule(const cli::Args& args, Send* send) {
    const ScheduleWord* word = nullptr;
    for (const auto& [name, w] : schedule_words()) {
        if (name == args[1]) word = &w;
    }
    if (word == nullptr) return luoutput::SyntaxError("Unknown schedule_mode value: {}", args[1]);
    std::uint64_t epoch = 0;
    if (!word->needs_start) {
        // The count includes the word schedule_mode itself, so "schedule_mode off" is exactly 2
        // and "schedule_mode daily 2022/05/01 13" exactly 4.
        if (args.size() != 2) return luoutput::SyntaxError("Need exactly 2 arguments");
    } else {
        if (args.size() != 4) return luoutput::SyntaxError("Need exactly 4 arguments");
        if (Error err = start_time(args[2], args[3], &epoch)) return err;
    }
    ::luapi::CCSetScheduleModeRequest request;
    request.set_mode(word->mode);
    // Stays 0 for the modes that take no start.
    request.set_base_epoch(epoch);
    *send = [request] {
        ::luapi::Void reply;
        return call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().CCSetScheduleMode(&ctx, request, &reply);
        });
    };
    return {};
}

}  // namespace

// Shared with start consistency_check.
bool consistency_policy(const std::string& word, ::luapi::CCPolicy* policy) {
    // The match is exact and case-sensitive; for an unknown word policy is left as it was.
    if (word == "stop_on_error") {
        *policy = ::luapi::CCP_STOP_ON_ERROR;
    } else if (word == "auto_fix") {
        *policy = ::luapi::CCP_AUTO_FIX;
    } else {
        return false;
    }
    return true;
}

namespace {

// Validates the whole command line before anything is sent, and leaves the matching service call
// in send for the run step. Clearing send first means that a refused command leaves no call behind
// from an earlier one.
Error check(cli::Command& cmd, const cli::Args& args, Send* send) {
    *send = nullptr;
    // Everything below reads args[0] and args[1] without looking at the size again.
    if (args.size() < 2)
        return report(cmd, luoutput::SyntaxError("Requires at least {} argument(s)", 2));
    if (args[0] == "schedule_mode") {
        if (Error err = check_schedule(args, send)) return report(cmd, err);
        return {};
    }
    if (args[0] == "policy") {
        if (args.size() != 2) return report(cmd, luoutput::SyntaxError("Need exactly 2 arguments"));
        ::luapi::CCPolicy policy{};
        if (!consistency_policy(args[1], &policy)) {
            return report(cmd,
                          luoutput::SyntaxError("Unknown consistency check policy: {}", args[1]));
        }
        ::luapi::CCSetPolicyRequest request;
        request.set_policy(policy);
        *send = [request] {
            ::luapi::Void reply;
            return call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
                return c.pub().CCSetPolicy(&ctx, request, &reply);
            });
        };
        return {};
    }
    if (args[0] == "excluded_dgs") {
        std::vector<std::uint32_t> ids;
        // Drops the word excluded_dgs, so only the ids or ranges remain.
        cli::Args rest(args.begin() + 1, args.end());
        // "none" counts only when it stands alone, and then the request carries no ids. Next to
        // other arguments it goes to the range parser like any other text.
        if (!(rest.size() == 1 && rest[0] == "none")) {
            // Passed on as it is: a plain error, so no usage follows.
            if (Error err = common::ExpandRangeIdListArgs(rest, 0, 3, &ids))
                return report(cmd, err);
        }
        ::luapi::CCSetExcludedDGsRequest request;
        for (auto id : ids) request.add_dg_ids(id);
        *send = [request] {
            ::luapi::Void reply;
            return call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
                return c.pub().CCSetExcludedDGs(&ctx, request, &reply);
            });
        };
        return {};
    }
    return report(cmd, luoutput::SyntaxError("Unknown consistency check config: {}", args[0]));
}

std::string example() {
    std::string text =
        "  # Set the schedule_mode of consistency check to daily starting from yyyy/mm/dd hh\n"
        "    lumractl set consistency_check schedule_mode daily 2022/05/01 13\n\n"
        "  # Set the policy of consistency check to stop_on_error\n"
        "    lumractl set consistency_check policy stop_on_error\n\n"
        "  # Exclude DG0 and DG1 from consistency checks\n"
        "    lumractl set consistency_check excluded_dgs 0 1\n\n"
        "  Schedule Modes:\n";
    // Taken from the table that the check uses, so a new mode shows up in the help by itself. The
    // policies in the next line are typed out and must be kept in step with consistency_policy by
    // hand.
    for (const auto& [name, w] : schedule_words()) text += "\t- " + name + "\n";
    text += "\n  Policies:\n\t- stop_on_error\n\t- auto_fix";
    return text;
}

}  // namespace

std::unique_ptr<cli::Command> NewSetConsistencyCheckCommand() {
    auto cmd =
        std::make_unique<cli::Command>("consistency_check <schedule_mode|policy|excluded_dgs>");
    cmd->aliases = {"cc"};
    cmd->short_help = "Set consistency check config value";
    cmd->long_help = "Set consistency check config value.";
    cmd->example = example();
    // These words must match the ones that check compares args[0] with.
    cmd->valid_args = {"schedule_mode", "policy", "excluded_dgs"};
    // Carries the prepared call from pre_run to run. Both closures share ownership, so it lives as
    // long as the command keeps either of them.
    auto send = std::make_shared<Send>();
    cmd->pre_run = [send](cli::Command& c, const cli::Args& args) {
        return check(c, args, send.get());
    };
    // Relies on pre_run having succeeded: calling an empty std::function throws
    // std::bad_function_call.
    cmd->run = [send](cli::Command& c, const cli::Args&) { return report(c, (*send)()); };
    return cmd;
}

}  // namespace lumractl::subcmd
