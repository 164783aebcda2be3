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
#include <cstring>
#include <string>

#include "core/CertificateOfMembership.hpp"
#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "engine/EngineContext.hpp"
#include "engine/MulticastHub.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "vnet/Network.hpp"
#include "wire/InboundPacket.hpp"
#include "wire/MulticastOpcodes.hpp"

using namespace kv;

namespace {

const char SELF[] = "d5faa6e5a0:0:cb564fffb1e649ffc26dabbf3cbfebe1f91d1213013756029aeb34c08147b313de40dc71b41b2756616091ccac48da19aaa9f17e0b00f71d007820fc7610d6f8:447f71a0656d47ac3c161289d37903e88f3820e715cb7be50d80b85e5e01136dafe17ba68259dcf713290a5b9b59f7e87557b284b95e219550815d7bac7fe393";
const char MEMBER[] = "b12679f8be:0:eafb51300b9d1a62f413994b66d39e300402113b4f9545556451e4e3d823ae3e7f7ae6e4dd03464403045a17a7001ee0f279799b2f6af6d43ba4686add94d165:cd965c9da5be6c8d70c1ece038c0ac23f1c3b6700741f9b29b304192fc5797ed67604bc7706ab6c8fe4bde8d3a54e2280e6b81abd3fcbd1d445e773cc4f709a2";
const char OTHER[] = "9ac0e2bc8f:0:4a289852ce791c910c94f52fa6a3fa6248a4767b94099fd1d268413c14b22f6a3008af9d763e345c0d8862727bfecb75b4e39f8390580c24d5ce71543eecc8a9:2332676cdbef257f7d204a89b9f5f33a7712c00da45ba97a1a272da2e0fabad1b9440f84e88cdec209f7a3d05b597113149f7e32ca47352ecadd5ba2e0b56f01";

constexpr uint64_t PUBLIC_NET = 0xb12679f8be000001ULL;
constexpr uint64_t PRIVATE_NET = 0xd5faa6e5a0000002ULL;
constexpr uint64_t T0 = 1766200000000ULL;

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
// Touch every byte, so a sanitizer sees data that points outside a buffer.
void touch(const void* data, unsigned len) {
    volatile uint8_t sink = 0;
    for (unsigned i = 0; i < len; ++i) sink = sink ^ static_cast<const uint8_t*>(data)[i];
}
int sendWirePacket(NodeEngine*, void*, const sockaddr_storage*, const sockaddr_storage*, const void* data,
                   unsigned len, unsigned) {
    touch(data, len);
    return 0;
}
void deliverFrame(NodeEngine*, void*, uint64_t, uint64_t, uint64_t, unsigned, unsigned, const void* data,
                  unsigned len) {
    touch(data, len);
}
int configurePort(NodeEngine*, void*, uint64_t, PortOperation, const NetworkRecord*) { return 0; }
void reportEvent(NodeEngine*, void*, EngineEvent, const void*) {}

struct Fixture {
    NodeEngine* engine;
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

        engine->joinNetwork(PUBLIC_NET);
        Dictionary pub;
        pub["nwid"] = "b12679f8be000001";
        pub["id"] = ctx.identity.address().toString();
        pub["p"] = "0";
        pub["et"] = "800,806,86dd";
        pub["ab"] = "b12679f8be";
        pub["ml"] = "4";
        pub["v6s"] = "fdb1:2679:f8be:0000:0199:93d5:faa6:e5a0/88";
        engine->network(PUBLIC_NET)->installConfiguration(pub, true);
        engine->network(PUBLIC_NET)->subscribe(MulticastGroup(MacAddress(0x01005e000001ULL), 0));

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
        const uint64_t nwid = (data[1] & 1) ? PRIVATE_NET : PUBLIC_NET;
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
    Packet p(uint64_t(f.tick), ctx.identity.address(), peer->address(), op);
    p.append(data + 1, unsigned(size - 1));
    for (unsigned h = (data[0] >> 4) & 7; h > 0; --h) p.incrementHops();

    const uint8_t ip[4] = {127, 0, 0, uint8_t(2 + sender)};
    InboundPacket in(p.data(), p.size(), now, InetAddress(), InetAddress(ip, 4, 9993));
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
