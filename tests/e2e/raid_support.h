// Helpers of the RAID scenarios: the server and the client as processes, simctl's disks and
// drives, and the stripe layout that the member backing files must hold, with ISA-L's parity
// as the oracle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace lumra::e2e {

constexpr size_t kBlock = 4096;

struct Mode {
    const char* name;  // as lumractl takes it
    size_t members;
    size_t data_members;  // k
    bool p_or_copy;       // a redundant group, resynchronised after an unclean stop
};
void PrintTo(const Mode& m, std::ostream* os);

// The member and the member row that hold group block b, and where its row's parity lies.
struct Placement {
    size_t row;
    size_t member;
    int p = -1;  // member of P, -1 without parity
    int q = -1;  // member of Q
};
Placement place(const Mode& m, uint64_t b);

std::string read_range(const std::string& path, uint64_t offset, size_t length);

// P of a row of data blocks (kBlock bytes each) and, with `with_q`, Q after it, as ISA-L
// computes them.
std::vector<std::string> row_parity(const std::vector<std::string>& data, bool with_q);

// `bytes` of random data, the same for the same seed.
std::string random_bytes(size_t bytes, const std::string& seed);

// Every block of the written rows on its member (files[i] is the backing file of member i), the
// parity of each row as ISA-L computes it. `data` starts at group block `first_block`. RAID10
// keeps the copy of row r on the pair partner at row group_rows + r, where group_rows is the
// group's capacity in blocks divided by its member count.
void expect_members_hold(const Mode& m, const std::vector<std::string>& files, uint64_t first_block,
                         const std::string& data, uint64_t group_rows = 0);

// lumra_server in debug mode on a free loopback port of the current simulated host, and
// lumractl against it.
class Scenario {
  public:
    Scenario() { start(); }

    void start();
    // A clean stop, as Ctrl-C in the console gives it: the process ends by itself, with 0.
    void stop();
    // An unclean stop: the process ends without a word to the service.
    void kill();
    Result client(std::vector<std::string> args);
    pid_t pid() const { return server_->pid(); }
    const std::string& port() const { return port_; }
    // The client's JSON answer ("Result" of `args` with --format json), or null when it failed.
    nlohmann::json client_json(std::vector<std::string> args);

  private:
    std::string port_;
    std::unique_ptr<Process> server_;
};

// The service's configuration file on the simulated host.
std::string conf_path();
// The configuration copy on a drive's backing file of `size` bytes: the bytes its header
// describes, or empty when the drive holds no header.
std::string drive_copy(const std::string& file, uint64_t size);

nlohmann::json simctl_json(const std::vector<std::string>& args);

// The drives of `simctl drive list` and, for the first `count` of them (fewer when the machine
// has fewer), the `lumractl create pd -q` that makes them drives of the service and their
// backing files.
struct MachineDrives {
    nlohmann::json listed;  // every drive, in simctl's order; an empty array when it failed
    std::vector<std::string> create_pd;
    std::vector<std::string> files;
};
MachineDrives machine_drives(size_t count);
// The disk of the VD with that NQN, or -1.
int vd_disk_number(const std::string& nqn);

// simctl's rule added to the machine's faults; a test failure when simctl refuses it.
void add_fault(const nlohmann::json& rule);
// The NVMe controller of a drive of `simctl drive list` ("nvme2" of "nvme2n1").
std::string controller_of(const std::string& drive);
// The controller's next `count` writes each take `delay_ms` longer.
void slow_writes(const std::string& controller, int delay_ms, int count);

// Polls `done` (every 50 ms) until it holds or `timeout` has passed; returns whether it held.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace lumra::e2e
