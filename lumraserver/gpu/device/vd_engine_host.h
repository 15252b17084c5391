// The whole data path on the simulated host without the service, for the end-to-end tests and
// the benchmark: NVMe controllers with backing files bound to the simulated miniport, the
// drive and group objects preparing a launch as the GPU thread does, the kernels on the SIMT
// executor, and a VD's disk reached through the Windows API. A reference layout written here
// and ISA-L parity give what the members' backing files must hold.
#pragma once

#include <cuda_runtime.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <isa-l/raid.h>
#include <lumraapi_private.pb.h>
#include <lumrasim/miniport.h>
#include <simt/control.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include "lumraserver/drives/drive_group.h"
#include "lumraserver/drives/drive_host_test_support.h"
#include "lumraserver/drives/physical_drive.h"
#include "lumraserver/drives/virtual_drive.h"
#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/dma_space.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/gpu/gpu_launch.h"
#include "lumraserver/gpu/nvme_qp_table.h"
#include "lumraserver/platform/driver_commands.h"
#include "lumraserver/platform/raw_io.h"

namespace lumra::vd_engine {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kR0 = 1, kR1 = 2, kR10 = 3, kR5 = 4, kR6 = 5;

struct Layout {
    uint16_t mode;
    uint32_t n, k;
    uint64_t total;
};

inline uint32_t data_count(uint16_t mode, uint32_t n) {
    return mode == kR1 ? 1 : mode == kR5 ? n - 1 : mode == kR6 ? n - 2 : n;
}

// (member, byte offset) of every copy of group block b.
inline std::vector<std::pair<uint32_t, uint64_t>> copies_of(const Layout& l, uint64_t b) {
    switch (l.mode) {
        case kR0:
            return {{uint32_t(b % l.n), b / l.n * 4096}};
        case kR1: {
            std::vector<std::pair<uint32_t, uint64_t>> v;
            for (uint32_t m = 0; m < l.n; ++m) v.push_back({m, b * 4096});
            return v;
        }
        case kR10: {
            const uint32_t j = uint32_t(b % l.n);
            return {{j, b / l.n * 4096}, {l.n - 1 - j, (l.total / l.n + b / l.n) * 4096}};
        }
        default: {
            const uint64_t r = b / l.k;
            const uint32_t p = l.n - 1 - uint32_t(r % l.n);
            return {{((l.mode == kR5 ? p + 1 : p + 2) + uint32_t(b % l.k)) % l.n, r * 4096}};
        }
    }
}

class VdEngineHost {
  public:
    VdEngineHost() = default;
    // A host whose machine the caller edits (larger controllers, say).
    explicit VdEngineHost(const test::DriveHost::MachineEdit& edit) : host_(edit) {}
    VdEngineHost(const VdEngineHost&) = delete;
    VdEngineHost& operator=(const VdEngineHost&) = delete;
    ~VdEngineHost() {
        stop_engine();
        if (vd_ != nullptr) vd_->stop();
        group_.reset();
        for (auto& d : drives_) d->unmap_doorbell();
        drives_.clear();
        dma_.reset();
        gpu_.reset();
        sim::cuda::reset_for_tests();
    }

    // The simulated GPU and its DMA space, with the IPC page and the queue table cleared.
    void open_device() {
        sim::cuda::reset_for_tests();
        if (gpu_edit_) {
            sim::cuda::GpuDescription d = sim::cuda::gpu_description();
            gpu_edit_(d);
            sim::cuda::set_gpu_description(d);
        }
        gpu_ = GPUDevice::create(host_.kernel, 0);
        ASSERT_TRUE(gpu_) << host_.log.text();
        dma_ = DMASpace::create(host_.kernel, gpu_);
        ASSERT_TRUE(dma_) << host_.log.text();
        ipc_ = dma_->ipc();
        ipc_page_reset(ipc_);
        nvme_qp_table_reset();
    }

    // Group 0 of the first n NVMe controllers over `total` blocks, started with the members
    // in the `missing` mask gone.
    void make_group(uint16_t mode, uint32_t n, uint64_t total, uint32_t missing) {
        for (uint32_t i = 0; i < n; ++i) {
            auto d = LumraPhysicalDrive::create(
                host_.kernel, dma_, gpu_, nullptr, ipc_,
                test::DriveHost::record(int32_t(i), test::nvme_nqn(int(i)), kPdtNvmePci));
            ASSERT_TRUE(d && d->instance >= 0) << host_.log.text();
            d->assign_to_dg(0, false);
            drives_.push_back(d);
        }
        layout_ = Layout{mode, n, data_count(mode, n), total};
        group_ = LumraDriveGroup::create(0, mode, total, drives_, ipc_, host_.kernel,
                                         luapi::DGF_SKIP_HEAD_STRIPE, 42, ~0ull,
                                         luapi::DGIT_FORCE_CLEAN, luapi::RBS_HIGH);
        ASSERT_TRUE(group_) << host_.log.text();
        for (uint32_t m = 0; m < n; ++m)
            if (missing >> m & 1u) drives_[m]->update_state(-1);
        ASSERT_EQ(group_->start(dma_), 0) << host_.log.text();
    }

    // The present members reset with new queue pairs (into changes; nrq lowered to the fewest
    // queues of a member) and the group's slots staged and made active, as one GPU-thread
    // cycle does before a launch.
    void reset_members(uint32_t missing, QueuePairChanges& changes, uint32_t& nrq) {
        for (uint32_t m = 0; m < drives_.size(); ++m) {
            if (missing >> m & 1u) continue;
            auto& d = drives_[m];
            d->disable();
            d->map_doorbell();
            d->reset();
            d->reset_qps(changes);
            nrq = std::min(nrq, d->nrq);
        }
        ASSERT_EQ(group_->reset(), 0);
        group_->setup_qps(*dma_, changes);
        group_->prepare_launch();
        std::memcpy(ipc_->active, ipc_->staged, sizeof ipc_->active);
    }

    // VD 0 over `blocks` blocks after the group's reserved head, started and resumed.
    void make_vd(uint64_t blocks) {
        luapi::VirtualDriveConfig r;
        r.set_vd_id(0);
        r.set_block_offset(group_->used_blocks);
        r.set_block_num(blocks);
        r.set_nqn("nqn.2026-01.org.example.lumra:SER0001A1B2C3D4E5F60718");
        r.set_model("SER0001");
        r.set_serial("A1B2C3D4E5F60718");
        r.set_fw_rev("0.01");
        vd_offset_ = group_->used_blocks;
        vd_ = group_->create_vd(r);
        ASSERT_NE(vd_, nullptr) << host_.log.text();
        ASSERT_EQ(vd_->start(), 0) << host_.log.text();
        ASSERT_EQ(vd_->resume(), 0) << host_.log.text();
        vd_->refresh_device_path();
    }

    // A group of the first n NVMe controllers, prepared and launched as the GPU thread does,
    // with one VD over `vd_blocks` blocks after the reserved head.
    void bring_up(uint16_t mode, uint32_t n, uint64_t total, uint32_t missing, uint64_t vd_blocks) {
        open_device();
        if (::testing::Test::HasFatalFailure()) return;
        make_group(mode, n, total, missing);
        if (::testing::Test::HasFatalFailure()) return;
        QueuePairChanges changes;
        uint32_t nrq = 65;
        reset_members(missing, changes, nrq);
        if (::testing::Test::HasFatalFailure()) return;
        ipc_->running_version = ipc_->requested_version;
        ASSERT_EQ(upload_nvme_qps(changes.take()), 0);
        ASSERT_EQ(cudaMemcpyToSymbol(dma_pool, &dma_->dma_pool(), sizeof(LUMRA_DMA_Pool)),
                  cudaSuccess);
        ASSERT_EQ(cudaMemcpyToSymbol(addr_offs, dma_->addr_offs().data(), 4096), cudaSuccess);
        ASSERT_EQ(lumra_launch(init_after_upload, 4, 512, 0, nullptr), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

        const int cpu_nr = std::min(lumra_os_get_cpu_nr(host_.kernel), 128);
        ASSERT_GE(cpu_nr, 1);
        ASSERT_EQ(cudaStreamCreateWithFlags(&s1_, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&s2_, cudaStreamNonBlocking), cudaSuccess);
        auto* page = dma_->ipc_page().gpu<IPCPage>();
        ASSERT_EQ(lumra_launch(prologue_ipc, 4, 512, 0, s1_, page, cpu_nr), cudaSuccess);
        ASSERT_EQ(lumra_launch(prologue_grid, 1, 1, 0, s1_, int(nrq), 4), cudaSuccess);
        ASSERT_EQ(lumra_launch(prologue_common, 4, 512, 0, s1_), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s1_), cudaSuccess);
        ASSERT_EQ(
            lumra_launch(gpu_nvme_main, 4, kPrimaryThreads, kPrimarySharedBytes, s1_, int(nrq)),
            cudaSuccess);
        ASSERT_EQ(lumra_launch(gpu_k2, 3, kSecondaryThreads, kSecondarySharedBytes, s2_, cpu_nr),
                  cudaSuccess);
        running_ = true;

        ASSERT_EQ(group_->resume(), 0) << host_.log.text();
        make_vd(vd_blocks);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(vd_->devpath.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd_->devpath;
    }

    // The kernels launched again over the slots as they stand in the IPC page (after a test
    // edited them between runs).
    bool relaunch() {
        ipc_->running_version = ipc_->requested_version;
        if (cudaStreamCreateWithFlags(&s1_, cudaStreamNonBlocking) != cudaSuccess ||
            cudaStreamCreateWithFlags(&s2_, cudaStreamNonBlocking) != cudaSuccess)
            return false;
        const int cpu_nr = std::min(lumra_os_get_cpu_nr(host_.kernel), 128);
        auto* page = dma_->ipc_page().gpu<IPCPage>();
        uint32_t nrq = 65;
        for (const auto& d : drives_)
            if (d->nrq > 0) nrq = std::min(nrq, d->nrq);
        const bool ok = lumra_launch(prologue_ipc, 4, 512, 0, s1_, page, cpu_nr) == cudaSuccess &&
                        lumra_launch(prologue_grid, 1, 1, 0, s1_, int(nrq), 4) == cudaSuccess &&
                        lumra_launch(prologue_common, 4, 512, 0, s1_) == cudaSuccess &&
                        cudaStreamSynchronize(s1_) == cudaSuccess &&
                        lumra_launch(gpu_nvme_main, 4, kPrimaryThreads, kPrimarySharedBytes, s1_,
                                     int(nrq)) == cudaSuccess &&
                        lumra_launch(gpu_k2, 3, kSecondaryThreads, kSecondarySharedBytes, s2_,
                                     cpu_nr) == cudaSuccess;
        running_ = ok;
        return ok;
    }

    // What the run loop does for drives that hold pages of a command past its time-out: their
    // controllers disabled through the driver, then the pages released to the kernels.
    std::uint32_t release_held() {
        const std::uint32_t held = __atomic_load_n(&ipc_->held_insts, __ATOMIC_ACQUIRE) &
                                   ~__atomic_load_n(&ipc_->released_insts, __ATOMIC_ACQUIRE);
        for (std::uint32_t i = 0; i < std::uint32_t(kDriveSlots); ++i) {
            if ((held >> i & 1u) != 0) {
                EXPECT_EQ(lumra_os_pci_nvme_ctrler_disable(host_.kernel, i), 0) << i;
            }
        }
        __atomic_or_fetch(&ipc_->released_insts, held, __ATOMIC_RELEASE);
        sim::cuda::notify_device();
        return held;
    }

    void stop_engine() {
        if (!running_) return;
        __atomic_store_n(&ipc_->requested_version, ipc_->requested_version + 1, __ATOMIC_RELEASE);
        sim::cuda::notify_device();
        EXPECT_EQ(cudaStreamSynchronize(s1_), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(s2_), cudaSuccess);
        cudaStreamDestroy(s1_);
        cudaStreamDestroy(s2_);
        running_ = false;
    }

    Bytes backing(uint32_t member, uint64_t offset, size_t len) {
        Bytes b(len, 0);
        const int fd = ::open(
            host_.host_.path("disks/nvme" + std::to_string(member) + "n1.img").c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, b.data(), len, off_t(offset)), ssize_t(len));
        ::close(fd);
        return b;
    }

    // Every block of the VD and, for the striped modes, every parity block of its rows as
    // the members' files hold them.
    void check_backing(const Bytes& shadow, uint32_t missing) {
        const uint64_t vd_blocks = shadow.size() / 4096;
        for (uint64_t v = 0; v < vd_blocks; ++v)
            for (auto [m, off] : copies_of(layout_, vd_offset_ + v)) {
                if (missing >> m & 1u) continue;
                ASSERT_EQ(backing(m, off, 4096), Bytes(shadow.begin() + long(v * 4096),
                                                       shadow.begin() + long(v * 4096 + 4096)))
                    << "VD block " << v << " on member " << m;
            }
        if (layout_.mode != kR5 && layout_.mode != kR6) return;
        const uint64_t r0 = vd_offset_ / layout_.k, r1 = (vd_offset_ + vd_blocks - 1) / layout_.k;
        for (uint64_t r = r0; r <= r1; ++r) {
            std::vector<Bytes> data(layout_.k, Bytes(4096, 0));
            for (uint32_t j = 0; j < layout_.k; ++j) {
                const uint64_t b = r * layout_.k + j;
                if (b >= vd_offset_ && b < vd_offset_ + vd_blocks)
                    std::memcpy(data[j].data(), shadow.data() + (b - vd_offset_) * 4096, 4096);
                else
                    data[j] = Bytes(
                        4096, 0);  // the reserved head: never written, zero after a clean create
            }
            Bytes p(4096), q(4096);
            std::vector<void*> v;
            for (auto& d : data) v.push_back(d.data());
            v.push_back(p.data());
            v.push_back(q.data());
            if (layout_.mode == kR6)
                ASSERT_EQ(pq_gen_base(int(layout_.k + 2), 4096, v.data()), 0);
            else
                ASSERT_EQ(xor_gen_base(int(layout_.k + 1), 4096, v.data()), 0);
            const uint32_t pm = layout_.n - 1 - uint32_t(r % layout_.n);
            if (!(missing >> pm & 1u)) {
                ASSERT_EQ(backing(pm, r * 4096, 4096), p) << "P of row " << r;
            }
            if (layout_.mode == kR6 && !(missing >> ((pm + 1) % layout_.n) & 1u)) {
                ASSERT_EQ(backing((pm + 1) % layout_.n, r * 4096, 4096), q) << "Q of row " << r;
            }
        }
    }

    // Random writes and reads through the VD's disk, then the whole VD read back; returns what
    // the VD holds (empty after a failure).
    Bytes exercise(uint32_t missing, uint64_t vd_blocks, uint32_t seed) {
        Bytes out;
        exercise_into(missing, vd_blocks, seed, out);
        return out;
    }
    void exercise_into(uint32_t missing, uint64_t vd_blocks, uint32_t seed, Bytes& out) {
        std::mt19937 rng(seed);
        Bytes shadow(vd_blocks * 4096, 0);
        // A VD of a cleanly created group reads zeros; start from a known image.
        ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, shadow.data(), 0, shadow.size(), false), 0);
        for (int op = 0; op < 24; ++op) {
            const uint64_t blocks = 1 + rng() % 40;
            const uint64_t at = rng() % (vd_blocks - blocks + 1);
            Bytes data(blocks * 4096);
            if (op % 3 != 2) {
                for (auto& x : data) x = uint8_t(rng());
                ASSERT_EQ(
                    lumra_os_disk_rw(vd_->devpath, data.data(), at * 4096, data.size(), false), 0)
                    << op;
                std::memcpy(shadow.data() + at * 4096, data.data(), data.size());
            } else {
                ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, data.data(), at * 4096, data.size(), true),
                          0)
                    << op;
                ASSERT_EQ(std::memcmp(data.data(), shadow.data() + at * 4096, data.size()), 0)
                    << op;
            }
        }
        Bytes all(shadow.size());
        ASSERT_EQ(lumra_os_disk_rw(vd_->devpath, all.data(), 0, all.size(), true), 0);
        EXPECT_TRUE(all == shadow);
        check_backing(shadow, missing);
        out = std::move(shadow);
    }

    test::DriveHost host_;
    // Changes the simulated GPU's description when the device is opened (a smaller GPU, say).
    std::function<void(sim::cuda::GpuDescription&)> gpu_edit_;
    std::shared_ptr<GPUDevice> gpu_;
    std::shared_ptr<DMASpace> dma_;
    IPCPage* ipc_ = nullptr;
    std::vector<std::shared_ptr<LumraPhysicalDrive>> drives_;
    std::shared_ptr<LumraDriveGroup> group_;
    LumraVirtualDrive* vd_ = nullptr;
    Layout layout_{};
    uint64_t vd_offset_ = 0;
    cudaStream_t s1_ = nullptr, s2_ = nullptr;
    bool running_ = false;
};

}  // namespace lumra::vd_engine
