#ifndef KV_CORE_IDENTITYHASH_HPP
#define KV_CORE_IDENTITYHASH_HPP

#include <cstdint>

namespace kv {

// The memory-hard hash that ties a node address to its public key. Part of
// the protocol: every node must compute it bit for bit alike.
constexpr unsigned IDENTITY_HASH_MEMORY = 2097152;  // bytes of scratch, 2 MiB
// A digest is usable for an address only when digest[0] is at most this
// (17 of 256 values), which sets the cost of generating an identity.
constexpr uint8_t IDENTITY_HASH_DIGEST0_MAX = 16;
// The address is digest bytes 59..63, most significant first.
constexpr unsigned IDENTITY_HASH_ADDRESS_AT = 59;

// Writes the 64-byte digest of a 64-byte public key. `scratch` is at least
// IDENTITY_HASH_MEMORY bytes of caller memory, any alignment, any content
// (it is overwritten); it holds no secret afterwards, since everything is
// derived from the public key. Reentrant: each call uses only its arguments.
void identityHash(const uint8_t publicKey[64], uint8_t digest[64], void* scratch);

// IDENTITY_HASH_MEMORY bytes of scratch for identityHash, mapped from the
// system for this object's life and returned to it on destruction, so that
// a process's idle footprint does not keep a hash's worth of memory. Throws
// std::bad_alloc when the system refuses.
class IdentityHashScratch {
public:
    IdentityHashScratch();
    ~IdentityHashScratch();
    IdentityHashScratch(const IdentityHashScratch&) = delete;
    IdentityHashScratch& operator=(const IdentityHashScratch&) = delete;
    void* get() const noexcept { return p_; }

private:
    void* p_;
};

// True when the digest may carry an address, i.e. digest[0] <= 16.
inline bool identityHashAcceptable(const uint8_t digest[64]) noexcept {
    return digest[0] <= IDENTITY_HASH_DIGEST0_MAX;
}

}  // namespace kv

#endif
