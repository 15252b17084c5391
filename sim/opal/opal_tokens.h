// The TCG data stream as the TPer reads and writes it: atoms and control tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumra::sim::opal {

inline constexpr uint8_t kStartList = 0xF0, kEndList = 0xF1, kStartName = 0xF2, kEndName = 0xF3,
                         kCall = 0xF8, kEndOfData = 0xF9, kEndOfSession = 0xFA;

struct Token {
    enum class Kind { kUint, kBytes, kControl } kind = Kind::kControl;
    uint64_t value = 0;          // kUint; kControl: the token byte
    std::vector<uint8_t> bytes;  // kBytes; also the raw bytes of an integer atom
    bool is(uint8_t control) const { return kind == Kind::kControl && value == control; }
};

// Splits a payload into tokens; stops at the first malformed atom (returns false).
bool tokenize(const uint8_t* data, uint32_t len, std::vector<Token>& out);

void put_uint(std::vector<uint8_t>& out, uint64_t value);
void put_bytes(std::vector<uint8_t>& out, const uint8_t* data, size_t len);

}  // namespace lumra::sim::opal
