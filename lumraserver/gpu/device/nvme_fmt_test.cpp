// The NVMe entry codecs against the byte offsets of the NVMe base specification, written out
// here, and the group-queue ring arithmetic.
#include "nvme_fmt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dgq_proto.h"

namespace lumra::dev {
namespace {

// Builds entries with the encoders and checks them twice, at raw byte offsets and through the
// accessors, so that an encoder and an accessor wrong in the same way still fail. The multi-byte
// reads expect a little-endian host. The tests share no state and can run in any order.
template <class T>
T at(const void* base, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
    return v;
}

TEST(NvmeFormat, SubmissionEntryFieldsLieAtTheirByteOffsets) {
    const Sqe s = make_io_sqe(kOpWrite, 0xBEEF, 7, 0x123456789Aull, 16, 0x1000200030004000ull,
                              0x5000600070008000ull, true);
    static_assert(sizeof(Sqe) == 64);
    EXPECT_EQ(at<std::uint8_t>(&s, 0), 0x01);
    EXPECT_EQ(at<std::uint16_t>(&s, 2), 0xBEEF);
    EXPECT_EQ(at<std::uint32_t>(&s, 4), 7u);
    EXPECT_EQ(at<std::uint64_t>(&s, 24), 0x1000200030004000ull);
    EXPECT_EQ(at<std::uint64_t>(&s, 32), 0x5000600070008000ull);
    EXPECT_EQ(at<std::uint64_t>(&s, 40), 0x123456789Aull);
    // The block count is stored 0-based, so 16 blocks read back as 15.
    EXPECT_EQ(at<std::uint16_t>(&s, 48), 15);
    // Byte 51 holds bits 31:24 of dword 12, which puts bit 30 at 0x40.
    EXPECT_EQ(at<std::uint8_t>(&s, 51) & 0x40, 0x40);  // FUA is CDW12 bit 30
    EXPECT_EQ(sqe_opcode(s), kOpWrite);
    EXPECT_EQ(sqe_cid(s), 0xBEEF);
    EXPECT_EQ(sqe_slba(s), 0x123456789Aull);
    EXPECT_EQ(sqe_blocks(s), 16u);
    EXPECT_TRUE(sqe_fua(s));
    EXPECT_EQ(sqe_prp2(s), 0x5000600070008000ull);

    // The address 99 and the count 8 must be dropped for a Flush; encoded like a write, they would
    // leave 99 at offset 40 and 7 at offset 48.
    const Sqe f = make_io_sqe(kOpFlush, 3, 1, 99, 8, 0, 0, false);
    EXPECT_EQ(at<std::uint64_t>(&f, 40), 0u);
    EXPECT_EQ(at<std::uint32_t>(&f, 48), 0u);

    Sqe dsm{};
    dsm.dw[0] = kOpDatasetManagement;
    dsm.dw[10] = 2;
    dsm.dw[11] = 4;
    EXPECT_EQ(sqe_dsm_ranges(dsm), 3u);
    EXPECT_TRUE(sqe_dsm_deallocate(dsm));
}

TEST(NvmeFormat, CompletionEntryCarriesPhaseStatusAndQueuePosition) {
    const Cqe c = make_cqe(0x1234, 5, 777, 1, kStatusUnrecoveredRead);
    static_assert(sizeof(Cqe) == 16);
    EXPECT_EQ(at<std::uint32_t>(&c, 0), 0u);
    EXPECT_EQ(at<std::uint16_t>(&c, 8), 777);
    EXPECT_EQ(at<std::uint16_t>(&c, 10), 5);
    EXPECT_EQ(at<std::uint16_t>(&c, 12), 0x1234);
    // The phase tag takes bit 0 here, so the status sits one bit higher: 0x0281 with phase 1 reads
    // as 0x0503.
    const std::uint16_t w = at<std::uint16_t>(&c, 14);
    EXPECT_EQ(w & 1, 1);               // phase tag, bit 16 of dword 3
    EXPECT_EQ((w >> 1) & 0xFF, 0x81);  // status code
    EXPECT_EQ((w >> 9) & 7, 2);        // status code type: media
    EXPECT_EQ(cqe_status(c), kStatusUnrecoveredRead);
    EXPECT_TRUE(status_is_media_error(cqe_status(c)));
    EXPECT_EQ(cqe_phase(make_cqe(1, 1, 1, 0, 0)), 0u);
    EXPECT_FALSE(status_is_retryable(kStatusSuccess));
    EXPECT_FALSE(status_is_retryable(kStatusDataTransferError | kStatusDnr));
    EXPECT_TRUE(status_is_retryable(kStatusDataTransferError));
}

TEST(GroupQueueProtocol, RingsWrapAndKeepOneEntryFree) {
    EXPECT_EQ(group_sq_tail_offset(1), 8u);
    EXPECT_EQ(group_cq_head_offset(3), 28u);
    EXPECT_EQ(ring_next(1023, kGroupQueueEntries), 0u);
    EXPECT_EQ(ring_room(0, 0, kGroupQueueEntries), 1023u);
    // Equal positions mean empty, so a tail one behind the head must already count as full.
    EXPECT_EQ(ring_room(5, 6, kGroupQueueEntries), 0u);
    EXPECT_EQ(ring_room(1023, 0, kGroupQueueEntries), 0u);
    // Entries 3 to 9 are in use and one stays free: 512 - 7 - 1 = 504.
    EXPECT_EQ(ring_room(10, 3, 512), 504u);
    EXPECT_FALSE(prp2_is_list(2));
    EXPECT_TRUE(prp2_is_list(3));
}

}  // namespace
}  // namespace lumra::dev
