// Level 0 discovery of the simulated TPer, with the malformed pages some drives answer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "lumrasim/byte_order.h"
#include "lumrasim/opal_model.h"

namespace lumra::sim {
namespace {

constexpr uint32_t kPageBytes = 2048;
constexpr uint32_t kHeaderBytes = 48;


// Appends one descriptor and moves at past it. The data may be shorter than length, in which case
// the rest stays zero from the fresh page; longer data would be overwritten by the next
// descriptor.
void put_descriptor(std::vector<uint8_t>& page, uint32_t& at, uint16_t code, uint8_t length,
                    const std::vector<uint8_t>& data) {
    be::put16(&page[at], code);
    page[at + 2] = 0x10;  // version 1
    page[at + 3] = length;
    std::copy(data.begin(), data.end(), page.begin() + at + 4);
    at += 4 + length;
}

uint8_t ssc_length(uint16_t code) { return code == 0x0200 ? 12 : 16; }

}  // namespace

void opal_discovery(const OpalDesc& desc, const OpalProfile& profile, uint8_t* out, uint32_t len) {
    // The whole caller buffer is cleared first, so a drive without Opal answers zeros and so do
    // bytes beyond the 2048-byte page.
    std::memset(out, 0, len);
    if (desc.kind == OpalKind::kNone) return;
    std::vector<uint8_t> page(kPageBytes, 0);
    uint32_t at = kHeaderBytes;
    put_descriptor(page, at, 0x0001, 12, {0x01});  // TPer: sync protocol supported
    if (desc.kind != OpalKind::kTperOnly) {
        put_descriptor(page, at, 0x0002, 12, {desc.locking_flags});
        put_descriptor(page, at, 0x0003, 28, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0});
        auto ssc = [&](uint16_t code) {
            put_descriptor(page, at, code, ssc_length(code),
                           {uint8_t(desc.base_comid >> 8), uint8_t(desc.base_comid),
                            uint8_t(desc.num_comids >> 8), uint8_t(desc.num_comids)});
        };
        if (desc.kind == OpalKind::kOpal2) ssc(0x0203);
        if (desc.kind == OpalKind::kOpal1) ssc(0x0200);
        if (desc.kind == OpalKind::kEnterprise) ssc(0x0100);
        for (uint16_t code : desc.extra_ssc_codes) ssc(code);
    }
    // The length field does not count its own 4 bytes. A TPer-only page ends at 48 + 16 = 64 and
    // reports 60.
    uint32_t total = at - 4;
    switch (profile.discovery) {
    case OpalProfile::Discovery::kNormal: break;
    case OpalProfile::Discovery::kLengthBeyondBuffer: total = 0x10000; break;
    case OpalProfile::Discovery::kDescriptorPastBuffer:
        // Vendor descriptors of 255 data bytes fill the page; the last one's header is inside
        // the buffer and its data would end past it.
        while (at + 4 <= kPageBytes) {
            be::put16(&page[at], 0xC0FF);
            page[at + 2] = 0x10;
            page[at + 3] = 0xFF;
            at += 4 + 0xFF;
        }
        total = kPageBytes - 4;
        break;
    case OpalProfile::Discovery::kZeroFirstDescriptor: page[kHeaderBytes + 3] = 0; break;
    }
    be::put32(&page[0], total);
    be::put32(&page[4], 1);
    // A short buffer gets a cut page, but the length field still states the full total.
    std::memcpy(out, page.data(), std::min(len, kPageBytes));
}

}  // namespace lumra::sim
