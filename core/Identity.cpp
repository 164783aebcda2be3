/*
 * Builds, parses, prints and uses node identities: an address, a public key and perhaps a private
 * key. generate() searches for a key pair whose identityHash digest is acceptable and takes the
 * address from that digest; validateAddress() repeats the hash to check the link. Text comes in
 * through splitColons and parseTokens, and toString writes the form they read. setKeys,
 * parseTokens and generate build the new contents in locals and only then change the members.
 */
#include "core/Identity.hpp"


#include "core/IdentityHash.hpp"
#include "core/RandomSource.hpp"
#include "core/Utils.hpp"

namespace kv {

namespace {

// Reads p[0..7] lowest byte first and adds modulo 2^64, whatever the host's byte order. Bytes ff
// 00 00 ... plus 1 become 00 01 00 ...; a delta of all ones subtracts 1.
void addLittleEndian64(uint8_t* p, uint64_t delta) noexcept {
    uint64_t v = 0;
    for (unsigned k = 8; k-- > 0;) v = (v << 8) | p[k];
    v += delta;
    for (unsigned k = 0; k < 8; ++k) {
        p[k] = uint8_t(v);
        v >>= 8;
    }
}

// Splits at ':' and skips empty tokens, so a run of colons is one separator.
// Stops once `max` tokens are found; *more is set when another one follows.
unsigned splitColons(const char* text, std::string* tokens, unsigned max, bool* more) {
    unsigned n = 0;
    *more = false;
    const char* p = text;
    while (*p) {
        while (*p == ':') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != ':') ++p;
        // Tested only once a further token has been found, so trailing colons do no harm: with max
        // 4, "a:b:c:d:" gives 4 tokens and *more stays false.
        if (n == max) {
            *more = true;
            break;
        }
        tokens[n++].assign(start, size_t(p - start));
    }
    return n;
}

}  // namespace

// The length is fixed, so a PrivateKey may only own blocks of the size newPrivateKey() allocates.
void Identity::WipeDelete::operator()(uint8_t* p) const noexcept {
    Utils::wipe(p, Crypto25519::PRIVATE_KEY_LEN);
    delete[] p;
}

Identity::PrivateKey Identity::newPrivateKey() {
    return PrivateKey(new uint8_t[Crypto25519::PRIVATE_KEY_LEN]);
}

Identity::Identity() noexcept { std::memset(publicKey_, 0, sizeof(publicKey_)); }

Identity::Identity(const char* text) : Identity() {
    // A null text is refused by fromString and shown as empty, since a std::string cannot be built
    // from a null pointer.
    if (!fromString(text))
        throw std::invalid_argument(std::string("invalid string-serialized identity: ") + (text ? text : ""));
}

Identity::Identity(const std::string& text) : Identity(text.c_str()) {}

Identity::Identity(const Identity& other) : Identity() {
    setKeys(other.address_, other.publicKey_, other.privateKey_.get());
}

// The source keeps its address and public key but loses its private key, so it can no longer sign.
Identity::Identity(Identity&& other) noexcept
    : address_(other.address_), privateKey_(std::move(other.privateKey_)) {
    std::memcpy(publicKey_, other.publicKey_, sizeof(publicKey_));
}

Identity& Identity::operator=(const Identity& other) {
    if (this != &other) setKeys(other.address_, other.publicKey_, other.privateKey_.get());
    return *this;
}

Identity& Identity::operator=(Identity&& other) noexcept {
    if (this != &other) {
        address_ = other.address_;
        std::memcpy(publicKey_, other.publicKey_, sizeof(publicKey_));
        // Releases the key held until now, which wipes it through WipeDelete.
        privateKey_ = std::move(other.privateKey_);
    }
    return *this;
}

Identity::~Identity() = default;

void Identity::clear() noexcept {
    address_ = Address();
    std::memset(publicKey_, 0, sizeof(publicKey_));
    privateKey_.reset();
}

void Identity::setKeys(const Address& a, const uint8_t* pub, const uint8_t* privOrNull) {
    // The allocation comes before any member is written: if it throws, the identity is unchanged.
    // With privOrNull null, priv stays empty and the last step drops the old private key.
    PrivateKey priv;
    if (privOrNull) {
        priv = newPrivateKey();
        std::memcpy(priv.get(), privOrNull, Crypto25519::PRIVATE_KEY_LEN);
    }
    address_ = a;
    std::memcpy(publicKey_, pub, sizeof(publicKey_));
    privateKey_ = std::move(priv);
}

void Identity::generate() { generate(RandomSource::kernel()); }

void Identity::generate(RandomSource& random) {
    IdentityHashScratch scratch;
    PrivateKey priv = newPrivateKey();
    uint8_t pub[Crypto25519::PUBLIC_KEY_LEN];
    uint8_t digest[64];
    for (;;) {
        // Bytes 0..31 are the X25519 private key and 32..63 the Ed25519 seed; the public key has
        // the same two halves in the same order.
        random.fill(priv.get(), Crypto25519::PRIVATE_KEY_LEN);
        Crypto25519::ed25519PublicFromSeed(pub + 32, priv.get() + 32);
        // Only the X25519 half moves, so each try costs one scalar
        // multiplication and one hash.
        do {
            // Adds 1 to bytes 8..15 and takes 1 from bytes 16..23. Both lie clear of bytes 0 and
            // 31, whose bits X25519 clamps, so the step is not masked away.
            addLittleEndian64(priv.get() + 8, 1);
            addLittleEndian64(priv.get() + 16, ~uint64_t(0));
            Crypto25519::x25519PublicFromPrivate(pub, priv.get());
            identityHash(pub, digest, scratch.get());
        } while (!identityHashAcceptable(digest));
        const Address a = Address::fromBytes(digest + IDENTITY_HASH_ADDRESS_AT);
        // A reserved address cannot be used, so the search restarts from fresh random bytes for
        // both halves.
        if (!a.isReserved()) {
            address_ = a;
            std::memcpy(publicKey_, pub, sizeof(publicKey_));
            privateKey_ = std::move(priv);
            return;
        }
    }
}

bool Identity::validateAddress() const {
    // Checked first because it costs nothing compared with the hash.
    if (address_.isReserved()) return false;
    IdentityHashScratch scratch;
    uint8_t digest[64];
    identityHash(publicKey_, digest, scratch.get());
    return identityHashAcceptable(digest) &&
           Address::fromBytes(digest + IDENTITY_HASH_ADDRESS_AT) == address_;
}

Identity::Signature Identity::sign(const void* data, unsigned length) const {
    if (!privateKey_) throw std::runtime_error("sign() requires a private key");
    Signature sig;
    sig.setSize(Crypto25519::SIGNATURE_LEN);
    Crypto25519::sign(privateKey_.get(), publicKey_, data, length, sig.data());
    return sig;
}

bool Identity::verify(const void* data, unsigned length, const void* signature, unsigned signatureLength) const {
    if (signatureLength != Crypto25519::SIGNATURE_LEN || !signature) return false;
    return Crypto25519::verify(publicKey_, data, length, static_cast<const uint8_t*>(signature));
}

bool Identity::agree(const Identity& other, void* key, unsigned keyLength) const {
    if (!privateKey_) return false;
    Crypto25519::agree(privateKey_.get(), other.publicKey_, key, keyLength);
    return true;
}

std::string Identity::toString(bool includePrivate) const {
    std::string s = address_.toString();
    s += ":0:";
    s += Utils::toHex(publicKey_, sizeof(publicKey_));
    // Asking for the private key when none is held gives the public form, without an error.
    if (includePrivate && privateKey_) {
        s += ':';
        s += Utils::toHex(privateKey_.get(), Crypto25519::PRIVATE_KEY_LEN);
    }
    return s;
}

bool Identity::fromString(const char* text) {
    if (!text) return false;
    // From here on the old private key is gone even if parsing fails, while the old address and
    // public key may remain.
    privateKey_.reset();
    if (std::strlen(text) >= MAX_STRING_LENGTH) return false;

    std::string tokens[4];
    bool fifth = false;
    const unsigned n = splitColons(text, tokens, 4, &fifth);
    // The result is kept instead of returning at once, so that the private key text is wiped after
    // a failed parse too.
    const bool ok = !fifth && n >= 3 && parseTokens(tokens, n);
    // Token 3 is the private key in hex.
    if (!tokens[3].empty()) Utils::wipe(&tokens[3][0], tokens[3].size());
    return ok;
}

bool Identity::parseTokens(const std::string* tokens, unsigned n) {
    const Address a = Address::fromString(tokens[0]);
    if (a.isReserved()) return false;
    if (tokens[1] != "0") return false;
    uint8_t pub[Crypto25519::PUBLIC_KEY_LEN];
    // The decoded byte count must match exactly, so a key that comes out short is refused.
    if (Utils::fromHex(tokens[2].c_str(), unsigned(tokens[2].size()), pub, sizeof(pub)) != sizeof(pub))
        return false;
    // Stays empty for three tokens, leaving the identity without a private key. On a failed decode
    // its destructor wipes whatever was already written.
    PrivateKey priv;
    if (n == 4) {
        priv = newPrivateKey();
        if (Utils::fromHex(tokens[3].c_str(), unsigned(tokens[3].size()), priv.get(),
                           Crypto25519::PRIVATE_KEY_LEN) != Crypto25519::PRIVATE_KEY_LEN)
            return false;
    }
    address_ = a;
    std::memcpy(publicKey_, pub, sizeof(pub));
    privateKey_ = std::move(priv);
    return true;
}

}  // namespace kv
