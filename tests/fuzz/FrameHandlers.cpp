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
#include <cstring>
#include <string>

#include "core/CertificateOfMembership.hpp"
#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "engine/EngineContext.hpp"
#include "engine/LocalController.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "vnet/Network.hpp"
#include "wire/InboundPacket.hpp"
#include "wire/NetworkOpcodes.hpp"

using namespace kv;

namespace {

const char SELF[] = "d5faa6e5a0:0:cb564fffb1e649ffc26dabbf3cbfebe1f91d1213013756029aeb34c08147b313de40dc71b41b2756616091ccac48da19aaa9f17e0b00f71d007820fc7610d6f8:447f71a0656d47ac3c161289d37903e88f3820e715cb7be50d80b85e5e01136dafe17ba68259dcf713290a5b9b59f7e87557b284b95e219550815d7bac7fe393";
const char MEMBER[] = "b12679f8be:0:eafb51300b9d1a62f413994b66d39e300402113b4f9545556451e4e3d823ae3e7f7ae6e4dd03464403045a17a7001ee0f279799b2f6af6d43ba4686add94d165:cd965c9da5be6c8d70c1ece038c0ac23f1c3b6700741f9b29b304192fc5797ed67604bc7706ab6c8fe4bde8d3a54e2280e6b81abd3fcbd1d445e773cc4f709a2";
const char OTHER[] = "9ac0e2bc8f:0:4a289852ce791c910c94f52fa6a3fa6248a4767b94099fd1d268413c14b22f6a3008af9d763e345c0d8862727bfecb75b4e39f8390580c24d5ce71543eecc8a9:2332676cdbef257f7d204a89b9f5f33a7712c00da45ba97a1a272da2e0fabad1b9440f84e88cdec209f7a3d05b597113149f7e32ca47352ecadd5ba2e0b56f01";

constexpr uint64_t PUBLIC_NET = 0xb12679f8be000001ULL;
constexpr uint64_t PRIVATE_NET = 0xd5faa6e5a0000002ULL;
constexpr uint64_t T0 = 1766200000000ULL;

// The host: a store in memory; datagrams, frames and events dropped.
std::string storedIdentity;
long stateGet(NodeEngine*, void*, const char* name, void* buf, unsigned long size, unsigned long offset,
              unsigned long* total) {
    if (std::strcmp(name, "identity.secret") != 0) return -1;
    *total = storedIdentity.size();
    if (offset >= storedIdentity.size()) return 0;
    const unsigned long n = std::min<unsigned long>(size, storedIdentity.size() - offset);
    std::memcpy(buf, storedIdentity.data() + offset, n);
    return long(n);
}
int statePut(NodeEngine*, void*, const char*, const void*, unsigned long, int) { return 0; }
int sendWirePacket(NodeEngine*, void*, const sockaddr_storage*, const sockaddr_storage*, const void*, unsigned,
                   unsigned) {
    return 0;
}
void deliverFrame(NodeEngine*, void*, uint64_t, uint64_t, uint64_t, unsigned, unsigned, const void* data,
                  unsigned len) {
    // Touch every byte, so a sanitizer sees a frame that points outside
    // the packet.
    volatile uint8_t sink = 0;
    for (unsigned i = 0; i < len; ++i) sink = sink ^ static_cast<const uint8_t*>(data)[i];
}
int configurePort(NodeEngine*, void*, uint64_t, PortOperation, const NetworkRecord*) { return 0; }
void reportEvent(NodeEngine*, void*, EngineEvent, const void*) {}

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

struct Fixture {
    NodeEngine* engine;
    Controller controller;
    RefPtr<Peer> peers[2];
    uint64_t tick = 0;

    Fixture() {
        storedIdentity = SELF;
        const EngineCallbacks cb{stateGet, statePut, sendWirePacket, deliverFrame, configurePort, reportEvent};
        engine = new NodeEngine(T0, nullptr, cb);
        EngineContext& ctx = engine->context();
        const char* ids[2] = {MEMBER, OTHER};
        for (unsigned i = 0; i < 2; ++i) {
            RefPtr<Peer> p(new Peer(ctx.identity, Identity(ids[i])));
            p = ctx.peerDirectory->insertPeer(p);
            const uint8_t ip[4] = {127, 0, 0, uint8_t(2 + i)};
            p->noteReceived(ctx, InetAddress(), InetAddress(ip, 4, 9993), 0, OP_OK);
            peers[i] = p;
        }
        engine->setLocalController(&controller);

        engine->joinNetwork(PUBLIC_NET);
        Dictionary pub;
        pub["nwid"] = "b12679f8be000001";
        pub["id"] = ctx.identity.address().toString();
        pub["p"] = "0";
        pub["et"] = "800,806";
        pub["ab"] = "b12679f8be";
        engine->network(PUBLIC_NET)->installConfiguration(pub, true);

        engine->joinNetwork(PRIVATE_NET);
        CertificateOfMembership com;
        com.putQualifier(0, 1000, 100);
        com.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, PRIVATE_NET, 0);
        com.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, ctx.identity.address().toInt(), ~uint64_t(0));
        com.sign(ctx.identity);
        Dictionary priv;
        priv["nwid"] = "d5faa6e5a0000002";
        priv["id"] = ctx.identity.address().toString();
        priv["et"] = "0";
        priv["pb"] = "1";
        priv["com"] = com.toString();
        engine->network(PRIVATE_NET)->installConfiguration(priv, true);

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
    Packet p(uint64_t(f.tick), ctx.identity.address(), peer->address(), op);
    p.append(data + 1, unsigned(size - 1));
    for (unsigned h = (data[0] >> 4) & 7; h > 0; --h) p.incrementHops();

    const uint8_t ip[4] = {127, 0, 0, uint8_t(2 + sender)};
    InboundPacket in(p.data(), p.size(), T0 + f.tick, InetAddress(), InetAddress(ip, 4, 9993));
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
