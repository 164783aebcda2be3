#ifndef KV_ENGINE_WORLD_HPP
#define KV_ENGINE_WORLD_HPP

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/Buffer.hpp"
#include "core/Crypto25519.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"

namespace kv {

// Limits of the World binary form; every node enforces them when decoding.
constexpr unsigned WORLD_MAX_ROOTS = 4;
constexpr unsigned WORLD_MAX_STABLE_ENDPOINTS = 32;
constexpr unsigned WORLD_MAX_SERIALIZED_LENGTH = 8480;
constexpr uint8_t WORLD_TYPE = 1;

// A stored or transmitted World is serialised into a buffer of this size;
// one that does not fit cannot be stored.
using WorldBuffer = Buffer<WORLD_MAX_SERIALIZED_LENGTH>;

// The identity without its private key, whatever its address (the text
// form refuses reserved addresses, so this goes through the byte form).
inline Identity withoutPrivateKey(const Identity& id) {
    if (!id.hasPrivateKey()) return id;
    Buffer<Identity::SERIALIZED_LEN_PUBLIC> b;
    id.serialize(b, false);
    Identity pub;
    pub.deserialize(b, 0);
    return pub;
}

// One root server: its public identity and its fixed socket addresses.
struct Root {
    Identity identity;
    std::vector<InetAddress> stableEndpoints;

    bool operator==(const Root& o) const { return identity == o.identity && stableEndpoints == o.stableEndpoints; }
    bool operator!=(const Root& o) const { return !(*this == o); }
};

// The signed list of root servers. Id 0 means no World. A later World of the
// same id has a larger timestamp and is signed with the previous World's
// updateSigningKey. A plain value; the owner's lock guards shared copies.
class World {
public:
    World() noexcept : id_(0), timestamp_(0) {
        std::memset(updateSigningKey_, 0, sizeof(updateSigningKey_));
        std::memset(signature_, 0, sizeof(signature_));
    }

    // A World signed by `signer` (which holds the previous World's update
    // signing secret; for a first World, its own). Throws
    // std::invalid_argument on too many roots or endpoints, and
    // std::runtime_error when signer holds no private key.
    static World make(uint64_t id, uint64_t timestamp, const uint8_t updateSigningKey[64],
                      const std::vector<Root>& roots, const Identity& signer);

    uint64_t id() const noexcept { return id_; }
    uint64_t timestamp() const noexcept { return timestamp_; }
    const uint8_t* updateSigningKey() const noexcept { return updateSigningKey_; }
    const uint8_t* signature() const noexcept { return signature_; }
    const std::vector<Root>& roots() const noexcept { return roots_; }

    // Re-signs with signer (see make).
    void sign(const Identity& signer);
    // The signature verifies over the signing form under the given public
    // key (the previous World's updateSigningKey).
    bool verifySignature(const uint8_t previousUpdateSigningKey[64]) const;

    // The binary form, or with forSigning the signing form (framed by eight
    // 0x7f and eight 0xf7 bytes, without the signature). Throws
    // std::out_of_range (Buffer) when it does not fit.
    template <unsigned C>
    void serialize(Buffer<C>& b, bool forSigning) const {
        if (forSigning) b.append(uint64_t(0x7f7f7f7f7f7f7f7fULL));
        b.append(WORLD_TYPE);
        b.append(id_);
        b.append(timestamp_);
        b.append(updateSigningKey_, sizeof(updateSigningKey_));
        if (!forSigning) b.append(signature_, sizeof(signature_));
        b.append(uint8_t(roots_.size()));
        for (const Root& r : roots_) {
            r.identity.serialize(b, false);
            b.append(uint8_t(r.stableEndpoints.size()));
            for (const InetAddress& ep : r.stableEndpoints) ep.serialize(b);
        }
        if (forSigning) b.append(uint64_t(0xf7f7f7f7f7f7f7f7ULL));
    }

    // Decodes the binary form at startAt and returns the bytes consumed.
    // Throws std::invalid_argument ("invalid World serialized version", "too
    // many roots in World", "too many stable endpoints in World/Root", or the
    // identity and address parsers' messages) and std::out_of_range for
    // truncated input; after a throw *this is unchanged.
    template <unsigned C>
    unsigned deserialize(const Buffer<C>& b, unsigned startAt) {
        World w;
        unsigned p = startAt;
        if (b[p++] != WORLD_TYPE) throw std::invalid_argument("invalid World serialized version");
        w.id_ = b.template at<uint64_t>(p);
        p += 8;
        w.timestamp_ = b.template at<uint64_t>(p);
        p += 8;
        std::memcpy(w.updateSigningKey_, b.field(p, 64), 64);
        p += 64;
        std::memcpy(w.signature_, b.field(p, 96), 96);
        p += 96;
        const unsigned rootCount = b[p++];
        if (rootCount > WORLD_MAX_ROOTS) throw std::invalid_argument("too many roots in World");
        w.roots_.resize(rootCount);
        for (Root& r : w.roots_) {
            p += r.identity.deserialize(b, p);
            r.identity = withoutPrivateKey(r.identity);
            const unsigned endpoints = b[p++];
            if (endpoints > WORLD_MAX_STABLE_ENDPOINTS)
                throw std::invalid_argument("too many stable endpoints in World/Root");
            r.stableEndpoints.resize(endpoints);
            for (InetAddress& ep : r.stableEndpoints) p += ep.deserialize(b, p);
        }
        *this = std::move(w);
        return p - startAt;
    }

    // Field-wise equality, signature included.
    bool operator==(const World& o) const noexcept;
    bool operator!=(const World& o) const noexcept { return !(*this == o); }

private:
    uint64_t id_;
    uint64_t timestamp_;
    uint8_t updateSigningKey_[Crypto25519::PUBLIC_KEY_LEN];
    uint8_t signature_[Crypto25519::SIGNATURE_LEN];
    std::vector<Root> roots_;
};

}  // namespace kv

#endif
