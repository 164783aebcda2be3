#ifndef KV_ENGINE_PATH_HPP
#define KV_ENGINE_PATH_HPP

#include <cstdint>
#include <stdexcept>

#include "core/Buffer.hpp"
#include "core/InetAddress.hpp"

namespace kv {

struct EngineContext;

// A path is active, and may be chosen as best path, while its last receive
// is younger than this. A protocol value: peers time their keep-alives to it.
constexpr uint64_t PATH_ALIVE_WINDOW = 249500;

// One physical path to a peer: this node's local address (all zero = any)
// and the peer's remote address, with the times of the last send and the
// last direct receive. A plain value; the owning Peer's path lock guards
// the copies it holds.
class Path {
public:
    Path() noexcept : lastSend(0), lastReceive(0), flags(0), addressScope(IP_SCOPE_NONE) {}
    Path(const InetAddress& local, const InetAddress& remote) noexcept
        : lastSend(0), lastReceive(0), address(remote), localAddress(local), flags(0),
          addressScope(remote.addressScope()) {}

    bool active(uint64_t now) const noexcept { return now - lastReceive < PATH_ALIVE_WINDOW; }

    // Hands one datagram to the host (local address, remote address, ttl 0).
    // On success sets lastSend = now, records the datagram in the recursion
    // guard when it is at least 32 bytes, and returns true; on failure
    // changes nothing and returns false. The caller holds the owning peer's
    // path lock when this is one of the peer's own paths.
    bool sendDatagram(EngineContext& ctx, const void* data, unsigned len, uint64_t now);

    // Persistent form: version 0, lastSend, lastReceive, address,
    // localAddress, flags. Appends all or nothing is not promised: callers
    // build a whole record and discard it on a throw.
    template <unsigned C>
    void serialize(Buffer<C>& b) const {
        b.append(uint8_t(0));
        b.append(lastSend);
        b.append(lastReceive);
        address.serialize(b);
        localAddress.serialize(b);
        b.append(flags);
    }
    // Returns the bytes read. Throws std::invalid_argument("invalid
    // serialized Path") for a version other than 0, or the errors of Buffer
    // and InetAddress for truncated or malformed fields.
    template <unsigned C>
    unsigned deserialize(const Buffer<C>& b, unsigned startAt) {
        unsigned p = startAt;
        if (b[p++] != 0) throw std::invalid_argument("invalid serialized Path");
        const uint64_t send = b.template at<uint64_t>(p);
        p += 8;
        const uint64_t receive = b.template at<uint64_t>(p);
        p += 8;
        InetAddress remote, local;
        p += remote.deserialize(b, p);
        p += local.deserialize(b, p);
        const uint16_t f = b.template at<uint16_t>(p);
        p += 2;
        lastSend = send;
        lastReceive = receive;
        address = remote;
        localAddress = local;
        flags = f;
        addressScope = remote.addressScope();
        return p - startAt;
    }

    uint64_t lastSend;
    uint64_t lastReceive;
    InetAddress address;       // the peer's side
    InetAddress localAddress;  // this node's side; all zero means any
    uint16_t flags;            // no meaning here; survives save and restore
    AddressScope addressScope; // of address, computed on creation and restore
};

}  // namespace kv

#endif
