/*
 * Handles three opcodes: introductions to another peer's address, echo requests, and lists of
 * addresses at which the sender may be reached. Introductions and lists lead to contact attempts,
 * while an echo is answered directly. Malformed packets end in an exception from the checked
 * reads, which each handler swallows, returning true.
 */
#include "wire/PathOpcodes.hpp"

#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "wire/InboundPacket.hpp"

// Payload offsets count from the start of the packet (payload at 28).

namespace kv {

namespace {

constexpr uint64_t DIRECT_PATHS_BURST_WINDOW_MS = 60000;
constexpr unsigned DIRECT_PATHS_BURST_LIMIT = 5;
constexpr unsigned DIRECT_PATHS_PER_SCOPE_AND_FAMILY = 4;

bool usableScope(AddressScope s) {
    return s == IP_SCOPE_QUASI_PRIVATE || s == IP_SCOPE_GLOBAL || s == IP_SCOPE_SHARED || s == IP_SCOPE_PRIVATE;
}

}  // namespace

bool handleIntroduce(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        // An introduction makes this node contact an address chosen by the sender, so it is
        // accepted from roots and relays only.
        if (!ctx.peerDirectory->isRootOrRelay(peer->address().toInt())) return true;
        const Packet& p = pkt.packet;
        const Address named = Address::fromBuffer(p, 29);
        const unsigned port = p.at<uint16_t>(34);
        const unsigned length = p[36];
        const RefPtr<Peer> target = ctx.peerDirectory->getPeer(named.toInt());
        // Without the peer's identity there is nobody to contact yet; the introduction is dropped
        // and only the identity is requested.
        if (!target) {
            ctx.router->queryIdentity(named);
            return true;
        }
        if (port == 0 || (length != 4 && length != 16)) return true;
        const InetAddress at(p.field(37, length), length, port);
        peer->noteReceived(ctx, pkt.localAddress, pkt.remoteAddress, p.hops(), OP_INTRODUCE);
        ctx.router->contactPeer(target, pkt.localAddress, at);
    } catch (...) {
    }
    return true;
}

bool handleEcho(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        Packet ok = pkt.newReply(ctx, OP_OK);
        ok.append(uint8_t(OP_ECHO));
        ok.append(p.packetId());
        ok.append(p.payload(), p.payloadLength());
        pkt.sendReply(ctx, *peer, ok);
        peer->noteReceived(ctx, pkt.localAddress, pkt.remoteAddress, p.hops(), OP_ECHO);
    } catch (...) {
    }
    return true;
}

bool handleDirectPaths(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const uint64_t now = ctx.engine->now();
        {
            Mutex::Lock l(peer->pathLock());
            // The time is updated even for refused messages, so only a gap of over 60 seconds
            // resets the count. Messages ten seconds apart after such a gap count 0 to 4 and pass;
            // the sixth counts 5 and is ignored.
            const unsigned burst =
                now - peer->lastDirectPathsReceived() > DIRECT_PATHS_BURST_WINDOW_MS ? 0 : peer->directPathsBurst() + 1;
            peer->setDirectPathsBurst(burst);
            peer->setLastDirectPathsReceived(now);
            if (burst >= DIRECT_PATHS_BURST_LIMIT) return true;
        }
        const Packet& p = pkt.packet;
        const unsigned count = p.at<uint16_t>(28);
        unsigned pos = 30;
        // Per (scope, family): scopes are small enumerators, two families.
        unsigned used[16][2] = {};
        for (unsigned i = 0; i < count; ++i) {
            const unsigned flags = p[pos];
            const unsigned extLength = p.at<uint16_t>(pos + 1);
            // The position moves past the whole entry before it is judged, so each continue below
            // lands on the next one. An IPv4 entry without extension takes 3 + 2 + 6 = 11 bytes.
            pos += 3 + extLength;
            const unsigned type = p[pos];
            const unsigned length = p[pos + 1];
            pos += 2;
            const uint8_t* a = p.field(pos, length);
            pos += length;
            InetAddress at;
            if (type == 4 && length == 6)
                at.set(a, 4, unsigned(a[4]) << 8 | a[5]);
            else if (type == 6 && length == 18)
                at.set(a, 16, unsigned(a[16]) << 8 | a[17]);
            else
                continue;
            if (flags & 0x01) continue;
            const AddressScope scope = at.addressScope();
            if (!usableScope(scope) || unsigned(scope) >= 16) continue;
            // Caps the HELLOs one message can trigger at 4 scopes * 2 families * 4 = 32. A
            // truncated later entry does not undo those already sent.
            if (++used[unsigned(scope)][at.isV6() ? 1 : 0] <= DIRECT_PATHS_PER_SCOPE_AND_FAMILY)
                peer->sendHello(ctx, pkt.localAddress, at, now, 0);
        }
        peer->noteReceived(ctx, pkt.localAddress, pkt.remoteAddress, p.hops(), OP_DIRECT_PATHS);
    } catch (...) {
    }
    return true;
}

}  // namespace kv
