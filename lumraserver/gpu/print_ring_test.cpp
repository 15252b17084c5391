// The print-ring reader: record formatting, collection order, and the ring's life.
#include <cstring>

#include <cuda_runtime_api.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/gpu/gpu_test_fixture.h"
#include "lumraserver/gpu/print_ring.h"

namespace gpu_test {
namespace {

// A record as the device writer lays it out: entries {i32 size, 4 bytes, data padded to 8},
// then the format text.
class Record {
  public:
    // Writes the value field as 8 bytes whatever the size says, so a 4-byte entry has its padding
    // filled from the value's upper half. Together with the size field an entry takes 16 bytes.
    Record& num(int32_t size, uint64_t value) {
        put(at_, &size, 4);
        put(at_ + 8, &value, 8);
        at_ += 16;
        return *this;
    }
    Record& f32(float v) {
        const int32_t size = 4;
        put(at_, &size, 4);
        put(at_ + 8, &v, 4);
        at_ += 16;
        return *this;
    }
    Record& f64(double v) {
        uint64_t raw;
        std::memcpy(&raw, &v, 8);
        return num(8, raw);
    }
    // The size counts the terminating zero: "disk" has size 5 and its data is padded to 8, so the
    // next entry begins 16 bytes on.
    Record& text(const std::string& s) {
        const int32_t size = int32_t(s.size() + 1);
        put(at_, &size, 4);
        put(at_ + 8, s.c_str(), s.size() + 1);
        at_ += 8 + ((s.size() + 1 + 7) & ~size_t(7));
        return *this;
    }
    // An entry with only a size field, and `bytes` of data.
    Record& raw(int32_t size, size_t bytes, uint8_t fill) {
        put(at_, &size, 4);
        // The fill is cut at the record end, while the position advances by the full 8 + bytes
        // without padding, so callers pass multiples of 8.
        std::memset(r_ + at_ + 8, fill, std::min(bytes, sizeof r_ - at_ - 8));
        at_ += 8 + bytes;
        return *this;
    }
    // Must come after the entries, since the text goes to the current position and that position,
    // less the 8-byte header, becomes the offset the reader uses. After one num() it is 16.
    Record& format(const std::string& f) {
        const uint16_t offset = uint16_t(at_ - 8);
        put(2, &offset, 2);
        put(at_, f.c_str(), std::min(f.size() + 1, sizeof r_ - at_));
        const uint16_t magic = kPrintRecordMagic;
        put(0, &magic, 2);
        return *this;
    }
    Record& overflowed() {
        const uint16_t magic = kPrintRecordMagic, zero = 0;
        put(0, &magic, 2);
        put(2, &zero, 2);
        return *this;
    }
    const uint8_t* bytes() const { return r_; }
    std::string line(bool* ok = nullptr) const {
        std::string out;
        const bool good = format_print_record(r_, &out);
        if (ok) *ok = good;
        return out;
    }

  private:
    void put(size_t at, const void* p, size_t n) { std::memcpy(r_ + at, p, n); }
    uint8_t r_[kPrintRecordBytes] = {};
    size_t at_ = 8;
};

TEST(PrintRecord, FormatsEachConversionWithItsEntry) {
    EXPECT_EQ(Record().num(4, 7).format("%d apples").line(), "7 apples");
    EXPECT_EQ(Record().f32(3.14159f).format("%5.2f").line(), " 3.14");
    EXPECT_EQ(Record().f64(2.5).format("[%.1f|%g]").line(), "[2.5|%g]") << "one entry only";
    EXPECT_EQ(Record().text("disk").num(4, 3).format("100%% of %s in %u s").line(),
              "100% of disk in 3 s");
    EXPECT_EQ(Record().num(4, uint32_t(-2)).format("%d").line(), "-2");
    EXPECT_EQ(Record().num(8, 0x1234567890ull).num(8, 0x1234567890ull).format("%x/%llx").line(),
              "34567890/1234567890");
    EXPECT_EQ(Record().num(4, 'o').num(4, 'k').format("%c%c!").line(), "ok!");
    EXPECT_EQ(Record().num(4, 5).num(4, 42).format("<%*d>").line(), "<%*d>")
        << "a '*' conversion is copied as it stands";
    EXPECT_EQ(Record().num(4, 1).format("%n").line(), "%n");
    // A single l stays 32 bits, and the last '%' has no letter after it, so it is copied as text.
    EXPECT_EQ(Record().num(4, 1).format("%08lx tail %").line(), "00000001 tail %");
    EXPECT_EQ(Record().overflowed().line(), "Printf buffer overflow\n");
}

TEST(PrintRecord, CorruptEntriesEndTheRecord) {
    bool ok = true;
    // The size 300 is over the 256-byte record, so the second %d ends the reading; the text
    // formatted before it is kept.
    EXPECT_EQ(Record().num(4, 1).raw(300, 8, 0).format("%d then %d").line(&ok),
              "1 then Corrupt printf buffer data - aborting\n");
    EXPECT_FALSE(ok);

    // A text without its zero is read no further than the record end.
    Record r;
    // Size 256 is the largest accepted. The data starts at byte 16, which leaves room for 240. The
    // 200 letters run straight into the format text "%s" at byte 216 and end at its zero, so the
    // string found has 202 characters.
    r.raw(256, 200, 'A').format("%s");
    const std::string line = r.line(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(line.substr(0, 200), std::string(200, 'A'));
    EXPECT_LE(line.size(), 240u);
}

// Unused slots stay zero and so lack the magic, which is where a reader's pass ends. Labels count
// up from first_label; slots repeat after 256 records.
std::vector<uint8_t> ring_of(int records, int first_label) {
    std::vector<uint8_t> ring(kPrintRingBytes, 0);
    for (int i = 0; i < records; ++i) {
        Record r;
        r.num(4, uint64_t(first_label + i)).format("rec %d");
        std::memcpy(ring.data() + (i % 256) * kPrintRecordBytes, r.bytes(), kPrintRecordBytes);
    }
    return ring;
}

std::vector<std::string> labels(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("rec " + std::to_string(i));
    return out;
}

TEST(PrintRing, CollectsFromTheLastReadPositionUpToTheWritePosition) {
    // Slot 10 is zero, so the pass from the write position to the ring end finds nothing and the
    // lines come from the second pass alone.
    const auto ring = ring_of(10, 0);
    EXPECT_EQ(collect_print_records(ring.data(), 10 * 256, 0), labels(0, 10));
    EXPECT_EQ(collect_print_records(ring.data(), 10 * 256, 4 * 256), labels(4, 10));
    // The write pointer only grows: positions are taken modulo the ring.
    EXPECT_EQ(collect_print_records(ring.data(), 3 * 65536 + 10 * 256, 3 * 65536 + 8 * 256),
              labels(8, 10));
}

TEST(PrintRing, AfterAWrapTheOldestRecordsComeFirst) {
    // 266 records: 0-9 were overwritten by 256-265.
    std::vector<uint8_t> ring = ring_of(256, 0);
    for (int i = 0; i < 10; ++i) {
        Record r;
        r.num(4, uint64_t(256 + i)).format("rec %d");
        std::memcpy(ring.data() + i * kPrintRecordBytes, r.bytes(), kPrintRecordBytes);
    }
    // The write offset 68096 reduces to slot 10: slots 10 to 255 hold records 10 to 255, then
    // slots 0 to 9 give 256 to 265.
    EXPECT_EQ(collect_print_records(ring.data(), 65536 + 10 * 256, 0), labels(10, 266));
}

TEST(PrintRing, ReadingStopsAfterACorruptRecord) {
    std::vector<uint8_t> ring = ring_of(5, 0);
    Record bad;
    bad.raw(300, 8, 0).format("x%d");
    std::memcpy(ring.data() + 2 * kPrintRecordBytes, bad.bytes(), kPrintRecordBytes);
    // Slots 0 and 1 give two lines and slot 2 the abort text; slots 3 and 4 hold good records that
    // must not appear.
    const auto lines = collect_print_records(ring.data(), 5 * 256, 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "xCorrupt printf buffer data - aborting\n");
}

TEST_F(GpuHostTest, DumpWithoutARingOrRecords) {
    ASSERT_TRUE(create_gpu());
    gpu_dump_assert_info();
    EXPECT_TRUE(log_.has("error Failed to get assert info, 52")) << log_.text();

    log_.clear();
    ASSERT_EQ(print_ring_create(), 0);
    const uint64_t ring = print_ring_address();
    ASSERT_NE(ring, 0u);
    char* announced = nullptr;
    ASSERT_EQ(cudaMemcpyFromSymbol(&announced, &globalPrintfBuffer, 8, 0, cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uint64_t>(announced), ring);
    gpu_dump_assert_info();
    EXPECT_EQ(log_.text(), "") << "an empty ring logs nothing";

    // Records placed in the device ring by hand are read from the last read position.
    const auto image = ring_of(3, 40);
    ASSERT_EQ(cudaMemcpy(reinterpret_cast<void*>(ring), image.data(), image.size(),
                         cudaMemcpyHostToDevice),
              cudaSuccess);
    // The records alone are not enough: the reader stops at the write position, so printfBufferPtr
    // must be moved past the third record too.
    const unsigned long long next = ring + 3 * 256;
    ASSERT_EQ(cudaMemcpyToSymbol(&printfBufferPtr, &next, 8, 0, cudaMemcpyHostToDevice),
              cudaSuccess);
    gpu_dump_assert_info();
    EXPECT_EQ(log_.text(), "error rec 40\nerror rec 41\nerror rec 42\n");
    log_.clear();
    gpu_dump_assert_info();
    EXPECT_EQ(log_.text(), "") << "a second reading continues where the first ended";
    print_ring_free();
    EXPECT_EQ(print_ring_address(), 0u);
}

TEST_F(GpuHostTest, DiagnosticDumpCopiesTheThreePools) {
    ASSERT_TRUE(create_gpu());
    const uint32_t used = 0xA1B2C3D4;
    const uint8_t mark = 0x5E;
    ASSERT_EQ(cudaMemcpyToSymbol(&raid_pool_used, &used, 4, 0, cudaMemcpyHostToDevice),
              cudaSuccess);
    // Marks the last byte of the raid command pool, and below both ends of the parity job pool, so
    // a copy that is too short or at the wrong offset shows.
    ASSERT_EQ(cudaMemcpyToSymbol(&raid_cmd_pool, &mark, 1, lumra::kRaidCmdPoolBytes - 1,
                                 cudaMemcpyHostToDevice),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpyToSymbol(&pjob_pool, &mark, 1, 0, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(
        cudaMemcpyToSymbol(&pjob_pool, &mark, 1, lumra::kPjobPoolBytes - 1, cudaMemcpyHostToDevice),
        cudaSuccess);
    // Filled with 0xEE so that bytes the dump leaves alone can be told from copied zeros.
    std::vector<uint8_t> dump(kDiagDumpBytes, 0xEE);
    ASSERT_EQ(gpu_copy_diag_dump(dump.data()), 0) << log_.text();
    uint32_t got;
    std::memcpy(&got, dump.data(), 4);
    EXPECT_EQ(got, used);
    EXPECT_EQ(dump[4], 0xEE) << "bytes 4-7 are not written";
    EXPECT_EQ(dump[8], 0);
    EXPECT_EQ(dump[8 + lumra::kRaidCmdPoolBytes - 1], mark);
    EXPECT_EQ(dump[4210696], mark);
    EXPECT_EQ(dump[kDiagDumpBytes - 1], mark);

    // The expected message belongs to the second of the three copies, so the failure arrives with
    // the first copy already queued on the stream.
    ASSERT_GT(fail_point("cuda.cudaMemcpyFromSymbolAsync", 1, 2), 0);
    EXPECT_EQ(gpu_copy_diag_dump(dump.data()), -1);
    EXPECT_TRUE(log_.has("error Failed to copy RCMD pool, 1")) << log_.text();
    ASSERT_GT(fail_point("cuda.cudaStreamCreate", 2), 0);
    EXPECT_EQ(gpu_copy_diag_dump(dump.data()), -1);
    EXPECT_TRUE(log_.has("error Failed to create diag stream, 2")) << log_.text();
}

}  // namespace
}  // namespace gpu_test
