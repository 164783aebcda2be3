/*
 * Handles inbound messages about physical paths: introductions, echoes, address lists, work
 * challenges, and path tests with their reports. Introductions and address lists lead to HELLOs;
 * echoes, challenges and tests lead to answers, reports or forwarded packets. The handlers catch
 * whatever a field read throws, so a malformed packet ends early with true, though anything sent
 * before the throw stays sent. The one false return is for a path test whose originator is
 * unknown, after asking for that identity. Where noteReceived is called, it comes after the
 * payload has been read, so packets dropped earlier are not noted.
 */
#include "engine/PathOpcodes.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/CertificateOfMembership.hpp"
#include "core/SHA512.hpp"
#include "core/Salsa20.hpp"
#include "core/Utils.hpp"
#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Path.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"
#include "engine/InboundPacket.hpp"

// Payload offsets count from the start of the packet (payload at 28).

namespace kv {

namespace {

constexpr uint64_t DIRECT_PATHS_BURST_WINDOW_MS = 60000;
// The count starts at 0 after a quiet gap, so five messages pass and the sixth is refused.
constexpr unsigned DIRECT_PATHS_BURST_LIMIT = 5;
constexpr unsigned DIRECT_PATHS_PER_SCOPE_AND_FAMILY = 4;

bool usableScope(AddressScope s) {
    return s == IP_SCOPE_QUASI_PRIVATE || s == IP_SCOPE_GLOBAL || s == IP_SCOPE_SHARED || s == IP_SCOPE_PRIVATE;
}

}  // namespace

bool handleIntroduce(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        // An introduction makes this node send to an address the sender picked, so it is taken
        // from roots and relays alone.
        if (!ctx.peerDirectory->isRootOrRelay(peer->address().toInt())) return true;
        const Packet& p = pkt.packet;
        const Address named = Address::fromBuffer(p, 29);
        const unsigned port = p.at<uint16_t>(34);
        const unsigned length = p[36];
        const RefPtr<Peer> target = ctx.peerDirectory->getPeer(named.toInt());
        if (!target) {
            // No HELLO can be made without the target's identity. The introduction is not kept;
            // the query lets a later one succeed.
            ctx.router->queryIdentity(named);
            return true;
        }
        if (port == 0 || (length != 4 && length != 16)) return true;
        const InetAddress at(p.field(37, length), length, port);
        pkt.noteReceived(ctx, *peer, OP_INTRODUCE);
        ctx.router->contactPeer(target, pkt.localAddress, at);
    } catch (...) {
    }
    return true;
}

bool handleEcho(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        Packet ok = pkt.newAnswer(ctx, OP_OK);
        ok.append(p.payload(), p.payloadLength());
        pkt.sendReply(ctx, *peer, ok);
        pkt.noteReceived(ctx, *peer, OP_ECHO);
    } catch (...) {
    }
    return true;
}

bool handleDirectPaths(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const uint64_t now = ctx.engine->now();
        {
            Mutex::Lock l(peer->pathLock());
            // The time is stamped for refused messages too, so a sender that keeps going stays
            // refused until it has been silent for more than 60 seconds. The path lock is released
            // before any HELLO is sent.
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
            // For an entry at 30 with no extension, type is at 33, length at 34 and the address at
            // 35; 6 bytes of IPv4 address and port put the next entry at 41. pos passes the whole
            // entry before any continue, so a skipped one does not shift those after it.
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
            // Limits the HELLOs one message can cause. The scope test before this also keeps the
            // index inside the array.
            if (++used[unsigned(scope)][at.isV6() ? 1 : 0] <= DIRECT_PATHS_PER_SCOPE_AND_FAMILY)
                peer->sendHello(ctx, pkt.localAddress, at, now, 0);
        }
        pkt.noteReceived(ctx, *peer, OP_DIRECT_PATHS);
    } catch (...) {
    }
    return true;
}

namespace {

constexpr unsigned PATH_TEST_SIGNATURE_LENGTH = 96;
// Each step doubles the expected work: 14 means about 16384 candidates, each costing a pass over
// the whole buffer.
constexpr unsigned WORK_MAX_DIFFICULTY = 14;
constexpr unsigned WORK_BUFFER_BYTES = 131072;

// Score of a candidate: SHA-512 of the keystream of a Salsa20/12 keyed by
// the hash of candidate and challenge.
void workScore(const uint8_t candidate[16], const void* challenge, unsigned length, uint8_t* buffer,
               uint8_t score[64]) {
    uint8_t h[64];
    SHA512 sha;
    sha.update(candidate, 16);
    sha.update(challenge, length);
    sha.finish(h);
    const uint8_t iv[8] = {0};
    Salsa20 s20(h, 256, iv);
    // XOR with zeros leaves the bare keystream for the second hash. The caller lends the buffer,
    // so a search allocates it once.
    std::memset(buffer, 0, WORK_BUFFER_BYTES);
    s20.crypt12(buffer, buffer, WORK_BUFFER_BYTES);
    SHA512::hash(score, buffer, WORK_BUFFER_BYTES);
    Utils::wipe(h, sizeof(h));
}

// Tests whole bytes, then the top bits of the next: for 14 bits score[0] must be 0 and score[1]
// below 4. At 512 the loop uses up the 64 bytes, and the bits == 0 test keeps score[64] from being
// read.
bool leadingZeroBits(const uint8_t score[64], unsigned bits) {
    bits = std::min(bits, 512u);
    unsigned i = 0;
    for (; bits >= 8; bits -= 8)
        if (score[i++] != 0) return false;
    return bits == 0 || (score[i] >> (8 - bits)) == 0;
}

}  // namespace

// Searches until a candidate passes and has no limit of its own, so the caller must bound
// difficulty, as handleWorkChallenge does.
void computeProofOfWork(RandomSource& random, unsigned difficulty, const void* challenge, unsigned challengeLength,
                        uint8_t proof[16]) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[WORK_BUFFER_BYTES]);
    uint8_t candidate[16], score[64];
    random.fill(candidate, sizeof(candidate));
    for (;;) {
        uint64_t counter = 0;
        // The first 8 bytes serve as a little-endian counter, so successive candidates differ; the
        // other 8 keep their random value.
        for (int i = 7; i >= 0; --i) counter = counter << 8 | candidate[i];
        ++counter;
        for (int i = 0; i < 8; ++i) candidate[i] = uint8_t(counter >> (8 * i));
        workScore(candidate, challenge, challengeLength, buffer.get(), score);
        if (leadingZeroBits(score, difficulty)) break;
    }
    std::memcpy(proof, candidate, 16);
}

bool verifyProofOfWork(unsigned difficulty, const void* challenge, unsigned challengeLength, const uint8_t proof[16]) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[WORK_BUFFER_BYTES]);
    uint8_t score[64];
    workScore(proof, challenge, challengeLength, buffer.get(), score);
    return leadingZeroBits(score, difficulty);
}

bool handleWorkChallenge(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        if (!ctx.peerDirectory->isRootAddress(peer->address().toInt())) return true;
        const Packet& p = pkt.packet;
        const unsigned type = p[28];
        const unsigned difficulty = p[29];
        const unsigned length = p.at<uint16_t>(30);
        if (length > PACKET_MAX_LENGTH) return true;
        const uint8_t* challenge = p.field(32, length);
        if (type == 1) {
            // Refused before any search, because the search runs inside this handler and holds it
            // up until a proof is found.
            if (difficulty > WORK_MAX_DIFFICULTY) {
                Packet err = pkt.newAnswer(ctx, OP_ERROR);
                err.append(uint8_t(ERR_INVALID_REQUEST));
                pkt.sendReply(ctx, *peer, err);
            } else {
                uint8_t proof[16];
                computeProofOfWork(*ctx.random, difficulty, challenge, length, proof);
                Packet ok = pkt.newAnswer(ctx, OP_OK);
                ok.append(uint16_t(sizeof(proof)));
                ok.append(proof, sizeof(proof));
                pkt.sendReply(ctx, *peer, ok);
            }
        }
        pkt.noteReceived(ctx, *peer, OP_WORK_CHALLENGE);
    } catch (...) {
    }
    return true;
}

bool handlePathTest(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        const Address self = ctx.identity.address();
        const Address originator = Address::fromBuffer(p, 28);
        Identity originatorId;
        if (originator == self) {
            originatorId = ctx.identity;
        } else {
            const RefPtr<Peer> o = ctx.peerDirectory->getPeer(originator.toInt());
            if (!o) {
                ctx.router->queryIdentity(originator);
                // The signature cannot be checked without the originator's identity, so the packet
                // is reported as unfinished instead of being dropped.
                return false;
            }
            originatorId = o->identity();
        }

        const unsigned testFlags = p.at<uint16_t>(33);
        const uint64_t timestamp = p.at<uint64_t>(35);
        const uint64_t testId = p.at<uint64_t>(43);
        const unsigned k = p.at<uint16_t>(51);
        const uint8_t* credential = p.field(53, k);
        const unsigned x = p.at<uint16_t>(53 + k);
        p.field(55 + k, x);
        const unsigned g = p.at<uint16_t>(55 + k + x);
        if (g != PATH_TEST_SIGNATURE_LENGTH) return true;
        const uint8_t* signature = p.field(57 + k + x, g);
        // The signature covers the bytes from 28 up to its own length field. With k = 9 and x = 0
        // the signed part ends at 64, the signature starts at 66 and vAt is 162. What follows is
        // unsigned, which lets a hop put in its own certificate.
        const unsigned signedEnd = 55 + k + x;  // one past the additional fields
        if (!originatorId.verify(p.field(28, signedEnd - 28), signedEnd - 28, signature, g)) return true;
        const unsigned vAt = 57 + k + x + g;
        const unsigned v = p.at<uint16_t>(vAt);
        const uint8_t* previous = p.field(vAt + 2, v);
        CertificateOfMembership previousCom;
        if (v != 0 && previous[0] == 1) {
            // v counts the type byte as well, so the certificate must fill exactly v - 1 bytes. A
            // zero v leaves previousCom empty.
            const unsigned comLength = previousCom.deserialize(p, vAt + 3);
            if (v != comLength + 1) return true;
        }
        if (k <= 8 || credential[0] != 1) return true;
        uint64_t nwid = 0;
        for (unsigned i = 1; i <= 8; ++i) nwid = nwid << 8 | credential[i];
        // The top 40 bits of the network id must be the originator's address: a test for
        // 0x1122334455000001 is accepted from originator 0x1122334455 and no other.
        if ((nwid >> 24) != originator.toInt()) return true;
        const RefPtr<Network> network = ctx.engine->network(nwid);
        const RefPtr<NetworkConfig> config = network ? network->configOrNull() : RefPtr<NetworkConfig>();
        if (!config) return true;
        const CertificateOfMembership& mine = config->membershipCertificate();
        // In a private network the sending hop must show a certificate that agrees with this
        // node's, unless it is the originator. A missing certificate on either side fails.
        if (config->isPrivate() && peer->address() != originator &&
            !(!mine.empty() && !previousCom.empty() && mine.isCompatibleWith(previousCom)))
            return true;

        const uint64_t now = ctx.engine->now();
        unsigned pos = vAt + 2 + v;
        unsigned breadth = 0;
        std::vector<std::pair<Address, InetAddress>> nextHops;
        unsigned restAt = pos;
        // The hop list is optional. Byte pos + 1 is its count, and restAt marks what follows it,
        // which is passed on to the next hops.
        if (pos < p.size()) {
            breadth = p[pos + 1];
            const uint8_t* addresses = p.field(pos + 2, breadth * Address::LENGTH);
            restAt = pos + 2 + breadth * Address::LENGTH;
            for (unsigned i = 0; i < breadth; ++i) {
                const Address a = Address::fromBytes(addresses + i * Address::LENGTH);
                InetAddress at;
                if (const RefPtr<Peer> hop = ctx.peerDirectory->getPeer(a.toInt())) {
                    Mutex::Lock l(hop->pathLock());
                    // The address is copied under the hop's lock. An unknown hop, or one without a
                    // path, stays listed with an empty address.
                    if (const Path* best = hop->bestPath(now)) at = best->address;
                }
                nextHops.emplace_back(a, at);
            }
        }

        // Bit 0x01 asks for a report from this node in any case, bit 0x02 for one where no next
        // hops follow.
        if ((testFlags & 0x01) || ((testFlags & 0x02) && breadth == 0)) {
            // Field order and widths must match the offsets in handlePathTestReport: the timestamp
            // lands at 28, the packet id at 72, hops at 85, and the variable part begins at 86.
            Packet report(ctx.engine->nextRandom64(), originator, self, OP_PATH_TEST_REPORT);
            report.append(timestamp);
            report.append(testId);
            report.append(now);
            report.append(NODE_VENDOR);
            report.append(PROTOCOL_VERSION);
            report.append(NODE_VERSION_MAJOR);
            report.append(NODE_VERSION_MINOR);
            report.append(NODE_VERSION_REVISION);
            report.append(uint16_t(0));  // platform
            report.append(uint16_t(0));  // architecture
            report.append(uint16_t(0));  // error code
            report.append(uint64_t(0));  // flags
            report.append(p.packetId());
            p.source().appendTo(report);
            report.append(uint8_t(p.hops()));
            pkt.localAddress.serialize(report);
            pkt.remoteAddress.serialize(report);
            report.append(uint16_t(0));
            report.append(uint8_t(nextHops.size()));
            for (const auto& hop : nextHops) {
                hop.first.appendTo(report);
                hop.second.serialize(report);
            }
            ctx.router->sendPacket(report, true, 0);
        }

        if (breadth > 0) {
            Packet forward(0, Address(), self, OP_PATH_TEST);
            // The signed part and signature are copied unaltered so the next hop can verify them.
            // The certificate is replaced by this node's, as that hop checks its own sender, and
            // this node's hop list is left out, so the following one takes its place.
            forward.append(p.field(28, vAt - 28), vAt - 28);
            if (config->isPrivate() && !mine.empty()) {
                forward.append(uint16_t(mine.byteLength() + 1));
                forward.append(uint8_t(1));
                mine.serialize(forward);
            } else {
                forward.append(uint16_t(0));
            }
            forward.append(p.field(restAt, p.size() - restAt), p.size() - restAt);
            for (const auto& hop : nextHops) {
                if (hop.first == self) continue;
                Packet out(ctx.engine->nextRandom64(), hop.first, self, OP_PATH_TEST);
                out.append(forward.payload(), forward.payloadLength());
                ctx.router->sendPacket(out, true, nwid);
            }
        }
        pkt.noteReceived(ctx, *peer, OP_PATH_TEST);
    } catch (...) {
    }
    return true;
}

bool handlePathTestReport(InboundPacket& pkt, EngineContext& ctx, const RefPtr<Peer>& peer) {
    try {
        const Packet& p = pkt.packet;
        std::unique_ptr<PathTestReport> r(new PathTestReport());
        r->reporter = peer->address().toInt();
        r->timestamp = p.at<uint64_t>(28);
        r->testId = p.at<uint64_t>(36);
        r->reportTime = p.at<uint64_t>(44);
        r->vendor = p[52];
        r->protocolVersion = p[53];
        r->versionMajor = p[54];
        r->versionMinor = p[55];
        r->versionRev = p.at<uint16_t>(56);
        r->platform = p.at<uint16_t>(58);
        r->architecture = p.at<uint16_t>(60);
        r->errorCode = p.at<uint16_t>(62);
        r->flags = p.at<uint64_t>(64);
        r->sourcePacketId = p.at<uint64_t>(72);
        r->upstream = Address::fromBuffer(p, 80).toInt();
        r->hops = p[85];
        unsigned pos = 86;
        pos += r->localAddress.deserialize(p, pos);
        pos += r->remoteAddress.deserialize(p, pos);
        // Steps over a length-prefixed field, which handlePathTest writes with length 0.
        pos += 2 + p.at<uint16_t>(pos);
        r->nextHopCount = p[pos++];
        for (unsigned i = 0; i < r->nextHopCount; ++i) {
            r->nextHops[i].address = Address::fromBuffer(p, pos).toInt();
            pos += Address::LENGTH;
            pos += r->nextHops[i].physicalAddress.deserialize(p, pos);
        }
        // The report is freed when this handler returns, so the pointer is good for the length of
        // this call. A truncated report throws earlier and is not posted.
        ctx.engine->postPathTestReport(r->testId, r.get());
    } catch (...) {
    }
    return true;
}

}  // namespace kv
