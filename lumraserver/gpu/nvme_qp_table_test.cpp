// The queue-pair table: entry images and their upload to nvme_qps.
#include <cstring>

#include <cuda_runtime_api.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/gpu_test_fixture.h"
#include "lumraserver/gpu/nvme_qp_table.h"

namespace gpu_test {
namespace {

using namespace lumra;

// The last drive entry is 31 x 65 + 64 = 2079, and the groups follow directly, ending at 2080 + 3
// x 128 + 127 = 2591. The byte total, 2592 x 128 = 331776, pins the entry size.
TEST(NVMeQpIndex, CornersOfTheTable) {
    EXPECT_EQ(drive_qp_index(0, 1), 0);
    EXPECT_EQ(drive_qp_index(31, 65), 2079);
    EXPECT_EQ(group_qp_index(0, 1), 2080);
    EXPECT_EQ(group_qp_index(3, 128), 2591);
    EXPECT_EQ(kQueuePairCount * sizeof(NVMeQueuePair), 331776u);
}

// Reads by byte offset instead of by member name, so the checks pin the memory layout itself. The
// offset plus the size of T must stay within the entry.
template <class T>
T field(const NVMeQueuePair& e, size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&e) + offset, sizeof v);
    return v;
}

// Checks the host image of one drive and one group entry first, then what reaches the device, and
// last a failing copy. The later parts reuse the table state left by the earlier ones.
TEST_F(GpuHostTest, DriveAndGroupEntriesAndTheirUpload) {
    ASSERT_TRUE(create_dma()) << log_.text();
    // The table is process-wide and may hold entries from another test; the 0xFF checks below need
    // a fresh one.
    nvme_qp_table_reset();
    NVMeQueuePair* table = host_nvme_qps();

    // Drive slot 31, queue 3, stride 4: doorbells at page + 24 and + 28.
    const DMAMapping bell = dma_->pd_doorbell_page(31);
    const DMAMapping sq = dma_->pd_sq_buffer(31, 3, false);
    const DMAMapping cq = dma_->pd_cq_buffer(31, 3, false);
    // Non-zero filler makes the zero checks below prove that init_nvme_qp cleared the buffers.
    std::memset(sq.host(), 0xAB, kDriveSqBytes);
    std::memset(cq.host(), 0xCD, kDriveCqBytes);
    NVMeQueuePair& d = table[drive_qp_index(31, 3)];
    init_nvme_qp(&d, 3, 4, bell, sq, cq, kNVMeQueueKindDrive);
    EXPECT_EQ(field<uint64_t>(d, 0x00), sq.phys_addr);
    EXPECT_EQ(field<uint64_t>(d, 0x08), bell.gpu_addr + 24);
    EXPECT_EQ(field<uint64_t>(d, 0x10), bell.host_addr + 24);
    // One 64-bit read covers both elements of sq_pos.
    EXPECT_EQ(field<uint64_t>(d, 0x18), 0u);
    EXPECT_EQ(field<uint64_t>(d, 0x20), cq.phys_addr);
    EXPECT_EQ(field<uint64_t>(d, 0x28), bell.gpu_addr + 28);
    EXPECT_EQ(field<uint64_t>(d, 0x30), bell.host_addr + 28);
    EXPECT_EQ(field<uint64_t>(d, 0x38), 0u);
    EXPECT_EQ(field<uint64_t>(d, 0x40), sq.gpu_addr);
    EXPECT_EQ(field<uint64_t>(d, 0x48), sq.host_addr);
    EXPECT_EQ(field<uint64_t>(d, 0x50), cq.gpu_addr);
    EXPECT_EQ(field<uint64_t>(d, 0x58), cq.host_addr);
    EXPECT_EQ(field<uint16_t>(d, 0x60), 3u);
    EXPECT_EQ(field<uint8_t>(d, 0x62), 0xFFu) << "not written by the host";
    EXPECT_EQ(field<uint8_t>(d, 0x63), 1u);
    // init_nvme_qp leaves the rest of the entry alone, so the reset pattern must still be there.
    for (size_t i = 0x64; i < 128; ++i) ASSERT_EQ(field<uint8_t>(d, i), 0xFFu);
    for (size_t i = 0; i < kDriveSqBytes; ++i) ASSERT_EQ(sq.host<uint8_t>()[i], 0u);
    for (size_t i = 0; i < kDriveCqBytes; ++i) ASSERT_EQ(cq.host<uint8_t>()[i], 0u);

    // Group 3, queue 128, stride 4: 64 KiB and 16 KiB buffers.
    const DMAMapping gsq = dma_->dg_sq_buffer(3, 128);
    const DMAMapping gcq = dma_->dg_cq_buffer(3, 128);
    std::memset(gsq.host(), 0x11, kGroupSqBytes);
    std::memset(gcq.host(), 0x22, kGroupCqBytes);
    NVMeQueuePair& g = table[group_qp_index(3, 128)];
    init_nvme_qp(&g, 128, kGroupDoorbellStride, dma_->dg_doorbell_page(3), gsq, gcq, 0);
    // Queue 128 with stride 4 has its tail at 2 x 128 x 4 = 1024 and its head one stride later, at
    // 1028.
    EXPECT_EQ(field<uint64_t>(g, 0x08), dma_->dg_doorbell_page(3).gpu_addr + 1024);
    EXPECT_EQ(field<uint64_t>(g, 0x28), dma_->dg_doorbell_page(3).gpu_addr + 1028);
    for (size_t i = 0; i < kGroupSqBytes; ++i) ASSERT_EQ(gsq.host<uint8_t>()[i], 0u);
    for (size_t i = 0; i < kGroupCqBytes; ++i) ASSERT_EQ(gcq.host<uint8_t>()[i], 0u);

    // The whole table first (as at initialisation: never set-up entries are all ones), then
    // only the changed entries.
    ASSERT_EQ(cudaMemcpyToSymbol(&nvme_qps, table, sizeof(NVMeQueuePair) * kQueuePairCount, 0,
                                 cudaMemcpyHostToDevice),
              cudaSuccess);
    QueuePairChanges changes;
    table[0].qid = 1;
    table[2591].qid = 99;
    table[5].qid = 5;  // changed but not listed: stays as uploaded
    // Added out of order and with 0 twice; the set keeps one of each, lowest first.
    changes.add(2591);
    changes.add(0);
    changes.add(0);
    const std::set<int> listed = changes.take();
    EXPECT_TRUE(changes.empty());
    ASSERT_EQ(upload_nvme_qps(listed), 0) << log_.text();
    std::vector<NVMeQueuePair> device(kQueuePairCount);
    ASSERT_EQ(cudaMemcpyFromSymbol(device.data(), &nvme_qps, device.size() * sizeof device[0], 0,
                                   cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(device[0].qid, 1);
    EXPECT_EQ(device[2591].qid, 99);
    // The whole-table copy ran before qid 5 was written, so the device still has the reset value.
    EXPECT_EQ(device[5].qid, 0xFFFF);
    // This entry got to the device with the whole-table copy, since its index was never listed.
    EXPECT_EQ(std::memcmp(&device[drive_qp_index(31, 3)], &d, sizeof d), 0);
    // Index 1000 is slot 15, queue 26 (15 x 65 + 25), which this test never sets up.
    const NVMeQueuePair& never = device[1000];
    for (size_t i = 0; i < sizeof never; ++i)
        ASSERT_EQ(reinterpret_cast<const uint8_t*>(&never)[i], 0xFFu);

    // Makes the next cudaMemcpy return error code 1. Index 7 is in range, so the upload gets as
    // far as that copy and returns -5.
    ASSERT_GT(fail_point("cuda.cudaMemcpy", 1), 0);
    EXPECT_EQ(upload_nvme_qps({7}), -5);
    EXPECT_TRUE(log_.has("error cudaMemcpy launch error")) << log_.text();
    // The table outlives the fixture, and TearDown doesn't reset it.
    nvme_qp_table_reset();
}

}  // namespace
}  // namespace gpu_test
