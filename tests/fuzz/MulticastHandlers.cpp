// Packets from known peers through the multicast-opcode handlers, as the
// decoder hands them over (unsealed, decompressed), and multicast frames
// from the local port through the router's local-frame path. One engine
// over in-memory host callbacks is built once and keeps its state between
// inputs, so members, jobs and query times pile up as on a running node.
//
// Input: byte 0 picks the entry (low 2 bits: 0 OP_MULTICAST_SUBSCRIBE,
// 1 OP_MULTICAST_QUERY, 2 OP_MULTICAST_FRAME, 3 a local frame), the sender
// (bit 3: the public network's controller, else an ordinary member) and
// the hop count (bits 4-6). For the opcodes the rest is the payload from
// offset 28 on; for a local frame: network (1 byte: bit 0 private, else
// public), destination MAC (6), EtherType (2), then the frame.
//
// Fixed identities (test-only keys) keep network ids in the seed corpus
// meaningful:
//   self     d5faa6e5a0; controls d5faa6e5a0000002 (private, passive
//            bridging, every EtherType);
//   member   b12679f8be; controls b12679f8be000001 (public, EtherTypes
//            800, 806 and 86dd, designated bridge b12679f8be, node-range
//            IPv6 address fdb1:2679:f8be:0000:0199:93d5:faa6:e5a0/88);
//   other    9ac0e2bc8f.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "engine/EngineContext.hpp"
#include "engine/MulticastHub.hpp"
#include "engine/NodeEngine.hpp"
#include "tests/support/NetworkFuzzNode.hpp"
#include "vnet/Network.hpp"
#include "engine/InboundPacket.hpp"
#include "engine/MulticastOpcodes.hpp"

using namespace kv;

namespace {

using testsupport::FUZZ_PRIVATE_NET;
using testsupport::FUZZ_PUBLIC_NET;
constexpr uint64_t T0 = testsupport::FUZZ_T0_MS;

struct Fixture : testsupport::NetworkFuzzNode {
    Fixture() {
        joinPublic({{"et", "800,806,86dd"},
                    {"ab", "b12679f8be"},
                    {"ml", "4"},
                    {"v6s", "fdb1:2679:f8be:0000:0199:93d5:faa6:e5a0/88"}});
        engine->network(FUZZ_PUBLIC_NET)->subscribe(MulticastGroup(MacAddress(0x01005e000001ULL), 0));
        joinPrivate();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (size < 1 || size - 1 > PACKET_MAX_LENGTH - PACKET_IDX_PAYLOAD) return 0;
    EngineContext& ctx = f.engine->context();
    const unsigned sender = (data[0] >> 3) & 1;
    const RefPtr<Peer>& peer = f.peers[sender];

    // Time moves on, so query spacing, job lifetimes and ages come into
    // play; now and then the housekeeping runs.
    f.tick += 1000;
    const uint64_t now = T0 + f.tick;
    const uint8_t junk = 0;
    f.engine->processWirePacket(now, InetAddress(), InetAddress(), &junk, 1);
    if (f.tick % 7000 == 0) ctx.multicastHub->expireGroups(now);

    const unsigned entry = data[0] & 3;
    if (entry == 3) {
        if (size < 10) return 0;
        const uint64_t nwid = (data[1] & 1) ? FUZZ_PRIVATE_NET : FUZZ_PUBLIC_NET;
        const uint64_t to = MacAddress::fromBytes(data + 2).toInt();
        const unsigned etherType = unsigned(data[8]) << 8 | data[9];
        const uint64_t from = (data[1] & 2) ? 0x02aabbccdd01ULL : f.engine->network(nwid)->mac().toInt();
        // Exact-size copy, so a read past the frame's end is seen.
        std::string frame(reinterpret_cast<const char*>(data + 10), size - 10);
        f.engine->processLocalFrame(now, nwid, from, to, etherType, 0, frame.data(), unsigned(frame.size()));
        return 0;
    }

    static const Opcode ops[3] = {OP_MULTICAST_SUBSCRIBE, OP_MULTICAST_QUERY, OP_MULTICAST_FRAME};
    const Opcode op = ops[entry];
    const Packet p = f.packetFrom(sender, op, data + 1, unsigned(size - 1), (data[0] >> 4) & 7);

    InboundPacket in(p.data(), p.size(), now, InetAddress(), testsupport::loopbackPath(1 + sender));
    bool handled = false;
    switch (op) {
        case OP_MULTICAST_SUBSCRIBE: handled = handleMulticastSubscribe(in, ctx, peer); break;
        case OP_MULTICAST_QUERY: handled = handleMulticastQuery(in, ctx, peer); break;
        default: handled = handleMulticastFrame(in, ctx, peer); break;
    }
    if (!handled) {
        std::fprintf(stderr, "a multicast handler asked for the packet again\n");
        std::abort();
    }
    return 0;
}
