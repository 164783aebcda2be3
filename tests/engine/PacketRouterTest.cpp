/*
 * Runs the routers of several simulated nodes against hand-made datagrams and checks what they
 * send in answer. A test seals a packet with the key of two identities and passes it straight to
 * one node. It then reads that node's list of sent datagrams, or pumps the fabric so that the
 * nodes exchange traffic by themselves. Taking the sent list empties it, so a test must read the
 * list without taking it when a later pump still has to carry its contents. Time stands still
 * unless a test moves it, which lets the limits be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include "engine/PacketRouter.hpp"
#include "tests/engine/NodeEngineTestHost.hpp"
#include "vnet/Network.hpp"

namespace kv {
namespace {

using namespace enginetest;

// A sealed packet from one identity to another, as the sender would build it.
Packet sealedPacket(const Identity& from, const Identity& to, Opcode op, unsigned payloadBytes, uint64_t id = 0x1234) {
    Packet p(id, to.address(), from.address(), op);
    // The factor 13 is odd, so the pattern (1, 14, 27, ...) repeats only after 256 bytes, and
    // neighbouring stretches of a long payload differ.
    for (unsigned i = 0; i < payloadBytes; ++i) p.append(uint8_t(i * 13 + 1));
    p.markFragmentedIfLong();
    uint8_t key[32];
    sharedKey(from, to, key);
    p.seal(key, true);
    return p;
}

// Opcode of a datagram unsealed with the key of the pair, or -1.
int opcodeOf(const Datagram& d, const Identity& a, const Identity& b) {
    // The length test comes first because byte 13 may only be read once the datagram is known to
    // hold a header. A fragment has no opcode to report, so it gives -1 as well.
    if (d.data.size() < PACKET_MIN_LENGTH || d.data[13] == FRAGMENT_INDICATOR) return -1;
    // Unsealing works on this copy, so the datagram keeps its bytes and the same list can be
    // searched again for another pair or opcode.
    Packet p(d.data.data(), unsigned(d.data.size()));
    uint8_t key[32];
    // The agreement gives both sides the same key, so a may be the sender or the receiver, but a
    // must hold its private key.
    if (!a.agree(b, key, 32) || !p.unseal(key)) return -1;
    return p.opcode();
}

size_t countOpcode(const std::vector<Datagram>& sent, const InetAddress& to, const Identity& a, const Identity& b,
                   Opcode op) {
    // A datagram counts only if it went to this address and opens with this pair's key. Traffic
    // relayed for another pair fails to unseal, yields -1 and is passed over.
    size_t n = 0;
    for (const Datagram& d : sent)
        if (d.remote == to && opcodeOf(d, a, b) == op) ++n;
    return n;
}

// Root R (identity 1), nodes A (0) and B (2), all with a World naming R;
// after SetUp each knows R and R knows both, each with a direct path.
class RouterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string world = worldBytes(makeWorld(9, 1000, {{identity(1), atR}}, identity(1)));
        R = &fabric.add(identity(1), atR, world);
        A = &fabric.add(identity(0), atA, world);
        B = &fabric.add(identity(2), atB, world);
        // The tasks make the nodes speak first, and the pump then carries that traffic and the
        // answers until the nodes know each other.
        fabric.runTasks(T0);
        fabric.pump();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a network
        // where the root has not learned both nodes.
        ASSERT_TRUE(R->dir().getPeer(idA().address().toInt()));
        ASSERT_TRUE(R->dir().getPeer(idB().address().toInt()));
        // The greeting traffic is thrown away here, so the counts in a test cover only what that
        // test causes.
        for (auto& h : fabric.hosts) h->takeSent();
    }
    const Identity& idA() { return identity(0); }
    const Identity& idR() { return identity(1); }
    const Identity& idB() { return identity(2); }
    // Goes around the fabric: the bytes enter the engine at once, at the fabric's current time.
    // The from address is merely claimed, so it may be one where no host exists.
    void deliver(FakeHost& to, const InetAddress& from, const void* data, unsigned len) {
        to.engine->processWirePacket(fabric.now, to.address, from, data, len);
    }
    void deliver(FakeHost& to, const InetAddress& from, const Buffer<PACKET_MAX_LENGTH>& b) {
        deliver(to, from, b.data(), b.size());
    }

    const InetAddress atR = ip("10.0.0.1", 9993);
    const InetAddress atA = ip("10.0.0.2", 9993);
    const InetAddress atB = ip("10.0.0.3", 9993);
    Fabric fabric;
    // These point to hosts held by the fabric. They stay usable when a test adds a fourth host.
    FakeHost* R = nullptr;
    FakeHost* A = nullptr;
    FakeHost* B = nullptr;
};

// A packet that arrives with 0 to 2 hops is sent on with one more, and one that arrives with 3 is
// dropped. Heads and fragments keep the count in different bytes, so both kinds are tried.
TEST_F(RouterFixture, RelaysPacketsAndFragmentsUpToTheHopLimit) {
    struct Row {
        const char* label;
        bool fragment;
        unsigned hops;
        bool relayed;
    } rows[] = {
        {"packet, 0 hops", false, 0, true},  {"packet, 2 hops", false, 2, true},
        {"packet, 3 hops", false, 3, false}, {"fragment, 0 hops", true, 0, true},
        {"fragment, 2 hops", true, 2, true}, {"fragment, 3 hops", true, 3, false},
    };
    uint64_t id = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // With its 28-byte header the packet has 2028 bytes, which makes a head of 1444 and one
        // fragment, so fragment 1 exists for the fragment rows.
        Packet p = sealedPacket(idA(), idB(), OP_ECHO, 2000, ++id);
        std::vector<uint8_t> bytes;
        if (row.fragment) {
            Packet::Fragment f = p.fragment(1);
            f[15] = uint8_t(row.hops);
            bytes.assign(f.data(), f.data() + f.size());
        } else {
            Packet head(p.data(), p.headLength());
            // The count shares its byte with other flags, so only the hop bits are replaced. It is
            // changed after sealing, and the root has to relay without being able to open the
            // packet.
            head[PACKET_IDX_FLAGS] = uint8_t((head[PACKET_IDX_FLAGS] & ~PACKET_FLAGS_HOPS_MASK) | row.hops);
            bytes.assign(head.data(), head.data() + head.size());
        }
        deliver(*R, atA, bytes.data(), unsigned(bytes.size()));
        const auto sent = R->takeSent();
        const Datagram* out = nullptr;
        // The root may also send introductions for the pair, so the relayed copy is picked out by
        // its length and by the packet id in the first 8 bytes.
        for (const Datagram& d : sent)
            if (d.data.size() == bytes.size() && std::memcmp(d.data.data(), bytes.data(), 8) == 0) out = &d;
        if (!row.relayed) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->remote, atB);
        const unsigned hopsByte = row.fragment ? 15 : PACKET_IDX_FLAGS;
        // A packet that came with 2 hops must leave with 3, the count at which the next relay
        // would drop it.
        EXPECT_EQ(out->data[hopsByte] & 7u, row.hops + 1);
        // Only the hop count changed.
        std::vector<uint8_t> expect = bytes;
        expect[hopsByte] = out->data[hopsByte];
        EXPECT_EQ(out->data, expect);
    }
}

// The first packet would otherwise be relayed to B and the second answered as an echo, so the
// empty list shows that the source is checked on both routes.
TEST_F(RouterFixture, DropsPacketsWhoseSourceIsThisNode) {
    Packet own = sealedPacket(idR(), idB(), OP_NOP, 0);
    deliver(*R, atA, own);
    Packet toSelf = sealedPacket(idR(), idR(), OP_ECHO, 10);
    deliver(*R, atA, toSelf);
    EXPECT_TRUE(R->takeSent().empty());
}

TEST_F(RouterFixture, IntroducesAPairOncePerThirtySeconds) {
    // Returns everything the root sent for one relayed packet, which covers the relayed copy as
    // well as any introductions.
    auto relayOnce = [&](uint64_t id) {
        Packet p = sealedPacket(idA(), idB(), OP_NOP, 0, id);
        deliver(*R, atA, p);
        return R->takeSent();
    };
    fabric.now = T0 + 1000;
    auto sent = relayOnce(1);
    EXPECT_EQ(countOpcode(sent, atA, idR(), idA(), OP_INTRODUCE), 1u);
    EXPECT_EQ(countOpcode(sent, atB, idR(), idB(), OP_INTRODUCE), 1u);

    // The introduction to A names B at B's address.
    for (const Datagram& d : sent) {
        if (d.remote != atA || opcodeOf(d, idR(), idA()) != OP_INTRODUCE) continue;
        Packet p(d.data.data(), unsigned(d.data.size()));
        uint8_t key[32];
        sharedKey(idR(), idA(), key);
        ASSERT_TRUE(p.unseal(key));
        // The payload starts at 28. The address takes bytes 29 to 33, the port 34 and 35, the
        // address length 36, and the four IPv4 bytes follow from 37.
        EXPECT_EQ(Address::fromBuffer(p, 29), idB().address());
        EXPECT_EQ(p.at<uint16_t>(34), 9993u);
        EXPECT_EQ(p[36], 4u);
        EXPECT_EQ(InetAddress(p.field(37, 4), 4, 9993), atB);
    }

    // One millisecond short of the interval nothing is sent, and one millisecond later both
    // introductions go out again. The relay that was too early therefore did not restart the
    // interval.
    fabric.now = T0 + 1000 + 29999;
    sent = relayOnce(2);
    EXPECT_EQ(countOpcode(sent, atA, idR(), idA(), OP_INTRODUCE), 0u);
    fabric.now = T0 + 1000 + 30000;
    sent = relayOnce(3);
    EXPECT_EQ(countOpcode(sent, atA, idR(), idA(), OP_INTRODUCE), 1u);
    EXPECT_EQ(countOpcode(sent, atB, idR(), idB(), OP_INTRODUCE), 1u);
}

TEST_F(RouterFixture, IntroductionStartsContactWithHellos) {
    // Both identities are in place beforehand, so neither node has to ask for the other's before
    // contact can start.
    A->dir().insertPeer(RefPtr<Peer>(new Peer(A->ctx().identity, publicOf(idB()))));
    B->dir().insertPeer(RefPtr<Peer>(new Peer(B->ctx().identity, publicOf(idA()))));
    fabric.now = T0 + 1000;
    Packet p = sealedPacket(idA(), idB(), OP_NOP, 0, 7);
    deliver(*R, atA, p);
    // Only traffic with the root gets through: A and B cannot reach each
    // other, so B keeps trying.
    bool helloTtl2 = false;
    // The callback sees a datagram before its fate is decided, so B's HELLO with TTL 2 is noted
    // although the returned false then keeps it from reaching A.
    fabric.pump([&](FakeHost& from, FakeHost& to, const Datagram& d) {
        if (&from == B && d.remote == atA && d.ttl == 2) helloTtl2 = true;
        return &from == R || &to == R;
    });
    EXPECT_TRUE(helloTtl2);
    EXPECT_EQ(B->ctx().router->contactCount(), 1u);

    // The schedule: +1 s the same address, then ports +1, +2, +3, removal at 5 s.
    std::vector<unsigned> ports;
    // Six steps yield four HELLOs: the contact is dropped at 5 s, and the step at 6 s shows that
    // nothing follows. The host clock is moved together with the time given to runTimers, so that
    // both agree.
    for (uint64_t t = 1000; t <= 6000; t += 1000) {
        B->setNow(fabric.now + t);
        B->ctx().router->runTimers(fabric.now + t);
        for (const Datagram& d : B->takeSent())
            if (d.remote.ipsEqual(atA)) ports.push_back(d.remote.port());
    }
    EXPECT_EQ(ports, (std::vector<unsigned>{9993, 9994, 9995, 9996}));
    EXPECT_EQ(B->ctx().router->contactCount(), 0u);
}

// B knows A's identity here, so a completed echo is answered at once instead of waiting for a
// lookup. One OP_OK to A is thus the sign that a packet was put together and passed its MAC.
class ReassemblyTest : public RouterFixture {
protected:
    void SetUp() override {
        RouterFixture::SetUp();
        B->dir().insertPeer(RefPtr<Peer>(new Peer(B->ctx().identity, publicOf(idA()))));
    }
    // Pieces of a sealed OP_ECHO from A to B: [0] head, [n] fragment n.
    std::vector<std::vector<uint8_t>> pieces(unsigned payload, uint64_t id) {
        Packet p = sealedPacket(idA(), idB(), OP_ECHO, payload, id);
        std::vector<std::vector<uint8_t>> out;
        out.emplace_back(p.data(), p.data() + p.headLength());
        // The piece count includes the head, so the fragments are numbered from 1 to one below it.
        for (unsigned n = 1; n < p.pieceCount(); ++n) {
            Packet::Fragment f = p.fragment(n);
            out.emplace_back(f.data(), f.data() + f.size());
        }
        return out;
    }
    // Empties B's sent list, so the result covers only the replies since the last call.
    size_t echoRepliesToA() { return countOpcode(B->takeSent(), atA, idB(), idA(), OP_OK); }
};

TEST_F(ReassemblyTest, CompletesOnTheLastPieceInAnyOrder) {
    struct Row {
        const char* label;
        std::vector<unsigned> order;
        size_t completesAfter;  // index into order; order.size() = never
    } rows[] = {
        {"head first", {0, 1, 2}, 2},
        {"head last", {1, 2, 0}, 2},
        {"head, then 2, then 1", {0, 2, 1}, 2},
        {"duplicate fragment ignored", {1, 1, 0, 2}, 3},
        {"duplicate head ignored", {0, 0, 2, 1}, 3},
        {"missing fragment", {0, 2}, 2},
    };
    uint64_t id = 500;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // 3028 bytes split into 1444, 1428 and 156. Each row has its own packet id, so the record
        // left by the row with the missing piece cannot help a later row.
        const auto ps = pieces(3000, ++id);
        ASSERT_EQ(ps.size(), 3u);
        for (size_t i = 0; i < row.order.size(); ++i) {
            deliver(*B, atA, ps[row.order[i]].data(), unsigned(ps[row.order[i]].size()));
            EXPECT_EQ(echoRepliesToA(), i == row.completesAfter ? 1u : 0u) << "after piece " << i;
        }
    }
}

TEST_F(ReassemblyTest, RejectsPacketsOfFivePiecesAndBadFragmentNumbers) {
    // 5776 bytes are 48 more than the 5728 that a head and three fragments can hold, hence a fifth
    // piece.
    const auto five = pieces(5748, 900);
    ASSERT_EQ(five.size(), 5u);
    for (const auto& p : five) deliver(*B, atA, p.data(), unsigned(p.size()));
    EXPECT_EQ(echoRepliesToA(), 0u);

    struct Row {
        const char* label;
        unsigned number, total;
    } rows[] = {{"number 0", 0, 3}, {"number 4", 4, 4}, {"total 1", 1, 1}, {"total 5", 1, 5}};
    // Lets anything left from the five pieces expire, so the zero counts below show that the bad
    // fragments opened no record.
    B->ctx().router->runTimers(fabric.now + 501);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto f = pieces(3000, 950 + row.number * 10 + row.total)[1];
        // The total sits in the high four bits and the number in the low four, so fragment 1 of 5
        // is 0x51. A usable number lies between 1 and total - 1, and a usable total between 2 and
        // 4.
        f[14] = uint8_t(row.total << 4 | row.number);
        deliver(*B, atA, f.data(), unsigned(f.size()));
        EXPECT_EQ(B->ctx().router->reassemblyCount(), 0u);
    }
}

TEST_F(ReassemblyTest, IncompleteRecordsExpireAfterHalfASecond) {
    // Fragments 1 and 2 both announcing two pieces: never complete.
    auto ps = pieces(3000, 42);
    ps[1][14] = uint8_t(2 << 4 | 1);
    ps[2][14] = uint8_t(2 << 4 | 2);
    deliver(*B, atA, ps[1].data(), unsigned(ps[1].size()));
    deliver(*B, atA, ps[2].data(), unsigned(ps[2].size()));
    EXPECT_EQ(echoRepliesToA(), 0u);
    EXPECT_EQ(B->ctx().router->reassemblyCount(), 1u);
    // A record of exactly 500 ms is kept, and one of 501 ms is dropped.
    B->ctx().router->runTimers(fabric.now + 500);
    EXPECT_EQ(B->ctx().router->reassemblyCount(), 1u);
    B->ctx().router->runTimers(fabric.now + 501);
    EXPECT_EQ(B->ctx().router->reassemblyCount(), 0u);
}

TEST_F(ReassemblyTest, ManyStrayFragmentsStayWithinTheTableBound) {
    // Each stray has its own id and so asks for its own record. The clock does not move, so expiry
    // by age cannot make room for the whole packet sent afterwards.
    for (unsigned i = 0; i < ROUTER_MAX_REASSEMBLY + 50; ++i) {
        auto f = pieces(1500, 10000 + i)[1];
        deliver(*B, atA, f.data(), unsigned(f.size()));
    }
    EXPECT_EQ(B->ctx().router->reassemblyCount(), ROUTER_MAX_REASSEMBLY);
    // A whole packet still gets through.
    const auto ps = pieces(3000, 77);
    for (const auto& p : ps) deliver(*B, atA, p.data(), unsigned(p.size()));
    EXPECT_EQ(echoRepliesToA(), 1u);
}

TEST_F(RouterFixture, PacketFromUnknownSenderIsDecodedOnceItsIdentityArrives) {
    const Identity& idC = identity(3);
    // Only the root is told about C, so B has to ask it. Without this line the query would find no
    // answer and the echo would stay queued.
    R->dir().insertPeer(RefPtr<Peer>(new Peer(R->ctx().identity, publicOf(idC))));
    const InetAddress atC = ip("10.0.0.9", 9993);  // not on the fabric
    Packet echo = sealedPacket(idC, idB(), OP_ECHO, 20);
    deliver(*B, atC, echo);
    EXPECT_EQ(B->ctx().router->receiveQueueSize(), 1u);
    EXPECT_EQ(B->ctx().router->pendingQueryCount(), 1u);
    // Reads the list in place. Taking it would remove the query before the pump could carry it to
    // the root.
    EXPECT_EQ(countOpcode(B->sent, atR, idB(), idR(), OP_WHOIS), 1u);

    fabric.pump();
    EXPECT_EQ(B->ctx().router->receiveQueueSize(), 0u);
    EXPECT_EQ(B->ctx().router->pendingQueryCount(), 0u);
    ASSERT_TRUE(B->dir().getPeer(idC.address().toInt()));
    // No host lives at C's address, so the fabric puts the reply in its list of lost datagrams.
    EXPECT_EQ(countOpcode(fabric.lost, atC, idB(), idC, OP_OK), 1u) << "the echo was answered the way it came";
}

TEST_F(RouterFixture, QueuedSendGoesOutWhenTheIdentityArrives) {
    Packet nop(77, idB().address(), idA().address(), OP_NOP);
    // A has no identity for B and so no key to seal with, which is why the packet waits in the
    // queue. No timer runs in this test, so the arriving answer itself must release it.
    A->ctx().router->sendPacket(nop, true, 0);
    EXPECT_EQ(A->ctx().router->sendQueueSize(), 1u);
    fabric.pump();
    EXPECT_EQ(A->ctx().router->sendQueueSize(), 0u);
    // It went through the root to B, which then learned A too.
    EXPECT_TRUE(B->dir().getPeer(idA().address().toInt()));
}

// A node that has sent its first HELLOs but heard no root yet: what it
// queues meanwhile (a packet for B, whose identity it must ask a root for)
// goes as soon as the root's answer gives it a path, with no timer run.
TEST_F(RouterFixture, WhatWaitsForTheFirstRootPathGoesWhenItArrives) {
    const Identity& idD = identity(4);
    const InetAddress atD = ip("10.0.0.4", 9993);
    FakeHost& D = fabric.add(idD, atD, worldBytes(makeWorld(9, 1000, {{idR(), atR}}, idR())));
    D.engine->runBackgroundTasks(fabric.now, nullptr);  // the HELLO to R leaves
    Packet nop(78, idB().address(), idD.address(), OP_NOP);
    D.ctx().router->sendPacket(nop, true, 0);
    EXPECT_EQ(D.ctx().router->sendQueueSize(), 1u);
    // The sent list still holds the HELLO that the pump must deliver, so it is only searched here
    // and not emptied.
    EXPECT_EQ(countOpcode(D.sent, atR, idD, idR(), OP_WHOIS), 0u) << "no root to ask yet";

    fabric.pump();
    EXPECT_TRUE(D.dir().getPeer(idB().address().toInt())) << "asked once R answered";
    EXPECT_EQ(D.ctx().router->sendQueueSize(), 0u);
    EXPECT_EQ(D.ctx().router->pendingQueryCount(), 0u);
    EXPECT_TRUE(B->dir().getPeer(idD.address().toInt())) << "the packet reached B through R";
}

// A record that cannot go yet (its network has no configuration here) is
// retried at the router's interval, not only at the next ping pass.
TEST_F(RouterFixture, TimerStepComesBackForQueuedSends) {
    Packet nop(79, idR().address(), idA().address(), OP_NOP);
    // The root's identity and path are already known, so the network id is all that can hold this
    // packet back.
    A->ctx().router->sendPacket(nop, true, 0x8056c2e21c000001ULL);
    ASSERT_EQ(A->ctx().router->sendQueueSize(), 1u);
    A->setNow(T0 + 10);
    // The returned value is the wait until the next run. With a record still queued it may not
    // exceed the retry interval.
    EXPECT_LE(A->ctx().router->runTimers(T0 + 10), ROUTER_RETRY_INTERVAL_MS);
    EXPECT_EQ(A->ctx().router->sendQueueSize(), 1u);
}

TEST_F(RouterFixture, UnknownAddressIsAskedFourTimesThenForgotten) {
    const Address nobody(0x0102030405ULL);
    auto whoisToR = [&] { return countOpcode(A->takeSent(), atR, idA(), idR(), OP_WHOIS); };
    A->setNow(T0 + 10);
    A->ctx().router->queryIdentity(nobody);
    EXPECT_EQ(whoisToR(), 1u);
    A->setNow(T0 + 15);
    A->ctx().router->queryIdentity(nobody);
    EXPECT_EQ(whoisToR(), 0u) << "asked 5 ms ago";

    size_t retries = 0;
    // The first question went out at T0 + 10. Five timer steps a second apart follow but bring
    // only three more, which makes four, and then the query is gone.
    for (uint64_t t = T0 + 1010; t <= T0 + 5010; t += 1000) {
        A->setNow(t);
        A->ctx().router->runTimers(t);
        retries += whoisToR();
    }
    EXPECT_EQ(retries, 3u);
    EXPECT_EQ(A->ctx().router->pendingQueryCount(), 0u);
}

TEST_F(RouterFixture, BeaconsAreAnsweredOncePerSpacing) {
    B->dir().insertPeer(RefPtr<Peer>(new Peer(B->ctx().identity, publicOf(idA()))));
    auto beacon = [&](const Identity& announcer, uint64_t t) {
        // A beacon is 8 bytes followed by the 5 address bytes of the node that announces itself.
        uint8_t b[13] = {0};
        announcer.address().copyTo(b + 8);
        fabric.now = t;
        deliver(*B, ip("10.0.0.50", 9993), b, sizeof(b));
        return B->takeSent();
    };
    auto sent = beacon(idA(), T0 + 10000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data.size(), 28u);
    EXPECT_EQ(sent[0].remote, ip("10.0.0.50", 9993));
    EXPECT_EQ(opcodeOf(sent[0], idB(), idA()), OP_NOP);
    EXPECT_EQ((sent[0].data[PACKET_IDX_FLAGS] >> 3) & 7, SUITE_AUTHENTICATED);
    // The root is known to B, yet its beacon goes unanswered, so the spacing holds across peers
    // and not for each one.
    EXPECT_TRUE(beacon(idR(), T0 + 12000).empty()) << "2 s later, another peer";
    EXPECT_TRUE(beacon(idB(), T0 + 13000).empty()) << "this node's own address";
    EXPECT_TRUE(beacon(identity(5), T0 + 14000).empty()) << "unknown node";
    // The clock steps back to 2,500 ms after the only answered beacon. The refused ones at 12,000
    // and later did not restart the spacing, or this one would be refused too.
    EXPECT_EQ(beacon(idR(), T0 + 12500).size(), 1u);
}

TEST_F(RouterFixture, LongPacketsLeaveAsHeadAndFragments) {
    Packet p(5, idR().address(), idA().address(), OP_ECHO);
    // The header counts towards the 3000 bytes, which split into a head of 1444 and fragments
    // carrying 1428 and 128, each behind a 16-byte fragment header.
    for (unsigned i = 0; i < 3000 - 28; ++i) p.append(uint8_t(i));
    A->ctx().router->sendPacket(p, true, 0);
    const auto sent = A->takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].data.size(), 1444u);
    EXPECT_EQ(sent[1].data.size(), 16u + 1428u);
    EXPECT_EQ(sent[2].data.size(), 16u + 128u);
    EXPECT_EQ(sent[1].data[14], (3u << 4) | 1u);
    EXPECT_EQ(sent[2].data[14], (3u << 4) | 2u);
    // The root reassembles and answers the echo.
    fabric.pump();
    EXPECT_EQ(A->ctx().router->sendQueueSize(), 0u);
}

TEST_F(RouterFixture, SendQueueIsBoundedAndExpires) {
    for (unsigned i = 0; i < ROUTER_MAX_SEND_QUEUE + 10; ++i) {
        // Each packet has a different unknown destination, so none can leave and each one calls
        // for a query of its own. That fills both bounded tables at once.
        Packet nop(i, Address(0x0a0b0c0d00ULL + i), idA().address(), OP_NOP);
        A->ctx().router->sendPacket(nop, true, 0);
    }
    EXPECT_EQ(A->ctx().router->sendQueueSize(), ROUTER_MAX_SEND_QUEUE);
    EXPECT_LE(A->ctx().router->pendingQueryCount(), ROUTER_MAX_PENDING_QUERIES);
    // At an age of exactly 4,000 ms the records are kept, and one millisecond later all of them
    // are gone.
    A->setNow(T0 + 4000);
    A->ctx().router->runTimers(T0 + 4000);
    EXPECT_EQ(A->ctx().router->sendQueueSize(), ROUTER_MAX_SEND_QUEUE);
    A->setNow(T0 + 4001);
    A->ctx().router->runTimers(T0 + 4001);
    EXPECT_EQ(A->ctx().router->sendQueueSize(), 0u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(ReassemblyTest, PiecesWhoseCountMatchesButNotTheirNumbersDoNotComplete) {
    // Head, fragment 3 of 4 and fragment 1 claiming a total of 3: three
    // pieces for a total of three, yet piece 2 is missing.
    const auto ps = pieces(4300, 7100);
    // 4328 bytes make 1444, 1428, 1428 and a last piece of 28, so fragment 3 is the end of the
    // packet.
    ASSERT_EQ(ps.size(), 4u);
    std::vector<uint8_t> oneOfThree = ps[1];
    // Turns 0x41 into 0x31: the same piece with a smaller total. Counting pieces alone would now
    // close the record, so the numbers that have arrived must be checked as well.
    oneOfThree[14] = uint8_t((3 << 4) | 1);
    deliver(*B, atA, ps[0].data(), unsigned(ps[0].size()));
    deliver(*B, atA, ps[3].data(), unsigned(ps[3].size()));
    deliver(*B, atA, oneOfThree.data(), unsigned(oneOfThree.size()));
    EXPECT_EQ(echoRepliesToA(), 0u);
    // The missing piece, with the total it belongs to, completes the packet;
    // a record closed early on the forged piece would have been dropped at
    // the MAC and this packet lost with it.
    deliver(*B, atA, ps[2].data(), unsigned(ps[2].size()));
    EXPECT_EQ(echoRepliesToA(), 1u);
}

}  // namespace
}  // namespace kv
