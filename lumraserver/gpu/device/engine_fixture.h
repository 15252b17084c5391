// The kernels alone on the SIMT executor: a synthetic IPC page, group queues, DMA pools and
// member drives served by a small NVMe responder in the test, all in one registered arena
// whose device address is its host address (so physical addresses are host pointers here).
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <simt/control.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine_state.h"
#include "gpu_queue.h"
#include "lumrasim/clock.h"
#include "lumrasim/testing.h"

namespace lumra::engine_test {

using Bytes = std::vector<std::uint8_t>;

template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return cond();
}

template <class... Params>
cudaError_t launch(void (*kernel)(Params...), unsigned grid, unsigned block, std::size_t shmem,
                   cudaStream_t stream, std::type_identity_t<Params>... args) {
    void* argv[sizeof...(Params) + 1] = {static_cast<void*>(&args)..., nullptr};
    return cudaLaunchKernel(reinterpret_cast<const void*>(kernel), dim3(grid), dim3(block), argv,
                            shmem, stream);
}

template <class T>
T load(const T* p) {
    return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_acquire);
}
template <class T>
void store(T* p, T v) {
    std::atomic_ref<T>(*p).store(v, std::memory_order_release);
}

// Registered memory handed out page by page.
class Arena {
  public:
    explicit Arena(std::size_t bytes) : bytes_(bytes) {
        base_ =
            static_cast<std::uint8_t*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(cudaHostRegister(base_, bytes, 3), cudaSuccess);
        void* dev = nullptr;
        EXPECT_EQ(cudaHostGetDevicePointer(&dev, base_, 0), cudaSuccess);
        EXPECT_EQ(dev, static_cast<void*>(base_))
            << "the fixture needs device address == host address";
    }
    ~Arena() {
        cudaHostUnregister(base_);
        munmap(base_, bytes_);
    }
    std::uint8_t* take(std::size_t bytes, std::size_t align = 4096) {
        used_ = (used_ + align - 1) / align * align;
        std::uint8_t* p = base_ + used_;
        used_ += bytes;
        EXPECT_LE(used_, bytes_);
        return p;
    }
    static std::uint64_t phys(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

  private:
    std::size_t bytes_;
    std::uint8_t* base_ = nullptr;
    std::size_t used_ = 0;
};

// A member drive: 512-byte LBAs in memory, queue pairs 1..Q in the arena, doorbells in one
// RAM page (SQ tail of q at 8q, CQ head at 8q + 4). Faults: silence (takes commands, never
// answers), a status for the next commands, and commands held (taken and answered only when
// released, after the ones behind them; with `late_run` they move their data only then, and with
// `release_on_next` they are released just before the drive runs its next command), and
// unreadable 4 KiB blocks (a read that touches one is
// answered with a media error; a write over one maps it to good media again); a CID that comes
// again on a queue while its holder is still unanswered is counted. A discarding drive keeps no
// media: it reads zeros and drops what it is written, so that it can be as large as a long pass
// needs without the memory.
struct Drive {
    std::uint32_t inst = 0;
    Bytes media;
    std::uint64_t discard_sectors = 0;  // a discarding drive's size
    struct Queue {
        std::uint8_t* sq = nullptr;
        std::uint8_t* cq = nullptr;
        std::uint32_t head = 0, cq_tail = 0, phase = 1;
    };
    std::vector<Queue> queues;  // index = qid
    std::uint8_t* bells = nullptr;
    std::atomic<bool> silent{false};
    std::atomic<int> fail_next{0};
    std::atomic<std::uint16_t> fail_status{0};
    std::atomic<bool> no_write_zeroes{false};  // answers Write Zeroes with Invalid Opcode
    std::atomic<std::uint64_t> writes{0}, reads{0}, flushes{0}, zeroes{0};
    // Dataset Management deallocations: commands, and ranges (deallocated blocks read zeros).
    std::atomic<std::uint64_t> dsm_cmds{0}, dsm_ranges{0};
    std::atomic<std::uint64_t> answered{0};  // completions posted
    std::atomic<int> hold_next{0};
    std::atomic<bool> release_held{false};
    std::atomic<int> held_count{0};
    std::atomic<int> cids_reused{0};
    std::atomic<bool> late_run{false};
    std::atomic<bool> release_on_next{false};
    std::atomic<bool> disabled{false};  // its controller was disabled: it moves nothing more
    struct Held {
        int qid;
        std::uint16_t cid;
        std::uint32_t sqe[16];
    };
    std::vector<Held> held;                      // by the responder only
    std::atomic<std::uint64_t> writes_below{0};  // write commands that start below `watch_below`
    std::uint64_t watch_below = 0;               // an LBA; set before the run
    std::uint32_t entries = 512;
    std::mutex bad_mu;
    std::set<std::uint64_t> bad_blocks;  // member 4 KiB blocks (LBA / 8)
    std::atomic<std::uint64_t> bad_reads{0};

    void make_unreadable(std::uint64_t block) {
        std::lock_guard lock(bad_mu);
        bad_blocks.insert(block);
    }
    std::size_t unreadable_count() {
        std::lock_guard lock(bad_mu);
        return bad_blocks.size();
    }
};

class EngineRig {
  public:
    static constexpr int kQids = 8;   // I/O queues per member (nrq = kQids - 1 ... 7)
    static constexpr int kCpuNr = 2;  // group queues 1..2
    static constexpr std::uint32_t kKernPages = 2048, kGpuPages = 2048;

    EngineRig() : arena_(std::size_t(160) << 20) {
        ipc_ = reinterpret_cast<IPCPage*>(arena_.take(4096));
        std::memset(ipc_, 0, 4096);
        ipc_->requested_version = ipc_->running_version = 1;
        for (int g = 0; g < kMaxDriveGroups; ++g) {
            rebuilding_ = -1;
            bells_[g] = arena_.take(4096);
            std::memset(bells_[g], 0, 4096);
            for (int q = 1; q <= kCpuNr; ++q) {
                gsq_[g][q] = arena_.take(65536);
                gcq_[g][q] = arena_.take(16384);
                std::memset(gsq_[g][q], 0, 65536);
                std::memset(gcq_[g][q], 0, 16384);
            }
        }
        kern_ = arena_.take(std::size_t(kKernPages) * 4096);
        gpu_ = arena_.take(std::size_t(kGpuPages) * 4096);
        std::memset(&pool_, 0, sizeof pool_);
        pool_.node_nr = 1;
        pool_.kern_pgnr = kKernPages;
        pool_.gpu_pgnr = kGpuPages;
        pool_.kern_pages_outside = kKernPages - 1;
        pool_.gpu_pages_outside = kGpuPages - 1;
        pool_.kern_pool[0] = pool_.kern_ptbl[0] = Arena::phys(kern_);
        pool_.gpu_pool[0] = pool_.gpu_ptbl[0] = Arena::phys(gpu_);
        for (auto& o : offs_) o = -1;
        offs_[0] = offs_[128] = offs_[256] = offs_[384] = 0;
        qps_.assign(kQueuePairCount, NVMeQueuePair{});
        std::memset(qps_.data(), 0xFF, qps_.size() * sizeof(NVMeQueuePair));
        for (int g = 0; g < kMaxDriveGroups; ++g)
            for (int q = 1; q <= kCpuNr; ++q) {
                NVMeQueuePair& e = qps_[group_qp_index(g, q)];
                fill_qp(e, gsq_[g][q], gcq_[g][q], bells_[g] + 8 * q, bells_[g] + 8 * q + 4, q);
            }
        ring_ = arena_.take(65536);
        std::memset(ring_, 0, 65536);
        EXPECT_EQ(cudaStreamCreateWithFlags(&s1_, cudaStreamNonBlocking), cudaSuccess);
        EXPECT_EQ(cudaStreamCreateWithFlags(&s2_, cudaStreamNonBlocking), cudaSuccess);
        EXPECT_EQ(cudaMemcpyToSymbol(dma_pool, &pool_, sizeof pool_), cudaSuccess);
        EXPECT_EQ(cudaMemcpyToSymbol(addr_offs, offs_, sizeof offs_), cudaSuccess);
        EXPECT_EQ(launch(init_after_upload, 4, 512, 0, nullptr), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }

    ~EngineRig() {
        stop();
        responder_stop_ = true;
        if (responder_.joinable()) responder_.join();
        {
            // The prompt drives answer no more: a lane of a launch that failed may still ring
            // their doorbells after the stop.
            std::lock_guard lock(drives_mu_);
            prompt_closed_ = true;
        }
        cudaStreamDestroy(s1_);
        cudaStreamDestroy(s2_);
        for (std::uint8_t* page : prompt_bells_) {
            cudaHostUnregister(page);
            munmap(page, 4096);
        }
        if (!prompt_bells_.empty()) lumra::sim::cuda::set_host_range_resolver(nullptr);
    }

    static void fill_qp(NVMeQueuePair& e, std::uint8_t* sq, std::uint8_t* cq, std::uint8_t* sq_db,
                        std::uint8_t* cq_db, int qid) {
        std::memset(&e, 0, sizeof e);
        e.sq_phys = e.sq_gpu = e.sq_host = Arena::phys(sq);
        e.cq_phys = e.cq_gpu = e.cq_host = Arena::phys(cq);
        e.sq_db_gpu = e.sq_db_host = Arena::phys(sq_db);
        e.cq_db_gpu = e.cq_db_host = Arena::phys(cq_db);
        e.qid = std::uint16_t(qid);
        e.cq_phase = 1;
    }

    // A member drive of `sectors` 512-byte sectors at instance `inst`.
    Drive& add_drive(std::uint32_t inst, std::uint64_t sectors) {
        return make_drive(inst, sectors, arena_.take(4096));
    }

    // A drive that answers every command within the doorbell store that announces it, on the
    // kernels' own thread: its answers are there when the kernels first look for them, as from
    // a controller faster than the kernels poll. Its doorbells are a device register window of
    // their own; with `discard` it keeps no media.
    Drive& add_prompt_drive(std::uint32_t inst, std::uint64_t sectors, bool discard) {
        void* page =
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(page, MAP_FAILED);
        std::uint8_t* bells = static_cast<std::uint8_t*>(page);
        Drive& d = make_drive(inst, discard ? 0 : sectors, bells);
        if (discard) d.discard_sectors = sectors;
        if (prompt_bells_.empty())
            lumra::sim::cuda::set_host_range_resolver([this](const void* host, std::size_t) {
                lumra::sim::cuda::HostRange r;
                std::lock_guard lock(drives_mu_);
                for (auto& x : drives_) {
                    if (x->bells != host) continue;
                    Drive* drive = x.get();
                    r.owned = true;
                    r.io_memory = true;
                    r.on_device_store = [this, drive](std::size_t offset) {
                        // SQ tail doorbells only (CQ heads lie at 8q + 4).
                        const std::size_t qid = offset / 8;
                        if (offset % 8 != 0 || qid < 1 || qid > std::size_t(kQids)) return;
                        std::lock_guard serving(drives_mu_);
                        if (!prompt_closed_) serve(*drive, int(qid));
                    };
                }
                return r;
            });
        prompt_bells_.push_back(bells);
        EXPECT_EQ(cudaHostRegister(
                      bells, 4096,
                      cudaHostRegisterPortable | cudaHostRegisterMapped | cudaHostRegisterIoMemory),
                  cudaSuccess);
        return d;
    }

    // Active slot of group dg; members in order with their instances and states.
    struct MemberSpec {
        std::uint32_t inst;
        std::uint8_t state;
    };
    void set_group(int dg, std::uint16_t mode, std::uint64_t total_blocks,
                   const std::vector<MemberSpec>& members, std::uint16_t state = 2,
                   std::uint64_t position = ~0ull) {
        DGLaunchSlot& s = ipc_->active[dg];
        std::memset(&s, 0, sizeof s);
        s.mode = mode;
        s.state = state;
        s.member_nr = std::uint8_t(members.size());
        s.total_blocks = total_blocks;
        s.position = position;
        s.rebuild_speed = 16;
        for (std::size_t m = 0; m < members.size(); ++m) {
            s.members[m].instance = std::uint8_t(members[m].inst);
            s.members[m].state = members[m].state;
            s.members[m].type_flags = 1;
            s.members[m].shift_qlen = std::uint8_t(9 << 4 | 9);
            ipc_->pd_state[members[m].inst] = members[m].state;
        }
    }

    // Group 0 of `mode` over `n` new drives at instances 0..n-1 of `sectors` sectors each,
    // every member ONLINE.
    struct Group {
        std::vector<Drive*> drives;
        std::vector<MemberSpec> members;  // in order
    };
    Group add_group(std::uint16_t mode, std::uint32_t n, std::uint64_t total_blocks,
                    std::uint64_t sectors, std::uint16_t state = 2) {
        Group g;
        for (std::uint32_t m = 0; m < n; ++m) {
            g.drives.push_back(&add_drive(m, sectors));
            g.members.push_back({m, 1});
        }
        set_group(0, mode, total_blocks, g.members, state);
        return g;
    }

    // Writes blocks 0..`blocks`-1 of group 0 through the kernels, 16 at a time, `data(b)` being
    // the 16 blocks from b: the queues uploaded, the kernels started, and stopped at the end.
    template <class Data>
    void fill(std::uint64_t blocks, Data data) {
        upload_queues();
        start();
        for (std::uint64_t b = 0; b < blocks; b += 16) {
            Bytes run = data(b);
            ASSERT_EQ(io(0, 0x01, b, 16, run.data()), 0) << "block " << b;
        }
        stop();
    }

    // Uploads the queue table (positions as the host would re-create them) and runs.
    void upload_queues() {
        ASSERT_EQ(cudaMemcpyToSymbol(nvme_qps, qps_.data(), qps_.size() * sizeof(NVMeQueuePair)),
                  cudaSuccess);
    }

    void start(int primary_blocks = 1, bool with_ring = true) {
        if (!responder_.joinable()) responder_ = std::thread([this] { respond(); });
        if (with_ring) {
            char* ring = reinterpret_cast<char*>(ring_);
            std::uint32_t len = 65536;
            unsigned long long ptr = reinterpret_cast<unsigned long long>(ring_);
            ASSERT_EQ(cudaMemcpyToSymbol(globalPrintfBuffer, &ring, 8), cudaSuccess);
            ASSERT_EQ(cudaMemcpyToSymbol(printfBufferLength, &len, 4), cudaSuccess);
            ASSERT_EQ(cudaMemcpyToSymbol(printfBufferPtr, &ptr, 8), cudaSuccess);
        }
        store(&ipc_->running_version, load(&ipc_->requested_version));
        ASSERT_EQ(launch(prologue_ipc, 4, 512, 0, s1_, ipc_, kCpuNr), cudaSuccess);
        ASSERT_EQ(launch(prologue_grid, 1, 1, 0, s1_, kQids - 1, primary_blocks), cudaSuccess);
        ASSERT_EQ(launch(prologue_common, 4, 512, 0, s1_), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s1_), cudaSuccess);
        if (lock_ticket_preset_ != 0) {
            // As if the run had drawn that many row-lock tickets already.
            const auto ticket = decltype(dev::EngineRun::lock_ticket)(lock_ticket_preset_);
            ASSERT_EQ(cudaMemcpyToSymbol(g_run, &ticket, sizeof ticket,
                                         offsetof(dev::EngineRun, lock_ticket)),
                      cudaSuccess);
            lock_ticket_preset_ = 0;
        }
        if (scratch_pages_preset_ != 0) {
            // Each I/O warp uses the first pages of its share only, as with a smaller pool.
            std::uint32_t carved = 0;
            ASSERT_EQ(cudaMemcpyFromSymbol(&carved, g_run, sizeof carved,
                                           offsetof(dev::EngineRun, scratch_pages)),
                      cudaSuccess);
            ASSERT_LE(scratch_pages_preset_, carved);
            ASSERT_EQ(cudaMemcpyToSymbol(g_run, &scratch_pages_preset_, sizeof carved,
                                         offsetof(dev::EngineRun, scratch_pages)),
                      cudaSuccess);
            scratch_pages_preset_ = 0;
        }
        ASSERT_EQ(launch(gpu_nvme_main, unsigned(primary_blocks), kPrimaryThreads,
                         kPrimarySharedBytes, s1_, kQids - 1),
                  cudaSuccess);
        ASSERT_EQ(launch(gpu_k2, 3, kSecondaryThreads, kSecondarySharedBytes, s2_, kCpuNr),
                  cudaSuccess);
        running_ = true;
    }

    // The next run starts with its row-lock ticket counter at `ticket`.
    void preset_lock_ticket(unsigned long long ticket) { lock_ticket_preset_ = ticket; }
    // The I/O warps of the next run have `pages` scratch pages each (at most what they have).
    void preset_scratch_pages(std::uint32_t pages) { scratch_pages_preset_ = pages; }
    // Times a row-lock acquisition of the run waited for an overlapping holder.
    static std::uint32_t lock_waits() { return load(&g_run.lock_waits); }
    // Check chunks of the run whose repairs waited for the host to take the last batch.
    static std::uint32_t cc_deferrals() { return load(&g_run.cc_deferrals); }

    // Raises the requested version and waits until both grids have ended.
    void stop() {
        if (!running_) return;
        store(&ipc_->requested_version, load(&ipc_->requested_version) + 1);
        lumra::sim::cuda::notify_device();
        EXPECT_EQ(cudaStreamSynchronize(s1_), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(s2_), cudaSuccess);
        running_ = false;
    }
    bool grids_done() {
        return cudaStreamQuery(s1_) == cudaSuccess && cudaStreamQuery(s2_) == cudaSuccess;
    }
    // Both grids have ended, a failed launch too.
    bool grids_ended() {
        return cudaStreamQuery(s1_) != cudaErrorNotReady &&
               cudaStreamQuery(s2_) != cudaErrorNotReady;
    }
    // What the host does for the drives that hold pages of a command past its time-out: their
    // controllers are disabled (here: they fall silent for good and drop what they hold), then
    // the kernels may hand the pages back. Returns the instances released.
    std::uint32_t release_held() {
        const std::uint32_t held = load(&ipc_->held_insts) & ~load(&ipc_->released_insts);
        {
            std::lock_guard lock(drives_mu_);
            for (auto& d : drives_)
                if ((held >> d->inst & 1u) != 0) d->disabled = true;
        }
        store(&ipc_->released_insts, load(&ipc_->released_insts) | held);
        lumra::sim::cuda::notify_device();
        return held;
    }

    // Group side, as the driver does it: data in kernel-pool pages, PRP list beyond two.
    struct Posted {
        int dg, q;
        std::uint16_t cid;
        std::vector<std::uint8_t*> pages;
        std::uint8_t opcode;
    };
    Posted post(int dg, int q, std::uint8_t opcode, std::uint64_t slba, std::uint32_t blocks,
                const std::uint8_t* data) {
        Posted p{dg, q, next_cid_++, {}, opcode};
        const bool moves = opcode == 0x01 || opcode == 0x02;
        std::uint32_t sqe[16] = {};
        if (moves) {
            for (std::uint32_t i = 0; i < blocks; ++i) {
                p.pages.push_back(kern_page());
                if (opcode == 0x01) std::memcpy(p.pages.back(), data + 4096ull * i, 4096);
            }
            sqe[6] = std::uint32_t(Arena::phys(p.pages[0]));
            sqe[7] = std::uint32_t(Arena::phys(p.pages[0]) >> 32);
            std::uint64_t prp2 = blocks == 2 ? Arena::phys(p.pages[1]) : 0;
            if (blocks > 2) {
                std::uint8_t* list = kern_page();
                for (std::uint32_t i = 1; i < blocks; ++i) {
                    const std::uint64_t a = Arena::phys(p.pages[i]);
                    std::memcpy(list + 8 * (i - 1), &a, 8);
                }
                prp2 = Arena::phys(list);
            }
            sqe[8] = std::uint32_t(prp2);
            sqe[9] = std::uint32_t(prp2 >> 32);
        }
        sqe[0] = opcode | std::uint32_t(p.cid) << 16;
        sqe[1] = 1;
        if (opcode != 0x00) {
            sqe[10] = std::uint32_t(slba);
            sqe[11] = std::uint32_t(slba >> 32);
            sqe[12] = (blocks - 1) & 0xFFFF;
        }
        submit(dg, q, sqe);
        return p;
    }

    // Puts the command into group queue (dg, q), rings its doorbell and wakes the device.
    void submit(int dg, int q, const std::uint32_t* sqe) {
        std::uint32_t& tail = sq_tail_[dg][q];
        std::memcpy(gsq_[dg][q] + 64ull * tail, sqe, 64);
        tail = (tail + 1) % 1024;
        store(reinterpret_cast<std::uint32_t*>(bells_[dg] + 8 * q), tail);
        store(&ipc_->work_pending, std::uint64_t(1));
        lumra::sim::cuda::notify_device();
    }

    // The driver's pages go to the next command posted (as after every completion).
    void reuse_pages() { reset_kern_pages(); }

    // Waits for the next completion of group queue (dg, q); returns its status (or -1).
    int reap(int dg, int q, std::uint16_t* cid = nullptr,
             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::uint32_t& head = cq_head_[dg][q];
        std::uint32_t& phase = cq_phase_[dg][q];
        const std::uint32_t* e = reinterpret_cast<const std::uint32_t*>(gcq_[dg][q] + 16ull * head);
        if (!eventually([&] { return ((load(&e[3]) >> 16) & 1u) == phase; }, limit)) return -1;
        const std::uint32_t dw3 = load(&e[3]);
        last_sqhd_ = e[2] & 0xFFFF;
        last_sqid_ = e[2] >> 16;
        if (cid) *cid = std::uint16_t(dw3);
        if (++head == 1024) head = 0, phase ^= 1u;
        store(reinterpret_cast<std::uint32_t*>(bells_[dg] + 8 * q + 4), head);
        lumra::sim::cuda::notify_device();
        return int(dw3 >> 17);
    }

    // Whether the next completion of group queue (dg, q) is there (it is not taken).
    bool completion_waiting(int dg, int q) {
        const std::uint32_t* e =
            reinterpret_cast<const std::uint32_t*>(gcq_[dg][q] + 16ull * cq_head_[dg][q]);
        return ((load(&e[3]) >> 16) & 1u) == cq_phase_[dg][q];
    }

    // A Dataset Management command with the attributes `cdw11` over (slba, blocks) ranges.
    int dsm(int dg, const std::vector<std::pair<std::uint64_t, std::uint32_t>>& ranges,
            std::uint32_t cdw11 = 4, int q = 1) {
        reset_kern_pages();
        const std::uint16_t cid = next_cid_++;
        std::uint8_t* page = kern_page();
        std::memset(page, 0, 4096);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            std::memcpy(page + 16 * i + 4, &ranges[i].second, 4);
            std::memcpy(page + 16 * i + 8, &ranges[i].first, 8);
        }
        std::uint32_t sqe[16] = {};
        sqe[0] = 0x09 | std::uint32_t(cid) << 16;
        sqe[1] = 1;
        sqe[6] = std::uint32_t(Arena::phys(page));
        sqe[7] = std::uint32_t(Arena::phys(page) >> 32);
        sqe[10] = std::uint32_t(ranges.size() - 1);
        sqe[11] = cdw11;
        submit(dg, q, sqe);
        std::uint16_t got = 0;
        const int status = reap(dg, q, &got);
        EXPECT_EQ(got, cid);
        return status;
    }

    int io(int dg, std::uint8_t opcode, std::uint64_t slba, std::uint32_t blocks,
           std::uint8_t* data, int q = 1) {
        reset_kern_pages();
        Posted p = post(dg, q, opcode, slba, blocks, data);
        std::uint16_t cid = 0;
        const int status = reap(dg, q, &cid);
        EXPECT_EQ(cid, p.cid);
        if (status == 0 && opcode == 0x02)
            for (std::uint32_t i = 0; i < blocks; ++i)
                std::memcpy(data + 4096ull * i, p.pages[i], 4096);
        return status;
    }

    NVMeQueuePair device_qp(int index) {
        NVMeQueuePair e{};
        EXPECT_EQ(cudaMemcpyFromSymbol(&e, nvme_qps, sizeof e, sizeof e * std::size_t(index)),
                  cudaSuccess);
        return e;
    }

    // Waits until the kernels ring an SQ tail doorbell of `d` on any of its queues (a command
    // of theirs reached it); false when none comes.
    static bool wait_doorbell(const Drive& d) {
        return eventually([&] {
            for (int q = 1; q <= kQids; ++q)
                if (load(reinterpret_cast<const std::uint32_t*>(d.bells + 8 * q)) != 0) return true;
            return false;
        });
    }

    // Waits until `d` has posted at least `answers` completions and the kernels have taken every
    // one: their CQ head doorbells of its queues have passed them all (for fewer answers than a
    // queue's entries). `answered` alone counts completions posted, which the kernels may not
    // have looked at yet: a clock moved past the time-out in between makes them time out a
    // command that was answered.
    static bool wait_answers_taken(const Drive& d, std::uint64_t answers = 1) {
        return eventually([&] {
            std::uint64_t taken = 0;
            for (int q = 1; q <= kQids; ++q)
                taken += load(reinterpret_cast<const std::uint32_t*>(d.bells + 8 * q + 4));
            const std::uint64_t answered = d.answered;
            return answered >= answers && taken == answered;
        });
    }

    IPCPage* ipc() { return ipc_; }
    std::uint8_t* ring() { return ring_; }
    std::uint32_t last_sqhd() const { return last_sqhd_; }
    std::uint32_t last_sqid() const { return last_sqid_; }

  private:
    Drive& make_drive(std::uint32_t inst, std::uint64_t sectors, std::uint8_t* bells) {
        auto d = std::make_unique<Drive>();
        d->inst = inst;
        d->media.assign(sectors * 512, 0);
        d->queues.resize(kQids + 1);
        d->bells = bells;
        std::memset(d->bells, 0, 4096);
        for (int q = 1; q <= kQids; ++q) {
            d->queues[q].sq = arena_.take(32768);
            d->queues[q].cq = arena_.take(8192);
            std::memset(d->queues[q].sq, 0, 32768);
            std::memset(d->queues[q].cq, 0, 8192);
            fill_qp(qps_[drive_qp_index(int(inst), q)], d->queues[q].sq, d->queues[q].cq,
                    d->bells + 8 * q, d->bells + 8 * q + 4, q);
        }
        std::lock_guard lock(drives_mu_);
        drives_.push_back(std::move(d));
        return *drives_.back();
    }

    std::uint8_t* kern_page() {
        EXPECT_LT(kern_used_ + 1, kKernPages);
        return kern_ + 4096ull * (1 + kern_used_++);
    }
    void reset_kern_pages() { kern_used_ = 0; }

    // The member drives' side: fetch SQEs at every tail doorbell move, run them on the media,
    // post completions with phase and SQ head.
    void respond() {
        while (!responder_stop_) {
            bool any = false;
            {
                std::lock_guard lock(drives_mu_);
                for (auto& d : drives_)
                    for (int q = 1; q <= kQids; ++q) any |= serve(*d, q);
            }
            if (any)
                lumra::sim::cuda::notify_device();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    bool serve(Drive& d, int qid) {
        if (d.disabled) {
            d.held.clear();
            d.held_count = 0;
            return false;
        }
        Drive::Queue& q = d.queues[qid];
        const std::uint32_t tail = load(reinterpret_cast<std::uint32_t*>(d.bells + 8 * qid));
        bool any = false;
        auto answer = [&](int on, std::uint16_t cid, std::uint16_t status) {
            Drive::Queue& a = d.queues[on];
            std::uint32_t* e = reinterpret_cast<std::uint32_t*>(a.cq + 16ull * a.cq_tail);
            e[0] = e[1] = 0;
            e[2] = a.head | std::uint32_t(on) << 16;
            store(&e[3], cid | a.phase << 16 | std::uint32_t(status) << 17);
            ++d.answered;
            if (++a.cq_tail == d.entries) a.cq_tail = 0, a.phase ^= 1u;
            any = true;
        };
        // Late answers: run now with `late_run` (their data moves now), else never run.
        auto release = [&](bool every_queue) {
            for (auto it = d.held.begin(); it != d.held.end();) {
                if (!every_queue && it->qid != qid) {
                    ++it;
                    continue;
                }
                answer(it->qid, it->cid, d.late_run ? execute(d, it->sqe) : 0);
                it = d.held.erase(it);
                --d.held_count;
            }
        };
        if (d.release_held) release(false);
        while (q.head != tail % d.entries) {
            if (d.silent) return any;
            std::uint32_t c[16];
            std::memcpy(c, q.sq + 64ull * q.head, 64);
            q.head = (q.head + 1) % d.entries;
            const std::uint16_t cid = std::uint16_t(c[0] >> 16);
            for (const auto& h : d.held)
                if (h.qid == qid && h.cid == cid) ++d.cids_reused;
            if (d.hold_next > 0) {
                --d.hold_next;
                Drive::Held h{qid, cid, {}};
                std::memcpy(h.sqe, c, 64);
                d.held.push_back(h);
                ++d.held_count;
                continue;
            }
            if (d.release_on_next) release(true);
            answer(qid, cid, execute(d, c));
        }
        return any;
    }

    std::uint16_t execute(Drive& d, const std::uint32_t* c) {
        const std::uint8_t op = std::uint8_t(c[0]);
        const bool discard = d.discard_sectors != 0;
        const std::uint64_t media_bytes = discard ? d.discard_sectors * 512 : d.media.size();
        if (d.fail_next > 0) {
            --d.fail_next;
            return d.fail_status;
        }
        if (op == 0x00) {
            ++d.flushes;
            return 0;
        }
        if (op == 0x08) {
            const std::uint64_t first = c[10] | std::uint64_t(c[11]) << 32;
            const std::uint32_t count = (c[12] & 0xFFFF) + 1;
            if (d.no_write_zeroes) return 0x0001;
            if ((first + count) * 512 > media_bytes) return 0x0080;
            if (!discard) std::memset(d.media.data() + first * 512, 0, count * 512ull);
            ++d.zeroes;
            return 0;
        }
        const std::uint64_t prp1 = c[6] | std::uint64_t(c[7]) << 32,
                            prp2 = c[8] | std::uint64_t(c[9]) << 32;
        if (op == 0x09) {
            const std::uint32_t nr = (c[10] & 0xFF) + 1;
            if ((c[11] & 4u) == 0) return 0;
            const std::uint8_t* list = reinterpret_cast<const std::uint8_t*>(prp1);
            for (std::uint32_t i = 0; i < nr; ++i) {
                std::uint32_t nlb;
                std::uint64_t first;
                std::memcpy(&nlb, list + 16 * i + 4, 4);
                std::memcpy(&first, list + 16 * i + 8, 8);
                if ((first + nlb) * 512 > media_bytes) return 0x0080;
                if (!discard) std::memset(d.media.data() + first * 512, 0, nlb * 512ull);
            }
            ++d.dsm_cmds;
            d.dsm_ranges += nr;
            return 0;
        }
        const std::uint64_t slba = c[10] | std::uint64_t(c[11]) << 32;
        const std::uint32_t lbas = (c[12] & 0xFFFF) + 1;
        if ((lbas * 512) % 4096 != 0 || (slba + lbas) * 512 > media_bytes) return 0x0080;
        const std::uint32_t pages = lbas * 512 / 4096;
        if (op == 0x01 || op == 0x02) {
            std::lock_guard lock(d.bad_mu);
            const auto first = d.bad_blocks.lower_bound(slba / 8);
            if (first != d.bad_blocks.end() && *first < slba / 8 + pages) {
                if (op == 0x02) {
                    ++d.bad_reads;
                    return 0x0281;  // media error: unrecovered read
                }
                d.bad_blocks.erase(first, d.bad_blocks.lower_bound(slba / 8 + pages));
            }
        }
        for (std::uint32_t i = 0; i < pages; ++i) {
            std::uint64_t page = i == 0 ? prp1 : pages == 2 ? prp2 : 0;
            if (i > 0 && pages > 2)
                std::memcpy(&page, reinterpret_cast<const void*>(prp2 + 8ull * (i - 1)), 8);
            std::uint8_t* host = reinterpret_cast<std::uint8_t*>(page);
            if (discard) {
                if (op == 0x02)
                    std::memset(host, 0, 4096);
                else if (op != 0x01)
                    return 0x0001;
                continue;
            }
            std::uint8_t* media = d.media.data() + (slba * 512 + 4096ull * i);
            if (op == 0x01)
                std::memcpy(media, host, 4096);
            else if (op == 0x02)
                std::memcpy(host, media, 4096);
            else
                return 0x0001;
        }
        (op == 0x01 ? d.writes : d.reads) += 1;
        if (op == 0x01 && slba < d.watch_below) ++d.writes_below;
        return 0;
    }

    Arena arena_;
    IPCPage* ipc_ = nullptr;
    std::uint8_t* bells_[kMaxDriveGroups] = {};
    std::uint8_t* gsq_[kMaxDriveGroups][kCpuNr + 1] = {};
    std::uint8_t* gcq_[kMaxDriveGroups][kCpuNr + 1] = {};
    std::uint32_t sq_tail_[kMaxDriveGroups][kCpuNr + 1] = {};
    std::uint32_t cq_head_[kMaxDriveGroups][kCpuNr + 1] = {};
    std::uint32_t cq_phase_[kMaxDriveGroups][kCpuNr + 1] = {
        {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    std::uint16_t next_cid_ = 100;
    std::uint8_t* kern_ = nullptr;
    std::uint8_t* gpu_ = nullptr;
    std::uint8_t* ring_ = nullptr;
    std::uint32_t kern_used_ = 0;
    std::uint32_t last_sqhd_ = 0, last_sqid_ = 0;
    int rebuilding_ = -1;
    LUMRA_DMA_Pool pool_;
    std::int64_t offs_[kAddrOffsCount];
    std::vector<NVMeQueuePair> qps_;
    cudaStream_t s1_ = nullptr, s2_ = nullptr;
    bool running_ = false;
    unsigned long long lock_ticket_preset_ = 0;
    std::uint32_t scratch_pages_preset_ = 0;
    std::mutex drives_mu_;
    std::vector<std::unique_ptr<Drive>> drives_;
    std::atomic<bool> responder_stop_{false};
    std::thread responder_;
    std::vector<std::uint8_t*> prompt_bells_;  // doorbell pages of the prompt drives
    bool prompt_closed_ = false;               // guarded by drives_mu_
};

}  // namespace lumra::engine_test
