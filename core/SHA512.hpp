#ifndef KV_CORE_SHA512_HPP
#define KV_CORE_SHA512_HPP

#include <cstddef>
#include <cstdint>

namespace kv {

struct Sha512Variant;

// Standard SHA-512. Reentrant; an object is used by one thread at a time.
// The incremental form lets callers hash several pieces (R, A, M) without
// first copying them into one buffer; the destructor wipes the state.
class SHA512 {
public:
    static constexpr unsigned DIGEST_LEN = 64;
    static constexpr unsigned BLOCK_LEN = 128;

    static void hash(void* digest, const void* data, unsigned length);

    SHA512();
    ~SHA512();
    SHA512(const SHA512&) = delete;
    SHA512& operator=(const SHA512&) = delete;

    void reset();
    void update(const void* data, size_t length);
    // Writes the 64-byte digest and resets the object for reuse.
    void finish(void* digest);

private:
    friend void sha512HashWith(const Sha512Variant& v, void* digest, const void* data,
                               size_t length);
    explicit SHA512(const Sha512Variant& v);
    void compress(const uint8_t* blocks, size_t count);

    const Sha512Variant* variant_;  // the CPU's pick, or one forced by a test
    uint64_t state_[8];
    uint64_t totalLength_;  // bytes; messages beyond 2^61 bytes are not supported
    unsigned bufferLength_;
    uint8_t buffer_[BLOCK_LEN];
};

}  // namespace kv

#endif
