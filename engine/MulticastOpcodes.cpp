/*
 * Decodes three kinds of multicast packet: membership announcements, member queries and multicast
 * frames. Announcements fill ctx.multicastHub, and the other two read it back through
 * collectMembers, which writes into a reply begun by memberReply. A frame is parsed whole, then
 * its certificate is applied, then the sender's admission is checked, and only then may its
 * payload go to the engine; in that order a certificate can admit the very frame that carries it.
 * Where a handler calls noteReceived it is the last step, so a packet that throws or is refused on
 * the way is not counted.
 */
#include "engine/MulticastOpcodes.hpp"

#include "core/CertificateOfMembership.hpp"
#include "core/MacAddress.hpp"
#include "core/MulticastGroup.hpp"
#include "engine/EngineContext.hpp"
#include "engine/MulticastHub.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"
#include "engine/InboundPacket.hpp"

namespace kv {

namespace {

// 8 + 6 + 4 bytes, so in a record at ptr the MAC lies at ptr + 8 and the ADI at ptr + 14.
constexpr unsigned SUBSCRIBE_RECORD_LENGTH = 18;  // network id, group MAC, ADI

// Starts the OP_OK that carries members back: in-reply-to opcode, the
// request's packet ID, network id and group.
Packet memberReply(InboundPacket& pkt, EngineContext& ctx, uint64_t nwid, const MulticastGroup& group) {
    Packet reply = pkt.newAnswer(ctx, OP_OK);
    reply.append(nwid);
    group.mac().appendTo(reply);
    reply.append(uint32_t(group.adi()));
    return reply;
}

}  // namespace

bool handleMulticastSubscribe(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        const uint64_t now = ctx.engine->now();
        // A record cut short throws out of the loop: the records before it
        // count, the packet itself does not.
        for (unsigned ptr = PACKET_IDX_PAYLOAD; ptr < p.size(); ptr += SUBSCRIBE_RECORD_LENGTH) {
            const uint64_t nwid = p.at<uint64_t>(ptr);
            const MacAddress mac = MacAddress::fromBytes(p.field(ptr + 8, 6));
            const uint32_t adi = p.at<uint32_t>(ptr + 14);
            ctx.multicastHub->addMember(now, nwid, MulticastGroup(mac, adi), peer->address());
        }
        pkt.noteReceived(ctx, *peer, OP_MULTICAST_SUBSCRIBE);
    } catch (...) {
    }
    return true;
}

bool handleMulticastQuery(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        const uint64_t nwid = p.at<uint64_t>(28);
        // The byte at 36 is skipped: the network id fills 28 to 35 and the MAC starts at 37.
        const MacAddress mac = MacAddress::fromBytes(p.field(37, 6));
        const uint32_t adi = p.at<uint32_t>(43);
        const uint32_t limit = p.at<uint32_t>(47);
        // A limit of 0 asks for nothing, and a search that finds no member sends nothing either;
        // both still count as received.
        if (limit) {
            const MulticastGroup group(mac, adi);
            Packet reply = memberReply(pkt, ctx, nwid, group);
            if (ctx.multicastHub->collectMembers(peer->address(), nwid, group, reply, limit) > 0)
                pkt.sendReply(ctx, *peer, reply);
        }
        pkt.noteReceived(ctx, *peer, OP_MULTICAST_QUERY);
    } catch (...) {
    }
    return true;
}

bool handleMulticastFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        const uint64_t nwid = p.at<uint64_t>(28);
        const uint8_t flags = p[36];

        const RefPtr<Network> network = ctx.engine->network(nwid);
        if (!network) {
            pkt.noteReceived(ctx, *peer, OP_MULTICAST_FRAME);
            return true;
        }

        // Every header field is read before anything changes, so a
        // truncated packet leaves no trace.
        unsigned ptr = 37;
        CertificateOfMembership com;
        // Optional fields shift what follows. With only a query limit and a source MAC present,
        // the limit is at 37, the source at 41 and the destination at 47, so the payload starts at
        // 59.
        if (flags & MULTICAST_FRAME_FLAG_CERT) ptr += com.deserialize(p, ptr);
        uint32_t queryLimit = 0;
        if (flags & MULTICAST_FRAME_FLAG_QUERY_LIMIT) {
            queryLimit = p.at<uint32_t>(ptr);
            ptr += 4;
        }
        MacAddress from;
        if (flags & MULTICAST_FRAME_FLAG_SOURCE_MAC) {
            from = MacAddress::fromBytes(p.field(ptr, 6));
            ptr += 6;
        }
        const MacAddress to = MacAddress::fromBytes(p.field(ptr, 6));
        const uint32_t adi = p.at<uint32_t>(ptr + 6);
        const unsigned etherType = p.at<uint16_t>(ptr + 10);
        ptr += 12;
        // Cannot wrap below zero: the EtherType read at ptr + 10 has already thrown if the packet
        // ends before the payload start.
        const unsigned frameLength = p.size() - ptr;
        const MulticastGroup group(to, adi);

        if (flags & MULTICAST_FRAME_FLAG_CERT) peer->acceptMembershipCert(ctx, nwid, com);

        if (!network->admits(peer)) {
            Packet err = pkt.newAnswer(ctx, OP_ERROR);
            err.append(uint8_t(ERR_CERT_REQUIRED));
            err.append(nwid);
            pkt.sendReply(ctx, *peer, err);
            return true;
        }

        const MacAddress peerMac = MacAddress::forNode(peer->address().toInt(), nwid);
        // Without an explicit source the frame counts as the peer's own, so the test against
        // peerMac below asks for no bridging rights.
        if (!(flags & MULTICAST_FRAME_FLAG_SOURCE_MAC)) from = peerMac;

        // An empty or oversized payload is only left undelivered; the query part below still runs.
        // A frame with unacceptable addresses returns instead, with no reply and no receipt noted.
        if (frameLength > 0 && frameLength <= MULTICAST_MAX_DELIVERED_PAYLOAD) {
            if (!to.isMulticast() || from.isNil() || from.isMulticast() || from == network->mac()) return true;
            if (from != peerMac) {
                // The peer forwards for a host behind it.
                const RefPtr<NetworkConfig> config = network->configOrNull();
                if (!config || !config->allowsBridging(peer->address())) return true;
                network->noteBridgeRoute(from, peer->address().toInt());
            }
            ctx.engine->deliverFrame(nwid, from.toInt(), to.toInt(), etherType, 0, p.data() + ptr, frameLength);
        }

        if (queryLimit) {
            Packet reply = memberReply(pkt, ctx, nwid, group);
            // A flags byte precedes the members here; the reply to OP_MULTICAST_QUERY has none.
            reply.append(uint8_t(MULTICAST_FRAME_FLAG_QUERY_LIMIT));
            if (ctx.multicastHub->collectMembers(peer->address(), nwid, group, reply, queryLimit) > 0)
                pkt.sendReply(ctx, *peer, reply);
        }

        pkt.noteReceived(ctx, *peer, OP_MULTICAST_FRAME);
    } catch (...) {
    }
    return true;
}

}  // namespace kv
