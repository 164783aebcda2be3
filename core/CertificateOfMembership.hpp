#ifndef KV_CORE_CERTIFICATEOFMEMBERSHIP_HPP
#define KV_CORE_CERTIFICATEOFMEMBERSHIP_HPP

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Address.hpp"
#include "core/Buffer.hpp"
#include "core/Crypto25519.hpp"

namespace kv {

class Identity;

// A network controller's signed list of (id, value, maxDelta) qualifiers,
// kept in ascending id order. Two members accept each other when their
// certificates agree (isCompatibleWith). A plain value: concurrent reads are
// safe, writes need the owner's lock.
class CertificateOfMembership {
public:
    struct Qualifier {
        uint64_t id;
        uint64_t value;
        uint64_t maxDelta;
        bool operator==(const Qualifier& o) const noexcept {
            return id == o.id && value == o.value && maxDelta == o.maxDelta;
        }
        bool operator!=(const Qualifier& o) const noexcept { return !(*this == o); }
    };

    static constexpr uint8_t FORMAT_TYPE = 1;
    static constexpr unsigned QUALIFIER_LEN = 24;
    // The byte form counts qualifiers in 16 bits, so no certificate may hold
    // more; putQualifier refuses and fromString stops there.
    static constexpr unsigned MAX_QUALIFIERS = 65535;
    // Ids with a meaning elsewhere; this type treats every id alike.
    static constexpr uint64_t QUALIFIER_NETWORK_ID = 1;
    static constexpr uint64_t QUALIFIER_ISSUED_TO = 2;  // low 40 bits: the member's address

    CertificateOfMembership() noexcept { clear(); }
    // As deserialize.
    template <unsigned C>
    CertificateOfMembership(const Buffer<C>& b, unsigned startAt) {
        deserialize(b, startAt);
    }

    void clear() noexcept;

    // Voids any signature. Replaces the qualifier with this id or inserts it
    // in id order. Throws std::length_error("too many certificate
    // qualifiers") when adding one beyond MAX_QUALIFIERS.
    void putQualifier(uint64_t id, uint64_t value, uint64_t maxDelta);

    // False (and unsigned) when the identity holds no private key.
    bool sign(const Identity& with);
    // True only when signed by this identity with a signature that verifies.
    bool verify(const Identity& signer) const;

    // Every qualifier of this certificate has a partner in `other` with the
    // same id whose value is within this qualifier's maxDelta. Not symmetric.
    bool isCompatibleWith(const CertificateOfMembership& other) const noexcept;

    std::string toString() const;
    // Never fails: a malformed text gives an empty or unsigned certificate.
    void fromString(const char* text);
    void fromString(const std::string& text) { fromString(text.c_str()); }

    // Appends 8 + 24n bytes, or 104 + 24n when signed; all or nothing
    // (throws std::out_of_range from Buffer when full).
    template <unsigned C>
    void serialize(Buffer<C>& b) const {
        const unsigned n = unsigned(qualifiers_.size());
        uint8_t* p = b.appendField(byteLength());
        p[0] = FORMAT_TYPE;
        p[1] = uint8_t(n >> 8);
        p[2] = uint8_t(n);
        writeQualifiers(p + 3);
        signedBy_.copyTo(p + 3 + QUALIFIER_LEN * n);
        if (signedBy_) std::memcpy(p + 8 + QUALIFIER_LEN * n, signature_, sizeof(signature_));
    }
    // Returns the bytes read. Throws std::invalid_argument ("unknown
    // certificate of membership type", "certificate qualifiers are not
    // sorted") or Buffer's std::out_of_range; after a throw it is empty.
    template <unsigned C>
    unsigned deserialize(const Buffer<C>& b, unsigned startAt) {
        clear();
        if (b[startAt] != FORMAT_TYPE) throw std::invalid_argument("unknown certificate of membership type");
        const unsigned n = b.template at<uint16_t>(startAt + 1);
        const uint8_t* q = b.field(startAt + 3, QUALIFIER_LEN * n);
        const Address signer = Address::fromBytes(b.field(startAt + 3 + QUALIFIER_LEN * n, Address::LENGTH));
        const uint8_t* sig = signer ? b.field(startAt + 8 + QUALIFIER_LEN * n, Crypto25519::SIGNATURE_LEN) : nullptr;
        readQualifiers(q, n);
        signedBy_ = signer;
        if (sig) std::memcpy(signature_, sig, sizeof(signature_));
        return 8 + QUALIFIER_LEN * n + (sig ? Crypto25519::SIGNATURE_LEN : 0);
    }

    // Length of the byte form.
    unsigned byteLength() const noexcept {
        return 8 + QUALIFIER_LEN * unsigned(qualifiers_.size()) + (signedBy_ ? Crypto25519::SIGNATURE_LEN : 0);
    }

    const Address& signedBy() const noexcept { return signedBy_; }
    // Meaningful only when signedBy() is not 0.
    const uint8_t* signature() const noexcept { return signature_; }
    const std::vector<Qualifier>& qualifiers() const noexcept { return qualifiers_; }
    unsigned qualifierCount() const noexcept { return unsigned(qualifiers_.size()); }
    bool empty() const noexcept { return qualifiers_.empty(); }
    // The qualifier with this id, or null.
    const Qualifier* findQualifier(uint64_t id) const noexcept;

    // Same qualifiers in the same order, same signer and, when signed, the
    // same signature.
    bool operator==(const CertificateOfMembership& o) const noexcept;
    bool operator!=(const CertificateOfMembership& o) const noexcept { return !(*this == o); }

private:
    void writeQualifiers(uint8_t* out) const noexcept;
    // Throws std::invalid_argument when an id is below the one before it.
    void readQualifiers(const uint8_t* in, unsigned n);

    std::vector<Qualifier> qualifiers_;
    Address signedBy_;
    uint8_t signature_[Crypto25519::SIGNATURE_LEN];
};

}  // namespace kv

#endif
