// list event: the service's events of a time window at or above a severity, as text lines
// built from the local event catalogue.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/luoutput/streams.h"
#include "internal/luutils/text.h"
#include "internal/luutils/time_text.h"
#include "internal/subcmd/list/list_commands.h"
#include "internal/subcmd/subcommands.h"
#include "internal/winsys/winsys.h"

namespace lumractl::subcmd {
namespace {

// Filled by check before the run and read by the run. Times are seconds since the Unix epoch; a
// set file means that output is currently redirected.
struct Request {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    ::luapi::EventSeverity severity = ::luapi::EVS_ALL;
    // While --output is in force: the file, and the streams to put back afterwards.
    std::shared_ptr<std::ofstream> file;
    // Borrowed pointers, to be used only while file is set.
    std::ostream* saved_out = nullptr;
    std::ostream* saved_err = nullptr;
};

// One event ready for output. The message is the complete printed line, time and severity
// included, and the JSON record carries the same text.
struct Record {
    std::uint64_t id = 0, epoch = 0;
    std::string severity;
    std::uint64_t message_version = 0, event_type = 0;
    std::string message;
};

// Takes a plain int so that a level outside the list, as a newer service might send, ends up as
// UNKNOWN.
std::string severity_name(int value) {
    switch (value) {
        case 10:
            return "INFO";
        case 20:
            return "WARNING";
        case 30:
            return "ERROR";
        case 40:
            return "CRITICAL";
        case 50:
            return "FATAL";
        default:
            return "UNKNOWN";
    }
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "error" selects the service's own ERROR level, so "error or worse" can be asked for.
bool parse_severity(const std::string& text, ::luapi::EventSeverity* severity) {
    // Keys are lower case because the text is lowered before the lookup. The empty key is the
    // flag's default and means no filter.
    static const std::map<std::string, ::luapi::EventSeverity> names = {
        {"", ::luapi::EVS_ALL},        {"info", ::luapi::EVS_INFO},
        {"warn", ::luapi::EVS_WARN},   {"warning", ::luapi::EVS_WARN},
        {"error", ::luapi::EVS_ERROR}, {"critical", ::luapi::EVS_CRITICAL},
        {"fatal", ::luapi::EVS_FATAL},
    };
    auto it = names.find(lower(text));
    // An unknown word leaves *severity unchanged, and the caller reports it.
    if (it == names.end()) return false;
    *severity = it->second;
    return true;
}

// Goes back by calendar, not by a fixed number of days, so the span is 365 or 366 days: 2024-02-29
// 12:00 leads to 2023-03-01 12:00.
std::uint64_t one_year_ago(std::time_t now) {
    return static_cast<std::uint64_t>(
        luutils::minus_one_calendar_year(static_cast<std::int64_t>(now)));
}

// Reads one time flag as UTC; an absent or empty one takes the fallback. The flag must be
// registered on the command, since the result of find is used unchecked.
Error parse_time(cli::Command& cmd, const char* flag, std::uint64_t fallback,
                 std::uint64_t* value) {
    const std::string& text = cmd.flags().find(flag)->string_value();
    if (text.empty()) {
        *value = fallback;
        return {};
    }
    std::int64_t epoch = 0;
    // Times before 1970 are refused too, because a negative value would turn into a huge one in
    // the unsigned result.
    if (!luutils::parse_utc_datetime(text, &epoch) || epoch < 0) {
        return luoutput::SyntaxError("Parsing datetime \"{}\" as \"yyyy-MM-dd hh:mm:ss\" failed\n",
                                     text);
    }
    *value = static_cast<std::uint64_t>(epoch);
    return {};
}

// The arguments are checked before the output file is touched, so a mistyped flag never
// empties an existing file.
Error check(cli::Command& cmd, Request* req) {
    *req = {};
    const std::string& severity = cmd.flags().find("severity")->string_value();
    if (!parse_severity(severity, &req->severity)) {
        return report(cmd, luoutput::SyntaxError("Unknown severity: {}", severity));
    }
    // Read once, so the default start and the default end are measured from the same instant.
    std::time_t now = std::time(nullptr);
    if (Error err = parse_time(cmd, "start-time", one_year_ago(now), &req->start))
        return report(cmd, err);
    if (Error err = parse_time(cmd, "end-time", static_cast<std::uint64_t>(now), &req->end))
        return report(cmd, err);
    const std::string& output = cmd.flags().find("output")->string_value();
    if (!output.empty()) {
        std::string path = winsys::native_path(output);
        std::error_code ec;
        // Must be asked before the open below, which creates the file. The answer decides whether
        // permissions are set; an existing file keeps its own.
        const bool existed = std::filesystem::exists(path, ec);
        // Shared because the output stream goes on pointing at it after this function returns.
        // Binary mode keeps line ends as written, and opening drops the earlier content.
        auto file = std::make_shared<std::ofstream>(path, std::ios::binary | std::ios::trunc);
        if (!*file) {
            return report(cmd, Error::plain("open " + output + ": " + std::strerror(errno)));
        }
        // A new file is readable by its owner only.
        if (!existed) {
            std::filesystem::permissions(
                path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                std::filesystem::perm_options::replace, ec);
        }
        // The present streams are remembered before they are replaced, so that the run can put
        // them back. Only the output stream moves to the file; messages still reach the user on
        // the error stream.
        req->file = file;
        req->saved_out = &luoutput::out();
        req->saved_err = &luoutput::err();
        luoutput::set_streams(file.get(), req->saved_err);
    }
    return {};
}

// An event of type 0 brings its own text under "detail". Any other is looked up by type and then
// message version, both as decimal text: type 101, version 1 with "PD${pd} added on ${port}" and
// pd=3 gives "PD3 added on ${port}", a key without a value staying as it is.
std::string event_text(const ::luapi::EventInfo& ev,
                       const std::map<std::string, luutils::LumraEvent>& catalog) {
    std::map<std::string, std::string> keys(ev.event_keys().begin(), ev.event_keys().end());
    if (ev.event_type() == 0) {
        auto detail = keys.find("detail");
        return detail == keys.end() ? std::string() : detail->second;
    }
    auto entry = catalog.find(std::to_string(ev.event_type()));
    // An event or message version missing from the catalogue gives an empty text instead of an
    // error, so its line still shows time and severity.
    if (entry == catalog.end()) return {};
    auto message = entry->second.messages.find(std::to_string(ev.message_version()));
    if (message == entry->second.messages.end()) return {};
    return luutils::ParseAndReplace(message->second, keys);
}

// Keeps the order of the records, and no records give an empty array.
luoutput::Json records_json(const std::vector<Record>& records) {
    luoutput::Json json = luoutput::Json::array();
    for (const Record& r : records) {
        luoutput::Json e = luoutput::Json::object();
        e["Id"] = r.id;
        e["Epoch"] = r.epoch;
        e["Severity"] = r.severity;
        e["MessageVersion"] = r.message_version;
        e["EventType"] = r.event_type;
        e["Message"] = r.message;
        json.push_back(std::move(e));
    }
    return json;
}

// Loads the catalogue, asks the service, turns each event into a record, then sorts and reports
// them. The catalogue comes first, so one that cannot be read ends the command before any call is
// made.
Error list_events(cli::Command& cmd, const Request& req) {
    std::map<std::string, luutils::LumraEvent> catalog;
    if (Error err = luutils::GetEventL10nMap(&catalog)) {
        luoutput::err() << "Get Event List failed: " << err.message() << "\n";
        return report(cmd, Error::plain(err.message()));
    }
    ::luapi::EventListRequest request;
    // The window and the severity are applied by the service; nothing is filtered again on this
    // side.
    request.set_starttime(req.start);
    request.set_endtime(req.end);
    request.set_severity(req.severity);
    ::luapi::EventListReply reply;
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().EventList(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    std::vector<Record> records;
    for (const auto& ev : reply.event_list()) {
        Record r;
        r.id = ev.id();
        r.epoch = ev.epoch();
        r.severity = severity_name(ev.severity());
        r.message_version = ev.message_version();
        r.event_type = ev.event_type();
        // The line shows local time although the flags are read as UTC, so with a zone 8 hours
        // ahead an event at 00:30 UTC is printed as 08:30.
        r.message = "[" + luutils::local_time_text(static_cast<std::int64_t>(ev.epoch())) + "][" +
                    r.severity + "] " + event_text(ev, catalog);
        records.push_back(std::move(r));
    }
    // Oldest first, and the lower id first within one second: ids 7 and 2 of the same second come
    // out as 2, 7.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.epoch != b.epoch ? a.epoch < b.epoch : a.id < b.id;
    });
    // The records are copied into the printer, so it does not depend on this function's locals. It
    // asks for the output stream when it runs, and so writes to the file while --output is in
    // force.
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{records_json(records), [records](cli::Command&) {
                                          if (records.empty()) {
                                              // Goes to the error stream, so an output file stays
                                              // empty when there is nothing to list.
                                              luoutput::err() << "No events can be listed\n";
                                              return;
                                          }
                                          for (const Record& r : records)
                                              luoutput::out() << r.message << "\n";
                                      }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewListEventCommand() {
    auto cmd = std::make_unique<cli::Command>("event");
    cmd->aliases = {"ev"};
    cmd->short_help = "List events";
    cmd->long_help = "List events";
    cmd->example =
        "  # List all events\n    lumractl list event\n\n"
        "  # List events in a UTC time window\n"
        "    lumractl list event --start-time \"2023-11-01 00:00:00\" --end-time \"2023-11-30 "
        "00:00:00\"\n\n"
        "  # List events of severity WARN or above\n    lumractl list event -s WARN";
    cmd->flags().add_string(
        "severity", 's', "",
        "Filter events by severity, severity levels: Fatal, Critical, Error, Warning, Info");
    cmd->flags().add_string("start-time", 0, "",
                            "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
    cmd->flags().add_string("end-time", 0, "",
                            "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
    cmd->flags().add_string("output", 'o', "", "Output to a file");
    // Owned jointly by the two hooks below, which carries the checked values and the open file
    // from one to the other.
    auto req = std::make_shared<Request>();
    cmd->pre_run = [req](cli::Command& c, const cli::Args&) { return check(c, req.get()); };
    cmd->run = [req](cli::Command& c, const cli::Args&) -> Error {
        // The result is held back until the streams are restored, so a failed listing also undoes
        // the redirection.
        Error err = list_events(c, *req);
        if (req->file) {
            // The order matters: the streams are put back before the file is released, or the
            // output stream would point at a destroyed object.
            req->file->flush();
            luoutput::set_streams(req->saved_out, req->saved_err);
            req->file.reset();
        }
        return err;
    };
    return cmd;
}

}  // namespace lumractl::subcmd
