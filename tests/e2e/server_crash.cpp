#include "server_crash.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "raid_support.h"

namespace lumra::e2e {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class CrashRun {
  public:
    explicit CrashRun(const CrashOptions& o) : o_(o), rng_(o.seed) {}

    CrashReport go() {
        if (!setup()) return report_;
        for (size_t i = 0; i < o_.kills; ++i)
            if (!cycle()) break;
        return report_;
    }

  private:
    void problem(const std::string& what) {
        report_.problems.push_back("kill " + std::to_string(report_.kills) + ": " + what +
                                   " (changes:" + trail_ + ")");
        if (o_.log) *o_.log << "PROBLEM: " << report_.problems.back() << std::endl;
    }

    bool setup() {
        // With group changes: PD 3 and 4 for the second group, the sixth device to replace
        // one of its members with.
        const size_t drives = o_.group_changes ? 6 : 4;
        MachineDrives machine = machine_drives(drives);
        if (machine.files.size() < drives) {
            problem("the machine has too few drives");
            return false;
        }
        for (size_t i = 0; i < drives; ++i) {
            files_.push_back({machine.files[i], machine.listed[i]["size"]});
            guids_.push_back(machine.listed[i]["guid"]);
        }
        if (o_.group_changes) {
            machine.create_pd.pop_back();
            pd3_ = guids_[3];
            spare_ = guids_[5];
        }
        for (const auto& args :
             std::vector<std::vector<std::string>>{machine.create_pd,
                                                   {"create", "dg", "RAID5", "0-2", "-q"},
                                                   {"create", "vd", "0", "8MiB"}}) {
            const Result r = s_.client(args);
            if (r.exit_code != 0) {
                problem(args[1] + ": " + r.out + r.err);
                return false;
            }
        }
        // The second group is there from the start, so that its replaces and deletes come
        // about as often as its creation.
        if (o_.group_changes) {
            const Result r = s_.client({"create", "dg", "RAID1", "3-4", "-q"});
            if (r.exit_code != 0) {
                problem("create dg 1: " + r.out + r.err);
                return false;
            }
            second_group_ = true;
        }
        const json vd = s_.client_json({"describe", "vd", "0", "0"});
        if (!vd.is_object()) {
            problem("describe vd 0 0 failed");
            return false;
        }
        nqn_ = vd["NQN"];
        data_ = random_bytes(8 << 20, "crash " + std::to_string(o_.seed));
        const std::string in = std::string(getenv("LUMRA_SIM_ROOT")) + "/crash.bin";
        std::ofstream(in, std::ios::binary) << data_;
        int disk = -1;
        wait_for([&] { return (disk = vd_disk_number(nqn_)) >= 0; }, 60s);
        const Result r = run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk), "0", in});
        if (r.exit_code != 0) {
            problem("writing the data VD: " + r.err);
            return false;
        }
        return listed_vds(vds_);
    }

    // The VDs of group 0 by NQN (ids are taken again after a delete) with their ids.
    bool listed_vds(std::map<std::string, int>& out) {
        const json dg = s_.client_json({"describe", "dg", "0"});
        const json list = s_.client_json({"list", "vd"});
        if (!dg.is_object() || !list.is_array()) return false;
        out.clear();
        for (const auto& vd : list) {
            if (vd.value("DgId", -1) != 0) continue;
            const int id = vd.value("VdId", -1);
            const json d = s_.client_json({"describe", "vd", "0", std::to_string(id)});
            if (!d.is_object()) return false;
            out[d.value("NQN", "")] = id;
        }
        return true;
    }

    // One change of the stream; what it changes goes into the expectations.
    struct Change {
        std::vector<std::string> args;
        std::string deletes;  // the VD a delete removes
        bool creates = false;
        std::vector<std::string> before;  // run first, answered, when not empty
    };

    Change next_change() {
        if (o_.group_changes && rng_() % 5 < 2) {
            if (!second_group_) return {{"create", "dg", "RAID1", "3-4", "-q"}, "", false, {}};
            if (rng_() % 4 == 0) return {{"delete", "dg", "1"}, "", false, {}};
            return {{"replace", "pd", "3", spare_},
                    "",
                    false,
                    {"edit", "pd", "3", "marker", "offline"}};
        }
        const uint64_t pick = rng_() % 10;
        std::vector<std::string> extra;
        for (const auto& [nqn, id] : expected_present_)
            if (nqn != nqn_) extra.push_back(nqn);
        if (pick < 4 || (pick < 7 && extra.empty()))
            return {{"create", "vd", "0", std::to_string(1 + rng_() % 4) + "MiB"}, "", true, {}};
        if (pick < 7) {
            const std::string nqn = extra[rng_() % extra.size()];
            return {{"delete", "vd", "0", std::to_string(vds_.at(nqn)), "-f"}, nqn, false, {}};
        }
        static const char* const speeds[] = {"low", "normal", "high"};
        return {{"edit", "dg", "0", "rebuild_speed", speeds[rng_() % 3]}, "", false, {}};
    }

    bool cycle() {
        trail_.clear();
        expected_present_ = vds_;
        std::set<std::string> acked_deletes, cut_deletes;
        size_t acked_creates = 0, cut_creates = 0;
        std::vector<std::string> acked_group_changes, cut_group_changes;
        // A few changes answered, then one cut short by the kill at a random moment.
        const size_t answered = rng_() % 3;
        for (size_t i = 0; i <= answered; ++i) {
            Change c = next_change();
            if (!c.before.empty()) s_.client(c.before);  // refused when already so
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"--daemon-port", port()});
            Process client(LUMRACTL_BINARY, args);
            bool acked = false;
            std::optional<int> code;
            if (i < answered) {
                code = client.wait(60s);
                if (!code) problem("lumractl " + c.args[0] + " does not end");
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 400));
                s_.kill();
                code = client.wait(60s);
            }
            acked = code && *code == 0;
            trail_ += " [";
            for (const auto& a : c.args) trail_ += a + " ";
            trail_ += "-> " + (code ? std::to_string(*code) : std::string("none")) +
                      (i == answered ? ", killed" : "") + "]";
            // A change refused with an answer changed nothing.
            if (i < answered && !acked) continue;
            (acked ? report_.changes_acknowledged : report_.changes_cut)++;
            if (!acked) ++report_.cut_by_kind[c.args[0] + " " + c.args[1]];
            if (c.args[1] == "dg" || c.args[0] == "replace")
                (acked ? acked_group_changes : cut_group_changes).push_back(c.args[0]);
            if (c.creates) (acked ? acked_creates : cut_creates)++;
            if (!c.deletes.empty()) {
                (acked ? acked_deletes : cut_deletes).insert(c.deletes);
                expected_present_.erase(c.deletes);
            }
        }
        ++report_.kills;

        const auto start = std::chrono::steady_clock::now();
        s_.start();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report_.slowest_start_seconds = std::max(report_.slowest_start_seconds, seconds);
        if (::testing::Test::HasFatalFailure()) {
            // The state stays for a look: the simulated host's directory is copied aside.
            const std::string keep = std::string(getenv("LUMRA_SIM_ROOT")) + ".kept";
            e2e::run("/bin/cp", {"-a", getenv("LUMRA_SIM_ROOT"), keep});
            // Whether this start got as far as its listening port (each start has a port of
            // its own) and whether the process still runs tell a slow start, a hang after
            // the listening line and a crash apart.
            const bool listening =
                server_log().find("Server listening on 127.0.0.1:" + port()) != std::string::npos;
            const bool running = ::kill(s_.pid(), 0) == 0;
            problem("the server does not serve again after the kill (health check: " +
                    health_status("127.0.0.1:" + port(), std::chrono::seconds(5)) +
                    "; this start logged its listening port: " + (listening ? "yes" : "no") +
                    "; process running: " + (running ? "yes" : "no") + "; state kept in " + keep +
                    ")");
            return false;
        }
        std::map<std::string, int> now;
        if (!listed_vds(now)) {
            problem("the configuration of group 0 is gone after the restart");
            return false;
        }
        if (now.count(nqn_) == 0) problem("the data VD is gone after the restart");
        // A VD's NQN follows from its group, id and size: a VD created again at the id of a
        // deleted one, with its size, has its NQN.
        const bool creates = acked_creates + cut_creates > 0;
        // Old VDs still there: kept, or (after an answered delete) created again; after a delete
        // cut by the kill, either.
        size_t kept = 0, either = 0;
        for (const auto& [nqn, id] : vds_) {
            const bool deleted = acked_deletes.count(nqn) || cut_deletes.count(nqn);
            if (acked_deletes.count(nqn) && now.count(nqn) && !creates)
                problem("VD " + nqn + " deleted with an answer is back");
            if (!deleted && !now.count(nqn)) problem("VD " + nqn + " is gone without a delete");
            if (!now.count(nqn) || acked_deletes.count(nqn)) continue;
            ++(cut_deletes.count(nqn) ? either : kept);
        }
        const size_t created = now.size() - kept - either;  // at least; at most with `either`
        if (created + either < acked_creates || created > acked_creates + cut_creates)
            problem("VDs created: " + std::to_string(created) + ", acknowledged " +
                    std::to_string(acked_creates) + ", cut " + std::to_string(cut_creates));
        vds_ = now;
        if (o_.group_changes) check_second_group(acked_group_changes, cut_group_changes);
        check_copies();
        check_data();
        if (o_.log)
            *o_.log << "kill " << report_.kills << ": " << now.size()
                    << " VDs, serving again after " << seconds << " s, " << report_.problems.size()
                    << " problems" << std::endl;
        return true;
    }

    // The second group and the drive at PD 3 after the changes of a cycle: an answered change
    // holds, a cut one either holds or left nothing behind. No drive comes back offline or
    // failed but the one marked offline to be replaced, and the group serves.
    void check_second_group(const std::vector<std::string>& acked,
                            const std::vector<std::string>& cut) {
        const json dgs = s_.client_json({"list", "dg"});
        const json pds = s_.client_json({"list", "pd"});
        if (!dgs.is_array() || !pds.is_array()) {
            problem("listing groups and drives fails");
            return;
        }
        std::string state;
        for (const auto& dg : dgs)
            if (dg.value("DgId", -1) == 1) state = dg.value("State", "");
        const bool present = !state.empty();
        // At most one group change per cycle was cut; answered ones change the expectation.
        bool expected = second_group_;
        for (const auto& kind : acked) {
            if (kind == "create") expected = true;
            if (kind == "delete") expected = false;
        }
        bool either = false;
        for (const auto& kind : cut) either |= kind == "create" || kind == "delete";
        if (present != expected && !either)
            problem(std::string("the second group is ") + (present ? "back" : "gone"));
        if (state == "OFFLINE" || state == "FAILED") problem("the second group came back " + state);
        second_group_ = present;

        std::string pd3;
        for (const auto& pd : pds) {
            const std::string guid = pd.value("Guid", ""), pd_state = pd.value("State", "");
            if (pd.value("PdId", -1) == 3) pd3 = guid;
            const bool marked = pd.value("PdId", -1) == 3 && pd_state == "OFFLINE";
            if ((pd_state == "OFFLINE" || pd_state == "FAILED") && !marked)
                problem("PD" + std::to_string(pd.value("PdId", -1)) + " (" + guid + ") came back " +
                        pd_state);
        }
        const bool replaced = std::count(acked.begin(), acked.end(), "replace") > 0;
        const bool maybe = std::count(cut.begin(), cut.end(), "replace") > 0;
        if (pd3 == spare_) {
            if (!replaced && !maybe) problem("PD3 was replaced without a replace");
            std::swap(spare_, pd3_);
        } else if (pd3 != pd3_) {
            problem("PD3 is " + (pd3.empty() ? std::string("gone") : pd3));
        } else if (replaced) {
            problem("the answered replace of PD3 is undone");
        }
    }

    // Every member drive holds the configuration the service loaded and serves.
    void check_copies() {
        const std::string conf = read_file(conf_path());
        if (conf.empty()) {
            problem("the configuration file is empty");
            return;
        }
        for (size_t i = 0; i < 3; ++i) {
            const std::string copy = drive_copy(files_[i].first, files_[i].second);
            ++report_.copies_checked;
            if (copy != conf)
                problem("the copy on drive " + std::to_string(i) + " (" +
                        std::to_string(copy.size()) + " bytes) differs from the file (" +
                        std::to_string(conf.size()) + " bytes)");
        }
    }

    void check_data() {
        int disk = -1;
        if (!wait_for([&] { return (disk = vd_disk_number(nqn_)) >= 0; }, 60s)) {
            problem("the data VD's disk does not arrive");
            return;
        }
        const std::string back = std::string(getenv("LUMRA_SIM_ROOT")) + "/crash.back";
        std::remove(back.c_str());
        const Result r = run(SIMCTL_BINARY, {"disk", "read", std::to_string(disk), "0",
                                             std::to_string(data_.size()), back});
        if (r.exit_code != 0)
            problem("reading the data VD: " + r.err);
        else if (read_file(back) != data_)
            problem("the data VD reads back other data");
    }

    std::string port() const { return s_.port(); }

    CrashOptions o_;
    std::mt19937_64 rng_;
    Scenario s_;
    CrashReport report_;
    std::vector<std::pair<std::string, uint64_t>> files_;  // backing file and size of PD 0..3
    std::string nqn_, data_;
    std::vector<std::string> guids_;  // the devices in simctl's order
    bool second_group_ = false;
    std::string pd3_, spare_;  // the device at PD 3 and the one out of the service
    std::string trail_;        // the changes of this cycle with their exit codes
    std::map<std::string, int> vds_, expected_present_;
};

}  // namespace

CrashReport run_crash_test(const CrashOptions& options) { return CrashRun(options).go(); }

}  // namespace lumra::e2e
