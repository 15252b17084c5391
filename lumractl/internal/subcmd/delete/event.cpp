// delete event: event entries before a date, or all but the newest n.
#include <ctime>

#include "internal/subcmd/delete/delete_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/goparse.h"

namespace lumractl::subcmd {
namespace {

// Carries the checked flags from pre_run to run. The defaults stand for "not given" and are sent
// to the service as they are.
struct Request {
    std::int64_t epoch = 0;
    // Also the default of the entries flag, so typing -1 is the same as leaving the flag out.
    std::int32_t entries = -1;
};

// Local midnight at the start of year/month/day; months and days outside their ranges roll
// over as the calendar does (2022/13/01 is 2023/01/01).
bool parse_date(const std::string& text, std::int64_t* epoch) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits at each slash and keeps empty pieces, so "2022/05/" gives three parts with the last
    // one empty, while "2022/05" gives two and is refused below.
    while (true) {
        std::size_t slash = text.find('/', start);
        parts.push_back(
            text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.size() != 3) return false;
    std::int64_t v[3];
    for (int i = 0; i < 3; ++i) {
        common::ParsedInt p = common::parse_int(parts[i], 10, 32, "Atoi");
        if (!p.error.empty()) return false;
        v[i] = p.value;
    }
    std::tm tm{};
    // tm counts years from 1900 and months from 0: 2022/05/20 is stored as 122, 4, 20. The values
    // are not checked against the calendar, because mktime normalizes them.
    tm.tm_year = static_cast<int>(v[0] - 1900);
    tm.tm_mon = static_cast<int>(v[1] - 1);
    tm.tm_mday = static_cast<int>(v[2]);
    // A negative value makes mktime work out whether daylight saving applies on that day.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime returns -1 on failure, but -1 is also the second before the 1970 epoch. A tm_year of
    // 69 is therefore accepted as a real time in 1969.
    if (t == static_cast<std::time_t>(-1) && tm.tm_year != 69) return false;
    *epoch = static_cast<std::int64_t>(t);
    return true;
}

// Accepts a date, a count or both, and refuses when neither is given. An entries value of 0 counts
// as given, since -1 is what marks a missing one.
Error check(cli::Command& cmd, Request* req) {
    *req = {};
    req->entries = cmd.flags().find("entries")->int_value();
    if (req->entries < -1) {
        return report(cmd, luoutput::SyntaxError("Argument 'max_entries' cannot be negative"));
    }
    const std::string& date = cmd.flags().find("date")->string_value();
    // A date makes the count optional: -d alone passes with entries still at -1.
    if (!date.empty()) {
        if (!parse_date(date, &req->epoch)) {
            return report(cmd, luoutput::SyntaxError("Failed to parse date: {}", date));
        }
    } else if (req->entries == -1) {
        return report(cmd, luoutput::SyntaxError("Requires at least 1 argument(s)"));
    }
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDeleteEventCommand() {
    auto cmd = std::make_unique<cli::Command>("event");
    cmd->aliases = {"ev"};
    cmd->short_help = "Delete event entries";
    cmd->long_help = "Delete event entries.";
    cmd->example =
        "  # Keep the latest 1000 entries and delete all others.\n"
        "    lumractl delete event -e 1000\n"
        "  # Delete the event entries order than 2022/05/20\n"
        "    lumractl delete event -d 2022/05/20\n"
        "  # Delete all events\n"
        "    lumractl delete event -e 0";
    cmd->flags().add_string("date", 'd', "", "Delete event entries before the date.");
    cmd->flags().add_int32("entries", 'e', -1, "Keep the latest number of entries.");
    // Shared by the two lambdas: pre_run stores the parsed date and count, and run turns them into
    // the service request.
    auto req = std::make_shared<Request>();
    cmd->pre_run = [req](cli::Command& c, const cli::Args&) { return check(c, req.get()); };
    cmd->run = [req](cli::Command& c, const cli::Args&) -> Error {
        ::luapi::EventDeleteRequest request;
        request.set_epoch(req->epoch);
        request.set_entries(req->entries);
        ::luapi::Void reply;
        return report(c, call_api([&](api::LumraAPIClient& cl, grpc::ClientContext& ctx) {
                          return cl.pub().EventDelete(&ctx, request, &reply);
                      }));
    };
    return cmd;
}

}  // namespace lumractl::subcmd
