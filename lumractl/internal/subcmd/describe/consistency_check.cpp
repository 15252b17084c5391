// describe consistency_check: the schedule, the policy and the running task.
#include <optional>

#include <fmt/format.h>

#include "internal/luoutput/streams.h"
#include "internal/luutils/time_text.h"
#include "internal/subcmd/describe/describe_commands.h"
#include "internal/subcmd/subcommands.h"

namespace lumractl::subcmd {
namespace {

// Progress of one drive group within a task. Times are epoch seconds, and 0 in started or end
// means the event has not happened, which is what sub_status tests for. run fills this struct by
// position, so the order of the fields is part of its contract: swapping cur_pos and end_pos would
// still compile and would silently swap the values.
struct SubTask {
    std::uint32_t dg_id = 0;
    std::uint64_t cur_pos = 0, end_pos = 0;
    std::int64_t started = 0, end = 0;
    bool aborted = false;
};

struct Task {
    bool running = false;
    std::int64_t started = 0, end = 0;
    // Kept as the number from the reply, so CurrentTask.Policy is a number in the JSON while the
    // Policy next to the schedule is a name from policy_text.
    int policy = 0;
    std::uint32_t cur_idx = 0;
    std::vector<SubTask> sub_tasks;
};

// Plain copy of what the reply holds, already turned into display names where needed. result_json
// and print both read from it, so a field added here has to be added to each of them to appear in
// both formats.
struct Result {
    std::string schedule_mode;
    std::int64_t base = 0;
    std::vector<std::uint32_t> excluded;
    std::string policy;
    std::int64_t next = 0;
    // Empty when the reply lists no task. The JSON then carries a null CurrentTask and the text
    // view leaves the task section out.
    std::optional<Task> task;
};

// A mode without a case here becomes an empty string, so the text view prints the label with
// nothing after it and the JSON holds "".
std::string mode_text(::luapi::CCScheduleMode mode) {
    switch (mode) {
        case ::luapi::CCS_OFF:
            return "off";
        case ::luapi::CCS_CONTINUOUSLY:
            return "continuously";
        case ::luapi::CCS_HOURLY:
            return "hourly";
        case ::luapi::CCS_DAILY:
            return "daily";
        case ::luapi::CCS_WEEKLY:
            return "weekly";
        case ::luapi::CCS_MONTHLY:
            return "monthly";
        default:
            return "";
    }
}

std::string policy_text(::luapi::CCPolicy policy) {
    switch (policy) {
        case ::luapi::CCP_STOP_ON_ERROR:
            return "stop_on_error";
        case ::luapi::CCP_AUTO_FIX:
            return "auto_fix";
        default:
            return "";
    }
}

luoutput::Json result_json(const Result& r) {
    luoutput::Json json = luoutput::Json::object();
    json["ScheduleMode"] = r.schedule_mode;
    json["ScheduleBaseTime"] = r.base;
    // The empty case is spelled out so that ExcludedDgs is an array there too.
    json["ExcludedDgs"] = r.excluded.empty() ? luoutput::Json::array() : luoutput::Json(r.excluded);
    json["Policy"] = r.policy;
    json["NextScheduleTime"] = r.next;
    if (!r.task) {
        // The key is written even without a task, so a reader of the JSON can rely on it being
        // present.
        json["CurrentTask"] = nullptr;
        return json;
    }
    luoutput::Json task = luoutput::Json::object();
    task["Running"] = r.task->running;
    task["StartedEpoch"] = r.task->started;
    task["EndEpoch"] = r.task->end;
    task["Policy"] = r.task->policy;
    task["CurIdx"] = r.task->cur_idx;
    luoutput::Json subs = luoutput::Json::array();
    for (const SubTask& s : r.task->sub_tasks) {
        luoutput::Json e = luoutput::Json::object();
        e["DgId"] = s.dg_id;
        e["CurPos"] = s.cur_pos;
        e["EndPos"] = s.end_pos;
        e["StartedEpoch"] = s.started;
        e["EndEpoch"] = s.end;
        e["Aborted"] = s.aborted;
        subs.push_back(std::move(e));
    }
    task["SubTasks"] = subs;
    json["CurrentTask"] = task;
    return json;
}

// The order of the tests matters: an aborted group reports "Aborted" whatever its times say. After
// that, 0/0 is "Pending", a start without an end is "Checking", and what remains is "Completed".
// With cur_pos 425 and end_pos 1000 the progress is 425 * 100 / 1000 = 42.50%. The positions
// become doubles before the arithmetic, so the fraction is not lost to integer division.
std::string sub_status(const SubTask& s) {
    if (s.aborted) return "Aborted";
    if (s.started == 0 && s.end == 0) return "Pending";
    if (s.started > 0 && s.end == 0) {
        return fmt::format("Checking (progress: {:.2f}%)",
                           static_cast<double>(s.cur_pos) * 100 / static_cast<double>(s.end_pos));
    }
    return "Completed";
}

void print(const Result& r) {
    describe::line("Schedule Mode:", r.schedule_mode);
    describe::line("Schedule Base:", luutils::local_time_or_empty(r.base));
    describe::line("Excluded DGs:", describe::list_text(r.excluded));
    describe::line("Policy:", r.policy);
    describe::line("Next Schedule:", luutils::local_time_or_empty(r.next));
    // Only a running task is shown as text. One that has ended still appears in the JSON, with
    // Running set to false.
    if (!r.task || !r.task->running) return;
    luoutput::out() << fmt::format("{:<20}{} DG(s)\n", "Current Task:", r.task->sub_tasks.size());
    for (const SubTask& s : r.task->sub_tasks) {
        // Padding an empty string to 20 columns puts the text under the values that describe::line
        // prints.
        luoutput::out() << fmt::format("{:<20}-DG{}: {}\n", "", s.dg_id, sub_status(s));
        luoutput::out() << fmt::format("{:<20}\tStart Time: {}\n", "",
                                       luutils::local_time_or_empty(s.started));
        luoutput::out() << fmt::format("{:<20}\tEnd Time: {}\n", "",
                                       luutils::local_time_or_empty(s.end));
    }
}

Error run(cli::Command& cmd) {
    ::luapi::Void request;
    ::luapi::CCDescribeReply reply;
    // The lambda fills reply by reference, so reply may be read only after this check has passed.
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().CCDescribe(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    Result r;
    r.schedule_mode = mode_text(reply.schedule_mode());
    r.base = reply.schedule_base_epoch();
    r.excluded.assign(reply.excluded_dgs().begin(), reply.excluded_dgs().end());
    r.policy = policy_text(reply.cc_policy());
    r.next = reply.next_schedule_epoch();
    // Each entry replaces the one before it, in the order of the keys.
    std::map<std::uint32_t, ::luapi::CCTask> tasks(reply.cur_tasks().begin(),
                                                   reply.cur_tasks().end());
    // A protobuf map has no fixed iteration order. The sorted copy makes the choice repeatable:
    // with keys 0 and 3, the task under 3 is the one kept.
    for (const auto& [key, t] : tasks) {
        Task task;
        task.running = t.running();
        task.started = t.started_epoch();
        task.end = t.end_epoch();
        task.policy = t.policy();
        task.cur_idx = static_cast<std::uint32_t>(t.cur_idx());
        for (const auto& s : t.sub_tasks()) {
            task.sub_tasks.push_back({s.dg_id(), s.cur_pos(), s.end_pos(), s.started_epoch(),
                                      s.end_epoch(), s.aborted()});
        }
        r.task = std::move(task);
    }
    // The JSON is built right here, while the text is printed by a callback that holds its own
    // copy of r and so does not depend on this function's locals.
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{result_json(r), [r](cli::Command&) { print(r); }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribeConsistencyCheckCommand() {
    auto cmd = std::make_unique<cli::Command>("consistency_check");
    cmd->aliases = {"cc"};
    cmd->short_help = "Describe consistency check information";
    cmd->long_help = "Describe consistency check information";
    cmd->example = "  # Describe consistency check information\n    lumractl describe cc";
    // Positional arguments are dropped here, since the request has no fields to put them in.
    cmd->run = [](cli::Command& c, const cli::Args&) { return run(c); };
    return cmd;
}

}  // namespace lumractl::subcmd
