#include "engine/InboundPacket.hpp"

#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/RecursionGuard.hpp"
#include "engine/DeferredQueue.hpp"
#include "engine/NetworkOpcodes.hpp"
#include "engine/PathOpcodes.hpp"
#include "engine/SessionOpcodes.hpp"
#include "engine/MulticastOpcodes.hpp"

namespace kv {

namespace {

bool dispatch(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    // Read only after decode has opened the packet, so the opcode comes from authenticated
    // content.
    const Opcode op = pkt.packet.opcode();
    switch (op) {
        // HELLOs under SUITE_AUTHENTICATED do not get here, as decode handles them before the peer
        // lookup. This case serves those sealed in another suite, from a sender already known.
        case OP_HELLO:
            return handleHello(pkt, ctx, peer);
        case OP_ERROR:
            return handleError(pkt, ctx, peer);
        case OP_OK:
            return handleOk(pkt, ctx, peer);
        case OP_WHOIS:
            return handleWhois(pkt, ctx, peer);
        case OP_INTRODUCE:
            return handleIntroduce(pkt, ctx, peer);
        case OP_ECHO:
            return handleEcho(pkt, ctx, peer);
        case OP_DIRECT_PATHS:
            return handleDirectPaths(pkt, ctx, peer);
        case OP_PATH_TEST:
            return handlePathTest(pkt, ctx, peer);
        case OP_PATH_TEST_REPORT:
            return handlePathTestReport(pkt, ctx, peer);
        case OP_WORK_CHALLENGE:
            return handleWorkChallenge(pkt, ctx, peer);
        case OP_FRAME:
            return handleFrame(pkt, ctx, peer);
        case OP_EXT_FRAME:
            return handleExtFrame(pkt, ctx, peer);
        case OP_MEMBERSHIP_CERT:
            return handleMembershipCert(pkt, ctx, peer);
        case OP_CONFIG_REQUEST:
            return handleConfigRequest(pkt, ctx, peer);
        case OP_CONFIG_REFRESH:
            return handleConfigRefresh(pkt, ctx, peer);
        case OP_MULTICAST_SUBSCRIBE:
            return handleMulticastSubscribe(pkt, ctx, peer);
        case OP_MULTICAST_QUERY:
            return handleMulticastQuery(pkt, ctx, peer);
        case OP_MULTICAST_FRAME:
            return handleMulticastFrame(pkt, ctx, peer);
        default:
            // OP_NOP and the unassigned values only prove liveness.
            pkt.noteReceived(ctx, *peer, op);
            return true;
    }
}

}  // namespace

bool InboundPacket::decode(EngineContext& ctx, bool deferred) {
    try {
        const Address source = packet.source();
        if (packet.cipherSuite() == SUITE_AUTHENTICATED && packet.opcode() == OP_HELLO) {
            // The sender may be unknown, and finding out may cost an identity
            // validation: with workers running, that is their job. A full
            // queue drops the HELLO; the sender retries by its own timers.
            // A queue that was stopped (a worker may still count itself
            // after the stop) leaves the HELLO to this thread.
            if (!deferred && ctx.deferredQueue && ctx.deferredWorkers.load(std::memory_order_relaxed) > 0) {
                if (ctx.deferredQueue->enqueue(RefPtr<InboundPacket>(this))) return true;
                if (!ctx.deferredQueue->isShutDown()) {
                    ctx.counters.noteDrop(DROP_HELLO_RATE_LIMITED);
                    return true;
                }
            }
            return handleHello(*this, ctx, RefPtr<Peer>());
        }
        const RefPtr<Peer> peer = ctx.peerDirectory->getPeer(source.toInt());
        if (!peer) {
            ctx.router->queryIdentity(source);
            return false;
        }
        if (!opened_) {
            if (!packet.unseal(peer->key())) {
                ctx.counters.noteDrop(DROP_BAD_MAC);
                ctx.engine->reportEvent(EngineEvent::TRACE, "dropped packet: failed authentication");
                return true;
            }
            if (!packet.decompressPayload()) {
                ctx.engine->reportEvent(EngineEvent::TRACE, "dropped packet: payload does not decompress");
                return true;
            }
            opened_ = true;
            peer->traffic.noteIn(packet.size());
        }
        return dispatch(*this, ctx, peer);
    } catch (...) {
        ctx.engine->reportEvent(EngineEvent::TRACE, "dropped packet: malformed");
        return true;
    }
}

Packet InboundPacket::newReply(EngineContext& ctx, Opcode opcode) const {
    // Each reply gets a fresh random packet ID and is addressed to the sender of this packet.
    return Packet(ctx.engine->nextRandom64(), packet.source(), ctx.identity.address(), opcode);
}

Packet InboundPacket::newAnswer(EngineContext& ctx, Opcode verb) const {
    Packet answer = newReply(ctx, verb);
    // The answer's payload opens with the opcode and then the ID of the packet it answers, so the
    // sender can match it to its request. Handlers append their own fields after these.
    answer.append(uint8_t(packet.opcode()));
    answer.append(packet.packetId());
    return answer;
}

bool InboundPacket::sendReply(EngineContext& ctx, const Peer& peer, Packet& reply) const {
    // Sealing has to follow the last append, as it covers the finished contents. The guard then
    // records the sealed bytes, exactly as they go out, and does so before they are sent.
    reply.seal(peer.key(), true);
    if (ctx.recursionGuard) ctx.recursionGuard->record(reply.data(), reply.size());
    // The reply leaves from the local address the packet arrived on, back to where it came from; 0
    // asks for the default TTL.
    return ctx.engine->sendWirePacket(localAddress, remoteAddress, reply.data(), reply.size(), 0);
}

bool InboundPacket::sendDirectReply(EngineContext& ctx, const Peer& peer, Opcode opcode, const void* payload,
                                    unsigned len) const {
    Packet reply = newReply(ctx, opcode);
    reply.append(payload, len);
    return sendReply(ctx, peer, reply);
}

void InboundPacket::noteReceived(EngineContext& ctx, Peer& peer, Opcode opcode) const {
    // The peer gets the hop count along with both addresses, so it can tell a relayed packet from
    // one that came directly.
    peer.noteReceived(ctx, localAddress, remoteAddress, packet.hops(), opcode);
}

}  // namespace kv
