#include "engine/NetworkOpcodes.hpp"

#include <new>

#include "core/CertificateOfMembership.hpp"
#include "core/Dictionary.hpp"
#include "core/MacAddress.hpp"
#include "engine/EngineContext.hpp"
#include "engine/LocalController.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"
#include "engine/InboundPacket.hpp"

namespace kv {

namespace {

// Payload offsets.
constexpr unsigned EXT_FRAME_IDX_FLAGS = 36;
constexpr unsigned EXT_FRAME_IDX_COM = 37;
// Without a certificate the fixed fields end at 37 + 6 + 6 + 2 = 51, so 52 means at least one
// payload byte.
constexpr unsigned EXT_FRAME_MIN_LENGTH = 52;
constexpr uint8_t EXT_FRAME_FLAG_COM = 0x01;
constexpr unsigned CONFIG_REQUEST_IDX_METADATA_LEN = 36;
constexpr unsigned CONFIG_REQUEST_IDX_METADATA = 38;

// OP_ERROR: in-reply-to opcode, in-reply-to packet ID, code, network id.
void sendError(InboundPacket& pkt, EngineContext& ctx, const Peer& peer, ErrorCode code, uint64_t nwid) {
    Packet e = pkt.newAnswer(ctx, OP_ERROR);
    e.append(uint8_t(code));
    e.append(nwid);
    pkt.sendReply(ctx, peer, e);
}

uint64_t peerMac(const Peer& peer, uint64_t nwid) {
    return MacAddress::forNode(peer.address().toInt(), nwid).toInt();
}

}  // namespace

bool handleFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        const uint64_t nwid = p.at<uint64_t>(FRAME_IDX_NWID);
        const RefPtr<Network> network = ctx.engine->network(nwid);
        if (!network) return true;
        if (p.size() > FRAME_IDX_PAYLOAD) {
            if (!network->admits(peer)) {
                ctx.counters.noteDrop(DROP_NOT_MEMBER);
                sendError(pkt, ctx, *peer, ERR_CERT_REQUIRED, nwid);
                return true;
            }
            const unsigned etherType = p.at<uint16_t>(FRAME_IDX_ETHERTYPE);
            if (!network->currentConfig()->allowsEtherType(etherType)) return true;
            ctx.engine->deliverFrame(nwid, peerMac(*peer, nwid), network->mac().toInt(), etherType, 0,
                                     p.data() + FRAME_IDX_PAYLOAD, p.size() - FRAME_IDX_PAYLOAD);
            network->traffic.noteIn(p.size() - FRAME_IDX_PAYLOAD);
        }
        pkt.noteReceived(ctx, *peer, OP_FRAME);
    } catch (...) {
        // Malformed, or the network lost its configuration meanwhile: dropped.
    }
    return true;
}

bool handleExtFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        const uint64_t nwid = p.at<uint64_t>(FRAME_IDX_NWID);
        const RefPtr<Network> network = ctx.engine->network(nwid);
        if (!network) return true;
        if (p.size() < EXT_FRAME_MIN_LENGTH) {
            pkt.noteReceived(ctx, *peer, OP_EXT_FRAME);
            return true;
        }
        unsigned pos = EXT_FRAME_IDX_COM;
        if (p[EXT_FRAME_IDX_FLAGS] & EXT_FRAME_FLAG_COM) {
            CertificateOfMembership com;
            pos += com.deserialize(p, pos);
            peer->acceptMembershipCert(ctx, nwid, com);
        }
        if (!network->admits(peer)) {
            ctx.counters.noteDrop(DROP_NOT_MEMBER);
            sendError(pkt, ctx, *peer, ERR_CERT_REQUIRED, nwid);
            return true;
        }
        const MacAddress to = MacAddress::fromBytes(p.field(pos, 6));
        const MacAddress from = MacAddress::fromBytes(p.field(pos + 6, 6));
        const unsigned etherType = p.at<uint16_t>(pos + 12);
        const unsigned start = pos + 14;
        const RefPtr<NetworkConfig> config = network->currentConfig();
        if (!config->allowsEtherType(etherType)) return true;

        if (to.isMulticast() || from.isMulticast() || from.isNil() || from == network->mac()) return true;
        if (from.toInt() == peerMac(*peer, nwid)) {
            // The peer's own frame to someone else here: this node would be
            // the bridge.
            if (to != network->mac() && !config->allowsBridging(ctx.identity.address())) return true;
        } else {
            if (!config->allowsBridging(peer->address())) return true;
            network->noteBridgeRoute(from, peer->address().toInt());
        }
        ctx.engine->deliverFrame(nwid, from.toInt(), to.toInt(), etherType, 0, p.data() + start,
                                 p.size() - start);
        network->traffic.noteIn(p.size() - start);
        pkt.noteReceived(ctx, *peer, OP_EXT_FRAME);
    } catch (...) {
    }
    return true;
}

bool handleMembershipCert(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        unsigned pos = PACKET_IDX_PAYLOAD;
        while (pos < p.size()) {
            CertificateOfMembership com;
            // Certificates lie back to back and each is accepted as soon as it is read, so one cut
            // short throws without undoing those before it.
            pos += com.deserialize(p, pos);
            const CertificateOfMembership::Qualifier* q =
                com.findQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID);
            // Network id 0 is passed when the certificate names none.
            peer->acceptMembershipCert(ctx, q ? q->value : 0, com);
        }
        pkt.noteReceived(ctx, *peer, OP_MEMBERSHIP_CERT);
    } catch (...) {
    }
    return true;
}

bool handleConfigRequest(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        // Noted before anything is read, unlike in the other handlers, so refused or malformed
        // requests count too.
        pkt.noteReceived(ctx, *peer, OP_CONFIG_REQUEST);
        const Packet& p = pkt.packet;
        const uint64_t nwid = p.at<uint64_t>(FRAME_IDX_NWID);
        // Loaded once, so the null test and the call below use the same pointer even if
        // setLocalController runs meanwhile.
        LocalController* controller = ctx.localController.load();
        if (!controller) {
            sendError(pkt, ctx, *peer, ERR_UNSUPPORTED_OPERATION, nwid);
            return true;
        }
        const unsigned metadataLength = p.at<uint16_t>(CONFIG_REQUEST_IDX_METADATA_LEN);
        const Dictionary metadata(reinterpret_cast<const char*>(p.field(CONFIG_REQUEST_IDX_METADATA, metadataLength)),
                                  metadataLength);
        // A relayed request's source address is the relay's, not the member's.
        const InetAddress from = p.hops() == 0 ? pkt.remoteAddress : InetAddress();
        Dictionary out;
        const int rc = controller->answerConfigRequest(from, ctx.identity, peer->identity(), nwid, metadata, out);
        // A result other than the three tested here sends nothing back.
        if (rc == LOCAL_CONTROLLER_OK) {
            const std::string text = out.toString();
            if (text.size() > CONFIG_REPLY_MAX_TEXT_LENGTH) return true;
            Packet reply = pkt.newAnswer(ctx, OP_OK);
            try {
                reply.append(nwid);
                reply.append(uint16_t(text.size()));
                reply.append(text.data(), unsigned(text.size()));
            } catch (const std::out_of_range&) {
                return true;  // even uncompressed it cannot go as one packet
            }
            reply.compressPayload();
            if (reply.size() <= PACKET_MAX_LENGTH) pkt.sendReply(ctx, *peer, reply);
        } else if (rc == LOCAL_CONTROLLER_NOT_FOUND) {
            sendError(pkt, ctx, *peer, ERR_OBJECT_NOT_FOUND, nwid);
        } else if (rc == LOCAL_CONTROLLER_ACCESS_DENIED) {
            sendError(pkt, ctx, *peer, ERR_ACCESS_DENIED, nwid);
        }
    } catch (...) {
    }
    return true;
}

bool handleConfigRefresh(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        const uint64_t sender = peer->address().toInt();
        // Fewer than 8 trailing bytes are ignored rather than rejected: a 20-byte payload yields
        // two ids.
        for (unsigned pos = PACKET_IDX_PAYLOAD; pos + 8 <= p.size(); pos += 8) {
            const uint64_t nwid = p.at<uint64_t>(pos);
            // The top 40 bits of a network id are the address of the node that controls it, and
            // only that node may ask for a refresh: 0x1122334455000001 >> 24 is 0x1122334455.
            if ((nwid >> 24) != sender) continue;
            // A network not joined here is skipped and the rest of the list is still handled.
            if (const RefPtr<Network> network = ctx.engine->network(nwid)) network->fetchConfiguration();
        }
        pkt.noteReceived(ctx, *peer, OP_CONFIG_REFRESH);
    } catch (...) {
    }
    return true;
}

}  // namespace kv
