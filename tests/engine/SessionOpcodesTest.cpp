/*
 * Drives one engine with hand-built packets and checks how it treats HELLO, OK, ERROR and WHOIS
 * messages. A test builds a payload, seals it with the key shared by the scripted sender and the
 * engine, delivers it with a chosen source address and time, then inspects answers, peer
 * directory, network state, events or stored objects. Several tests pair a refused message with a
 * nearly equal accepted one, so that the refusal can be put down to what differs. Sent datagrams
 * pile up in the host until taken, so setup traffic is cleared before answers are read.
 */
#include <gtest/gtest.h>

#include "engine/PacketRouter.hpp"
#include "tests/engine/NodeEngineTestHost.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"

namespace kv {
namespace {

using namespace enginetest;

// The engine under test E (identity 0) with a World (id 9, timestamp 1000)
// naming root R (identity 1); scripted peers P (identity 4) and others are
// identities only: the test builds and seals their packets and reads E's
// answers.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        world = makeWorld(9, 1000, {{identity(1), atR}}, identity(1));
        // The engine takes its World from the store when it starts, so this entry must be in place
        // first. The takeSent() after the start throws away whatever the start itself sent.
        E.store["world"] = worldBytes(world);
        E.start(identity(0));
        E.takeSent();
    }
    const Identity& self() { return identity(0); }
    const Identity& idR() { return identity(1); }
    const Identity& idP() { return identity(4); }

    static void key(const Identity& a, const Identity& b, uint8_t k[32]) { sharedKey(a, b, k); }

    // Settings for hello(). The defaults give a HELLO that the engine accepts, and a test changes
    // just the field it is about. Turning off carryAddress or carryWorld leaves those fields out
    // of the packet instead of writing zeros, so an absent World and a World id of 0 are separate
    // cases.
    struct Hello {
        unsigned protocol = 5;
        uint64_t timestamp = T0 - 5;
        bool carryAddress = true;
        bool carryWorld = false;
        uint64_t worldId = 0, worldTimestamp = 0;
        Address headerSource;  // 0: the identity's address
        bool withPrivateKey = false;
    };
    // The appends follow the wire order: protocol, version, timestamp, identity, then the optional
    // address and World fields. Without sealKey the packet is sealed with the key that `from` and
    // the engine agree on, which shows that the sender holds the identity's private key. Passing
    // sealKey plays a sender that cannot show this.
    Packet hello(const Identity& from, const Hello& h, const uint8_t* sealKey = nullptr) {
        Packet p(0xabcdef0011223344ULL, self().address(), h.headerSource ? h.headerSource : from.address(),
                 OP_HELLO);
        p.append(uint8_t(h.protocol));
        p.append(uint8_t(1));
        p.append(uint8_t(1));
        p.append(uint16_t(0));
        p.append(h.timestamp);
        from.serialize(p, h.withPrivateKey);
        if (h.carryAddress) ip("10.0.0.100", 9993).serialize(p);
        if (h.carryWorld) {
            p.append(h.worldId);
            p.append(h.worldTimestamp);
        }
        uint8_t k[32];
        if (sealKey)
            std::memcpy(k, sealKey, 32);
        else
            key(from, self(), k);
        // A HELLO is sealed with false where sealed() passes true: the engine must be able to read
        // the sender's identity from the packet before it can work out the shared key.
        p.seal(k, false);
        return p;
    }
    Packet sealed(const Identity& from, Opcode op, const std::vector<uint8_t>& payload, uint64_t id = 0x77) {
        Packet p(id, self().address(), from.address(), op);
        p.append(payload.data(), unsigned(payload.size()));
        uint8_t k[32];
        key(from, self(), k);
        p.seal(k, true);
        return p;
    }
    void deliver(const Packet& p, const InetAddress& from, uint64_t now = T0) {
        E.engine->processWirePacket(now, atE, from, p.data(), p.size());
    }
    // E's answers to `to`, unsealed with the key of E and `peer`.
    std::vector<Packet> answers(const Identity& peer, const InetAddress& to) {
        std::vector<Packet> out;
        uint8_t k[32];
        key(self(), peer, k);
        // Taking the datagrams empties the host's list, so a second call sees newer ones only, and
        // those meant for other addresses are dropped here as well. A packet that does not unseal
        // is skipped, so to the caller an answer under a different key looks like no answer.
        for (const Datagram& d : E.takeSent()) {
            if (d.remote != to) continue;
            Packet p(d.data.data(), unsigned(d.data.size()));
            if (p.unseal(k)) out.push_back(p);
        }
        return out;
    }
    // The result points into ps, or is null when no packet has the opcode. Tests that read the
    // packet must therefore keep the vector in a local; a temporary will do where the result is
    // merely compared with null.
    const Packet* first(const std::vector<Packet>& ps, Opcode op) {
        for (const Packet& p : ps)
            if (p.opcode() == op) return &p;
        return nullptr;
    }
    // Introduces P with a valid HELLO at T0, which leaves a peer with protocol version 5 and a
    // last receive time of T0. The engine's answer is discarded, so that later checks see later
    // traffic alone.
    RefPtr<Peer> knownP() {
        deliver(hello(idP(), Hello()), atP);
        E.takeSent();
        RefPtr<Peer> p = E.dir().getPeer(idP().address().toInt());
        EXPECT_TRUE(p);
        return p;
    }

    // P's port differs from the 9993 of the other two, so a port reported back to P is
    // recognisably the one its packet came from.
    const InetAddress atE = ip("10.0.0.2", 9993);
    const InetAddress atR = ip("10.0.0.1", 9993);
    const InetAddress atP = ip("10.0.0.7", 40000);
    World world;
    FakeHost E;
};

TEST_F(SessionTest, HelloIsAnsweredByProtocolVersion) {
    struct Row {
        const char* label;
        unsigned protocol;
        bool answered;
        unsigned reportedPort;
    } rows[] = {
        {"version 3 is dropped", 3, false, 0},
        {"version 4 gets the address without port", 4, true, 0},
        {"version 5 gets the port", 5, true, 40000},
    };
    // The order of the rows matters. The refused version comes first, while P is still unknown, so
    // that the empty directory lookup proves something. The accepted rows then share one peer,
    // whose recorded protocol version goes from 4 to 5.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Hello h;
        h.protocol = row.protocol;
        deliver(hello(idP(), h), atP);
        const auto got = answers(idP(), atP);
        const Packet* ok = first(got, OP_OK);
        if (!row.answered) {
            EXPECT_EQ(ok, nullptr);
            EXPECT_FALSE(E.dir().getPeer(idP().address().toInt()));
            continue;
        }
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->cipherSuite(), SUITE_ENCRYPTED);
        // The payload starts at byte 28 with the opcode being answered. The HELLO's packet id
        // follows at 29, its timestamp at 37, the engine's own protocol and version at 45 to 49,
        // and the address it saw at 50. Byte 45 is thus 5 in the version 4 row too.
        EXPECT_EQ((*ok)[28], OP_HELLO);
        EXPECT_EQ(ok->at<uint64_t>(29), 0xabcdef0011223344ULL);
        EXPECT_EQ(ok->at<uint64_t>(37), h.timestamp);
        EXPECT_EQ((*ok)[45], 5u);
        EXPECT_EQ((*ok)[46], 1u);
        EXPECT_EQ((*ok)[47], 1u);
        EXPECT_EQ(ok->at<uint16_t>(48), 0u);
        InetAddress seen;
        const unsigned len = seen.deserialize(*ok, 50);
        EXPECT_TRUE(seen.ipsEqual(atP));
        EXPECT_EQ(seen.port(), row.reportedPort);
        // The serialized address has no fixed size here, so the World length is found by adding
        // the number of bytes that deserialize() consumed.
        EXPECT_EQ(ok->at<uint16_t>(50 + len), 0u) << "no World asked for";
        const RefPtr<Peer> peer = E.dir().getPeer(idP().address().toInt());
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->protocolVersion(), row.protocol);
        EXPECT_EQ(peer->lastReceiveTime(), T0);
    }
}

TEST_F(SessionTest, HelloWithForeignOrUnprovenIdentityIsDropped) {
    Hello mismatched;
    // The header names identity 5, while the carried identity and the seal are both P's. The seal
    // is valid, so the mismatch is the reason for the drop.
    mismatched.headerSource = identity(5).address();
    deliver(hello(idP(), mismatched), atP);
    EXPECT_TRUE(E.takeSent().empty());
    EXPECT_FALSE(E.dir().getPeer(idP().address().toInt()));

    // Sealed with some other key: the sender does not hold the identity.
    uint8_t wrong[32] = {1, 2, 3};
    deliver(hello(idP(), Hello(), wrong), atP);
    EXPECT_TRUE(E.takeSent().empty());
    EXPECT_FALSE(E.dir().getPeer(idP().address().toInt()));
}

TEST_F(SessionTest, HelloClaimingAKnownAddressWithAnotherKeyGetsCollisionOnlyWithProof) {
    knownP();
    // An identity with P's address but identity 5's keys.
    std::string text = identity(5).toString(true);
    // The text form starts with the address as ten hex digits, so replacing those ten characters
    // swaps the address and leaves the keys alone.
    text.replace(0, 10, idP().address().toString());
    Identity impostor;
    ASSERT_TRUE(impostor.fromString(text));
    ASSERT_EQ(impostor.address(), idP().address());

    uint8_t wrong[32] = {9};
    deliver(hello(impostor, Hello(), wrong), atP);
    EXPECT_TRUE(E.takeSent().empty()) << "no proof, no answer";

    deliver(hello(impostor, Hello()), atP);
    // The error is sealed for the keys the impostor proved it holds, so it is opened with the
    // impostor's identity and not with P's.
    const auto got = answers(impostor, atP);
    const Packet* err = first(got, OP_ERROR);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ((*err)[28], OP_HELLO);
    EXPECT_EQ(err->at<uint64_t>(29), 0xabcdef0011223344ULL);
    EXPECT_EQ((*err)[37], ERR_IDENTITY_COLLISION);
    // The packet ends with the error code: 28 bytes before the payload, 1 for the opcode, 8 for
    // the packet id and 1 for the code make 38.
    EXPECT_EQ(err->size(), 38u);
    // The known peer is untouched.
    EXPECT_TRUE(E.dir().getPeer(idP().address().toInt())->identity() == publicOf(idP()));
}

// Two conditions must hold together: the id matches the engine's World, and the sender's timestamp
// is lower. Against id 9 and timestamp 1000, a sender with 9 and 999 gets a copy and one with 9
// and 1000 does not. The pair 8 and 1 is older but names another World, so it gets none.
TEST_F(SessionTest, WorldGoesOnlyToSendersWithAnOlderCopyOfTheSameWorld) {
    struct Row {
        const char* label;
        bool carry;
        uint64_t id, timestamp;
        bool included;
    } rows[] = {
        {"same World, older", true, 9, 999, true},
        {"same World, same age", true, 9, 1000, false},
        {"same World, newer", true, 9, 1001, false},
        {"other World", true, 8, 1, false},
        {"no World id", true, 0, 0, false},
        {"no World fields", false, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Hello h;
        h.carryWorld = row.carry;
        h.worldId = row.id;
        h.worldTimestamp = row.timestamp;
        deliver(hello(idP(), h), atP);
        const auto got = answers(idP(), atP);
        const Packet* ok = first(got, OP_OK);
        ASSERT_NE(ok, nullptr);
        InetAddress seen;
        const unsigned at = 50 + seen.deserialize(*ok, 50);
        const unsigned w = ok->at<uint16_t>(at);
        if (!row.included) {
            EXPECT_EQ(w, 0u);
            continue;
        }
        ASSERT_GT(w, 0u);
        // The World is the last field: a two-byte length at `at`, then w bytes up to the end of
        // the packet.
        ASSERT_EQ(ok->size(), at + 2 + w);
        World sent;
        sent.deserialize(*ok, at + 2);
        EXPECT_TRUE(sent == world);
    }
}

// An OP_OK answering a HELLO, as P would send it.
std::vector<uint8_t> okToHello(uint64_t echoed, unsigned protocol, const InetAddress& seen,
                               const std::string& worldBytes = std::string()) {
    Buffer<PACKET_MAX_LENGTH> b;
    b.append(uint8_t(OP_HELLO));
    b.append(uint64_t(1));
    b.append(echoed);
    b.append(uint8_t(protocol));
    // Version 1.2, revision 3; the latency test reads these values back from the peer.
    b.append(uint8_t(1));
    b.append(uint8_t(2));
    b.append(uint16_t(3));
    seen.serialize(b);
    // The length is written even without a World. An empty string gives a zero length and no bytes
    // after it.
    b.append(uint16_t(worldBytes.size()));
    b.append(worldBytes.data(), unsigned(worldBytes.size()));
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

TEST_F(SessionTest, OkToHelloSmoothsLatency) {
    const RefPtr<Peer> peer = knownP();
    // A latency of 0 stands for no sample yet, so the first reply sets the value instead of being
    // averaged with it.
    peer->setLatency(0);
    struct Row {
        const char* label;
        uint64_t ageMs;
        unsigned latency;
    } rows[] = {
        {"first sample sets it", 40, 40},
        {"second sample averages", 60, 50},
        {"70 s old echo counts as 65,535", 70000, (50 + 65535) / 2},
        {"implausible latency is replaced", 30, 30},
    };
    uint64_t now = T0 + 100000;
    // A sample is `now` minus the echoed time, and each row continues from the latency the
    // previous one left. The first gives 40, the second (40 + 60) / 2 = 50. The third is capped at
    // 65,535 and gives 65585 / 2 = 32792 in integer division. That is too large to average with,
    // so the last sample, 30, replaces it. Reordering the rows would break the expected values.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        now += 1000;
        deliver(sealed(idP(), OP_OK, okToHello(now - row.ageMs, 5, ip("10.0.0.2", 9993))), atP, now);
        EXPECT_EQ(peer->latency(), row.latency);
    }
    EXPECT_EQ(peer->versionMajor(), 1u);
    EXPECT_EQ(peer->versionMinor(), 2u);
    EXPECT_EQ(peer->versionRev(), 3u);
}

TEST_F(SessionTest, OkToHelloFromTooOldAProtocolChangesNothing) {
    const RefPtr<Peer> peer = knownP();
    peer->setLatency(0);
    const uint64_t before = peer->lastReceiveTime();
    // The echo is 40 ms old, so an accepted reply would have set the latency to 40 and moved the
    // receive time to T0 + 5000.
    deliver(sealed(idP(), OP_OK, okToHello(T0 + 4960, 3, ip("10.0.0.2", 9993))), atP, T0 + 5000);
    EXPECT_EQ(peer->latency(), 0u);
    EXPECT_EQ(peer->lastReceiveTime(), before);
    EXPECT_EQ(peer->protocolVersion(), 5u);
}

TEST_F(SessionTest, OkToHelloCarriesWorldUpdatesOnlyFromRoots) {
    const World newer = makeWorld(9, 2000, {{idR(), atR}}, idR());
    const std::string bytes = worldBytes(newer);
    knownP();
    // Both deliveries carry the same correctly signed bytes, so the sender is what decides. P goes
    // first because once R's copy is installed, the timestamp could no longer show that P's was
    // refused.
    deliver(sealed(idP(), OP_OK, okToHello(T0, 5, atE, bytes)), atP);
    EXPECT_EQ(E.dir().worldTimestamp(), 1000u) << "not from a root";
    deliver(sealed(idR(), OP_OK, okToHello(T0, 5, atE, bytes)), atR);
    EXPECT_EQ(E.dir().worldTimestamp(), 2000u);
}

TEST_F(SessionTest, WhoisIsAnsweredOnlyAtExactLength) {
    const RefPtr<Peer> peer = knownP();
    std::vector<uint8_t> ask(5);
    idR().address().copyTo(ask.data());

    deliver(sealed(idP(), OP_WHOIS, ask, 0x5151), atP, T0 + 10);
    auto got = answers(idP(), atP);
    const Packet* ok = first(got, OP_OK);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ((*ok)[28], OP_WHOIS);
    EXPECT_EQ(ok->at<uint64_t>(29), 0x5151u);
    // The identity starts at 37, after the 28 bytes before the payload, the opcode and the 8-byte
    // packet id. It fills the remaining 71 bytes.
    EXPECT_EQ(ok->size(), 37u + 71u);
    Identity answered;
    answered.deserialize(*ok, 37);
    EXPECT_TRUE(answered == publicOf(idR()));
    EXPECT_FALSE(answered.hasPrivateKey());

    std::vector<uint8_t> longer = ask;
    // One extra byte makes the request six bytes long. It gets no answer, yet it still moves the
    // peer's last receive time, unlike the truncated payloads tested further down.
    longer.push_back(0);
    deliver(sealed(idP(), OP_WHOIS, longer), atP, T0 + 20);
    EXPECT_EQ(first(answers(idP(), atP), OP_OK), nullptr);
    EXPECT_EQ(peer->lastReceiveTime(), T0 + 20) << "still counts as traffic";

    // A request of the right length for an address the engine does not know also stays without an
    // OK.
    std::vector<uint8_t> unknown(5, 0x33);
    deliver(sealed(idP(), OP_WHOIS, unknown), atP, T0 + 30);
    EXPECT_EQ(first(answers(idP(), atP), OP_OK), nullptr);
}

// Payload of an OP_ERROR: the opcode it refers to, a packet id, the error code and an 8-byte
// network id. Errors that are not about a network pass 0 as the id.
std::vector<uint8_t> errorPayload(Opcode inReplyTo, ErrorCode code, uint64_t nwid) {
    Buffer<64> b;
    b.append(uint8_t(inReplyTo));
    b.append(uint64_t(5));
    b.append(uint8_t(code));
    b.append(nwid);
    return std::vector<uint8_t>(b.data(), b.data() + b.size());
}

TEST_F(SessionTest, ErrorsChangeNetworkStatusOnlyFromTheController) {
    knownP();
    const Identity& other = identity(5);
    deliver(hello(other, Hello()), ip("10.0.0.8", 1));
    E.takeSent();
    // The controller's address forms the upper 40 bits of a network id and the low 24 bits number
    // the network. An address of 0xaabbccddee would give 0xaabbccddee000042. Building the id from
    // P's address is what makes P the controller.
    const uint64_t nwid = (idP().address().toInt() << 24) | 0x42;
    ASSERT_EQ(E.engine->joinNetwork(nwid), ResultCode::OK);
    auto status = [&] {
        NetworkRecord* r = E.engine->queryNetwork(nwid);
        // The status is copied out before the record is freed, since the record must not be read
        // afterwards. A network that is not joined gives -1.
        const int s = r ? r->status : -1;
        NodeEngine::freeQueryResult(r);
        return s;
    };
    const int initial = status();

    deliver(sealed(other, OP_ERROR, errorPayload(OP_CONFIG_REQUEST, ERR_ACCESS_DENIED, nwid)), ip("10.0.0.8", 1));
    EXPECT_EQ(status(), initial) << "not the controller";
    // The sender is now the controller, so the opcode alone decides. Not-found is ignored for a
    // frame and accepted for a configuration request, whereas access-denied, sent last, takes
    // effect even for a frame and replaces the earlier status.
    deliver(sealed(idP(), OP_ERROR, errorPayload(OP_FRAME, ERR_OBJECT_NOT_FOUND, nwid)), atP);
    EXPECT_EQ(status(), initial) << "not-found counts only for a configuration request";
    deliver(sealed(idP(), OP_ERROR, errorPayload(OP_CONFIG_REQUEST, ERR_OBJECT_NOT_FOUND, nwid)), atP);
    EXPECT_EQ(status(), int(NetworkStatus::NOT_FOUND));
    deliver(sealed(idP(), OP_ERROR, errorPayload(OP_FRAME, ERR_ACCESS_DENIED, nwid)), atP);
    EXPECT_EQ(status(), int(NetworkStatus::ACCESS_DENIED));
}

TEST_F(SessionTest, IdentityCollisionIsRaisedOnlyWhenARootReportsIt) {
    knownP();
    // P is a known peer with a valid seal, but not a root, so its report raises no event. R's
    // identical report raises exactly one.
    deliver(sealed(idP(), OP_ERROR, errorPayload(OP_HELLO, ERR_IDENTITY_COLLISION, 0)), atP);
    EXPECT_EQ(E.countEvents(EngineEvent::IDENTITY_COLLISION), 0u);
    deliver(sealed(idR(), OP_ERROR, errorPayload(OP_HELLO, ERR_IDENTITY_COLLISION, 0)), atR);
    EXPECT_EQ(E.countEvents(EngineEvent::IDENTITY_COLLISION), 1u);
}

TEST_F(SessionTest, TruncatedPayloadsAreDroppedWithoutCountingAsTraffic) {
    const RefPtr<Peer> peer = knownP();
    struct Row {
        const char* label;
        Opcode op;
        std::vector<uint8_t> payload;
    } rows[] = {
        {"empty OK", OP_OK, {}},
        {"OK to HELLO cut in the timestamp", OP_OK, {OP_HELLO, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}},
        {"empty ERROR", OP_ERROR, {}},
        {"ERROR without network id", OP_ERROR, {OP_CONFIG_REQUEST, 0, 0, 0, 0, 0, 0, 0, 1, ERR_ACCESS_DENIED, 1}},
        {"OK to a multicast query with a cut member list", OP_OK,
         {OP_MULTICAST_QUERY, 0, 0, 0, 0, 0, 0, 0, 1,  // in reply to
          1, 2, 3, 4, 5, 6, 7, 8,                      // network
          1, 2, 3, 4, 5, 6, 0, 0, 0, 0,                // group
          0, 0, 0, 9, 0, 2,                            // total, count 2
          1, 2, 3, 4, 5}},
    };
    uint64_t now = T0 + 1000;
    // Each payload stops inside a field it has announced. The HELLO reply has two of the
    // timestamp's eight bytes, the ERROR one of the network id's eight, and the member list
    // announces two members but holds five bytes, the size of one address. The clock moves on 10
    // ms per row, so a receive time below `now` shows that this very packet was not counted.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        now += 10;
        deliver(sealed(idP(), row.op, row.payload), atP, now);
        EXPECT_LT(peer->lastReceiveTime(), now);
        EXPECT_TRUE(E.takeSent().empty());
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

using namespace enginetest;

// Payload of an OK to a configuration request: opcode, a packet id of 1, the network id, a text
// length and the text. Numbers go out with the highest byte first, so a text of 300 bytes has the
// length bytes 1 and 44. Two bytes hold the length, so a text must stay below 65,536 bytes.
std::vector<uint8_t> okToConfigRequest(uint64_t nwid, const std::string& text) {
    std::vector<uint8_t> b = {OP_CONFIG_REQUEST, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(nwid >> (8 * i)));
    b.push_back(uint8_t(text.size() >> 8));
    b.push_back(uint8_t(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

TEST_F(SessionTest, ConfigurationRepliesAreInstalledOnlyFromTheController) {
    knownP();
    deliver(hello(identity(5), Hello()), ip("10.0.0.8", 1));
    E.takeSent();
    const uint64_t nwid = (idP().address().toInt() << 24) | 7;
    ASSERT_EQ(E.engine->joinNetwork(nwid), ResultCode::OK);
    const std::string text = publicConfigText(nwid, self().address(), "office");

    deliver(sealed(identity(5), OP_OK, okToConfigRequest(nwid, text)), ip("10.0.0.8", 1));
    EXPECT_FALSE(E.engine->network(nwid)->hasConfig()) << "not the controller";
    // This reply comes from the controller, so the empty text alone keeps it from being installed.
    // Both refusals must run before the valid reply, after which hasConfig() would be true anyway.
    deliver(sealed(idP(), OP_OK, okToConfigRequest(nwid, "")), atP);
    EXPECT_FALSE(E.engine->network(nwid)->hasConfig()) << "empty dictionary";

    deliver(sealed(idP(), OP_OK, okToConfigRequest(nwid, text)), atP);
    ASSERT_TRUE(E.engine->network(nwid)->hasConfig());
    EXPECT_EQ(E.engine->network(nwid)->currentConfig()->shortName(), "office");
    // Saved with the network's name in the data store.
    char name[64];
    // The id is padded to 16 hex digits, which makes the name 32 characters long and fits the
    // buffer.
    std::snprintf(name, sizeof(name), "networks.d/%.16llx.conf", (unsigned long long)nwid);
    EXPECT_EQ(E.store.count(name), 1u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(SessionTest, HelloWithAKeyThatDoesNotHashToItsAddressIsDropped) {
    // P's key pair under an address it does not hash to. The HELLO is sealed
    // correctly for that key, so only the address proof can refuse it.
    std::string text = idP().toString(true);
    text.replace(0, 10, "2a2b2c2d2e");
    Identity forged;
    // These three checks rule out other causes for the drop: the altered text still parses, the
    // private key needed for sealing is there, and the address really does not match the key.
    ASSERT_TRUE(forged.fromString(text));
    ASSERT_TRUE(forged.hasPrivateKey());
    ASSERT_FALSE(forged.validateAddress());
    deliver(hello(forged, Hello()), atP);
    EXPECT_EQ(first(answers(forged, atP), OP_OK), nullptr);
    EXPECT_FALSE(E.dir().getPeer(forged.address().toInt()));

    // The same HELLO from the true address is answered: the packet itself
    // is sound.
    deliver(hello(idP(), Hello()), atP);
    EXPECT_NE(first(answers(idP(), atP), OP_OK), nullptr);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST_F(SessionTest, APrivateKeySentAlongInAHelloIsNeverKept) {
    Hello careless;
    careless.withPrivateKey = true;
    deliver(hello(idP(), careless), atP);
    EXPECT_NE(first(answers(idP(), atP), OP_OK), nullptr);
    const RefPtr<Peer> peer = E.dir().getPeer(idP().address().toInt());
    ASSERT_TRUE(peer);
    EXPECT_FALSE(peer->identity().hasPrivateKey());
    // Cuts off the public text to leave what the full text adds for the private key. If nothing
    // were left, find() would match at position 0 and the test would fail instead of passing
    // unnoticed.
    const std::string secretHex = idP().toString(true).substr(idP().toString(false).size());
    for (const auto& object : E.store) {
        SCOPED_TRACE(object.first);
        EXPECT_EQ(object.second.find(secretHex), std::string::npos);
    }
}

TEST_F(SessionTest, IdentitiesInAnswersToWhoisAreTakenOnlyFromRoots) {
    // An OK to WHOIS: in reply to OP_WHOIS, the packet id, the identity.
    auto answer = [](const Identity& carried) {
        Buffer<PACKET_MAX_LENGTH> b;
        b.append(uint8_t(OP_WHOIS));
        b.append(uint64_t(0x4242));
        carried.serialize(b, false);
        return std::vector<uint8_t>(b.data(), b.data() + b.size());
    };
    const Identity& other = identity(6);
    knownP();
    // The refused answer comes first, because the identity would stay in the directory once R's
    // answer had added it. P is a known peer here, so being known is not enough.
    deliver(sealed(idP(), OP_OK, answer(other)), atP);
    EXPECT_FALSE(E.dir().getPeer(other.address().toInt())) << "taken from a peer that is not a root";
    deliver(sealed(idR(), OP_OK, answer(other)), atR);
    EXPECT_TRUE(E.dir().getPeer(other.address().toInt()));
}

}  // namespace
}  // namespace kv
