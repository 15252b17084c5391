// A saved background-pass position against what the members hold on their media, on simulated
// NVMe drives whose volatile write caches lose what was not flushed when the power goes. The
// rebuild of a RAID 5 member, the initialisation of a RAID 5 group and a consistency check that
// repairs what it finds write their rows through the members' caches; whenever the
// configuration is saved with a position (in the middle of the pass, at the relaunch after a
// GPU grid failure, at the end of the pass), the power is cut while that save is being made:
// every row below the saved position must be on the media.
//
// The save is held where the new file is complete and not yet in place (the rename of the
// temporary file), so that the test reads what is being saved and cuts the power at that very
// moment, whichever service thread saves.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <lumrasim/faults.h>
#include <lumrasim/miniport.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/nvme_controller.h>
#include <simt/control.h>

#include "handlers_test_support.h"
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/ipc_access.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"

namespace lumra {
namespace {

using Bytes = std::vector<uint8_t>;
using test::eventually;

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr int kMembers = 3;
constexpr uint64_t kBlock = 4096;
// 16 MiB of every member in the group (64 MiB at the end hold the metadata): 4096 rows of a
// RAID 5 of three with 4 KiB strips, one block of every member per row.
constexpr uint64_t kNamespaceBytes = 80ull << 20;
constexpr uint64_t kRows = (16ull << 20) / kBlock;

enum class Pass { Rebuild, Init, Check };
enum class Moment { GroupSave, GridFailure, PassEnd };

struct Case {
    const char* name;
    Pass pass;
    Moment moment;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PassPositionDurability : public test::VolatileCacheMachine<kMembers, kNamespaceBytes>,
                               public test::HandlerHost,
                               public ::testing::WithParamInterface<Case> {
  protected:
    std::string member_path(int n) {
        return host_.path("disks/nvme" + std::to_string(n) + "n1.img");
    }
    // A block as the member's media holds it: the backing file, without the cache.
    Bytes media_block(int n, uint64_t row) {
        Bytes b(kBlock, 0);
        const int fd = ::open(member_path(n).c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, b.data(), b.size(), off_t(row * kBlock)), ssize_t(b.size()));
        ::close(fd);
        return b;
    }
    static Bytes pattern(int n, uint64_t row, uint8_t seed) {
        Bytes b(kBlock);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + i * (n + 3) + row * 7);
        return b;
    }
    void write_media_block(int n, uint64_t row, const Bytes& b) {
        const int fd = ::open(member_path(n).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), off_t(row * kBlock)), ssize_t(b.size()));
        ::close(fd);
    }
    // Rows of every member that are each other's parity (consistent) or not.
    void write_media_rows(bool consistent) {
        for (uint64_t r = 0; r < kRows && !HasFatalFailure(); ++r) {
            Bytes x(kBlock, 0);
            for (int n = 0; n < kMembers; ++n) {
                Bytes b = pattern(n, r, uint8_t(0x11 * (n + 1)));
                if (consistent && n == kMembers - 1) b = x;
                for (size_t i = 0; i < x.size(); ++i) x[i] ^= b[i];
                write_media_block(n, r, b);
            }
        }
    }
    bool row_consistent(uint64_t row) {
        Bytes x(kBlock, 0);
        for (int n = 0; n < kMembers; ++n) {
            const Bytes b = media_block(n, row);
            for (size_t i = 0; i < x.size(); ++i) x[i] ^= b[i];
        }
        return x == Bytes(kBlock, 0);
    }
    void cut_power() {
        auto miniport = sim::owned_miniport();
        ASSERT_TRUE(miniport);
        for (int n = 0; n < kMembers; ++n) {
            auto controller = miniport->controller(test::sim_nvme_nqn(n));
            ASSERT_TRUE(controller) << n;
            controller->power_loss();
        }
    }
    // Rows below the position the saved configuration holds for the pass.
    uint64_t rows_covered(const luapi::LumraConfig& conf) {
        if (GetParam().pass == Pass::Rebuild) {
            const luapi::PhysicalDriveConfig& d = conf.pd_map_v3().at(2);
            if ((d.flags() & kPdfDegraded) == 0 && d.rebuild_pos() == kAllOnes) return kRows;
            return std::min(d.rebuild_pos() / 8, kRows);
        }
        if (GetParam().pass == Pass::Check) {
            const luapi::CCTask& task = conf.cc_conf().cur_task();
            if (task.sub_tasks_size() == 0) return 0;
            const luapi::CCSubTask& sub = task.sub_tasks(0);
            if (sub.end_epoch() != 0 && !sub.aborted()) return kRows;
            return std::min(sub.cur_pos() / 8, kRows);
        }
        const luapi::DriveGroupConfig& g = conf.dg_map().at(0);
        if ((g.flags() & luapi::DGF_INIT) == 0 && g.sync_pos() == kAllOnes) return kRows;
        return std::min(g.sync_pos() / 8, kRows);
    }
    uint64_t live_position() {
        return test::under_service_lock(s(), [&] {
            return GetParam().pass == Pass::Rebuild
                       ? s().pd_map.at(test::sim_nvme_nqn(2))->rebuild_pos
                       : s().dg_map.at(0)->sync_pos;
        });
    }
};

TEST_P(PassPositionDurability, RowsBelowASavedPositionSurviveAPowerCutAtTheSave) {
    const Case c = GetParam();
    for (int n = 0; n < kMembers; ++n) ASSERT_EQ(add_nvme(n), n);
    create(luapi::DGM_RAID5, {0, 1, 2});
    ASSERT_TRUE(eventually([&] { return describe(0).state() == luapi::DGS_OPTIMAL; }))
        << log_.text();

    // What the pass has to write, put straight on the media: for the rebuild, a member whose
    // blocks are all wrong; for the init, rows whose parity does not match their data; for the
    // check, a few such rows among consistent ones (fewer than make it give up).
    const std::vector<uint64_t> wrong =
        c.pass == Pass::Check ? std::vector<uint64_t>{0, 5, 600, 1501, 2222, 3000, kRows - 1}
                              : std::vector<uint64_t>{0, kRows - 1};
    write_media_rows(c.pass == Pass::Rebuild || c.pass == Pass::Check);
    if (HasFatalFailure()) return;
    if (c.pass == Pass::Rebuild) {
        for (uint64_t r = 0; r < kRows && !HasFatalFailure(); ++r)
            write_media_block(2, r, Bytes(kBlock, 0xEE));
    } else if (c.pass == Pass::Check) {
        for (uint64_t r : wrong) write_media_block(int(r % kMembers), r, Bytes(kBlock, 0xEE));
    }
    if (HasFatalFailure()) return;
    for (uint64_t r : wrong) ASSERT_FALSE(row_consistent(r)) << r;

    // Every member write (a check's reads) takes 50 ms until the moment is set up (a rule
    // fires once unless told otherwise): the pass is under way, and far from its end, however
    // slowly the test runs.
    const int opcode = c.pass == Pass::Check ? 2 : 1;
    const int slow = sim::faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme*"}, {"opcode", opcode}}},
                                       {"action", {{"delay", 50}}},
                                       {"count", 0}});
    ASSERT_GT(slow, 0);
    if (c.pass == Pass::Check) {
        luapi::CCStartManualTaskRequest request;
        request.add_dg_ids(0);
        request.set_policy(luapi::CCP_AUTO_FIX);
        luapi::Void reply;
        const grpc::Status started = call(&Stub::CCStartManualTask, request, &reply);
        ASSERT_TRUE(started.ok()) << started.error_message() << log_.text();
    } else {
        test::start_pass_from_start(s(), 0, c.pass == Pass::Rebuild, test::sim_nvme_nqn(2));
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(eventually([&] { return ipc_load(s().ipc->rebuilding_dg_id) == 0; }))
        << log_.text();
    if (c.moment != Moment::PassEnd) {
        // The service has taken a position in the middle of the pass.
        ASSERT_TRUE(eventually([&] {
            const uint64_t pos = live_position();
            return pos >= 16 * 8 && pos != kAllOnes;
        })) << log_.text();
    }

    // Saves are held with their file complete, one after the other: a rule for the next is in
    // place before the held one goes on.
    auto hold_next_save = [] {
        return sim::faults::add({{"point", "win32.MoveFileExW"},
                                 {"match", {{"path", "*lumra.conf.tmp"}}},
                                 {"action", {{"hang", true}}}});
    };
    int held = hold_next_save();
    ASSERT_GT(held, 0);
    std::thread saver;
    switch (c.moment) {
        case Moment::GroupSave:
            // The group's record saved while the pass runs, as the hot-spare replacement of
            // another member or a member's return saves it before the relaunch.
            saver = std::thread([this] {
                std::lock_guard<std::mutex> lock(s().service_mutex);
                s().update_dg_config(*s().dg_map.at(0));
                s().save_and_notify();
            });
            break;
        case Moment::GridFailure:
            // The relaunch saves the configuration before it launches again.
            lumra::sim::cuda::fail_call("cudaStreamQuery", 719, 1);
            break;
        case Moment::PassEnd:
            sim::faults::remove(slow);
            break;
    }
    // Every save checked; at the moment's own (for the end of the pass, the first that holds
    // the pass ended) the power is cut.
    bool saving = false;
    for (int saves = 1;; ++saves) {
        saving = eventually([&] { return sim::faults::fired(held) > 0; });
        if (!saving) break;
        std::string bytes;
        EXPECT_EQ(lumra_os_read_file(get_conf_path() + ".tmp", bytes, false), 0);
        luapi::LumraConfig conf;
        EXPECT_TRUE(conf.ParseFromString(bytes));
        const uint64_t covered =
            conf.pd_map_v3().count(2) && conf.dg_map().count(0) ? rows_covered(conf) : 0;
        const bool moment = c.moment != Moment::PassEnd || covered == kRows;
        if (moment) cut_power();
        uint64_t lost = 0, first_lost = kRows;
        for (uint64_t r = 0; r < covered; ++r) {
            if (row_consistent(r)) continue;
            ++lost;
            first_lost = std::min(first_lost, r);
        }
        EXPECT_EQ(lost, 0u) << "save " << saves
                            << ": rows below the saved position not on the media, the first "
                            << first_lost << " of " << covered;
        if (moment) {
            EXPECT_GT(covered, 0u) << "the save holds no position of the pass";
            break;
        }
        const int next = hold_next_save();
        if (next <= 0) {
            ADD_FAILURE() << "no rule for the next save";
            break;
        }
        sim::faults::remove(held);
        held = next;
    }
    sim::faults::remove(held);
    sim::faults::remove(slow);
    if (saver.joinable()) saver.join();
    ASSERT_TRUE(saving) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PassPositionDurability,
    ::testing::Values(Case{"RebuildAtASaveOfTheGroup", Pass::Rebuild, Moment::GroupSave},
                      Case{"RebuildAtTheRelaunchAfterAGridFailure", Pass::Rebuild,
                           Moment::GridFailure},
                      Case{"RebuildAtItsEnd", Pass::Rebuild, Moment::PassEnd},
                      Case{"InitAtASaveOfTheGroup", Pass::Init, Moment::GroupSave},
                      Case{"InitAtItsEnd", Pass::Init, Moment::PassEnd},
                      Case{"RepairingCheckAtItsEnd", Pass::Check, Moment::PassEnd}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumra
