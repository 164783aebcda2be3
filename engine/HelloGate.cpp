#include "engine/HelloGate.hpp"

#include <cstring>

namespace kv {

void HelloGate::Bucket::refill(uint64_t now, unsigned burst, uint64_t refillMs) {
    // A clock that went back earns nothing and restarts the count from now.
    if (now < lastRefill) {
        lastRefill = now;
        return;
    }
    const uint64_t earned = (now - lastRefill) / refillMs;
    if (earned == 0) return;
    // Tokens never exceed burst, so the subtraction cannot wrap. A full bucket drops any leftover
    // time, so idling saves up nothing beyond burst.
    if (earned >= burst - tokens) {
        tokens = burst;
        lastRefill = now;
    } else {
        tokens += unsigned(earned);
        // Only the time paid out is consumed. With refillMs 500 and 1300 ms gone, 2 tokens are
        // added and lastRefill moves by 1000, leaving 300 ms towards the next.
        lastRefill += earned * refillMs;
    }
}

HelloGate::HelloGate(uint64_t salt, const HelloGateLimits& limits) : salt_(salt), limits_(limits) {}

uint64_t HelloGate::mix(const uint8_t* data, unsigned len, uint64_t seed) const {
    // FNV-1a under the salt, then a final avalanche: without the salt a
    // sender could aim its entries at a chosen victim's slot.
    uint64_t h = 0xcbf29ce484222325ULL ^ salt_ ^ seed;
    for (unsigned i = 0; i < len; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

HelloGate::NegativeSlot& HelloGate::negativeSlotFor(const Identity& id) {
    const uint64_t h = mix(id.publicKey(), Crypto25519::PUBLIC_KEY_LEN, id.address().toInt());
    return negative_[h % NEGATIVE_SLOTS];
}

bool HelloGate::knownInvalid(const Identity& id, uint64_t now) {
    Mutex::Lock l(lock_);
    const NegativeSlot& s = negativeSlotFor(id);
    // The address and the whole key must match, so a colliding identity is not refused by mistake.
    return s.expires > now && s.address == id.address().toInt() &&
           std::memcmp(s.publicKey, id.publicKey(), sizeof(s.publicKey)) == 0;
}

void HelloGate::noteInvalid(const Identity& id, uint64_t now) {
    Mutex::Lock l(lock_);
    NegativeSlot& s = negativeSlotFor(id);
    s.address = id.address().toInt();
    std::memcpy(s.publicKey, id.publicKey(), sizeof(s.publicKey));
    s.expires = now + limits_.negativeTtlMs;
}

bool HelloGate::admitValidation(const InetAddress& source, uint64_t now) {
    static const uint8_t NO_IP[16] = {};
    // Keyed by the IP alone (a new source port is free to pick), and for
    // IPv6 by its /64, which any one host may fill with addresses.
    const unsigned n = source.ipLength() == 16 ? 8 : source.ipLength();
    const uint8_t* ip = n ? source.ipBytes() : NO_IP;
    Mutex::Lock l(lock_);
    if (!globalStarted_) {
        global_.tokens = limits_.globalBurst;
        global_.lastRefill = now;
        globalStarted_ = true;
    }
    global_.refill(now, limits_.globalBurst, limits_.globalRefillMs);
    SourceSlot& s = sources_[mix(ip, n, n) % SOURCE_SLOTS];
    if (s.keyLength != n || std::memcmp(s.key, ip, n) != 0) {
        // A source that takes over another's slot takes its budget as it
        // stands: evicting buys nothing, and a slot left idle has refilled.
        if (s.keyLength == ~0u) {
            s.bucket.tokens = limits_.sourceBurst;
            s.bucket.lastRefill = now;
        }
        std::memcpy(s.key, ip, n);
        s.keyLength = n;
    }
    s.bucket.refill(now, limits_.sourceBurst, limits_.sourceRefillMs);
    if (s.bucket.tokens == 0 || global_.tokens == 0) return false;
    --s.bucket.tokens;
    --global_.tokens;
    return true;
}

}  // namespace kv
