/*
 * Works out where each block of a RAID group must lie on its members, and drives the server and
 * the two command-line tools that scenarios use. A check takes the data a scenario wrote, asks
 * place() for each block's member and row, reads the same range of the member's backing file with
 * read_range(), and compares P and Q with parity recomputed by row_parity(). Scenario keeps the
 * server process and its port across start, stop and kill, and its client calls reach the server
 * through that port. Command results come back as JSON, where a failed or unparsable answer is a
 * value that callers must test with is_object() or is_array().
 */
#include "raid_support.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <isa-l/raid.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

namespace lumra::e2e {

using namespace std::chrono_literals;
using nlohmann::json;

// GoogleTest finds this overload by argument-dependent lookup, so a test parameter is printed by
// its name instead of as raw bytes.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// Maps group block b to its member and row, counting k data blocks to a row. RAID1 has k = 1, so
// it always yields member 0, and the caller compares the other copies itself.
Placement place(const Mode& m, uint64_t b) {
    const std::string name = m.name;
    const size_t n = m.members, k = m.data_members;
    Placement at{};
    at.row = b / k;
    const size_t j = b % k;
    if (name == "RAID0" || name == "RAID1" || name == "RAID10") {
        at.member = j;
    } else if (name == "RAID5") {
        // P moves one member down with each row, and the data starts on the member after it,
        // wrapping round. With n = 3 and k = 2, block 5 is row 2, j = 1: P is on member 0 and the
        // block on member 2.
        at.p = static_cast<int>((n - 1) - (at.row % n));
        at.member = (at.p + 1 + j) % n;
    } else {  // RAID6
        // Q sits right after P and the data after Q. With n = 4 and k = 2, block 3 is row 1, j =
        // 1: P is on member 2, Q on 3 and the block on (2 + 2 + 1) % 4 = 1.
        at.p = static_cast<int>((n - 1) - (at.row % n));
        at.q = static_cast<int>((at.p + 1) % n);
        at.member = (at.p + 2 + j) % n;
    }
    return at;
}

namespace {

std::string tail(const std::string& text, size_t length) {
    return text.size() > length ? text.substr(text.size() - length) : text;
}

// All or nothing: a range that passes the end gives an empty string, not a shortened one.
std::string slice(const std::string& bytes, uint64_t offset, size_t length) {
    return offset + length <= bytes.size() ? bytes.substr(offset, length) : std::string();
}

}  // namespace

// A file that cannot be opened or ends before the range is complete gives an empty string, which
// never equals a full block in a comparison.
std::string read_range(const std::string& path, uint64_t offset, size_t length) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(length, '\0');
    in.read(out.data(), static_cast<std::streamsize>(length));
    return in.gcount() == static_cast<std::streamsize>(length) ? out : std::string();
}

// The seed alone fixes the sequence, so a repeated run with the same standard library writes the
// same data. Only whole groups of 8 bytes are filled; a shorter remainder stays zero.
std::string random_bytes(size_t bytes, const std::string& seed) {
    std::string data(bytes, '\0');
    std::mt19937_64 rng(std::hash<std::string>{}(seed));
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    return data;
}

std::vector<std::string> row_parity(const std::vector<std::string>& data, bool with_q) {
    // ISA-L takes vectors aligned to 32 bytes, which a string's buffer need not be.
    const size_t n = data.size() + (with_q ? 2 : 1);
    std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char*>(std::aligned_alloc(32, n * kBlock)), &std::free);
    // Blocks shorter than kBlock count as padded with zeros in the parity.
    std::memset(buffer.get(), 0, n * kBlock);
    std::vector<void*> vectors;
    for (size_t i = 0; i < n; ++i) {
        char* v = buffer.get() + i * kBlock;
        if (i < data.size()) std::memcpy(v, data[i].data(), std::min(data[i].size(), kBlock));
        vectors.push_back(v);
    }
    // ISA-L expects the sources first and the parity vectors last, P before Q, and its count
    // includes them: two data blocks with Q make n = 4.
    const int rc = with_q ? pq_gen(static_cast<int>(n), kBlock, vectors.data())
                          : xor_gen(static_cast<int>(n), kBlock, vectors.data());
    EXPECT_EQ(rc, 0);
    std::vector<std::string> parity;
    for (size_t i = data.size(); i < n; ++i) parity.emplace_back(buffer.get() + i * kBlock, kBlock);
    return parity;
}

// Stops at the first mismatch. An assertion here only leaves this function, so callers wrap the
// call in ASSERT_NO_FATAL_FAILURE to stop as well.
void expect_members_hold(const Mode& m, const std::vector<std::string>& files, uint64_t first_block,
                         const std::string& data, uint64_t group_rows) {
    const size_t k = m.data_members;
    const bool raid10 = std::string(m.name) == "RAID10";
    if (raid10) {
        ASSERT_GT(group_rows, 0u) << "RAID10 needs the group's rows";
    }
    const uint64_t blocks = data.size() / kBlock;
    // Parity covers a whole row, so the range must start on a row boundary and hold complete rows;
    // otherwise the recomputed P and Q would miss blocks.
    ASSERT_EQ(first_block % k, 0u);
    ASSERT_EQ(blocks % k, 0u);
    for (uint64_t b = first_block; b < first_block + blocks; b += k) {
        std::vector<std::string> row(k);
        Placement first = place(m, b);
        for (size_t j = 0; j < k; ++j) {
            const Placement at = place(m, b + j);
            // Block numbers count from the start of the group, while data starts at first_block,
            // hence the subtraction.
            row[j] = slice(data, (b + j - first_block) * kBlock, kBlock);
            const size_t copies = std::string(m.name) == "RAID1" ? m.members : 1;
            for (size_t c = 0; c < copies; ++c) {
                const size_t member = copies > 1 ? c : at.member;
                ASSERT_TRUE(read_range(files[member], at.row * kBlock, kBlock) == row[j])
                    << m.name << ": group block " << b + j << " is not on member " << member
                    << " row " << at.row;
            }
            // RAID10 "far": the copy on the pair partner, in the second half of the member.
            if (raid10) {
                // Partners mirror each other around the middle: with four members, 0 pairs with 3
                // and 1 with 2.
                const size_t partner = m.members - 1 - at.member;
                ASSERT_TRUE(read_range(files[partner], (group_rows + at.row) * kBlock, kBlock) ==
                            row[j])
                    << m.name << ": the copy of group block " << b + j << " is not on member "
                    << partner << " row " << group_rows + at.row;
            }
        }
        // A negative p marks a level without parity, for which the data comparison is the whole
        // check.
        if (first.p < 0) continue;
        const std::vector<std::string> parity = row_parity(row, first.q >= 0);
        ASSERT_TRUE(read_range(files[first.p], first.row * kBlock, kBlock) == parity[0])
            << m.name << ": P of row " << first.row << " on member " << first.p;
        if (first.q >= 0) {
            ASSERT_TRUE(read_range(files[first.q], first.row * kBlock, kBlock) == parity[1])
                << m.name << ": Q of row " << first.row << " on member " << first.q;
        }
    }
}

void Scenario::start() {
    ASSERT_TRUE(start_debug_server(LUMRA_SERVER_BINARY, port_, server_, 60s))
        << server_log() << server_->err();
}

// The long wait leaves room for an orderly shutdown. A timeout is fatal because there is then no
// exit code to read, while a nonzero code is recorded and the test goes on.
void Scenario::stop() {
    server_->signal(SIGINT);
    const std::optional<int> code = server_->wait(180s);
    ASSERT_TRUE(code.has_value()) << "the server does not end after Ctrl-C\n"
                                  << tail(server_log(), 4000);
    EXPECT_EQ(*code, 0) << server_->err();
}

// SIGKILL cannot be caught, so the server runs no shutdown code. Waiting for the process to end
// keeps a following start() from overlapping with it.
void Scenario::kill() {
    server_->signal(SIGKILL);
    ASSERT_TRUE(server_->wait(60s).has_value());
}

Result Scenario::client(std::vector<std::string> args) {
    args.push_back("--daemon-port");
    args.push_back(port_);
    return run(LUMRACTL_BINARY, args);
}

// Gives the "Result" member of the answer, or null when the command fails, the output is not JSON
// or the member is absent. Parsing is told not to throw, so a bad answer shows up as null.
json Scenario::client_json(std::vector<std::string> args) {
    args.push_back("--format");
    args.push_back("json");
    const Result r = client(args);
    if (r.exit_code != 0) return nullptr;
    const json answer = json::parse(r.out, nullptr, false);
    return answer.is_object() && answer.contains("Result") ? answer["Result"] : json();
}

std::string conf_path() { return host_file("C:\\Program Files\\Vantorix\\conf\\lumra.conf"); }

// Searches the last 64 MiB of the file in 4096-byte steps and returns the payload of the first
// header that matches, or an empty string if none does.
std::string drive_copy(const std::string& file, uint64_t size) {
    constexpr char kMagic[] = "Quorvelin Magic";  // with its zero byte: 16 bytes
    constexpr uint64_t kMetadataAreaBytes = 64ull << 20;
    // Keeps the unsigned subtraction below from wrapping round for a small file.
    if (size < kMetadataAreaBytes) return {};
    const uint64_t area = size - kMetadataAreaBytes;
    for (uint64_t at = area; at + 4096 <= size; at += 4096) {
        const std::string header = read_range(file, at, 0x44);
        if (header.size() != 0x44 || std::memcmp(header.data(), kMagic, 16) != 0) continue;
        uint32_t length = 0;
        // The payload length is a 32-bit field at 0x38 of the header, and the payload starts one
        // 4096-byte step after it. A length that runs past the end of the file gives an empty
        // string through read_range().
        std::memcpy(&length, header.data() + 0x38, 4);
        return read_range(file, at + 4096, length);
    }
    return {};
}

// A failing command is recorded without ending the test, and unparsable output becomes a discarded
// value, so callers check the type before using it.
json simctl_json(const std::vector<std::string>& args) {
    Result r = run(SIMCTL_BINARY, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

// files[i] belongs to the i-th drive in create_pd, the order in which the layout checks index
// members. With fewer drives than count both lists are shorter, so the caller compares the size of
// listed first.
MachineDrives machine_drives(size_t count) {
    MachineDrives out;
    out.listed = simctl_json({"drive", "list", "--json"});
    if (!out.listed.is_array()) out.listed = json::array();
    out.create_pd = {"create", "pd", "-q"};
    for (size_t i = 0; i < count && i < out.listed.size(); ++i) {
        out.create_pd.push_back(out.listed[i]["guid"]);
        out.files.push_back(out.listed[i]["file"]);
    }
    return out;
}

// Returns -1 when no VD disk carries this NQN or the list cannot be read.
int vd_disk_number(const std::string& nqn) {
    const json disks = simctl_json({"disk", "list", "--json"});
    if (!disks.is_array()) return -1;
    for (const auto& d : disks)
        if (d["kind"] == "vd_disk" && d.value("nqn", "") == nqn) return d["number"];
    return -1;
}

void add_fault(const json& rule) {
    const Result r = run(SIMCTL_BINARY, {"fault", "add", rule.dump()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Cuts at the last 'n', since the name may begin with one too: nvme0n1 gives nvme0.
std::string controller_of(const std::string& drive) { return drive.substr(0, drive.rfind('n')); }

// Opcode 1 is the NVMe write command, so reads on the same controller do not match the rule.
void slow_writes(const std::string& controller, int delay_ms, int count) {
    add_fault({{"point", "nvme.io"},
               {"match", {{"controller", controller}, {"opcode", 1}}},
               {"action", {{"delay", delay_ms}}},
               {"count", count}});
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout
// and once more after the last sleep. A slow condition can overrun the timeout, as it is never
// interrupted.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace lumra::e2e
