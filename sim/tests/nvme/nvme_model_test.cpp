// Identify pages, health log and features of the controller model, checked byte for byte at
// the NVM Express offsets (decoded here independently of the builders).
#include "lumrasim/nvme_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace lumra::sim {
namespace {

// Assembles a little-endian number by starting at the highest byte and shifting eight bits per
// step, so the bytes 00 04 01 00 give 0x00010400. It needs no alignment, and width may be at most
// 8, since more would shift the top bytes out.
uint64_t le(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Takes exactly n bytes and does not stop at a NUL, so comparisons cover the blank padding of a
// fixed-width field too.
std::string text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Returned by value, so a test can change its copy freely. Fields not set here keep the defaults
// of NvmeModelDesc, and several expectations below depend on those.
NvmeModelDesc sample_controller() {
    NvmeModelDesc d;
    d.name = "nvme0";
    d.subnqn = "nqn.2024-01.org.example.lumrasim:nvme0";
    d.sn = "SIMNVME0000000000001";
    d.mn = "SIM NVMe Disk";
    d.fr = "1.0";
    d.mdts = 6;
    d.oacs = 1;
    NvmeModelNamespace ns;
    ns.nsid = 1;
    // A whole number of blocks at both sizes used below: 655360 blocks of 512 bytes or 81920 of
    // 4096.
    ns.bytes = 335544320;
    ns.lbads = 9;
    // Every byte differs, so a reversed or shifted identifier fails the memcmp checks.
    for (int i = 0; i < 16; ++i) ns.nguid[i] = uint8_t(0xA0 + i);
    for (int i = 0; i < 8; ++i) ns.eui64[i] = uint8_t(0x10 + i);
    d.namespaces.push_back(ns);
    return d;
}

TEST(NvmeIdentify, ControllerFieldsSitAtTheirOffsets) {
    const auto d = sample_controller();
    const auto page = nvme_identify_controller(d);
    EXPECT_EQ(le(&page[0], 2), 0xFFFEu);
    EXPECT_EQ(le(&page[2], 2), 0xFFFEu);
    EXPECT_EQ(text(&page[4], 20), "SIMNVME0000000000001");
    EXPECT_EQ(text(&page[24], 40), "SIM NVMe Disk                           ");
    EXPECT_EQ(text(&page[64], 8), "1.0     ");
    EXPECT_EQ(page[77], 6);
    // Version 1.4.0: major in the bits from 16 up, minor in bits 8 to 15.
    EXPECT_EQ(le(&page[80], 4), 0x00010400u);
    EXPECT_EQ(le(&page[256], 2), 1u);
    // Entry sizes are powers of two, with the required size in the low nibble and the maximum in
    // the high one: 2^6 = 64 bytes per submission entry here, 2^4 = 16 per completion entry in the
    // next byte.
    EXPECT_EQ(page[512], 0x66);
    EXPECT_EQ(page[513], 0x44);
    EXPECT_EQ(le(&page[516], 4), 1u);
    EXPECT_EQ(le(&page[520], 2), 0x0Cu);
    EXPECT_EQ(page[525] & 1, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&page[768]), d.subnqn.c_str());
}

TEST(NvmeIdentify, NamespaceSizeAndFormatMatchTheDescription) {
    struct Case {
        uint8_t lbads;
        uint64_t bytes;
    } cases[] = {{9, 335544320}, {12, 335544320}, {12, 4096000}};
    for (const auto& c : cases) {
        auto d = sample_controller();
        d.namespaces[0].lbads = c.lbads;
        d.namespaces[0].bytes = c.bytes;
        const auto page = nvme_identify_namespace(d, 1);
        const uint64_t nsze = le(&page[0], 8);
        const uint8_t format = page[26] & 0xF;
        // Follows the format index the page itself reports into the table at byte 128, four bytes
        // per format with the block-size exponent in the third.
        const uint8_t lbads = page[128 + 4 * format + 2];
        // For the last case, 4096000 bytes at exponent 12 must give 1000 blocks, and 1000 << 12
        // restores the size.
        EXPECT_EQ(nsze << lbads, c.bytes) << int(c.lbads);
        EXPECT_EQ(le(&page[8], 8), nsze);
        EXPECT_EQ(le(&page[16], 8), nsze);
        EXPECT_EQ(page[33] & 7, 1);
        EXPECT_EQ(0, std::memcmp(&page[104], d.namespaces[0].nguid.data(), 16));
        EXPECT_EQ(0, std::memcmp(&page[120], d.namespaces[0].eui64.data(), 8));
    }
    // The sample has only namespace 1, so asking for 2 must give zeros, including the exponent of
    // format 0 at 128 + 2.
    const auto inactive = nvme_identify_namespace(sample_controller(), 2);
    EXPECT_EQ(le(&inactive[0], 8), 0u);
    EXPECT_EQ(inactive[130], 0);
}

TEST(NvmeIdentify, ActiveNamespaceListIsAscendingAboveTheStart) {
    auto d = sample_controller();
    NvmeModelNamespace ns3 = d.namespaces[0];
    ns3.nsid = 3;
    NvmeModelNamespace ns2 = d.namespaces[0];
    ns2.nsid = 2;
    // Added as 3 before 2, so the ascending result cannot come from merely copying the
    // description's order.
    d.namespaces.push_back(ns3);
    d.namespaces.push_back(ns2);
    const auto all = nvme_active_namespace_list(d, 0);
    EXPECT_EQ(le(&all[0], 4), 1u);
    EXPECT_EQ(le(&all[4], 4), 2u);
    EXPECT_EQ(le(&all[8], 4), 3u);
    EXPECT_EQ(le(&all[12], 4), 0u);
    // The start value is exclusive: 2 itself is left out, and a zero entry ends the list.
    const auto above = nvme_active_namespace_list(d, 2);
    EXPECT_EQ(le(&above[0], 4), 3u);
    EXPECT_EQ(le(&above[4], 4), 0u);
    EXPECT_EQ(le(&nvme_identify_controller(d)[516], 4), 3u);
}

TEST(NvmeIdentify, DefaultNqnFollowsTheHostsComputation) {
    auto d = sample_controller();
    d.subnqn.clear();
    d.vid = 0x8086;
    d.ssvid = 0x8086;
    d.sn = "ABC";
    d.mn = "Model X";
    // VID and SSVID appear as four hex digits each, then the serial padded to 20 characters (3 +
    // 17 blanks), then the model without its trailing blanks.
    EXPECT_EQ(nvme_effective_nqn(d),
              "nqn.2014.08.org.nvmexpress:80868086ABC" + std::string(17, ' ') + "Model X");

    // VER 0 forces the default form even with a SUBNQN.
    auto v0 = sample_controller();
    v0.ver = 0;
    // A search that can match only at position 0 is a prefix test; fffe twice is the default VID
    // and SSVID in lower case.
    EXPECT_EQ(nvme_effective_nqn(v0).rfind("nqn.2014.08.org.nvmexpress:fffefffe", 0), 0u);

    // Trailing blanks of a SUBNQN are not part of the NQN the host derives.
    auto blanks = sample_controller();
    blanks.subnqn += "   ";
    EXPECT_EQ(nvme_effective_nqn(blanks), "nqn.2024-01.org.example.lumrasim:nvme0");
}

TEST(NvmeSmart, CountersAndStartValuesSitAtTheirOffsets) {
    auto d = sample_controller();
    d.smart.power_on_hours = 1234;
    d.smart.byte_overrides[0] = 0x04;
    NvmeHealthCounters counters;
    counters.count_write(4096);        // rounds up to one data unit
    counters.count_read(512000 * 2);   // exactly two
    counters.count_read(512);
    counters.power_cycles = 7;
    counters.unsafe_shutdowns = 2;
    const auto page = nvme_smart_log(d, counters);
    EXPECT_EQ(page[0], 0x04);
    EXPECT_EQ(le(&page[1], 2), 308u);
    EXPECT_EQ(page[3], 100);
    EXPECT_EQ(page[4], 10);
    EXPECT_EQ(page[5], 1);
    // One data unit is 1000 * 512 = 512000 bytes, so the reads give 2 + 1 = 3, while the command
    // count at byte 64 is 2.
    EXPECT_EQ(le(&page[32], 8), 3u);
    EXPECT_EQ(le(&page[48], 8), 1u);
    EXPECT_EQ(le(&page[64], 8), 2u);
    EXPECT_EQ(le(&page[80], 8), 1u);
    EXPECT_EQ(le(&page[112], 8), 7u);
    EXPECT_EQ(le(&page[128], 8), 1234u);
    EXPECT_EQ(le(&page[144], 8), 2u);
}

TEST(NvmeFeatures, CacheAndQueueCountAnswers) {
    auto d = sample_controller();
    auto state = NvmeFeatureState::defaults(d);
    uint32_t value = 0;
    EXPECT_EQ(nvme_get_feature(d, state, kNvmeFeatureVolatileWriteCache, &value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(nvme_set_feature(d, state, kNvmeFeatureVolatileWriteCache, 0, &value), 0);
    EXPECT_EQ(nvme_get_feature(d, state, kNvmeFeatureVolatileWriteCache, &value), 0);
    EXPECT_EQ(value, 0u);

    // Both halves are zero-based: 64 asks for 65 queues of each kind, and the answer 31 grants 32.
    EXPECT_EQ(nvme_set_feature(d, state, kNvmeFeatureNumberOfQueues, 64u << 16 | 64u, &value), 0);
    EXPECT_EQ(value, 31u << 16 | 31u);
    EXPECT_EQ(nvme_set_feature(d, state, kNvmeFeatureNumberOfQueues, 0xFFFF, &value), 0x02);
    EXPECT_EQ(nvme_get_feature(d, state, 0x42, &value), 0x02);

    d.vwc_present = false;
    // The defaults are derived from the description, so the state must be rebuilt after the cache
    // is removed.
    state = NvmeFeatureState::defaults(d);
    EXPECT_FALSE(state.volatile_write_cache);
    EXPECT_EQ(nvme_set_feature(d, state, kNvmeFeatureVolatileWriteCache, 1, &value), 0x02);
    EXPECT_EQ(nvme_identify_controller(d)[525] & 1, 0);
}

TEST(NvmeRegisters, CapCarriesTheDescriptionFields) {
    auto d = sample_controller();
    d.dstrd = 2;
    d.mpsmin = 1;
    const uint64_t cap = nvme_cap_register(d);
    // Zero-based, so 1023 means queues of up to 1024 entries.
    EXPECT_EQ(cap & 0xFFFF, 1023u);
    EXPECT_EQ(cap >> 16 & 1, 1u);
    // Counted in units of 500 ms, so 30 allows 15 seconds for a ready change.
    EXPECT_EQ(cap >> 24 & 0xFF, 30u);
    // The stride is 4 << 2 = 16 bytes.
    EXPECT_EQ(cap >> 32 & 0xF, 2u);
    EXPECT_EQ(cap >> 37 & 1, 1u);
    // The smallest page is 2^(12 + 1) = 8192 bytes.
    EXPECT_EQ(cap >> 48 & 0xF, 1u);
}

// The doorbell cases count the admin pair as well: 66 pairs are 132 doorbells from 0x1000, ending
// at 0x2080 with a 32-byte stride and at 0x1840 with 16.
TEST(NvmeDescription, ValidationRefusesBrokenControllers) {
    struct Case {
        const char* what;
        void (*change)(NvmeModelDesc&);
        bool ok;
    } cases[] = {
        {"default", [](NvmeModelDesc&) {}, true},
        {"reserved model prefix", [](NvmeModelDesc& d) { d.mn = "Lumra Disk"; }, false},
        {"zero VID", [](NvmeModelDesc& d) { d.vid = 0; }, false},
        {"odd LBA size", [](NvmeModelDesc& d) { d.namespaces[0].lbads = 10; }, false},
        {"size not whole LBAs", [](NvmeModelDesc& d) { d.namespaces[0].bytes += 100; }, false},
        {"no namespace", [](NvmeModelDesc& d) { d.namespaces.clear(); }, false},
        // with 65 queues, a 32-byte stride ends past 0x2000 while 16 bytes still fits
        {"doorbells past BAR0", [](NvmeModelDesc& d) { d.dstrd = 3; d.granted_io_queues = 65; }, false},
        {"doorbells just fit", [](NvmeModelDesc& d) { d.dstrd = 2; d.granted_io_queues = 65; }, true},
    };
    for (const auto& c : cases) {
        // A fresh description per case keeps one change from causing the next refusal.
        auto d = sample_controller();
        c.change(d);
        // An empty result means accepted. Only refusal is checked, not its reason, so each case
        // should break a single rule.
        EXPECT_EQ(nvme_validate_description(d).empty(), c.ok) << c.what;
    }
}

}  // namespace
}  // namespace lumra::sim
