// The controller driven as hardware: SQEs and PRP lists in simulated physical memory,
// doorbell stores into BAR0, CQEs reaped by phase.
#include "lumrasim/nvme_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "lumrasim/clock.h"
#include "lumrasim/faults.h"
#include "lumrasim/nvme_health.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/owned_temp_dir.h"
#include "lumrasim/sim_phys.h"
#include "lumrasim/spin_help.h"
#include "lumrasim/testing.h"
#include "nvme_host_driver.h"

namespace lumra::sim {
namespace {

using testing::Cqe;
using testing::NvmeHostDriver;

constexpr uint64_t kBar0 = 0xF0'0000'0000;
constexpr uint64_t kNamespaceBytes = 8 << 20;

class NvmeControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        owned_dir_ = std::make_unique<OwnedTempDir>("lumra-nvme-test-");
        dir_ = owned_dir_->path();
        phys_ = std::make_unique<SimPhys>(uint64_t(1) << 30);
    }
    void TearDown() override {
        host_.reset();
        ctrl_.reset();
        phys_.reset();
        owned_dir_.reset();
    }

    NvmeModelDesc describe() {
        NvmeModelDesc d;
        d.name = "nvme0";
        d.subnqn = "nqn.2024-01.org.example.lumrasim:nvme0";
        d.sn = "SIMNVME0000000000001";
        d.mn = "SIM NVMe Disk";
        d.fr = "1.0";
        d.granted_io_queues = 4;
        d.oncs = 0x0D;
        NvmeModelNamespace ns;
        ns.bytes = kNamespaceBytes;
        ns.backing_file = dir_ + "/nvme0n1.img";
        d.namespaces.push_back(ns);
        return d;
    }

    void start(NvmeModelDesc d, bool with_io_queue = true, uint32_t io_entries = 16) {
        ctrl_ = std::make_unique<NvmeController>(std::move(d), *phys_, kBar0);
        host_ = std::make_unique<NvmeHostDriver>(*phys_, *ctrl_);
        ASSERT_TRUE(host_->enable());
        if (with_io_queue) {
            ASSERT_EQ(host_->create_io_pair(1, io_entries), 0);
        }
    }

    NvmeCommand io(uint8_t opcode, uint64_t slba, uint32_t blocks, uint64_t prp1,
                   uint64_t prp2 = 0) {
        NvmeCommand c;
        c.set_opcode_cid(opcode, host_->next_cid());
        c.dw[1] = 1;
        c.set_prp(prp1, prp2);
        c.set_slba_nlb(slba, blocks);
        return c;
    }

    std::vector<uint8_t> file_bytes(uint64_t offset, size_t n) {
        std::vector<uint8_t> out(n);
        std::ifstream f(dir_ + "/nvme0n1.img", std::ios::binary);
        f.seekg(std::streamoff(offset));
        f.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
        return out;
    }

    TempHost host_state_;  // the stand-in's state (clock, faults, trace) for the controller
    std::unique_ptr<OwnedTempDir> owned_dir_;  // the namespace's backing file
    std::string dir_;
    std::unique_ptr<SimPhys> phys_;
    std::unique_ptr<NvmeController> ctrl_;
    std::unique_ptr<NvmeHostDriver> host_;
};

TEST_F(NvmeControllerTest, AdminQueueServesIdentifyAndDisableDeletesQueues) {
    start(describe());
    EXPECT_TRUE(ctrl_->sq_info(1).exists);
    const uint64_t page = host_->alloc(4096);
    NvmeCommand id;
    id.set_opcode_cid(0x06, host_->next_cid());
    id.set_prp(page, 0);
    id.dw[10] = 1;
    auto c = host_->submit(0, id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 0);
    EXPECT_EQ(c->sqid, 0);
    const auto expected = nvme_identify_controller(ctrl_->desc());
    EXPECT_EQ(0, std::memcmp(host_->host(page), expected.data(), 4096));
    // The namespace's size in blocks covers its backing file exactly.
    id.set_opcode_cid(0x06, host_->next_cid());
    id.dw[1] = 1;
    id.dw[10] = 0;
    c = host_->submit(0, id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status, 0);
    uint64_t nsze;
    std::memcpy(&nsze, host_->host(page), 8);
    const uint8_t lbads = host_->host(page)[128 + 4 * (host_->host(page)[26] & 0xF) + 2];
    EXPECT_EQ(nsze << lbads, std::filesystem::file_size(ctrl_->desc().namespaces[0].backing_file));
    id.dw[1] = 0;

    NvmeCommand queues;
    queues.set_opcode_cid(0x09, host_->next_cid());
    queues.dw[10] = 7;
    queues.dw[11] = 64u << 16 | 64u;
    c = host_->submit(0, queues);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->dw0, 3u << 16 | 3u);

    host_->write32(kNvmeRegCc, 0);
    ASSERT_TRUE(host_->wait_for([&] { return !(host_->read32(kNvmeRegCsts) & 1); }));
    EXPECT_FALSE(ctrl_->sq_info(1).exists);
    EXPECT_FALSE(ctrl_->cq_info(0).exists);
}

TEST_F(NvmeControllerTest, QueueCreationChecksIdsSizesAndOrder) {
    start(describe(), false);
    struct Case {
        const char* what;
        uint8_t opcode;
        uint32_t cdw10, cdw11;
        uint16_t status;
    } cases[] = {
        {"qid beyond granted", 0x05, 5 | 15u << 16, 1, nvme_status::kInvalidQueueIdentifier},
        {"qid 0", 0x05, 0 | 15u << 16, 1, nvme_status::kInvalidQueueIdentifier},
        {"size beyond MQES", 0x05, 1 | 1024u << 16, 1, nvme_status::kInvalidQueueSize},
        {"not contiguous", 0x05, 1 | 15u << 16, 0, nvme_status::kInvalidField},
        {"SQ without its CQ", 0x01, 2 | 15u << 16, 1 | 2u << 16,
         nvme_status::kCompletionQueueInvalid},
        {"delete of a missing SQ", 0x00, 3, 0, nvme_status::kInvalidQueueIdentifier},
    };
    const uint64_t mem = host_->alloc(1 << 20);
    for (const auto& c : cases) {
        NvmeCommand cmd;
        cmd.set_opcode_cid(c.opcode, host_->next_cid());
        cmd.set_prp(mem, 0);
        cmd.dw[10] = c.cdw10;
        cmd.dw[11] = c.cdw11;
        auto done = host_->submit(0, cmd);
        ASSERT_TRUE(done) << c.what;
        EXPECT_EQ(done->status, c.status) << c.what;
    }
    ASSERT_EQ(host_->create_io_pair(1, 16), 0);
    NvmeCommand del_cq;
    del_cq.set_opcode_cid(0x04, host_->next_cid());
    del_cq.dw[10] = 1;
    EXPECT_EQ(host_->submit(0, del_cq)->status, nvme_status::kInvalidQueueDeletion);
}

// A transfer is written through one PRP layout and read back through plain pages; the
// backing file must hold the pattern at SLBA x 512.
TEST_F(NvmeControllerTest, PrpLayoutsMoveTheRightBytes) {
    start(describe());
    struct Case {
        const char* what;
        uint32_t bytes;
        uint32_t prp1_offset;
        bool chained_list;
    } cases[] = {
        {"one page", 4096, 0, false},
        {"two pages", 8192, 0, false},
        {"three pages through a list", 12288, 0, false},
        {"list chained over two pages", 16384, 0, true},
        {"offset first page", 4096, 512, false},
    };
    uint64_t slba = 0;
    for (const auto& c : cases) {
        const uint32_t pages = (c.prp1_offset + c.bytes + 4095) / 4096;
        std::vector<uint64_t> data_pages;
        for (uint32_t i = 0; i < pages; ++i) data_pages.push_back(host_->alloc(4096));
        std::vector<uint8_t> pattern(c.bytes);
        for (uint32_t i = 0; i < c.bytes; ++i) pattern[i] = uint8_t(i * 7 + slba + 1);
        // Fill the pages as the transfer sees them.
        uint32_t at = 0;
        for (uint32_t i = 0; i < pages; ++i) {
            const uint32_t off = i == 0 ? c.prp1_offset : 0;
            const uint32_t n = std::min<uint32_t>(4096 - off, c.bytes - at);
            std::memcpy(host_->host(data_pages[i] + off), &pattern[at], n);
            at += n;
        }
        uint64_t prp2 = 0;
        if (pages == 2) prp2 = data_pages[1];
        if (pages > 2 && !c.chained_list) {
            const uint64_t list = host_->alloc(4096);
            for (uint32_t i = 1; i < pages; ++i)
                std::memcpy(host_->host(list + 8 * (i - 1)), &data_pages[i], 8);
            prp2 = list;
        }
        if (c.chained_list) {
            // The first list holds two entries at the end of its page; the second chains on.
            const uint64_t list1 = host_->alloc(4096), list2 = host_->alloc(4096);
            prp2 = list1 + 4096 - 16;
            std::memcpy(host_->host(prp2), &data_pages[1], 8);
            std::memcpy(host_->host(prp2 + 8), &list2, 8);
            for (uint32_t i = 2; i < pages; ++i)
                std::memcpy(host_->host(list2 + 8 * (i - 2)), &data_pages[i], 8);
        }
        auto w =
            host_->submit(1, io(0x01, slba, c.bytes / 512, data_pages[0] + c.prp1_offset, prp2));
        ASSERT_TRUE(w) << c.what;
        EXPECT_EQ(w->status, 0) << c.what;
        EXPECT_EQ(file_bytes(slba * 512, c.bytes), pattern) << c.what;

        // Read back into one contiguous run described by a plain list.
        const uint32_t rpages = c.bytes / 4096;
        std::vector<uint64_t> rp;
        for (uint32_t i = 0; i < rpages; ++i) rp.push_back(host_->alloc(4096));
        uint64_t rprp2 = rpages == 2 ? rp[1] : 0;
        if (rpages > 2) {
            rprp2 = host_->alloc(4096);
            for (uint32_t i = 1; i < rpages; ++i)
                std::memcpy(host_->host(rprp2 + 8 * (i - 1)), &rp[i], 8);
        }
        auto r = host_->submit(1, io(0x02, slba, c.bytes / 512, rp[0], rprp2));
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, 0) << c.what;
        for (uint32_t i = 0; i < rpages; ++i)
            EXPECT_EQ(0, std::memcmp(host_->host(rp[i]), &pattern[i * 4096], 4096)) << c.what;
        slba += c.bytes / 512 + 8;
    }
}

// A read that names one page for several blocks (a member read whose parity pages land in one
// discard page) leaves the last of them there, as a transfer in order would.
TEST_F(NvmeControllerTest, ReadsNamingOnePageTwiceLeaveTheLaterBlockThere) {
    start(describe());
    const uint64_t src = host_->alloc(4 * 4096);
    for (int b = 0; b < 4; ++b) std::memset(host_->host(src + 4096ull * b), 0x10 + b, 4096);
    const uint64_t wlist = host_->alloc(4096);
    for (uint64_t i = 1; i < 4; ++i) {
        const uint64_t page = src + 4096 * i;
        std::memcpy(host_->host(wlist + 8 * (i - 1)), &page, 8);
    }
    auto w = host_->submit(1, io(0x01, 0, 32, src, wlist));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->status, 0);
    // Blocks 0..3 into pages A, discard, B, discard; apart, so that no two pages of the
    // transfer make one run.
    auto lone_page = [&] {
        const uint64_t p = host_->alloc(4096);
        host_->alloc(4096);
        return p;
    };
    const uint64_t a = lone_page(), discard = lone_page(), b = lone_page();
    const uint64_t rlist = host_->alloc(4096);
    const uint64_t entries[3] = {discard, b, discard};
    std::memcpy(host_->host(rlist), entries, sizeof entries);
    auto r = host_->submit(1, io(0x02, 0, 32, a, rlist));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    for (auto [page, block] : {std::pair{a, 0}, std::pair{b, 2}, std::pair{discard, 3}})
        EXPECT_EQ(std::vector<uint8_t>(host_->host(page), host_->host(page) + 4096),
                  std::vector<uint8_t>(4096, uint8_t(0x10 + block)))
            << "block " << block;
}

// A thread that spins for something else (a submitter waiting for its answer) serves a large
// read rung meanwhile: the ringing thread goes on at once. Writes and small reads are served
// where they are rung.
TEST_F(NvmeControllerTest, ALargeReadRungWhileAnotherThreadSpinsIsServedThere) {
    start(describe());
    host_->set_announce(true);  // doorbell stores through SimPhys, as the GPU side makes them
    constexpr uint32_t kPages = 8;  // 32 KiB
    const uint64_t src = host_->alloc(kPages * 4096), dst = host_->alloc(kPages * 4096);
    const uint64_t list = host_->alloc(4096);
    for (uint32_t i = 0; i < kPages; ++i) {
        std::memset(host_->host(src + 4096ull * i), 0x30 + i, 4096);
        const uint64_t page = dst + 4096ull * i;
        if (i > 0) std::memcpy(host_->host(list + 8 * (i - 1)), &page, 8);
    }
    std::atomic<bool> stop{false};
    std::thread spinner([&] { spin::spin_until_helping([&] { return stop.load(); }, ~uint64_t(0)); });
    // Offered only once the spinner is in its loop: until then the reads are served here.
    const uint64_t before = spin::helped_jobs();
    while (spin::helped_jobs() == before) {
        auto r = host_->submit(1, io(0x02, 0, kPages * 8, dst, list));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(host_->host(dst), host_->host(dst) + kPages * 4096),
              std::vector<uint8_t>(kPages * 4096, 0))
        << "nothing written yet";
    // The write and a one-page read: served on this thread.
    const uint64_t list_w = host_->alloc(4096);
    for (uint64_t i = 1; i < kPages; ++i) {
        const uint64_t page = src + 4096 * i;
        std::memcpy(host_->host(list_w + 8 * (i - 1)), &page, 8);
    }
    const uint64_t helped = spin::helped_jobs();
    auto w = host_->submit(1, io(0x01, 0, kPages * 8, src, list_w));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 0);
    auto small = host_->submit(1, io(0x02, 0, 8, dst));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 0);
    EXPECT_EQ(spin::helped_jobs(), helped);
    // And the large read once more, by the spinner, with the bytes written.
    while (spin::helped_jobs() == helped) {
        auto r = host_->submit(1, io(0x02, 0, kPages * 8, dst, list));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 0);
    }
    stop = true;
    spinner.join();
    EXPECT_EQ(0, std::memcmp(host_->host(dst), host_->host(src), kPages * 4096));
}

TEST_F(NvmeControllerTest, BadPrpsAndRangesFailWithTheirStatus) {
    start(describe());
    const uint64_t a = host_->alloc(4096), b = host_->alloc(4096), list = host_->alloc(4096);
    const uint64_t misaligned = b + 8;
    std::memcpy(host_->host(list), &misaligned, 8);
    std::memcpy(host_->host(list + 8), &b, 8);
    struct Case {
        const char* what;
        NvmeCommand cmd;
        uint16_t status;
    } cases[] = {
        {"list entry with an offset", io(0x01, 0, 24, a, list), nvme_status::kPrpOffsetInvalid},
        {"PRP1 not dword aligned", io(0x01, 0, 1, a + 2), nvme_status::kPrpOffsetInvalid},
        {"PRP outside memory", io(0x02, 0, 8, 0x7000'0000'0000), nvme_status::kDataTransferError},
        {"LBA beyond the namespace", io(0x02, kNamespaceBytes / 512 - 1, 2, a, 0),
         nvme_status::kLbaOutOfRange},
        {"LBA range that wraps past 2^64", io(0x01, ~0ull, 2, a, b), nvme_status::kLbaOutOfRange},
        {"beyond MDTS", io(0x02, 0, (256 << 10) / 512 + 8, a, list), nvme_status::kInvalidField},
    };
    for (auto& c : cases) {
        auto done = host_->submit(1, c.cmd);
        ASSERT_TRUE(done) << c.what;
        EXPECT_EQ(done->status, c.status) << c.what;
    }
    NvmeCommand bad_ns = io(0x02, 0, 1, a);
    bad_ns.dw[1] = 2;
    EXPECT_EQ(host_->submit(1, bad_ns)->status, nvme_status::kInvalidNamespace);
    EXPECT_EQ(host_->submit(1, io(0x7E, 0, 1, a))->status, nvme_status::kInvalidOpcode);
}

TEST_F(NvmeControllerTest, PhaseInvertsAtEveryWrapAndHeadsWrap) {
    start(describe(), true, 4);
    for (int i = 0; i < 10; ++i) {
        auto c = host_->submit(1, io(0x00, 0, 1, 0));
        ASSERT_TRUE(c) << i;
        EXPECT_EQ(c->phase, (i / 4) % 2 == 0) << i;
        EXPECT_EQ(c->sqhd, (i + 1) % 4) << i;
        EXPECT_EQ(c->sqid, 1);
    }
}

TEST_F(NvmeControllerTest, FullCompletionQueueHoldsBackFurtherCompletions) {
    start(describe(), true, 8);
    auto& q = host_->queue(1);
    // The host posts 7 commands (all the SQ takes) and never advances the CQ head.
    for (int i = 0; i < 7; ++i) host_->post(1, io(0x00, 0, 1, 0));
    int seen = 0;
    host_->wait_for([&] {
        while (host_->reap(1, false)) ++seen;
        return seen == 7;
    });
    EXPECT_EQ(seen, 7);
    // The CQ now holds 7 unconsumed entries of 8: nothing more may arrive.
    host_->post(1, io(0x00, 0, 1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(host_->reap(1, false));
    host_->write32(0x1000 + 3 * host_->stride(), q.cq_head);
    EXPECT_TRUE(host_->wait_cqe(1));
}

// Announced doorbells of I/O queues are served on the storing threads while the engine serves
// what they cannot: every command runs once, a full CQ holds back the rest until its head
// moves, and the bytes land where the commands say.
TEST_F(NvmeControllerTest, AnnouncedDoorbellsOfSeveralThreadsServeEachCommandOnce) {
    start(describe(), true, 8);
    ASSERT_EQ(host_->create_io_pair(2, 8), 0);
    host_->set_announce(true);
    constexpr int kCommands = 300;
    constexpr uint32_t kBlocks = 64;  // of 4 KiB (8 LBAs), per queue
    struct Lane {
        uint16_t qid;
        uint64_t buffer;
        std::vector<NvmeCommand> cmds;
        std::vector<int> answers = std::vector<int>(kCommands, 0);
        int failed = 0;
    };
    std::vector<Lane> lanes(2);
    for (uint16_t l = 0; l < 2; ++l) {
        Lane& lane = lanes[l];
        lane.qid = uint16_t(l + 1);
        lane.buffer = host_->alloc(uint64_t(kCommands) * 4096);
        for (int i = 0; i < kCommands; ++i) {
            const uint64_t page = lane.buffer + uint64_t(i) * 4096;
            std::memset(host_->host(page), (l * kCommands + i) % 251 + 1, 4096);
            // Block i % kBlocks of the lane's half; the last write of each block wins.
            lane.cmds.push_back(io(0x01, (l * kBlocks + uint64_t(i) % kBlocks) * 8, 8, page));
            lane.cmds.back().set_opcode_cid(0x01, uint16_t(i));
        }
    }
    auto run = [&](Lane& lane) {
        int posted = 0, done = 0;
        while (done < kCommands) {
            // At most 6 in flight: with a head rung late the CQ of 8 fills up now and then.
            while (posted < kCommands && posted - done < 6)
                host_->post(lane.qid, lane.cmds[posted++]);
            const bool ring = done % 5 != 0;  // some heads only with the next answer
            std::optional<Cqe> c;
            if (!host_->wait_for([&] { return (c = host_->reap(lane.qid, ring)).has_value(); }))
                return;
            if (c->cid < kCommands) ++lane.answers[c->cid];
            if (c->status != 0) ++lane.failed;
            ++done;
        }
        host_->write32(0x1000 + (2 * lane.qid + 1) * host_->stride(),
                       host_->queue(lane.qid).cq_head);
    };
    std::thread other([&] { run(lanes[1]); });
    run(lanes[0]);
    other.join();
    for (const Lane& lane : lanes) {
        EXPECT_EQ(lane.failed, 0) << "queue " << lane.qid;
        for (int i = 0; i < kCommands; ++i) ASSERT_EQ(lane.answers[i], 1) << lane.qid << " " << i;
        for (uint32_t b = 0; b < kBlocks; ++b) {
            const int last = int(b + (kCommands - 1 - b) / kBlocks * kBlocks);
            EXPECT_EQ(
                file_bytes((lane.qid - 1) * kBlocks * 4096ull + b * 4096ull, 4096),
                std::vector<uint8_t>(4096, uint8_t(((lane.qid - 1) * kCommands + last) % 251 + 1)))
                << "queue " << lane.qid << " block " << b;
        }
    }
}

TEST_F(NvmeControllerTest, DoorbellBeyondQueueSetsFatalStatus) {
    start(describe(), true, 8);
    std::atomic<int> event{-1};
    ctrl_->set_event_sink([&](int code) { event = code; });
    host_->ring_sq_raw(1, 8);
    EXPECT_TRUE(host_->wait_for([&] { return host_->read32(kNvmeRegCsts) & 2; }));
    // The event follows the status bit on the engine's thread; a host may see the bit first.
    EXPECT_TRUE(host_->wait_for([&] { return event.load() != -1; }));
    EXPECT_EQ(event.load(), 3);
}

TEST_F(NvmeControllerTest, DeallocateFollowsDlfeat) {
    for (uint8_t dlfeat : {1, 0}) {
        auto d = describe();
        d.dlfeat = dlfeat;
        start(d);
        const uint64_t data = host_->alloc(65536), list = host_->alloc(4096),
                       ranges = host_->alloc(4096);
        std::memset(host_->host(data), 0xAB, 65536);
        for (int i = 1; i < 16; ++i) {
            const uint64_t p = data + 4096 * i;
            std::memcpy(host_->host(list + 8 * (i - 1)), &p, 8);
        }
        ASSERT_EQ(host_->submit(1, io(0x01, 0, 128, data, list))->status, 0);
        const uint64_t before = ctrl_->allocated_bytes(1);
        const uint32_t range[4] = {0, 128, 0, 0};
        std::memcpy(host_->host(ranges), range, 16);
        NvmeCommand dsm;
        dsm.set_opcode_cid(0x09, host_->next_cid());
        dsm.dw[1] = 1;
        dsm.set_prp(ranges, 0);
        dsm.dw[10] = 0;
        dsm.dw[11] = 4;
        ASSERT_EQ(host_->submit(1, dsm)->status, 0);
        std::memset(host_->host(data), 0x11, 4096);
        ASSERT_EQ(host_->submit(1, io(0x02, 0, 8, data))->status, 0);
        if (dlfeat == 1) {
            EXPECT_EQ(host_->host(data)[0], 0);
            EXPECT_LT(ctrl_->allocated_bytes(1), before);
        } else {
            EXPECT_EQ(host_->host(data)[0], 0xAB);
        }
        host_.reset();
        ctrl_.reset();
        phys_ = std::make_unique<SimPhys>(uint64_t(1) << 30);
        std::filesystem::remove(dir_ + "/nvme0n1.img");
    }
}

TEST_F(NvmeControllerTest, VolatileCacheLosesOnlyUnflushedWrites) {
    auto d = describe();
    d.cache_model = NvmeCacheModel::kVolatile;
    start(d);
    const uint64_t page = host_->alloc(4096);
    std::memset(host_->host(page), 0x5A, 4096);
    ASSERT_EQ(host_->submit(1, io(0x01, 0, 8, page))->status, 0);
    ASSERT_EQ(host_->submit(1, io(0x00, 0, 1, 0))->status, 0);
    std::memset(host_->host(page), 0xC3, 4096);
    ASSERT_EQ(host_->submit(1, io(0x01, 8, 8, page))->status, 0);
    // Force Unit Access: on the media at its completion, with no flush after it.
    std::memset(host_->host(page), 0x77, 4096);
    NvmeCommand fua = io(0x01, 16, 8, page);
    fua.dw[12] |= 1u << 30;
    ASSERT_EQ(host_->submit(1, fua)->status, 0);
    ctrl_->power_loss();
    EXPECT_EQ(file_bytes(0, 1)[0], 0x5A);
    EXPECT_EQ(file_bytes(16 * 512, 1)[0], 0x77);
    ASSERT_EQ(host_->submit(1, io(0x02, 8, 8, page))->status, 0);
    EXPECT_EQ(host_->host(page)[0], 0);
    ASSERT_EQ(host_->submit(1, io(0x02, 16, 8, page))->status, 0);
    EXPECT_EQ(host_->host(page)[0], 0x77);
}

TEST_F(NvmeControllerTest, HealthCountersMoveWithIo) {
    start(describe());
    const uint64_t page = host_->alloc(4096), log = host_->alloc(4096);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(host_->submit(1, io(0x01, 0, 8, page))->status, 0);
    ASSERT_EQ(host_->submit(1, io(0x02, 0, 8, page))->status, 0);
    NvmeCommand get;
    get.set_opcode_cid(0x02, host_->next_cid());
    get.dw[1] = 0xFFFFFFFF;
    get.set_prp(log, 0);
    get.dw[10] = 0x02 | (128u - 1) << 16;
    ASSERT_EQ(host_->submit(0, get)->status, 0);
    uint64_t host_writes, host_reads, units_written;
    std::memcpy(&units_written, host_->host(log + 48), 8);
    std::memcpy(&host_reads, host_->host(log + 64), 8);
    std::memcpy(&host_writes, host_->host(log + 80), 8);
    EXPECT_EQ(host_writes, 3u);
    EXPECT_EQ(host_reads, 1u);
    EXPECT_EQ(units_written, 1u);
}

TEST_F(NvmeControllerTest, FaultRulesShapeCompletions) {
    start(describe());
    const uint64_t page = host_->alloc(4096);
    NvmeCommandRule media;
    media.qid = 1;
    media.opcode = 0x02;
    media.lba_first = 100;
    media.lba_last = 199;
    media.status = 0x281;
    media.count = 1;
    ctrl_->add_rule(media);
    EXPECT_EQ(host_->submit(1, io(0x02, 0, 8, page))->status, 0);
    EXPECT_EQ(host_->submit(1, io(0x02, 96, 8, page))->status, 0x281);
    EXPECT_EQ(host_->submit(1, io(0x02, 96, 8, page))->status, 0);

    ctrl_->clear_rules();
    NvmeCommandRule lost;
    lost.qid = 1;
    lost.action = NvmeCommandRule::Action::kNeverComplete;
    lost.skip = 1;
    lost.count = 1;
    ctrl_->add_rule(lost);
    EXPECT_TRUE(host_->submit(1, io(0x00, 0, 1, 0)));
    host_->post(1, io(0x00, 0, 1, 0));
    EXPECT_FALSE(host_->wait_cqe(1, 50));
    auto next = host_->submit(1, io(0x00, 0, 1, 0));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->sqhd, host_->queue(1).sq_tail);
}

// The counters move with I/O, errors and time spent, persist when the model goes, and the
// next model of the same controller goes on from them.
TEST_F(NvmeControllerTest, HealthCountersMoveAndPersistAcrossModels) {
    start(describe());
    const uint64_t page = host_->alloc(4096);
    faults::add({{"point", "nvme.io"},
                 {"match", {{"controller", "nvme0"}, {"opcode", 2}}},
                 {"action", {{"status", {{"sct", 2}, {"sc", 0x81}}}}}});
    EXPECT_EQ(host_->submit(1, io(0x02, 0, 8, page))->status, 0x281);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host_->submit(1, io(0x01, 0, 8, page))->status, 0);
    const NvmeHealthCounters before = ctrl_->counters();
    EXPECT_EQ(before.media_errors, 1u);
    EXPECT_EQ(before.host_write_commands, 3u);
    EXPECT_GT(before.busy_ns, 0u);
    host_.reset();
    ctrl_.reset();  // the owner goes without a shutdown: the model saves, still enabled
    const NvmeHealthCounters saved = nvme_health_view("nvme0");
    EXPECT_EQ(saved.host_write_commands, 3u);
    EXPECT_EQ(saved.media_errors, 1u);
    EXPECT_EQ(saved.unsafe_shutdowns, 0u) << "its process still lives";
    phys_ = std::make_unique<SimPhys>(uint64_t(1) << 30);  // a new owner's memory
    start(describe());
    EXPECT_EQ(ctrl_->counters().host_write_commands, 3u);
    EXPECT_EQ(host_->submit(1, io(0x01, 0, 8, host_->alloc(4096)))->status, 0);
    EXPECT_EQ(ctrl_->counters().host_write_commands, 4u);
    EXPECT_EQ(ctrl_->counters().data_units_written, 1u);
}

// Sim time of the fixture's host stands still unless the test moves it, so host time spent on
// a loaded machine changes nothing. Back to real time at the end of the test. (A host of its
// own here would end before the fixture's controller, which then saved its health counters
// into the removed state directory and left it behind.)
struct ManualSimClock {
    ManualSimClock() { clock::set_manual(true); }
    ~ManualSimClock() { clock::reset(); }
};

// Rules given to the machine's fault engine as simctl or an end-to-end test writes them: a
// delay holds back one command's completion while the controller answers the others, and a
// lost command stays lost while later ones complete.
TEST_F(NvmeControllerTest, EngineRulesDelayOrLoseOneCommandWhileTheOthersComplete) {
    using std::chrono::milliseconds;
    ManualSimClock sim;
    start(describe());
    const uint64_t page = host_->alloc(4096);
    const int slow =
        faults::add({{"point", "nvme.io"},
                     {"match", {{"controller", "nvme0"}, {"opcode", 2}, {"lba", {100, 199}}}},
                     {"action", {{"delay", 1000}}}});
    host_->post(1, io(0x02, 150, 1, page));
    auto other = host_->submit(1, io(0x02, 0, 1, page));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 0);
    EXPECT_EQ(faults::fired(slow), 1u);
    EXPECT_FALSE(host_->wait_cqe(1, 50));
    clock::advance(milliseconds(1000));
    auto late = host_->wait_cqe(1);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 0);

    const int lost = faults::add({{"point", "nvme.io"},
                                  {"match", {{"controller", "nvme0"}, {"opcode", 1}}},
                                  {"action", "never_complete"}});
    const int elsewhere = faults::add({{"point", "nvme.io"},
                                       {"match", {{"controller", "nvme9"}}},
                                       {"action", {{"status", {{"sct", 2}, {"sc", 0x81}}}}}});
    host_->post(1, io(0x01, 8, 1, page));
    auto read = host_->submit(1, io(0x02, 8, 1, page));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 0);
    EXPECT_EQ(read->sqhd, host_->queue(1).sq_tail);
    EXPECT_EQ(faults::fired(lost), 1u);
    EXPECT_EQ(faults::fired(elsewhere), 0u);
    auto write = host_->submit(1, io(0x01, 8, 1, page));  // the rule fired its one time
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, 0);
}

TEST_F(NvmeControllerTest, ReadyDelayRuleDelaysAndSmartHangFollowTheSimClock) {
    using std::chrono::milliseconds;
    // Declared first so that a failed check returns to real time before they are waited for.
    std::future<bool> ready;
    std::future<uint16_t> smart;
    ManualSimClock sim;
    auto d = describe();
    d.ready_delay_ms = 2000;
    d.to = 10;
    ctrl_ = std::make_unique<NvmeController>(d, *phys_, kBar0);
    host_ = std::make_unique<NvmeHostDriver>(*phys_, *ctrl_);
    ready = std::async(std::launch::async, [&] { return host_->enable(); });
    // The admin queue exists once the controller has seen CC.EN; the delay counts from there.
    ASSERT_TRUE(host_->wait_for([&] { return ctrl_->sq_info(0).exists; }));
    clock::advance(milliseconds(1999));
    EXPECT_EQ(ready.wait_for(milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(host_->read32(kNvmeRegCsts) & 1);
    clock::advance(milliseconds(1));
    ASSERT_TRUE(ready.get());
    ASSERT_EQ(host_->create_io_pair(1, 16), 0);

    NvmeCommandRule slow;
    slow.qid = 1;
    slow.action = NvmeCommandRule::Action::kDelay;
    slow.delay_ms = 1000;
    slow.count = 1;
    ctrl_->add_rule(slow);
    const uint64_t page = host_->alloc(4096);
    host_->post(1, io(0x02, 0, 8, page));
    // The read has run (the counters say so) and only its completion waits.
    ASSERT_TRUE(host_->wait_for([&] { return ctrl_->counters().host_read_commands == 1; }));
    clock::advance(milliseconds(999));
    EXPECT_FALSE(host_->wait_cqe(1, 50));
    clock::advance(milliseconds(1));
    auto late = host_->wait_cqe(1);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 0);

    ctrl_->set_smart_hang_ms(16000);
    smart = std::async(std::launch::async, [&] {
        std::vector<uint8_t> log(512);
        NvmeCommand get;
        get.set_opcode_cid(0x02, 0);
        get.dw[1] = 0xFFFFFFFF;
        get.dw[10] = 0x02 | (128u - 1) << 16;
        return uint16_t(ctrl_->execute_admin(get, log.data(), uint32_t(log.size())).status);
    });
    ASSERT_TRUE(host_->wait_for([&] { return ctrl_->hanging_smart_reads() == 1; }));
    clock::advance(milliseconds(15999));
    EXPECT_EQ(smart.wait_for(milliseconds(50)), std::future_status::timeout);
    clock::advance(milliseconds(1));
    EXPECT_EQ(smart.get(), 0);
    EXPECT_EQ(ctrl_->hanging_smart_reads(), 0);
}

// A removed controller answers nothing; put back, it was without power and comes up as after
// power-on, so a host that does not prepare it again fails visibly.
TEST_F(NvmeControllerTest, ReinsertedOrPowerCycledControllerComesBackReset) {
    start(describe());
    ctrl_->remove();
    host_->post(1, io(0x00, 0, 1, 0));
    EXPECT_FALSE(host_->wait_cqe(1, 50));
    ctrl_->insert();
    EXPECT_EQ(host_->read32(kNvmeRegCc), 0u);
    EXPECT_EQ(host_->read32(kNvmeRegCsts), 0u);
    EXPECT_EQ(host_->read32(kNvmeRegAqa), 0u);
    EXPECT_FALSE(ctrl_->sq_info(0).exists);
    EXPECT_FALSE(ctrl_->sq_info(1).exists);
    EXPECT_FALSE(ctrl_->cq_info(1).exists);
    EXPECT_EQ(host_->read32(kNvmeDoorbellBase + 2 * host_->stride()), 0u);
    EXPECT_FALSE(host_->wait_cqe(1, 50)) << "the command posted before is gone";
    EXPECT_EQ(ctrl_->counters().power_cycles, 1u);
    EXPECT_EQ(ctrl_->counters().unsafe_shutdowns, 1u);

    // Enabled again, but its I/O queue not created: the tail written for it is a host error.
    NvmeHostDriver careless(*phys_, *ctrl_);
    ASSERT_TRUE(careless.enable());
    careless.write32(kNvmeDoorbellBase + 2 * careless.stride(), 1);
    EXPECT_TRUE(careless.wait_for([&] { return ctrl_->fatal_status(); }));

    // Set up again it serves I/O; after a clean shutdown a power cycle is not unsafe.
    host_ = std::make_unique<NvmeHostDriver>(*phys_, *ctrl_);
    ASSERT_TRUE(host_->enable());
    EXPECT_FALSE(ctrl_->fatal_status());
    ASSERT_EQ(host_->create_io_pair(1, 16), 0);
    auto flush = host_->submit(1, io(0x00, 0, 1, 0));
    ASSERT_TRUE(flush);
    EXPECT_EQ(flush->status, 0);
    host_->write32(kNvmeRegCc, host_->read32(kNvmeRegCc) | 1u << 14);
    ASSERT_TRUE(host_->wait_for([&] { return (host_->read32(kNvmeRegCsts) >> 2 & 3) == 2; }));
    ctrl_->power_cycle();
    EXPECT_EQ(host_->read32(kNvmeRegCc), 0u);
    EXPECT_EQ(ctrl_->counters().power_cycles, 2u);
    EXPECT_EQ(ctrl_->counters().unsafe_shutdowns, 1u);
}

TEST_F(NvmeControllerTest, DirectExecutorServesQueriesWithoutQueues) {
    start(describe(), false);
    std::vector<uint8_t> page(4096);
    NvmeCommand id;
    id.set_opcode_cid(0x06, 0);
    id.dw[1] = 1;
    id.dw[10] = 0;
    ASSERT_EQ(ctrl_->execute_admin(id, page.data(), 4096).status, 0);
    uint64_t nsze;
    std::memcpy(&nsze, page.data(), 8);
    EXPECT_EQ(nsze << 9, kNamespaceBytes);

    std::vector<uint8_t> block(512, 0x77), back(512);
    NvmeCommand w;
    w.set_opcode_cid(0x01, 0);
    w.dw[1] = 1;
    w.set_slba_nlb(3, 1);
    ASSERT_EQ(ctrl_->execute_io(w, block.data(), 512).status, 0);
    w.set_opcode_cid(0x02, 0);
    ASSERT_EQ(ctrl_->execute_io(w, back.data(), 512).status, 0);
    EXPECT_EQ(back, block);
    EXPECT_EQ(file_bytes(3 * 512, 512), block);

    NvmeCommand create;
    create.set_opcode_cid(0x05, 0);
    EXPECT_EQ(ctrl_->execute_admin(create, page.data(), 4096).status, nvme_status::kInvalidOpcode);
}

TEST_F(NvmeControllerTest, LockedRangeRefusesMediaAndSecurityCommandsReachTheTper) {
    auto d = describe();
    d.oacs = 1;
    start(d);
    OpalDesc od;
    od.kind = OpalKind::kOpal2;
    od.locking_flags = 0x07;
    auto tper = std::make_shared<OpalModel>(od);
    ctrl_->attach_opal(tper);
    const uint64_t page = host_->alloc(4096);
    EXPECT_EQ(host_->submit(1, io(0x02, 0, 8, page))->status, nvme_status::kAccessDenied);
    EXPECT_EQ(host_->submit(1, io(0x01, 0, 8, page))->status, nvme_status::kAccessDenied);

    NvmeCommand recv;
    recv.set_opcode_cid(0x82, host_->next_cid());
    recv.set_prp(page, 0);
    recv.dw[10] = 0x01u << 24 | 0x0001u << 8;
    recv.dw[11] = 2048;
    ASSERT_EQ(host_->submit(0, recv)->status, 0);
    // Level 0 header then the TPer descriptor (code 0x0001) at byte 48.
    EXPECT_GT(host_->host(page)[3], 0);
    EXPECT_EQ(host_->host(page)[49], 0x01);

    tper->power_cycle();
    auto plain = describe();
    plain.oacs = 0;
    host_.reset();
    ctrl_.reset();
    phys_ = std::make_unique<SimPhys>(uint64_t(1) << 30);
    start(plain);
    const uint64_t p2 = host_->alloc(4096);
    recv.set_prp(p2, 0);
    EXPECT_EQ(host_->submit(0, recv)->status, nvme_status::kInvalidOpcode);
}

}  // namespace
}  // namespace lumra::sim
