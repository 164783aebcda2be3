#ifndef KV_ENGINE_HELLOGATE_HPP
#define KV_ENGINE_HELLOGATE_HPP

#include <cstdint>

#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"

namespace kv {

// What a HELLO from an unknown sender may cost before it has earned more.
// Validating an identity's address is a memory-hard hash (milliseconds);
// everything else a HELLO needs is microseconds. The gate keeps:
//  - a negative cache of (address, public key) pairs that failed validation,
//    so a replayed forgery is refused by a table lookup;
//  - a validation budget per source (a token bucket), so one source
//    flooding forged identities cannot spend what others need; a source is
//    an IPv4 address or an IPv6 /64, the least a single host is given;
//  - a global budget, so many sources together cannot keep the workers busy
//    with validations.
// Both tables are fixed-size and direct-mapped under a secret salt; a
// colliding entry replaces the older one. A source that takes over another's
// slot takes the budget left in it, so cycling through sources buys no fresh
// ones, while a newcomer to a slot left idle finds it refilled. Time is
// passed in (ms).
// Thread-safe: one mutex guards everything.

// Our tuning choices, not protocol values.
struct HelloGateLimits {
    unsigned sourceBurst = 8;        // validations a fresh source may spend at once
    uint64_t sourceRefillMs = 500;   // one more per source every this long
    unsigned globalBurst = 256;      // validations the node spends at once
    uint64_t globalRefillMs = 4;     // one more every this long (250/s, below what two workers validate)
    uint64_t negativeTtlMs = 60000;  // a failed pair is refused this long
};

class HelloGate {
public:
    static constexpr unsigned SOURCE_SLOTS = 1024;
    static constexpr unsigned NEGATIVE_SLOTS = 1024;

    explicit HelloGate(uint64_t salt, const HelloGateLimits& limits = HelloGateLimits());

    // True when this identity failed validation within the TTL.
    bool knownInvalid(const Identity& id, uint64_t now);
    // Takes one validation from the source's budget and the global one;
    // false, charging nothing, when either is spent.
    bool admitValidation(const InetAddress& source, uint64_t now);
    // Remembers an identity whose address does not derive from its key.
    void noteInvalid(const Identity& id, uint64_t now);

private:
    struct Bucket {
        unsigned tokens = 0;
        uint64_t lastRefill = 0;
        // Adds what the time since the last refill earned, up to burst.
        void refill(uint64_t now, unsigned burst, uint64_t refillMs);
    };
    struct SourceSlot {
        uint8_t key[8];             // IPv4 address or IPv6 /64 prefix
        unsigned keyLength = ~0u;   // none yet
        Bucket bucket;
    };
    struct NegativeSlot {
        uint64_t address = 0;
        uint8_t publicKey[Crypto25519::PUBLIC_KEY_LEN];
        uint64_t expires = 0;  // 0: empty
    };

    uint64_t mix(const uint8_t* data, unsigned len, uint64_t seed) const;
    NegativeSlot& negativeSlotFor(const Identity& id);

    const uint64_t salt_;
    const HelloGateLimits limits_;
    Mutex lock_;  // guards sources_, negative_ and global_
    SourceSlot sources_[SOURCE_SLOTS];
    NegativeSlot negative_[NEGATIVE_SLOTS];
    Bucket global_;
    bool globalStarted_ = false;
};

}  // namespace kv

#endif
