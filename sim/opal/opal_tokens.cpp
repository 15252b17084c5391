/*
 * Splits a received byte stream into tokens and builds the integer and byte atoms of an outgoing
 * one. Reading tells the atom form from the first byte and takes the payload length from the
 * header; writing picks the shorter of two forms by value or length. The caller's vector is the
 * only state, and new items are appended to what it holds.
 */
#include "opal_tokens.h"

namespace lumra::sim::opal {

bool tokenize(const uint8_t* data, uint32_t len, std::vector<Token>& out) {
    uint32_t at = 0;
    while (at < len) {
        const uint8_t b = data[at];
        Token t;
        uint32_t header = 1, length = 0;
        bool bytes = false;
        if (b < 0x80) {  // tiny atom
            t.kind = Token::Kind::kUint;
            t.value = b & 0x3F;
            out.push_back(t);
            ++at;
            continue;
        }
        if (b < 0xC0) {  // short atom
            bytes = b & 0x20;
            length = b & 0x0F;
        } else if (b < 0xE0) {  // medium atom
            if (at + 1 >= len) return false;
            bytes = b & 0x10;
            length = uint32_t(b & 0x07) << 8 | data[at + 1];
            header = 2;
        } else if (b < 0xE4) {  // long atom
            if (at + 3 >= len) return false;
            bytes = b & 0x02;
            length = uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
            header = 4;
        } else {
            t.kind = Token::Kind::kControl;
            t.value = b;
            out.push_back(t);
            ++at;
            continue;
        }
        // An atom cut off by the end of the data fails the call, but tokens found before it stay
        // in out.
        if (at + header + length > len) return false;
        t.bytes.assign(data + at + header, data + at + header + length);
        if (bytes) {
            t.kind = Token::Kind::kBytes;
        } else {
            t.kind = Token::Kind::kUint;
            if (length > 8) return false;
            // Big-endian: 0x82 0x01 0x2C gives 1 << 8 | 0x2C = 300; an empty payload gives 0.
            for (uint8_t v : t.bytes) t.value = t.value << 8 | v;
        }
        out.push_back(std::move(t));
        at += header + length;
    }
    return true;
}

void put_uint(std::vector<uint8_t>& out, uint64_t value) {
    if (value < 64) {
        out.push_back(uint8_t(value));
        return;
    }
    int n = 0;
    for (uint64_t v = value; v; v >>= 8) ++n;
    out.push_back(uint8_t(0x80 | n));
    for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

void put_bytes(std::vector<uint8_t>& out, const uint8_t* data, size_t len) {
    if (len < 16) {
        out.push_back(uint8_t(0xA0 | len));
    } else {
        // The header has eleven length bits, so len must be at most 2047; 300 bytes give 0xD1
        // 0x2C.
        out.push_back(uint8_t(0xD0 | (len >> 8)));
        out.push_back(uint8_t(len));
    }
    out.insert(out.end(), data, data + len);
}

}  // namespace lumra::sim::opal
