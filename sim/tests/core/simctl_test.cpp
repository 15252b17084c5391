/*
 * Runs the simctl program as a child process and checks its exit status, its printed output and
 * its effect on this process or on the files of the temporary machine. A status alone is fetched
 * through a direct spawn, output through a shell pipe. Each test makes its TempHost before the
 * first command, because the child inherits the environment and finds the same state root through
 * it.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <random>

#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/testing.h"

extern char** environ;

namespace lumra::sim {
namespace {

// Runs simctl with its standard output going to `out` when given.
int simctl(std::vector<std::string> args, std::string* out = nullptr) {
    if (out) {
        // Single quotes keep the shell from interpreting spaces or backslashes in an argument; the
        // argument itself must not contain a single quote.
        std::string cmd = std::string("'") + SIMCTL_PATH + "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        out->clear();
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out->append(buf, n);
        const int status = pclose(p);
        // -1 also covers a child ended by a signal, which keeps it apart from the real exit codes
        // 0, 1 and 2 that the tests compare.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    args.insert(args.begin(), SIMCTL_PATH);
    std::vector<char*> argv;
    // argv borrows the strings of args, so args must not change between here and the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, SIMCTL_PATH, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This test process stands for a running server: simctl reaches it through its control socket.
TEST(Simctl, FaultRulesReachALiveProcessAndAreListed) {
    TempHost host;
    ASSERT_EQ(simctl({"fault", "add", R"({"point":"win32.CreateFileW","action":{"fail":5}})"}), 0);
    auto rules = faults::list();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["rule"]["point"], "win32.CreateFileW");
    auto a = SIM_FAULT_POINT("win32.CreateFileW", {{"path", "C:\\x"}});
    EXPECT_EQ(a.code, 5);
    EXPECT_EQ(faults::fired(rules[0]["id"]), 1u);
    // A count of 0 keeps this rule in force however often it fires, so the empty list below is the
    // work of clear.
    ASSERT_EQ(
        simctl({"fault", "add", R"({"point":"win32.ReadFile","count":0,"action":{"fail":21}})"}),
        0);
    ASSERT_EQ(simctl({"fault", "clear"}), 0);
    EXPECT_FALSE(faults::any_rules());
}

TEST(Simctl, ClockChangesAreSharedWithTheMachine) {
    TempHost host;
    ASSERT_EQ(simctl({"clock", "manual"}), 0);
    uint64_t t0 = clock::now_ns();
    // The argument is in milliseconds: 3600000 is 3600 s. Manual time stands still between the two
    // readings, so the difference stays under 3601 s.
    ASSERT_EQ(simctl({"clock", "advance", "3600000"}), 0);
    uint64_t t1 = clock::now_ns();
    EXPECT_GE(t1 - t0, 3600ull * 1000000000ull);
    EXPECT_LT(t1 - t0, 3601ull * 1000000000ull);
    EXPECT_EQ(simctl({"reboot"}), 1);  // this process of the machine still lives
    EXPECT_EQ(simctl({"bogus"}), 2);
}

std::string slurp(const std::string& path, size_t offset = 0, size_t length = std::string::npos) {
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // substr throws when offset is past the end; that case, like a file that cannot be opened,
    // gives an empty string.
    return offset >= all.size() ? std::string() : all.substr(offset, length);
}

TEST(Simctl, DisksAndDrivesAreListedWithTheirPathsSizesAndFiles) {
    TempHost host;
    std::string out;
    ASSERT_EQ(simctl({"disk", "list", "--json"}, &out), 0);
    const auto disks = nlohmann::json::parse(out);
    ASSERT_EQ(disks.size(), 9u) << out;
    for (size_t i = 0; i < disks.size(); ++i) {
        EXPECT_EQ(disks[i]["number"], static_cast<int>(i));
        EXPECT_EQ(disks[i]["path"], "\\\\.\\PhysicalDrive" + std::to_string(i));
        EXPECT_GT(disks[i]["size"].get<uint64_t>(), 0u);
    }
    EXPECT_EQ(disks[0]["kind"], "scsi_disk");
    EXPECT_EQ(disks[1]["kind"], "nvme_disk");

    ASSERT_EQ(simctl({"drive", "list", "--json"}, &out), 0);
    const auto drives = nlohmann::json::parse(out);
    ASSERT_EQ(drives.size(), 6u) << out;
    for (const auto& d : drives) {
        EXPECT_EQ(d["guid"].get<std::string>().rfind("nqn.", 0), 0u) << d.dump();
        // Opened at its end, so tellg gives the file's length.
        std::ifstream file(d["file"].get<std::string>(), std::ios::binary | std::ios::ate);
        ASSERT_TRUE(file) << d.dump();
        EXPECT_EQ(static_cast<uint64_t>(file.tellg()), d["size"].get<uint64_t>());
    }
    ASSERT_EQ(simctl({"disk", "list"}, &out), 0);
    EXPECT_NE(out.find("\\\\.\\PhysicalDrive8"), std::string::npos) << out;
}

// The bytes go through the disk's handle into its backing file and come back the same way.
TEST(Simctl, DiskWriteAndReadMoveAFileThroughTheDiskPath) {
    TempHost host;
    // 12800 bytes: 25 sectors of 512, but not a multiple of 4096.
    std::string data(3 * 4096 + 512, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string in = host.root() + "/in.bin", back = host.root() + "/back.bin";
    std::ofstream(in, std::ios::binary) << data;

    std::string out;
    ASSERT_EQ(simctl({"disk", "write", "7", "8192", in}, &out), 0);
    EXPECT_EQ(out, std::to_string(data.size()) + "\n");
    // Disk 7 is backed by sas0.img, and a disk offset is the same offset in that file.
    EXPECT_EQ(slurp(host.root() + "/disks/sas0.img", 8192, data.size()), data);
    ASSERT_EQ(simctl({"disk", "read", "7", "8192", std::to_string(data.size()), back}), 0);
    EXPECT_EQ(slurp(back), data);

    // Refusals: no such disk, an offset that is not a whole sector, words that are no numbers.
    EXPECT_EQ(simctl({"disk", "read", "42", "0", "512", back}), 1);
    EXPECT_EQ(simctl({"disk", "read", "7", "1", "512", back}), 1);
    EXPECT_EQ(simctl({"disk", "write", "7", "-1", in}), 2);
    EXPECT_EQ(simctl({"disk", "write", "7", "0", host.root() + "/missing"}), 1);
    // Status 2 marks a command line that cannot be understood, 1 a well-formed request that
    // failed, such as the missing input file above.
    EXPECT_EQ(simctl({"drive", "show"}), 2);
}

}  // namespace
}  // namespace lumra::sim
