// Device code on the SIMT executor working on the miniport's memory through its device view:
// the bytes are shared with the host mappings and the controller models, doorbells reach the
// controller directly and through forwarding, and a persistent kernel serves the group
// queues of a VD disk.
#include "gpulink_group_fixture.h"

namespace gpulink_test {
namespace {

Bytes pattern(std::size_t bytes, std::uint8_t seed) {
    Bytes b(bytes);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = std::uint8_t(seed + i * 7 + i / 4096);
    return b;
}

TEST_F(GpuLinkTest, RegisteredMappingsShareTheMiniportsBytes) {
    // RAM: the device view is a second mapping of the same pages.
    Mapping& ipc = map(prealloc(0), 4096, cudaHostRegisterPortable | cudaHostRegisterMapped);
    ASSERT_NE(ipc.device, nullptr);
    EXPECT_NE(ipc.device, static_cast<void*>(ipc.host));
    std::uint8_t* phys_view = mp_->phys().host(prealloc(0));
    ipc.host[100] = 0x5A;
    EXPECT_EQ(device<std::uint8_t>(ipc)[100], 0x5A);
    device<std::uint8_t>(ipc)[101] = 0xA5;
    EXPECT_EQ(phys_view[101], 0xA5);
    EXPECT_EQ(ipc.host[101], 0xA5);

    // A register window is I/O memory and nothing else.
    Mapping& bells = map(bar0_ + 0x1000, 4096, 0);
    EXPECT_EQ(cudaHostRegister(bells.host, 4096, cudaHostRegisterPortable | cudaHostRegisterMapped),
              cudaErrorInvalidValue);
    cudaGetLastError();
    ASSERT_EQ(cudaHostRegister(bells.host, 4096, 7), cudaSuccess);
    ASSERT_EQ(cudaHostGetDevicePointer(&bells.device, bells.host, 0), cudaSuccess);
    EXPECT_NE(bells.device, static_cast<void*>(bells.host));
    Mapping& sq = map(prealloc(kPreDriveSq), 32768, 0);
    EXPECT_EQ(cudaHostRegister(sq.host, 32768, 7), cudaErrorInvalidValue);
    cudaGetLastError();

    // Part of a mapping resolves as well, at its own offset.
    Mapping& cq = map(prealloc(kPreDriveCq), 8192, 0);
    ASSERT_EQ(cudaHostRegister(cq.host + 4096, 4096, 3), cudaSuccess);
    void* upper = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&upper, cq.host + 4096, 0), cudaSuccess);
    static_cast<std::uint8_t*>(upper)[8] = 0x77;
    EXPECT_EQ(mp_->phys().host(prealloc(kPreDriveCq) + 4096)[8], 0x77);
    EXPECT_EQ(cudaHostUnregister(cq.host + 4096), cudaSuccess);
}

TEST_F(GpuLinkTest, KernelDrivesAControllerQueueDirectlyAndThroughForwarding) {
    reset_drive(0);
    const std::uint32_t s = std::uint32_t(instance_);
    Mapping& sq = map(prealloc(kPreDriveSq + s * 65), 32768, 3);
    Mapping& cq = map(prealloc(kPreDriveCq + s * 65), 8192, 3);
    Mapping& bells = map(bar0_ + 0x1000, 4096, 7);
    Mapping& out = map(gpu_page(0), 4096, 0);
    Mapping& in = map(gpu_page(1), 4096, 0);

    const Bytes first = pattern(4096, 1);
    std::memcpy(out.host, first.data(), 4096);
    DriveQueue q{device<std::uint32_t>(sq), device<std::uint32_t>(cq),
                 device<std::uint32_t>(bells, 2u * stride_), device<std::uint32_t>(bells, 3u * stride_),
                 1u << qlen_, 0, 0, 1};
    const DriveCommand write{0x01, 7, 8, 8, gpu_page(0)};
    const DriveCommand read{0x02, 8, 8, 8, gpu_page(1)};
    ASSERT_EQ(launch(drive_commands, 1, 32, nullptr, q, write, read, 2u), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    DriveResult r{};
    ASSERT_EQ(cudaMemcpyFromSymbol(&r, gpulink_drive_result, sizeof r), cudaSuccess);
    ASSERT_EQ(r.done, 2u);
    EXPECT_EQ(r.status[0], 0u);
    EXPECT_EQ(r.status[1], 0u);
    EXPECT_EQ(r.cid[0], 7u);
    EXPECT_EQ(r.cid[1], 8u);
    EXPECT_EQ(backing(8 * 512, 4096), first);
    EXPECT_EQ(Bytes(in.host, in.host + 4096), first);
    // The host's mapping of the SQ shows what device code wrote through its own view.
    EXPECT_EQ(reinterpret_cast<const std::uint32_t*>(sq.host)[0], 0x01u | 7u << 16);
    EXPECT_EQ(reinterpret_cast<const std::uint32_t*>(sq.host)[16], 0x02u | 8u << 16);

    // The same queue with its doorbells in the slot's page, forwarded by the miniport.
    Bytes setup(12, 0);
    put<std::uint32_t>(setup, 0, s);
    put<std::uint32_t>(setup, 4, std::uint32_t(nrq_));
    put<std::uint32_t>(setup, 8, 0);
    ASSERT_EQ(call(fn(0x916), setup).error, 0u);
    Mapping& page = map(prealloc(kPreSlotDoorbell + s), 4096, 3);
    q.sq_doorbell = device<std::uint32_t>(page, 8);
    q.cq_doorbell = device<std::uint32_t>(page, 12);
    q.sq_tail = r.sq_tail;
    q.cq_head = r.cq_head;
    q.phase = r.phase;
    const Bytes second = pattern(4096, 99);
    std::memcpy(out.host, second.data(), 4096);
    const DriveCommand forwarded{0x01, 9, 64, 8, gpu_page(0)};
    ASSERT_EQ(launch(drive_commands, 1, 32, nullptr, q, forwarded, forwarded, 1u), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(&r, gpulink_drive_result, sizeof r), cudaSuccess);
    ASSERT_EQ(r.done, 1u);
    EXPECT_EQ(r.status[0], 0u);
    EXPECT_EQ(r.cid[0], 9u);
    EXPECT_EQ(backing(64 * 512, 4096), second);
    EXPECT_EQ(backing(8 * 512, 4096), first);
    EXPECT_EQ(call(fn(0x917), Bytes{std::uint8_t(s), 0, 0, 0}).error, 0u);
}

TEST_F(GroupGpuTest, WriteAndReadOfAVdDiskCompleteThroughThePersistentKernel) {
    // Requests wait at the VD's gate until its first resume.
    ASSERT_EQ(call(fn(0x911), [] {
                  Bytes b(8, 0);
                  put<std::uint64_t>(b, 0, 1ull << 32);
                  return b;
              }()).error,
              0u);
    const Bytes data = pattern(16384, 3);
    std::uint32_t done = 0;
    ASSERT_EQ(disk_->write(0, data.data(), 16384, &done), 0u);
    EXPECT_EQ(done, 16384u);
    // VD block 0 is group block 2 (the VD's offset), member sector 16 of the single member.
    EXPECT_EQ(backing(16 * 512, 16384), data);
    EXPECT_EQ(backing(0, 8192), Bytes(8192, 0));

    Bytes back(16384, 0);
    ASSERT_EQ(disk_->read(0, back.data(), 16384, &done), 0u);
    EXPECT_EQ(done, 16384u);
    EXPECT_EQ(back, data);

    // A single block at the end of the VD: one group command without a PRP list.
    const Bytes last = pattern(4096, 200);
    ASSERT_EQ(disk_->write(1023 * 4096ull, last.data(), 4096, &done), 0u);
    EXPECT_EQ(backing((1023 + 2) * 4096ull, 4096), last);
    // The kernel counts a command after announcing its CQE, which the miniport may take (and
    // the disk call return on) first.
    EXPECT_TRUE(eventually([&] { return served() >= 3u; })) << served();
    EXPECT_TRUE(eventually([&] { return mp_->counters().inflight_gpu == 0; }));
}

}  // namespace
}  // namespace gpulink_test
