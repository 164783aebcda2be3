// Packets from known peers through the network-opcode handlers, as the
// decoder hands them over (unsealed, decompressed). One engine over
// in-memory host callbacks is built once and keeps its state between
// inputs, like a long-running node.
//
// Input: byte 0 picks the handler (low 3 bits, modulo 5), the sender (bit
// 3: the public network's controller, else an ordinary member) and the hop
// count (bits 4-6); the rest is the payload from offset 28 on.
//
// Fixed identities (test-only keys) keep network ids and certificates in
// the seed corpus meaningful:
//   self     d5faa6e5a0; controls d5faa6e5a0000002 (private), answers
//            configuration requests through an in-process controller;
//   member   b12679f8be; controls b12679f8be000001 (public, EtherTypes
//            800 and 806, designated bridge b12679f8be);
//   other    9ac0e2bc8f;
//   and the built-in test network ffffffffffffffff.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "engine/EngineContext.hpp"
#include "engine/LocalController.hpp"
#include "engine/NodeEngine.hpp"
#include "tests/support/NetworkFuzzNode.hpp"
#include "vnet/Network.hpp"
#include "engine/InboundPacket.hpp"
#include "engine/NetworkOpcodes.hpp"

using namespace kv;

namespace {

constexpr uint64_t T0 = testsupport::FUZZ_T0_MS;

struct Controller : LocalController {
    int answerConfigRequest(const InetAddress&, const Identity&, const Identity& requester, uint64_t nwid,
                            const Dictionary& metadata, Dictionary& out) override {
        switch (nwid & 3) {
            case 2: {
                char b[32];
                std::snprintf(b, sizeof(b), "%llx", (unsigned long long)nwid);
                out["nwid"] = b;
                out["id"] = requester.address().toString();
                out["n"] = metadata.get("n", "served");
                return LOCAL_CONTROLLER_OK;
            }
            case 1:
                return LOCAL_CONTROLLER_NOT_FOUND;
            case 3:
                return LOCAL_CONTROLLER_ACCESS_DENIED;
            default:
                return 99;
        }
    }
};

struct Fixture : testsupport::NetworkFuzzNode {
    Controller controller;

    Fixture() {
        engine->setLocalController(&controller);
        joinPublic({{"et", "800,806"}, {"ab", "b12679f8be"}});
        joinPrivate();
        engine->joinNetwork(Network::TEST_NETWORK_ID);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (size < 1 || size - 1 > PACKET_MAX_LENGTH - PACKET_IDX_PAYLOAD) return 0;
    EngineContext& ctx = f.engine->context();
    const unsigned sender = (data[0] >> 3) & 1;
    const RefPtr<Peer>& peer = f.peers[sender];

    // Time moves on, so rate limits and ages come into play.
    const uint8_t junk = 0;
    f.tick += 1000;
    f.engine->processWirePacket(T0 + f.tick, InetAddress(), InetAddress(), &junk, 1);

    static const Opcode ops[5] = {OP_FRAME, OP_EXT_FRAME, OP_MEMBERSHIP_CERT, OP_CONFIG_REQUEST, OP_CONFIG_REFRESH};
    const Opcode op = ops[(data[0] & 7) % 5];
    const Packet p = f.packetFrom(sender, op, data + 1, unsigned(size - 1), (data[0] >> 4) & 7);

    InboundPacket in(p.data(), p.size(), T0 + f.tick, InetAddress(), testsupport::loopbackPath(1 + sender));
    bool handled = false;
    switch (op) {
        case OP_FRAME: handled = handleFrame(in, ctx, peer); break;
        case OP_EXT_FRAME: handled = handleExtFrame(in, ctx, peer); break;
        case OP_MEMBERSHIP_CERT: handled = handleMembershipCert(in, ctx, peer); break;
        case OP_CONFIG_REQUEST: handled = handleConfigRequest(in, ctx, peer); break;
        default: handled = handleConfigRefresh(in, ctx, peer); break;
    }
    if (!handled) {
        std::fprintf(stderr, "a network handler asked for the packet again\n");
        std::abort();
    }
    return 0;
}
