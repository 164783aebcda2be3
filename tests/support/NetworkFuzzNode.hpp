#ifndef KV_TESTS_SUPPORT_NETWORKFUZZNODE_HPP
#define KV_TESTS_SUPPORT_NETWORKFUZZNODE_HPP

// The node the network-layer fuzz targets drive: one engine over an
// in-memory host that keeps only its identity and reads every byte handed
// to it, two known peers with direct paths, and helpers to join the two
// networks the seed corpora address. Fixed identities (test-only keys)
// keep those network ids and certificates meaningful:
//   self     d5faa6e5a0, controls FUZZ_PRIVATE_NET;
//   member   b12679f8be, controls FUZZ_PUBLIC_NET, peers[0] at 127.0.0.2;
//   other    9ac0e2bc8f, peers[1] at 127.0.0.3.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/CertificateOfMembership.hpp"
#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "tests/support/InMemoryHost.hpp"
#include "vnet/Network.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace testsupport {

constexpr char FUZZ_SELF[] = "d5faa6e5a0:0:cb564fffb1e649ffc26dabbf3cbfebe1f91d1213013756029aeb34c08147b313de40dc71b41b2756616091ccac48da19aaa9f17e0b00f71d007820fc7610d6f8:447f71a0656d47ac3c161289d37903e88f3820e715cb7be50d80b85e5e01136dafe17ba68259dcf713290a5b9b59f7e87557b284b95e219550815d7bac7fe393";
constexpr char FUZZ_MEMBER[] = "b12679f8be:0:eafb51300b9d1a62f413994b66d39e300402113b4f9545556451e4e3d823ae3e7f7ae6e4dd03464403045a17a7001ee0f279799b2f6af6d43ba4686add94d165:cd965c9da5be6c8d70c1ece038c0ac23f1c3b6700741f9b29b304192fc5797ed67604bc7706ab6c8fe4bde8d3a54e2280e6b81abd3fcbd1d445e773cc4f709a2";
constexpr char FUZZ_OTHER[] = "9ac0e2bc8f:0:4a289852ce791c910c94f52fa6a3fa6248a4767b94099fd1d268413c14b22f6a3008af9d763e345c0d8862727bfecb75b4e39f8390580c24d5ce71543eecc8a9:2332676cdbef257f7d204a89b9f5f33a7712c00da45ba97a1a272da2e0fabad1b9440f84e88cdec209f7a3d05b597113149f7e32ca47352ecadd5ba2e0b56f01";

constexpr uint64_t FUZZ_PUBLIC_NET = 0xb12679f8be000001ULL;
constexpr uint64_t FUZZ_PRIVATE_NET = 0xd5faa6e5a0000002ULL;
constexpr uint64_t FUZZ_T0_MS = 1766200000000ULL;

struct NetworkFuzzNode {
    InMemoryHost host;
    NodeEngine* engine;  // never torn down, like a long-running node
    RefPtr<Peer> peers[2];
    uint64_t tick = 0;

    NetworkFuzzNode() {
        host.keepRecords = false;
        host.keepWrites = false;
        host.touchData = true;
        host.store["identity.secret"] = FUZZ_SELF;
        engine = host.newEngine(FUZZ_T0_MS).release();
        EngineContext& ctx = engine->context();
        const char* ids[2] = {FUZZ_MEMBER, FUZZ_OTHER};
        for (unsigned i = 0; i < 2; ++i) {
            RefPtr<Peer> p(new Peer(ctx.identity, Identity(ids[i])));
            p = ctx.peerDirectory->insertPeer(p);
            p->noteReceived(ctx, InetAddress(), loopbackPath(1 + i), 0, OP_OK);
            peers[i] = p;
        }
    }

    // What peers[sender] would send this node (packet id: the tick), as
    // the decoder hands it on: unsealed, with `hops` hops counted.
    Packet packetFrom(unsigned sender, Opcode op, const uint8_t* payload, unsigned length, unsigned hops) const {
        Packet p(tick, engine->context().identity.address(), peers[sender]->address(), op);
        p.append(payload, length);
        for (; hops > 0; --hops) p.incrementHops();
        return p;
    }

    // Joins the member's public network, bridged by the member, with these
    // keys after nwid, id and p.
    void joinPublic(const std::vector<std::pair<std::string, std::string>>& keys) {
        engine->joinNetwork(FUZZ_PUBLIC_NET);
        Dictionary pub;
        pub["nwid"] = "b12679f8be000001";
        pub["id"] = engine->context().identity.address().toString();
        pub["p"] = "0";
        for (const auto& k : keys) pub[k.first] = k.second;
        engine->network(FUZZ_PUBLIC_NET)->installConfiguration(pub, true);
    }
    // Joins this node's own private network (passive bridging, every
    // EtherType) with a certificate it signed itself.
    void joinPrivate() {
        const Identity& self = engine->context().identity;
        engine->joinNetwork(FUZZ_PRIVATE_NET);
        CertificateOfMembership com;
        com.putQualifier(0, 1000, 100);
        com.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, FUZZ_PRIVATE_NET, 0);
        com.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, self.address().toInt(), ~uint64_t(0));
        com.sign(self);
        Dictionary priv;
        priv["nwid"] = "d5faa6e5a0000002";
        priv["id"] = self.address().toString();
        priv["et"] = "0";
        priv["pb"] = "1";
        priv["com"] = com.toString();
        engine->network(FUZZ_PRIVATE_NET)->installConfiguration(priv, true);
    }
};

}  // namespace testsupport
}  // namespace kv

#endif
