// restore config against the copies a real lumra_server wrote to its member drives: the
// server makes drives, a group and a VD, stops, loses its configuration file, and the file the
// client writes back from the drives brings every drive, group and VD back at the next start.
#include <signal.h>

#include <windows.h>

#include <winsvc.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lumrasim/faults.h>
#include <lumrasim/machine.h>
#include <lumrasim/process.h>
#include <lumrasim/scm.h>
#include <lumrasim/state.h>

#include "e2e_support.h"
#include "internal/luoutput/streams.h"
#include "lumraapi_private.pb.h"
#include "testing/client_env.h"
#include "testing/console_input.h"
#include "testing/fake_service.h"

namespace lumractl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kConf = "C:\\Program Files\\Vantorix\\conf\\lumra.conf";
constexpr const char* kStopFirst =
    "Restore config failed: Please stop the lumra service before restoring the config, and "
    "restart the lumra service after restored the config.\n";

std::size_t count(const std::string& text, const std::string& needle) {
    return lumra::e2e::count(text, needle);
}

std::string conf_file() { return lumra::e2e::host_file(kConf); }

void write_host_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The backing files of the machine's first NVMe namespaces and their NQNs.
struct Drive {
    std::string nqn;
    std::string file;
    std::uint64_t bytes = 0;
};

std::vector<Drive> machine_drives() {
    std::vector<Drive> out;
    for (const auto& c : lumra::sim::current_machine().nvme) {
        for (const auto& ns : c.namespaces) {
            out.push_back({lumra::sim::nvme_effective_nqn(c),
                           lumra::sim::state_root() + "/" + ns.backing_file, ns.bytes});
        }
    }
    return out;
}

// Where the client looks for a drive's header: its length rounded down to 4 KiB, less 64 MiB.
std::uint64_t header_offset(const Drive& d) { return d.bytes / 4096 * 4096 - (64ull << 20); }

class RestoreAgainstService : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("ProgramFiles", "C:\\Program Files", 1); }
    void TearDown() override { lumra::sim::faults::clear(); }

    void start() {
        ASSERT_TRUE(lumra::e2e::start_debug_server(LUMRA_SERVER_BINARY, port_, server_, 60s))
            << lumra::e2e::server_log() << server_->err();
    }

    // Ctrl-C: the service saves and stops in order.
    void stop() {
        server_->signal(SIGINT);
        ASSERT_TRUE(server_->wait(60s).has_value()) << "the server did not end after Ctrl-C";
        server_.reset();
        port_.clear();  // its port is free now, for anyone to take
    }

    testing::RunResult client(std::vector<std::string> args, const std::string& input = {}) {
        std::istringstream in(input);
        luoutput::set_input(&in);
        testing::RunResult r = client_on_set_input(std::move(args));
        luoutput::set_input(nullptr);
        return r;
    }
    // The client reading the input the test has set.
    testing::RunResult client_on_set_input(std::vector<std::string> args) {
        args.push_back("--daemon-port");
        args.push_back(port_.empty() ? no_service_.port_text() : port_);
        return testing::run_client(args);
    }

    std::string json_of(const std::vector<std::string>& args) {
        std::vector<std::string> a = args;
        a.push_back("--format");
        a.push_back("json");
        testing::RunResult r = client(a);
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    }

    // Four drives in a RAID 5 group with one VD; the listings as the service shows them.
    void build_volume() {
        ASSERT_NO_FATAL_FAILURE(start());
        drives_ = machine_drives();
        ASSERT_GE(drives_.size(), 4u);
        testing::RunResult r = client(
            {"create", "pd", "-q", drives_[0].nqn, drives_[1].nqn, drives_[2].nqn, drives_[3].nqn});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        r = client({"create", "dg", "RAID5", "0-3", "-q"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        r = client({"create", "vd", "0", "64MiB"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        listings_ = listings();
    }

    std::vector<std::string> listings() {
        return {json_of({"list", "pd"}), json_of({"list", "dg"}), json_of({"list", "vd"})};
    }

    lumra::e2e::FreshHost host_;
    std::string port_;
    testing::ClosedPort no_service_;  // where the client looks while no service runs
    std::unique_ptr<lumra::e2e::Process> server_;
    std::vector<Drive> drives_;
    std::vector<std::string> listings_;
};

TEST_F(RestoreAgainstService, TheCopiesOnTheMembersBringTheDeletedConfigurationBack) {
    ASSERT_NO_FATAL_FAILURE(build_volume());
    // While the service answers, nothing is touched.
    testing::RunResult r = client({"restore", "config", "--auto"});
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, kStopFirst);
    EXPECT_EQ(r.out, "");

    ASSERT_NO_FATAL_FAILURE(stop());
    ::luapi::LumraConfig saved;
    {
        std::ifstream in(conf_file(), std::ios::binary);
        ASSERT_TRUE(saved.ParseFromIstream(&in));
    }
    ASSERT_EQ(std::remove(conf_file().c_str()), 0);

    r = client({"restore", "config", "--auto"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Found the following configs:\n"));
    // One candidate per member, all of the same configuration, and the line of the choice.
    EXPECT_EQ(count(r.out, ", Epoch " + std::to_string(saved.config_epoch()) + ", Time "), 5u)
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("\nAutomatically selected "));
    EXPECT_THAT(r.out, HasSubstr("\nRestore to C:\\Program Files\\Vantorix\\conf\\lumra.conf\n"));
    EXPECT_THAT(r.err, HasSubstr("Restore config lumra.conf successfully.\n"));
    // The other disks of the machine carry no copy.
    EXPECT_THAT(r.err, HasSubstr(": no config found\n"));

    ::luapi::LumraConfig restored;
    {
        std::ifstream in(conf_file(), std::ios::binary);
        ASSERT_TRUE(restored.ParseFromIstream(&in));
    }
    EXPECT_EQ(restored.uuid_low(), saved.uuid_low());
    EXPECT_EQ(restored.uuid_high(), saved.uuid_high());
    EXPECT_EQ(restored.config_epoch(), saved.config_epoch());
    EXPECT_FALSE(std::ifstream(conf_file() + ".tmp").good());

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(listings(), listings_);
}

TEST_F(RestoreAgainstService, DamagedCopiesAreSkippedAndTheChoiceIsAsked) {
    ASSERT_NO_FATAL_FAILURE(build_volume());
    ASSERT_NO_FATAL_FAILURE(stop());
    const std::string conf = lumra::e2e::read_file(conf_file());
    ASSERT_FALSE(conf.empty());
    // A configuration file cut short, as a crash of an older writer left it.
    write_host_file(conf_file(), conf.substr(0, conf.size() / 2));

    // The first member's header no longer matches its checksum, the second's copy is damaged.
    {
        std::fstream f(drives_[0].file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(header_offset(drives_[0])));
        char magic[16] = {};
        f.read(magic, sizeof magic);
        ASSERT_EQ(std::string(magic, 15), "Quorvelin Magic");
        f.seekp(static_cast<std::streamoff>(header_offset(drives_[0]) + 0x20));
        f.put('\x5a');
    }
    {
        std::fstream f(drives_[1].file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(header_offset(drives_[1]) + 4096 + 3));
        f.put('\x5a');
    }

    // A choice out of range changes nothing.
    testing::RunResult r = client({"restore", "config"}, "7\n");
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(count(r.err, ": header CRC mismatch ("), 1u) << r.err;
    EXPECT_EQ(count(r.err, ": config CRC mismatch ("), 1u) << r.err;
    EXPECT_EQ(count(r.out, ": Device \\\\.\\PhysicalDrive"), 2u) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Please select one config to restore (0-1): "));
    EXPECT_THAT(r.err, HasSubstr("Restore config failed: Invalid selection: 7\n"));
    EXPECT_EQ(lumra::e2e::read_file(conf_file()), conf.substr(0, conf.size() / 2));

    // An unconfirmed choice is a cancel; an unknown answer an error.
    r = client({"restore", "config"}, "0x1\n\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("Restore config failed: operation canceled\n"));
    r = client({"restore", "config"}, "1\nyes\n");
    EXPECT_EQ(r.code, 9);
    EXPECT_THAT(r.err, HasSubstr("Restore config failed: Unknown answer: yes\n"));
    EXPECT_EQ(lumra::e2e::read_file(conf_file()), conf.substr(0, conf.size() / 2));
    // Ctrl-C at either prompt ends the command with its failure line and exit 2.
    for (const std::string typed : {"", "1\n", "1\ny"}) {
        r = testing::run_with_ctrl_c_at_the_next_prompt(typed, [&] {
            return client_on_set_input({"restore", "config"});
        });
        EXPECT_EQ(r.code, 2) << typed;
        EXPECT_THAT(r.err, ::testing::EndsWith("Restore config failed: interrupt\n")) << typed;
    }
    EXPECT_EQ(lumra::e2e::read_file(conf_file()), conf.substr(0, conf.size() / 2));

    // A write that fails leaves the file it would have replaced as it was.
    lumra::sim::faults::add({{"point", "win32.WriteFile"},
                             {"match", {{"path", "*lumra.conf.tmp"}}},
                             {"action", {{"fail", 112}}}});
    r = client({"restore", "config", "-a"});
    EXPECT_EQ(r.code, 9);
    EXPECT_THAT(r.err, HasSubstr("Restore config lumra.conf failed: Failed to export lumra config, "
                                 "err = "));
    EXPECT_EQ(lumra::e2e::read_file(conf_file()), conf.substr(0, conf.size() / 2));
    EXPECT_FALSE(std::ifstream(conf_file() + ".tmp").good());
    lumra::sim::faults::clear();

    r = client({"restore", "config"}, "1\ny\n");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Restore to C:\\Program Files\\Vantorix\\conf\\lumra.conf (y/N)?: "));
    EXPECT_THAT(r.err, ::testing::EndsWith("Restore config lumra.conf successfully.\n"));

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(listings(), listings_);
}

TEST_F(RestoreAgainstService, AMachineWithoutCopiesHasNothingToRestore) {
    testing::RunResult r = client({"restore", "config", "--auto"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "No lumra.conf found\n");
    EXPECT_THAT(r.err, HasSubstr(": no config found\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("Restore config")));
    EXPECT_FALSE(std::ifstream(conf_file()).good());

    r = client({"restore", "config", "extra"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err.rfind("Restore config failed: Requires no argument\nUsage:\n", 0), 0u) << r.err;
}

// A service that is still starting does not answer calls yet, while its drives may already
// run on the product's driver.
TEST_F(RestoreAgainstService, AStartingWindowsServiceIsRefusedThoughItDoesNotAnswer) {
    ASSERT_EQ(lumra::e2e::run(LUMRA_SERVER_BINARY, {"install"}).exit_code, 0);
    lumra::sim::process::set_program("C:\\Program Files\\Vantorix\\bin\\lumra_server.exe",
                                     STARTING_SERVICE_BINARY);
    std::string error;
    ASSERT_GT(lumra::sim::scm::start_service("LumraServer", &error), 0) << error;
    ASSERT_TRUE(lumra::sim::scm::wait_for_state("LumraServer", SERVICE_START_PENDING, 60000));

    testing::RunResult r = client({"restore", "config", "--auto"});
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.err, kStopFirst);
    EXPECT_EQ(r.out, "");

    EXPECT_EQ(lumra::sim::scm::send_control("LumraServer", SERVICE_CONTROL_STOP), 0);
    EXPECT_EQ(lumra::sim::scm::wait_for_exit("LumraServer", 60000), 0);
    r = client({"restore", "config", "--auto"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "No lumra.conf found\n");
}

}  // namespace
}  // namespace lumractl
