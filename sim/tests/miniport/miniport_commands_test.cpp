// Every command of the driver interface through the envelope, with its error paths.
#include <sys/mman.h>

#include <fstream>
#include <set>

#include "lumrasim/faults.h"
#include "lumrasim/opal_model.h"
#include "lumrasim/trace.h"
#include "lumrasim/trace_requests.h"
#include "lumrasim/vd_disk.h"
#include "miniport_fixture.h"

namespace lumra::sim::testing {
namespace {

// Builds the record for function 0x91B: a header of 40 bytes, then the data of a write. The tests
// pass type 0 for a read, 1 for a write and 2 for a flush. The length field is taken from the
// argument and not from data.size(), which lets a test announce 512 bytes and send none.
Bytes internal_io(uint32_t instance, uint32_t type, uint64_t offset, uint32_t length, const Bytes& data = {}) {
    // The record at its final size from the start: growing a 40-byte vector by an insert
    // makes g++ 12 warn about a copy it cannot prove in bounds.
    Bytes h(40 + data.size(), 0);
    put<uint32_t>(h, 4, instance);
    put<uint32_t>(h, 8, type);
    put<uint64_t>(h, 16, 0x7FFF0000);
    put<uint64_t>(h, 24, offset);
    put<uint64_t>(h, 32, length);
    std::copy(data.begin(), data.end(), h.begin() + 40);
    return h;
}

TEST_F(MiniportTest, EnvelopeFramingIsChecked) {
    // The valid envelope, without payload, from which the damaged ones below are copied. It is
    // sent once unchanged, so that a later refusal can be put down to the damage.
    const Bytes good = envelope(fn(0x913), {});
    EXPECT_EQ(raw(good, 4).error, 0u);

    // Three answers are told apart: 87 for a malformed envelope or record, 122 for an output
    // buffer that is too small, and 1 for an inner code that is not served. The output case sends
    // the valid envelope with room for 3 bytes where the answer takes 4.
    struct Case {
        const char* what;
        Bytes in;
        uint32_t out_len;
        uint32_t error;
    } cases[] = {
        {"total differs from the input length", [&] { Bytes b = good; put<uint32_t>(b, 0, 20); return b; }(), 4, 87},
        {"payload length differs", [&] { Bytes b = good; put<uint32_t>(b, 8, 4); return b; }(), 4, 87},
        {"trailing word not zero", [&] { Bytes b = good; b[12] = 1; return b; }(), 4, 87},
        {"shorter than the header", Bytes(8, 0), 4, 87},
        {"record of the wrong size", envelope(fn(0x905), Bytes(8, 0)), 0, 87},
        {"output too small", good, 3, 122},
        {"never-sent function 0x910", envelope(fn(0x910), {}), 0, 1},
        {"never-sent function 0x912", envelope(fn(0x912), {}), 0, 1},
        {"never-sent function 0x914", envelope(fn(0x914), {}), 0, 1},
        {"never-sent function 0x91A", envelope(fn(0x91A), {}), 0, 1},
        {"never-sent function 0x91C", envelope(fn(0x91C), {}), 0, 1},
        {"function number instead of inner code", envelope(0x90C, Bytes(160, 0)), 0, 1},
        {"SCSI pass-through as inner code", envelope(0x4D014, Bytes(64, 0)), 0, 1},
        {"ATA pass-through as inner code", envelope(0x4D030, Bytes(64, 0)), 0, 1},
    };
    trace::clear();
    size_t unexpected = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(raw(c.in, c.out_len).error, c.error) << c.what;
        // Counts the rows that expect error 1, eight at present, so the trace check below follows
        // the table when rows are added.
        unexpected += c.error == 1;
    }
    // Codes the service never sends are named in the trace.
    EXPECT_EQ(trace::count("miniport.unexpected"), unexpected);

    uint32_t n = 0;
    // The same valid envelope under another outer control code is refused as well, so a correct
    // content does not make up for the wrong code.
    EXPECT_EQ(mp_->ioctl(0x2D1400, good.data(), uint32_t(good.size()), nullptr, 0, &n), 1u);
}

// The envelope record (with the payload's bytes) is built per request only while request
// tracing is on; a data path run without it pays nothing for the trace.
TEST_F(MiniportTest, EnvelopesAreTracedWithTheirBytesOnlyWhileRequestTracingIsOn) {
    // Request tracing is a switch for the whole process. Its value is kept here and put back
    // before the first ASSERT, which would leave the function early on failure.
    const bool was = trace::requests();
    Bytes nqn(223, 'n');
    trace::set_requests(false);
    trace::clear();
    EXPECT_EQ(call(fn(0x919), nqn).error, 0u);
    EXPECT_EQ(trace::count("miniport.envelope"), 0u);

    trace::set_requests(true);
    EXPECT_EQ(call(fn(0x919), nqn).error, 0u);
    EXPECT_EQ(call(fn(0x905), Bytes(8, 0)).error, 87u);  // refused before it runs: no envelope
    trace::set_requests(was);
    const auto records = trace::events("miniport.envelope");
    // Three calls were made and one is recorded: the first ran with tracing off and the last was
    // refused for its size.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["payload_len"], 223);
    std::string hex;
    // Two hex digits for each byte, so the payload of 223 bytes appears as 446 characters.
    for (int i = 0; i < 223; ++i) hex += "6e";  // 'n'
    EXPECT_EQ(records[0]["payload"], hex);
    EXPECT_EQ(records[0]["error"], 0);
}

TEST_F(MiniportTest, SettingsCommandsAnswerFromTheDescription) {
    Reply r = call(fn(0x913), {}, 4);
    EXPECT_EQ(get<int32_t>(r.out, 0), 4);
    EXPECT_EQ(r.returned, 4u);
    // The string is built up to the first zero byte, so the answer has to be terminated within its
    // 64 bytes.
    r = call(fn(0x918), {}, 64);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r.out.data())), "1.0.0.0-sim");

    // The name fills the whole record and has no terminating zero, so its end has to come from the
    // record's length.
    Bytes nqn(223, 'n');
    EXPECT_EQ(call(fn(0x919), nqn).error, 0u);
    EXPECT_EQ(mp_->forcekmem_nqns().back(), std::string(223, 'n'));

    // Text in the first 224 bytes, a number in the last four. The 20 characters copied in leave
    // zeros behind them, which end the text.
    Bytes pd(228, 0);
    std::memcpy(pd.data(), "naa.5FFFFFF000000001", 20);
    put<uint32_t>(pd, 224, 2);
    EXPECT_EQ(call(fn(0x91F), pd).error, 0u);
    EXPECT_EQ(mp_->pd_dg_id("naa.5FFFFFF000000001"), 2);
    // Byte 223 is the last of the text field. Setting it is refused even though the name at the
    // front is still terminated and the number is unchanged.
    pd[223] = 'x';
    EXPECT_EQ(call(fn(0x91F), pd).error, 87u);

    r = call(fn(0x922), {}, 16);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.returned, 16u);
}

TEST_F(MiniportTest, PreallocatedBuffersAreDistinctAlignedAndMappable) {
    // 43840 bytes are 5480 addresses of 8 bytes each.
    Reply r = call(fn(0x903), {}, 43840);
    ASSERT_EQ(r.error, 0u);
    const uint32_t sizes[] = {4096, 65536, 16384, 32768, 8192, 4096};
    // Class cls covers the indices from firsts[cls] up to but not including firsts[cls + 1], which
    // is why there are seven bounds for six sizes. The classes hold 1, 512, 512, 2080, 2080 and 36
    // buffers. The two groups of 2080 are 32 slots of 65 queues: 32768 bytes take 512 commands of
    // 64 bytes, and 8192 bytes take 512 completions of 16.
    const uint32_t firsts[] = {0, 1, 513, 1025, 3105, 5185, 5221};
    std::set<uint64_t> seen;
    for (int cls = 0; cls < 6; ++cls) {
        for (uint32_t i = firsts[cls]; i < firsts[cls + 1]; ++i) {
            const uint64_t p = get<uint64_t>(r.out, 8 * i);
            ASSERT_NE(p, 0u) << i;
            ASSERT_EQ(p % sizes[cls], 0u) << i;
            // insert() reports false for an address that is already in the set, so a buffer handed
            // out twice is caught at its second index.
            ASSERT_TRUE(seen.insert(p).second) << i;
            Bytes map(24, 0);
            put<uint64_t>(map, 0, p);
            put<uint64_t>(map, 16, sizes[cls]);
            Reply m = call(fn(0x901), map, 24);
            ASSERT_EQ(m.error, 0u) << i;
            const uint64_t host = get<uint64_t>(m.out, 8);
            // The reply to a map has the layout an unmap expects, with the address, host address
            // and length in place, so it is passed back as it is. Unmapping inside the loop keeps
            // thousands of mappings from being open at once.
            ASSERT_EQ(call(fn(0x902), m.out).error, 0u) << i;
            (void)host;
        }
    }
    // The 259 entries behind the last buffer have to read as zero, not as leftover memory.
    for (uint32_t i = 5221; i < 5480; ++i) EXPECT_EQ(get<uint64_t>(r.out, 8 * i), 0u);

    // Two maps of one buffer alias the same bytes.
    const uint64_t sq = get<uint64_t>(r.out, 8);
    Bytes map(24, 0);
    put<uint64_t>(map, 0, sq);
    put<uint64_t>(map, 16, 65536);
    Reply a = call(fn(0x901), map, 24), b = call(fn(0x901), map, 24);
    uint8_t* pa = reinterpret_cast<uint8_t*>(get<uint64_t>(a.out, 8));
    uint8_t* pb = reinterpret_cast<uint8_t*>(get<uint64_t>(b.out, 8));
    // The host addresses must differ for the aliasing check to mean something; with one shared
    // address, the byte written through the first would trivially be seen through the second.
    ASSERT_NE(pa, pb);
    pa[100] = 0x5C;
    EXPECT_EQ(pb[100], 0x5C);
    EXPECT_EQ(mp_->phys().host(sq)[100], 0x5C);

    // Addresses and lengths count in pages of 4096 bytes, and a range has to stay within one
    // buffer. The first row starts correctly and has a whole number of pages, but its 17 pages
    // exceed the buffer's 16. The host address is an output, so a caller has to send it as zero.
    struct Bad {
        const char* what;
        uint64_t phys, host, len;
    } bad[] = {
        {"running one page past the buffer", sq, 0, 65536 + 4096},
        {"unaligned address", sq + 512, 0, 4096},
        {"unaligned length", sq, 0, 1000},
        {"unknown range", 0x5000'0000'0000, 0, 4096},
        {"host address given on input", sq, 0x1000, 4096},
    };
    for (const auto& c : bad) {
        Bytes m(24, 0);
        put<uint64_t>(m, 0, c.phys);
        put<uint64_t>(m, 8, c.host);
        put<uint64_t>(m, 16, c.len);
        EXPECT_EQ(call(fn(0x901), m, 24).error, 87u) << c.what;
    }
    // An unmap must name a live mapping exactly.
    Bytes wrong = a.out;
    put<uint64_t>(wrong, 16, 4096);
    EXPECT_EQ(call(fn(0x902), wrong).error, 87u);
    // Read before the repeated unmap further down, so the 1 belongs to the wrong length alone.
    EXPECT_EQ(mp_->counters().unmap_mismatches, 1u);
    EXPECT_EQ(call(fn(0x902), a.out).error, 0u);
    // Each map call has its own lifetime: the first mapping can't be released twice, and releasing
    // it leaves the second one alive for the next line.
    EXPECT_EQ(call(fn(0x902), a.out).error, 87u);
    EXPECT_EQ(call(fn(0x902), b.out).error, 0u);
}

TEST_F(MiniportTest, DmaPoolTableDescribesItsOwnPages) {
    Reply r = call(fn(0x900), {}, 4264);
    ASSERT_EQ(r.error, 0u);
    const uint32_t pgnr = get<uint32_t>(r.out, 0x0C);
    // The pages needed for a table with one 8-byte entry for each page of the pool, rounded up.
    // For 1000 pages that is 8000 bytes, and (8000 + 4095) / 4096 gives 2.
    const uint32_t table = (pgnr * 8 + 4095) / 4096;
    EXPECT_EQ(get<uint32_t>(r.out, 0), 1u);
    // The table lies in the pool it describes, so its own pages are missing from the number that
    // can be handed out. The next line checks the same for the second pair of counters.
    EXPECT_EQ(get<uint32_t>(r.out, 4), pgnr - table);
    EXPECT_EQ(get<uint32_t>(r.out, 8), get<uint32_t>(r.out, 0x10) - table);
    EXPECT_EQ(r.out[0x24], 0);
    const uint64_t kernel = get<uint64_t>(r.out, 0xA8);
    EXPECT_EQ(get<uint64_t>(r.out, 0x8A8), kernel);
    EXPECT_NE(get<uint64_t>(r.out, 0x4A8), 0u);
    Bytes map(24, 0);
    put<uint64_t>(map, 0, kernel);
    put<uint64_t>(map, 16, uint64_t(table) * 4096);
    Reply m = call(fn(0x901), map, 24);
    ASSERT_EQ(m.error, 0u);
    const uint64_t* entries = reinterpret_cast<const uint64_t*>(get<uint64_t>(m.out, 8));
    // A table page holds 512 entries. Steps of 511 visit 0, 511, 1022 and so on, which crosses
    // page borders at a different position each time without checking each entry.
    for (uint32_t i = 0; i < pgnr; i += 511) EXPECT_EQ(entries[i], kernel + 4096ull * i) << i;
    EXPECT_EQ(call(fn(0x902), m.out).error, 0u);
}

TEST_F(MiniportTest, QueryDescribesTheBoundController) {
    const auto d = controller_desc("nvme0");
    const int instance = mp_->attach_controller(d, 0);
    ASSERT_GE(instance, 0);
    ASSERT_LT(instance, 32);
    // The event is delivered apart from the return of the attach call, so it has to be waited for
    // before events() is read.
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events()[0], std::make_pair(0, d.subnqn));

    Reply r = call(fn(0x904), query_record(d.subnqn), 384);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(get<uint64_t>(r.out, 0), 0xF0'0000'0000u);
    // 96 MiB are 196608 blocks of 512 bytes. Less the 131072 blocks held back, the caller sees
    // 65536, or 32 MiB.
    EXPECT_EQ(get<uint64_t>(r.out, 16), (96ull << 20) / 512 - 131072);
    EXPECT_EQ(get<int32_t>(r.out, 24), instance);
    EXPECT_EQ(get<int32_t>(r.out, 28), 30);  // 32 granted: Q = 31, reported Q - 1
    EXPECT_EQ(get<uint16_t>(r.out, 32), 4);
    EXPECT_EQ(get<uint16_t>(r.out, 34), 0);
    EXPECT_EQ(get<uint16_t>(r.out, 36), 9);
    EXPECT_EQ(get<uint16_t>(r.out, 38), 64);
    EXPECT_EQ(get<uint16_t>(r.out, 40), 9);
    EXPECT_EQ(get<uint16_t>(r.out, 42), 0);
    // Model and serial are fields of fixed width without a terminating zero: the model's 40 bytes
    // end at 339, where the serial begins. Hence the explicit lengths; the 13 characters of the
    // model are followed by 27 blanks.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.out[299]), 40), "SIM NVMe Disk" + std::string(27, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r.out[339]), 20), d.sn);
    EXPECT_EQ(get<uint32_t>(r.out, 368), 15000u);
    EXPECT_EQ(get<uint32_t>(r.out, 372), 1u);

    // Names are compared exactly, so one added blank makes the drive unknown.
    EXPECT_EQ(call(fn(0x904), query_record(d.subnqn + " "), 384).error, 2u);
    EXPECT_EQ(call(fn(0x904), query_record("nqn.unknown"), 384).error, 2u);
    Bytes dirty = query_record(d.subnqn);
    // The name in this record is a known one, so the 87 comes from the stray byte and not from the
    // lookup.
    dirty[8] = 1;
    EXPECT_EQ(call(fn(0x904), dirty, 384).error, 87u);
}

// A drive moved back and forth between the system's driver and the product's (replaced out
// of a group, put back, taken again) is attached anew each time; its private queues and
// staging pages are its own again instead of new memory each time, which the simulated
// physical map never gives back.
TEST_F(MiniportTest, AControllerTakenAgainAndAgainIsAttachedEveryTime) {
    const auto d = controller_desc("nvme0");
    // Instances lie below 32, so a detach that failed to free its slot would make the attach fail
    // long before 400 rounds are over.
    for (int i = 0; i < 400; ++i) {
        ASSERT_GE(mp_->attach_controller(d, 0), 0) << "attach " << i;
        mp_->detach_controller(d.subnqn);
    }
    ASSERT_GE(mp_->attach_controller(d, 0), 0);
    EXPECT_EQ(call(fn(0x904), query_record(d.subnqn), 384).error, 0u);
}

TEST_F(MiniportTest, CustomEventsFollowTheControllersLife) {
    const auto d = controller_desc("nvme0");
    const int instance = mp_->attach_controller(d, 0);
    ASSERT_GE(instance, 0);
    // Gives -1 if the query fails, which can't be mistaken for an instance number.
    auto query_instance = [&] {
        Reply r = call(fn(0x904), query_record(d.subnqn), 384);
        return r.error ? -1 : get<int32_t>(r.out, 24);
    };
    auto flush = [&] { return call(fn(0x91B), internal_io(uint32_t(instance), 2, 0, 4096)).error; };
    // A reference of its own lets the test trigger and read fatal states on the controller itself,
    // beside what the miniport reports about it.
    std::shared_ptr<NvmeController> ctrl = mp_->controller(d.subnqn);

    // A surprise removal: the controller answers nothing until it is back.
    mp_->remove_controller(d.subnqn);
    EXPECT_EQ(flush(), 1117u);
    mp_->insert_controller(d.subnqn);
    // The drive comes back under the instance number it had, so a number noted before the removal
    // still addresses it.
    EXPECT_EQ(query_instance(), instance);
    EXPECT_EQ(flush(), 0u);

    // A fatal status is reported once however often it is found; the driver's recovery
    // resets the controller and reports the drive again.
    ctrl->fatal();
    ctrl->fatal();
    EXPECT_TRUE(ctrl->fatal_status());
    EXPECT_EQ(mp_->recover_controller(d.subnqn), 0u);
    EXPECT_FALSE(ctrl->fatal_status());
    EXPECT_EQ(query_instance(), instance);
    EXPECT_EQ(flush(), 0u);
    EXPECT_EQ(mp_->recover_controller(d.subnqn), 0u);  // nothing to recover from: no event
    EXPECT_EQ(mp_->recover_controller("nqn.unknown"), 2u);

    // A host error that the strict controller catches is a fatal status too.
    __atomic_store_n(reinterpret_cast<uint32_t*>(ctrl->bar0() + 0x1000), 0xFFFFu, __ATOMIC_RELEASE);
    // The store above sets the first doorbell, the tail of submission queue 0, to an impossible
    // index. notify() announces the store, and the controller reacts on its own time, so the fatal
    // state is polled for.
    ctrl->notify();
    ASSERT_TRUE(eventually([&] { return ctrl->fatal_status(); }));
    EXPECT_EQ(mp_->recover_controller(d.subnqn), 0u);
    EXPECT_EQ(flush(), 0u);

    // The events arrive in the background. Waiting for the seventh before copying the list keeps
    // the comparison below from seeing a part of it.
    ASSERT_TRUE(wait_events(7));
    std::vector<int32_t> codes;
    for (const auto& [code, text] : events()) {
        codes.push_back(code);
        EXPECT_EQ(text, d.subnqn);
    }
    // In order: attached 0, removed 1, back 0, fatal 3 (once for two calls), recovered 0, fatal 3
    // through the bad doorbell, recovered 0. The recovery without a fault and the one for an
    // unknown name add nothing.
    EXPECT_EQ(codes, (std::vector<int32_t>{0, 1, 0, 3, 0, 3, 0}));
}

TEST_F(MiniportTest, FaultRulesReachCommandsAndControllers) {
    const auto d = controller_desc("nvme0");
    const int s = mp_->attach_controller(d, 0);
    ASSERT_GE(s, 0);
    // The point is named by the full inner code and not by the function number: 0x904 * 4 =
    // 0x2410, which with 0x40000 gives 0x42410. In the same way, 0x4241C further down belongs to
    // function 0x907.
    const int query_rule = faults::add({{"point", "miniport.0x42410"},
                                        {"match", {{"nqn", d.subnqn}}},
                                        {"count", 3},
                                        {"action", {{"fail", 2}}}});
    ASSERT_GT(query_rule, 0);
    // The count of 3 uses the rule up here, so the fourth query is answered normally.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(fn(0x904), query_record(d.subnqn), 384).error, 2u) << i;
    EXPECT_EQ(call(fn(0x904), query_record(d.subnqn), 384).error, 0u);
    EXPECT_EQ(faults::fired(query_rule), 3u);

    // Succeeding without writing leaves the caller's 0xFFFFFFFF in place.
    faults::add({{"point", "miniport.0x4241C"}, {"action", "no_write"}});
    Reply id = call(fn(0x907), {}, 4);
    EXPECT_EQ(id.error, 0u);
    // The error is 0 and yet no bytes are returned, so a caller that looks at the error alone
    // would take its old buffer content for an answer.
    EXPECT_EQ(id.returned, 0u);

    // A media error on the drive's reads reaches internal I/O as a CRC error.
    faults::add({{"point", "nvme.io"},
                 {"match", {{"controller", "nvme0"}, {"opcode", 2}}},
                 {"action", {{"status", {{"sct", 2}, {"sc", 0x81}}}}}});
    EXPECT_EQ(call(fn(0x91B), internal_io(uint32_t(s), 0, 0, 512), 512).error, 23u);
    // Neither the rule on the drive's reads nor the one without write has a count, so they stay
    // active until cleared. The same read then succeeds, which shows that the media error left the
    // controller usable.
    faults::clear();
    EXPECT_EQ(call(fn(0x91B), internal_io(uint32_t(s), 0, 0, 512), 512).error, 0u);
}

TEST_F(MiniportTest, ResetPutsIoQueuesInTheSlotBuffers) {
    const auto d = controller_desc("nvme0");
    const int s = mp_->attach_controller(d, 0);
    ASSERT_GE(s, 0);
    Bytes reset(8, 0);
    put<uint32_t>(reset, 0, 1);
    put<uint32_t>(reset, 4, uint32_t(s));
    ASSERT_EQ(call(fn(0x906), reset).error, 0u);
    auto ctrl = mp_->controller(d.subnqn);
    // The first and the last of the 31 queues that were granted, so that an offset wrong by one
    // shows at either end.
    for (int y : {1, 31}) {
        const auto sq = ctrl->sq_info(uint16_t(y));
        ASSERT_TRUE(sq.exists) << y;
        // Each slot owns 65 consecutive buffers and queue numbers start at 1. Slot 2, queue 3 has
        // its submission queue at index 1025 + 130 + 2 = 1157 and its completion queue at 3105 +
        // 132 = 3237.
        EXPECT_EQ(sq.base, mp_->prealloc_phys(1025 + 65 * s + y - 1));
        EXPECT_EQ(sq.entries, 512u);
        EXPECT_EQ(ctrl->cq_info(uint16_t(y)).base, mp_->prealloc_phys(3105 + 65 * s + y - 1));
    }
    EXPECT_TRUE(ctrl->sq_info(32).exists);  // the private queue

    // A Write posted in SQ 1 with its doorbell rung lands in the backing file at SLBA x 512.
    SimPhys& phys = mp_->phys();
    const uint64_t page = mp_->prealloc_phys(5185 + 1);  // any page the test may use as data
    std::memset(phys.host(page), 0xE7, 4096);
    NvmeCommand w;
    w.set_opcode_cid(0x01, 9);
    w.dw[1] = 1;
    w.set_prp(page, 0);
    // Eight blocks of 512 bytes are exactly the one page given as the first PRP, so no second
    // address is needed.
    w.set_slba_nlb(40, 8);
    std::memcpy(phys.host(mp_->prealloc_phys(1025 + 65 * s)), w.dw, 64);
    // With a stride of 4 bytes, offset 8 is the tail of queue 1, after the tail and head of queue
    // 0. The command is copied first and the doorbell stored with release order, so whoever sees
    // the new tail also sees the command.
    __atomic_store_n(reinterpret_cast<uint32_t*>(ctrl->bar0() + 0x1000 + 8), 1u, __ATOMIC_RELEASE);
    ctrl->notify();
    const uint32_t* cqe = reinterpret_cast<const uint32_t*>(phys.host(mp_->prealloc_phys(3105 + 65 * s)));
    // Bit 16 of the last word is the phase tag. It turns to 1 on the first pass through a zeroed
    // queue, and the acquire load makes the rest of the entry readable once it is seen.
    ASSERT_TRUE(eventually([&] { return (__atomic_load_n(&cqe[3], __ATOMIC_ACQUIRE) >> 16) & 1; }));
    // The low half of the word repeats the command's identifier; the bits above the phase tag are
    // the status, 0 for success.
    EXPECT_EQ(cqe[3] & 0xFFFF, 9u);
    EXPECT_EQ(cqe[3] >> 17, 0u);
    std::ifstream f(d.namespaces[0].backing_file, std::ios::binary);
    // Byte 20480, read from the file itself, so the data has to have reached the image and not
    // just the controller's memory.
    f.seekg(40 * 512);
    EXPECT_EQ(f.get(), 0xE7);

    // Disable deletes the queues; an unknown instance is refused.
    Bytes inst(4, 0);
    put<uint32_t>(inst, 0, uint32_t(s));
    EXPECT_EQ(call(fn(0x920), inst).error, 0u);
    EXPECT_FALSE(ctrl->sq_info(1).exists);
    put<uint32_t>(inst, 0, 31);
    EXPECT_EQ(call(fn(0x920), inst).error, 87u);
    EXPECT_EQ(call(fn(0x905), inst).error, 87u);
}

TEST_F(MiniportTest, ForwardingCopiesDoorbellsUntilCleared) {
    const auto d = controller_desc("nvme0");
    const int s = mp_->attach_controller(d, 0);
    Bytes reset(8, 0);
    put<uint32_t>(reset, 4, uint32_t(s));
    ASSERT_EQ(call(fn(0x906), reset).error, 0u);
    auto ctrl = mp_->controller(d.subnqn);
    Bytes setup(12, 0);
    put<uint32_t>(setup, 0, uint32_t(s));
    put<uint32_t>(setup, 4, 30);
    ASSERT_EQ(call(fn(0x916), setup).error, 0u);
    // The CQ head of qid 5 (byte 8 x 5 + 4 of the page) goes to BAR0 + 0x1000 + 11 x stride.
    uint8_t* page = mp_->phys().host(mp_->prealloc_phys(5185 + s));
    uint32_t* page_cq5 = reinterpret_cast<uint32_t*>(page + 8 * 5 + 4);
    const volatile uint32_t* bar_cq5 = reinterpret_cast<uint32_t*>(ctrl->bar0() + 0x1000 + 11 * 4);
    // A plain store with no notify(): the forwarding has to find the new value by itself, which is
    // why the register is polled.
    __atomic_store_n(page_cq5, 7u, __ATOMIC_RELEASE);
    EXPECT_TRUE(eventually([&] { return *bar_cq5 == 7; }));
    Bytes clear(4, 0);
    put<uint32_t>(clear, 0, uint32_t(s));
    ASSERT_EQ(call(fn(0x917), clear).error, 0u);
    __atomic_store_n(page_cq5, 9u, __ATOMIC_RELEASE);
    // Nothing can be waited for when no copy is expected. The pause gives forwarding that was
    // still running time to carry the 9 over.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(*bar_cq5, 7u);
    EXPECT_EQ(call(fn(0x917), clear).error, 0u);  // clearing twice succeeds
    // The last word of the record was 0 in the setup that succeeded; a 4 there has the otherwise
    // unchanged record refused.
    put<uint32_t>(setup, 8, 4);
    EXPECT_EQ(call(fn(0x916), setup).error, 87u);
}

TEST_F(MiniportTest, InternalIoChangesExactlyTheAddressedBytes) {
    const auto d = controller_desc("nvme0");
    const int s = mp_->attach_controller(d, 0);
    ASSERT_GE(s, 0);
    // The range starts right behind the 65536 blocks a query reports, in space that internal I/O
    // can still reach. Beyond 32 MiB it runs from byte 4173 to 5407, that is from 77 bytes into
    // block 8 to 287 bytes into block 10. The first and the last block are thus written in part,
    // and their other bytes have to survive.
    const uint64_t offset = (96ull << 20) - (64ull << 20) + 4096 + 77;  // odd, as configuration copies are
    Bytes data(1234);
    // Neighbouring bytes differ and the pattern repeats after 256, so data that is shifted by a
    // few bytes doesn't compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
    {
        // Opening for input as well keeps the image's content; an output stream opened without it
        // would cut the file to nothing. The block around it closes the file before the miniport
        // writes.
        std::ofstream f(d.namespaces[0].backing_file, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(offset - 1));
        f.put(char(0x11));
        f.seekp(std::streamoff(offset + 1234));
        f.put(char(0x22));
    }
    ASSERT_EQ(call(fn(0x91B), internal_io(uint32_t(s), 1, offset, 1234, data)).error, 0u);
    Reply r = call(fn(0x91B), internal_io(uint32_t(s), 0, offset, 1234), 1234);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.returned, 1234u);
    EXPECT_EQ(r.out, data);
    // Reading back through the miniport would also succeed if write and read shared a wrong
    // offset. The file shows where the bytes really are, together with the marker on either side.
    std::ifstream f(d.namespaces[0].backing_file, std::ios::binary);
    Bytes file(1236);
    f.seekg(std::streamoff(offset - 1));
    f.read(reinterpret_cast<char*>(file.data()), 1236);
    EXPECT_EQ(file[0], 0x11);
    EXPECT_EQ(file[1235], 0x22);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 1));

    // A flush reaches the controller as one NVMe Flush: a rule on it turns it into an error.
    NvmeCommandRule rule;
    rule.opcode = 0x00;
    // Used up by one command: the first flush fails and the second goes through.
    rule.count = 1;
    mp_->controller(d.subnqn)->add_rule(rule);
    EXPECT_EQ(call(fn(0x91B), internal_io(uint32_t(s), 2, 0, 4096)).error, 1117u);
    EXPECT_EQ(call(fn(0x91B), internal_io(uint32_t(s), 2, 0, 4096)).error, 0u);

    // The sizes are chosen to reach one check each. In the second row the offset is 2^64 - 100,
    // and adding 200 wraps to 100, which a plain comparison of the sum with the namespace size
    // would accept. The short buffer gets 122, unlike the malformed requests, which get 87.
    struct Case {
        const char* what;
        Bytes in;
        uint32_t out_len;
        uint32_t error;
    } cases[] = {
        {"past the namespace", internal_io(uint32_t(s), 0, (96ull << 20) - 100, 200), 200, 87},
        {"offset that wraps past the end", internal_io(uint32_t(s), 0, ~0ull - 99, 200), 200, 87},
        {"unknown type", internal_io(uint32_t(s), 3, 0, 0), 0, 87},
        {"write without its data", internal_io(uint32_t(s), 1, 0, 512), 0, 87},
        {"read into a short buffer", internal_io(uint32_t(s), 0, 0, 512), 100, 122},
        {"free slot", internal_io(30, 0, 0, 512), 512, 87},
    };
    for (const auto& c : cases) EXPECT_EQ(call(fn(0x91B), c.in, c.out_len).error, c.error) << c.what;
    EXPECT_GE(mp_->counters().total_cpu, 4);
}

TEST_F(MiniportTest, FakeSlotsComeAndGo) {
    std::vector<uint32_t> ids;
    // Takes each of the 32 slots, so the next request finds none and gets 259.
    for (int i = 0; i < 32; ++i) {
        Reply r = call(fn(0x907), {}, 4);
        ASSERT_EQ(r.error, 0u);
        ids.push_back(get<uint32_t>(r.out, 0));
    }
    EXPECT_EQ(ids.front(), 0u);
    EXPECT_EQ(ids.back(), 31u);
    EXPECT_EQ(call(fn(0x907), {}, 4).error, 259u);
    Bytes id(4, 0);
    put<uint32_t>(id, 0, 7);
    EXPECT_EQ(call(fn(0x908), id).error, 0u);
    EXPECT_EQ(call(fn(0x908), id).error, 87u);
    // Slot 7 is the one free slot at this point, so this shows that the release really made it
    // available again.
    EXPECT_EQ(get<uint32_t>(call(fn(0x907), {}, 4).out, 0), 7u);
    // Internal I/O never goes to a fake slot.
    EXPECT_EQ(call(fn(0x91B), internal_io(7, 0, 0, 512), 512).error, 87u);

    // The slot serves NVMe commands from its buffers: a write then a read of LBA 3.
    SimPhys& phys = mp_->phys();
    // Slot 7 has its first queue pair at the indices 1025 + 455 = 1480 and 3105 + 455 = 3560.
    const uint64_t sq = mp_->prealloc_phys(1025 + 65 * 7), cq = mp_->prealloc_phys(3105 + 65 * 7);
    uint32_t* bells = reinterpret_cast<uint32_t*>(phys.host(mp_->prealloc_phys(5185 + 7)));
    const uint64_t data = mp_->prealloc_phys(5185 + 20);
    std::memset(phys.host(data), 0x3C, 512);
    NvmeCommand w;
    w.set_opcode_cid(0x01, 1);
    w.set_prp(data, 0);
    w.set_slba_nlb(3, 1);
    // Copies the namespace, address and block range from the write, so the read differs from it in
    // opcode and identifier alone.
    NvmeCommand r = w;
    r.set_opcode_cid(0x02, 2);
    std::memcpy(phys.host(sq), w.dw, 64);
    std::memcpy(phys.host(sq + 64), r.dw, 64);
    // Two words for each queue, tail and then head, so word 2 is the tail of queue 1. Both
    // commands are already in place, but a tail of 1 releases the write alone.
    __atomic_store_n(&bells[2], 1u, __ATOMIC_RELEASE);
    const uint32_t* cqe = reinterpret_cast<const uint32_t*>(phys.host(cq));
    ASSERT_TRUE(eventually([&] { return (__atomic_load_n(&cqe[3], __ATOMIC_ACQUIRE) >> 16) & 1; }));
    ASSERT_EQ(cqe[3] & 0xFFFF, 1u);
    // The buffer is cleared between the two commands; otherwise the pattern found afterwards could
    // be the one the test put there itself.
    std::memset(phys.host(data), 0, 512);
    __atomic_store_n(&bells[2], 2u, __ATOMIC_RELEASE);
    // A completion has four words, so word 7 is the last one of the second entry. Words 11 and 15
    // below belong to the third and fourth.
    ASSERT_TRUE(eventually([&] { return (__atomic_load_n(&cqe[7], __ATOMIC_ACQUIRE) >> 16) & 1; }));
    EXPECT_EQ(cqe[7] & 0xFFFF, 2u);
    EXPECT_EQ(phys.host(data)[511], 0x3C);

    // A range that wraps past 2^64 is out of range; it must not reach LBA 0.
    NvmeCommand wrap = w;
    wrap.set_opcode_cid(0x01, 3);
    wrap.set_prp(data, 0);
    wrap.set_slba_nlb(~0ull, 1);
    wrap.dw[12] = 1;  // two blocks: LBA 2^64 - 1 and, wrapped, LBA 0
    NvmeCommand read0 = r;
    read0.set_opcode_cid(0x02, 4);
    read0.set_slba_nlb(0, 1);
    std::memcpy(phys.host(sq + 128), wrap.dw, 64);
    std::memcpy(phys.host(sq + 192), read0.dw, 64);
    // Releases both commands with one store. The last completion is awaited, after which the third
    // can be read too.
    __atomic_store_n(&bells[2], 4u, __ATOMIC_RELEASE);
    ASSERT_TRUE(eventually([&] { return (__atomic_load_n(&cqe[15], __ATOMIC_ACQUIRE) >> 16) & 1; }));
    // The status 0x080 is NVMe's answer to a block address out of range.
    EXPECT_EQ(cqe[11] >> 17, 0x080u);
    EXPECT_EQ(cqe[15] >> 17, 0u);
    // The buffer still held 0x3C from the read of LBA 3 when the wrapping write was issued. Had
    // that write reached LBA 0, the read would have brought 0x3C back instead of 0.
    EXPECT_EQ(phys.host(data)[0], 0);
}

TEST_F(MiniportTest, BlockSlotServesTheLowerDisk) {
    const std::string image = dir_ + "/sas0.img";
    {
        // Writing the last byte alone gives the image its length of 8 MiB; what lies before it
        // reads as zeros.
        std::ofstream f(image, std::ios::binary);
        f.seekp((8 << 20) - 1);
        f.put(0);
    }
    // Stands in for the lookup of a disk by its device name and covers three outcomes: a usable
    // image, a disk marked as a virtual one, and a name that is not known.
    mp_->set_block_media_resolver([&](const std::u16string& pdo, BlockMedia& m) -> uint32_t {
        if (pdo == u"\\Device\\00000031") {
            m.backing_file = image;
            m.bytes = 8 << 20;
            return 0;
        }
        if (pdo == u"\\Device\\000000aa") {
            m.is_vd_disk = true;
            return 0;
        }
        return 2;
    });
    // The device name is UTF-16 and starts at byte 264, hence two bytes for each character. The
    // zeros behind it end the name.
    auto record = [](const std::u16string& pdo) {
        Bytes b(776, 0);
        put<uint32_t>(b, 4, 65);
        std::memcpy(&b[264], pdo.data(), pdo.size() * 2);
        return b;
    };
    Reply r = call(fn(0x909), record(u"\\Device\\00000031"), 776);
    ASSERT_EQ(r.error, 0u);
    const uint32_t s = get<uint32_t>(r.out, 0);
    // The slot taken above still holds this disk, so a second request for it gets 183. The virtual
    // disk gets 87 although the resolver found it, and so does the unknown name, for which the
    // resolver returned 2.
    EXPECT_EQ(call(fn(0x909), record(u"\\Device\\00000031"), 776).error, 183u);
    EXPECT_EQ(call(fn(0x909), record(u"\\Device\\000000aa"), 776).error, 87u);
    EXPECT_EQ(call(fn(0x909), record(u"\\Device\\00000099"), 776).error, 87u);
    Bytes path_left = record(u"\\Device\\00000031");
    // The rest of the record is the one accepted before, apart from the disk being taken, and that
    // would give 183. The 87 therefore comes from the byte at 8, which has to be empty.
    path_left[8] = 'C';
    EXPECT_EQ(call(fn(0x909), path_left, 776).error, 87u);

    // Internal I/O on a block slot reaches the disk's bytes; a write at LBA 8 lands at 4096.
    Bytes data(512, 0x6B);
    ASSERT_EQ(call(fn(0x91B), internal_io(s, 1, 8 * 512, 512, data)).error, 0u);
    std::ifstream f(image, std::ios::binary);
    f.seekg(4096);
    EXPECT_EQ(f.get(), 0x6B);

    // Through the slot's own queues: a Write of LBA 8 to the disk's byte 4096. A tail rung
    // for qid 66, which would lie in the next slot's buffers, is never served.
    SimPhys& phys = mp_->phys();
    uint32_t* bells = reinterpret_cast<uint32_t*>(phys.host(mp_->prealloc_phys(5185 + s)));
    const uint64_t page = mp_->prealloc_phys(5185 + 20);
    std::memset(phys.host(page), 0x5A, 512);
    NvmeCommand w;
    w.set_opcode_cid(0x01, 4);
    w.set_prp(page, 0);
    w.set_slba_nlb(8, 1);
    std::memcpy(phys.host(mp_->prealloc_phys(1025 + 65 * s)), w.dw, 64);
    // Queue 66 of this slot would lie at the same index as queue 1 of the next slot. A complete
    // command is placed there, so a server that went too far would find something to carry out.
    std::memcpy(phys.host(mp_->prealloc_phys(1025 + 65 * s + 65)), w.dw, 64);
    // Rung before queue 1, so the forbidden tail is already visible when the command that is
    // waited for gets served.
    __atomic_store_n(&bells[2 * 66], 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&bells[2], 1u, __ATOMIC_RELEASE);
    const uint32_t* cqe = reinterpret_cast<const uint32_t*>(phys.host(mp_->prealloc_phys(3105 + 65 * s)));
    ASSERT_TRUE(eventually([&] { return (__atomic_load_n(&cqe[3], __ATOMIC_ACQUIRE) >> 16) & 1; }));
    EXPECT_EQ(cqe[3] & 0xFFFF, 4u);
    EXPECT_EQ(cqe[3] >> 17, 0u);
    // A new stream, because the first may still hold the old 0x6B of this position in its buffer.
    std::ifstream again(image, std::ios::binary);
    again.seekg(4096);
    EXPECT_EQ(again.get(), 0x5A);
    const uint32_t* next_cqe =
        reinterpret_cast<const uint32_t*>(phys.host(mp_->prealloc_phys(3105 + 65 * s + 65)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still zero after the pause: no completion was written to the neighbouring slot's queue.
    EXPECT_EQ(next_cqe[3], 0u);

    Bytes reset(8, 0);
    put<uint32_t>(reset, 4, s);
    EXPECT_EQ(call(fn(0x90B), reset).error, 0u);
    Bytes id(4, 0);
    put<uint32_t>(id, 0, s);
    // Gives the slot back. The second call finds nothing to release and is refused.
    EXPECT_EQ(call(fn(0x90A), id).error, 0u);
    EXPECT_EQ(call(fn(0x90A), id).error, 87u);
}

TEST_F(MiniportTest, SecurityCommandsReachTheDrivesTper) {
    auto sed = controller_desc("nvme3");
    sed.oacs = 1;
    OpalDesc od;
    od.kind = OpalKind::kOpal2;
    // The drive starts out locked, which the last check of this test depends on.
    od.locking_flags = 0x07;
    const int s = mp_->attach_controller(sed, 3, std::make_shared<OpalModel>(od));
    const int plain = mp_->attach_controller(controller_desc("nvme1"), 1);
    ASSERT_GE(s, 0);
    ASSERT_GE(plain, 0);
    // Asks for security protocol 1 with the specific value 1, which is TCG's Level 0 Discovery,
    // the description a drive gives of its security features.
    auto receive = [&](int instance) {
        Bytes rq(16, 0);
        put<uint32_t>(rq, 0, uint32_t(instance));
        rq[4] = 1;
        put<uint16_t>(rq, 6, 1);
        return call(fn(0x91E), rq, 2048);
    };
    Reply r = receive(s);
    ASSERT_EQ(r.error, 0u);
    EXPECT_GT(r.out[3], 0);           // parameter length
    // The discovery header takes 48 bytes and is followed by the first descriptor, whose code is a
    // big-endian word. Byte 49 is the low half of that code.
    EXPECT_EQ(r.out[49], 0x01);       // TPer descriptor first
    r = receive(plain);
    ASSERT_EQ(r.error, 0u);
    // A drive without a TPer is no error for the caller: the call succeeds and the answer is zeros
    // throughout.
    EXPECT_EQ(r.out, Bytes(2048, 0));

    Bytes send(16 + 8, 0);
    put<uint32_t>(send, 0, uint32_t(s));
    send[4] = 1;
    put<uint16_t>(send, 6, 0x07FE);
    // The length has to match the 8 bytes that follow the 16-byte record. With 9, further down,
    // the miniport refuses the request with 87, whereas the 1117 comes from a send that did reach
    // the drive.
    put<uint32_t>(send, 8, 8);
    // Eight zero bytes are no ComPacket: the TPer the send reached refuses them.
    EXPECT_EQ(call(fn(0x91D), send).error, 1117u);
    send[5] = 1;
    EXPECT_EQ(call(fn(0x91D), send).error, 87u);
    send[5] = 0;
    put<uint32_t>(send, 8, 9);
    EXPECT_EQ(call(fn(0x91D), send).error, 87u);
    // Locked media refuse internal I/O with access denied.
    EXPECT_EQ(call(fn(0x91B), internal_io(uint32_t(s), 0, 0, 512), 512).error, 5u);
}

TEST_F(MiniportTest, PciConfigurationOfAbsentFunctionsReadsAllOnes) {
    // The value is used by writes alone, so reads leave it at 0.
    auto rec = [](uint64_t loc, uint32_t offset, uint32_t width, uint32_t value = 0) {
        Bytes b(24, 0);
        put<uint64_t>(b, 0, loc);
        put<uint32_t>(b, 8, offset);
        put<uint32_t>(b, 12, value);
        put<uint32_t>(b, 16, width);
        return b;
    };
    Reply r = call(fn(0xD13), rec(0xFF1E03, 0x94, 1), 4);
    ASSERT_EQ(r.error, 0u);
    // A read of one byte fills one byte with ones, and the rest of the 4-byte answer is zero. Four
    // bytes from an absent function give 0xFFFFFFFF below.
    EXPECT_EQ(get<uint32_t>(r.out, 0), 0xFFu);
    EXPECT_EQ(get<uint32_t>(call(fn(0xD13), rec(0x310000, 0, 4), 4).out, 0), 0xFFFFFFFFu);
    // Three refusals: an offset that is not a multiple of the width, a width of 3, and an offset
    // just past the 4096 bytes of configuration space. They are checked even though an absent
    // function would answer any proper read.
    EXPECT_EQ(call(fn(0xD13), rec(0, 2, 4), 4).error, 87u);
    EXPECT_EQ(call(fn(0xD13), rec(0, 0, 3), 4).error, 87u);
    EXPECT_EQ(call(fn(0xD13), rec(0, 4096, 1), 4).error, 87u);
    // Writing to an absent function succeeds without effect, as on a real bus, so the caller can't
    // tell from the error that nothing is there.
    EXPECT_EQ(call(fn(0xD14), rec(0x310000, 0x70 + 0x18, 2, 0x40)).error, 0u);
}

}  // namespace
}  // namespace lumra::sim::testing
