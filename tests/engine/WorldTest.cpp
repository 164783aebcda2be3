/*
 * Checks how a World is encoded, signed, decoded and replaced. The first group of tests works on
 * the binary form alone: a fixed 178-byte header, whose last byte counts the roots, followed by
 * the roots with their endpoints. Decoding checks structure and limits but not the signature, so
 * the tests can build tampered bytes, decode them and then ask verifySignature or the directory
 * for a verdict. The built-in World is held to the same encoding. The WorldUpdateTest cases start
 * a host from a stored World and offer candidates to its directory, whose current World, stored
 * copy and root list must stay in step.
 */
#include "engine/World.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "engine/DefaultWorld.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/PeerTestHost.hpp"

namespace kv {
namespace {

using namespace peertest;

constexpr uint64_t TEST_WORLD_ID = 0x0123456789abcdefULL;

// Exact-size heap copy, so a read past the end is caught.
template <typename F>
void withBytes(const std::string& bytes, F&& f) {
    auto b = std::make_unique<WorldBuffer>(bytes.data(), unsigned(bytes.size()));
    // The buffer dies when this function returns, so f must take what it needs from it by value.
    f(*b);
}

// Encodes w and decodes the result into a fresh World. When consumed is given it receives
// deserialize's return value, which a caller compares with the encoded size to show that nothing
// was left unread.
World roundTrip(const World& w, unsigned* consumed = nullptr) {
    World back;
    withBytes(worldBytes(w), [&](const WorldBuffer& b) {
        const unsigned n = back.deserialize(b, 0);
        if (consumed) *consumed = n;
    });
    return back;
}

TEST(WorldTest, BinaryRoundTripAndSignature) {
    const World w = makeWorld(TEST_WORLD_ID, 1000, {3, 4}, identity(7));
    unsigned consumed = 0;
    const World back = roundTrip(w, &consumed);
    EXPECT_EQ(w, back);
    EXPECT_EQ(worldBytes(w).size(), consumed);
    // Each root here takes 71 bytes of public identity, 1 byte of endpoint count and 7 bytes for
    // one IPv4 endpoint, so two roots give 178 + 2 * 79 = 336.
    EXPECT_EQ(178u + 2 * (71 + 1 + 7), consumed);
    EXPECT_TRUE(back.verifySignature(identity(7).publicKey()));
    EXPECT_FALSE(back.verifySignature(identity(8).publicKey()));

    EXPECT_EQ(178u, worldBytes(makeWorld(1, 1, {}, identity(7))).size());

    // The signature covers every field of the signing form.
    World changed = makeWorld(TEST_WORLD_ID, 1001, {3, 4}, identity(7));
    std::string bytes = worldBytes(changed);
    std::memcpy(&bytes[81], w.signature(), 96);  // w's signature on another timestamp
    World spliced;
    withBytes(bytes, [&](const WorldBuffer& b) { spliced.deserialize(b, 0); });
    EXPECT_FALSE(spliced.verifySignature(identity(7).publicKey()));
}

TEST(WorldTest, SigningFormIsFramedAndOmitsTheSignature) {
    const World w = makeWorld(TEST_WORLD_ID, 1000, {3}, identity(7));
    auto form = std::make_unique<WorldBuffer>();
    w.serialize(*form, true);
    const std::string binary = worldBytes(w);
    // The signing form drops the 96 signature bytes and gains 8 marker bytes at each end. With one
    // root the binary form is 178 + 79 = 257 bytes, so the form is 257 - 96 + 16 = 177.
    ASSERT_EQ(binary.size() - 96 + 16, form->size());
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(0x7f, (*form)[i]);
        EXPECT_EQ(0xf7, (*form)[form->size() - 1 - i]);
    }
    EXPECT_EQ(0, std::memcmp(form->data() + 8, binary.data(), 81));
    // The signature fills binary offsets 81 to 176. What follows it, from the root count on, moves
    // up to offset 89 in the form: 8 marker bytes plus the 81 bytes before the signature.
    EXPECT_EQ(0, std::memcmp(form->data() + 89, binary.data() + 177, binary.size() - 177));
    // The signature is made over the whole form, markers included, so changing the framing would
    // invalidate Worlds already signed.
    EXPECT_TRUE(Crypto25519::verify(identity(7).publicKey(), form->data(), form->size(), w.signature()));
}

TEST(WorldTest, DecodingRejectsBadTypeLimitsAndTruncation) {
    const std::string good = worldBytes(makeWorld(TEST_WORLD_ID, 1000, {3}, identity(7)));
    // A root with n endpoints, appended by hand past the limits.
    auto withRoots = [](unsigned roots, unsigned endpoints) {
        std::string s(178, '\0');
        // The type byte must be 1 or decoding stops before the limits under test. The rest of the
        // header can stay zero because decoding does not verify the signature.
        s[0] = 1;
        s[177] = char(roots);
        auto b = std::make_unique<WorldBuffer>();
        for (unsigned r = 0; r < roots; ++r) {
            publicOf(identity(3)).serialize(*b, false);
            b->append(uint8_t(endpoints));
            for (unsigned e = 0; e < endpoints; ++e) ip("127.0.0.1", 1 + e).serialize(*b);
        }
        return s + std::string(reinterpret_cast<const char*>(b->data()), b->size());
    };
    std::string badType = good;
    badType[0] = 2;
    struct Row {
        const char* label;
        std::string bytes;
        const char* message;  // null: std::out_of_range
    } rows[] = {
        {"type 2", badType, "invalid World serialized version"},
        {"five roots", withRoots(5, 0), "too many roots in World"},
        {"33 endpoints", withRoots(1, 33), "too many stable endpoints in World/Root"},
        {"truncated header", good.substr(0, 100), nullptr},
        {"truncated root", good.substr(0, good.size() - 1), nullptr},
        {"empty", std::string(), nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Starts from a valid World rather than an empty one, so that a decode which fails after
        // filling some fields shows up in the comparison with before.
        World w = makeWorld(5, 5, {}, identity(7));
        const World before = w;
        withBytes(r.bytes, [&](const WorldBuffer& b) {
            if (r.message) {
                // Caught by hand instead of with EXPECT_THROW because the message has to be
                // compared too.
                try {
                    w.deserialize(b, 0);
                    ADD_FAILURE() << "no throw";
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(r.message, e.what());
                }
            } else {
                EXPECT_THROW(w.deserialize(b, 0), std::out_of_range);
            }
        });
        EXPECT_EQ(before, w) << "a failed decode leaves the World unchanged";
    }
    // At the limits exactly it decodes.
    World w;
    // Four roots of 72 + 32 * 7 = 296 bytes each make 1184, so 1362 bytes are consumed in total.
    withBytes(withRoots(4, 32), [&](const WorldBuffer& b) { EXPECT_EQ(178u + 4 * (72 + 32 * 7), w.deserialize(b, 0)); });
}

TEST(WorldTest, RootsNeverKeepPrivateKeys) {
    // A root written with its private key, as a careless tool might.
    auto rootWithSecret = [](bool zeroAddress) {
        std::string s(178, '\0');
        s[0] = 1;
        s[177] = 1;
        auto b = std::make_unique<WorldBuffer>();
        identity(3).serialize(*b, true);
        // The address is the first 5 bytes of a serialized identity. Clearing it checks that the
        // secret is dropped even for a root whose address is zero.
        if (zeroAddress) std::memset(b->data(), 0, 5);
        b->append(uint8_t(0));
        return s + std::string(reinterpret_cast<const char*>(b->data()), b->size());
    };
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "address 0" : "real address");
        World w;
        // The secret is read and then discarded: 135 bytes are 71 of public identity plus 64 of
        // private key. Consuming fewer would leave the following endpoint count misaligned.
        withBytes(rootWithSecret(zero), [&](const WorldBuffer& b) { EXPECT_EQ(178u + 135 + 1, w.deserialize(b, 0)); });
        ASSERT_EQ(1u, w.roots().size());
        EXPECT_FALSE(w.roots()[0].identity.hasPrivateKey());
        EXPECT_EQ(0, std::memcmp(identity(3).publicKey(), w.roots()[0].identity.publicKey(), 64));
        EXPECT_EQ(178u + 71 + 1, worldBytes(w).size());
    }
    const World made = World::make(1, 1, identity(7).publicKey(), {Root{identity(3), {}}}, identity(7));
    EXPECT_FALSE(made.roots()[0].identity.hasPrivateKey());
}

TEST(WorldTest, BuiltInWorldHasFourLoopbackRoots) {
    // 792 is 178 + 4 * 72 for the roots, plus 14 IPv4 endpoints of 7 bytes and 12 IPv6 endpoints
    // of 19 bytes: 466 + 98 + 228. Changing the endpoint list changes this figure.
    ASSERT_EQ(792u, builtInWorldLength());
    const World w = builtInWorld();
    EXPECT_NE(0u, w.id());
    EXPECT_NE(0u, w.timestamp());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(builtInWorldData()), 792), worldBytes(w));
    ASSERT_EQ(4u, w.roots().size());
    const size_t counts[] = {12, 12, 1, 1};
    std::set<unsigned> ports;
    unsigned endpoints = 0;
    for (unsigned r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        const Root& root = w.roots()[r];
        EXPECT_TRUE(root.identity.validateAddress());
        EXPECT_FALSE(root.identity.hasPrivateKey());
        ASSERT_EQ(counts[r], root.stableEndpoints.size());
        for (unsigned e = 0; e < root.stableEndpoints.size(); ++e) {
            const InetAddress& ep = root.stableEndpoints[e];
            EXPECT_EQ(IP_SCOPE_LOOPBACK, ep.addressScope()) << ep.toString();
            EXPECT_EQ(e % 2 == 0, ep.isV4()) << "alternating IPv4 and IPv6";
            EXPECT_TRUE(ep.ipsEqual(ep.isV4() ? InetAddress::LO4 : InetAddress::LO6));
            ports.insert(ep.port());
            ++endpoints;
        }
    }
    // The set drops duplicates, so equal counts mean that no port is shared, whether between roots
    // or between address families.
    EXPECT_EQ(endpoints, ports.size()) << "distinct ports";
    // The World is signed by the key it names for its own updates.
    EXPECT_TRUE(w.verifySignature(w.updateSigningKey()));
}

// Update acceptance through the directory: its current World is a test
// World (stored "world" with an id other than the built-in one), whose
// signing secret the test holds.
class WorldUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The World has to be stored before start, which loads it. The assertion below stops a
        // test from running against the built-in World by mistake.
        current = makeWorld(TEST_WORLD_ID, 1000, {3, 4}, identity(7));
        host.put("world", worldBytes(current));
        host.start(identity(0));
        ASSERT_EQ(current, host.dir().world());
    }
    TestHost host;
    World current;
};

TEST_F(WorldUpdateTest, AcceptsOnlyNewerSameIdSignedWithTheCurrentKey) {
    struct Row {
        const char* label;
        World candidate;
        bool accepted;
    } rows[] = {
        {"newer, signed with the current key", makeWorld(TEST_WORLD_ID, 1001, {3, 5}, identity(7)), true},
        {"same timestamp", makeWorld(TEST_WORLD_ID, 1000, {3, 5}, identity(7)), false},
        {"older", makeWorld(TEST_WORLD_ID, 999, {3, 5}, identity(7)), false},
        {"other id, correctly signed", makeWorld(TEST_WORLD_ID + 1, 2000, {3, 5}, identity(7)), false},
        {"signed with its own new key only", makeWorld(TEST_WORLD_ID, 2000, {5}, identity(8)), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // An accepted row replaces the current World. Without a fresh host the "same timestamp"
        // row would meet timestamp 1001 instead of 1000 and test the wrong rule.
        host.reset();
        SetUp();
        EXPECT_EQ(r.accepted, host.dir().acceptWorldUpdate(r.candidate));
        const World now = host.dir().world();
        EXPECT_EQ(r.accepted ? r.candidate : current, now);
        // Holds for rejected rows as well: the stored copy must still be the old World.
        EXPECT_EQ(worldBytes(now), host.get("world"));
        EXPECT_EQ(now.id(), host.dir().worldId());
        EXPECT_EQ(now.timestamp(), host.dir().worldTimestamp());
    }
}

TEST_F(WorldUpdateTest, BadSignatureIsRejected) {
    World candidate = makeWorld(TEST_WORLD_ID, 1001, {3}, identity(7));
    std::string bytes = worldBytes(candidate);
    // Offset 100 lies within the signature's range of 81 to 176. Id and timestamp would be
    // acceptable, so the signature is the sole ground for rejection.
    bytes[100] ^= 1;  // inside the signature
    withBytes(bytes, [&](const WorldBuffer& b) { candidate.deserialize(b, 0); });
    EXPECT_FALSE(host.dir().acceptWorldUpdate(candidate));
    EXPECT_EQ(current, host.dir().world());
}

TEST_F(WorldUpdateTest, NewKeyGovernsTheNextUpdateAndRootsFollow) {
    // Signed with the current key 7 but naming key 8 for later updates, which is how a signing key
    // is handed over.
    const World second = makeWorld(TEST_WORLD_ID, 1001, {5, 6}, identity(7), &identity(8));
    ASSERT_TRUE(host.dir().acceptWorldUpdate(second));
    const std::vector<uint64_t> roots = host.dir().rootAddresses();
    ASSERT_EQ(2u, roots.size());
    EXPECT_EQ(identity(5).address().toInt(), roots[0]);
    EXPECT_TRUE(host.dir().isRootAddress(identity(6).address().toInt()));
    EXPECT_FALSE(host.dir().isRootAddress(identity(3).address().toInt()));
    EXPECT_EQ(2u, host.dir().rootPeers().size());

    // Timestamp 1002 is newer than 1001, so the retired key alone causes the refusal. A refusal
    // leaves the timestamp at 1001, which lets the same 1002 succeed below with key 8.
    EXPECT_FALSE(host.dir().acceptWorldUpdate(makeWorld(TEST_WORLD_ID, 1002, {5}, identity(7))))
        << "the old key no longer signs";
    EXPECT_TRUE(host.dir().acceptWorldUpdate(makeWorld(TEST_WORLD_ID, 1002, {5}, identity(8))));
}

TEST_F(WorldUpdateTest, SerializeWorldMatchesTheStoredForm) {
    auto b = std::make_unique<WorldBuffer>();
    host.dir().serializeWorld(*b);
    EXPECT_EQ(worldBytes(current), std::string(reinterpret_cast<const char*>(b->data()), b->size()));
}

}  // namespace
}  // namespace kv
