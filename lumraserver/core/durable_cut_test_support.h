// A change cut short at one of its durable steps: the n-th write or flush of one drive, or the
// n-th replacement of the configuration file, is held with a fault rule while the change runs
// in a thread; when it comes, the service is cut there as a SIGKILL or a power cut would cut
// it, and started again from what is durable. Nothing the service writes from the cut on
// reaches a drive, the configuration file is put back as it was at the cut, and a power cut
// also loses what the drives' volatile caches held. The held call then runs on to its end in
// memory only, so that the service can be stopped before the new start.
//
// Use on a machine with volatile write caches (VolatileCacheMachine), where the two cuts differ:
// a killed service leaves the drives their caches, a power cut does not.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <lumrasim/faults.h>
#include <lumrasim/miniport.h>
#include <lumrasim/miniport_device.h>
#include <lumrasim/nvme_controller.h>

#include "handlers_test_support.h"
#include "lumraserver/platform/driver_records.h"
#include "lumraserver/platform/file_io.h"
#include "lumraserver/platform/install_paths.h"

namespace lumra::test {

// The machine of the cut tests: three drives, each with 32 MiB usable and behind them the
// 64 MiB of the metadata area.
inline constexpr int kCutDrives = 3;
inline constexpr uint64_t kCutNamespaceBytes = 96ull << 20;

enum class CutKind { kKill, kPowerCut };

// The kind as a test name's part.
inline const char* cut_kind_name(CutKind kind) {
    return kind == CutKind::kKill ? "Kill" : "PowerCut";
}

// The rule that holds the n-th (from 1) write or flush of the drive the driver opened as
// `instance` (LumraPhysicalDrive::instance).
inline nlohmann::json hold_drive_write(int32_t instance, uint64_t nth) {
    char point[32];
    std::snprintf(point, sizeof point, "miniport.0x%X", IOCTL_PCI_INTERNAL_IO);
    return {{"point", point},
            {"match", {{"instance", instance}, {"type", {1, 2}}}},
            {"nth", nth},
            {"action", {{"hang", true}}}};
}

// The rule that holds the n-th (from 1) replacement of the configuration file.
inline nlohmann::json hold_file_replace(uint64_t nth) {
    return {{"point", "win32.MoveFileExW"},
            {"match", {{"path", "*lumra.conf.tmp"}}},
            {"nth", nth},
            {"action", {{"hang", true}}}};
}

// A HandlerHost whose changes can be cut at a held step.
class DurableCutHost : public HandlerHost {
  protected:
    // The NQNs of the controllers numbered 0 to count - 1.
    static std::vector<std::string> controllers(int count) {
        std::vector<std::string> nqns;
        for (int n = 0; n < count; ++n) nqns.push_back(sim_nvme_nqn(n));
        return nqns;
    }

    // Runs `change` with `hold` in force. When the held step comes, the cut (true); else the
    // change ends by itself and nothing is cut (false). Either way the service starts again.
    // `controllers`: the NQNs of the machine's NVMe controllers, whose caches a power cut
    // empties.
    bool cut_at(const nlohmann::json& hold, CutKind kind,
                const std::vector<std::string>& controllers, const std::function<void()>& change) {
        bool reached = false;
        const int held = sim::faults::add(hold);
        EXPECT_GT(held, 0);
        std::atomic<bool> done{false};
        std::thread call([&] {
            change();
            done = true;
        });
        EXPECT_TRUE(eventually([&] { return done || sim::faults::fired(held) > 0; }))
            << log_.text();
        std::string file_at_cut;
        bool file_there = false;
        std::vector<int> dead;
        if (!done && sim::faults::fired(held) > 0) {
            reached = true;
            file_there = lumra_os_read_file(get_conf_path(), file_at_cut, false) == 0;
            // Every command to a drive but a read fails from now on: nothing reaches the media
            // or a cache any more.
            for (const nlohmann::json& opcodes :
                 {nlohmann::json::array({0, 1}), nlohmann::json::array({3, 255})}) {
                dead.push_back(sim::faults::add({{"point", "nvme.io"},
                                                 {"match", {{"opcode", opcodes}}},
                                                 {"action", {{"status", {{"sct", 0}, {"sc", 6}}}}},
                                                 {"count", 0}}));
            }
            if (kind == CutKind::kPowerCut) lose_caches(controllers);
        }
        sim::faults::remove(held);
        call.join();
        restart_service([&] {
            if (!reached) return;
            // What landed in a cache while the cut came goes with the power too.
            if (kind == CutKind::kPowerCut) lose_caches(controllers);
            for (int rule : dead) sim::faults::remove(rule);
            if (file_there) EXPECT_EQ(lumra_os_write_file(get_conf_path(), file_at_cut), 0);
        });
        return reached;
    }

  private:
    static void lose_caches(const std::vector<std::string>& controllers) {
        auto miniport = sim::owned_miniport();
        ASSERT_TRUE(miniport);
        for (const std::string& nqn : controllers)
            if (auto controller = miniport->controller(nqn)) controller->power_loss();
    }
};

}  // namespace lumra::test
