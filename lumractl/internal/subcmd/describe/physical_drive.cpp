// describe physical_drive: one physical drive and its NVMe health log.
#include <fmt/format.h>

#include "internal/luapi/listing.h"
#include "internal/luoutput/state_text.h"
#include "internal/luoutput/streams.h"
#include "internal/luutils/text.h"
#include "internal/mdutil/mdutil.h"
#include "internal/subcmd/describe/describe_commands.h"
#include "internal/subcmd/subcommands.h"
#include "pkg/common/args.h"
#include "pkg/common/attributes.h"
#include "pkg/common/byte_size.h"
#include "pkg/common/goparse.h"

namespace lumractl::subcmd {
namespace {

// One labelled health value, already turned into text. Kept in a vector rather than a map so that
// the log keeps the order in which smart_items lists it.
struct KeyValue {
    std::string k, v;
};

// The common shape for a drive known to the service and one from the local MD configuration. The
// latter has no serial, attrs, numa or smart filled in, so they print as empty text and the JSON
// shows null attributes and an empty log.
struct Result {
    std::int32_t slot_id = 0, dg_id = 0, pd_id = 0;
    std::string guid, model, serial;
    std::uint64_t capacity = 0;
    luoutput::StateText state;
    std::string devpath;
    std::map<std::string, std::string> attrs;
    std::string numa;
    std::vector<KeyValue> smart;
};

}  // namespace

namespace describe {

// high × 2^64 + low in plain decimal digits.
std::string u128_text(std::uint64_t low, std::uint64_t high) {
    // The cast must come before the shift, since shifting a 64-bit value by 64 is undefined. With
    // high 1 and low 0 the result is 18446744073709551616.
    unsigned __int128 v = (static_cast<unsigned __int128>(high) << 64) | low;
    // The loop below makes no digits for zero, so without this line a zero counter would print as
    // empty text.
    if (v == 0) return "0";
    std::string digits;
    while (v > 0) {
        // The remainder gives the last digit first, so each new digit goes in front: 120 yields 0,
        // then 2, then 1, and reads "120".
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return digits;
}

}  // namespace describe

namespace {

// Turns the log into label and text pairs. The order here is the order shown in both the printed
// list and the JSON array. Counters that arrive as a low and a high half go through u128_text, the
// single-field ones through std::to_string.
std::vector<KeyValue> smart_items(const ::luapi::NVMeSMARTLog& s) {
    auto pct = [](std::uint32_t v) { return fmt::format("{}%", v); };
    using describe::u128_text;
    // The temperature is taken as Celsius and Kelvin is derived by adding 273, so 35 reads "35°C
    // (308 Kelvin)".
    return {
        {"Critical Warning", std::to_string(s.critical_warning())},
        {"Composite Temperature",
         fmt::format("{}°C ({} Kelvin)", s.temperature(), s.temperature() + 273)},
        {"Available Spare", pct(s.available_spare())},
        {"Available Spare Threshold", pct(s.spare_thresh())},
        {"Percentage Used", pct(s.percent_used())},
        {"Endurance Group Critical Warning Summary",
         std::to_string(s.endurance_group_critical_warning_summary())},
        {"Data Units Read", u128_text(s.data_units_read_low(), s.data_units_read_high())},
        {"Data Units Written", u128_text(s.data_units_written_low(), s.data_units_written_high())},
        {"Host Read Commands", u128_text(s.host_reads_low(), s.host_reads_high())},
        {"Host Write Commands", u128_text(s.host_writes_low(), s.host_writes_high())},
        {"Controller Busy Time",
         u128_text(s.controller_busy_time_low(), s.controller_busy_time_high())},
        {"Power Cycles", u128_text(s.power_cycles_low(), s.power_cycles_high())},
        {"Power On Hours", u128_text(s.power_on_hours_low(), s.power_on_hours_high())},
        {"Unsafe Shutdown", u128_text(s.unsafe_shutdown_low(), s.unsafe_shutdown_high())},
        {"Media and Data Integrity Errors", u128_text(s.media_errors_low(), s.media_errors_high())},
        {"Number of Error Information Log Entries",
         u128_text(s.number_of_error_log_entries_low(), s.number_of_error_log_entries_high())},
        {"Warning Composite Temperature Time",
         std::to_string(s.warning_composite_temperature_time())},
        {"Critical Composite Temperature Time",
         std::to_string(s.critical_composite_temperature_time())},
        {"Thermal Management T1 Transition Count",
         std::to_string(s.thermal_temperature_1_transition_count())},
        {"Thermal Management T2 Transition Count",
         std::to_string(s.thermal_temperature_2_transition_count())},
        {"Thermal Management T1 Total Time", std::to_string(s.thermal_temperature_1_total_time())},
        {"Thermal Management T2 Total Time", std::to_string(s.thermal_temperature_2_total_time())},
    };
}

luoutput::Json result_json(const Result& r) {
    luoutput::Json json = luoutput::Json::object();
    json["SlotId"] = r.slot_id;
    json["DgId"] = r.dg_id;
    json["PdId"] = r.pd_id;
    json["GUID"] = r.guid;
    json["Model"] = r.model;
    json["Serial"] = r.serial;
    json["Capacity"] = r.capacity;
    json["State"] = r.state.state;
    json["Progress"] = r.state.progress;
    json["Status"] = r.state.status;
    json["DevicePath"] = r.devpath;
    // Null when there are no attributes. run sets two of them for each drive it describes, so null
    // marks the result of run_imported.
    json["Attributes"] = r.attrs.empty() ? luoutput::Json(nullptr) : describe::attrs_json(r.attrs);
    json["NumaNode"] = r.numa;
    // Built as an array of Key and Value objects, which keeps the order of the log. With no
    // entries it is written as an empty array, unlike the attributes above.
    luoutput::Json smart = luoutput::Json::array();
    for (const KeyValue& kv : r.smart) {
        luoutput::Json e = luoutput::Json::object();
        e["Key"] = kv.k;
        e["Value"] = kv.v;
        smart.push_back(std::move(e));
    }
    json["SMARTLog"] = smart;
    return json;
}

void print(const Result& r) {
    describe::line("PD ID:", std::to_string(r.pd_id));
    describe::line("DG ID:", std::to_string(r.dg_id));
    describe::line("Slot ID:", std::to_string(r.slot_id));
    describe::line("GUID:", r.guid);
    describe::line("Model:", r.model);
    describe::line("Serial:", r.serial);
    // Shown as a rounded SI size; the JSON form keeps the exact byte count.
    describe::line("Capacity:", common::format_si_size(r.capacity));
    describe::line("State:", describe::state_text(r.state.state, r.state.progress, r.state.status));
    describe::line("Device Path:", r.devpath);
    describe::line("Numa Node:", r.numa);
    describe::attributes("Attributes:", r.attrs);
    luoutput::out() << "SMART Log:\n";
    for (const KeyValue& kv : r.smart) {
        // Twenty blanks indent the entry, then the label is padded to 40 columns. The longest
        // label, "Endurance Group Critical Warning Summary", has exactly 40 characters, so the
        // colons line up; a longer one would push its colon to the right, as fmt does not cut text
        // to the width.
        luoutput::out() << fmt::format("{:20}{:<40} : {:<30}\n", "", kv.k, kv.v);
    }
}

// Checks the count first, since args[0] may be read only when there is an argument. The ID is
// written only on success.
Error check(cli::Command& cmd, const cli::Args& args, std::int32_t* pd_id) {
    std::string count = common::ExactArgs(args, 1);
    if (!count.empty()) return report(cmd, luoutput::SyntaxError("{}", count));
    // A signed width of 33 bits covers the whole unsigned 32-bit range, up to 4294967295. The
    // casts below then keep the low 32 bits for the int32 ID.
    common::ParsedInt pd = common::parse_int(args[0], 10, 33);
    if (!pd.error.empty()) {
        return report(cmd, luoutput::SyntaxError("Specified PD ID incorrect format: {}", pd.error));
    }
    *pd_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(pd.value));
    return {};
}

// Describes a drive from the MD configuration on this machine, with no call to the service. The
// drive's group is looked up as well, because the state is worked out from the two together.
Error run_imported(cli::Command& cmd, std::int32_t pd_id) {
    // The lock must exist before LoadMDConfig, which takes it, and it stays held while the state
    // and device path are looked up.
    mdutil::MDLock lock;
    ::luapi::MDConfig config;
    // Begins as end() so that a failed load and an unknown drive take the same exit below.
    auto pd = config.pd_map().end();
    if (mdutil::LoadMDConfig(lock, &config).empty()) pd = config.pd_map().find(pd_id);
    if (pd == config.pd_map().end()) {
        return luoutput::PrintCommandResult(cmd,
                                            Error::plain(fmt::format("PD{} does not exist", pd_id)),
                                            fmt::format("PD{}", pd_id));
    }
    const ::luapi::MDPhysicalDrive& md = pd->second;
    Result r;
    // Set to -1 because the default 0 would read as a real slot number.
    r.slot_id = -1;
    r.dg_id = md.dg_id();
    r.pd_id = pd_id;
    std::string guid = md.guid();
    // Trims blanks at both ends before the GUID is used, since the state and device path lookups
    // below get the trimmed text. A GUID of blanks only also works out: the first erase empties
    // it, then npos + 1 wraps to 0 and the second erase has nothing to remove.
    guid.erase(0, guid.find_first_not_of(" \t\r\n"));
    guid.erase(guid.find_last_not_of(" \t\r\n") + 1);
    r.guid = guid;
    r.model = describe::trim_right(md.model());
    r.capacity = md.capacity();
    // The cast matches the unsigned key of the group map.
    auto dg = config.dg_map().find(static_cast<std::uint32_t>(md.dg_id()));
    // A drive whose group is not in the configuration is judged against an empty group, because
    // end() must not be dereferenced.
    r.state.state = mdutil::GetPDState(
        dg == config.dg_map().end() ? ::luapi::MDDriveGroup() : dg->second, guid);
    // The returned result is not examined, so a drive is still described when its path cannot be
    // found.
    mdutil::GetNvmeDevicePath(guid, &r.devpath);
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{result_json(r), [r](cli::Command&) { print(r); }});
    return {};
}

Error run(cli::Command& cmd, std::int32_t pd_id) {
    // Drives above 31 are members of imported Linux MD arrays, kept in the client's own MD
    // configuration.
    if (pd_id >= mdutil::kFirstImportedPd) return run_imported(cmd, pd_id);
    ::luapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    ::luapi::PhysicalDriveDescribeReply reply;
    // Sends the request and fills reply through the captured references; on an error the command
    // ends before reply is read.
    if (Error err = call_api([&](api::LumraAPIClient& c, grpc::ClientContext& ctx) {
            return c.pub().PhysicalDriveDescribe(&ctx, request, &reply);
        })) {
        return report(cmd, err);
    }
    const ::luapi::PhysicalDriveDetailInfo& pd = reply.physical_drive_detail();
    Result r;
    r.slot_id = pd.slot_id();
    r.dg_id = pd.dg_id();
    r.pd_id = pd.pd_id();
    r.guid = pd.guid();
    // NVMe model and serial fields have a fixed width and are padded with blanks, so the right
    // side is trimmed.
    r.model = describe::trim_right(pd.model());
    r.serial = describe::trim_right(pd.serial());
    // The reply counts sectors of 512 bytes: 2097152 sectors become 1073741824 bytes.
    r.capacity = pd.sector_num() * 512;
    r.state = luoutput::GetPDIState(pd);
    r.devpath = pd.devpath();
    r.numa = luutils::NumaNodeStr(pd.numa_node());
    r.smart = smart_items(pd.smart_log());
    // Both entries are set for each drive, with the flag spelled out as text because the map holds
    // strings.
    r.attrs = {{"locating", pd.is_locating() ? "true" : "false"}, {"hotspare", pd.hotspare()}};
    // Builds the JSON now and hands over print as a callback with its own copy of r, so both show
    // the same data.
    luoutput::OutputCommandResult(
        cmd, {}, luoutput::ResultView{result_json(r), [r](cli::Command&) { print(r); }});
    return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribePhysicalDriveCommand() {
    auto cmd = std::make_unique<cli::Command>("physical_drive <PD_ID>");
    cmd->aliases = {"pd"};
    cmd->short_help = "Describe physical drive";
    cmd->long_help = "Describe physical drive";
    cmd->example = "  # Describe PD0\n    lumractl describe pd 0";
    // Has check's parsed ID passed on to run, which picks the service or the local configuration
    // by its value.
    bind_request(*cmd, check, run);
    cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& word) {
        cli::CompletionAnswer answer;
        answer.directive = cli::kDirectiveNoFileComp;
        // Just one argument is taken, so further words get no candidates; the directive above
        // still stops file names from being offered.
        if (args.empty())
            answer.candidates = common::GetAllMatchedPrefix(api::GetExistPDIDs(), word);
        return answer;
    };
    return cmd;
}

}  // namespace lumractl::subcmd
