/*
 * Provides the drive layer's monotonic seconds, a reversible XOR keystream and a tokenizer; none
 * of them keeps state between calls.
 */
#include "drive_utils.h"

#include <chrono>
#include <cstring>

#include "lumraserver/platform/clock.h"

int64_t steady_seconds() {
    const auto since = lumra::clock::steady_now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 1000000000;
}

namespace {

uint64_t xorshift64_step(uint64_t x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

}  // namespace

void xorshift_scramble(void* buffer, size_t length, uint64_t seed) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Each step maps zero to zero, so a seed of 0 leaves the buffer unchanged.
    uint64_t state = seed;
    size_t pos = 0;
    for (; pos + 8 <= length; pos += 8) {
        state = xorshift64_step(state);
        for (int i = 0; i < 8; ++i) bytes[pos + i] ^= static_cast<uint8_t>(state >> (8 * i));
    }
    // With length 11 the loop stops at pos 8, and bytes 8, 9 and 10 take the state's bits from 56,
    // 48 and 40 up.
    if (pos < length) {
        state = xorshift64_step(state);
        for (int shift = 56; pos < length; ++pos, shift -= 8)
            bytes[pos] ^= static_cast<uint8_t>(state >> shift);
    }
}

void split_string(const std::string& text, const std::string& delimiters,
                  std::vector<std::string>& out) {
    bool any = false;
    size_t pos = text.find_first_not_of(delimiters);
    while (pos != std::string::npos) {
        const size_t end = text.find_first_of(delimiters, pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        any = true;
        if (end == std::string::npos) break;
        pos = text.find_first_not_of(delimiters, end);
    }
    // A local flag decides this, not out.empty(), since the list may hold earlier entries.
    if (!any) out.push_back(text);
}
