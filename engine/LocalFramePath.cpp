#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/CertificateOfMembership.hpp"
#include "core/InetAddress.hpp"
#include "core/MulticastGroup.hpp"
#include "engine/EngineContext.hpp"
#include "engine/MulticastHub.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/RecursionGuard.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"

// The router's local-frame path: Ethernet frames from a network's virtual
// port become OP_FRAME, OP_EXT_FRAME or multicast sends; neighbour
// solicitations for other nodes of the network are answered right here.

namespace kv {

namespace {

constexpr unsigned ETHERTYPE_ARP = 0x0806;
constexpr unsigned ETHERTYPE_IPV6 = 0x86dd;
constexpr uint8_t IPV6_NEXT_HEADER_ICMPV6 = 58;
constexpr uint8_t ICMPV6_NEIGHBOR_SOLICITATION = 135;
constexpr uint8_t ICMPV6_NEIGHBOR_ADVERTISEMENT = 136;
constexpr unsigned NEIGHBOR_ADVERTISEMENT_LENGTH = 72;
// Addresses of the network's node range: fd, 8 bytes of the network,
// 99 93, then the 5-byte node address, with an 88-bit prefix.
constexpr unsigned NODE_RANGE_PREFIX_BITS = 88;

// An ARP request for IPv4 over Ethernet.
bool isArpRequest(unsigned etherType, const uint8_t* b, unsigned len) noexcept {
    return etherType == ETHERTYPE_ARP && len >= 28 && b[2] == 0x08 && b[3] == 0x00 && b[4] == 6 && b[5] == 4 &&
           b[7] == 1;
}

bool isNeighborSolicitation(unsigned etherType, const uint8_t* b, unsigned len) noexcept {
    return etherType == ETHERTYPE_IPV6 && len >= 64 && b[6] == IPV6_NEXT_HEADER_ICMPV6 &&
           b[40] == ICMPV6_NEIGHBOR_SOLICITATION;
}

// RFC 4443 checksum over the pseudo-header and the ICMPv6 message.
uint16_t icmpv6Checksum(const uint8_t* src16, const uint8_t* dst16, const uint8_t* msg, unsigned len) noexcept {
    uint32_t sum = 0;
    auto add = [&](const uint8_t* p, unsigned n) {
        for (unsigned i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
        if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    };
    add(src16, 16);
    add(dst16, 16);
    sum += len >> 16;
    sum += len & 0xffff;
    sum += IPV6_NEXT_HEADER_ICMPV6;
    add(msg, len);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// Looks for an assigned address of the network's node range whose range
// holds the solicited target, for a node other than this one; on a match
// fills the 72-byte advertisement and the MAC it comes from.
bool answerNeighborSolicitation(const NetworkConfig& config, uint64_t nwid, Address self, const uint8_t* frame,
                                uint8_t* out, MacAddress& answerFrom) {
    const uint8_t* target = frame + 48;
    for (const InetAddress& a : config.assignedAddresses()) {
        if (!a.isV6() || a.prefixLength() != NODE_RANGE_PREFIX_BITS) continue;
        const uint8_t* ip = a.ipBytes();
        if (ip[0] != 0xfd || ip[9] != 0x99 || ip[10] != 0x93) continue;
        if (target[0] != 0xfd || std::memcmp(target + 1, ip + 1, 8) != 0 || target[9] != 0x99 || target[10] != 0x93)
            continue;
        const Address node = Address::fromBytes(target + 11);
        if (node == self) continue;

        answerFrom = MacAddress::forNode(node.toInt(), nwid);
        std::memset(out, 0, NEIGHBOR_ADVERTISEMENT_LENGTH);
        out[0] = 0x60;
        out[4] = 0x00;
        out[5] = 0x20;
        out[6] = IPV6_NEXT_HEADER_ICMPV6;
        out[7] = 255;
        std::memcpy(out + 8, target, 16);
        std::memcpy(out + 24, ip, 16);
        uint8_t* icmp = out + 40;
        icmp[0] = ICMPV6_NEIGHBOR_ADVERTISEMENT;
        icmp[1] = 0;
        icmp[4] = 0x60;  // solicited, override
        std::memcpy(icmp + 8, target, 16);
        icmp[24] = 2;  // target link-layer address option, 8 bytes
        icmp[25] = 1;
        answerFrom.copyTo(icmp + 26);
        const uint16_t sum = icmpv6Checksum(out + 8, out + 24, icmp, 32);
        icmp[2] = uint8_t(sum >> 8);
        icmp[3] = uint8_t(sum);
        return true;
    }
    return false;
}

// OP_EXT_FRAME: network id, flags, certificate, destination and source
// MACs, EtherType, frame.
void buildExtFrame(Packet& p, uint64_t nwid, const CertificateOfMembership* com, const MacAddress& to,
                   const MacAddress& from, unsigned etherType, const void* data, unsigned len) {
    p.append(nwid);
    p.append(uint8_t(com ? 0x01 : 0x00));
    if (com) com->serialize(p);
    to.appendTo(p);
    from.appendTo(p);
    p.append(uint16_t(etherType));
    p.append(data, len);
    p.compressPayload();
}

}  // namespace

void PacketRouter::handleLocalFrame(const RefPtr<Network>& network, const MacAddress& from, const MacAddress& to,
                                    unsigned etherType, unsigned vlanId, const void* data, unsigned len) {
    (void)vlanId;
    if (!network) return;
    const RefPtr<NetworkConfig> config = network->configOrNull();
    if (!config) return;

    const uint64_t nwid = network->id();
    const MacAddress myMac = network->mac();
    const Address self = ctx_.identity.address();
    const uint64_t now = ctx_.engine->now();
    const uint8_t* frame = static_cast<const uint8_t*>(data);

    if (to == myMac) return;
    if (ctx_.recursionGuard && ctx_.recursionGuard->seen(data, len)) return;
    if (etherType == 0 || !config->allowsEtherType(etherType)) return;
    const bool bridged = from != myMac;
    if (bridged && !config->allowsBridging(self)) return;
    network->traffic.noteOut(len);

    const CertificateOfMembership* com = config->certificateToPresent();

    if (to.isMulticast()) {
        MulticastGroup group(to, 0);
        if (to.isBroadcast()) {
            if (isArpRequest(etherType, frame, len)) {
                group = MulticastGroup::forAddressResolution(InetAddress(frame + 24, 4, 0));
            } else if (!config->broadcastEnabled()) {
                return;
            }
        }
        if (isNeighborSolicitation(etherType, frame, len)) {
            uint8_t answer[NEIGHBOR_ADVERTISEMENT_LENGTH];
            MacAddress answerFrom;
            if (answerNeighborSolicitation(*config, nwid, self, frame, answer, answerFrom)) {
                ctx_.engine->deliverFrame(nwid, answerFrom.toInt(), from.toInt(), ETHERTYPE_IPV6, 0, answer,
                                          NEIGHBOR_ADVERTISEMENT_LENGTH);
                return;
            }
        }

        if (bridged) network->noteBridgedGroup(group, now);
        ctx_.multicastHub->sendMulticast(com, config->multicastRecipientLimit(), now, nwid, config->designatedBridges(),
                                         group, bridged ? from : MacAddress(), etherType, data, len);
        return;
    }

    // A frame too long for a packet (the port should keep to the MTU, but
    // need not) is dropped like any other frame that may not leave.
    try {
        auto certFor = [&](Address destination) -> const CertificateOfMembership* {
            if (!com) return nullptr;
            const RefPtr<Peer> peer = ctx_.peerDirectory->getPeer(destination.toInt());
            return (!peer || peer->certPushDue(nwid, now, true)) ? com : nullptr;
        };

        if (to.isForNetwork(nwid)) {
            const Address destination(to.nodeOf(nwid));
            const CertificateOfMembership* include = certFor(destination);
            Packet p(ctx_.engine->nextRandom64(), destination, self, (bridged || include) ? OP_EXT_FRAME : OP_FRAME);
            if (bridged || include) {
                buildExtFrame(p, nwid, include, to, from, etherType, data, len);
            } else {
                p.append(nwid);
                p.append(uint16_t(etherType));
                p.append(data, len);
                p.compressPayload();
            }
            sendPacket(p, true, nwid);
            return;
        }

        // A host behind some bridge: the learned one, else the designated ones.
        std::vector<Address> recipients;
        const Address learned(network->findBridge(to));
        if (learned && learned != self && config->allowsBridging(learned)) {
            recipients.push_back(learned);
        } else {
            const std::vector<Address>& bridges = config->designatedBridges();
            const size_t count = bridges.size();
            if (count <= ROUTER_MAX_BRIDGE_SPREAD) {
                recipients = bridges;
            } else {
                // Each element is taken with probability 1/count on a circular
                // walk, so a bridge may be picked more than once.
                for (size_t i = 0; recipients.size() < ROUTER_MAX_BRIDGE_SPREAD; i = (i + 1) % count)
                    if (ctx_.engine->nextRandom64() % count == 0) recipients.push_back(bridges[i]);
            }
        }
        for (const Address bridge : recipients) {
            Packet p(ctx_.engine->nextRandom64(), bridge, self, OP_EXT_FRAME);
            buildExtFrame(p, nwid, certFor(bridge), to, from, etherType, data, len);
            sendPacket(p, true, nwid);
        }
    } catch (const std::out_of_range&) {
    }
}

}  // namespace kv
