/*
 * Checks the envelope layout without a device: three header words, the payload, then four zero
 * bytes. The layout tests build envelopes and read words back at fixed offsets; the last test
 * builds nothing and compares the command constants with literal values.
 */
#include "driver_envelope.h"

#include <cstring>

#include <gtest/gtest.h>

#include "driver_records.h"

namespace {

// Copies the bytes because an offset such as 12 + 1 is not aligned for a direct read. Four bytes
// must remain after the offset.
uint32_t word_at(const std::vector<uint8_t>& buffer, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, buffer.data() + offset, sizeof value);
    return value;
}

TEST(DriverEnvelope, EmptyPayloadIsSixteenBytes) {
    // A null payload is allowed with length 0; the trailer then follows the header directly, at
    // offset 12.
    auto envelope = lumra::build_ioctl_envelope(0x42460, nullptr, 0);
    ASSERT_EQ(envelope.size(), 16u);
    EXPECT_EQ(word_at(envelope, 0), 16u);
    EXPECT_EQ(word_at(envelope, 4), 0x42460u);
    EXPECT_EQ(word_at(envelope, 8), 0u);
    EXPECT_EQ(word_at(envelope, 12), 0u);
}

TEST(DriverEnvelope, PayloadIsCopiedAndFollowedByFourZeroBytes) {
    // Lengths 1 and 3 put the trailer at the unaligned offsets 13 and 15; 4136 matches an internal
    // write of a 40-byte record and 4096 data bytes.
    for (uint32_t n : {1u, 3u, 24u, 4136u}) {
        std::vector<uint8_t> payload(n);
        // For n = 3 the bytes are A0, A1, A2, so none can pass for the zero trailer.
        for (uint32_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);
        auto envelope = lumra::build_ioctl_envelope(0x12345678, payload.data(), n);
        ASSERT_EQ(envelope.size(), n + 16) << n;
        EXPECT_EQ(word_at(envelope, 0), n + 16);
        EXPECT_EQ(word_at(envelope, 4), 0x12345678u);
        EXPECT_EQ(word_at(envelope, 8), n);
        EXPECT_EQ(0, std::memcmp(envelope.data() + 12, payload.data(), n)) << n;
        EXPECT_EQ(word_at(envelope, 12 + n), 0u) << n;
    }
}

// The inner codes are a wire contract with the miniport; each is checked against its literal
// value so that a wrong function number cannot hide behind the formula.
TEST(DriverEnvelope, InnerCodesOfEveryCommand) {
    struct Row {
        uint32_t code;
        uint32_t expected;
    };
    const Row rows[] = {
        {IOCTL_GET_DMA_POOL, 0x42400},       {IOCTL_MAP_ADDR, 0x42404},
        {IOCTL_UNMAP_ADDR, 0x42408},         {IOCTL_GET_PREALLOC_MEM, 0x4240C},
        {IOCTL_PCI_NVME_QUERY, 0x42410},     {IOCTL_PCI_NVME_DEALLOC, 0x42414},
        {IOCTL_PCI_NVME_RESET, 0x42418},     {IOCTL_ALLOC_ID, 0x4241C},
        {IOCTL_FREE_ID, 0x42420},            {IOCTL_BLK_CREATE, 0x42424},
        {IOCTL_BLK_DESTROY, 0x42428},        {IOCTL_BLK_RESET, 0x4242C},
        {IOCTL_DG_CREATE, 0x42430},          {IOCTL_DG_DESTROY, 0x42434},
        {IOCTL_VD_CREATE, 0x42438},          {IOCTL_VD_DESTROY, 0x4243C},
        {IOCTL_VD_RESUME, 0x42444},          {IOCTL_GET_CPU_NR, 0x4244C},
        {IOCTL_DG_RESET, 0x42454},           {IOCTL_DBLFW_SETUP, 0x42458},
        {IOCTL_DBLFW_CLEAR, 0x4245C},        {IOCTL_GET_DRIVER_VERSION, 0x42460},
        {IOCTL_FORCEKMEM_SET, 0x42464},      {IOCTL_PCI_INTERNAL_IO, 0x4246C},
        {IOCTL_SECURITY_SEND, 0x42474},      {IOCTL_SECURITY_RECEIVE, 0x42478},
        {IOCTL_SET_PD_DG_ID, 0x4247C},       {IOCTL_PCI_NVME_CTRLER_DISABLE, 0x42480},
        {IOCTL_DG_RESUME, 0x42484},          {IOCTL_GET_TEST_INFO, 0x42488},
        {IOCTL_PCI_CONFIG_READ, 0x4344C},    {IOCTL_PCI_CONFIG_WRITE, 0x43450},
    };
    // EXPECT continues after a mismatch, so one run reports every wrong code.
    for (const Row& row : rows) EXPECT_EQ(row.code, row.expected) << std::hex << row.expected;
}

}  // namespace
