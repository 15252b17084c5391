// After a GPU assertion: the kernels' own messages into the log and, once per assertion, the
// report file with the GPU's command and parity-job pools for support.
#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include "diag_report.h"
#include "service.h"
#include "lumraserver/gpu/device/ipc_layout.h"
#include "lumraserver/gpu/print_ring.h"
#include "lumraserver/platform/clock.h"
#include "lumraserver/platform/install_paths.h"
#include "lumraserver/platform/logger.h"

namespace lumra {

void LumraService::write_diag_report() {
    if (ipc == nullptr) return;
    std::atomic_ref<uint8_t> taken(ipc->diag_report_done);
    if (taken.load() != 0 || std::atomic_ref<uint32_t>(ipc->gpu_asserted).load() == 0) return;

    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            clock::system_now().time_since_epoch())
                            .count();
    auto logger = log();
    logger->error("GPU assertion occured");
    gpu_dump_assert_info();
    logger->info("Generating diagnostic report...");
    try {
        std::vector<uint8_t> dump(kDiagDumpBytes);
        if (gpu_copy_diag_dump(dump.data()) < 0)
            logger->error("Failed to get diag report");
        else
            write_diag_report_file(get_log_dir(), dump.data(), dump.size(), now);
    } catch (const std::exception& e) {
        // Out of memory for the two dump-sized buffers: no report, no second try.
        logger->error("Failed to generate diag report: {}", e.what());
    }
    taken.store(1);
}

}  // namespace lumra
