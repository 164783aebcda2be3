#ifndef KV_ENGINE_INBOUNDPACKET_HPP
#define KV_ENGINE_INBOUNDPACKET_HPP

#include <cstdint>

#include "core/InetAddress.hpp"
#include "core/RefPtr.hpp"
#include "wire/Packet.hpp"

namespace kv {

struct EngineContext;
class Peer;

// A received packet (whole, or reassembled from its fragments) with where
// and when it arrived. Shared by RefPtr between the router's queues, the
// deferred queue and the decoder; one thread decodes it at a time.
class InboundPacket : public RefCounted {
public:
    InboundPacket(const void* data, unsigned len, uint64_t receiveTime, const InetAddress& local,
                  const InetAddress& remote)
        : packet(data, len), receiveTime(receiveTime), localAddress(local), remoteAddress(remote) {}

    // Finds the sender, unseals, decompresses and dispatches on the opcode.
    // True when the packet is finished with (handled or dropped); false when
    // the sender's (or a path test originator's) identity is not known yet
    // and the packet must be decoded again later. Never throws. deferred is
    // true on a deferred-queue worker: a HELLO is then handled in line.
    bool decode(EngineContext& ctx, bool deferred);

    // Direct reply: a packet to the sender with a fresh packet ID, source
    // this node, flags 0 and the opcode, ready for its payload.
    Packet newReply(EngineContext& ctx, Opcode opcode) const;
    // newReply for an OP_OK or OP_ERROR, opened with what every answer
    // starts with: this packet's opcode and packet ID.
    Packet newAnswer(EngineContext& ctx, Opcode verb) const;
    // Seals a reply from newReply() with the peer's key (encrypted), records
    // it in the RecursionGuard and hands it to sendWirePacket on the way the
    // request came (its local and remote addresses, ttl 0). Never fragmented
    // or relayed. The send result is ignored by callers: the requester
    // retries by its own timers.
    bool sendReply(EngineContext& ctx, const Peer& peer, Packet& reply) const;
    // newReply + payload + sendReply.
    bool sendDirectReply(EngineContext& ctx, const Peer& peer, Opcode opcode, const void* payload,
                         unsigned len) const;
    // Peer::noteReceived for this packet: the path it came on and its hop
    // count. Handlers call it once the packet is accepted.
    void noteReceived(EngineContext& ctx, Peer& peer, Opcode opcode) const;

    Packet packet;
    const uint64_t receiveTime;
    const InetAddress localAddress;
    const InetAddress remoteAddress;

private:
    // Set once the packet has been unsealed and decompressed, so a packet
    // decoded again later (a path test waiting for its originator) is not
    // unsealed twice.
    bool opened_ = false;
};

}  // namespace kv

#endif
