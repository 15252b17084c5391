// A member drive pulled from a redundant group while it holds data: the service marks it
// missing, the data reads back degraded and byte-exact through the VD disk and can be written
// while degraded, and a drive takes its place (a new one through `lumractl replace`, a hot
// spare set beforehand, or the same drive put back, also into a server started again while it
// was out). The rebuild runs through the GPU kernels to its end, the group is optimal again,
// and every member's backing file, the rebuilt one included, holds the stripe layout with
// ISA-L's parity. A member pulled while another one is rebuilt leaves the rebuild going on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "raid_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// How the pulled members come back: a new drive through `lumractl replace`, a hot spare set
// beforehand, the same drive put back, or the same drive put back into a server started
// again while it was out.
enum class Way { replace, spare, reinsert, restart };

struct Case {
    Mode mode;
    std::vector<size_t> pulled;  // positions of the members pulled
    Way way;
};

std::string case_name(const Case& c) {
    static const char* const ways[] = {"Replace", "HotSpare", "Reinsert", "ReinsertAfterRestart"};
    return std::string(c.mode.name) + (c.pulled.size() > 1 ? "_TwoPulled_" : "_") +
           ways[static_cast<int>(c.way)];
}

// The drive with that GUID in `lumractl list pd`, or null.
json listed_pd(Scenario& s, const std::string& guid) {
    const json pds = s.client_json({"list", "pd"});
    if (pds.is_array())
        for (const auto& pd : pds)
            if (pd.value("Guid", "") == guid) return pd;
    return nullptr;
}

std::string pd_state(Scenario& s, const std::string& guid) {
    const json pd = listed_pd(s, guid);
    return pd.is_object() ? pd.value("State", "") : "";
}

int pd_id(Scenario& s, const std::string& guid) {
    const json pd = listed_pd(s, guid);
    return pd.is_object() ? pd.value("PdId", -1) : -1;
}

json group(Scenario& s) { return s.client_json({"describe", "dg", "0"}); }

std::string group_state(Scenario& s) {
    const json dg = group(s);
    return dg.is_object() ? dg.value("State", "") : "";
}

// A VD of `size` on group 0 whose disk holds `data` from its first block (staged in the file
// `in`); its NQN in `nqn`.
void create_written_vd(Scenario& s, const std::string& size, const std::string& data,
                       const std::string& in, std::string& nqn) {
    Result r = s.client({"create", "vd", "0", size});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json vd = s.client_json({"describe", "vd", "0", "0"});
    ASSERT_TRUE(vd.is_object());
    nqn = vd["NQN"];
    std::ofstream(in, std::ios::binary) << data;
    r = run(SIMCTL_BINARY, {"disk", "write", std::to_string(vd_disk_number(nqn)), "0", in});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The disk of the VD with that NQN reads `data` back from its first block (into the file
// `back`).
void expect_reads_back(const std::string& nqn, const std::string& data, const std::string& back,
                       const std::string& when) {
    std::remove(back.c_str());
    const Result r = run(SIMCTL_BINARY, {"disk", "read", std::to_string(vd_disk_number(nqn)), "0",
                                         std::to_string(data.size()), back});
    ASSERT_EQ(r.exit_code, 0) << when << ": " << r.err;
    EXPECT_TRUE(read_file(back) == data) << "the data read back " << when << " differs";
}

// A fresh host with the server, a group of `mode` over the machine's first drives and a VD on
// it whose disk holds `data` from its first block.
struct WrittenGroup {
    // `drives` is how many drives of the machine the test needs, `rows` how many rows of the
    // group the data fills.
    void make(const Mode& mode, size_t drives, const std::string& vd_size, size_t rows,
              const std::string& seed) {
        machine = machine_drives(mode.members);
        ASSERT_GE(machine.listed.size(), drives);
        Result r = s.client(machine.create_pd);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        r = s.client({"create", "dg", mode.name, "0-" + std::to_string(mode.members - 1), "-q"});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        const json created = group(s);
        ASSERT_TRUE(created.is_object());
        group_rows = created["Capacity"].get<uint64_t>() / kBlock / mode.members;
        data = random_bytes(rows * mode.data_members * kBlock, seed);
        in = host.root() + "/data.bin";
        back = host.root() + "/back.bin";
        ASSERT_NO_FATAL_FAILURE(create_written_vd(s, vd_size, data, in, nqn));
    }
    std::string guid(size_t i) const { return machine.listed[i]["guid"]; }
    std::string name(size_t i) const { return machine.listed[i]["name"]; }

    FreshHost host;
    Scenario s;
    MachineDrives machine;
    uint64_t group_rows = 0;  // the group's capacity in blocks over its member count
    std::string data, in, back, nqn;
};

class RaidFailure : public ::testing::TestWithParam<Case> {};

TEST_P(RaidFailure, PulledMembersReadDegradedAndARebuiltDriveHoldsTheLayout) {
    const Case c = GetParam();
    const Mode& mode = c.mode;
    FreshHost host;
    Scenario s;

    const MachineDrives machine = machine_drives(mode.members);
    const json& drives = machine.listed;
    const bool same_drive = c.way == Way::reinsert || c.way == Way::restart;
    const size_t newcomers = same_drive ? 0 : c.pulled.size();
    ASSERT_GE(drives.size(), mode.members + newcomers);
    auto guid = [&](size_t i) { return drives[i]["guid"].get<std::string>(); };
    std::vector<std::string> create_pd = machine.create_pd, files = machine.files;
    // Spares are drives of the service before the failure; replacements are new to it.
    if (c.way == Way::spare)
        for (size_t i = 0; i < newcomers; ++i) create_pd.push_back(guid(mode.members + i));
    Result r = s.client(create_pd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> member_guids;
    for (size_t i = 0; i < mode.members; ++i) {
        member_guids.push_back(guid(i));
        ASSERT_EQ(pd_id(s, guid(i)), static_cast<int>(i));
    }
    r = s.client({"create", "dg", mode.name, "0-" + std::to_string(mode.members - 1), "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (c.way == Way::spare) {
        // A spare of every group or of this group alone.
        const std::string serves = std::string(mode.name) == "RAID1" ? "global" : "0";
        for (size_t i = 0; i < newcomers; ++i) {
            const std::string spare = guid(mode.members + i);
            r = s.client({"edit", "pd", std::to_string(pd_id(s, spare)), "hotspare", serves});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_EQ(pd_state(s, spare), "UNCONFIGURED_GOOD (HOTSPARE: " + serves + ")");
        }
    }
    const json created = group(s);
    ASSERT_TRUE(created.is_object());
    const uint64_t group_rows = created["Capacity"].get<uint64_t>() / kBlock / mode.members;
    r = s.client({"create", "vd", "0", "64MiB"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const json vd = s.client_json({"describe", "vd", "0", "0"});
    ASSERT_TRUE(vd.is_object());
    const std::string nqn = vd["NQN"];
    int disk = vd_disk_number(nqn);
    ASSERT_GE(disk, 0) << nqn;

    std::string data = random_bytes(96 * mode.data_members * kBlock, case_name(c));
    const std::string in = host.root() + "/data.bin", back = host.root() + "/back.bin";
    std::ofstream(in, std::ios::binary) << data;
    r = run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk), "0", in});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first VD of a group begins after the head reserve of one row.
    const uint64_t first_block = mode.data_members;
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(mode, files, first_block, data, group_rows));
    auto expect_data_reads_back = [&](const char* when) {
        std::remove(back.c_str());
        const Result read = run(SIMCTL_BINARY, {"disk", "read", std::to_string(disk), "0",
                                                std::to_string(data.size()), back});
        ASSERT_EQ(read.exit_code, 0) << when << ": " << read.err;
        EXPECT_TRUE(read_file(back) == data) << "the data read back " << when << " differs";
    };

    // Out of their bays: the service sees the drives go and the group degrade.
    // RAID 6 with one member lost still has a parity to spare, RAID 10 an intact pair.
    const std::string name = mode.name;
    const bool partly = (name == "RAID6" || name == "RAID10") && c.pulled.size() == 1;
    const std::string degraded = partly ? "PARTIALLY_DEGRADED" : "DEGRADED";
    const std::vector<size_t>& pulled = c.pulled;
    for (size_t p : pulled) {
        r = run(SIMCTL_BINARY, {"drive", "pull", drives[p]["name"]});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    auto marked = [&] {
        return wait_for(
            [&] {
                for (size_t p : pulled) {
                    const std::string state = pd_state(s, guid(p));
                    if (state != "MISSING" && state != "FAILED") return false;
                }
                // A spare may already be taking the place, or even have taken it.
                const std::string dg = group_state(s);
                return dg == degraded ||
                       (c.way == Way::spare && (dg == "RECOVERY" || dg == "OPTIMAL"));
            },
            60s);
    };
    ASSERT_TRUE(marked()) << s.client({"list", "pd"}).out << s.client({"list", "dg"}).out;
    ASSERT_NO_FATAL_FAILURE(expect_data_reads_back("degraded"));
    // The second half of the rows written again while degraded: what lands on the pulled
    // members' places comes only from the rebuild.
    {
        const size_t half = data.size() / 2;
        const std::string fresh = random_bytes(data.size() - half, case_name(c) + " degraded");
        const std::string second = host.root() + "/degraded.bin";
        std::ofstream(second, std::ios::binary) << fresh;
        r = run(SIMCTL_BINARY,
                {"disk", "write", std::to_string(disk), std::to_string(half), second});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        data.replace(half, fresh.size(), fresh);
    }
    ASSERT_NO_FATAL_FAILURE(expect_data_reads_back("after a write while degraded"));
    if (c.way == Way::restart) {
        // The next start finds the members missing and serves the group degraded.
        ASSERT_NO_FATAL_FAILURE(s.stop());
        ASSERT_NO_FATAL_FAILURE(s.start());
        ASSERT_TRUE(marked()) << s.client({"list", "pd"}).out << s.client({"list", "dg"}).out;
        disk = vd_disk_number(nqn);
        ASSERT_GE(disk, 0) << nqn;
        ASSERT_NO_FATAL_FAILURE(expect_data_reads_back("degraded after the restart"));
    }

    // A drive takes the place of each pulled member, at the member's position.
    for (size_t i = 0; i < pulled.size(); ++i) {
        const size_t position = pulled[i];
        if (same_drive) {
            r = run(SIMCTL_BINARY, {"drive", "insert", drives[position]["name"]});
            ASSERT_EQ(r.exit_code, 0) << r.err;
            continue;
        }
        const size_t newcomer = mode.members + i;
        if (c.way == Way::replace) {
            r = s.client({"replace", "pd", std::to_string(position), guid(newcomer)});
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        }
        member_guids[position] = guid(newcomer);
        files[position] = drives[newcomer]["file"];
    }

    // The rebuild runs to its end: the group optimal with every member online, the members
    // that stayed in their places.
    std::vector<std::string> now(mode.members);
    const bool rebuilt = wait_for(
        [&] {
            const json dg = group(s);
            if (!dg.is_object() || dg.value("State", "") != "OPTIMAL") return false;
            const json ids = dg.value("PdIds", json::array());
            const json pds = s.client_json({"list", "pd"});
            if (ids.size() != mode.members || !pds.is_array()) return false;
            for (size_t i = 0; i < mode.members; ++i) {
                now[i].clear();
                for (const auto& pd : pds)
                    if (pd.value("PdId", -1) == ids[i] && pd.value("State", "") == "ONLINE")
                        now[i] = pd.value("Guid", "");
                if (now[i].empty()) return false;
            }
            return true;
        },
        180s);
    ASSERT_TRUE(rebuilt) << s.client({"list", "pd"}).out << s.client({"describe", "dg", "0"}).out;
    // Which spare stands in for which member is the service's choice.
    if (c.way == Way::spare) {
        std::multiset<std::string> expected, taken;
        for (size_t p : pulled) {
            expected.insert(member_guids[p]);
            taken.insert(now[p]);
            member_guids[p] = now[p];
        }
        EXPECT_EQ(taken, expected);
    }
    EXPECT_EQ(now, member_guids);
    // The event log tells the rebuild's end for each member that came in.
    const std::string events = s.client({"list", "event"}).out;
    const json ids = group(s).value("PdIds", json::array());
    for (size_t p : pulled) {
        if (p >= ids.size()) continue;
        EXPECT_NE(events.find("Physical Drive " + ids[p].dump() +
                              " state has transitioned from rebuild to online."),
                  std::string::npos)
            << events;
    }
    EXPECT_NE(events.find("Drive Group 0 state has transitioned from recovery to optimal."),
              std::string::npos)
        << events;
    for (size_t p : pulled)
        for (const auto& d : drives)
            if (d["guid"] == now[p]) files[p] = d["file"];
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(mode, files, first_block, data, group_rows));
    ASSERT_NO_FATAL_FAILURE(expect_data_reads_back("after the rebuild"));
    if (same_drive) return;

    // A pulled drive put back stays out of the group: a spare's former member is an
    // unconfigured drive of the service; a replaced one is no drive of the service any more
    // and goes back to the system driver, where its disk arrives.
    for (size_t p : pulled) {
        r = run(SIMCTL_BINARY, {"drive", "insert", drives[p]["name"]});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const bool back_out = wait_for(
        [&] {
            if (c.way == Way::spare) {
                for (size_t p : pulled)
                    if (pd_state(s, guid(p)) != "UNCONFIGURED_GOOD") return false;
                return true;
            }
            size_t nvme_disks = 0;
            for (const auto& d : simctl_json({"disk", "list", "--json"}))
                nvme_disks += d["kind"] == "nvme_disk";
            return nvme_disks == drives.size() - mode.members - newcomers + pulled.size();
        },
        60s);
    EXPECT_TRUE(back_out) << s.client({"list", "pd"}).out
                          << run(SIMCTL_BINARY, {"disk", "list"}).out << [] {
                                 const std::string log = server_log();
                                 return log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
                             }();
    EXPECT_EQ(group_state(s), "OPTIMAL");
    ASSERT_NO_FATAL_FAILURE(expect_data_reads_back("with the old drives back"));
}

// More members pulled than the group has redundancy: the group goes offline and its VD disk
// leaves the host, so nothing reads stale or made-up data. With the drives back the member
// pulled last is current and the one pulled first is rebuilt from it.
TEST(RaidBeyondRedundancy, AGroupThatLostTooManyMembersGoesOfflineAndComesBackWithThem) {
    const Mode mode{"RAID5", 3, 2, true};
    WrittenGroup g;
    ASSERT_NO_FATAL_FAILURE(g.make(mode, mode.members, "64MiB", 96, "beyond"));
    Scenario& s = g.s;
    const json& drives = g.machine.listed;
    const std::string &data = g.data, &back = g.back, &nqn = g.nqn;

    for (const char* name : {"nvme1", "nvme2"})
        ASSERT_EQ(run(SIMCTL_BINARY, {"drive", "pull", name}).exit_code, 0);
    ASSERT_TRUE(
        wait_for([&] { return group_state(s) == "OFFLINE" && vd_disk_number(nqn) < 0; }, 60s))
        << s.client({"list", "dg"}).out << run(SIMCTL_BINARY, {"disk", "list"}).out;

    for (const char* name : {"nvme1", "nvme2"})
        ASSERT_EQ(run(SIMCTL_BINARY, {"drive", "insert", name}).exit_code, 0);
    const bool back_online = wait_for(
        [&] {
            if (group_state(s) != "OPTIMAL" || vd_disk_number(nqn) < 0) return false;
            for (size_t i = 0; i < mode.members; ++i)
                if (pd_state(s, drives[i]["guid"]) != "ONLINE") return false;
            return true;
        },
        180s);
    ASSERT_TRUE(back_online) << s.client({"list", "pd"}).out << s.client({"list", "dg"}).out;
    const std::string events = s.client({"list", "event"}).out;
    EXPECT_NE(events.find("Physical Drive 1 state has transitioned from missing to rebuild."),
              std::string::npos)
        << events;
    EXPECT_NE(events.find("Physical Drive 2 state has transitioned from missing to online."),
              std::string::npos)
        << events;
    ASSERT_NO_FATAL_FAILURE(expect_members_hold(mode, g.machine.files, mode.data_members, data));
    expect_reads_back(nqn, data, back, "with the members back");
}

// A drive replaced out of the group and put back is a drive of the system again: it can take
// the place of another member later, in a replace of its own, even while the group still
// rebuilds the member that took its own place.
TEST(RaidReplace, ADriveReplacedOutOfTheGroupEarlierStandsInForAnotherMember) {
    const Mode mode{"RAID5", 3, 2, true};
    WrittenGroup g;
    ASSERT_NO_FATAL_FAILURE(g.make(mode, mode.members + 1, "16MiB", 64, "reused"));
    Scenario& s = g.s;
    auto guid = [&](size_t i) { return g.guid(i); };
    auto name = [&](size_t i) { return g.name(i); };
    std::vector<size_t> member(mode.members);
    std::iota(member.begin(), member.end(), size_t{0});
    Result r;

    // Round k pulls member k % 3 and replaces it by the drive the round before replaced out
    // (the first round by a drive new to the service).
    size_t stand_in = mode.members;
    for (size_t round = 0; round < 4; ++round) {
        const size_t position = round % mode.members;
        const size_t old = member[position];
        ASSERT_EQ(run(SIMCTL_BINARY, {"drive", "pull", name(old)}).exit_code, 0);
        ASSERT_TRUE(wait_for([&] { return pd_state(s, guid(old)) == "MISSING"; }, 60s))
            << s.client({"list", "pd"}).out;
        r = s.client({"replace", "pd", std::to_string(position), guid(stand_in)});
        ASSERT_EQ(r.exit_code, 0) << "round " << round << ": " << r.out << r.err
                                  << s.client({"list", "pd"}).out;
        EXPECT_EQ(pd_id(s, guid(stand_in)), static_cast<int>(position));
        member[position] = stand_in;
        // Back in its bay, the replaced drive belongs to the system again.
        ASSERT_EQ(run(SIMCTL_BINARY, {"drive", "insert", name(old)}).exit_code, 0);
        stand_in = old;
        ASSERT_TRUE(wait_for([&] { return group_state(s) == "OPTIMAL"; }, 180s))
            << s.client({"list", "pd"}).out << s.client({"describe", "dg", "0"}).out;
    }
    const bool whole = wait_for(
        [&] {
            if (group_state(s) != "OPTIMAL") return false;
            for (size_t i : member)
                if (pd_state(s, guid(i)) != "ONLINE") return false;
            return true;
        },
        180s);
    ASSERT_TRUE(whole) << s.client({"list", "pd"}).out << s.client({"describe", "dg", "0"}).out;
    expect_reads_back(g.nqn, g.data, g.back, "after the replacements");
}

// A RAID 6 member pulled while another member is being rebuilt: the service keeps answering
// and marks the pulled member missing at once (it does not wait for the time-out of the
// commands the rebuild had sent to it), the rebuild of the other member goes on to its end
// from the two members left, and the pulled drive put back is rebuilt in turn. The data reads
// back whole at every step and the members hold the stripe layout at the end.
TEST(RaidPullDuringRebuild, TheServiceAnswersAndTheRebuildGoesOnWithoutThePulledMember) {
    const Mode mode{"RAID6", 4, 2, true};
    WrittenGroup g;
    ASSERT_NO_FATAL_FAILURE(g.make(mode, mode.members + 1, "64MiB", 96, "pull mid-rebuild"));
    Scenario& s = g.s;
    const json& drives = g.machine.listed;
    auto guid = [&](size_t i) { return g.guid(i); };
    auto name = [&](size_t i) { return g.name(i); };
    std::vector<std::string> files = g.machine.files;
    auto expect_data_reads_back = [&](const char* when) {
        expect_reads_back(g.nqn, g.data, g.back, when);
    };
    Result r;

    // Member 1 fails and a new drive takes its place; its writes are slowed down, so that its
    // rebuild is still running when member 2 goes.
    ASSERT_EQ(run(SIMCTL_BINARY, {"drive", "pull", name(1)}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return pd_state(s, guid(1)) == "MISSING"; }, 60s))
        << s.client({"list", "pd"}).out;
    ASSERT_NO_FATAL_FAILURE(slow_writes(controller_of(name(mode.members)), 100, 1000000));
    r = s.client({"replace", "pd", "1", guid(mode.members)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    files[1] = drives[mode.members]["file"];
    ASSERT_TRUE(wait_for([&] { return group_state(s) == "RECOVERY"; }, 60s))
        << s.client({"describe", "dg", "0"}).out;

    // Member 2 pulled in the middle of that rebuild.
    ASSERT_EQ(run(SIMCTL_BINARY, {"drive", "pull", name(2)}).exit_code, 0);
    EXPECT_TRUE(wait_for([&] { return pd_state(s, guid(2)) == "MISSING"; }, 20s))
        << "the service answers and gives the pulled member up at once: "
        << s.client({"list", "pd"}).out;
    EXPECT_EQ(group_state(s), "RECOVERY") << "the rebuild goes on";
    EXPECT_EQ(pd_state(s, guid(mode.members)), "REBUILD");
    ASSERT_NO_FATAL_FAILURE(expect_data_reads_back("with one member rebuilding, one pulled"));

    // The rebuild ends without member 2; with member 2 back the group is whole again.
    ASSERT_EQ(run(SIMCTL_BINARY, {"fault", "clear"}).exit_code, 0);
    ASSERT_TRUE(wait_for(
        [&] {
            return pd_state(s, guid(mode.members)) == "ONLINE" &&
                   group_state(s) == "PARTIALLY_DEGRADED";
        },
        180s))
        << s.client({"list", "pd"}).out << s.client({"describe", "dg", "0"}).out;
    ASSERT_NO_FATAL_FAILURE(expect_data_reads_back("after the rebuild, one member pulled"));
    ASSERT_EQ(run(SIMCTL_BINARY, {"drive", "insert", name(2)}).exit_code, 0);
    ASSERT_TRUE(wait_for(
        [&] {
            if (group_state(s) != "OPTIMAL") return false;
            for (size_t i : {size_t{0}, size_t{2}, size_t{3}, mode.members})
                if (pd_state(s, guid(i)) != "ONLINE") return false;
            return true;
        },
        180s))
        << s.client({"list", "pd"}).out << s.client({"describe", "dg", "0"}).out;
    ASSERT_NO_FATAL_FAILURE(
        expect_members_hold(mode, files, mode.data_members, g.data, g.group_rows));
    ASSERT_NO_FATAL_FAILURE(expect_data_reads_back("with the group whole again"));
}

std::vector<Case> cases() {
    const Mode raid1{"RAID1", 2, 1, true}, raid5{"RAID5", 3, 2, true}, raid6{"RAID6", 4, 2, true},
        raid10{"RAID10", 4, 4, true};
    std::vector<Case> out;
    for (Way way : {Way::replace, Way::spare, Way::reinsert, Way::restart}) {
        out.push_back({raid1, {1}, way});
        out.push_back({raid5, {1}, way});
        out.push_back({raid6, {1}, way});
        out.push_back({raid6, {1, 2}, way});
        out.push_back({raid10, {1}, way});
        // One member of each pair (0, 3) and (1, 2).
        out.push_back({raid10, {0, 1}, way});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, RaidFailure, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return case_name(info.param); });

// A member that never answers a write, as a drive pulled with the write in flight: the engine
// gives the member up at its time-out (30 s) and the write completes degraded; the caller of
// the VD disk gets it done, not "device not connected", and reads it back. (About 40 s.)
TEST(RaidFailureUnansweredMember, AWriteCompletesDegradedAfterTheMemberTimeOut) {
    WrittenGroup g;
    ASSERT_NO_FATAL_FAILURE(g.make(Mode{"RAID5", 3, 2, true}, 3, "64MiB", 64, "before"));
    add_fault({{"point", "nvme.io"},
               {"match", {{"controller", controller_of(g.name(0))}, {"opcode", 1}}},
               {"action", "never_complete"},
               {"count", 1}});
    const std::string data = random_bytes(1 << 20, "unanswered");
    std::ofstream(g.in, std::ios::binary | std::ios::trunc) << data;
    const Result r =
        run(SIMCTL_BINARY, {"disk", "write", std::to_string(vd_disk_number(g.nqn)), "0", g.in});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(wait_for([&] { return group_state(g.s) == "DEGRADED"; }, 60s))
        << "the member was not given up: " << group_state(g.s);
    expect_reads_back(g.nqn, data, g.back, "after the member was given up");
}

}  // namespace
}  // namespace lumra::e2e
