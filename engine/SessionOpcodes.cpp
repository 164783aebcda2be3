/*
 * Acts on the packets by which nodes meet and keep in step: HELLO, ERROR, OK and WHOIS. A handler
 * parses the packet, passes the result to the peer, directory, network, router or multicast hub,
 * and ends with noteReceived, so a packet that throws midway is not counted as traffic from the
 * peer. HELLO differs in that it may arrive with no known peer, and then authenticates the packet
 * and creates the peer itself. OK and ERROR branch on the opcode being answered or the error code,
 * and whatever changes shared state on another node's word first checks that the sender is a root
 * or the network's controller where that matters.
 */
#include "engine/SessionOpcodes.hpp"

#include <cstring>

#include "core/CertificateOfMembership.hpp"
#include "core/Dictionary.hpp"
#include "core/MulticastGroup.hpp"
#include "core/Utils.hpp"
#include "engine/EngineContext.hpp"
#include "engine/HelloGate.hpp"
#include "engine/MulticastHub.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/SurfaceTracker.hpp"
#include "engine/World.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"
#include "engine/InboundPacket.hpp"

// Payload offsets count from the start of the packet (the payload begins at
// 28). Fields are read through the Buffer's checked access, so a truncated
// packet throws and is dropped by the handler's catch.

namespace kv {

namespace {

// Applies in both directions: hello drops an older sender's HELLO, and okToHello ignores an older
// node's answer.
constexpr unsigned PROTOCOL_VERSION_MIN = 4;

// reported is the address the peer names for this node; in an OK to HELLO it is the seenAt that
// hello writes at the other end. trusted is set by the callers for roots only.
void reportSurface(EngineContext& ctx, const Peer& peer, const InboundPacket& pkt, const InetAddress& reported,
                   bool trusted) {
    ctx.surfaceTracker->reportSurface(peer.address(), pkt.remoteAddress, reported, trusted, ctx.engine->now());
}

// addresses points straight into the packet: n entries of 5 bytes, back to back. Callers get it
// from field(), which has already checked that n * 5 bytes are there.
void addMembers(EngineContext& ctx, uint64_t nwid, const MulticastGroup& group, const uint8_t* addresses,
                unsigned n) {
    ctx.multicastHub->addMembers(ctx.engine->now(), nwid, group, addresses, n);
}

void removeMember(EngineContext& ctx, uint64_t nwid, const MulticastGroup& group, uint64_t member) {
    ctx.multicastHub->removeMember(nwid, group, Address(member));
}

// Takes 10 bytes, a 6-byte MAC and then a 32-bit number, so a group read at 45 is followed by the
// next field at 55.
MulticastGroup readGroup(const Packet& p, unsigned at) {
    return MulticastGroup(MacAddress::fromBytes(p.field(at, 6)), p.at<uint32_t>(at + 6));
}

// The network, when joined and the sender is its controller.
RefPtr<Network> controlledBy(EngineContext& ctx, uint64_t nwid, const Peer& sender) {
    RefPtr<Network> n = ctx.engine->network(nwid);
    // The upper 40 bits of a network id are its controller's address: 0x1122334455000001 >> 24
    // gives 0x1122334455. A null result covers both a network not joined and a sender that does
    // not control it, so callers need one test.
    if (n && (nwid >> 24) == sender.address().toInt()) return n;
    return RefPtr<Network>();
}

// A HELLO from a node claiming a known address with another key: answer
// ERR_IDENTITY_COLLISION only if the claimant proves it holds the private
// key of what it presents, sealed with the key agreed with that identity.
void answerCollision(InboundPacket& pkt, EngineContext& ctx, const Identity& claimed) {
    uint8_t key[32];
    if (!ctx.identity.agree(claimed, key, sizeof(key))) return;
    // Unsealing works on the packet in place, so the trial runs on a copy and pkt keeps the bytes
    // as received.
    Packet probe(pkt.packet);
    if (probe.unseal(key)) {
        Packet err(ctx.engine->nextRandom64(), claimed.address(), ctx.identity.address(), OP_ERROR);
        err.append(uint8_t(OP_HELLO));
        err.append(pkt.packet.packetId());
        err.append(uint8_t(ERR_IDENTITY_COLLISION));
        err.seal(key, true);
        // Goes straight to the addresses the HELLO came by, because the claimant has no Peer here;
        // the one in the directory belongs to the other identity.
        ctx.engine->sendWirePacket(pkt.localAddress, pkt.remoteAddress, err.data(), err.size(), 0);
    }
    Utils::wipe(key, sizeof(key));
}

// With a null peer the packet has not been authenticated yet, and this function must unseal it
// before acting on it. The fields can be read earlier because a HELLO is authenticated but not
// encrypted, which it has to be: the key is derived from the identity it carries. peer is taken by
// value so that it can be filled in below.
bool hello(InboundPacket& pkt, EngineContext& ctx, RefPtr<Peer> peer) {
    const Packet& p = pkt.packet;
    const unsigned protocolVersion = p[28];
    const unsigned major = p[29];
    const unsigned minor = p[30];
    const unsigned revision = p.at<uint16_t>(31);
    const uint64_t timestamp = p.at<uint64_t>(33);
    Identity id;
    // The identity has variable length, so every later offset is built on the count deserialize
    // returns. What follows it is optional.
    unsigned pos = 41 + id.deserialize(p, 41);
    // A private key sent along is none of our business: never keep it.
    if (id.hasPrivateKey()) id = Identity(id.toString(false));
    InetAddress carried;
    if (pos < p.size()) pos += carried.deserialize(p, pos);
    uint64_t worldId = 0, worldTimestamp = 0;
    // A HELLO that ends early leaves both values 0, and the answer then carries no World.
    if (pos + 16 <= p.size()) {
        worldId = p.at<uint64_t>(pos);
        worldTimestamp = p.at<uint64_t>(pos + 8);
    }

    // The identity must belong to the address the packet claims to come from. A mismatch or an old
    // protocol gets no answer and, by returning here, is not counted as traffic.
    if (protocolVersion < PROTOCOL_VERSION_MIN || id.address() != p.source()) return true;

    if (!peer) {
        if (const RefPtr<Peer> known = ctx.peerDirectory->getPeer(id.address().toInt())) {
            // Addresses can be equal while keys differ, so the whole identity is compared before
            // the known peer's key is used.
            if (!(known->identity() == id)) {
                answerCollision(pkt, ctx, id);
                return true;
            }
            if (!pkt.packet.unseal(known->key())) return true;
            peer = known;
        } else {
            // Cheapest first: a table lookup, then the key agreement and MAC
            // (microseconds), and only then, within budget, the memory-hard
            // validation (milliseconds). Any failure drops the HELLO, so
            // the order changes nothing but the cost.
            HelloGate& gate = *ctx.helloGate;
            const uint64_t t = pkt.receiveTime;
            if (gate.knownInvalid(id, t)) {
                countUp(ctx.counters.helloValidationsRefused);
                return true;
            }
            const RefPtr<Peer> fresh(new Peer(ctx.identity, id));
            if (!pkt.packet.unseal(fresh->key())) return true;
            // Asked only after the MAC has passed, so a HELLO that fails to unseal takes nothing
            // from the validation budget.
            if (!gate.admitValidation(pkt.remoteAddress, t)) {
                countUp(ctx.counters.helloValidationsRefused);
                ctx.counters.noteDrop(DROP_HELLO_RATE_LIMITED);
                return true;
            }
            countUp(ctx.counters.helloValidationsSpent);
            if (!id.validateAddress()) {
                gate.noteInvalid(id, t);
                return true;
            }
            // Another thread may have added this address since the lookup. insertPeer then returns
            // that peer, and the rest must work on it, not on fresh.
            peer = ctx.peerDirectory->insertPeer(fresh);
            if (!peer) return true;
        }
    }

    const bool trusted = ctx.peerDirectory->isRootAddress(peer->address().toInt());
    if (carried) reportSurface(ctx, *peer, pkt, carried, trusted);

    Packet ok = pkt.newAnswer(ctx, OP_OK);
    ok.append(timestamp);
    ok.append(PROTOCOL_VERSION);
    ok.append(NODE_VERSION_MAJOR);
    ok.append(NODE_VERSION_MINOR);
    ok.append(NODE_VERSION_REVISION);
    // Senders before version 5 misread a port here.
    InetAddress seenAt(pkt.remoteAddress);
    if (protocolVersion < 5) seenAt.setPort(0);
    seenAt.serialize(ok);
    // Sends the World only to a node holding an older one of the same id: theirs 100 and ours 200
    // sends it, 200 and 200 sends length 0. The comparison is lock-free, so serializeWorld may
    // write a World newer than the one compared.
    if (worldId != 0 && worldId == ctx.peerDirectory->worldId() &&
        worldTimestamp < ctx.peerDirectory->worldTimestamp()) {
        // Built in its own buffer because the length goes in front of the bytes.
        WorldBuffer w;
        ctx.peerDirectory->serializeWorld(w);
        ok.append(uint16_t(w.size()));
        ok.append(w.data(), w.size());
    } else {
        ok.append(uint16_t(0));
    }
    pkt.sendReply(ctx, *peer, ok);

    peer->setRemoteVersion(protocolVersion, major, minor, revision);
    // Must come before noteReceived, which takes the flag set here and announces the multicast
    // subscriptions again. The other way round, that would wait for the peer's next packet.
    peer->noteHelloReceived();
    pkt.noteReceived(ctx, *peer, OP_HELLO);
    return true;
}

// Returns false for the reply to HELLO from a protocol too old: ignored
// entirely, not even counted as traffic.
bool okToHello(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    const Packet& p = pkt.packet;
    const uint64_t echoed = p.at<uint64_t>(37);
    const unsigned protocolVersion = p[45];
    if (protocolVersion < PROTOCOL_VERSION_MIN) return false;
    const unsigned major = p[46];
    const unsigned minor = p[47];
    const unsigned revision = p.at<uint16_t>(48);
    InetAddress carried;
    unsigned pos = 50;
    if (p.size() > 50) pos += carried.deserialize(p, 50);
    // A packet that ends before the length field counts as having no World.
    const unsigned worldLength = pos + 2 <= p.size() ? p.at<uint16_t>(pos) : 0;
    pos += 2;

    const bool isRoot = ctx.peerDirectory->isRootAddress(peer->address().toInt());
    if (isRoot && worldLength != 0) {
        // Called only for its bounds check: a length running past the packet throws before any
        // parsing.
        p.field(pos, worldLength);
        World w;
        w.deserialize(p, pos);
        ctx.peerDirectory->acceptWorldUpdate(w);
    }
    // echoed is this node's own clock value from the HELLO, so no clock agreement is needed. Sent
    // at 10,000 and answered at 10,050 gives 50; with a stored latency of 31 the new one is 40. An
    // echoed time ahead of the clock wraps to a huge number, which counts as 65,535.
    peer->addLatencySample(uint32_t(ctx.engine->now() - echoed));
    peer->setRemoteVersion(protocolVersion, major, minor, revision);
    if (carried) reportSurface(ctx, *peer, pkt, carried, isRoot);
    return true;
}

void okToWhois(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    // Only a root's answer is used, since the identity enters the directory without the
    // validateAddress step that hello runs.
    if (!ctx.peerDirectory->isRootAddress(peer->address().toInt())) return;
    Identity id;
    id.deserialize(pkt.packet, 37);
    if (!id || id.address() == ctx.identity.address()) return;
    const RefPtr<Peer> known = ctx.peerDirectory->insertPeer(RefPtr<Peer>(new Peer(ctx.identity, id)));
    // Packets may have been waiting for this identity; the retry uses the peer insertPeer
    // returned, which may be an earlier one.
    if (known) ctx.router->retryPendingFor(known);
}

void okToConfigRequest(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    const Packet& p = pkt.packet;
    const uint64_t nwid = p.at<uint64_t>(37);
    const unsigned length = p.at<uint16_t>(45);
    const uint8_t* text = p.field(47, length);
    const RefPtr<Network> network = controlledBy(ctx, nwid, *peer);
    if (!network || length == 0) return;
    network->installConfiguration(Dictionary(reinterpret_cast<const char*>(text), length), true);
}

void okToMulticastQuery(InboundPacket& pkt, EngineContext& ctx) {
    const Packet& p = pkt.packet;
    const uint64_t nwid = p.at<uint64_t>(37);
    const MulticastGroup group = readGroup(p, 45);
    const unsigned n = p.at<uint16_t>(59);
    // The 4 bytes at 55 are skipped. Three members, for example, occupy 61 to 75.
    addMembers(ctx, nwid, group, p.field(61, n * 5), n);
}

void okToMulticastFrame(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    const Packet& p = pkt.packet;
    const uint64_t nwid = p.at<uint64_t>(37);
    const MulticastGroup group = readGroup(p, 45);
    const unsigned flags = p[55];
    unsigned pos = 56;
    if (flags & 0x01) {
        CertificateOfMembership com;
        pos += com.deserialize(p, pos);
        // The result is not consulted: a refused certificate does not stop the member list after
        // it from being read. pos has already moved past the certificate, whose length varies.
        peer->acceptMembershipCert(ctx, nwid, com);
    }
    if (flags & 0x02) {
        const unsigned n = p.at<uint16_t>(pos + 4);
        addMembers(ctx, nwid, group, p.field(pos + 6, n * 5), n);
    }
}

}  // namespace

bool handleHello(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        return hello(pkt, ctx, peer);
    } catch (...) {
        return true;
    }
}

bool handleError(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        const unsigned inReplyTo = p[28];
        const unsigned code = p[37];
        switch (code) {
            case ERR_OBJECT_NOT_FOUND:
            case ERR_UNSUPPORTED_OPERATION:
                // The network id at 38 is read only for a refused configuration request; for other
                // requests these codes change nothing.
                if (inReplyTo == OP_CONFIG_REQUEST) {
                    if (const RefPtr<Network> n = controlledBy(ctx, p.at<uint64_t>(38), *peer)) n->setNotFound();
                }
                break;
            case ERR_IDENTITY_COLLISION:
                if (ctx.peerDirectory->isRootAddress(peer->address().toInt()))
                    ctx.engine->reportEvent(EngineEvent::IDENTITY_COLLISION);
                break;
            case ERR_CERT_REQUIRED: {
                const RefPtr<Network> n = ctx.engine->network(p.at<uint64_t>(38));
                // The RefPtr keeps the configuration alive while com is read from it, even if
                // another thread installs a new one meanwhile.
                if (const RefPtr<NetworkConfig> config = n ? n->configOrNull() : RefPtr<NetworkConfig>()) {
                    Packet reply = pkt.newReply(ctx, OP_MEMBERSHIP_CERT);
                    const CertificateOfMembership& com = config->membershipCertificate();
                    if (com.signedBy()) com.serialize(reply);
                    pkt.sendReply(ctx, *peer, reply);
                }
                break;
            }
            case ERR_ACCESS_DENIED:
                if (const RefPtr<Network> n = controlledBy(ctx, p.at<uint64_t>(38), *peer)) n->setAccessDenied();
                break;
            case ERR_MULTICAST_REFUSED:
                // The member removed is the sender itself, so a peer can take only its own address
                // out of a group.
                removeMember(ctx, p.at<uint64_t>(38), readGroup(p, 46), peer->address().toInt());
                break;
            default:
                break;
        }
        pkt.noteReceived(ctx, *peer, OP_ERROR);
    } catch (...) {
    }
    return true;
}

bool handleOk(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        switch (pkt.packet[28]) {
            case OP_HELLO:
                // Returning here skips noteReceived as well, which is how an answer from too old a
                // protocol stays uncounted.
                if (!okToHello(pkt, ctx, peer)) return true;
                // Precedes noteReceived, which for a peer restored from disk would otherwise send
                // another HELLO in response to this very answer.
                peer->noteHelloAnswered();
                break;
            case OP_WHOIS:
                okToWhois(pkt, ctx, peer);
                break;
            case OP_CONFIG_REQUEST:
                okToConfigRequest(pkt, ctx, peer);
                break;
            case OP_MULTICAST_QUERY:
                okToMulticastQuery(pkt, ctx);
                break;
            case OP_MULTICAST_FRAME:
                okToMulticastFrame(pkt, ctx, peer);
                break;
            default:
                break;
        }
        // Also reached when a helper ignored the content, such as a WHOIS answer from a node that
        // is not a root: the packet still shows that the peer is alive.
        pkt.noteReceived(ctx, *peer, OP_OK);
    } catch (...) {
    }
    return true;
}

bool handleWhois(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        // Answers only a query holding exactly one address. Other sizes and unknown addresses get
        // no reply, yet still count as traffic below.
        if (p.size() == PACKET_IDX_PAYLOAD + Address::LENGTH) {
            const Identity id = ctx.peerDirectory->lookupIdentity(Address::fromBuffer(p, 28).toInt());
            if (id) {
                Packet ok = pkt.newAnswer(ctx, OP_OK);
                id.serialize(ok, false);
                pkt.sendReply(ctx, *peer, ok);
            }
        }
        pkt.noteReceived(ctx, *peer, OP_WHOIS);
    } catch (...) {
    }
    return true;
}

}  // namespace kv
