/*
 * Converts a node address between its 64-bit integer, its five-byte form and hex text. Text is
 * parsed through the byte form, so fromBytes alone fixes the byte order for input, and copyTo
 * mirrors it for output.
 */
#include "core/Address.hpp"

#include <cstdio>
#include <cstring>

#include "core/Utils.hpp"

namespace kv {

Address Address::fromBytes(const void* bytes5) noexcept {
    const uint8_t* p = static_cast<const uint8_t*>(bytes5);
    uint64_t a = 0;
    // Bytes 01 02 03 04 05 build up to 0x0102030405.
    for (unsigned k = 0; k < LENGTH; ++k) a = (a << 8) | p[k];
    return Address(a);
}

Address Address::fromString(const char* text) noexcept {
    if (!text) return Address();
    uint8_t bytes[LENGTH];
    // fromHex stops at the NUL, so the length only needs to be an upper bound.
    const size_t length = std::strlen(text);
    const unsigned n = Utils::fromHex(text, length > 0xffffffffu ? 0xffffffffu : unsigned(length), bytes, LENGTH);
    return n == LENGTH ? fromBytes(bytes) : Address();
}

Address Address::fromString(const std::string& text) noexcept { return fromString(text.c_str()); }

void Address::copyTo(void* bytes5) const noexcept {
    uint8_t* p = static_cast<uint8_t*>(bytes5);
    uint64_t a = a_;
    for (unsigned k = LENGTH; k-- > 0;) {
        p[k] = uint8_t(a);
        a >>= 8;
    }
}

std::string Address::toString() const {
    char text[STRING_LENGTH + 1];
    // The precision pads with zeros, so 0x1f gives 000000001f; the 40-bit mask rules out an
    // eleventh digit.
    std::snprintf(text, sizeof(text), "%.10llx", static_cast<unsigned long long>(a_));
    return std::string(text, STRING_LENGTH);
}

}  // namespace kv
