// Every durable write of a configuration change cut in turn. A change runs once to count its
// writes of each kind (the file's replacement, a member's internal writes of its header and
// copy, a member's flush); then, on a fresh host for each, the change runs again with the k-th
// write of a kind held, the server is killed there and started again. On the machine whose
// drives have volatile write caches the kill is a power cut for the drives: what they did not
// flush is gone. Each start must bring back the state before the change or, when the change
// was answered or got as far as the file, the state after it: the file decodes to one of the
// two, every member's copy is the file's bytes, no drive comes back offline or failed that was
// not so before, and each group is as it was before or after.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "lumraapi_private.pb.h"
#include "raid_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What a change may change of the file, without what differs from run to run (identities,
// epochs, key bytes): drives by number with their device and group, groups with their mode,
// members and VDs, spares, the devices that have SED keys.
std::string shape_of(const luapi::LumraConfig& conf) {
    std::map<int, std::string> lines;
    std::string text;
    for (const auto& [id, pd] : conf.pd_map_v3())
        lines[id] =
            "pd" + std::to_string(id) + " " + pd.guid() + " dg" + std::to_string(pd.dg_id());
    for (const auto& [id, line] : lines) text += line + "\n";
    std::map<int, std::string> groups;
    for (const auto& [id, dg] : conf.dg_map()) {
        std::string g = "dg" + std::to_string(id) + " mode" + std::to_string(dg.mode()) + " [";
        for (const auto& m : std::map<int, std::string>(dg.physical_drives_map().begin(),
                                                        dg.physical_drives_map().end()))
            g += std::to_string(m.first) + ":" + m.second + " ";
        g += "] vds";
        for (const auto& v : std::map<int, luapi::VirtualDriveConfig>(
                 dg.virtual_drives_map().begin(), dg.virtual_drives_map().end()))
            g += " " + std::to_string(v.first) + "/" + std::to_string(v.second.block_num()) + "@" +
                 std::to_string(v.second.block_offset());
        groups[id] = g;
    }
    for (const auto& [id, g] : groups) text += g + "\n";
    for (const auto& [id, spares] :
         std::map<int, luapi::HotsparePDs>(conf.hotspares().begin(), conf.hotspares().end())) {
        if (spares.pd_guids().empty()) continue;
        std::set<std::string> guids(spares.pd_guids().begin(), spares.pd_guids().end());
        text += "spares of " + std::to_string(id) + ":";
        for (const auto& g : guids) text += " " + g;
        text += "\n";
    }
    std::set<std::string> keyed;
    for (const auto& [guid, key] : conf.sed_conf().key_map())
        if (!key.range_key().empty()) keyed.insert(guid);
    for (const auto& g : keyed) text += "sed key " + g + "\n";
    return text;
}

// The service's view after a start: the file's shape, and the states of drives and groups.
struct Seen {
    bool decodes = false;
    std::string shape;
    std::map<std::string, std::string> pd_states;  // by GUID
    std::map<int, std::string> dg_states;
};

Seen look(Scenario& s) {
    Seen seen;
    luapi::LumraConfig conf;
    const std::string bytes = read_file(conf_path());
    seen.decodes = !bytes.empty() && conf.ParseFromString(bytes);
    seen.shape = shape_of(conf);
    const json pds = s.client_json({"list", "pd"});
    if (pds.is_array())
        for (const auto& pd : pds) seen.pd_states[pd.value("Guid", "")] = pd.value("State", "");
    const json dgs = s.client_json({"list", "dg"});
    if (dgs.is_array())
        for (const auto& dg : dgs) seen.dg_states[dg.value("DgId", -1)] = dg.value("State", "");
    return seen;
}

// A group's state as far as a cut may change it: a resynchronisation after the unclean stop,
// or a rebuild that went on (or finished) after the change, keep it what it was.
std::string health_of(const std::string& state) {
    if (state == "OPTIMAL" || state == "RESYNC" || state == "INIT") return "whole";
    if (state == "DEGRADED" || state == "PARTIALLY_DEGRADED" || state == "RECOVERY")
        return "degraded";
    return state;
}

// The durable writes a rule can hold, as fault points of the simulated host.
struct WriteKind {
    const char* name;
    json rule;  // point and match
};
const std::vector<WriteKind>& write_kinds() {
    static const std::vector<WriteKind> kinds = {
        {"file", {{"point", "win32.MoveFileExW"}, {"match", {{"to", "*lumra.conf"}}}}},
        {"write", {{"point", "miniport.0x4246C"}, {"match", {{"type", 1}}}}},
        {"flush", {{"point", "miniport.0x4246C"}, {"match", {{"type", 2}}}}},
    };
    return kinds;
}

// Rules go to every live process of the machine, each of which numbers them itself: a rule is
// known by the tag it carries. Its fired count is the one of the process that met it.
uint64_t fired(const std::string& tag) {
    const json replies = simctl_json({"fault", "list"});
    uint64_t most = 0;
    if (!replies.is_array()) return most;
    for (const auto& reply : replies)
        for (const auto& rule : reply.value("rules", json::array()))
            if (rule["rule"].value("tag", "") == tag)
                most = std::max(most, rule.value("fired", uint64_t(0)));
    return most;
}

void add_rule(json rule, const std::string& tag) {
    rule["tag"] = tag;
    add_fault(rule);
}

struct ChangeCase {
    const char* name;
    size_t drives;                              // made drives of the service first
    std::vector<std::vector<std::string>> set;  // then these, `{g2}` naming the third device
    std::vector<std::string> change;
    bool pull_second = false;  // the second drive pulled before the change
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ChangeCase>& change_cases() {
    static const std::vector<ChangeCase> cases = {
        {"CreatePd", 0, {}, {"create", "pd", "-q", "{g0}", "{g1}"}},
        {"CreateDgRaid0", 2, {}, {"create", "dg", "RAID0", "0-1", "-q"}},
        {"CreateDgRaid1", 2, {}, {"create", "dg", "RAID1", "0-1", "-q"}},
        {"CreateDgRaid10", 4, {}, {"create", "dg", "RAID10", "0-3", "-q"}},
        {"CreateDgRaid5", 3, {}, {"create", "dg", "RAID5", "0-2", "-q"}},
        {"CreateDgRaid6", 4, {}, {"create", "dg", "RAID6", "0-3", "-q"}},
        {"CreateVd", 3, {{"create", "dg", "RAID5", "0-2", "-q"}}, {"create", "vd", "0", "8MiB"}},
        {"DeleteVd",
         3,
         {{"create", "dg", "RAID5", "0-2", "-q"}, {"create", "vd", "0", "8MiB"}},
         {"delete", "vd", "0", "0", "-f"}},
        {"DeleteDg", 3, {{"create", "dg", "RAID5", "0-2", "-q"}}, {"delete", "dg", "0"}},
        {"DeletePd", 2, {}, {"delete", "pd", "1"}},
        // RAID 1: a degraded RAID 5/6 stopped uncleanly comes back failed until it is forced
        // online, the change or not.
        {"ReplacePd",
         2,
         {{"create", "dg", "RAID1", "0-1", "-q"}},
         {"replace", "pd", "1", "{g2}"},
         true},
        {"SpareGlobal",
         3,
         {{"create", "dg", "RAID1", "0-1", "-q"}},
         {"edit", "pd", "2", "hotspare", "global"}},
        {"SpareOfGroup",
         3,
         {{"create", "dg", "RAID1", "0-1", "-q"}},
         {"edit", "pd", "2", "hotspare", "0"}},
        {"SpareNone",
         3,
         {{"create", "dg", "RAID1", "0-1", "-q"}, {"edit", "pd", "2", "hotspare", "global"}},
         {"edit", "pd", "2", "hotspare", "none"}},
        {"SedKeyAdd", 2, {}, {"edit", "config", "sed", "file", "{keys}"}},
        {"SedKeyDelete",
         2,
         {{"edit", "config", "sed", "file", "{keys}"}},
         {"delete", "config", "sed", "{g0}"}},
    };
    return cases;
}

// Where the cut comes: the `index`-th write of `kind` (from 1), or none for the run that counts.
struct Cut {
    const WriteKind* kind = nullptr;
    uint64_t index = 0;
    std::string text() const {
        return kind ? std::string(kind->name) + " " + std::to_string(index) : "none";
    }
};

// A change, whether the cut is a power cut, and the kind of write cut: each its own case, so
// that the cuts run side by side.
class ChangeCutTest : public ::testing::TestWithParam<std::tuple<ChangeCase, bool, size_t>> {
  protected:
    const ChangeCase& c() const { return std::get<0>(GetParam()); }
    bool power_cut() const { return std::get<1>(GetParam()); }
    const WriteKind& kind() const { return write_kinds()[std::get<2>(GetParam())]; }

    // The count of the case's kind of write when the change runs whole (when `count` is set),
    // or the outcome of one cut.
    void run_once(const Cut& cut, uint64_t* count) {
        SCOPED_TRACE("cut at " + cut.text());
        if (power_cut()) setenv("LUMRA_SIM_PROFILE", "volatile-cache", 1);
        FreshHost host;
        unsetenv("LUMRA_SIM_PROFILE");
        Scenario s;
        const MachineDrives machine = machine_drives(4);
        ASSERT_GE(machine.files.size(), 4u);
        std::vector<std::pair<std::string, uint64_t>> files;
        for (size_t i = 0; i < 4; ++i)
            files.push_back({machine.files[i], machine.listed[i]["size"]});
        // The client reads the key file by its Windows path.
        const std::string keys = "C:\\keys\\drives.txt";
        std::filesystem::create_directories(host_file("C:\\keys"));
        std::ofstream(host_file(keys))
            << machine.listed[0]["guid"].get<std::string>() << ", key-one\n";
        auto expand = [&](std::vector<std::string> args) {
            for (auto& a : args) {
                for (int i = 0; i < 4; ++i)
                    if (a == "{g" + std::to_string(i) + "}") a = machine.listed[i]["guid"];
                if (a == "{keys}") a = keys;
            }
            return args;
        };
        auto must = [&](const std::vector<std::string>& args) {
            const Result r = s.client(expand(args));
            ASSERT_EQ(r.exit_code, 0) << args[0] << " " << args[1] << ": " << r.out << r.err;
        };
        if (c().drives > 0) {
            std::vector<std::string> create_pd = {"create", "pd", "-q"};
            for (size_t i = 0; i < c().drives; ++i) create_pd.push_back(machine.listed[i]["guid"]);
            ASSERT_NO_FATAL_FAILURE(must(create_pd));
        }
        for (const auto& args : c().set) ASSERT_NO_FATAL_FAILURE(must(args));
        if (c().pull_second) {
            ASSERT_EQ(run(SIMCTL_BINARY, {"drive", "pull", machine.listed[1]["name"]}).exit_code,
                      0);
            ASSERT_TRUE(wait_for(
                [&] {
                    Seen now = look(s);
                    return now.pd_states[machine.listed[1]["guid"]] == "MISSING" &&
                           now.dg_states[0] == "DEGRADED";
                },
                60s))
                << s.client({"list", "pd"}).out << s.client({"list", "dg"}).out;
        }
        const Seen before = look(s);
        ASSERT_TRUE(before.decodes);

        if (count) {
            json rule = kind().rule;
            rule["action"] = {{"delay", 0}};
            rule["count"] = 0;
            ASSERT_NO_FATAL_FAILURE(add_rule(rule, "counted"));
        } else {
            json rule = cut.kind->rule;
            rule["action"] = {{"hang", true}};
            rule["nth"] = cut.index;
            ASSERT_NO_FATAL_FAILURE(add_rule(rule, "held"));
        }
        std::vector<std::string> args = expand(c().change);
        args.insert(args.end(), {"--daemon-port", s.port()});
        Process client(LUMRACTL_BINARY, args);
        std::optional<int> code;
        if (count) {
            code = client.wait(120s);
            ASSERT_EQ(code, 0) << client.out() << client.err();
            *count = fired("counted");
            // The state after, as the next start brings it back.
            s.kill();
        } else {
            // The write held, or the change over without reaching it.
            ASSERT_TRUE(wait_for([&] { return fired("held") > 0 || !client.running(); }, 120s));
            s.kill();
            code = client.wait(60s);
        }
        const bool answered = code && *code == 0;
        s.start();
        const Seen after_start = look(s);
        if (count) {
            after_ = after_start;
            EXPECT_NE(after_.shape, before.shape) << "the change changes nothing of the file";
            return;
        }

        EXPECT_TRUE(after_start.decodes);
        const bool is_before = after_start.shape == before.shape;
        const bool is_after = after_start.shape == after_.shape;
        EXPECT_TRUE(is_before || is_after) << "before:\n"
                                           << before.shape << "after:\n"
                                           << after_.shape << "now:\n"
                                           << after_start.shape;
        if (answered) {
            EXPECT_TRUE(is_after) << after_start.shape;
        }
        // Every drive that holds metadata holds the file the start loaded and saved.
        const std::string conf = read_file(conf_path());
        for (size_t i = 0; i < 4; ++i) {
            const std::string guid = machine.listed[i]["guid"];
            auto state = after_start.pd_states.find(guid);
            if (state == after_start.pd_states.end() || state->second == "MISSING" ||
                state->second == "OFFLINE" || state->second == "FAILED")
                continue;  // not eligible; offline and failed drives are looked at below
            const std::string copy = drive_copy(files[i].first, files[i].second);
            EXPECT_TRUE(copy == conf)
                << "the copy on " << guid << " (" << state->second << ", " << copy.size()
                << " bytes) is not the file (" << conf.size() << " bytes)";
        }
        for (const auto& [guid, state] : after_start.pd_states) {
            if (state != "OFFLINE" && state != "FAILED") continue;
            auto was = before.pd_states.find(guid);
            EXPECT_TRUE(was != before.pd_states.end() && was->second == state)
                << guid << " came back " << state;
        }
        for (const auto& [id, state] : after_start.dg_states) {
            std::set<std::string> allowed;
            if (before.dg_states.count(id)) allowed.insert(health_of(before.dg_states.at(id)));
            if (after_.dg_states.count(id)) allowed.insert(health_of(after_.dg_states.at(id)));
            EXPECT_TRUE(allowed.count(health_of(state))) << "DG" << id << " came back " << state;
        }
    }

    Seen after_;
};

TEST_P(ChangeCutTest, EveryStartAfterACutIsTheStateBeforeOrAfter) {
    uint64_t count = 0;
    ASSERT_NO_FATAL_FAILURE(run_once(Cut{}, &count));
    std::cout << kind().name << " writes: " << count << std::endl;
    for (uint64_t k = 1; k <= count; ++k) {
        ASSERT_NO_FATAL_FAILURE(run_once(Cut{&kind(), k}, nullptr));
        if (HasFailure()) return;  // the first state that is wrong tells it
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeCutTest,
                         ::testing::Combine(::testing::ValuesIn(change_cases()), ::testing::Bool(),
                                            ::testing::Range(size_t{0}, write_kinds().size())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_PowerCut_" : "_Kill_") +
                                    write_kinds()[std::get<2>(info.param)].name;
                         });

}  // namespace
}  // namespace lumra::e2e
