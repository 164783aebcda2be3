/*
 * Delivers sealed packets to a running engine and checks, opcode by opcode, what it accepts, what
 * it answers and what it sends to others. DecodeTest builds and seals the packets and sorts the
 * datagrams the fake host captured, while PathTestDecodeTest adds a joined network and a path to
 * its controller. A sender's lastReceiveTime serves as the sign of acceptance, so a delivery needs
 * a time of its own to be told apart from earlier ones. Taking the captured datagrams empties the
 * list, so each delivery's output must be read once and before the next.
 */
#include <gtest/gtest.h>

#include "engine/PacketRouter.hpp"
#include "tests/engine/NodeEngineTestHost.hpp"
#include "vnet/Network.hpp"

namespace kv {
namespace {

using namespace enginetest;

// Engine E (identity 0) with root R (identity 1) in its World; P (identity
// 4) is a scripted peer E already knows.
class DecodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stored before the start, because the engine has to find its root when it comes up.
        E.store["world"] = worldBytes(makeWorld(9, 1000, {{identity(1), atR}}, identity(1)));
        E.start(identity(0));
        // P is entered directly, with its public half only, so its packets can be unsealed without
        // a HELLO first.
        E.dir().insertPeer(RefPtr<Peer>(new Peer(E.ctx().identity, publicOf(idP()))));
        E.takeSent();
    }
    const Identity& self() { return identity(0); }
    const Identity& idR() { return identity(1); }
    const Identity& idP() { return identity(4); }

    Packet from(const Identity& sender, uint8_t opcodeByte, const std::vector<uint8_t>& payload, bool encrypt = true) {
        // The packet ID 0x99 is fixed so that replies quoting it can be checked.
        Packet p(0x99, self().address(), sender.address(), OP_NOP);
        // The opcode byte is overwritten raw, which lets a test send unassigned numbers or set the
        // compression flag along with the opcode.
        p[PACKET_IDX_VERB] = opcodeByte;
        p.append(payload.data(), unsigned(payload.size()));
        uint8_t k[32];
        sharedKey(sender, self(), k);
        // Sealing comes last because it covers the opcode and payload. A change after this point
        // makes the packet fail authentication, which one row below relies on.
        p.seal(k, encrypt);
        return p;
    }
    void deliver(const Packet& p, const InetAddress& at, uint64_t now) {
        E.engine->processWirePacket(now, atE, at, p.data(), p.size());
    }
    RefPtr<Peer> peerP() { return E.dir().getPeer(idP().address().toInt()); }
    // E's answers to `to`, leaving out the HELLO any direct packet on a new
    // path draws.
    std::vector<Packet> answersTo(const Identity& peer, const InetAddress& to) {
        std::vector<Packet> out;
        uint8_t k[32];
        sharedKey(self(), peer, k);
        // This takes every captured datagram, including those for other addresses, which are then
        // lost to a later call.
        for (const Datagram& d : E.takeSent()) {
            if (d.remote != to) continue;
            Packet p(d.data.data(), unsigned(d.data.size()));
            if (p.unseal(k) && p.opcode() != OP_HELLO) out.push_back(p);
        }
        return out;
    }
    // Datagrams E sent anywhere but back to P.
    std::vector<Datagram> sentElsewhere() {
        std::vector<Datagram> out;
        for (const Datagram& d : E.takeSent())
            if (d.remote != atP) out.push_back(d);
        return out;
    }

    const InetAddress atE = ip("10.0.0.2", 9993);
    const InetAddress atR = ip("10.0.0.1", 9993);
    const InetAddress atP = ip("10.0.0.7", 40000);
    FakeHost E;
};

TEST_F(DecodeTest, LivenessOpcodesCountAsTrafficAndBadPacketsDoNot) {
    struct Row {
        const char* label;
        uint8_t opcode;
        bool corrupt;       // flip a payload byte after sealing
        bool badCompression;
        bool counts;
    } rows[] = {
        {"OP_NOP", OP_NOP, false, false, true},
        {"unassigned 15", 15, false, false, true},
        {"unassigned 20", 20, false, false, true},
        {"unassigned 31", 31, false, false, true},
        {"failed MAC", OP_NOP, true, false, false},
        {"damaged compressed payload", OP_NOP | PACKET_VERB_COMPRESSED, false, true, false},
    };
    uint64_t now = T0 + 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row gets a later time, so lastReceiveTime can equal now only if this row's packet
        // was counted.
        now += 100;
        // The 20 bytes of 0xf0 are sealed correctly but flagged as compressed, so that packet gets
        // past authentication and fails when it is unpacked.
        std::vector<uint8_t> payload(row.badCompression ? 20 : 4, 0xf0);
        Packet p = from(idP(), row.opcode, payload);
        // The payload starts at byte 28 and is 4 bytes long here, so byte 30 lies inside it.
        if (row.corrupt) p[30] ^= 1;
        deliver(p, atP, now);
        EXPECT_EQ(peerP()->lastReceiveTime() == now, row.counts);
        EXPECT_TRUE(answersTo(idP(), atP).empty());
    }
}

TEST_F(DecodeTest, EchoReturnsThePayloadTheWayItCame) {
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 250};
    deliver(from(idP(), OP_ECHO, payload), atP, T0 + 10);
    const auto got = answersTo(idP(), atP);
    ASSERT_EQ(got.size(), 1u);
    const Packet& ok = got[0];
    EXPECT_EQ(ok.opcode(), OP_OK);
    EXPECT_EQ(ok.destination(), idP().address());
    EXPECT_EQ(ok[28], OP_ECHO);
    EXPECT_EQ(ok.at<uint64_t>(29), 0x99u);
    // The answer's own fields take one byte for the opcode and eight for the packet ID, and 28 + 1
    // + 8 = 37 is where the echoed bytes begin. With six of them the packet is 43 bytes long.
    ASSERT_EQ(ok.size(), 37u + payload.size());
    EXPECT_EQ(std::vector<uint8_t>(ok.data() + 37, ok.data() + ok.size()), payload);
    EXPECT_EQ(peerP()->lastReceiveTime(), T0 + 10);
}

// Lays out a zero byte, the 5-byte node address, a 2-byte port, the length of the IP address and
// its bytes. The length thus sits at offset 8, which the bad-length case overwrites.
std::vector<uint8_t> introduce(const Identity& named, const InetAddress& at) {
    Buffer<64> b;
    b.append(uint8_t(0));
    named.address().appendTo(b);
    b.append(uint16_t(at.port()));
    b.append(uint8_t(at.ipLength()));
    b.append(at.ipBytes(), at.ipLength());
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

TEST_F(DecodeTest, IntroductionsAreTakenOnlyFromRoots) {
    const InetAddress there = ip("10.0.0.50", 5555);
    // From an ordinary peer, naming a known node: ignored, not even traffic.
    deliver(from(idP(), OP_INTRODUCE, introduce(idR(), there)), atP, T0 + 10);
    EXPECT_EQ(E.ctx().router->contactCount(), 0u);
    EXPECT_LT(peerP()->lastReceiveTime(), T0 + 10);
    EXPECT_TRUE(sentElsewhere().empty());

    // From the root, naming an unknown node: an identity query, no contact.
    const Identity& unknown = identity(6);
    deliver(from(idR(), OP_INTRODUCE, introduce(unknown, there)), atR, T0 + 20);
    EXPECT_EQ(E.ctx().router->contactCount(), 0u);
    // The root gave an address but no key for this node, so its identity has to be asked for
    // before anything can be sealed to it.
    EXPECT_EQ(E.ctx().router->pendingQueryCount(), 1u);

    // From the root, naming P: HELLO to the given address with ttl 2.
    deliver(from(idR(), OP_INTRODUCE, introduce(idP(), there)), atR, T0 + 30);
    EXPECT_EQ(E.ctx().router->contactCount(), 1u);
    bool hello = false;
    for (const Datagram& d : E.takeSent())
        if (d.remote == there && d.ttl == 2) hello = true;
    EXPECT_TRUE(hello);

    // Port 0 or a bad length: nothing.
    std::vector<uint8_t> noPort = introduce(idP(), ip("10.0.0.51", 0));
    deliver(from(idR(), OP_INTRODUCE, noPort), atR, T0 + 40);
    std::vector<uint8_t> badLength = introduce(idP(), there);
    // A length of 6 is neither the 4 bytes of an IPv4 address nor the 16 of an IPv6 one.
    badLength[8] = 6;
    deliver(from(idR(), OP_INTRODUCE, badLength), atR, T0 + 50);
    // The one contact is the one made for P above, so neither malformed introduction added
    // another.
    EXPECT_EQ(E.ctx().router->contactCount(), 1u);
}

// Writes a 2-byte count and then the entries. An IPv4 entry takes 1 + 2 + 2 + 1 + 1 + 4 + 2 = 13
// bytes and an IPv6 entry 25, so the ten entries below need 2 + 9 * 13 + 25 = 144 of the 1024
// bytes.
std::vector<uint8_t> directPaths(const std::vector<std::pair<InetAddress, uint8_t>>& entries) {
    Buffer<1024> b;
    b.append(uint16_t(entries.size()));
    for (const auto& e : entries) {
        b.append(e.second);     // flags
        b.append(uint16_t(2));  // extended attributes, skipped
        b.append(uint16_t(0xabcd));
        b.append(uint8_t(e.first.isV4() ? 4 : 6));
        // The length includes the 2-byte port, which makes it 6 for IPv4 and 18 for IPv6.
        b.append(uint8_t(e.first.ipLength() + 2));
        b.append(e.first.ipBytes(), e.first.ipLength());
        b.append(uint16_t(e.first.port()));
    }
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

TEST_F(DecodeTest, DirectPathsDrawHellosWithinLimits) {
    // Each entry has a port of its own, so the set of ports collected below tells which entries
    // drew a HELLO. Up to four are taken for each combination of scope and address family, which
    // is why 9 and 10 still pass after the global IPv4 addresses have used up theirs.
    std::vector<std::pair<InetAddress, uint8_t>> entries = {
        {ip("8.8.8.1", 1), 0}, {ip("8.8.8.2", 2), 0},   {ip("8.8.8.3", 3), 0}, {ip("8.8.8.4", 4), 0},
        {ip("8.8.8.5", 5), 0},                                                   // fifth GLOBAL IPv4: no HELLO
        {ip("127.0.0.1", 6), 0}, {ip("169.254.0.1", 7), 0},                     // unusable scopes
        {ip("10.9.9.9", 8), 1},                                                  // flagged
        {ip("10.9.9.10", 9), 0},                                                 // PRIVATE: own count
        {ip("2001:db8::1", 10), 0},                                              // GLOBAL IPv6: own count
    };
    deliver(from(idP(), OP_DIRECT_PATHS, directPaths(entries)), atP, T0 + 10);
    std::set<unsigned> ports;
    for (const Datagram& d : sentElsewhere()) ports.insert(d.remote.port());
    EXPECT_EQ(ports, (std::set<unsigned>{1, 2, 3, 4, 9, 10}));
    EXPECT_EQ(peerP()->lastReceiveTime(), T0 + 10);

    // Four more pushes in the next minute are taken; the fifth is not.
    const auto one = directPaths({{ip("8.8.4.4", 53), 0}});
    // The large push at T0 + 10 counts too, so the fourth push here is the fifth within the minute
    // and the last one taken.
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        deliver(from(idP(), OP_DIRECT_PATHS, one), atP, T0 + 10 + i * 1000);
        // The call also empties the captured list, so each round sees only its own HELLO.
        EXPECT_EQ(sentElsewhere().size(), i < 5 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace kv

#include "core/CertificateOfMembership.hpp"
#include "wire/NetworkConfig.hpp"
#include "engine/PathOpcodes.hpp"

namespace kv {
namespace {

using namespace enginetest;

// Lays out a type byte of 1, the difficulty, a 2-byte length and the challenge text.
std::vector<uint8_t> workChallenge(unsigned difficulty, const std::string& challenge) {
    Buffer<256> b;
    b.append(uint8_t(1));
    b.append(uint8_t(difficulty));
    b.append(uint16_t(challenge.size()));
    b.append(challenge.data(), unsigned(challenge.size()));
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

TEST_F(DecodeTest, WorkChallengesAreAnsweredOnlyForRoots) {
    // Difficulty 0 would cost nothing to solve, so the silence comes from P not being a root and
    // not from the work asked for.
    deliver(from(idP(), OP_WORK_CHALLENGE, workChallenge(0, "abc")), atP, T0 + 10);
    EXPECT_TRUE(answersTo(idP(), atP).empty());
    EXPECT_LT(peerP()->lastReceiveTime(), T0 + 10);

    // A root asking too much gets an error and not silence. Together with the loop below this
    // shows that 6 is accepted and 15 refused.
    deliver(from(idR(), OP_WORK_CHALLENGE, workChallenge(15, "abc")), atR, T0 + 20);
    auto got = answersTo(idR(), atR);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode(), OP_ERROR);
    EXPECT_EQ(got[0][28], OP_WORK_CHALLENGE);
    // After the opcode at 28 and the packet ID at 29, an ERROR has its code at byte 37.
    EXPECT_EQ(got[0][37], ERR_INVALID_REQUEST);

    for (unsigned difficulty : {0u, 6u}) {
        SCOPED_TRACE(difficulty);
        deliver(from(idR(), OP_WORK_CHALLENGE, workChallenge(difficulty, "challenge")), atR, T0 + 30);
        got = answersTo(idR(), atR);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].opcode(), OP_OK);
        EXPECT_EQ(got[0][28], OP_WORK_CHALLENGE);
        // The answer's payload is a 2-byte length and the 16-byte proof, so the packet has 37 + 2
        // + 16 = 55 bytes and the proof starts at 39.
        ASSERT_EQ(got[0].size(), 37u + 2 + 16);
        EXPECT_EQ(got[0].at<uint16_t>(37), 16u);
        EXPECT_TRUE(verifyProofOfWork(difficulty, "challenge", 9, got[0].field(39, 16)));
    }
}

TEST(ProofOfWorkTest, ProofsMeetTheirDifficultyAndRarelyMore) {
    uint8_t proof[16];
    computeProofOfWork(RandomSource::kernel(), 8, "xyz", 3, proof);
    EXPECT_TRUE(verifyProofOfWork(8, "xyz", 3, proof));
    // A proof can meet another challenge by luck, so the test fails only if it meets all three of
    // the others.
    EXPECT_FALSE(verifyProofOfWork(8, "xyw", 3, proof) && verifyProofOfWork(8, "xyv", 3, proof) &&
                 verifyProofOfWork(8, "xyu", 3, proof))
        << "a proof is bound to its challenge";
}

// OP_PATH_TEST from P, who controls network P<<24|1, which E has joined
// with a public configuration.
class PathTestDecodeTest : public DecodeTest {
protected:
    void SetUp() override {
        DecodeTest::SetUp();
        // The controller's 40-bit address forms the upper part of a network ID and the low 24 bits
        // number its networks: address 0x1122334455 gives 0x1122334455000001.
        nwid = (idP().address().toInt() << 24) | 1;
        ASSERT_EQ(E.engine->joinNetwork(nwid), ResultCode::OK);
        ASSERT_EQ(E.engine->network(nwid)->installConfiguration(
                      Dictionary(publicConfigText(nwid, self().address(), "pt")), false),
                  2);
        // A direct OK gives E a path to P, for the report to travel.
        deliver(from(idP(), OP_OK, testsupport::okToHelloPayload(T0, atE)), atP, T0 + 1);
        // Throws away what joining and the OK caused, so that a test sees only the answers to its
        // own packets.
        E.takeSent();
    }
    // The defaults describe a valid test, and each row of the table spoils one property.
    struct PathTestShape {
        bool credential = true;
        uint64_t credentialNwid = 0;  // 0: the test's network
        unsigned signatureLength = 96;
        bool breakSignature = false;
    };
    std::vector<uint8_t> payload(const PathTestShape& s) {
        Buffer<PACKET_MAX_LENGTH> b;
        idP().address().appendTo(b);
        b.append(uint16_t(0x02));  // report at the last hop
        b.append(uint64_t(T0 - 100));
        b.append(uint64_t(0x7e57));
        if (s.credential) {
            // The credential is 9 bytes long: a type byte and the 8-byte network ID.
            b.append(uint16_t(9));
            b.append(uint8_t(1));
            b.append(s.credentialNwid ? s.credentialNwid : nwid);
        } else {
            b.append(uint16_t(0));
        }
        b.append(uint16_t(0));
        // The signature covers all that has been appended so far, so the signing has to happen at
        // this point. With a credential that is 5 + 2 + 8 + 8 + 11 + 2 = 36 bytes. The signature's
        // own length, its bytes and the closing 2-byte field stay outside it.
        Identity::Signature sig = idP().sign(b.data(), b.size());
        // One flipped bit keeps the length right, so only the check of the signature itself can
        // refuse the packet.
        if (s.breakSignature) sig[5] ^= 1;
        b.append(uint16_t(s.signatureLength));
        // A declared length of 64 appends just the first 64 bytes, so the field agrees with its
        // content and is merely shorter than the required 96.
        b.append(sig.data(), std::min(s.signatureLength, sig.size()));
        b.append(uint16_t(0));
        return std::vector<uint8_t>(b.data(), b.data() + b.size());
    }
    uint64_t nwid = 0;
};

TEST_F(PathTestDecodeTest, OnlySignedTestsFromTheNetworksControllerAreAccepted) {
    struct Row {
        const char* label;
        PathTestShape shape;
        bool accepted;
    } rows[] = {
        {"valid", {}, true},
        {"no network credential", {false, 0, 96, false}, false},
        {"64-byte signature field", {true, 0, 64, false}, false},
        {"bad signature", {true, 0, 96, true}, false},
        {"network of another controller", {true, (identity(5).address().toInt() << 24) | 1, 96, false}, false},
    };
    uint64_t now = T0 + 1000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        now += 100;
        deliver(from(idP(), OP_PATH_TEST, payload(row.shape)), atP, now);
        EXPECT_EQ(peerP()->lastReceiveTime() == now, row.accepted);
        // The last hop reports to the originator.
        const auto got = answersTo(idP(), atP);
        // Points into got, which lives until the end of the row.
        const Packet* report = nullptr;
        for (const Packet& p : got)
            if (p.opcode() == OP_PATH_TEST_REPORT) report = &p;
        EXPECT_EQ(report != nullptr, row.accepted);
        if (report) {
            // The report repeats the test's own timestamp and ID at bytes 28 and 36. At 44 comes
            // the time E received it and at 72 the ID of the packet that carried it, which from()
            // fixes at 0x99. The address at 80 is P's, as P is both the originator and the
            // previous hop.
            EXPECT_EQ(report->at<uint64_t>(28), T0 - 100);
            EXPECT_EQ(report->at<uint64_t>(36), 0x7e57u);
            EXPECT_EQ(report->at<uint64_t>(44), now);
            EXPECT_EQ(report->at<uint64_t>(72), 0x99u);
            EXPECT_EQ(Address::fromBuffer(*report, 80), idP().address());
        }
    }
}

}  // namespace
}  // namespace kv
