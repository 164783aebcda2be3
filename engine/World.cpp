/*
 * Builds, signs, checks and compares signed root lists. Signing and verifying both run over the
 * signing form from serialize, which leaves the signature out, so the two must keep using the same
 * form. A field changed after sign() makes the stored signature stale.
 */
#include "engine/World.hpp"

#include <memory>

namespace kv {

World World::make(uint64_t id, uint64_t timestamp, const uint8_t updateSigningKey[64],
                  const std::vector<Root>& roots, const Identity& signer) {
    // Checked before anything is copied; serialize later writes this count as a single byte.
    if (roots.size() > WORLD_MAX_ROOTS) throw std::invalid_argument("too many roots in World");
    World w;
    w.id_ = id;
    w.timestamp_ = timestamp;
    std::memcpy(w.updateSigningKey_, updateSigningKey, sizeof(w.updateSigningKey_));
    w.roots_.reserve(roots.size());
    for (const Root& r : roots) {
        if (r.stableEndpoints.size() > WORLD_MAX_STABLE_ENDPOINTS)
            throw std::invalid_argument("too many stable endpoints in World/Root");
        // Roots travel without private keys, so keep none here either.
        Root copy;
        copy.identity = withoutPrivateKey(r.identity);
        copy.stableEndpoints = r.stableEndpoints;
        w.roots_.push_back(std::move(copy));
    }
    // Must come last, since the signature covers every field set above.
    w.sign(signer);
    return w;
}

void World::sign(const Identity& signer) {
    // At 8480 bytes the buffer is kept on the heap, not the stack.
    auto form = std::make_unique<WorldBuffer>();
    serialize(*form, true);
    const Identity::Signature sig = signer.sign(form->data(), form->size());
    std::memcpy(signature_, sig.data(), sizeof(signature_));
}

bool World::verifySignature(const uint8_t previousUpdateSigningKey[64]) const {
    auto form = std::make_unique<WorldBuffer>();
    try {
        serialize(*form, true);
    } catch (const std::out_of_range&) {
        // A list that overflows the buffer could not have been signed through sign(), so it counts
        // as unverified.
        return false;
    }
    return Crypto25519::verify(previousUpdateSigningKey, form->data(), form->size(), signature_);
}

bool World::operator==(const World& o) const noexcept {
    return id_ == o.id_ && timestamp_ == o.timestamp_ &&
           std::memcmp(updateSigningKey_, o.updateSigningKey_, sizeof(updateSigningKey_)) == 0 &&
           std::memcmp(signature_, o.signature_, sizeof(signature_)) == 0 && roots_ == o.roots_;
}

}  // namespace kv
