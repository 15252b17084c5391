// From an empty machine to a RAID volume holding verified data: physical drives, a drive group
// and a virtual drive made with lumractl against lumra_server, random data written to and read
// from the VD's disk with simctl (CreateFile and WriteFile/ReadFile on its disk path), every
// member's backing file checked against the stripe layout with ISA-L's parity, and all of it
// found again after the server was stopped with Ctrl-C and started again, and after it was
// killed and started again.
#include <signal.h>

#include <gtest/gtest.h>
#include <isa-l/raid.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace lumra::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr size_t kBlock = 4096;

struct Mode {
    const char* name;  // as lumractl takes it
    size_t members;
    size_t data_members;  // k
    bool p_or_copy;       // a redundant group, resynchronised after an unclean stop
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// The member and the member row that hold group block b, and where its row's parity lies.
struct Placement {
    size_t row;
    size_t member;
    int p = -1;  // member of P, -1 without parity
    int q = -1;  // member of Q
};

Placement place(const Mode& m, uint64_t b) {
    const std::string name = m.name;
    const size_t n = m.members, k = m.data_members;
    Placement at{};
    at.row = b / k;
    const size_t j = b % k;
    if (name == "RAID0" || name == "RAID1") {
        at.member = j;
    } else if (name == "RAID5") {
        at.p = static_cast<int>((n - 1) - (at.row % n));
        at.member = (at.p + 1 + j) % n;
    } else {  // RAID6
        at.p = static_cast<int>((n - 1) - (at.row % n));
        at.q = static_cast<int>((at.p + 1) % n);
        at.member = (at.p + 2 + j) % n;
    }
    return at;
}

std::string tail(const std::string& text, size_t length) {
    return text.size() > length ? text.substr(text.size() - length) : text;
}

std::string slice(const std::string& bytes, uint64_t offset, size_t length) {
    return offset + length <= bytes.size() ? bytes.substr(offset, length) : std::string();
}

std::string read_range(const std::string& path, uint64_t offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(length, '\0');
    in.read(out.data(), static_cast<std::streamsize>(length));
    return in.gcount() == static_cast<std::streamsize>(length) ? out : std::string();
}

class Scenario {
  public:
    Scenario() { start(); }

    void start() {
        port_ = std::to_string(free_port());
        server_ = std::make_unique<Process>(LUMRA_SERVER_BINARY,
                                            std::vector<std::string>{"debug", "-p", port_});
        ASSERT_TRUE(wait_until_serving("127.0.0.1:" + port_, 60s))
            << server_log() << server_->err();
    }

    // A clean stop, as Ctrl-C in the console gives it: the process ends by itself, with 0.
    void stop() {
        server_->signal(SIGINT);
        const std::optional<int> code = server_->wait(180s);
        ASSERT_TRUE(code.has_value()) << "the server does not end after Ctrl-C\n"
                                      << tail(server_log(), 4000);
        EXPECT_EQ(*code, 0) << server_->err();
    }

    // An unclean stop: the process ends without a word to the service.
    void kill() {
        server_->signal(SIGKILL);
        ASSERT_TRUE(server_->wait(60s).has_value());
    }

    Result client(std::vector<std::string> args) {
        args.push_back("--daemon-port");
        args.push_back(port_);
        return run(LUMRACTL_BINARY, args);
    }

  private:
    std::string port_;
    std::unique_ptr<Process> server_;
};

json simctl_json(const std::vector<std::string>& args) {
    Result r = run(SIMCTL_BINARY, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

// The disk of the VD with that NQN, or -1.
int vd_disk_number(const std::string& nqn) {
    for (const auto& d : simctl_json({"disk", "list", "--json"}))
        if (d["kind"] == "vd_disk" && d.value("nqn", "") == nqn) return d["number"];
    return -1;
}

// Every block of the written rows on its member, the parity of each row as ISA-L computes it.
void expect_members_hold(const Mode& m, const std::vector<std::string>& files, uint64_t first_block,
                         const std::string& data) {
    const size_t k = m.data_members;
    const uint64_t blocks = data.size() / kBlock;
    ASSERT_EQ(first_block % k, 0u);
    ASSERT_EQ(blocks % k, 0u);
    for (uint64_t b = first_block; b < first_block + blocks; b += k) {
        std::vector<std::string> row(k);
        Placement first = place(m, b);
        for (size_t j = 0; j < k; ++j) {
            const Placement at = place(m, b + j);
            row[j] = slice(data, (b + j - first_block) * kBlock, kBlock);
            const size_t copies = std::string(m.name) == "RAID1" ? m.members : 1;
            for (size_t c = 0; c < copies; ++c) {
                const size_t member = copies > 1 ? c : at.member;
                ASSERT_TRUE(read_range(files[member], at.row * kBlock, kBlock) == row[j])
                    << m.name << ": group block " << b + j << " is not on member " << member
                    << " row " << at.row;
            }
        }
        if (first.p < 0) continue;
        std::vector<std::string> parity(2, std::string(kBlock, '\0'));
        std::vector<void*> vectors;
        for (auto& d : row) vectors.push_back(d.data());
        vectors.push_back(parity[0].data());
        if (first.q >= 0) {
            vectors.push_back(parity[1].data());
            ASSERT_EQ(pq_gen(static_cast<int>(vectors.size()), kBlock, vectors.data()), 0);
        } else {
            ASSERT_EQ(xor_gen(static_cast<int>(vectors.size()), kBlock, vectors.data()), 0);
        }
        ASSERT_TRUE(read_range(files[first.p], first.row * kBlock, kBlock) == parity[0])
            << m.name << ": P of row " << first.row << " on member " << first.p;
        if (first.q >= 0) {
            ASSERT_TRUE(read_range(files[first.q], first.row * kBlock, kBlock) == parity[1])
                << m.name << ": Q of row " << first.row << " on member " << first.q;
        }
    }
}

class RaidScenario : public ::testing::TestWithParam<Mode> {};

TEST_P(RaidScenario, DataWrittenThroughTheVdDiskIsStripedOnTheMembersAndSurvivesRestarts) {
    const Mode mode = GetParam();
    FreshHost host;
    Scenario s;

    const json drives = simctl_json({"drive", "list", "--json"});
    ASSERT_GE(drives.size(), mode.members);
    std::vector<std::string> create_pd{"create", "pd", "-q"}, files;
    for (size_t i = 0; i < mode.members; ++i) {
        create_pd.push_back(drives[i]["guid"]);
        files.push_back(drives[i]["file"]);
    }
    Result r = s.client(create_pd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string pds_before = s.client({"list", "pd", "--format", "json"}).out;

    // A second create of the same drive is refused and changes nothing.
    r = s.client({"create", "pd", "-q", drives[0]["guid"]});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(s.client({"list", "pd", "--format", "json"}).out, pds_before);

    r = s.client({"create", "dg", mode.name, "0-" + std::to_string(mode.members - 1), "-q"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // A VD larger than the group is refused.
    r = s.client({"create", "vd", "0", "100TiB"});
    EXPECT_NE(r.exit_code, 0) << r.out;
    r = s.client({"create", "vd", "0", "64MiB"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const json vd =
        json::parse(s.client({"describe", "vd", "0", "0", "--format", "json"}).out, nullptr, false);
    ASSERT_TRUE(vd.is_object());
    const std::string nqn = vd["Result"]["NQN"];
    const int disk = vd_disk_number(nqn);
    ASSERT_GE(disk, 0) << nqn;

    // Whole rows of random data, from the VD's first block on.
    const size_t rows = 96;
    std::string data(rows * mode.data_members * kBlock, '\0');
    std::mt19937_64 rng(std::hash<std::string>{}(mode.name));
    for (size_t i = 0; i < data.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    const std::string in = host.root() + "/data.bin", back = host.root() + "/back.bin";
    std::ofstream(in, std::ios::binary) << data;
    r = run(SIMCTL_BINARY, {"disk", "write", std::to_string(disk), "0", in});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = run(SIMCTL_BINARY,
            {"disk", "read", std::to_string(disk), "0", std::to_string(data.size()), back});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(back) == data) << "the data read back differs";

    // The first VD of a group begins after the head reserve of one row.
    const uint64_t first_block = mode.data_members;
    expect_members_hold(mode, files, first_block, data);

    const std::string pds = s.client({"list", "pd", "--format", "json"}).out;
    const std::string dgs = s.client({"list", "dg", "--format", "json"}).out;
    const std::string vds = s.client({"list", "vd", "--format", "json"}).out;
    auto read_back = [&](const char* when) {
        std::remove(back.c_str());
        Result got = run(SIMCTL_BINARY, {"disk", "read", std::to_string(vd_disk_number(nqn)), "0",
                                         std::to_string(data.size()), back});
        ASSERT_EQ(got.exit_code, 0) << when << ": " << got.err;
        EXPECT_TRUE(read_file(back) == data) << "the data read back " << when << " differs";
    };

    // After a clean stop everything is found as it was, the groups without a resync.
    ASSERT_NO_FATAL_FAILURE(s.stop());
    expect_members_hold(mode, files, first_block, data);
    ASSERT_NO_FATAL_FAILURE(s.start());
    EXPECT_EQ(s.client({"list", "pd", "--format", "json"}).out, pds);
    EXPECT_EQ(s.client({"list", "dg", "--format", "json"}).out, dgs);
    EXPECT_EQ(s.client({"list", "vd", "--format", "json"}).out, vds);
    ASSERT_NO_FATAL_FAILURE(read_back("after the clean restart"));

    ASSERT_NO_FATAL_FAILURE(s.kill());
    ASSERT_NO_FATAL_FAILURE(s.start());

    EXPECT_EQ(s.client({"list", "pd", "--format", "json"}).out, pds);
    // After the unclean stop a redundant group resynchronises; nothing else changes.
    auto settled = [&](std::string text) {
        if (mode.p_or_copy) {
            const size_t at = text.find("\"State\": \"RESYNC\"");
            EXPECT_NE(at, std::string::npos) << text;
            if (at != std::string::npos)
                text.replace(at, std::strlen("\"State\": \"RESYNC\""), "\"State\": \"OPTIMAL\"");
        }
        return text;
    };
    EXPECT_EQ(settled(s.client({"list", "vd", "--format", "json"}).out), vds);
    // The copies on the drives are untouched by the restart.
    expect_members_hold(mode, files, first_block, data);
    // A redundant group's VD does not answer reads while its resync is pending after the
    // unclean stop (1167), so only a group without redundancy is read back here.
    if (mode.p_or_copy) return;
    ASSERT_NO_FATAL_FAILURE(read_back("after the unclean restart"));
}

INSTANTIATE_TEST_SUITE_P(Modes, RaidScenario,
                         ::testing::Values(Mode{"RAID5", 3, 2, true}, Mode{"RAID0", 2, 2, false},
                                           Mode{"RAID1", 2, 1, true}, Mode{"RAID6", 4, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumra::e2e
