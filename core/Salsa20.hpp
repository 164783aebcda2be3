#ifndef KV_CORE_SALSA20_HPP
#define KV_CORE_SALSA20_HPP

#include <cstdint>

namespace kv {

// Salsa20 stream cipher, 12 or 20 rounds. Every call starts on a fresh
// 64-byte keystream block: the unused tail of a call's last block is
// discarded (callers take a 32-byte MAC key, then encrypt in a second call).
// Not shared between threads.
class Salsa20 {
public:
    Salsa20() noexcept;
    // keyBits is 256 (or 128); iv is 8 bytes. Block counter starts at 0.
    Salsa20(const void* key, unsigned keyBits, const void* iv) noexcept;
    ~Salsa20();

    void init(const void* key, unsigned keyBits, const void* iv) noexcept;
    // XOR with the keystream; in and out may be the same buffer.
    void crypt12(const void* in, void* out, unsigned length) noexcept;
    void crypt20(const void* in, void* out, unsigned length) noexcept;
    // Writes the next `blocks` keystream blocks (64 bytes each) of the
    // continuing Salsa20/20 stream; for bulk users such as the identity hash.
    void keystream20(void* out, unsigned blocks) noexcept;

    Salsa20(const Salsa20&) = delete;
    Salsa20& operator=(const Salsa20&) = delete;

private:
    uint32_t state_[16];
};

}  // namespace kv

#endif
