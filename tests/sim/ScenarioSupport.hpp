#ifndef KV_TESTS_SIM_SCENARIOSUPPORT_HPP
#define KV_TESTS_SIM_SCENARIOSUPPORT_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/MacAddress.hpp"
#include "core/MulticastGroup.hpp"
#include "sim/harness/SimAssert.hpp"
#include "wire/Opcodes.hpp"
#include "vnet/Network.hpp"

namespace kv {
namespace sim {

constexpr uint64_t SIM_TEST_NWID = Network::TEST_NETWORK_ID;
constexpr unsigned SIM_ETHERTYPE_IPV4 = 0x0800;

inline uint64_t macOf(const SimNode& n, uint64_t nwid = SIM_TEST_NWID) {
    return MacAddress::forNode(n.address(), nwid).toInt();
}

// A frame body whose bytes say who sent it and which one it is.
inline std::vector<uint8_t> framePayload(unsigned length, uint8_t tag) {
    std::vector<uint8_t> f(length);
    for (unsigned i = 0; i < length; ++i) f[i] = uint8_t(tag + i * 7);
    return f;
}

// A frame body that differs from every other one this serial gives.
inline std::vector<uint8_t> uniquePayload(unsigned length, uint32_t serial) {
    std::vector<uint8_t> f = framePayload(length < 4 ? 4 : length, uint8_t(serial));
    f[0] = uint8_t(serial >> 24), f[1] = uint8_t(serial >> 16), f[2] = uint8_t(serial >> 8), f[3] = uint8_t(serial);
    return f;
}

// Hands a unicast frame from `from` to `to` to from's engine, as its port
// would.
inline ResultCode sendFrame(SimNode& from, const SimNode& to, const std::vector<uint8_t>& body,
                            uint64_t nwid = SIM_TEST_NWID, unsigned etherType = SIM_ETHERTYPE_IPV4) {
    return from.engine().processLocalFrame(from.now(), nwid,
                                           macOf(from, nwid), macOf(to, nwid), etherType, 0, body.data(),
                                           unsigned(body.size()));
}

// How many frames `at` received from `from` with exactly this body.
inline size_t framesReceived(const SimNode& at, const SimNode& from, const std::vector<uint8_t>& body,
                             uint64_t nwid = SIM_TEST_NWID) {
    return size_t(std::count_if(at.frames().begin(), at.frames().end(), [&](const DeliveredFrame& f) {
        return f.nwid == nwid && f.sourceMac == macOf(from, nwid) && f.data == body;
    }));
}

// Delivered datagrams carrying packets (or heads) of this opcode from
// `source` to `destination`, by the hop count they arrived with (-1: any).
inline size_t packetsSeen(const Simulation& sim, int opcode, uint64_t source, uint64_t destination,
                          int hops = -1, const FabricHost* deliveredTo = nullptr) {
    return sim
        .datagrams([&](const DatagramRecord& r, const DecodedDatagram& d) {
            return d.kind == DecodedDatagram::PACKET && d.opcode == opcode && d.source == source &&
                   d.destination == destination && (hops < 0 || int(d.hops) == hops) &&
                   r.fate == Fate::DELIVERED && (!deliveredTo || r.to == deliveredTo);
        })
        .size();
}

constexpr unsigned ETHERTYPE_ARP = 0x0806;

// This node's IPv4 address on the network, from its configuration.
inline InetAddress assignedV4(SimNode& n, uint64_t nwid) {
    NetworkRecord* r = n.engine().queryNetwork(nwid);
    InetAddress out;
    if (r) {
        for (unsigned i = 0; i < r->assignedAddressCount; ++i) {
            InetAddress a(r->assignedAddresses[i]);
            if (a.isV4()) out = a;
        }
        NodeEngine::freeQueryResult(r);
    }
    return out;
}

// An ARP request from `from` asking who has `target`.
inline std::vector<uint8_t> arpRequest(SimNode& from, const InetAddress& fromIp, const InetAddress& target, uint64_t nwid) {
    std::vector<uint8_t> f(28, 0);
    f[0] = 0x00, f[1] = 0x01, f[2] = 0x08, f[3] = 0x00, f[4] = 6, f[5] = 4, f[6] = 0, f[7] = 1;
    MacAddress(macOf(from, nwid)).copyTo(&f[8]);
    std::memcpy(&f[14], fromIp.ipBytes(), 4);
    std::memcpy(&f[24], target.ipBytes(), 4);
    return f;
}

inline void subscribeToOwnArp(SimNode& n, uint64_t nwid) {
    const MulticastGroup g = MulticastGroup::forAddressResolution(assignedV4(n, nwid));
    ASSERT_EQ(ResultCode::OK, n.engine().subscribeMulticast(nwid, g.mac().toInt(), g.adi()));
}

inline size_t framesOfType(const SimNode& n, uint64_t nwid, unsigned etherType, const std::vector<uint8_t>& body) {
    return size_t(std::count_if(n.frames().begin(), n.frames().end(), [&](const DeliveredFrame& f) {
        return f.nwid == nwid && f.etherType == etherType && f.data == body;
    }));
}

}  // namespace sim
}  // namespace kv

#endif
