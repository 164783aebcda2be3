#include <gtest/gtest.h>

#include <cstring>

#include "core/MacAddress.hpp"
#include "engine/HelloGate.hpp"
#include "tests/engine/NodeEngineTestHost.hpp"
#include "tests/support/HelloForge.hpp"
#include "vnet/Network.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace {

using namespace enginetest;

CounterRecord countersOf(FakeHost& h) {
    CounterRecord c;
    std::memset(&c, 0xff, sizeof(c));  // every field must be written
    h.engine->queryCounters(&c);
    return c;
}

PeerRecord peerRecord(FakeHost& h, Address a) {
    PeerList* l = h.engine->queryPeers();
    PeerRecord r = PeerRecord();
    for (uint64_t i = 0; i < l->peerCount; ++i)
        if (l->peers[i].address == a.toInt()) r = l->peers[i];
    NodeEngine::freeQueryResult(l);
    return r;
}

NetworkRecord networkRecord(FakeHost& h, uint64_t nwid) {
    NetworkRecord* r = h.engine->queryNetwork(nwid);
    NetworkRecord copy = *r;
    NodeEngine::freeQueryResult(r);
    return copy;
}

// O is the only root; H and T are leaves of a public network with no path
// to each other, so H's frame to T goes through O. Each counter that the
// trip should move moves by what went, and only that.
TEST(EngineCountersTest, AFrameThroughARelayMovesEveryCounterOnItsWay) {
    Fabric fabric;
    const InetAddress atO = ip("10.0.0.1", 9993), atH = ip("10.0.0.2", 9993), atT = ip("10.0.0.3", 9993);
    const std::string world = worldBytes(makeWorld(9, 1000, {{identity(1), atO}}, identity(1)));
    FakeHost& O = fabric.add(identity(1), atO, world);
    FakeHost& H = fabric.add(identity(2), atH, world);
    FakeHost& T = fabric.add(identity(3), atT, world);
    const uint64_t nwid = (identity(1).address().toInt() << 24) | 1;
    for (FakeHost* h : {&H, &T}) {
        ASSERT_EQ(h->engine->joinNetwork(nwid), ResultCode::OK);
        Dictionary d(publicConfigText(nwid, h->ctx().identity.address(), "counted"));
        d["et"] = "0";  // every EtherType
        ASSERT_EQ(h->engine->network(nwid)->installConfiguration(d, false), 2);
    }
    fabric.runTasks(T0);
    fabric.pump();
    const Address h = H.ctx().identity.address(), t = T.ctx().identity.address();

    const CounterRecord before = countersOf(O);
    const PeerRecord hSeesTBefore = peerRecord(H, t);
    uint8_t payload[100];
    // Bytes that do not compress, so the wire carries at least the payload.
    for (unsigned i = 0; i < sizeof(payload); ++i) payload[i] = uint8_t((i * 2654435761u) >> 13);
    const uint64_t hMac = MacAddress::forNode(h.toInt(), nwid).toInt();
    const uint64_t tMac = MacAddress::forNode(t.toInt(), nwid).toInt();
    // The first try may wait for T's identity; the pump brings it.
    for (int attempt = 0; attempt < 3 && T.frames.empty(); ++attempt) {
        ASSERT_EQ(H.engine->processLocalFrame(fabric.now, nwid, hMac, tMac, 0x0800, 0, payload, sizeof(payload)),
                  ResultCode::OK);
        fabric.pump();
    }
    ASSERT_EQ(T.frames.size(), 1u);

    const NetworkRecord sent = networkRecord(H, nwid);
    EXPECT_GE(sent.framesOut, 1u);
    EXPECT_EQ(sent.bytesOut, sent.framesOut * sizeof(payload));
    const NetworkRecord got = networkRecord(T, nwid);
    EXPECT_EQ(got.framesIn, 1u);
    EXPECT_EQ(got.bytesIn, sizeof(payload));
    EXPECT_EQ(got.framesOut, 0u);

    const PeerRecord hSeesT = peerRecord(H, t);
    EXPECT_GT(hSeesT.packetsOut, hSeesTBefore.packetsOut);
    EXPECT_GT(hSeesT.bytesOut, hSeesTBefore.bytesOut + sizeof(payload));
    const PeerRecord tSeesH = peerRecord(T, h);
    EXPECT_GE(tSeesH.packetsIn, 1u);
    EXPECT_GT(tSeesH.bytesIn, sizeof(payload));

    const CounterRecord after = countersOf(O);
    EXPECT_GT(after.relayedPackets, before.relayedPackets);
    for (int r = 0; r < ENGINE_DROP_REASON_COUNT; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(after.drops[r], before.drops[r]);
    }

    // A packet from H that does not open with H's key: a bad MAC at T,
    // and no packet counted for H.
    Packet forged(7, t, h, OP_NOP);
    uint8_t wrongKey[32] = {1};
    forged.seal(wrongKey, false);
    const uint64_t tBadMacs = countersOf(T).drops[DROP_BAD_MAC];
    const uint64_t fromH = peerRecord(T, h).packetsIn;
    T.engine->processWirePacket(fabric.now, atT, atH, forged.data(), forged.size());
    EXPECT_EQ(countersOf(T).drops[DROP_BAD_MAC], tBadMacs + 1);
    EXPECT_EQ(peerRecord(T, h).packetsIn, fromH);
}

// The frame of a peer the private network does not admit is dropped and
// counted as such; the network's frame counters stay still.
TEST(EngineCountersTest, AFrameFromANonMemberIsCountedAsSuch) {
    Fabric fabric;
    const InetAddress atO = ip("10.0.1.1", 9993), atH = ip("10.0.1.2", 9993);
    const std::string world = worldBytes(makeWorld(9, 1000, {{identity(1), atO}}, identity(1)));
    fabric.add(identity(1), atO, world);
    FakeHost& H = fabric.add(identity(2), atH, world);
    fabric.runTasks(T0);
    fabric.pump();
    // H has joined a private network and holds a configuration; O never
    // had a certificate, so its frames are not admitted.
    const uint64_t nwid = (identity(1).address().toInt() << 24) | 2;
    ASSERT_EQ(H.engine->joinNetwork(nwid), ResultCode::OK);
    std::string text = publicConfigText(nwid, H.ctx().identity.address(), "private");
    Dictionary d(text);
    d["p"] = "1";
    d["et"] = "0";
    H.engine->network(nwid)->installConfiguration(d, false);
    const Address o = identity(1).address();
    uint8_t key[32];
    sharedKey(identity(1), H.ctx().identity, key);
    Packet frame(8, H.ctx().identity.address(), o, OP_FRAME);
    frame.append(nwid);
    frame.append(uint16_t(0x0800));
    const uint8_t payload[20] = {};
    frame.append(payload, sizeof(payload));
    frame.seal(key, true);
    const uint64_t drops = countersOf(H).drops[DROP_NOT_MEMBER];
    H.engine->processWirePacket(fabric.now, atH, atO, frame.data(), frame.size());
    EXPECT_EQ(countersOf(H).drops[DROP_NOT_MEMBER], drops + 1);
    EXPECT_EQ(networkRecord(H, nwid).framesIn, 0u);
    EXPECT_TRUE(H.frames.empty());
}

// A packet from a sender whose identity never arrives, and a frame for a
// member no one can find, wait their time in the router's queues; what is
// still waiting then is dropped and counted by what it waited for.
TEST(EngineCountersTest, WhatWaitsPastItsTimeoutIsCountedByWhatItWaitedFor) {
    Fabric fabric;
    // The root is in the World but never answers: nothing is learned.
    const InetAddress atO = ip("10.0.2.1", 9993), atH = ip("10.0.2.2", 9993);
    const std::string world = worldBytes(makeWorld(9, 1000, {{identity(1), atO}}, identity(1)));
    FakeHost& H = fabric.add(identity(2), atH, world);
    const uint64_t nwid = (identity(1).address().toInt() << 24) | 3;
    ASSERT_EQ(H.engine->joinNetwork(nwid), ResultCode::OK);
    Dictionary d(publicConfigText(nwid, H.ctx().identity.address(), "lonely"));
    d["et"] = "0";
    ASSERT_EQ(H.engine->network(nwid)->installConfiguration(d, false), 2);
    fabric.runTasks(T0);

    const Address stranger = identity(4).address();
    Packet fromStranger(9, H.ctx().identity.address(), stranger, OP_NOP);
    uint8_t key[32];
    sharedKey(identity(4), H.ctx().identity, key);
    fromStranger.seal(key, true);
    H.engine->processWirePacket(fabric.now, atH, ip("10.0.2.4", 9993), fromStranger.data(), fromStranger.size());
    const uint8_t payload[64] = {1};
    const uint64_t from = MacAddress::forNode(H.ctx().identity.address().toInt(), nwid).toInt();
    const uint64_t to = MacAddress::forNode(identity(5).address().toInt(), nwid).toInt();
    ASSERT_EQ(H.engine->processLocalFrame(fabric.now, nwid, from, to, 0x0800, 0, payload, sizeof(payload)),
              ResultCode::OK);

    const CounterRecord waiting = countersOf(H);
    EXPECT_EQ(waiting.drops[DROP_UNKNOWN_PEER], 0u);
    EXPECT_EQ(waiting.drops[DROP_NO_PATH], 0u);
    fabric.runTasks(T0 + 4000 + 1000);
    fabric.runTasks(T0 + 4000 + 2000);
    const CounterRecord expired = countersOf(H);
    EXPECT_EQ(expired.drops[DROP_UNKNOWN_PEER], 1u);
    // The frame, and the configuration request the join sent to the
    // silent root.
    EXPECT_EQ(expired.drops[DROP_NO_PATH], 2u);
    EXPECT_EQ(expired.drops[DROP_BAD_MAC], 0u);
    EXPECT_EQ(networkRecord(H, nwid).framesOut, 1u);
}

// Forged HELLOs from one source: each within its budget costs a
// validation, each past it is refused and dropped as rate-limited; a
// forgery seen to fail before is refused without a validation and is no
// rate-limit drop.
TEST(EngineCountersTest, HelloValidationsAreCountedAsSpentOrRefused) {
    Fabric fabric;
    const InetAddress atE = ip("10.0.3.1", 9993), flooder = ip("198.51.100.9", 5000);
    FakeHost& E = fabric.add(identity(6), atE);
    const unsigned burst = HelloGateLimits().sourceBurst;
    auto deliver = [&](const Identity& from) {
        const Packet p = testsupport::helloPacket(from, E.ctx().identity);
        E.engine->processWirePacket(fabric.now, atE, flooder, p.data(), p.size());
    };
    const Identity first = testsupport::forgedIdentity(0x0300000000ULL);
    deliver(first);
    for (unsigned i = 1; i < burst + 3; ++i) deliver(testsupport::forgedIdentity(0x0300000000ULL + i));
    CounterRecord c = countersOf(E);
    EXPECT_EQ(c.helloValidationsSpent, burst);
    EXPECT_EQ(c.helloValidationsRefused, 3u);
    EXPECT_EQ(c.drops[DROP_HELLO_RATE_LIMITED], 3u);
    deliver(first);
    c = countersOf(E);
    EXPECT_EQ(c.helloValidationsSpent, burst);
    EXPECT_EQ(c.helloValidationsRefused, 4u);
    EXPECT_EQ(c.drops[DROP_HELLO_RATE_LIMITED], 3u);
}

}  // namespace
}  // namespace kv
