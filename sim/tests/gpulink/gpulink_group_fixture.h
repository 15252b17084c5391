// A drive group of one member with a VD over it, and the persistent group_responder kernel
// in the GPU engine's place: the VD disk's requests go through the group queues, the kernel
// passes them to the member's I/O queues, and the controller model does the file I/O.
#pragma once

#include <sys/mman.h>

#include <atomic>

#include "gpulink_fixture.h"
#include "gpulink_kernels.h"

namespace gpulink_test {

class GroupGpuTest : public GpuLinkTest {
protected:
    void SetUp() override {
        GpuLinkTest::SetUp();
        if (HasFatalFailure()) return;
        reset_drive(0);
        ASSERT_GE(nrq_ + 1, kGroupQueues);
        Bytes dg(160, 0);
        put<std::uint32_t>(dg, 0, 0);
        put<std::uint64_t>(dg, 8, vd_offset_ + vd_blocks_);
        dg[17] = 1;
        put<std::uint32_t>(dg, 20, 1);
        put<std::uint32_t>(dg, 24, 1);
        put<std::uint32_t>(dg, 28, std::uint32_t(instance_) << 16 | 1);
        ASSERT_EQ(call(fn(0x90C), dg).error, 0u);
        Bytes vd(392, 0);
        put<std::uint64_t>(vd, 0x000, vd_offset_);  // block_offset
        put<std::uint64_t>(vd, 0x008, vd_blocks_);  // block_num
        put<std::uint32_t>(vd, 0x018, 1);
        put<std::uint32_t>(vd, 0x01C, 128);
        put<std::uint32_t>(vd, 0x020, 0);
        const std::string nqn = "nqn.2024-01.com.lumra:vd0";
        std::memcpy(&vd[0x044], nqn.data(), nqn.size());
        std::memcpy(&vd[0x123], "SER0001", 7);
        std::memcpy(&vd[0x14B], "VD0000000001", 12);
        std::memcpy(&vd[0x15F], "1.0", 3);
        vd[0x17F] = 5;
        ASSERT_EQ(call(fn(0x90E), vd, 392).error, 0u);

        const std::uint32_t s = std::uint32_t(instance_);
        Mapping& bells = map(bar0_ + 0x1000, 4096, 7);
        for (int q = 1; q <= kGroupQueues; ++q) {
            run_.group_sq[q - 1] = device<std::uint32_t>(map(prealloc(kPreGroupSq + q - 1), 65536, 3));
            run_.group_cq[q - 1] = device<std::uint32_t>(map(prealloc(kPreGroupCq + q - 1), 16384, 3));
            DriveQueue& d = run_.drive[q - 1];
            d.sq = device<std::uint32_t>(map(prealloc(kPreDriveSq + s * 65 + q - 1), 32768, 3));
            d.cq = device<std::uint32_t>(map(prealloc(kPreDriveCq + s * 65 + q - 1), 8192, 3));
            d.sq_doorbell = device<std::uint32_t>(bells, 2u * q * stride_);
            d.cq_doorbell = device<std::uint32_t>(bells, (2u * q + 1) * stride_);
            d.entries = 1u << qlen_;
            d.phase = 1;
        }
        run_.group_doorbells = device<std::uint32_t>(map(prealloc(kPreGroupDoorbell), 4096, 3));
        // Words of the test's own memory: registered, device address = host address.
        words_ = static_cast<std::uint32_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_EQ(cudaHostRegister(words_, 4096, 3), cudaSuccess);
        run_.stop = &words_[0];
        run_.served = &words_[1];
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(launch(group_responder, kGroupQueues, 32, stream_, run_), cudaSuccess);
        disk_ = mp_->vd_disk(0);
        ASSERT_TRUE(disk_);
    }
    void TearDown() override {
        if (words_ != nullptr) {
            std::atomic_ref<std::uint32_t>(words_[0]).store(1);
            EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
            cudaStreamDestroy(stream_);
            EXPECT_EQ(cudaHostUnregister(words_), cudaSuccess);
            munmap(words_, 4096);
        }
        disk_.reset();
        GpuLinkTest::TearDown();
    }
    std::uint32_t served() { return std::atomic_ref<std::uint32_t>(words_[1]).load(); }

    // Set before SetUp to change: the VD's size and its first group block (the group is as
    // large as both together).
    std::uint64_t vd_blocks_ = 1024;
    std::uint64_t vd_offset_ = 2;
    GroupRun run_{};
    std::uint32_t* words_ = nullptr;
    cudaStream_t stream_ = nullptr;
    std::shared_ptr<lumra::sim::VdDisk> disk_;
};

}  // namespace gpulink_test
