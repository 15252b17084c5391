/*
 * Checks the driver records byte for byte against images assembled independently at literal
 * offsets, so that a moved field or a stray byte shows up. The remaining tests compare computed
 * values with small tables: transfer limits, flags by mode and state, identifiers, resume words
 * and hashes. No driver or device is needed, because the builders work on plain values. Expected
 * numbers are written out instead of being computed with the code under test, apart from the
 * member words, whose encoded form the images spell out.
 */
#include "lumraserver/drives/drive_group_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumraapi_private.pb.h"
#include "lumraapi_public.pb.h"

namespace lumra {
namespace {

// An encoder of its own: little-endian values written at the offsets of the driver's tables.
class Image {
  public:
    // Starts as zeros, so bytes that a test does not set, padding included, are expected to be
    // zero in the record.
    explicit Image(size_t n) : bytes_(n, 0) {}
    template <class T>
    Image& put(size_t off, T v) {
        // Shifts the value out byte by byte, which gives little-endian order whatever the host
        // uses. The at() call throws when an offset lies outside the image.
        for (size_t i = 0; i < sizeof(T); ++i) bytes_.at(off + i) = uint8_t(uint64_t(v) >> (8 * i));
        return *this;
    }
    // Writes no terminator; where a field needs one, the image's zeros or an earlier fill supply
    // what follows the text.
    Image& text(size_t off, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i) bytes_.at(off + i) = uint8_t(s[i]);
        return *this;
    }
    Image& fill(size_t off, size_t n, uint8_t v) {
        for (size_t i = 0; i < n; ++i) bytes_.at(off + i) = v;
        return *this;
    }
    template <class R>
    void expect_equals(const R& record) const {
        // A size mismatch ends this function before the loop, which would otherwise read past the
        // record. It does not end the calling test.
        ASSERT_EQ(sizeof record, bytes_.size());
        const auto* got = reinterpret_cast<const uint8_t*>(&record);
        for (size_t i = 0; i < bytes_.size(); ++i) EXPECT_EQ(got[i], bytes_[i]) << "byte " << i;
    }

  private:
    std::vector<uint8_t> bytes_;
};

TEST(DriveGroupRecordsTest, CreateRequestPerMode) {
    struct Case {
        uint32_t mode;
        uint32_t state;
        uint8_t parity;
        uint32_t state_class;
    };
    // Each row gives mode, state, expected parity and expected state class. Parity follows the
    // mode alone and the class the state alone: RAID6 keeps parity 2 whether FAILED or UNKNOWN.
    const Case cases[] = {
        {luapi::DGM_RAID0, luapi::DGS_OPTIMAL, 0, 1}, {luapi::DGM_RAID1, luapi::DGS_DEGRADED, 0, 2},
        {luapi::DGM_RAID10, luapi::DGS_RESCUE, 0, 2}, {luapi::DGM_RAID5, luapi::DGS_INIT, 1, 4},
        {luapi::DGM_RAID6, luapi::DGS_FAILED, 2, 3},  {luapi::DGM_RAID6, luapi::DGS_UNKNOWN, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Members 0 and 2 have instances 4 and 7; member 1 is missing (no instance).
        const uint32_t words[] = {dg_member_word(4, luapi::PDS_ONLINE),
                                  dg_member_word(-1, luapi::PDS_MISSING),
                                  dg_member_word(7, luapi::PDS_REBUILD)};
        const DGCreateRequest r = make_dg_create_request(2, 0x123456789ull, c.mode, c.state, words);
        // The 32 member words start at 28 and end at 156; the last four bytes are padding and must
        // be zero.
        Image want(160);
        want.put<uint32_t>(0, 2)
            .put<uint64_t>(8, 0x123456789ull)
            .put<uint8_t>(16, c.parity)
            .put<uint8_t>(17, 3)
            .put<uint32_t>(20, c.state_class)
            .put<uint32_t>(24, c.mode)
            .put<uint32_t>(28, 0x00040001)
            .put<uint32_t>(32, 0xFFFF0006)
            .put<uint32_t>(36, 0x00070005);
        want.expect_equals(r);
    }
}

TEST(DriveGroupRecordsTest, ResumeRequestCarriesReadOnlyOnlyWhenFlagged) {
    const uint32_t words[] = {dg_member_word(0, luapi::PDS_ONLINE),
                              dg_member_word(1, luapi::PDS_ONLINE)};
    // Combines the read-only flag with another and also tries flags without it, to show that the
    // field is exactly 0 or 1 and not the raw flag bits.
    for (uint32_t flags :
         {0u, uint32_t(luapi::DGF_READONLY), uint32_t(luapi::DGF_READONLY | luapi::DGF_DIRTY),
          uint32_t(luapi::DGF_SKIP_HEAD_STRIPE | luapi::DGF_RESYNC)}) {
        const DGResumeRequest r = make_dg_resume_request(3, luapi::DGS_RESYNC, flags, words);
        // Twelve bytes of header and 32 words of four bytes make 140.
        Image want(140);
        want.put<uint32_t>(0, 3)
            .put<uint32_t>(4, 4)
            .put<uint32_t>(8, (flags & luapi::DGF_READONLY) ? 1 : 0)
            .put<uint32_t>(12, 0x00000001)
            .put<uint32_t>(16, 0x00010001);
        want.expect_equals(r);
    }
}

TEST(DriveGroupRecordsTest, TransferLimitsTable) {
    struct Case {
        uint32_t mode, n, max_transfer, mdts;
    };
    // Covers the plain modes, the caps and the rounding. RAID5 with 32 members has 31 for data:
    // the cap of 2048 holds 16 full units of 124, so 1984, whose exponent is 10 - 2 = 8.
    const Case cases[] = {
        {luapi::DGM_RAID1, 2, 128, 5},   {luapi::DGM_RAID1, 5, 128, 5},
        {luapi::DGM_RAID0, 4, 512, 7},   {luapi::DGM_RAID10, 4, 512, 7},
        {luapi::DGM_RAID0, 1, 128, 5},   {luapi::DGM_RAID0, 32, 2048, 9},
        {luapi::DGM_RAID5, 3, 248, 5},   {luapi::DGM_RAID5, 4, 372, 6},
        {luapi::DGM_RAID5, 18, 2040, 8}, {luapi::DGM_RAID5, 32, 1984, 8},
        {luapi::DGM_RAID6, 10, 992, 7},  {luapi::DGM_RAID6, 4, 248, 5},
    };
    for (const Case& c : cases) {
        const VdTransferLimits t = vd_transfer_limits(c.mode, c.n);
        EXPECT_EQ(t.max_transfer, c.max_transfer) << c.mode << " x" << c.n;
        EXPECT_EQ(t.mdts, c.mdts) << c.mode << " x" << c.n;
    }
}

TEST(DriveGroupRecordsTest, VdCreateRequestImage) {
    VdCreateFields f;
    f.block_offset = 3;
    f.block_num = 1000;
    f.dg_id = 1;
    f.vd_id = 2;
    f.group_mode = luapi::DGM_RAID5;
    f.group_state = luapi::DGS_RESYNC;
    f.member_nr = 4;
    f.kmem_member = false;
    f.nqn = "nqn.2026-01.org.example:SER0001" + std::string("0123456789ABCDEF");
    f.model = "SER0001";
    f.serial = "0123456789ABCDEF";
    f.fw_rev = "0.01";
    const VDCreateRequest r = make_vd_create_request(f);

    Image want(392);
    want.put<uint64_t>(0x00, 3)
        .put<uint64_t>(0x08, 1000)
        .put<uint32_t>(0x10, 1)
        .put<uint32_t>(0x14, 2);
    // RESYNC counts as consistent (1), three data drives allow 3 * 124 = 372 KiB, and the data
    // drive count is stored less one (2).
    want.put<uint32_t>(0x18, 1).put<uint32_t>(0x1C, 372).put<uint32_t>(0x20, 2);
    // The name field runs from 0x44 to 0x122; the zeros after the text also check its terminator.
    want.text(0x44, f.nqn);
    // The text fields follow without gaps: 0x123 + 40 = 0x14B, + 20 = 0x15F, + 8 = 0x167, where
    // the NGUID begins.
    want.fill(0x123, 40, ' ').text(0x123, "SER0001");
    want.fill(0x14B, 20, ' ').text(0x14B, "0123456789ABCDEF");
    want.fill(0x15F, 8, ' ').text(0x15F, "0.01");
    // The serial is split: 01 23 45 goes before the OUI and 67 89 AB CD EF after it.
    const uint8_t nguid[16] = {0x00,      0xAB,      0xCD,      0xEF, 0x00, 0x01, 0x23, 0x45,
                               kVdOui[0], kVdOui[1], kVdOui[2], 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (int i = 0; i < 16; ++i) want.put<uint8_t>(0x167 + i, nguid[i]);
    const uint8_t eui[8] = {kVdOui[0], kVdOui[1], kVdOui[2], 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (int i = 0; i < 8; ++i) want.put<uint8_t>(0x177 + i, eui[i]);
    // Exponent 6 for 372 KiB, then redundant at 0x180 and no_kmem_member at 0x182. The byte
    // between them is expected to stay zero.
    want.put<uint8_t>(0x17F, 6).put<uint8_t>(0x180, 1).put<uint8_t>(0x182, 1);
    want.expect_equals(r);
}

TEST(DriveGroupRecordsTest, VdCreateFlagsByGroup) {
    struct Case {
        uint32_t mode, state;
        bool kmem;
        uint32_t consistent, data_m1;
        uint8_t redundant, no_kmem;
    };
    // With six members RAID6 has 6 - 2 - 1 = 3 and RAID5 has 6 - 1 - 1 = 4 as the stored data
    // drive count. The RAID1 row has a kmem member, which turns no_kmem off.
    const Case cases[] = {
        {luapi::DGM_RAID0, luapi::DGS_OPTIMAL, false, 1, 0, 0, 1},
        {luapi::DGM_RAID1, luapi::DGS_INIT, true, 1, 0, 1, 0},
        {luapi::DGM_RAID10, luapi::DGS_DEGRADED, false, 0, 0, 1, 1},
        {luapi::DGM_RAID6, luapi::DGS_RECOVERY, false, 0, 3, 1, 1},
        {luapi::DGM_RAID5, luapi::DGS_PARTIALLY_DEGRADED, false, 0, 4, 1, 1},
    };
    for (const Case& c : cases) {
        VdCreateFields f;
        f.group_mode = c.mode;
        f.group_state = c.state;
        f.member_nr = 6;
        f.kmem_member = c.kmem;
        f.nqn = "n";
        f.model = f.serial = f.fw_rev = "1";
        const VDCreateRequest r = make_vd_create_request(f);
        EXPECT_EQ(r.consistent, c.consistent) << c.mode;
        EXPECT_EQ(r.data_drives_m1, c.data_m1) << c.mode;
        EXPECT_EQ(r.redundant, c.redundant) << c.mode;
        EXPECT_EQ(r.no_kmem_member, c.no_kmem) << c.mode;
    }
}

TEST(DriveGroupRecordsTest, SerialOfFourteenZerosAndFF) {
    // Leading zeros leave the number 0xFF, so only the last byte of each identifier's serial part
    // is set; the checks skip the OUI bytes.
    const uint64_t s = vd_serial_number("00000000000000FF");
    const auto eui = vd_eui64(s);
    const auto nguid = vd_nguid(s);
    EXPECT_EQ(std::vector<uint8_t>(eui.begin() + 3, eui.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(nguid.begin() + 5, nguid.begin() + 8),
              (std::vector<uint8_t>{0, 0, 0}));
}

TEST(DriveGroupRecordsTest, KernelIndexAndResumeWord) {
    const uint32_t index = vd_kernel_index(2, 1);
    EXPECT_EQ(index, 0x00020001u);
    EXPECT_EQ(vd_resume_word(index, luapi::DGS_OPTIMAL), 0x0000000100020001ull);
    EXPECT_EQ(vd_resume_word(index, luapi::DGS_INIT), 0x0000000100020001ull);
    // Outside OPTIMAL and INIT the word is the bare index, with bit 32 clear.
    EXPECT_EQ(vd_resume_word(index, luapi::DGS_RESYNC), 0x0000000000020001ull);
    EXPECT_EQ(vd_resume_word(index, luapi::DGS_DEGRADED), 0x0000000000020001ull);
}

TEST(DriveGroupRecordsTest, Fnv1aReferenceValues) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    // One round of XOR and multiply, which would give another value if the two steps were swapped.
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace lumra
