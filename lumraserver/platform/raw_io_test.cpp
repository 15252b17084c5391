/*
 * Runs the raw transfers against a disk in memory that refuses anything but whole, aligned sectors
 * and logs each request it gets. The tests compare the media before and after, and read the
 * transfer list to see how a request was split. The fixture puts the disk behind a device path, so
 * the code under test opens it as it would a real one. The last test covers a zero-filled file
 * that cannot be created.
 */
#include "raw_io.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform_test_support.h"

namespace {

// A disk in memory with 4096-byte sectors, as the storage stack enforces them, that records
// every transfer.
class MemoryDisk : public lumra::sim::DeviceObject {
public:
    explicit MemoryDisk(size_t bytes) : media(bytes) {
        // The pattern repeats every 61 bytes, which does not divide 4096, so neighbouring blocks
        // differ. Its values run from 0x40 to 0x7C and never equal the 0xEE that the tests write.
        for (size_t i = 0; i < bytes; ++i) media[i] = static_cast<uint8_t>(0x40 + i % 61);
    }
    struct Transfer {
        bool write;
        uint64_t offset;
        uint32_t length;
    };

    uint32_t ioctl(uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override { return 1; }
    uint32_t read(uint64_t offset, void* buf, uint32_t len, uint32_t* done) override {
        return transfer(false, offset, buf, len, done);
    }
    uint32_t write(uint64_t offset, const void* buf, uint32_t len, uint32_t* done) override {
        return transfer(true, offset, const_cast<void*>(buf), len, done);
    }
    uint64_t size_bytes() const override { return media.size(); }

    std::vector<uint8_t> media;
    std::vector<Transfer> transfers;
    uint32_t short_by = 0;  // a transfer that moves fewer bytes than asked

private:
    uint32_t transfer(bool is_write, uint64_t offset, void* buf, uint32_t len, uint32_t* done) {
        // Recorded before the checks, so refused transfers appear in the list too.
        transfers.push_back({is_write, offset, len});
        if (offset % 4096 != 0 || len % 4096 != 0) return 87;
        if (offset >= media.size()) return 27;
        // Clips the request at the end of the media, then takes off the shortfall a test asked
        // for: 4096 with short_by 512 moves 3584.
        const uint32_t n = std::min<uint64_t>(len, media.size() - offset) - short_by;
        if (is_write) std::memcpy(media.data() + offset, buf, n);
        else std::memcpy(buf, media.data() + offset, n);
        *done = n;
        // A short transfer still reports success; only the count in done gives it away, so the
        // caller has to compare it.
        return 0;
    }
};

// Members are built in order of declaration: the host and the log capture come first, and the disk
// must precede the path that serves it. Destruction runs in reverse, so the path is withdrawn
// while the host still exists.
class RawIoTest : public ::testing::Test {
protected:
    RawIoTest() : disk_(std::make_shared<MemoryDisk>(64 * 1024)), path_(u"\\\\.\\PHYSICALDRIVE77", disk_) {}

    // Returns a copy, so a snapshot taken before a write is not changed by it.
    std::vector<uint8_t> media(size_t offset, size_t length) const {
        return std::vector<uint8_t>(disk_->media.begin() + offset, disk_->media.begin() + offset + length);
    }

    lumra::sim::TempHost host_;
    lumra::test::LogCapture log_;
    std::shared_ptr<MemoryDisk> disk_;
    lumra::test::DevicePath path_;
    const std::string kPath = "\\\\.\\PHYSICALDRIVE77";
};

TEST_F(RawIoTest, ShortWritesChangeOnlyTheirOwnBytes) {
    // Length 0 is included on purpose: it also reads the block and writes it back unchanged. The
    // lengths share one block, so the snapshot is taken anew in each pass.
    for (uint32_t length : {0u, 100u, 512u, 4095u}) {
        const std::vector<uint8_t> before = media(8192, 4096);
        std::vector<uint8_t> data(length, 0xEE);
        disk_->transfers.clear();
        ASSERT_EQ(lumra_os_disk_rw(kPath, data.data(), 8192, length, false), 0) << length;

        std::vector<uint8_t> expected = before;
        std::fill(expected.begin(), expected.begin() + length, 0xEE);
        EXPECT_EQ(media(8192, 4096), expected) << length;
        // One read of the block followed by one write of it; the list is cleared per pass to make
        // the count exact.
        ASSERT_EQ(disk_->transfers.size(), 2u) << length;
        EXPECT_FALSE(disk_->transfers[0].write);
        EXPECT_TRUE(disk_->transfers[1].write);
        EXPECT_EQ(disk_->transfers[1].offset, 8192u);
        EXPECT_EQ(disk_->transfers[1].length, 4096u) << "whole sectors reach the disk";
    }
}

TEST_F(RawIoTest, ShortReadsGoThroughOneBlock) {
    std::vector<uint8_t> out(100, 0);
    ASSERT_EQ(lumra_os_disk_rw(kPath, out.data(), 4096, 100, true), 0);
    EXPECT_EQ(out, media(4096, 100));
    // A read needs no write-back, so a single transfer of the full block is enough.
    ASSERT_EQ(disk_->transfers.size(), 1u);
    EXPECT_EQ(disk_->transfers[0].length, 4096u);
}

TEST_F(RawIoTest, WholeBlocksAreTransferredDirectly) {
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(lumra_os_disk_rw(kPath, data.data(), 0, data.size(), false), 0);
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(lumra_os_disk_rw(kPath, back.data(), 0, back.size(), true), 0);
    EXPECT_EQ(back, data);
    // One write and one read of 8192 bytes: a request of exact blocks adds no bounce transfer.
    ASSERT_EQ(disk_->transfers.size(), 2u);
    EXPECT_EQ(disk_->transfers[0].length, 8192u);
}

TEST_F(RawIoTest, LongRequestsEndingInAPartBlockTransferWholeBlocksOnly) {
    // 9192 bytes from 8192 end at 17384, inside the block at 16384. The 3096 bytes after them must
    // survive, which is why they are saved first.
    const size_t length = 2 * 4096 + 1000;
    const std::vector<uint8_t> after = media(8192 + length, 4096 - 1000);
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(lumra_os_disk_rw(kPath, data.data(), 8192, length, false), 0);
    EXPECT_EQ(media(8192, length), data);
    EXPECT_EQ(media(8192 + length, 4096 - 1000), after) << "bytes behind the request changed";

    std::vector<uint8_t> back(length, 0);
    ASSERT_EQ(lumra_os_disk_rw(kPath, back.data(), 8192, length, true), 0);
    EXPECT_EQ(back, data);
    // The disk would refuse an unaligned length; this loop also shows that none was even tried.
    for (const auto& t : disk_->transfers) EXPECT_EQ(t.length % 4096, 0u) << t.offset;
}

TEST_F(RawIoTest, FailuresAndPartialTransfers) {
    std::vector<uint8_t> data(4096, 1);
    // No device is served under this path, so the open itself fails.
    EXPECT_EQ(lumra_os_disk_rw("\\\\.\\PHYSICALDRIVE99", data.data(), 0, 4096, true), -13);

    disk_->short_by = 512;
    EXPECT_EQ(lumra_os_disk_rw(kPath, data.data(), 0, 4096, false), -5) << "a short write is a failure";
    EXPECT_EQ(lumra_os_disk_rw(kPath, data.data(), 0, 4096, true), -5) << "a short read is a failure";
    disk_->short_by = 0;

    log_.clear();
    // Offset 1048576 is beyond the 65536 bytes of the disk, so the read fails with 27, and the log
    // line must carry that code.
    EXPECT_EQ(lumra_os_disk_rw(kPath, data.data(), 1u << 20, 4096, true), -5);
    EXPECT_TRUE(log_.has("error Failed to read offset(1048576)-(4096)bytes => 27")) << log_.text();

    disk_->transfers.clear();
    // The buffer has only 4096 bytes, so this call relies on the length being rejected before any
    // transfer starts.
    EXPECT_EQ(lumra_os_disk_rw(kPath, data.data(), 0, 1ull << 32, true), -22);
    EXPECT_TRUE(disk_->transfers.empty()) << "a length that does not fit 32 bits is not cut";
}

// A zero-filled file that cannot be made is reported on standard output and in the service
// log, so that the failure reaches the log of a service run.
TEST_F(RawIoTest, ZeroFileFailureReachesTheLogAndStandardOutput) {
    testing::internal::CaptureStdout();
    const int rc = lumra_os_zero_file("C:\\no such folder\\cache.bin", 0, 4096);
    // Pushes out buffered text before the capture is read; otherwise the message could be missing
    // from it.
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -3) << "ERROR_PATH_NOT_FOUND";
    EXPECT_EQ(printed, "Failed to CreateFile\n");
    EXPECT_TRUE(log_.has("error Failed to CreateFile C:\\no such folder\\cache.bin: 3"))
        << log_.text();
}

}  // namespace
