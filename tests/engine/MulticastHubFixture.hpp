#ifndef KV_TESTS_ENGINE_MULTICASTHUBFIXTURE_HPP
#define KV_TESTS_ENGINE_MULTICASTHUBFIXTURE_HPP

// A real engine over an in-memory host for the multicast, surface and
// local-frame tests: datagrams and delivered frames are kept, hand-made
// peers get live direct paths on 127.0.0.x, and the World stored before
// start-up names one root whose secret the test holds, so packets to every
// counterpart (root included) can be opened with that counterpart's key.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"
#include "engine/EngineContext.hpp"
#include "engine/EngineTypes.hpp"
#include "engine/MulticastHub.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/World.hpp"
#include "tests/support/InMemoryHost.hpp"
#include "vnet/Network.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace mctest {

// 0 is the engine's own identity, ROOT the World's root, the rest peers.
constexpr unsigned IDENTITIES = 7;
constexpr unsigned ROOT = 6;

inline const Identity& identity(unsigned i) {
    static const std::vector<Identity> pool = [] {
        std::vector<Identity> ids(IDENTITIES);
        std::vector<std::thread> threads;
        for (auto& id : ids) threads.emplace_back([&id] { id.generate(); });
        for (auto& t : threads) t.join();
        return ids;
    }();
    return pool.at(i);
}

using Host = testsupport::InMemoryHost;

class EngineFixture : public ::testing::Test {
protected:
    static constexpr uint64_t T0 = 1797724800000ULL;  // 2026-12-20 in ms
    static constexpr uint64_t WORLD_ID = 0x6d63746573740001ULL;

    void SetUp() override {
        host_.store["identity.secret"] = identity(0).toString(true);
        host_.store["world"] = worldBytes();
        engine_ = host_.newEngine(T0);
        now_ = T0;
    }
    void TearDown() override { engine_.reset(); }

    static std::string worldBytes() {
        Root r;
        r.identity = Identity(identity(ROOT).toString(false));
        r.stableEndpoints.push_back(pathOf(ROOT));
        uint8_t key[64] = {};
        return testsupport::worldBytes(World::make(WORLD_ID, 1, key, {r}, identity(ROOT)));
    }

    NodeEngine& engine() { return *engine_; }
    EngineContext& ctx() { return engine_->context(); }
    MulticastHub& hub() { return *ctx().multicastHub; }
    static Address addressOf(unsigned i) { return identity(i).address(); }
    Address self() const { return identity(0).address(); }

    // Stores the time in the engine: an empty datagram does nothing else.
    void setNow(uint64_t now) {
        now_ = now;
        const uint8_t none = 0;
        engine_->processWirePacket(now, InetAddress(), InetAddress(), &none, 0);
    }

    static InetAddress pathOf(unsigned i) { return testsupport::loopbackPath(i); }

    // Identity i becomes a known peer (the root is one already) with a
    // live direct path at pathOf(i).
    RefPtr<Peer> addPeer(unsigned i) {
        RefPtr<Peer> p = ctx().peerDirectory->getPeer(addressOf(i).toInt());
        if (!p) p = ctx().peerDirectory->insertPeer(RefPtr<Peer>(new Peer(ctx().identity, Identity(identity(i).toString(false)))));
        p->noteReceived(ctx(), InetAddress(), pathOf(i), 0, OP_OK);
        return p;
    }

    // Packets sent to identity i (by its path), opened with its key.
    std::vector<Packet> packetsTo(unsigned i, int op = -1) const {
        uint8_t key[32];
        EXPECT_TRUE(testsupport::sharedKey(identity(i), testsupport::publicOf(identity(0)), key));
        return testsupport::openSent(host_.sent, pathOf(i), addressOf(i), key, op);
    }
    // Which of identities 1..IDENTITIES-1 received a packet of the opcode.
    std::vector<unsigned> recipientsOf(Opcode op) const {
        std::vector<unsigned> out;
        for (unsigned i = 1; i < IDENTITIES; ++i)
            for (size_t n = packetsTo(i, op).size(); n > 0; --n) out.push_back(i);
        return out;
    }
    void forget() {
        host_.sent.clear();
        host_.frames.clear();
    }

    // Joins nwid with a configuration issued to this node; extra keys
    // override the defaults (public network, IPv4 and ARP and IPv6 allowed).
    RefPtr<Network> join(uint64_t nwid, const std::map<std::string, std::string>& extra = {}) {
        engine_->joinNetwork(nwid);
        RefPtr<Network> n = engine_->network(nwid);
        Dictionary d;
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%llx", (unsigned long long)nwid);
        d["nwid"] = buf;
        std::snprintf(buf, sizeof(buf), "%.10llx", (unsigned long long)self().toInt());
        d["id"] = buf;
        d["ts"] = "1";
        d["p"] = "0";
        d["et"] = "800,806,86dd";
        d["n"] = "mctest";
        for (const auto& e : extra) d[e.first] = e.second;
        EXPECT_EQ(n->installConfiguration(d, false), 2);
        return n;
    }
    // A network id whose controller is identity i.
    static uint64_t networkOf(unsigned i, uint64_t low = 1) { return (addressOf(i).toInt() << 24) | low; }

    Host host_;
    std::unique_ptr<NodeEngine> engine_;
    uint64_t now_ = T0;
};

}  // namespace mctest
}  // namespace kv

#endif
