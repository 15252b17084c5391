#include "gpulink_kernels.h"

using namespace gpulink_test;

SIMT_DEFINE_RUNTIME_VARIABLES();

SIMT_DEVVAR(DriveResult, gpulink_drive_result, sizeof(DriveResult));

namespace {

// Puts one command at the queue's tail and rings the SQ tail doorbell; the SQE is complete
// in memory before the controller can see the new tail.
SIMT_DEV void submit(DriveQueue& q, const std::uint32_t (&sqe)[16]) {
    std::uint32_t* slot = q.sq + 16 * q.sq_tail;
    for (int i = 0; i < 16; ++i) simt::st_relaxed_sys(&slot[i], sqe[i]);
    q.sq_tail = (q.sq_tail + 1) % q.entries;
    simt::mmio_store32(q.sq_doorbell, q.sq_tail);
}

// Waits for the next completion of the queue, consumes it and rings the CQ head doorbell.
// Returns CQE dword 3.
SIMT_DEV std::uint32_t reap(DriveQueue& q, const std::uint32_t* stop) {
    const std::uint32_t* cqe = q.cq + 4 * q.cq_head;
    std::uint32_t dw3 = simt::ld_acquire_sys(&cqe[3]);
    while (((dw3 >> 16) & 1u) != q.phase) {
        if (stop != nullptr && simt::ld_acquire_sys(stop) != 0) return 0xFFFFFFFFu;
        simt::pause();
        dw3 = simt::ld_acquire_sys(&cqe[3]);
    }
    if (++q.cq_head == q.entries) {
        q.cq_head = 0;
        q.phase ^= 1u;
    }
    simt::mmio_store32(q.cq_doorbell, q.cq_head);
    return dw3;
}

SIMT_DEV void build_io(std::uint32_t (&sqe)[16], std::uint8_t opcode, std::uint16_t cid,
                       std::uint64_t slba, std::uint32_t blocks, std::uint64_t prp1,
                       std::uint64_t prp2) {
    for (int i = 0; i < 16; ++i) sqe[i] = 0;
    sqe[0] = opcode | std::uint32_t(cid) << 16;
    sqe[1] = 1;  // namespace 1
    sqe[6] = std::uint32_t(prp1);
    sqe[7] = std::uint32_t(prp1 >> 32);
    sqe[8] = std::uint32_t(prp2);
    sqe[9] = std::uint32_t(prp2 >> 32);
    sqe[10] = std::uint32_t(slba);
    sqe[11] = std::uint32_t(slba >> 32);
    sqe[12] = (blocks - 1) & 0xFFFFu;
}

}  // namespace

// Lane 0 runs the commands one after the other; the other lanes wait for it at the end.
SIMT_KERNEL(32, drive_commands, DriveQueue queue, DriveCommand first, DriveCommand second,
            std::uint32_t count) {
    if (simt::lane_id() == 0) {
        DriveResult& r = gpulink_drive_result;
        const DriveCommand commands[2] = {first, second};
        for (std::uint32_t i = 0; i < count && i < 2; ++i) {
            const DriveCommand& c = commands[i];
            std::uint32_t sqe[16];
            build_io(sqe, c.opcode, c.cid, c.slba, c.blocks, c.prp1, 0);
            submit(queue, sqe);
            const std::uint32_t dw3 = reap(queue, nullptr);
            r.status[i] = dw3 >> 17;
            r.cid[i] = dw3 & 0xFFFFu;
        }
        r.sq_tail = queue.sq_tail;
        r.cq_head = queue.cq_head;
        r.phase = queue.phase;
        r.done = count;
    }
    simt::syncwarp(simt::kFullMask);
}

// Block b serves group queue b + 1 until the host sets the stop word, each queue on its own
// SM as the engine spreads its queues over its blocks. Lane 0 does the work; the other lanes
// wait for it at the end, as the engine's warps wait for their leader.
SIMT_KERNEL(32, group_responder, GroupRun run) {
    const unsigned int block = blockIdx.x;
    if (simt::lane_id() == 0 && block < kGroupQueues) {
        const std::uint32_t q = block + 1;
        const std::uint32_t* tail_word = run.group_doorbells + 2 * q;
        const std::uint32_t* cq_head_word = run.group_doorbells + 2 * q + 1;
        std::uint32_t* sq = run.group_sq[block];
        std::uint32_t* cq = run.group_cq[block];
        DriveQueue drive = run.drive[block];
        std::uint32_t head = 0, cq_tail = 0, phase = 1;
        std::uint16_t drive_cid = 0;
        for (;;) {
            if (simt::ld_acquire_sys(run.stop) != 0) break;
            const std::uint32_t tail = simt::ld_acquire_sys(tail_word);
            if (tail == head || tail >= kGroupEntries) {
                simt::pause();
                continue;
            }
            std::uint32_t g[16];
            for (int i = 0; i < 16; ++i) g[i] = simt::ld_relaxed_sys(&sq[16 * head + i]);
            head = (head + 1) % kGroupEntries;

            const std::uint8_t opcode = std::uint8_t(g[0]);
            const std::uint16_t cid = std::uint16_t(g[0] >> 16);
            std::uint32_t status = 0;
            if (opcode == 0x01 || opcode == 0x02) {
                // The staging pages are physical addresses the drive reaches directly; the
                // PRP list of the group command serves the member command unchanged.
                const std::uint64_t slba = g[10] | std::uint64_t(g[11]) << 32;
                const std::uint32_t blocks = (g[12] & 0xFFFFu) + 1;
                const std::uint64_t prp1 = g[6] | std::uint64_t(g[7]) << 32;
                const std::uint64_t prp2 = g[8] | std::uint64_t(g[9]) << 32;
                std::uint32_t sqe[16];
                build_io(sqe, opcode, drive_cid++, slba * 8, blocks * 8, prp1, prp2);
                submit(drive, sqe);
                const std::uint32_t dw3 = reap(drive, run.stop);
                if (dw3 == 0xFFFFFFFFu) break;
                status = dw3 >> 17;
            } else if (opcode == 0x00) {
                std::uint32_t sqe[16];
                build_io(sqe, 0x00, drive_cid++, 0, 1, 0, 0);
                sqe[10] = sqe[12] = 0;
                submit(drive, sqe);
                const std::uint32_t dw3 = reap(drive, run.stop);
                if (dw3 == 0xFFFFFFFFu) break;
                status = dw3 >> 17;
            }
            // Never into a full CQ: the miniport moves its head as it consumes.
            while ((cq_tail + 1) % kGroupEntries == simt::ld_acquire_sys(cq_head_word)) {
                if (simt::ld_acquire_sys(run.stop) != 0) break;
                simt::pause();
            }
            std::uint32_t* e = cq + 4 * cq_tail;
            simt::st_relaxed_sys(&e[0], 0u);
            simt::st_relaxed_sys(&e[1], 0u);
            simt::st_relaxed_sys(&e[2], head | q << 16);
            // Announced, as the engine's kernels post theirs: the miniport takes it at once.
            simt::mmio_store32(&e[3], std::uint32_t(cid) | phase << 16 | status << 17);
            if (++cq_tail == kGroupEntries) {
                cq_tail = 0;
                phase ^= 1u;
            }
            simt::atomic_add<simt::relaxed, simt::system>(run.served, 1u);
        }
    }
    simt::syncwarp(simt::kFullMask);
}
