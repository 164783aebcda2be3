// Received datagrams through a whole engine: classification, beacons,
// reassembly, relaying, the decoder and every handler behind it. One engine
// is built once, knowing a root R and a peer K with direct paths. Byte 0 of
// the input picks how the rest arrives:
//   0: as a raw datagram from a sender address taken from bytes 1-2;
//   1: sealed by K (opcode in byte 1, payload after), whole or in pieces;
//   2: the same, sealed by the root R (reaches root-only handlers);
//   3: as a packet from K for another node (relaying), hops from byte 1;
// and byte 0's high bits run the background tasks. Accepted work challenges
// are held to difficulty 4. The harness seals with
// the peers' keys; the product code is not weakened. Time moves on by
// 100 ms per input, so the queues' timers run too.
#include <cstdint>
#include <algorithm>
#include <memory>
#include <vector>

#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/World.hpp"
#include "tests/support/InMemoryHost.hpp"
#include "wire/Packet.hpp"

namespace {

using namespace kv;

// Fixed identities, so every run (and every replay) is the same.
const char* const ENGINE_ID =
    "cb674be756:0:a150ec7f6ceb12f71f14adec705ea2f6d5c617a22a1307fa037a4e69ba60b371b9fe1a1b2c01ec99f3926a724bc9744863f09"
    "ebcce6c237584973fa76273d122:a8a322f4cd7d1c0d2ba6634ef80a0bfce44089f25fd069e2191390e583c8860bc20de32592dbf230426f05"
    "20843be262ce973174b1be3115c36a2c62da7bdb57";
const char* const ROOT_ID =
    "104f8cfd1a:0:80ea08d081ef20283d21fcc6651b689529379f90b745cc978e410e941e08cc56c7f9869fc03d3f4ebf972591af06c86e3bcef"
    "bbc637b06aa97574de71a5110ac:598e5443e7bed6c345a069ab25a1ca9d5d5e5036707c2c0a5cc456fd35b729bfb1e7aee96a60eda4623d3a"
    "ab60b5d7f72c387d91a98972a45130647e93558f6c";
const char* const PEER_ID =
    "9037841f35:0:fe3bec7faad504bbb643fe8d1533e293d595e61d862bfb09c4b3497b8c00024754f037fbfd1cd07d4a0f30ac35416f4e42cb6"
    "1cf4d6262e97ea1cb795273776a:7f4e3329102485a5448097ce270f8a5c3d4f5d8eb0300a83e687e37084c738308091aa1761afac8a2636a"
    "7118295ac976f90455f9a3a1d56fea1f16a530b5dbb";

constexpr uint64_t T0 = 1797724800000ULL;

struct Fixture {
    testsupport::InMemoryHost host;
    std::unique_ptr<NodeEngine> engine;
    Identity self{ENGINE_ID}, root{ROOT_ID}, peer{PEER_ID};
    uint8_t peerKey[32], rootKey[32];
    InetAddress atSelf = InetAddress::fromIpString("10.0.0.2", 9993);
    InetAddress atRoot = InetAddress::fromIpString("10.0.0.1", 9993);
    InetAddress atPeer = InetAddress::fromIpString("10.0.0.3", 9993);
    uint64_t now = T0;

    Fixture() {
        host.keepRecords = false;
        host.storeLimit = 256;  // the identity cache grows per peer
        std::vector<Root> roots(1);
        roots[0].identity = testsupport::publicOf(root);
        roots[0].stableEndpoints.push_back(atRoot);
        host.store["world"] = testsupport::worldBytes(World::make(9, 1000, root.publicKey(), roots, root));
        host.store["identity.secret"] = ENGINE_ID;
        engine = host.newEngine(now);
        engine->context().peerDirectory->insertPeer(RefPtr<Peer>(new Peer(self, testsupport::publicOf(peer))));
        peer.agree(self, peerKey, 32);
        root.agree(self, rootKey, 32);
        engine->joinNetwork((peer.address().toInt() << 24) | 1);
        // Direct OKs create the paths to both.
        greet(peerKey, peer, atPeer);
        greet(rootKey, root, atRoot);
    }

    void greet(const uint8_t* key, const Identity& from, const InetAddress& at) {
        Packet ok = testsupport::okToHello(from, self, now, atSelf);
        ok.seal(key, true);
        engine->processWirePacket(now, atSelf, at, ok.data(), ok.size());
    }

    void sealedFrom(const uint8_t* key, const Identity& from, const InetAddress& at, const uint8_t* data,
                    unsigned size) {
        if (size < 2) return;
        Packet p(now ^ size, self.address(), from.address(), Opcode(data[1] & 0x1f));
        const unsigned payload = std::min<unsigned>(size - 2, PACKET_MAX_LENGTH - PACKET_MIN_LENGTH);
        p.append(data + 2, payload);
        // A work challenge costs 2^difficulty trials of 128 KiB: keep the
        // accepted ones cheap so the fuzzer spends its time elsewhere.
        if (p.opcode() == OP_WORK_CHALLENGE && payload > 1 && p[29] > 4 && p[29] <= 14) p[29] = 4;
        if (data[1] & 0x80) p[PACKET_IDX_VERB] |= PACKET_VERB_COMPRESSED;  // let the decompressor see junk
        p.markFragmentedIfLong();
        p.seal(key, (data[1] & 0x40) == 0);
        if ((data[1] & 0x20) && p.pieceCount() > 1) {
            // Fragments first, head last.
            for (unsigned n = 1; n < p.pieceCount(); ++n) {
                const Packet::Fragment f = p.fragment(n);
                engine->processWirePacket(now, atSelf, at, f.data(), f.size());
            }
            engine->processWirePacket(now, atSelf, at, p.data(), p.headLength());
        } else {
            p.sendInPieces([&](const uint8_t* d, unsigned n) {
                engine->processWirePacket(now, atSelf, at, d, n);
                return true;
            });
        }
    }

    void run(const uint8_t* data, size_t size) {
        if (size == 0) return;
        now += 100;
        const unsigned n = unsigned(std::min<size_t>(size, PACKET_MAX_LENGTH + 1));
        switch (data[0] & 3) {
            case 0: {
                const InetAddress from = InetAddress::fromIpString("10.9.0.1", 1 + (size > 2 ? data[1] * 256 + data[2] : 0));
                engine->processWirePacket(now, atSelf, from, data + 1, n - 1);
                break;
            }
            case 1:
                sealedFrom(peerKey, peer, atPeer, data, n);
                break;
            case 2:
                sealedFrom(rootKey, root, atRoot, data, n);
                break;
            case 3: {
                if (n < 2) break;
                Packet p(now, root.address(), peer.address(), OP_NOP);
                p.append(data + 2, std::min<unsigned>(n - 2, PACKET_MAX_LENGTH - PACKET_MIN_LENGTH));
                p.seal(peerKey, true);
                p[PACKET_IDX_FLAGS] = uint8_t((p[PACKET_IDX_FLAGS] & ~7) | (data[1] & 7));
                engine->processWirePacket(now, atSelf, atPeer, p.data(), p.size());
                break;
            }
        }
        if (data[0] & 0x80) {
            uint64_t deadline = 0;
            now += (data[0] & 0x40) ? 130000 : 1000;
            engine->runBackgroundTasks(now, &deadline);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();  // built once, never torn down
    fixture->run(data, size);
    return 0;
}
