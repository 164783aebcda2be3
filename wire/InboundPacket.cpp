/*
 * Builds replies to a received packet, addressed to its source. sendDirectReply appends the
 * payload and returns what sendReply returns, which is false, with nothing sent; decode returns
 * true without looking at the packet.
 */
#include "wire/InboundPacket.hpp"

#include "engine/EngineContext.hpp"

namespace kv {

bool InboundPacket::decode(EngineContext&, bool) { return true; }

Packet InboundPacket::newReply(EngineContext& ctx, Opcode opcode) const {
    return Packet(packet.source(), ctx.identity.address(), opcode);
}

bool InboundPacket::sendReply(EngineContext&, const Peer&, Packet&) const { return false; }

bool InboundPacket::sendDirectReply(EngineContext& ctx, const Peer& peer, Opcode opcode,
                                    const void* payload, unsigned len) const {
    Packet reply = newReply(ctx, opcode);
    reply.append(payload, len);
    return sendReply(ctx, peer, reply);
}

}  // namespace kv
