#ifndef KV_CORE_BYTEORDER_HPP
#define KV_CORE_BYTEORDER_HPP

#include <cstdint>
#include <cstring>

namespace kv {

// Fixed-order integers at unaligned addresses: one move plus, where the
// host's order differs, one byte swap. The hashes, MACs and ciphers read
// their words through these on every block.
namespace ByteOrder {

constexpr bool HOST_IS_BIG_ENDIAN = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

inline uint32_t loadLe32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return HOST_IS_BIG_ENDIAN ? __builtin_bswap32(v) : v;
}
inline void storeLe32(uint8_t* p, uint32_t v) noexcept {
    if (HOST_IS_BIG_ENDIAN) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline uint64_t loadLe64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return HOST_IS_BIG_ENDIAN ? __builtin_bswap64(v) : v;
}
inline void storeLe64(uint8_t* p, uint64_t v) noexcept {
    if (HOST_IS_BIG_ENDIAN) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline uint64_t loadBe64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return HOST_IS_BIG_ENDIAN ? v : __builtin_bswap64(v);
}
inline void storeBe64(uint8_t* p, uint64_t v) noexcept {
    if (!HOST_IS_BIG_ENDIAN) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

}  // namespace ByteOrder

}  // namespace kv

#endif
