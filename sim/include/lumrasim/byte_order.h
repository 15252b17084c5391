// Little- and big-endian fields in byte buffers: the records of the miniport, the storage
// structures and NVMe data are little-endian; TCG frames and Opal discovery are big-endian.
// The bytes are composed one by one, so the answers do not depend on the host's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lumra::sim {
namespace le {

// `width` bytes (1..8) at `p + off`.
inline uint64_t get(const void* p, size_t off, size_t width) {
    const auto* b = static_cast<const uint8_t*>(p) + off;
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = v << 8 | b[i];
    return v;
}
inline void put(void* p, size_t off, uint64_t v, size_t width) {
    auto* b = static_cast<uint8_t*>(p) + off;
    for (size_t i = 0; i < width; ++i) b[i] = uint8_t(v >> (8 * i));
}
template <typename T>
T load(const void* p, size_t off = 0) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    return static_cast<T>(get(p, off, sizeof(T)));
}
template <typename T>
void store(void* p, size_t off, T v) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
    put(p, off, static_cast<uint64_t>(v), sizeof(T));
}
template <typename T>
void store(void* p, T v) {
    store<T>(p, 0, v);
}

}  // namespace le

namespace be {

inline uint64_t get(const void* p, size_t off, size_t width) {
    const auto* b = static_cast<const uint8_t*>(p) + off;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | b[i];
    return v;
}
inline void put(void* p, size_t off, uint64_t v, size_t width) {
    auto* b = static_cast<uint8_t*>(p) + off;
    for (size_t i = 0; i < width; ++i) b[i] = uint8_t(v >> (8 * (width - 1 - i)));
}
inline uint16_t get16(const void* p) { return uint16_t(get(p, 0, 2)); }
inline uint32_t get32(const void* p) { return uint32_t(get(p, 0, 4)); }
inline void put16(void* p, uint16_t v) { put(p, 0, v, 2); }
inline void put32(void* p, uint32_t v) { put(p, 0, v, 4); }

}  // namespace be
}  // namespace lumra::sim
