// A miniport run-time in this process with one NVMe controller bound to the product driver,
// and the host side of the GPU engine's set-up: mappings of the miniport's memory through
// IOCTL_MAP_ADDR, registered with the CUDA stand-in, whose device view device code uses.
#pragma once

#include <cuda_runtime.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <simt/control.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <deque>
#include <vector>

#include "lumrasim/miniport.h"
#include "lumrasim/nvme_controller.h"
#include "lumrasim/sim_phys.h"
#include "lumrasim/testing.h"
#include "lumrasim/vd_disk.h"

namespace gpulink_test {

using Bytes = std::vector<std::uint8_t>;

// Writes v at byte offset at, growing the buffer with zero bytes when it is too short: a 4-byte
// put at 8 into an 8-byte buffer makes it 12 bytes. T sets the width written, so callers name it
// explicitly. memcpy allows unaligned offsets.
template <typename T>
void put(Bytes& b, std::size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v);
    std::memcpy(&b[at], &v, sizeof v);
}
// The caller must have sized b to hold at + sizeof(T) bytes; unlike put, this neither grows nor
// checks.
template <typename T>
T get(const Bytes& b, std::size_t at) {
    T v;
    std::memcpy(&v, &b[at], sizeof v);
    return v;
}

// The shift binds tighter than the OR, so fn(0x904) is 0x40000 | 0x2410 = 0x42410.
constexpr std::uint32_t fn(std::uint32_t function) { return 0x40000 | function << 2; }

// Prealloc indexes of the buffers the tests use.
constexpr std::uint32_t kPreGroupSq = 1, kPreGroupCq = 513, kPreDriveSq = 1025,
                        kPreDriveCq = 3105, kPreSlotDoorbell = 5185, kPreGroupDoorbell = 5217;

// type_identity_t keeps args out of deduction, so Params come from the kernel's signature alone
// and arguments convert to them. argv points at this call's own parameters, which live only until
// it returns; the extra nullptr keeps the array non-empty for a kernel without parameters.
template <class... Params>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream,
                   std::type_identity_t<Params>... args) {
    void* argv[sizeof...(Params) + 1] = {static_cast<void*>(&args)..., nullptr};
    return cudaLaunchKernel(reinterpret_cast<const void*>(kernel), grid, block, argv, 0, stream);
}

// cond runs at least twice, even when it is true at once, so it must be repeatable. The last call
// lets a condition that turns true during the final sleep still count.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

class GpuLinkTest : public ::testing::Test {
protected:
    struct Reply {
        std::uint32_t error = 0;
        Bytes out;
    };
    // Keeps what TearDown needs to undo a mapping. A non-null device marks the whole range as
    // registered, so a test that registers host itself must store the pointer here or unregister
    // it on its own.
    struct Mapping {
        std::uint64_t phys = 0, len = 0;
        std::uint8_t* host = nullptr;
        void* device = nullptr;
    };

    // A failed ASSERT returns from this function only, so a derived SetUp has to check
    // HasFatalFailure before it continues.
    void SetUp() override {
        lumra::sim::cuda::reset_for_tests();
        host_ = std::make_unique<lumra::sim::TempHost>();
        lumra::sim::MiniportSettings s;
        s.kernel_pgnr = 4096;
        s.gpu_pgnr = 4096;
        mp_ = std::make_unique<lumra::sim::Miniport>(s);
        lumra::sim::NvmeModelDesc d;
        d.name = "nvme0";
        d.subnqn = "nqn.2024-01.org.example.lumrasim:nvme0";
        d.sn = "SIMNVME0000000000000";
        d.mn = "SIM NVMe Disk";
        d.fr = "1.0";
        lumra::sim::NvmeModelNamespace ns;
        ns.bytes = namespace_bytes_;
        ns.backing_file = host_->path("nvme0n1.img");
        d.namespaces.push_back(ns);
        backing_ = ns.backing_file;
        nqn_ = d.subnqn;
        instance_ = mp_->attach_controller(d, 0);
        ASSERT_GE(instance_, 0);
        // The NQN is the lookup input at byte 76; the zero fill terminates it.
        Bytes q(384, 0);
        std::memcpy(&q[76], nqn_.data(), nqn_.size());
        Reply r = call(fn(0x904), q, 384);
        ASSERT_EQ(r.error, 0u);
        bar0_ = get<std::uint64_t>(r.out, 0);
        nrq_ = get<std::int32_t>(r.out, 28);
        stride_ = get<std::uint16_t>(r.out, 32);
        qlen_ = get<std::uint16_t>(r.out, 36);
        prealloc_ = call(fn(0x903), {}, 43840).out;
        pool_ = call(fn(0x900), {}, 4264).out;
    }

    // Order matters: device work ends first, then each range is unregistered before it is
    // unmapped, and unmapping still needs the live miniport. The temporary host goes last because
    // it holds the backing file. A persistent kernel must be told to stop before this runs, or the
    // synchronize would wait for it forever.
    void TearDown() override {
        cudaDeviceSynchronize();
        for (const Mapping& m : mappings_) {
            if (m.device != nullptr) {
                EXPECT_EQ(cudaHostUnregister(m.host), cudaSuccess);
            }
            Bytes rec(24, 0);
            put<std::uint64_t>(rec, 0, m.phys);
            put<std::uint64_t>(rec, 8, reinterpret_cast<std::uint64_t>(m.host));
            put<std::uint64_t>(rec, 16, m.len);
            EXPECT_EQ(call(fn(0x902), rec).error, 0u);
        }
        mappings_.clear();
        mp_.reset();
        lumra::sim::cuda::reset_for_tests();
        host_.reset();
    }

    // Wraps the payload in an envelope of total size, inner code and payload size, with data from
    // byte 12 and four zero bytes behind it: a 24-byte payload gives a 40-byte envelope. The reply
    // lands in a separate buffer that keeps out_len bytes however many were returned.
    Reply call(std::uint32_t inner, const Bytes& payload, std::uint32_t out_len = 0) {
        Bytes e(payload.size() + 16, 0);
        put<std::uint32_t>(e, 0, std::uint32_t(e.size()));
        put<std::uint32_t>(e, 4, inner);
        put<std::uint32_t>(e, 8, std::uint32_t(payload.size()));
        if (!payload.empty()) std::memcpy(&e[12], payload.data(), payload.size());
        Reply r;
        r.out.assign(out_len, 0);
        std::uint32_t returned = 0;
        r.error = mp_->ioctl(0x4D038, e.data(), std::uint32_t(e.size()),
                             out_len ? r.out.data() : nullptr, out_len, &returned);
        return r;
    }

    std::uint64_t prealloc(std::uint32_t index) const { return get<std::uint64_t>(prealloc_, 8 * index); }
    // Pages of the GPU pool past its page table: the GPU code's own.
    std::uint64_t gpu_page(std::uint32_t i) const {
        // Counts from the pool's end: with pgnr 4096 and outside 16, page 0 is pool page 4080, and
        // i must stay below 16.
        const std::uint64_t pool = get<std::uint64_t>(pool_, 0x4A8);
        const std::uint32_t pgnr = get<std::uint32_t>(pool_, 0x10);
        const std::uint32_t outside = get<std::uint32_t>(pool_, 8);
        return pool + 4096ull * (pgnr - outside + i);
    }

    // IOCTL_MAP_ADDR, then cudaHostRegister with `flags` (0: map only) and the device view.
    Mapping& map(std::uint64_t phys, std::uint64_t len, unsigned int flags) {
        Bytes rec(24, 0);
        put<std::uint64_t>(rec, 0, phys);
        put<std::uint64_t>(rec, 16, len);
        Reply r = call(fn(0x901), rec, 24);
        EXPECT_EQ(r.error, 0u);
        Mapping m;
        m.phys = phys;
        m.len = len;
        // The request left bytes 8 to 15 zero; the reply carries the host address there.
        m.host = reinterpret_cast<std::uint8_t*>(get<std::uint64_t>(r.out, 8));
        if (flags != 0) {
            EXPECT_EQ(cudaHostRegister(m.host, len, flags), cudaSuccess);
            EXPECT_EQ(cudaHostGetDevicePointer(&m.device, m.host, 0), cudaSuccess);
        }
        // Callers hold several of these references while mapping more, which a vector's
        // reallocation would break.
        mappings_.push_back(m);
        return mappings_.back();
    }
    // offset counts bytes, not elements of T, and the mapping must have been registered.
    template <class T>
    T* device(const Mapping& m, std::size_t offset = 0) {
        return reinterpret_cast<T*>(static_cast<std::uint8_t*>(m.device) + offset);
    }

    // IOCTL_PCI_NVME_RESET: the slot's I/O queues in its preallocated buffers.
    void reset_drive(std::uint32_t dg_id) {
        Bytes rec(8, 0);
        put<std::uint32_t>(rec, 0, dg_id);
        put<std::uint32_t>(rec, 4, std::uint32_t(instance_));
        ASSERT_EQ(call(fn(0x906), rec).error, 0u);
    }

    // Reads the file directly, past the queues, to show what the controller stored. A short read
    // fails the test but still returns the full length, zero-filled where nothing was read.
    Bytes backing(std::uint64_t offset, std::size_t len) const {
        Bytes b(len, 0);
        const int fd = ::open(backing_.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, b.data(), len, off_t(offset)), ssize_t(len));
        ::close(fd);
        return b;
    }

    std::uint64_t namespace_bytes_ = 96ull << 20;  // set before SetUp to change
    std::unique_ptr<lumra::sim::TempHost> host_;
    std::unique_ptr<lumra::sim::Miniport> mp_;
    std::string backing_, nqn_;
    int instance_ = -1;
    std::uint64_t bar0_ = 0;
    std::int32_t nrq_ = 0;
    // stride_ is the byte distance between doorbells: queue q has its SQ tail at 2q strides and
    // its CQ head at 2q + 1. qlen_ is an exponent, giving 1 << qlen_ entries.
    std::uint16_t stride_ = 0, qlen_ = 0;
    Bytes prealloc_, pool_;
    std::deque<Mapping> mappings_;  // stable references
};

}  // namespace gpulink_test
