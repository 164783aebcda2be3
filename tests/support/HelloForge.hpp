#ifndef KV_TESTS_SUPPORT_HELLOFORGE_HPP
#define KV_TESTS_SUPPORT_HELLOFORGE_HPP

// HELLOs as senders the receiver has never seen send them: genuine ones
// from a generated identity, and forged ones from a fresh key pair that
// claims an address it does not derive (cheap to make by the thousand,
// costly to refute). Header-only.

#include <cstdint>
#include <cstring>
#include <string>

#include "core/Crypto25519.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "core/Utils.hpp"
#include "wire/Opcodes.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace testsupport {

// A key pair with its private key that claims `address`. Its address check
// fails (bar a 2^-40 accident).
inline Identity forgedIdentity(uint64_t address) {
    uint8_t pub[Crypto25519::PUBLIC_KEY_LEN], priv[Crypto25519::PRIVATE_KEY_LEN];
    Crypto25519::generate(pub, priv);
    char head[16];
    std::snprintf(head, sizeof(head), "%.10llx", (unsigned long long)(address & 0xffffffffffULL));
    const std::string text = std::string(head) + ":0:" + Utils::toHex(pub, sizeof(pub)) + ":" +
                             Utils::toHex(priv, sizeof(priv));
    Utils::wipe(priv, sizeof(priv));
    return Identity(text);
}

struct HelloOptions {
    uint64_t packetId = 0x1122334455667788ULL;
    uint64_t timestamp = 0;
    bool badMac = false;  // sealed with a key nobody shares
};

// What `from` (holding its private key) sends `to` as its first HELLO:
// protocol 5, version 1.1.0, its identity, no carried address.
inline Packet helloPacket(const Identity& from, const Identity& to, const HelloOptions& o = HelloOptions()) {
    Packet p(o.packetId, to.address(), from.address(), OP_HELLO);
    p.append(uint8_t(5));
    p.append(uint8_t(1));
    p.append(uint8_t(1));
    p.append(uint16_t(0));
    p.append(o.timestamp);
    from.serialize(p, false);
    uint8_t key[32];
    if (o.badMac)
        Utils::getSecureRandom(key, sizeof(key));
    else if (!from.agree(to, key, sizeof(key)))
        std::memset(key, 0, sizeof(key));
    p.seal(key, false);
    Utils::wipe(key, sizeof(key));
    return p;
}

}  // namespace testsupport
}  // namespace kv

#endif
