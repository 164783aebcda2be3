/*
 * Exercises a single peer object: what it learns from received packets, what it sends by itself,
 * and which certificates and times it keeps. A test host supplies the clock and records outgoing
 * datagrams, which the fixture opens with the key of the far side. Tests usually teach the peer
 * some paths, overwrite the times in its slots to reach an exact age, and then call the method in
 * question. The slots are shared state under the path lock: sorting and choosing a path are called
 * with the lock held, while keep-alive, pruning and announcing are called after it is released.
 */
#include "engine/Peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/CertificateOfMembership.hpp"
#include "engine/DefaultWorld.hpp"
#include "engine/RecursionGuard.hpp"
#include "engine/PeerTestHost.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace {

using namespace peertest;

// This node is identity 0; the peer under test is identity 1.
class PeerTest : public ::testing::Test {
protected:
    // Tests that walk through a table call this again for each row, so it must rebuild everything:
    // a fresh host, a peer without paths, and an empty list of sent datagrams.
    void SetUp() override {
        host.reset();
        host.start(identity(0));
        peer = RefPtr<Peer>(new Peer(host.ctx().identity, publicOf(identity(1))));
        host.takeSent();
    }

    // The peer's side of the shared key, to open what this node sent.
    std::unique_ptr<Packet> open(const Datagram& d) {
        // The roles are swapped: identity 1 is the side with the private key here. The agreement
        // is symmetric, so this key equals the one the tested peer seals with. A datagram that
        // does not unseal gives null.
        const Peer far(identity(1), publicOf(identity(0)));
        auto p = std::make_unique<Packet>(d.data.data(), unsigned(d.data.size()));
        if (!p->unseal(far.key())) return nullptr;
        return p;
    }
    void receive(uint64_t t, const InetAddress& remote, Opcode op, unsigned hops = 0,
                 const InetAddress& local = InetAddress()) {
        // noteReceived is not given a time, so the host clock has to be set first.
        host.setNow(t);
        peer->noteReceived(host.ctx(), local, remote, hops, op);
    }
    // Learns paths through direct OP_OKs at successive times.
    void learn(const std::vector<InetAddress>& remotes, uint64_t t) {
        // Each address is heard one millisecond after the one before, so the last in the list is
        // the newest. Whatever the peer sends meanwhile is discarded, so a test starts with an
        // empty list.
        for (const InetAddress& r : remotes) receive(t++, r, OP_OK);
        host.takeSent();
    }
    // The caller must hold the path lock and keep i below pathCount, because the pointer is used
    // unchecked.
    Path& slot(unsigned i) { return *peer->path(i); }

    TestHost host;
    RefPtr<Peer> peer;
};

// Either side must reach the same 32 bytes from its own private key and the other's public one,
// and another partner must give a different key. Without a private key nothing can be derived, so
// the constructor throws rather than leave a peer without a usable key.
TEST_F(PeerTest, BothSidesDeriveTheSameKeyAndAPublicOnlySelfIsRefused) {
    const Peer near(identity(0), publicOf(identity(1)));
    const Peer far(identity(1), publicOf(identity(0)));
    EXPECT_EQ(0, std::memcmp(near.key(), far.key(), 32));
    const Peer other(identity(0), publicOf(identity(2)));
    EXPECT_NE(0, std::memcmp(near.key(), other.key(), 32));
    try {
        Peer bad(publicOf(identity(0)), publicOf(identity(1)));
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("new peer identity key agreement failed", e.what());
    }
}

TEST_F(PeerTest, HelloCarriesTheLayoutSealedButNotEncrypted) {
    const InetAddress local = ip("10.0.0.1", 9993), remote = ip("198.51.100.7", 9993);
    host.setNow(T0 + 5);
    peer->sendHello(host.ctx(), local, remote, T0 + 5, 2);
    const auto sent = host.takeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(local, sent[0].local);
    EXPECT_EQ(remote, sent[0].remote);
    EXPECT_EQ(2u, sent[0].ttl);
    // A datagram that was sent is also entered in the recursion guard, which must then recognise
    // exactly these bytes.
    EXPECT_TRUE(host.ctx().recursionGuard->seen(sent[0].data.data(), unsigned(sent[0].data.size())));

    auto p = open(sent[0]);
    ASSERT_TRUE(p);
    // The identity inside stays readable, so a receiver that has never met this node can derive
    // the key from it and then check the MAC.
    EXPECT_EQ(unsigned(SUITE_AUTHENTICATED), p->cipherSuite());
    EXPECT_EQ(OP_HELLO, p->opcode());
    EXPECT_EQ(identity(1).address(), p->destination());
    EXPECT_EQ(identity(0).address(), p->source());
    EXPECT_EQ(5, (*p)[28]);
    EXPECT_EQ(1, (*p)[29]);
    EXPECT_EQ(1, (*p)[30]);
    EXPECT_EQ(0u, p->at<uint16_t>(31));
    EXPECT_EQ(T0 + 5, p->at<uint64_t>(33));
    Identity carried;
    // The fields follow each other without gaps: the timestamp at 33 takes 8 bytes, the identity
    // at 41 takes 71, and so the address starts at 112. The offsets after it depend on its length.
    EXPECT_EQ(71u, carried.deserialize(*p, 41));
    EXPECT_EQ(publicOf(identity(0)), carried);
    // Only the public half may travel in a HELLO, although the host's own identity holds both.
    EXPECT_FALSE(carried.hasPrivateKey());
    InetAddress to;
    const unsigned len = to.deserialize(*p, 112);
    EXPECT_EQ(remote, to);
    EXPECT_EQ(builtInWorld().id(), p->at<uint64_t>(112 + len));
    EXPECT_EQ(builtInWorld().timestamp(), p->at<uint64_t>(120 + len));
    EXPECT_EQ(128 + len, p->size());
    // A HELLO is not counted as a send on any path by itself.
    EXPECT_EQ(0u, peer->pathCount());
}

// An OK answers something this node sent, so it shows that the path works in both directions. A
// direct packet of another kind only draws a HELLO to its address, and the OK to that HELLO is
// what teaches the path. Relayed packets say nothing about a direct path.
TEST_F(PeerTest, PathsAreLearnedOnlyFromDirectOk) {
    const InetAddress a = ip("198.51.100.7", 9993);
    struct Row {
        const char* label;
        unsigned hops;
        Opcode op;
        unsigned paths;
        unsigned hellos;
    } rows[] = {
        {"relayed OK", 1, OP_OK, 0, 0},
        {"relayed frame", 2, OP_FRAME, 0, 0},
        {"direct frame, unknown path", 0, OP_FRAME, 0, 1},
        {"direct OK, unknown path", 0, OP_OK, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        receive(T0 + 100, a, r.op, r.hops);
        // The time of the last packet moves in each row, even when the packet was relayed and no
        // path is learned.
        EXPECT_EQ(T0 + 100, peer->lastReceiveTime());
        Mutex::Lock l(peer->pathLock());
        EXPECT_EQ(r.paths, peer->pathCount());
        const auto sent = host.takeSent();
        EXPECT_EQ(r.hellos, sent.size());
        if (r.hellos) {
            EXPECT_EQ(a, sent[0].remote);
            EXPECT_EQ(OP_HELLO, open(sent[0])->opcode());
        }
        if (r.paths) {
            EXPECT_EQ(a, slot(0).address);
            EXPECT_EQ(T0 + 100, slot(0).lastReceive);
            // Hearing from a path does not count as sending on it, so a new path starts with no
            // send time.
            EXPECT_EQ(0u, slot(0).lastSend);
            EXPECT_EQ(IP_SCOPE_GLOBAL, slot(0).addressScope);
        }
    }
}

TEST_F(PeerTest, UnknownPathHellosAreSpacedAndKnownPathsRefresh) {
    const InetAddress a = ip("198.51.100.7", 9993), b = ip("198.51.100.8", 9993);
    receive(T0, a, OP_FRAME);
    EXPECT_EQ(1u, host.takeSent().size());
    // This comes from another address than the first frame, yet the HELLO is held back: the 1,000
    // ms spacing belongs to the peer and not to the address.
    receive(T0 + 999, b, OP_FRAME);
    EXPECT_EQ(0u, host.takeSent().size());
    receive(T0 + 1000, b, OP_ECHO);
    EXPECT_EQ(1u, host.takeSent().size());

    receive(T0 + 2000, a, OP_OK);
    receive(T0 + 3000, a, OP_MULTICAST_FRAME);
    EXPECT_EQ(0u, host.takeSent().size()) << "a known path draws no HELLO";
    Mutex::Lock l(peer->pathLock());
    ASSERT_EQ(1u, peer->pathCount());
    EXPECT_EQ(T0 + 3000, slot(0).lastReceive);
    EXPECT_EQ(T0 + 3000, peer->lastMulticastFrame());
    // The frame at T0 + 999 is recorded although its HELLO was suppressed. The echo, the OK and
    // the multicast frame that follow leave the unicast time alone.
    EXPECT_EQ(T0 + 999, peer->lastUnicastFrame());
}

// A path is the pair of local and remote address. The same remote heard on two local sockets takes
// two slots, and each keeps its own times.
TEST_F(PeerTest, SamePeerAddressFromAnotherLocalSocketIsAnotherPath) {
    const InetAddress a = ip("198.51.100.7", 9993);
    receive(T0, a, OP_OK, 0, ip("10.0.0.1", 9993));
    receive(T0 + 1, a, OP_OK, 0, ip("10.0.0.2", 9993));
    Mutex::Lock l(peer->pathLock());
    EXPECT_EQ(2u, peer->pathCount());
}

// With four slots full, a new path takes the place of the one heard from longest ago. On equal
// times the later slot goes: for times 50, 60, 50 and 70 slots 0 and 2 tie, and slot 2 is
// replaced.
TEST_F(PeerTest, FifthPathReplacesOldestReceiveLaterSlotOnTies) {
    const std::vector<InetAddress> four = {ip("198.51.100.1", 1), ip("198.51.100.2", 1), ip("198.51.100.3", 1),
                                           ip("198.51.100.4", 1)};
    struct Row {
        const char* label;
        uint64_t receive[4];  // per slot, offsets from T0
        unsigned replaced;
    } rows[] = {
        {"oldest first", {100, 200, 300, 400}, 0},
        {"oldest last", {400, 300, 200, 100}, 3},
        {"tie in the middle", {300, 100, 100, 400}, 2},
        {"all equal", {100, 100, 100, 100}, 3},
        {"tie first and third", {50, 60, 50, 70}, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        learn(four, T0);
        InetAddress doomed;
        {
            Mutex::Lock l(peer->pathLock());
            for (unsigned i = 0; i < 4; ++i) slot(i).lastReceive = T0 + r.receive[i];
            // Learning may reorder the slots, so the address that must disappear is read from its
            // slot and not taken from the list above.
            doomed = slot(r.replaced).address;
        }
        const InetAddress fifth = ip("198.51.100.5", 1);
        receive(T0 + 1000, fifth, OP_OK);
        Mutex::Lock l(peer->pathLock());
        ASSERT_EQ(4u, peer->pathCount());
        bool sawFifth = false;
        // The new path need not be in the slot that was freed, so all four are searched for it.
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_NE(doomed, slot(i).address);
            sawFifth = sawFifth || slot(i).address == fifth;
        }
        EXPECT_TRUE(sawFifth);
    }
}

// An earlier criterion outweighs the later ones. The private path wins although it was heard 10 ms
// before the global one, and recency decides only when activity, scope and family are equal. A
// path counts as active up to one millisecond below the alive window.
TEST_F(PeerTest, SortKeyRanksActivityThenScopeThenIpv6ThenRecency) {
    struct Row {
        const char* label;
        const char* first;
        uint64_t firstAge;
        const char* second;
        uint64_t secondAge;
    } rows[] = {
        // Expected best first, whatever order they were learned in.
        {"private beats global", "10.0.0.7", 10, "198.51.100.7", 0},
        {"ipv6 beats ipv4 of the same scope", "2001:db8::7", 10, "198.51.100.7", 10},
        {"newer beats older", "198.51.100.8", 5, "198.51.100.7", 10},
        {"active global beats inactive private", "198.51.100.7", PATH_ALIVE_WINDOW - 1, "10.0.0.7",
         PATH_ALIVE_WINDOW},
        {"shared ranks below private", "10.0.0.7", 10, "100.64.0.7", 10},
    };
    const uint64_t now = T0 + 1000000;
    for (const Row& r : rows) {
        // Each pair is learned in both orders, so a sort that merely left the slots as they were
        // would fail one of the two runs.
        for (int order = 0; order < 2; ++order) {
            SCOPED_TRACE(std::string(r.label) + (order ? " (reversed)" : ""));
            SetUp();
            const InetAddress first = ip(r.first, 1), second = ip(r.second, 1);
            learn(order ? std::vector<InetAddress>{second, first} : std::vector<InetAddress>{first, second}, T0);
            Mutex::Lock l(peer->pathLock());
            // The ages are matched by address because the learning order and earlier sorts decide
            // which slot a path is in.
            for (unsigned i = 0; i < 2; ++i)
                slot(i).lastReceive = now - (slot(i).address == first ? r.firstAge : r.secondAge);
            peer->sortPaths(now);
            EXPECT_EQ(first, slot(0).address);
            EXPECT_EQ(now, peer->lastPathSort());
        }
    }
}

TEST_F(PeerTest, BestPathGoesStaleAtTheAliveWindowAndResortsEveryFiveSeconds) {
    const InetAddress a = ip("198.51.100.7", 1), b = ip("198.51.100.8", 1);
    learn({a, b}, T0);  // b is newer and sorts first
    Mutex::Lock l(peer->pathLock());
    ASSERT_EQ(b, slot(0).address);
    const uint64_t sorted = peer->lastPathSort();

    // a becomes the newer one; no re-sort until 5,000 ms after the last.
    slot(1).lastReceive = sorted + 10;
    // The cached order still holds 4,999 ms after the sort, so the older b is returned. At 5,000
    // ms the list is sorted again and a moves to the front.
    EXPECT_EQ(b, peer->bestPath(sorted + 4999)->address);
    EXPECT_EQ(a, peer->bestPath(sorted + 5000)->address);

    // First path stale but another active: re-sorted on the spot.
    const uint64_t t = sorted + 5001;
    // Slot 0 now holds a, and the last sort was only 1 ms ago. Its age is exactly the alive
    // window, which counts as stale, so the sort is repeated early and b comes first.
    slot(0).lastReceive = t - PATH_ALIVE_WINDOW;
    slot(1).lastReceive = t - 1;
    EXPECT_EQ(b, peer->bestPath(t)->address);

    // After that sort b is in slot 0. One active path is enough for a result, and once both have
    // reached the window there is none, so callers must expect null.
    slot(0).lastReceive = t - (PATH_ALIVE_WINDOW - 1);
    slot(1).lastReceive = t - PATH_ALIVE_WINDOW;
    ASSERT_NE(nullptr, peer->bestPath(t));
    slot(0).lastReceive = t - PATH_ALIVE_WINDOW;
    EXPECT_EQ(nullptr, peer->bestPath(t));
}

// The search goes on past a better ranked path of another family. With no active path of the
// family asked for, the result is null, never a path of another family.
TEST_F(PeerTest, BestPathOfFamilySkipsOtherFamilies) {
    const InetAddress v4 = ip("10.0.0.7", 1), v6 = ip("2001:db8::7", 1);
    learn({v4, v6}, T0);
    Mutex::Lock l(peer->pathLock());
    ASSERT_EQ(v4, slot(0).address);  // private ranks first
    EXPECT_EQ(v6, peer->bestPathOfFamily(T0 + 10, AF_INET6)->address);
    EXPECT_EQ(v4, peer->bestPathOfFamily(T0 + 10, AF_INET)->address);
    EXPECT_EQ(nullptr, peer->bestPathOfFamily(T0 + 1 + PATH_ALIVE_WINDOW, AF_INET6));
    EXPECT_EQ(nullptr, peer->bestPathOfFamily(T0 + 10, AF_UNIX));
}

// Silence is checked ahead of idle sending: after 60,000 ms without a packet a HELLO goes out,
// even if something was sent just now. Otherwise 19,000 ms without sending brings four bytes, but
// only on IPv4 paths outside the private range. Private and IPv6 paths get nothing for being idle.
TEST_F(PeerTest, KeepAliveAtTheConstantsEdges) {
    enum What { NOTHING, HELLO, FOUR_BYTES };
    struct Row {
        const char* label;
        const char* address;
        uint64_t sinceReceive, sinceSend;
        What sends;
    } rows[] = {
        {"global v4 fresh", "198.51.100.7", 59999, 18999, NOTHING},
        {"global v4 unused 19 s", "198.51.100.7", 59999, 19000, FOUR_BYTES},
        {"quasi-private v4 unused 19 s", "6.0.0.7", 1000, 19000, FOUR_BYTES},
        {"global v4 silent 60 s", "198.51.100.7", 60000, 0, HELLO},
        {"private v4 unused 19 s", "10.0.0.7", 1000, 19000, NOTHING},
        {"global v6 unused 19 s", "2001:db8::7", 1000, 19000, NOTHING},
        {"private v6 silent 60 s", "fd00::7", 60000, 0, HELLO},
    };
    const uint64_t now = T0 + 1000000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        const InetAddress a = ip(r.address, 9993);
        learn({a}, T0);
        {
            Mutex::Lock l(peer->pathLock());
            slot(0).lastReceive = now - r.sinceReceive;
            slot(0).lastSend = now - r.sinceSend;
        }
        // Family 0 stands for any family. The result tells whether an active path exists and not
        // whether something was sent, so it is true in the rows that stay quiet too.
        EXPECT_TRUE(peer->keepAlive(host.ctx(), now, 0));
        const auto sent = host.takeSent();
        Mutex::Lock l(peer->pathLock());
        if (r.sends == NOTHING) {
            EXPECT_EQ(0u, sent.size());
            // With nothing sent, the send time must stay put, or the idle time would start over
            // without any traffic.
            EXPECT_EQ(now - r.sinceSend, slot(0).lastSend);
            continue;
        }
        ASSERT_EQ(1u, sent.size());
        EXPECT_EQ(a, sent[0].remote);
        EXPECT_EQ(0u, sent[0].ttl);
        EXPECT_EQ(now, slot(0).lastSend);
        if (r.sends == FOUR_BYTES)
            EXPECT_EQ(4u, sent[0].data.size());
        else
            EXPECT_EQ(OP_HELLO, open(sent[0])->opcode());
    }
}

// Having no path of the family and having only stale ones both give false. The path here is
// private and was heard moments ago, so the successful call sends nothing either.
TEST_F(PeerTest, KeepAliveWithoutActivePathOfTheFamilyReportsNone) {
    const InetAddress v4 = ip("10.0.0.7", 1);
    learn({v4}, T0);
    EXPECT_FALSE(peer->keepAlive(host.ctx(), T0 + 10, AF_INET6));
    EXPECT_TRUE(peer->keepAlive(host.ctx(), T0 + 10, AF_INET));
    EXPECT_FALSE(peer->keepAlive(host.ctx(), T0 + PATH_ALIVE_WINDOW, 0));
    EXPECT_EQ(0u, host.takeSent().size());
}

TEST_F(PeerTest, KeepAliveBytesChangeFromSendToSend) {
    learn({ip("198.51.100.7", 1)}, T0);
    std::vector<std::vector<uint8_t>> seen;
    for (uint64_t k = 1; k <= 3; ++k) {
        // Steps of 20,000 ms exceed the idle limit of 19,000, so each round sends.
        const uint64_t now = T0 + k * 20000;
        {
            Mutex::Lock l(peer->pathLock());
            // The path is kept freshly heard. Otherwise the third round, 60,000 ms after the path
            // was learned, would send a HELLO in place of the four bytes.
            slot(0).lastReceive = now - 1;
        }
        peer->keepAlive(host.ctx(), now, AF_INET);
        const auto sent = host.takeSent();
        ASSERT_EQ(1u, sent.size());
        seen.push_back(sent[0].data);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
}

TEST_F(PeerTest, DirectPathsAreSpacedForcedAndCarryEachAddress) {
    learn({ip("198.51.100.7", 9993)}, T0);
    Path onPath;
    {
        Mutex::Lock l(peer->pathLock());
        // Copied under the lock and used after its release, since the slot itself may change at
        // any time without it.
        onPath = slot(0);
    }
    // Nothing is sent, but this call still starts the interval: the call 119,999 ms later is
    // refused because of it.
    peer->announceDirectPaths(host.ctx(), onPath, T0 + 200000, false);
    EXPECT_EQ(0u, host.takeSent().size()) << "no local addresses";

    ASSERT_EQ(1, host.engine->addLocalAddress(ip("10.1.2.3", 9993)));
    ASSERT_EQ(1, host.engine->addLocalAddress(ip("2001:db8::1", 9994)));
    peer->announceDirectPaths(host.ctx(), onPath, T0 + 200000 + 119999, false);
    EXPECT_EQ(0u, host.takeSent().size()) << "within 119,999 ms of the last";
    peer->announceDirectPaths(host.ctx(), onPath, T0 + 200000 + 120000, false);
    auto sent = host.takeSent();
    ASSERT_EQ(1u, sent.size());
    // One millisecond after an announcement, only the forced flag can make this one go out.
    peer->announceDirectPaths(host.ctx(), onPath, T0 + 200000 + 120001, true);
    EXPECT_EQ(1u, host.takeSent().size()) << "forced";

    EXPECT_EQ(onPath.address, sent[0].remote);
    auto p = open(sent[0]);
    ASSERT_TRUE(p);
    EXPECT_EQ(unsigned(SUITE_ENCRYPTED), p->cipherSuite());
    EXPECT_EQ(OP_DIRECT_PATHS, p->opcode());
    ASSERT_EQ(2u, p->at<uint16_t>(28));
    // One entry: three zero bytes, the family 4, the length 6, four address bytes and the port in
    // network order. 0x2709 is 9993. The IPv6 entry is built the same way with length 18, which
    // puts its port at offset 21.
    const uint8_t v4[] = {0, 0, 0, 4, 6, 10, 1, 2, 3, 0x27, 0x09};
    ASSERT_GE(p->size(), 30u + sizeof(v4));
    EXPECT_EQ(0, std::memcmp(v4, p->data() + 30, sizeof(v4)));
    const unsigned at6 = 30 + sizeof(v4);
    EXPECT_EQ(6, (*p)[at6 + 3]);
    EXPECT_EQ(18, (*p)[at6 + 4]);
    EXPECT_EQ(9994u, p->at<uint16_t>(at6 + 21));
    EXPECT_EQ(at6 + 23, p->size());
    Mutex::Lock l(peer->pathLock());
    // The method was handed a copy of the path, yet the send time moves in the peer's own slot.
    EXPECT_EQ(T0 + 200000 + 120001, slot(0).lastSend);
}

// The paths of the scope are greeted before they are removed, so a live one can be learned again
// from the OK. The result tells whether any path matched, which is why the second call gives false
// and sends nothing.
TEST_F(PeerTest, DroppingAScopeHelloesAndRemovesOnlyThosePaths) {
    const InetAddress g1 = ip("198.51.100.7", 1), p1 = ip("10.0.0.7", 1), g2 = ip("198.51.100.8", 1);
    learn({g1, p1, g2}, T0);
    EXPECT_TRUE(peer->dropPathsInScope(host.ctx(), IP_SCOPE_GLOBAL, T0 + 10));
    const auto sent = host.takeSent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(OP_HELLO, open(sent[0])->opcode());
    {
        Mutex::Lock l(peer->pathLock());
        ASSERT_EQ(1u, peer->pathCount());
        EXPECT_EQ(p1, slot(0).address);
    }
    EXPECT_FALSE(peer->dropPathsInScope(host.ctx(), IP_SCOPE_GLOBAL, T0 + 20));
    EXPECT_EQ(0u, host.takeSent().size());
}

// The choice goes by receive time alone and not by the sort order: the private b4 would rank
// first, but a4 was heard 10 ms later and is returned. The outputs are written only when an active
// path of that family exists, so callers must preset them.
TEST_F(PeerTest, NewestActiveAddressPerFamily) {
    const InetAddress a4 = ip("198.51.100.7", 1), b4 = ip("10.0.0.7", 1), a6 = ip("2001:db8::7", 1);
    InetAddress v4, v6;
    peer->newestActiveAddresses(T0, v4, v6);
    EXPECT_TRUE(v4.isNil());
    EXPECT_TRUE(v6.isNil());

    learn({a4, b4, a6}, T0);
    {
        Mutex::Lock l(peer->pathLock());
        for (unsigned i = 0; i < 3; ++i)
            slot(i).lastReceive = slot(i).address == a4 ? T0 + 50 : (slot(i).address == b4 ? T0 + 40 : T0 + 1);
    }
    peer->newestActiveAddresses(T0 + 100, v4, v6);
    EXPECT_EQ(a4, v4);
    EXPECT_EQ(a6, v6);

    // Stale paths leave the outputs untouched.
    InetAddress keep4 = ip("192.0.2.1", 1), keep6 = ip("2001:db8::1", 1);
    // The newest path is exactly one alive window old at this time and the others are older, so
    // none of them counts.
    peer->newestActiveAddresses(T0 + 50 + PATH_ALIVE_WINDOW, keep4, keep6);
    EXPECT_EQ(ip("192.0.2.1", 1), keep4);
    EXPECT_EQ(ip("2001:db8::1", 1), keep6);
}

TEST_F(PeerTest, CertificatePushTiming) {
    const uint64_t nwid = 0x1122334455000001ULL;
    EXPECT_TRUE(peer->certPushDue(nwid, T0, false)) << "never pushed";
    EXPECT_TRUE(peer->certPushDue(nwid, T0, false)) << "asking without update records nothing";
    // Passing true records the time whether or not the answer is yes. A caller that does so more
    // often than every 30 s keeps moving the due time ahead of itself.
    EXPECT_TRUE(peer->certPushDue(nwid, T0, true));
    EXPECT_FALSE(peer->certPushDue(nwid, T0 + 29999, true));
    // The false answer above still recorded T0 + 29999.
    EXPECT_FALSE(peer->certPushDue(nwid, T0 + 30000, false));
    EXPECT_TRUE(peer->certPushDue(nwid, T0 + 29999 + 30000, false));
    EXPECT_TRUE(peer->certPushDue(nwid + 1, T0 + 1, false)) << "per network";
}

// The third value of a qualifier is the difference it tolerates: 100 around the value 1000, none
// for the network, and any at all for the node it was issued to. Signing has to come last because
// setting a qualifier voids the signature. A null signer gives an unsigned certificate.
CertificateOfMembership certFor(uint64_t nwid, uint64_t issuedTo, const Identity* signer) {
    CertificateOfMembership c;
    c.putQualifier(0, 1000, 100);
    c.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid, 0);
    c.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, issuedTo, 0xffffffffffffffffULL);
    if (signer) c.sign(*signer);
    return c;
}

// The same certificate, still naming its signer, with one byte of the
// signature changed: only verifying the signature can tell.
CertificateOfMembership withBrokenSignature(const CertificateOfMembership& com) {
    Buffer<1024> b;
    com.serialize(b);
    // The signature closes the serialized form, so this is its first byte. The signer's address
    // lies before it and stays as it was.
    b[b.size() - Crypto25519::SIGNATURE_LEN] ^= 0x01;
    CertificateOfMembership broken;
    broken.deserialize(b, 0);
    return broken;
}

TEST_F(PeerTest, MembershipCertificateAcceptance) {
    const uint64_t peerAddress = identity(1).address().toInt();
    // A network id carries its controller's address in the upper 40 bits and a number in the lower
    // 24. Shifting an address by 24 therefore makes a network which that node controls.
    const uint64_t ownNet = (identity(0).address().toInt() << 24) | 7;   // controlled by this node
    const uint64_t otherNet = (identity(2).address().toInt() << 24) | 7; // controlled by identity 2
    // This one holds an intact certificate after a round trip through its text form, so it must be
    // accepted.
    CertificateOfMembership tampered = certFor(ownNet, peerAddress, &identity(0));
    tampered.fromString(tampered.toString());  // same certificate, re-read
    CertificateOfMembership forged = certFor(ownNet, peerAddress, &identity(0));
    forged.putQualifier(0, 1000, 100);  // voids the signature

    struct Row {
        const char* label;
        uint64_t nwid;
        CertificateOfMembership com;
        bool accepted;
    } rows[] = {
        {"signed by this node as controller", ownNet, certFor(ownNet, peerAddress, &identity(0)), true},
        {"re-read copy", ownNet, tampered, true},
        {"issued to another node", ownNet, certFor(ownNet, identity(2).address().toInt(), &identity(0)), false},
        {"signer is not the controller", ownNet, certFor(ownNet, peerAddress, &identity(2)), false},
        {"unsigned", ownNet, forged, false},
        {"named signer is this node but the signature fails", ownNet,
         withBrokenSignature(certFor(ownNet, peerAddress, &identity(0))), false},
        {"empty", ownNet, CertificateOfMembership(), false},
        {"unknown controller", otherNet, certFor(otherNet, peerAddress, &identity(2)), false},
    };
    // A certificate counts only if it was issued to this peer and signed by the controller of the
    // network. The second check in each row shows that an accepted one is stored and that a
    // refused one leaves nothing behind.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        EXPECT_EQ(r.accepted, peer->acceptMembershipCert(host.ctx(), r.nwid, r.com));
        EXPECT_EQ(r.accepted, peer->memberCertAgrees(r.nwid, r.com));
    }

    // Once the controller is known, its certificate is verified: kept when
    // its signature holds, refused when only the named signer is right.
    SetUp();
    // The last row of the table was refused for want of the controller's public key. With that
    // identity in the directory, the same certificate can be verified.
    host.dir().insertPeer(RefPtr<Peer>(new Peer(host.ctx().identity, publicOf(identity(2)))));
    const CertificateOfMembership fromController = certFor(otherNet, peerAddress, &identity(2));
    EXPECT_FALSE(peer->acceptMembershipCert(host.ctx(), otherNet, withBrokenSignature(fromController)));
    EXPECT_FALSE(peer->memberCertAgrees(otherNet, fromController)) << "nothing was stored";
    EXPECT_TRUE(peer->acceptMembershipCert(host.ctx(), otherNet, fromController));
}

// The stored certificate judges ours by its own tolerances. 1050 is 50 away from 1000 and agrees,
// while 1101 is 101 away and does not. The two name different nodes, which the unlimited tolerance
// of that qualifier allows.
TEST_F(PeerTest, StoredCertificateAgreementIsOneWay) {
    const uint64_t peerAddress = identity(1).address().toInt();
    const uint64_t nwid = (identity(0).address().toInt() << 24) | 9;
    ASSERT_TRUE(peer->acceptMembershipCert(host.ctx(), nwid, certFor(nwid, peerAddress, &identity(0))));
    // Ours: timestamp 1050 within the peer's max delta 100 of 1000.
    CertificateOfMembership ours;
    ours.putQualifier(0, 1050, 100);
    ours.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid, 0);
    ours.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, identity(0).address().toInt(),
                      0xffffffffffffffffULL);
    EXPECT_TRUE(peer->memberCertAgrees(nwid, ours));
    ours.putQualifier(0, 1101, 100);
    EXPECT_FALSE(peer->memberCertAgrees(nwid, ours));
    EXPECT_FALSE(peer->memberCertAgrees(nwid + 1, ours)) << "nothing stored for that network";
}

TEST_F(PeerTest, PruneDropsInactivePathsAndOldRecords) {
    const InetAddress a = ip("198.51.100.7", 1), b = ip("198.51.100.8", 1);
    learn({a, b}, T0);
    const uint64_t now = T0 + 4000000;
    const uint64_t peerAddress = identity(1).address().toInt();
    const uint64_t joined = (identity(0).address().toInt() << 24) | 1;
    const uint64_t foreign = (identity(0).address().toInt() << 24) | 2;
    // Accepting a certificate stamps it with the host clock, so both are one hour old when the
    // pruning runs.
    host.setNow(now - 3600000);
    ASSERT_TRUE(peer->acceptMembershipCert(host.ctx(), joined, certFor(joined, peerAddress, &identity(0))));
    ASSERT_TRUE(peer->acceptMembershipCert(host.ctx(), foreign, certFor(foreign, peerAddress, &identity(0))));
    peer->certPushDue(1, now - 120000, true);
    peer->certPushDue(2, now - 120001, true);
    {
        Mutex::Lock l(peer->pathLock());
        // The two paths sit on either side of the limit: one millisecond below the alive window is
        // kept, and exactly the window is removed.
        slot(0).lastReceive = now - (PATH_ALIVE_WINDOW - 1);
        slot(1).lastReceive = now - PATH_ALIVE_WINDOW;
    }
    // The set names the networks still in use. Both certificates have the same age, so this set
    // alone decides that the joined one stays and the foreign one goes.
    peer->pruneWith(now, {joined});
    {
        Mutex::Lock l(peer->pathLock());
        EXPECT_EQ(1u, peer->pathCount());
    }
    // Agreement compares qualifiers only, so an unsigned certificate is enough to find out whether
    // one is stored.
    EXPECT_TRUE(peer->memberCertAgrees(joined, certFor(joined, peerAddress, nullptr)));
    EXPECT_FALSE(peer->memberCertAgrees(foreign, certFor(foreign, peerAddress, nullptr)));
    // A kept record still makes a push 29,999 ms after it not due; a pruned
    // one reads as never pushed.
    EXPECT_FALSE(peer->certPushDue(1, now - 120000 + 29999, false)) << "kept at exactly 120,000 ms";
    EXPECT_TRUE(peer->certPushDue(2, now - 120001 + 29999, false)) << "pruned past 120,000 ms";
}

std::unique_ptr<PeerRecordBuffer> recordOf(const Peer& p) {
    auto b = std::make_unique<PeerRecordBuffer>();
    p.serialize(*b);
    return b;
}

// Values that differ from one another are set first, so fields swapped while writing or reading
// would show. The single checks cover some of them, and the comparison of the bytes at the end
// covers the rest of the record.
TEST_F(PeerTest, RecordRoundTripKeepsEveryField) {
    learn({ip("198.51.100.7", 9993), ip("2001:db8::7", 9994)}, T0);
    peer->setLastUseTime(T0 + 77);
    peer->setRemoteVersion(5, 1, 2, 3);
    peer->setLatency(42);
    peer->setDirectPathsBurst(3);
    peer->setLastDirectPathsReceived(T0 + 9);
    {
        Mutex::Lock l(peer->pathLock());
        slot(0).flags = 0xbeef;
        slot(1).lastSend = T0 + 5;
    }
    const uint64_t nwid = (identity(0).address().toInt() << 24) | 3;
    ASSERT_TRUE(peer->acceptMembershipCert(host.ctx(), nwid, certFor(nwid, identity(1).address().toInt(), &identity(0))));
    peer->certPushDue(nwid, T0 + 11, true);

    const auto first = recordOf(*peer);
    // The leading length does not count its own four bytes.
    EXPECT_EQ(first->size() - 4, first->at<uint32_t>(0));
    unsigned pos = 0;
    const RefPtr<Peer> back = Peer::restore(host.ctx().identity, *first, pos);
    ASSERT_TRUE(back);
    EXPECT_EQ(first->size(), pos);
    // The key is not part of the record. It is derived again from this node's identity and the
    // stored public one, so a record is only useful to the node that wrote it.
    EXPECT_EQ(0, std::memcmp(peer->key(), back->key(), 32));
    EXPECT_EQ(5u, back->protocolVersion());
    EXPECT_EQ(3u, back->versionRev());
    EXPECT_EQ(42u, back->latency());
    EXPECT_EQ(T0 + 77, back->lastUseTime());
    EXPECT_TRUE(back->memberCertAgrees(nwid, certFor(nwid, identity(1).address().toInt(), nullptr)));
    EXPECT_FALSE(back->certPushDue(nwid, T0 + 12, false));
    {
        Mutex::Lock l(back->pathLock());
        ASSERT_EQ(2u, back->pathCount());
        EXPECT_EQ(0xbeef, back->path(0)->flags);
        EXPECT_EQ(IP_SCOPE_GLOBAL, back->path(0)->addressScope);
    }
    EXPECT_EQ(*first, *recordOf(*back)) << "a second round gives the same bytes";
}

// A record written field by field, with n paths.
std::unique_ptr<PeerRecordBuffer> handRecord(unsigned n, uint8_t pathVersion = 0, uint16_t recordVersion = 0) {
    auto b = std::make_unique<PeerRecordBuffer>();
    // Room for the length, which is filled in at the end once the size is known.
    b->append(uint32_t(0));
    b->append(recordVersion);
    publicOf(identity(1)).serialize(*b, false);
    for (int i = 0; i < 9; ++i) b->append(uint64_t(T0));
    for (int i = 0; i < 4; ++i) b->append(uint16_t(1));
    b->append(uint32_t(7));
    b->append(uint16_t(0));
    b->append(uint16_t(n));
    for (unsigned i = 0; i < n; ++i) {
        Path p(InetAddress(), ip("198.51.100.1", 1 + i));
        p.serialize(*b);
        // A path with an IPv4 remote and no local address ends in 27 bytes that begin with its
        // version, so this index hits the version of the last path.
        if (i == n - 1) (*b)[b->size() - (1 + 8 + 8 + 7 + 1 + 2)] = pathVersion;
    }
    b->append(uint32_t(0));
    b->append(uint32_t(0));
    b->setAt<uint32_t>(0, b->size() - 4);
    return b;
}

// Refusal takes two forms. A record whose length or version is unacceptable gives null with only
// the four length bytes consumed, while damage inside the body throws. A caller that reads stored
// records must be ready for both.
TEST_F(PeerTest, RestoreKeepsFourPathsAndRefusesBadRecords) {
    {
        SCOPED_TRACE("seven paths");
        auto b = handRecord(7);
        unsigned pos = 0;
        const RefPtr<Peer> p = Peer::restore(host.ctx().identity, *b, pos);
        ASSERT_TRUE(p);
        // Only the first four paths are kept, but all seven are read, so the position ends behind
        // the record and whatever follows can still be parsed.
        EXPECT_EQ(b->size(), pos);
        Mutex::Lock l(p->pathLock());
        ASSERT_EQ(4u, p->pathCount());
        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(1 + i, p->path(i)->address.port());
    }
    {
        SCOPED_TRACE("path version 1");
        auto b = handRecord(2, 1);
        unsigned pos = 0;
        try {
            Peer::restore(host.ctx().identity, *b, pos);
            FAIL() << "no throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("invalid serialized Path", e.what());
        }
    }
    {
        SCOPED_TRACE("record version 1");
        auto b = handRecord(1, 0, 1);
        unsigned pos = 0;
        EXPECT_FALSE(Peer::restore(host.ctx().identity, *b, pos));
        EXPECT_EQ(4u, pos);
    }
    {
        SCOPED_TRACE("length beyond the data");
        auto b = handRecord(1);
        // Only size - 4 bytes follow the length field, so this claims exactly one too many.
        b->setAt<uint32_t>(0, b->size() - 3);
        unsigned pos = 0;
        EXPECT_FALSE(Peer::restore(host.ctx().identity, *b, pos));
        EXPECT_EQ(4u, pos);
    }
    {
        SCOPED_TRACE("truncated inside the paths");
        auto b = handRecord(2);
        // Removes the two closing 32-bit fields and the last 4 bytes of the second path. The
        // length is then adjusted to fit, so the check up front passes and reading the body runs
        // out of data.
        b->setSize(b->size() - 12);
        b->setAt<uint32_t>(0, b->size() - 4);
        unsigned pos = 0;
        EXPECT_THROW(Peer::restore(host.ctx().identity, *b, pos), std::out_of_range);
    }
}

// A sample is averaged with the old value in whole numbers: 40 and 61 give 50. An old value of 0
// means that none was measured, and one of 10,000 or more is not believed, so in both cases the
// sample is taken alone. Samples above 65,535 are cut to that limit.
TEST_F(PeerTest, LatencySmoothing) {
    struct Row {
        const char* label;
        unsigned before;
        uint64_t sample;
        unsigned after;
    } rows[] = {
        {"first sample", 0, 40, 40},
        {"mean of two", 40, 60, 50},
        {"rounded down", 40, 61, 50},
        {"sample capped", 0, 70000, 65535},
        {"implausible old value replaced", 10000, 60, 60},
        {"9,999 still averaged", 9999, 1, 5000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        peer->setLatency(r.before);
        peer->addLatencySample(r.sample);
        EXPECT_EQ(r.after, peer->latency());
    }
}

TEST_F(PeerTest, SendDatagramMovesLastSendOnlyOnSuccess) {
    Path p(ip("10.0.0.1", 1), ip("198.51.100.7", 2));
    uint8_t data[40] = {1, 2, 3};
    // A result other than 0 stands for a failed send. The send time must not move then, and the
    // bytes may not stay in the recursion guard, since they never left.
    host.sendResult = 1;
    EXPECT_FALSE(p.sendDatagram(host.ctx(), data, sizeof(data), T0 + 1));
    EXPECT_EQ(0u, p.lastSend);
    EXPECT_FALSE(host.ctx().recursionGuard->seen(data, sizeof(data)));
    host.sendResult = 0;
    EXPECT_TRUE(p.sendDatagram(host.ctx(), data, sizeof(data), T0 + 2));
    EXPECT_EQ(T0 + 2, p.lastSend);
    EXPECT_TRUE(host.ctx().recursionGuard->seen(data, sizeof(data)));
    const auto sent = host.takeSent();
    // The host records the failed attempt too, so the successful one is at index 1.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(p.localAddress, sent[1].local);
    EXPECT_EQ(p.address, sent[1].remote);
    EXPECT_EQ(0u, sent[1].ttl);
}

// Four threads push eight addresses into four slots while others send, serialize and record. If
// looking for an address and adding it were not one locked step, two threads could both add the
// same one, and the final comparison would find it twice.
TEST_F(PeerTest, ConcurrentBookkeepingKeepsPathsDistinctAndBounded) {
    host.setNow(T0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (unsigned i = 0; i < 500; ++i) {
                // 7 and 8 share no factor, so each thread runs through all eight ports in eight
                // rounds, starting at a different one.
                const InetAddress a = ip("198.51.100.1", 1 + (i * 7 + t) % 8);
                peer->noteReceived(host.ctx(), InetAddress(), a, 0, (i % 3) ? OP_OK : OP_FRAME);
                if (i % 50 == 0) {
                    peer->keepAlive(host.ctx(), T0 + i, 0);
                    auto b = std::make_unique<PeerRecordBuffer>();
                    peer->serialize(*b);
                    peer->certPushDue(t, T0 + i, true);
                }
            }
        });
    }
    // The slots are read only after all threads have ended, so the result is final.
    for (auto& th : threads) th.join();
    Mutex::Lock l(peer->pathLock());
    ASSERT_EQ(4u, peer->pathCount());
    for (unsigned i = 0; i < 4; ++i)
        for (unsigned j = i + 1; j < 4; ++j) EXPECT_NE(slot(i).address, slot(j).address);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace peertest;

TEST_F(PeerTest, StoredCertificateIsAskedAboutOursWithItsOwnDeltas) {
    // Each row agrees in one direction only, so a swapped question fails one.
    const uint64_t nwid = (identity(0).address().toInt() << 24) | 11;
    const struct {
        const char* label;
        uint64_t storedValue, storedDelta, ourValue, ourDelta;
        bool agrees;
    } rows[] = {
        {"stored delta too narrow, ours wide", 105, 2, 100, 10, false},
        {"stored delta wide, ours narrow", 105, 10, 100, 2, true},
    };
    // The values differ by 5 in both rows, so a tolerance of 2 refuses and one of 10 agrees. The
    // second row replaces the stored certificate of the same network, so the peer need not be
    // rebuilt.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        CertificateOfMembership stored;
        stored.putQualifier(0, r.storedValue, r.storedDelta);
        stored.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid, 0);
        stored.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, identity(1).address().toInt(),
                            0xffffffffffffffffULL);
        stored.sign(identity(0));
        ASSERT_TRUE(peer->acceptMembershipCert(host.ctx(), nwid, stored));
        CertificateOfMembership ours;
        ours.putQualifier(0, r.ourValue, r.ourDelta);
        ours.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid, 0);
        ours.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, identity(0).address().toInt(),
                          0xffffffffffffffffULL);
        EXPECT_EQ(peer->memberCertAgrees(nwid, ours), r.agrees);
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace peertest;

TEST_F(PeerTest, CertificatesKeptPerPeerAreBounded) {
    // One per network the peer names; past the bound new networks are
    // refused while the ones held can still be renewed.
    const uint64_t base = identity(0).address().toInt() << 24;
    const uint64_t issuedTo = identity(1).address().toInt();
    const unsigned bound = 256;
    for (unsigned i = 0; i < bound; ++i)
        ASSERT_TRUE(peer->acceptMembershipCert(host.ctx(), base | i, certFor(base | i, issuedTo, &identity(0)))) << i;
    // Valid in every other respect, this one is refused only for lack of room. The table does not
    // give up an older entry for a new network, while a certificate for a network already held
    // needs no extra place.
    EXPECT_FALSE(peer->acceptMembershipCert(host.ctx(), base | bound, certFor(base | bound, issuedTo, &identity(0))));
    EXPECT_TRUE(peer->acceptMembershipCert(host.ctx(), base | 7, certFor(base | 7, issuedTo, &identity(0))));
}

}  // namespace
}  // namespace kv

