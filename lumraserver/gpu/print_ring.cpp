// The print ring's life and its reader. Records hold argument entries {i32 size, 4 bytes,
// data padded to a multiple of 8} and then the format text; the reader formats each
// conversion with its own entry.
#include "lumraserver/gpu/print_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include <cuda_runtime_api.h>

#include "lumraserver/gpu/device/gpu_queue.h"
#include "lumraserver/platform/logger.h"
#include "lumraserver/platform/lumra_errno.h"

namespace {

// The one ring of the process and its reading position. Both fields are 0 while no ring exists.
// last_read holds the write pointer as last seen, unreduced, so after wraps it can lie far past
// the ring's end.
struct RingState {
    std::mutex mutex;
    uint64_t ring = 0;       // device address; guarded by mutex
    uint64_t last_read = 0;  // device address; guarded by mutex
};

RingState& ring_state() {
    static RingState s;
    return s;
}

constexpr const char* kConversionEnd = "%cdiouxXeEfgGaAnps";
constexpr size_t kMaxConversionBytes = 256;

uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

// One argument entry of a record, bounded by the record.
struct Entry {
    int32_t size = 0;
    const uint8_t* data = nullptr;  // start of the value field
    size_t room = 0;                // bytes from data to the record end
};

// Walks the entries in order from byte 8, after the record header, up to the format text. An entry
// of size 4 at byte 8 has its value at 16 and the next entry at 24; with the text at 24, the
// second next() returns false.
class EntryReader {
  public:
    explicit EntryReader(const uint8_t* record, size_t text_at)
        : record_(record), at_(8), end_(text_at) {}
    // False when no entry is left before the format text.
    bool next(Entry* e) {
        if (at_ + 8 > end_) return false;
        std::memcpy(&e->size, record_ + at_, 4);
        e->data = record_ + at_ + 8;
        e->room = kPrintRecordBytes - (at_ + 8);
        // A value takes at least 8 bytes, so with the size field a size of 4 or 5 advances 16 and
        // a size of 9 advances 24. A negative size counts as 0 here, and format_print_record
        // rejects it.
        const uint64_t size = e->size < 0 ? 0 : uint64_t(e->size);
        at_ += 8 + round8(size < 8 ? 8 : size);
        return true;
    }

  private:
    const uint8_t* record_;
    size_t at_;
    size_t end_;
};

// Reads up to 8 bytes of the value, fewer where the record ends first, and leaves the rest of the
// result 0. For a 4-byte entry the padding comes along in the upper half, so the caller must
// narrow the result to the conversion's width.
uint64_t entry_u64(const Entry& e) {
    uint64_t v = 0;
    std::memcpy(&v, e.data, std::min<size_t>(8, e.room));
    return v;
}

// A single 'l' does not count: "%lx" stays a 32-bit conversion, and only "ll", "I64" and the j, z,
// t and q modifiers take the whole value.
bool has_64bit_length(const std::string& spec) {
    return spec.find("ll") != std::string::npos || spec.find('j') != std::string::npos ||
           spec.find('z') != std::string::npos || spec.find('t') != std::string::npos ||
           spec.find("I64") != std::string::npos || spec.find('q') != std::string::npos;
}

// The conversion without its length modifiers, so that the host chooses the argument type.
std::string strip_length(const std::string& spec) {
    std::string out;
    // The last character, the conversion letter, is left out for the caller to put back: "%08llx"
    // gives "%08", to which format_conversion adds "ll" and "x".
    for (size_t i = 0; i + 1 < spec.size(); ++i) {
        const char c = spec[i];
        if (c == 'h' || c == 'l' || c == 'L' || c == 'j' || c == 'z' || c == 't' || c == 'q')
            continue;
        if (c == 'I' && spec.compare(i, 3, "I64") == 0) {
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

template <class... Args>
std::string print_one(const std::string& spec, Args... args) {
    char buffer[kMaxConversionBytes + 1];
    int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), args...);
    if (n < 0) return {};
    // snprintf returns the full length even when it cut the output, so the length is capped at
    // what the buffer holds: 300 characters wanted give 256 kept.
    return std::string(buffer, std::min<size_t>(size_t(n), kMaxConversionBytes));
}

// Rebuilds the conversion with a length modifier that matches the C++ type passed, so flags, width
// and precision survive while the device's own modifiers do not. With 0x1234567890, "%llx" prints
// 1234567890 and "%x" prints 34567890.
std::string format_conversion(const std::string& spec, const Entry& e) {
    const char kind = spec.back();
    const std::string base = strip_length(spec);
    const uint64_t raw = entry_u64(e);
    switch (kind) {
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            // The entry's size, not the text, tells float from double: the conversion letters are
            // the same for both, and a 4-byte float read as 8 bytes would give a wrong number.
            if (e.size == 4) {
                float f;
                std::memcpy(&f, e.data, 4);
                return print_one(base + kind, static_cast<double>(f));
            }
            double d;
            std::memcpy(&d, &raw, 8);
            return print_one(base + kind, d);
        }
        case 'd':
        case 'i': {
            // 32-bit conversions take the low 32 bits; 64-bit ones the whole value.
            if (has_64bit_length(spec))
                return print_one(base + "ll" + kind, static_cast<long long>(raw));
            return print_one(base + kind, static_cast<int>(static_cast<uint32_t>(raw)));
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            if (has_64bit_length(spec))
                return print_one(base + "ll" + kind, static_cast<unsigned long long>(raw));
            return print_one(base + kind, static_cast<unsigned int>(raw));
        }
        case 'c':
            return print_one(base + kind, static_cast<int>(static_cast<uint32_t>(raw)));
        case 'p':
            return print_one(base + kind, reinterpret_cast<void*>(static_cast<uintptr_t>(raw)));
        case 's': {
            // The text lies in the entry itself, bounded by the entry and the record.
            const size_t limit = std::min<size_t>(e.room, e.size > 0 ? size_t(e.size) : 0);
            const size_t len = strnlen(reinterpret_cast<const char*>(e.data), limit);
            const std::string text(reinterpret_cast<const char*>(e.data), len);
            return print_one(base + kind, text.c_str());
        }
        default:
            return spec;
    }
}

// Copies `bytes` from device address `src` on the stream and waits.
bool copy_from_device(void* dst, uint64_t src, size_t bytes, cudaStream_t stream) {
    if (cudaMemcpyAsync(dst, reinterpret_cast<const void*>(src), bytes, cudaMemcpyDeviceToHost,
                        stream) != cudaSuccess ||
        cudaStreamSynchronize(stream) != cudaSuccess) {
        cudaGetLastError();
        return false;
    }
    return true;
}

// Reads records from `start` to `stop` (offsets into the ring), wrapping at the ring end.
// Returns false when reading must stop altogether.
bool read_records(const std::function<bool(uint64_t, uint8_t*)>& fetch, uint64_t start,
                  uint64_t stop, std::vector<std::string>& lines) {
    uint64_t pos = start;
    for (uint32_t n = 0; pos != stop && n < kPrintRingBytes / kPrintRecordBytes; ++n) {
        // A pass whose stop is 65536 ends in the loop condition before it gets here. Only the pass
        // towards the write position wraps, and it ends at once if that position is 0.
        if (pos == kPrintRingBytes) {
            pos = 0;
            if (pos == stop) break;
        }
        uint8_t record[kPrintRecordBytes];
        if (!fetch(pos, record)) return false;
        uint16_t magic, format_offset;
        std::memcpy(&magic, record, 2);
        std::memcpy(&format_offset, record + 2, 2);
        // A slot without the magic ends this pass only: true lets collect go on to its next pass.
        // A zeroed ring therefore yields no lines.
        if (magic != kPrintRecordMagic || format_offset >= kPrintRecordBytes) return true;
        std::string line;
        const bool ok = format_print_record(record, &line);
        lines.push_back(line);
        if (!ok) return false;
        pos += kPrintRecordBytes;
    }
    return true;
}

// After a wrap the oldest records lie from the write position to the ring end, so that stretch
// comes first. Before the first wrap it begins with a zeroed slot and ends at once. The second
// pass reads from the last read position to the write position and is empty when both are equal.
std::vector<std::string> collect(const std::function<bool(uint64_t, uint8_t*)>& fetch,
                                 uint64_t write_offset, uint64_t last_read_offset) {
    // Positions a record boundary apart; a torn pointer must not make the reader miss its stop.
    const uint64_t w = (write_offset % kPrintRingBytes) & ~uint64_t(kPrintRecordBytes - 1);
    const uint64_t l = (last_read_offset % kPrintRingBytes) & ~uint64_t(kPrintRecordBytes - 1);
    std::vector<std::string> lines;
    if (read_records(fetch, w, kPrintRingBytes, lines)) read_records(fetch, l, w, lines);
    return lines;
}

}  // namespace

bool format_print_record(const uint8_t* record, std::string* line) {
    uint16_t format_offset;
    std::memcpy(&format_offset, record + 2, 2);
    if (format_offset == 0) {
        *line = "Printf buffer overflow\n";
        return true;
    }
    const size_t text_at = 8 + size_t(format_offset);
    const char* fmt = reinterpret_cast<const char*>(record + text_at);
    const size_t fmt_len = strnlen(fmt, kPrintRecordBytes - text_at);
    const std::string text(fmt, fmt_len);
    EntryReader entries(record, text_at);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t percent = text.find('%', i);
        if (percent == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, percent - i);
        const size_t end = text.find_first_of(kConversionEnd, percent + 1);
        if (end == std::string::npos) {
            out.append(text, percent, std::string::npos);
            break;
        }
        const std::string spec = text.substr(percent, end - percent + 1);
        i = end + 1;
        if (spec == "%%") {  // the writer passes no argument for it
            out += '%';
            continue;
        }
        // A '*' width or precision takes an argument of its own; such a conversion is copied
        // as it stands rather than formatted with values the host cannot check.
        const size_t stars = std::count(spec.begin(), spec.end(), '*');
        Entry e;
        bool have = true;
        // Takes one entry for each '*' and one for the value even though nothing will be
        // formatted, so the next conversion still meets its own entry. "<%*d>" uses two.
        for (size_t s = 0; s <= stars && have; ++s) {
            have = entries.next(&e);
            // A size of 256 still passes, as %s bounds its text by the record anyway; 300 or -1
            // ends the whole reading, because the entries after a wrong size cannot be located.
            if (have && (e.size > int32_t(kPrintRecordBytes) || e.size < 0)) {
                out += "Corrupt printf buffer data - aborting\n";
                *line = out;
                return false;
            }
        }
        // A %n must not reach snprintf, which would write through its argument. A conversion left
        // without an entry is shown as its own text, so "[%.1f|%g]" with only 2.5 gives
        // "[2.5|%g]".
        if (stars > 0 || spec.back() == 'n' || !have) {
            out += spec;
            continue;
        }
        out += format_conversion(spec, e);
    }
    *line = out;
    return true;
}

std::vector<std::string> collect_print_records(const uint8_t* ring, uint64_t write_offset,
                                               uint64_t last_read_offset) {
    return collect(
        [ring](uint64_t pos, uint8_t* record) {
            std::memcpy(record, ring + pos, kPrintRecordBytes);
            return true;
        },
        write_offset, last_read_offset);
}

int print_ring_create() {
    auto log = lumra::log();
    RingState& s = ring_state();
    std::lock_guard lock(s.mutex);
    if (s.ring != 0) cudaFree(reinterpret_cast<void*>(s.ring));
    // Cleared before the allocation, so a failure below leaves the state without a ring instead of
    // with a freed address.
    s.ring = s.last_read = 0;
    void* ring = nullptr;
    if (cudaMalloc(&ring, kPrintRingBytes) != cudaSuccess) {
        cudaGetLastError();
        return -lumra::kENOMEM;
    }
    const uint64_t address = reinterpret_cast<uint64_t>(ring);
    const uint32_t length = kPrintRingBytes;
    const unsigned long long next = address;
    char* const ring_ptr = static_cast<char*>(ring);
    // Zeroing comes before the announcement, because stale memory could hold the magic and be read
    // as records. The write pointer starts at the ring's first byte, equal to last_read below, so
    // nothing counts as unread.
    if (cudaMemset(ring, 0, kPrintRingBytes) != cudaSuccess ||
        cudaMemcpyToSymbol(&globalPrintfBuffer, &ring_ptr, sizeof ring_ptr, 0,
                           cudaMemcpyHostToDevice) != cudaSuccess ||
        cudaMemcpyToSymbol(&printfBufferPtr, &next, sizeof next, 0, cudaMemcpyHostToDevice) !=
            cudaSuccess ||
        cudaMemcpyToSymbol(&printfBufferLength, &length, sizeof length, 0,
                           cudaMemcpyHostToDevice) != cudaSuccess) {
        cudaGetLastError();
        cudaFree(ring);
        return -lumra::kEIO;
    }
    s.ring = address;
    s.last_read = address;
    return 0;
}

void print_ring_free() {
    RingState& s = ring_state();
    std::lock_guard lock(s.mutex);
    if (s.ring == 0) return;
    // GPU code must not write into memory that is gone.
    char* const none = nullptr;
    cudaMemcpyToSymbol(&globalPrintfBuffer, &none, sizeof none, 0, cudaMemcpyHostToDevice);
    cudaFree(reinterpret_cast<void*>(s.ring));
    s.ring = s.last_read = 0;
}

uint64_t print_ring_address() {
    std::lock_guard lock(ring_state().mutex);
    return ring_state().ring;
}

void gpu_dump_assert_info() {
    auto log = lumra::log();
    RingState& s = ring_state();
    // Held to the end, so the ring cannot be freed or replaced while its records are being copied.
    std::lock_guard lock(s.mutex);
    cudaStream_t stream = nullptr;
    if (cudaError_t e = cudaStreamCreate(&stream); e != cudaSuccess) {
        log->error("Failed to get assert info, {}", static_cast<int>(e));
        return;
    }
    if (s.ring == 0 || s.last_read == 0) {
        log->error("Failed to get assert info, {}",
                   static_cast<int>(cudaErrorMissingConfiguration));
        cudaStreamDestroy(stream);
        return;
    }
    uint16_t first = 0;
    unsigned long long pointer = 0;
    // Writing starts at the first slot, so without the magic there no record has been left yet and
    // the dump ends without a message. A failed copy ends it just as silently.
    if (!copy_from_device(&first, s.ring, sizeof first, stream) || first != kPrintRecordMagic ||
        cudaMemcpyFromSymbolAsync(&pointer, &printfBufferPtr, sizeof pointer, 0,
                                  cudaMemcpyDeviceToHost, stream) != cudaSuccess ||
        cudaStreamSynchronize(stream) != cudaSuccess) {
        cudaGetLastError();
        cudaStreamDestroy(stream);
        return;
    }
    const uint64_t ring = s.ring;
    const std::vector<std::string> lines = collect(
        [ring, stream](uint64_t pos, uint8_t* record) {
            return copy_from_device(record, ring + pos, kPrintRecordBytes, stream);
        },
        pointer - ring, s.last_read - ring);
    // Advanced to the write pointer even if reading stopped at a corrupt record, so the next
    // dump's second pass starts behind it. The address is stored unreduced; collect takes its
    // offset modulo the ring.
    s.last_read = pointer;
    cudaStreamDestroy(stream);
    for (const std::string& line : lines) {
        std::string text = line;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        log->error("{}", text);
    }
}

int gpu_copy_diag_dump(void* buffer) {
    auto log = lumra::log();
    cudaStream_t stream = nullptr;
    if (cudaError_t e = cudaStreamCreate(&stream); e != cudaSuccess) {
        log->error("Failed to create diag stream, {}", static_cast<int>(e));
        return -1;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    // The stream is waited for before it is destroyed because earlier copies may still be writing
    // into the caller's buffer, which the caller is free to release after -1.
    auto fail = [&](const char* what, cudaError_t e) {
        log->error("{}, {}", what, static_cast<int>(e));
        cudaGetLastError();
        cudaStreamSynchronize(stream);
        cudaStreamDestroy(stream);
        return -1;
    };
    if (cudaError_t e =
            cudaMemcpyFromSymbolAsync(out, &raid_pool_used, 4, 0, cudaMemcpyDeviceToHost, stream);
        e != cudaSuccess)
        return fail("Failed to copy RCMD pool used", e);
    // Ties the header's literal size to the pool sizes: if a pool changes, the build breaks here
    // instead of the last copy running past the caller's buffer.
    static_assert(lumra::kDumpPjobPoolOffset + lumra::kPjobPoolBytes == kDiagDumpBytes);
    if (cudaError_t e =
            cudaMemcpyFromSymbolAsync(out + lumra::kDumpRaidCmdPoolOffset, &raid_cmd_pool,
                                      lumra::kRaidCmdPoolBytes, 0, cudaMemcpyDeviceToHost, stream);
        e != cudaSuccess)
        return fail("Failed to copy RCMD pool", e);
    if (cudaError_t e =
            cudaMemcpyFromSymbolAsync(out + lumra::kDumpPjobPoolOffset, &pjob_pool,
                                      lumra::kPjobPoolBytes, 0, cudaMemcpyDeviceToHost, stream);
        e != cudaSuccess)
        return fail("Failed to copy Parity Job pool", e);
    cudaStreamSynchronize(stream);
    cudaStreamDestroy(stream);
    return 0;
}
