/*
 * Runs random faults and random disk I/O in turn against one group and checks each read against a
 * model kept in memory. setup() builds the group and its virtual disk, soak() then alternates
 * inject() with a batch of io(), and finish() brings the members back and reads the whole disk.
 * The model holds, for each block, the tags of the writes it may contain, and the expected bytes
 * are computed from tag and block number. Member positions, free drives and pulled positions are
 * tracked here too, and inject() compares them with the service's own view before choosing a
 * fault.
 */
#include "fault_soak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace lumra::e2e {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A SplitMix64 step. The unsigned arithmetic wraps on purpose, and the same input always gives the
// same output, so expected data can be computed again when it is needed.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The content of one block written with `tag`: the tag, the block number, then bytes that
// follow from both.
void fill_block(char* out, uint64_t tag, uint64_t block) {
    // Since the block number is part of the content, data that lands on the wrong block is noticed
    // even if its tag is valid.
    uint64_t v = mix(tag ^ (block << 1));
    std::memcpy(out, &tag, 8);
    std::memcpy(out + 8, &block, 8);
    // The first 16 bytes are the tag and the number. Filling goes on in steps of 8, so kBlock must
    // be a multiple of 8 or the last copy would run past the block.
    for (size_t i = 16; i < kBlock; i += 8) {
        v = mix(v);
        std::memcpy(out + i, &v, 8);
    }
}

// The candidate of a block that was never written: all zeros (written tags start at 1).
constexpr uint64_t kZeros = 0;

struct Drive {
    std::string name, guid;
    std::string controller;  // the name of its NVMe controller in fault rules
};

// One object serves one run. All random choices come from rng_, so a seed repeats the same choices
// as long as the service reports the same states at the same points.
class Soak {
  public:
    explicit Soak(const SoakOptions& o) : o_(o), rng_(o.seed) {}

    SoakReport soak() {
        setup();
        // Only a failed setup ends the run here. Later problems are collected, and when inject()
        // stops the loop, finish() still restores the group and checks the data.
        if (!report_.problems.empty()) return report_;
        for (size_t i = 0; i < o_.faults; ++i) {
            if (!inject()) break;
            for (size_t n = 0; n < o_.ios_per_fault; ++n) io();
        }
        finish();
        return report_;
    }

  private:
    void note(const std::string& what) {
        history_.push_back(what);
        // The last eight events are kept, and problem() attaches them to its text so that a
        // failure shows what led up to it.
        if (history_.size() > 8) history_.pop_front();
        if (o_.log) *o_.log << what << std::endl;
    }

    void problem(const std::string& what) {
        std::string text = what + " (last events:";
        for (const auto& h : history_) text += " [" + h + "]";
        report_.problems.push_back(text + ")");
        if (o_.log) *o_.log << "PROBLEM: " << what << std::endl;
    }

    void setup() {
        const size_t n = o_.mode.members;
        const MachineDrives machine = machine_drives(n);
        for (const auto& d : machine.listed) {
            std::string name = d["name"];
            // Cuts at the last 'n', because the name itself begins with one: "nvme3n1" gives
            // "nvme3".
            std::string controller = name.substr(0, name.rfind('n'));
            drives_.push_back({name, d["guid"], controller});
        }
        if (drives_.size() < n) return problem("the machine has too few drives");
        // At the start, position and drive index are the same: with n = 4, positions 0 to 3 are
        // drives 0 to 3, matching the group's range "0-3" below, and the others are free.
        // Replacements later break this equality, so code must go through member_.
        for (size_t i = 0; i < n; ++i) member_.push_back(i);
        for (size_t i = n; i < drives_.size(); ++i) free_.push_back(i);
        Result r = s_.client(machine.create_pd);
        if (r.exit_code != 0) return problem("create pd: " + r.out + r.err);
        r = s_.client({"create", "dg", o_.mode.name, "0-" + std::to_string(n - 1), "-q"});
        if (r.exit_code != 0) return problem("create dg: " + r.out + r.err);
        r = s_.client({"create", "vd", "0", std::to_string(o_.vd_mib) + "MiB"});
        if (r.exit_code != 0) return problem("create vd: " + r.out + r.err);
        const json vd = s_.client_json({"describe", "vd", "0", "0"});
        if (!vd.is_object()) return problem("describe vd failed");
        nqn_ = vd["NQN"];
        blocks_ = o_.vd_mib * 1024 * 1024 / kBlock;
        // An empty list means that nothing is known about the block, and read() does not check it.
        model_.assign(blocks_, {});
        written_.assign(blocks_, false);
        // LUMRA_SIM_ROOT must be set, as a std::string cannot be built from a null pointer.
        file_ = std::string(getenv("LUMRA_SIM_ROOT")) + "/soak.bin";
        // Early listings may lack the disk, so these polls do not report it; only the time-out is
        // a problem.
        if (!wait_for([&] { return refresh_disk(false); }, 60s))
            return problem("the VD disk does not arrive");
    }

    // PD states by GUID and the group's members by position.
    bool read_state(std::map<std::string, std::string>& states, std::string& group_state) {
        const json pds = s_.client_json({"list", "pd"});
        const json dg = s_.client_json({"describe", "dg", "0"});
        // On a failed listing the outputs and member_guid_ stay as they were, so callers must look
        // at the result or start from empty maps.
        if (!pds.is_array() || !dg.is_object()) return false;
        std::map<int, std::string> by_id;
        for (const auto& pd : pds) {
            states[pd.value("Guid", "")] = pd.value("State", "");
            by_id[pd.value("PdId", -1)] = pd.value("Guid", "");
        }
        group_state = dg.value("State", "");
        const json ids = dg.value("PdIds", json::array());
        member_guid_.clear();
        // The order follows the group's list of ids. An id without a drive in the listing gets an
        // empty GUID, so the member still has an entry.
        for (const auto& id : ids) member_guid_.push_back(by_id[id.get<int>()]);
        return true;
    }

    // Members that do not hold their share now: pulled, failed or still rebuilding.
    size_t members_out(std::string* group_state = nullptr) {
        std::map<std::string, std::string> states;
        std::string dg;
        // With the state unknown, the redundancy counts as used up, so inject() adds no pull and
        // no read error on top.
        if (!read_state(states, dg)) return o_.redundancy;
        size_t out = 0;
        for (const auto& g : member_guid_)
            if (states[g] != "ONLINE") ++out;
        // Members not ONLINE beyond the pulled ones are taken as rebuilding: one pulled and two
        // out means that another is affected. This must come before `out` is adjusted below, which
        // would distort the comparison.
        rebuilding_ = out > pulled_.size();
        // All members can be ONLINE while the group is not OPTIMAL yet; counting one as out keeps
        // it from being treated as whole.
        if (out == 0 && dg != "OPTIMAL") out = 1;
        if (group_state) *group_state = dg;
        // A pulled drive counts even if the service still lists it as ONLINE.
        return std::max(out, pulled_.size());
    }

    // One fault chosen among those the group can take now; false when the run must stop.
    bool inject() {
        // Must come first, because it also updates rebuilding_, which the choice, the counters and
        // the notes below use.
        const size_t out = members_out();
        // Repeated entries are weights. A whole group with redundancy 1 gives {delay, pull, pull,
        // error}, so half the picks are pulls. With one member pulled and a free drive it is
        // {delay, reinsert, reinsert, replace}. A delay is always possible, so the list is never
        // empty.
        std::vector<std::string> kinds{"delay"};
        if (out < o_.redundancy && (o_.pull_while_rebuilding || !rebuilding_))
            kinds.insert(kinds.end(), {"pull", "pull"});
        // A read error is repaired from the other members. With one already out, that could need
        // more redundancy than the group has left.
        if (out == 0) kinds.push_back("error");
        if (!pulled_.empty()) {
            kinds.insert(kinds.end(), {"reinsert", "reinsert"});
            if (!free_.empty()) kinds.push_back("replace");
        }
        const std::string kind = kinds[rng_() % kinds.size()];
        // Counted before it is carried out, so a pull that finds no suitable member below is
        // included.
        ++report_.faults;
        // Pulls while another member rebuilds are counted apart as well.
        ++report_.faults_by_kind[kind == "pull" && rebuilding_ ? "pull-rebuilding" : kind];
        const std::string prefix = "fault " + std::to_string(report_.faults) + ": ";
        if (kind == "delay") {
            const Drive& d = drives_[member_[rng_() % member_.size()]];
            // 20 to 319 ms; the rule's count is between 1 and 16.
            const int ms = 20 + static_cast<int>(rng_() % 300);
            add_rule({{"point", "nvme.io"},
                      {"match", {{"controller", d.controller}}},
                      {"action", {{"delay", ms}}},
                      {"count", 1 + rng_() % 16}});
            note(prefix + "delay " + std::to_string(ms) + " ms on " + d.name);
        } else if (kind == "error") {
            // One unrecovered read error on a member while the group is whole.
            const Drive& d = drives_[member_[rng_() % member_.size()]];
            // NVMe opcode 2 is Read, so writes to the drive do not match the rule.
            add_rule({{"point", "nvme.io"},
                      {"match", {{"controller", d.controller}, {"opcode", 2}}},
                      {"action", {{"status", {{"sct", 2}, {"sc", 0x81}}}}},
                      {"count", 1}});
            note(prefix + "read error on " + d.name);
        } else if (kind == "pull") {
            // The states are read again so that only a member ONLINE now is pulled, not one that
            // is out or rebuilding. If that reading fails, the list stays empty and the run goes
            // on without a pull.
            std::vector<size_t> online;
            std::map<std::string, std::string> states;
            std::string dg;
            read_state(states, dg);
            for (size_t p = 0; p < member_.size(); ++p)
                if (states[drives_[member_[p]].guid] == "ONLINE") online.push_back(p);
            if (online.empty()) return true;
            const size_t p = online[rng_() % online.size()];
            const Drive& d = drives_[member_[p]];
            const Result r = e2e::run(SIMCTL_BINARY, {"drive", "pull", d.name});
            if (r.exit_code != 0) {
                problem("simctl drive pull " + d.name + ": " + r.err);
                return false;
            }
            // Stores the position, not the drive, and only after the command succeeded, so that
            // pulled_ matches the bays.
            pulled_.push_back(p);
            note(prefix + "pull " + d.name + " (member " + std::to_string(p) + ")" +
                 (rebuilding_ ? " while another member rebuilds" : ""));
            // The next fault is chosen from the service's states, so it must have noticed this
            // pull first. A time-out is reported but does not end the run.
            const bool seen = wait_for(
                [&] {
                    std::map<std::string, std::string> st;
                    std::string g;
                    return read_state(st, g) && st[d.guid] != "ONLINE";
                },
                60s);
            if (!seen) problem("the service does not see " + d.name + " go");
        } else {
            const size_t i = rng_() % pulled_.size();
            const size_t p = pulled_[i];
            pulled_.erase(pulled_.begin() + static_cast<long>(i));
            // Kept before member_ can change: in both cases this is the drive lying outside its
            // bay, which is inserted at the end.
            const size_t old = member_[p];
            if (kind == "replace") {
                const size_t j = rng_() % free_.size();
                const size_t newcomer = free_[j];
                free_.erase(free_.begin() + static_cast<long>(j));
                const Result r =
                    s_.client({"replace", "pd", std::to_string(p), drives_[newcomer].guid});
                if (r.exit_code != 0) {
                    // The member stays out; the drive it pulled goes back in its place.
                    problem("replace pd " + std::to_string(p) + " " + drives_[newcomer].name +
                            ": " + r.out + r.err);
                    const Result back = e2e::run(SIMCTL_BINARY, {"drive", "insert", drives_[old].name});
                    return back.exit_code == 0;
                }
                // Example: member_ {0,1,2,3}, free_ {4} and pulled position 2 become member_
                // {0,1,4,3} with nothing pulled. Drive 2 is then inserted below and joins free_ if
                // reuse is on. The entry changes only after the service accepted the replacement.
                member_[p] = newcomer;
                note(prefix + "replace member " + std::to_string(p) + " by " +
                     drives_[newcomer].name);
            } else {
                note(prefix + "reinsert " + drives_[old].name);
            }
            const Result r = e2e::run(SIMCTL_BINARY, {"drive", "insert", drives_[old].name});
            if (r.exit_code != 0) {
                problem("simctl drive insert " + drives_[old].name + ": " + r.err);
                return false;
            }
            // A replaced drive goes back to the system and can stand in later.
            if (kind == "replace" && o_.reuse_replaced_drives) free_.push_back(old);
        }
        return true;
    }

    void add_rule(const json& rule) {
        const Result r = e2e::run(SIMCTL_BINARY, {"fault", "add", rule.dump()});
        if (r.exit_code != 0) problem("simctl fault add: " + r.err);
    }

    // The VD's disk number again (it may change when the disk comes back); a listing that
    // fails is a problem of its own.
    bool refresh_disk(bool report = true) {
        const Result r = e2e::run(SIMCTL_BINARY, {"disk", "list", "--json"});
        // Parsing without exceptions turns broken output into a discarded value, which is not an
        // array and so fails the test below.
        const json disks = json::parse(r.out, nullptr, false);
        if (r.exit_code != 0 || !disks.is_array()) {
            if (report) problem("simctl disk list fails: " + r.err);
            return false;
        }
        for (const auto& d : disks) {
            // The NQN identifies the disk across a change of its number. Without a match, disk_
            // keeps its last value.
            if (d.value("kind", "") == "vd_disk" && d.value("nqn", "") == nqn_) {
                disk_ = d.value("number", -1);
                return disk_ >= 0;
            }
        }
        if (report) problem("the VD disk is not listed");
        return false;
    }

    void io() {
        const uint64_t length = 1 + rng_() % 64;
        // The + 1 makes the last possible start valid: 100 blocks and length 64 give starts 0 to
        // 36. The disk must have at least 64 blocks, or the unsigned subtraction could wrap.
        const uint64_t first = rng_() % (blocks_ - length + 1);
        if (rng_() % 2) {
            write(first, length);
        } else {
            read(first, length);
        }
    }

    void write(uint64_t first, uint64_t length) {
        std::string data(length * kBlock, '\0');
        std::vector<uint64_t> tags(length);
        for (uint64_t i = 0; i < length; ++i) {
            // Tags grow over the whole run and are never reused, so a tag found on disk names
            // exactly one write.
            tags[i] = ++tag_;
            fill_block(&data[i * kBlock], tags[i], first + i);
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // simctl reads it.
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << data;
        ++report_.writes;
        Result r = e2e::run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk_),
                                       std::to_string(first * kBlock), file_});
        // One retry, as the number may have changed when the disk came back. The result of the
        // last attempt decides how the model is updated.
        if (r.exit_code != 0 && refresh_disk())
            r = e2e::run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk_),
                                    std::to_string(first * kBlock), file_});
        for (uint64_t i = 0; i < length; ++i) {
            // For a block known to hold tag 5, an accepted write 9 leaves {9}, and a refused one
            // leaves {5, 9}. If the first write ever is refused, the list is {0, 9}. written_ is
            // therefore tested before it is set.
            auto& candidates = model_[first + i];
            // Unacknowledged: the block holds the old or the new data; the old data of a block
            // never written before are the zeros the VD started with.
            if (r.exit_code == 0) candidates.clear();
            if (r.exit_code != 0 && !written_[first + i]) candidates.push_back(kZeros);
            candidates.push_back(tags[i]);
            written_[first + i] = true;
        }
        if (r.exit_code != 0) {
            ++report_.write_errors;
            problem("write of blocks " + std::to_string(first) + "+" + std::to_string(length) +
                    " refused: " + r.err);
        }
    }

    // Returns false when the VD disk refused the read.
    bool read(uint64_t first, uint64_t length, bool final_check = false) {
        const std::string back = file_ + ".back";
        // Removes the result of an earlier read, so that a failing command cannot be judged by old
        // data.
        std::remove(back.c_str());
        ++report_.reads;
        Result r = e2e::run(SIMCTL_BINARY,
                       {"disk", "read", std::to_string(disk_), std::to_string(first * kBlock),
                        std::to_string(length * kBlock), back});
        if (r.exit_code != 0 && refresh_disk())
            r = e2e::run(SIMCTL_BINARY,
                    {"disk", "read", std::to_string(disk_), std::to_string(first * kBlock),
                     std::to_string(length * kBlock), back});
        const std::string data = read_file(back);
        // Output of the wrong size counts as refused as well, which keeps the comparisons below
        // within `data`.
        if (r.exit_code != 0 || data.size() != length * kBlock) {
            ++report_.read_errors;
            if (final_check) report_.blocks_lost += length;
            problem("read of blocks " + std::to_string(first) + "+" + std::to_string(length) +
                    " refused: " + r.err);
            return false;
        }
        std::vector<char> expected(kBlock);
        for (uint64_t i = 0; i < length; ++i) {
            auto& candidates = model_[first + i];
            if (candidates.empty()) continue;
            ++report_.blocks_checked;
            bool match = false;
            for (uint64_t tag : candidates) {
                if (tag == kZeros)
                    std::fill(expected.begin(), expected.end(), '\0');
                else
                    fill_block(expected.data(), tag, first + i);
                if (std::memcmp(expected.data(), &data[i * kBlock], kBlock) == 0) {
                    // The read settles which candidate is true: after {5, 9} returned 9, a later 5
                    // counts as corrupt. The assignment changes the list being looped over, so the
                    // loop must end right here.
                    candidates = {tag};
                    match = true;
                    break;
                }
            }
            if (!match) {
                ++report_.blocks_corrupt;
                // The first 8 bytes are the tag, so the message can tell an older write from
                // foreign data. The expected tag shown is the newest candidate.
                uint64_t found = 0;
                std::memcpy(&found, &data[i * kBlock], 8);
                problem("block " + std::to_string(first + i) + " holds tag " +
                        std::to_string(found) + ", expected " + std::to_string(candidates.back()));
                candidates = {};  // counted once; later writes set it again
            }
        }
        return true;
    }

    void finish() {
        // Rules still waiting would otherwise slow down or fail the rebuild and the final reads.
        e2e::run(SIMCTL_BINARY, {"fault", "clear"});
        for (size_t p : pulled_) {
            e2e::run(SIMCTL_BINARY, {"drive", "insert", drives_[member_[p]].name});
            note("end: reinsert " + drives_[member_[p]].name);
        }
        // Must happen before the wait: members_out() returns at least the size of pulled_, so it
        // could not reach zero.
        pulled_.clear();
        std::string dg;
        // Both conditions are needed, since `dg` keeps the value of an earlier poll when a listing
        // fails.
        const bool whole = wait_for([&] { return members_out(&dg) == 0 && dg == "OPTIMAL"; },
                                    300s);
        if (!whole) problem("the group is not OPTIMAL again at the end but " + dg);
        report_.finished = whole;
        // Every block ever written, read back.
        for (uint64_t b = 0; b < blocks_; b += 256) read(b, std::min<uint64_t>(256, blocks_ - b),
                                                         true);
    }

    SoakOptions o_;
    std::mt19937_64 rng_;
    Scenario s_;
    SoakReport report_;
    // Filled in setup() and not changed later, so the indexes in member_ and free_ stay valid.
    std::vector<Drive> drives_;
    std::vector<size_t> member_;  // drive index by member position
    std::vector<size_t> free_;    // drives of the system, not of the service
    std::vector<size_t> pulled_;  // member positions whose drive is out of its bay
    // The service's view, replaced by each successful read_state(), whereas member_ is the test's
    // own record.
    std::vector<std::string> member_guid_;
    std::deque<std::string> history_;
    std::string nqn_, file_;
    int disk_ = -1;
    bool rebuilding_ = false;
    // tag_ is the last tag given out; it is raised before use, so zero stays reserved for
    // unwritten blocks.
    uint64_t blocks_ = 0, tag_ = 0;
    std::vector<std::vector<uint64_t>> model_;  // the tags each block may hold
    std::vector<bool> written_;                  // a write of the block was tried
};

}  // namespace

SoakReport run_soak(const SoakOptions& options) { return Soak(options).soak(); }

}  // namespace lumra::e2e
