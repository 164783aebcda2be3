#ifndef KV_CORE_IDENTITY_HPP
#define KV_CORE_IDENTITY_HPP

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/Address.hpp"
#include "core/Buffer.hpp"
#include "core/Crypto25519.hpp"

namespace kv {

class RandomSource;

// A node's identity: its address and Crypto25519 public key, optionally
// with the private key. Address 0 means "no identity". The private key lives
// in its own heap block, wiped and freed when dropped. A value: concurrent
// reads are safe, writes need the owner's lock.
class Identity {
public:
    static constexpr uint8_t TYPE_C25519 = 0;  // the only identity type
    static constexpr unsigned SERIALIZED_LEN_PUBLIC = 71;
    static constexpr unsigned SERIALIZED_LEN_PRIVATE = 135;
    // Texts this long or longer are refused unread.
    static constexpr size_t MAX_STRING_LENGTH = 1024;
    using Signature = Buffer<Crypto25519::SIGNATURE_LEN>;

    Identity() noexcept;
    // Throws std::invalid_argument("invalid string-serialized identity: <text>").
    explicit Identity(const char* text);
    explicit Identity(const std::string& text);
    // As deserialize.
    template <unsigned C>
    Identity(const Buffer<C>& b, unsigned startAt) : Identity() {
        deserialize(b, startAt);
    }
    Identity(const Identity& other);
    Identity(Identity&& other) noexcept;
    Identity& operator=(const Identity& other);
    Identity& operator=(Identity&& other) noexcept;
    ~Identity();

    // Replaces this identity with a new one holding a private key. Slow:
    // about fifteen memory-hard hashes on average. The first form draws
    // from the kernel's source.
    void generate();
    void generate(RandomSource& random);
    // True when the address is not reserved and derives from the public key.
    // Slow (one memory-hard hash, 2 MiB allocated for the call).
    bool validateAddress() const;

    bool hasPrivateKey() const noexcept { return bool(privateKey_); }
    // Throws std::runtime_error("sign() requires a private key").
    Signature sign(const void* data, unsigned length) const;
    bool verify(const void* data, unsigned length, const void* signature, unsigned signatureLength) const;
    // Without a private key: false, key untouched.
    bool agree(const Identity& other, void* key, unsigned keyLength) const;

    std::string toString(bool includePrivate) const;
    // On false the content is unspecified and must not be used.
    bool fromString(const char* text);
    bool fromString(const std::string& text) { return fromString(text.c_str()); }

    // Appends 71 bytes, or 135 with the private key when asked for and held.
    // Appends all or nothing: throws std::out_of_range (Buffer) when full.
    template <unsigned C>
    void serialize(Buffer<C>& b, bool includePrivate) const {
        const bool withPrivate = includePrivate && hasPrivateKey();
        uint8_t* p = b.appendField(withPrivate ? SERIALIZED_LEN_PRIVATE : SERIALIZED_LEN_PUBLIC);
        address_.copyTo(p);
        p[5] = TYPE_C25519;
        std::memcpy(p + 6, publicKey_, Crypto25519::PUBLIC_KEY_LEN);
        p[70] = withPrivate ? uint8_t(Crypto25519::PRIVATE_KEY_LEN) : 0;
        if (withPrivate) std::memcpy(p + 71, privateKey_.get(), Crypto25519::PRIVATE_KEY_LEN);
    }
    // Returns the bytes read (71 or 135). Throws std::invalid_argument
    // ("unsupported identity type", "invalid private key") or Buffer's
    // std::out_of_range; after a throw the identity is empty (address 0).
    template <unsigned C>
    unsigned deserialize(const Buffer<C>& b, unsigned startAt) {
        clear();
        const uint8_t* head = b.field(startAt, 6);
        if (head[5] != TYPE_C25519) throw std::invalid_argument("unsupported identity type");
        const uint8_t* pub = b.field(startAt + 6, Crypto25519::PUBLIC_KEY_LEN);
        const uint8_t privLength = b[startAt + 70];
        const uint8_t* priv = nullptr;
        if (privLength == Crypto25519::PRIVATE_KEY_LEN)
            priv = b.field(startAt + 71, Crypto25519::PRIVATE_KEY_LEN);
        else if (privLength != 0)
            throw std::invalid_argument("invalid private key");
        setKeys(Address::fromBytes(head), pub, priv);
        return priv ? SERIALIZED_LEN_PRIVATE : SERIALIZED_LEN_PUBLIC;
    }

    const Address& address() const noexcept { return address_; }
    const uint8_t* publicKey() const noexcept { return publicKey_; }
    explicit operator bool() const noexcept { return bool(address_); }

    // Equal when address and public key are equal; the private key is ignored.
    bool operator==(const Identity& o) const noexcept {
        return address_ == o.address_ && std::memcmp(publicKey_, o.publicKey_, sizeof(publicKey_)) == 0;
    }
    bool operator!=(const Identity& o) const noexcept { return !(*this == o); }
    bool operator<(const Identity& o) const noexcept {
        if (address_ != o.address_) return address_ < o.address_;
        return std::memcmp(publicKey_, o.publicKey_, sizeof(publicKey_)) < 0;
    }

private:
    struct WipeDelete {
        void operator()(uint8_t* p) const noexcept;
    };
    using PrivateKey = std::unique_ptr<uint8_t[], WipeDelete>;
    static PrivateKey newPrivateKey();

    void clear() noexcept;
    void setKeys(const Address& a, const uint8_t* pub, const uint8_t* privOrNull);
    bool parseTokens(const std::string* tokens, unsigned n);

    Address address_;
    uint8_t publicKey_[Crypto25519::PUBLIC_KEY_LEN];
    PrivateKey privateKey_;
};

}  // namespace kv

#endif
