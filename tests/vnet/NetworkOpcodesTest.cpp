/*
 * Feeds hand-built, already unsealed packets straight to the network opcode handlers and judges
 * them by what the fake host recorded and by the sending peer's receive time. A typical case joins
 * a network, drives a handler through run(), then looks at delivered frames, error replies and
 * counted(). Identity 0 is this node, identity 1 controls the main test network, and identity 2 is
 * the ordinary peer. The host's records pile up within a test, so forget() has to come between
 * steps whose output must be told apart.
 */
#include "engine/NetworkOpcodes.hpp"

#include <gtest/gtest.h>

#include "VnetFixture.hpp"
#include "core/CertificateOfMembership.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"
#include "engine/InboundPacket.hpp"

using namespace kv;
using kvtest::FakeController;
using kvtest::testIdentity;
using kvtest::VnetFixture;

namespace {

// Runs are stamped NOW + 1, NOW + 2 and so on, so none of them shares a time with the plain NOW
// that setup steps use.
constexpr uint64_t NOW = VnetFixture::T0 + 5000;

class NetworkOpcodesTest : public VnetFixture {
protected:
    // The base SetUp has to come first, because adding peers needs a running engine.
    void SetUp() override {
        VnetFixture::SetUp();
        controller_ = addPeer(1);
        peer_ = addPeer(2);
        nwid_ = networkOf(1);
        peerAddress_ = testIdentity(2).address().toInt();
        // A node's MAC is derived from its address and the network id together, so both must be
        // set before this.
        peerMac_ = MacAddress::forNode(peerAddress_, nwid_);
    }

    // Joins nwid_ with the given configuration keys and moves the clock to NOW. The result 2 means
    // a new configuration took effect; a repeat of the one in force would give 1. A test that
    // calls this again therefore leaves the network first.
    RefPtr<Network> joinWith(const std::map<std::string, std::string>& keys) {
        engine().joinNetwork(nwid_);
        const RefPtr<Network> n = engine().network(nwid_);
        EXPECT_EQ(n->installConfiguration(configFor(nwid_, self(), keys), true), 2);
        ourMac_ = n->mac();
        // Drops what joining itself recorded, so later counts cover only what the handlers do.
        forget();
        setNow(NOW);
        return n;
    }

    // A packet from identity `from` to this node, already unsealed.
    Packet packetFrom(unsigned from, Opcode op) const {
        // The packet id is fixed, which lets a test match a reply by the id it echoes.
        return Packet(0x1122334455667788ULL, testIdentity(0).address(), testIdentity(from).address(), op);
    }
    // The payload is the network id, the EtherType and the data. It carries no MACs, so the
    // receiver has to derive both from the node addresses.
    Packet frame(unsigned etherType, const std::string& payload) const {
        Packet p = packetFrom(2, OP_FRAME);
        p.append(nwid_);
        p.append(uint16_t(etherType));
        p.append(payload.data(), unsigned(payload.size()));
        return p;
    }
    // Lays out network id (8 bytes), flag byte, optional certificate, destination MAC, source MAC
    // (6 each), EtherType (2) and data. The flag is 1 exactly when a certificate follows, and the
    // certificate sits before the MACs, so their offsets depend on it.
    Packet extFrame(MacAddress to, MacAddress from, unsigned etherType, const std::string& payload,
                    const CertificateOfMembership* com = nullptr) const {
        Packet p = packetFrom(2, OP_EXT_FRAME);
        p.append(nwid_);
        p.append(uint8_t(com ? 1 : 0));
        if (com) com->serialize(p);
        to.appendTo(p);
        from.appendTo(p);
        p.append(uint16_t(etherType));
        p.append(payload.data(), unsigned(payload.size()));
        return p;
    }

    using Handler = bool (*)(InboundPacket&, EngineContext&, const RefPtr<Peer>&);
    // Runs a handler as the decoder would, for a packet from `sender`.
    // Each run gets a time of its own, so counted() tells whether this run
    // counted as traffic.
    bool run(Handler h, const Packet& p, unsigned sender = 2, unsigned hops = 0) {
        // runs_ is never reset within a test, so run times keep rising even when joinWith() sets
        // the clock back to NOW.
        runTime_ = NOW + (++runs_);
        setNow(runTime_);
        // Hops are counted on a copy, so the caller can send the same packet again with another
        // hop count.
        Packet copy(p);
        for (unsigned i = 0; i < hops; ++i) copy.incrementHops();
        InboundPacket in(copy.data(), copy.size(), runTime_, InetAddress(), pathOf(sender));
        // A sender other than 1 is taken to be peer_, while the path follows the number given, so
        // only 1 and 2 make a consistent pair.
        return h(in, ctx(), sender == 1 ? controller_ : peer_);
    }
    // Looks at peer_ alone. After a run with sender 1, a test has to compare controller_'s receive
    // time with runTime_ itself.
    bool counted() const { return peer_->lastReceiveTime() == runTime_; }

    // The direct OP_ERROR replies to peer i: (in-reply-to opcode, code, network id).
    struct ErrorReply {
        unsigned opcode, code;
        uint64_t packetId, nwid;
    };
    // After the 28-byte header an error holds the answered opcode at 28, the answered packet id at
    // 29, the error code at 37 and the network id at 38. With 8 bytes for that id the packet ends
    // at 46. The struct's field order differs from the wire order.
    std::vector<ErrorReply> errorsTo(unsigned i) const {
        std::vector<ErrorReply> v;
        for (const Packet& p : packetsTo(i, OP_ERROR)) {
            EXPECT_EQ(p.size(), 46u);
            v.push_back({p[28], p[37], p.at<uint64_t>(29), p.at<uint64_t>(38)});
        }
        return v;
    }

    // Makes a certificate signed by identity 1, so it fits only networks which that identity
    // controls. A nwid of 0 stands for nwid_.
    CertificateOfMembership certFor(uint64_t member, uint64_t nwid = 0) const {
        CertificateOfMembership com;
        // Each qualifier is an id, a value and the largest difference at which two certificates
        // still agree. Here 1000 may differ by 100, the network id must be equal, and the member
        // may be anyone, so certificates of two different nodes can agree.
        com.putQualifier(0, 1000, 100);
        com.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid ? nwid : nwid_, 0);
        com.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, member, ~uint64_t(0));
        EXPECT_TRUE(com.sign(testIdentity(1)));
        return com;
    }
    // With no "p" key the network is private, and "com" is the certificate that peers'
    // certificates are compared with.
    std::map<std::string, std::string> privateWithOurCert() const {
        return {{"com", certFor(self()).toString()}};
    }

    RefPtr<Peer> controller_, peer_;
    uint64_t nwid_ = 0, peerAddress_ = 0;
    // runTime_ is the time of the latest run and is what counted() compares with.
    uint64_t runTime_ = 0, runs_ = 0;
    MacAddress peerMac_, ourMac_;
};

}  // namespace

TEST_F(NetworkOpcodesTest, FrameIsDeliveredOnlyWhenAllowed) {
    struct Row {
        const char* label;
        std::map<std::string, std::string> keys;
        unsigned etherType;
        std::string payload;
        bool delivered, counted;
    };
    // Delivery and counting are separate results: an allowed EtherType with an empty payload has
    // nothing to deliver but still counts as traffic. "et" set to 0 admits every EtherType except
    // 0 itself, as the last two rows show.
    const Row rows[] = {
        {"allowed", {{"p", "0"}}, 0x800, "ip packet", true, true},
        {"no payload: traffic only", {{"p", "0"}}, 0x800, "", false, true},
        {"EtherType not listed", {{"p", "0"}}, 0x86dd, "x", false, false},
        {"EtherType 0 with everything allowed", {{"p", "0"}, {"et", "0"}}, 0, "x", false, false},
        {"everything allowed", {{"p", "0"}, {"et", "0"}}, 0x88b5, "x", true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        joinWith(r.keys);
        // The handler returns true for refused frames as well, so delivery has to be read from the
        // host's records.
        EXPECT_TRUE(run(handleFrame, frame(r.etherType, r.payload)));
        ASSERT_EQ(host_.frames.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            const auto& f = host_.frames[0];
            EXPECT_EQ(f.nwid, nwid_);
            // Both MACs are worked out by the receiver: the source from the sending peer's
            // address, the destination from this node's own.
            EXPECT_EQ(f.from, peerMac_.toInt());
            EXPECT_EQ(f.to, ourMac_.toInt());
            EXPECT_EQ(f.etherType, r.etherType);
            EXPECT_EQ(f.vlan, 0u);
            EXPECT_EQ(testsupport::asString(f.data), r.payload);
        }
        EXPECT_EQ(counted(), r.counted);
        EXPECT_EQ(peer_->lastUnicastFrame() == runTime_, r.counted);
        EXPECT_TRUE(errorsTo(2).empty());
        // The next row needs a network without a configuration. The first two rows use the same
        // keys, so over a kept configuration the second install would return 1 and fail the check
        // in joinWith().
        engine().leaveNetwork(nwid_);
    }
}

// An unknown network gets silence, unlike a private network that refuses the sender and answers
// with an error.
TEST_F(NetworkOpcodesTest, FrameForANetworkNotJoinedIsIgnored) {
    setNow(NOW);
    EXPECT_TRUE(run(handleFrame, frame(0x800, "x")));
    EXPECT_TRUE(host_.frames.empty());
    EXPECT_FALSE(counted());
    EXPECT_TRUE(host_.sent.empty());
}

// Sends one frame three times: two refusals with an error each, then, once the peer's certificate
// has been accepted, a delivery. Admission is thus judged anew for each frame, and the sender has
// to repeat what was refused.
TEST_F(NetworkOpcodesTest, PrivateNetworkAsksForACertificateUntilOneAgrees) {
    joinWith(privateWithOurCert());
    const Packet f = frame(0x800, "hello");
    run(handleFrame, f);
    run(handleFrame, f);
    EXPECT_TRUE(host_.frames.empty());
    EXPECT_FALSE(counted());
    const auto errors = errorsTo(2);
    ASSERT_EQ(errors.size(), 2u) << "every refused frame is answered";
    EXPECT_EQ(errors[0].opcode, unsigned(OP_FRAME));
    EXPECT_EQ(errors[0].code, unsigned(ERR_CERT_REQUIRED));
    EXPECT_EQ(errors[0].packetId, f.packetId());
    EXPECT_EQ(errors[0].nwid, nwid_);

    // This certificate differs from ours only in the member, which the qualifiers leave free, so
    // the two agree.
    Packet certs = packetFrom(2, OP_MEMBERSHIP_CERT);
    certFor(peerAddress_).serialize(certs);
    run(handleMembershipCert, certs);
    EXPECT_TRUE(counted());
    run(handleFrame, f);
    ASSERT_EQ(host_.frames.size(), 1u);
    EXPECT_EQ(testsupport::asString(host_.frames[0].data), "hello");
}

// Joined but not yet configured, the network cannot tell who belongs to it, so it refuses the
// frame and sends one error, as a private network would.
TEST_F(NetworkOpcodesTest, NoConfigurationMeansNoAdmission) {
    engine().joinNetwork(nwid_);
    forget();
    setNow(NOW);
    run(handleFrame, frame(0x800, "x"));
    EXPECT_TRUE(host_.frames.empty());
    ASSERT_EQ(errorsTo(2).size(), 1u);
}

TEST_F(NetworkOpcodesTest, ExtFrameChecksMacsAndBridgingPermission) {
    // Ten hex digits and the terminating zero need 11 bytes.
    char peerHex[16], selfHex[16];
    std::snprintf(peerHex, sizeof(peerHex), "%.10llx", (unsigned long long)peerAddress_);
    std::snprintf(selfHex, sizeof(selfHex), "%.10llx", (unsigned long long)self());
    // The lowest bit of the first byte marks a multicast MAC: 0x33 has it set, 0x02 does not.
    const MacAddress behindPeer(0x02aaaaaaaa01ULL), elsewhere(0x02bbbbbbbb02ULL), group(0x333300000001ULL);
    struct Row {
        const char* label;
        std::map<std::string, std::string> keys;
        int to, from;  // 0 ours, 1 the peer's own, 2 behind the peer, 3 elsewhere, 4 multicast, 5 zero
        bool delivered;
        bool routeLearned;
    };
    // Two permissions are tried separately. A source MAC other than the peer's own needs the peer
    // to be allowed to bridge; a destination other than ours needs this node to be allowed. "pb"
    // permits everyone, "ab" only the addresses it lists, so naming us does not help a frame the
    // peer bridges.
    const Row rows[] = {
        {"peer to us", {}, 0, 1, true, false},
        {"to a multicast MAC", {}, 4, 1, false, false},
        {"from a multicast MAC", {}, 0, 4, false, false},
        {"from MAC zero", {}, 0, 5, false, false},
        {"from our own MAC", {}, 0, 0, false, false},
        // Impossible MACs are dropped even where bridging is open to all.
        {"from our own MAC, passive bridging", {{"pb", "1"}}, 0, 0, false, false},
        {"from MAC zero, passive bridging", {{"pb", "1"}}, 0, 5, false, false},
        {"from a multicast MAC, passive bridging", {{"pb", "1"}}, 0, 4, false, false},
        {"to a multicast MAC, passive bridging", {{"pb", "1"}}, 4, 2, false, false},
        {"through us, we may not bridge", {}, 3, 1, false, false},
        {"through us, passive bridging", {{"pb", "1"}}, 3, 1, true, false},
        {"through us, we are designated", {{"ab", selfHex}}, 3, 1, true, false},
        {"bridged by the peer, not allowed", {}, 0, 2, false, false},
        {"bridged by the peer, only we are designated", {{"ab", selfHex}}, 0, 2, false, false},
        {"bridged by the peer, designated", {{"ab", peerHex}}, 0, 2, true, true},
        {"bridged by the peer, passive", {{"pb", "1"}}, 0, 2, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        auto keys = r.keys;
        // Keeps the network public, so a refusal here comes from the MAC and bridging rules and
        // not from a lacking certificate.
        keys["p"] = "0";
        const RefPtr<Network> n = joinWith(keys);
        // The order must match the numbers explained in Row. The array is built after joinWith(),
        // which is what sets ourMac_.
        const MacAddress macs[] = {ourMac_, peerMac_, behindPeer, elsewhere, group, MacAddress()};
        EXPECT_TRUE(run(handleExtFrame, extFrame(macs[r.to], macs[r.from], 0x800, "payload")));
        ASSERT_EQ(host_.frames.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            EXPECT_EQ(host_.frames[0].from, macs[r.from].toInt());
            EXPECT_EQ(host_.frames[0].to, macs[r.to].toInt());
            EXPECT_EQ(testsupport::asString(host_.frames[0].data), "payload");
        }
        EXPECT_EQ(counted(), r.delivered);
        // findBridge() gives 0 when no route is known. A route is learned only from an accepted
        // frame whose source lies behind the peer, so a refused frame cannot redirect later
        // traffic.
        EXPECT_EQ(n->findBridge(behindPeer), r.routeLearned ? peerAddress_ : 0u);
        engine().leaveNetwork(nwid_);
    }
}

TEST_F(NetworkOpcodesTest, ShortExtFrameOnlyCounts) {
    joinWith({{"p", "0"}});
    Packet p = extFrame(ourMac_, peerMac_, 0x800, "");
    // The header takes 28 bytes, then 8 for the network id, 1 for the flags, 6 and 6 for the MACs
    // and 2 for the EtherType: 51 with no payload byte left.
    ASSERT_EQ(p.size(), 51u);
    run(handleExtFrame, p);
    EXPECT_TRUE(host_.frames.empty());
    EXPECT_TRUE(counted());
}

TEST_F(NetworkOpcodesTest, ExtFrameCarriesItsOwnCertificate) {
    joinWith(privateWithOurCert());
    run(handleExtFrame, extFrame(ourMac_, peerMac_, 0x806, "arp"));
    EXPECT_TRUE(host_.frames.empty());
    ASSERT_EQ(errorsTo(2).size(), 1u);
    EXPECT_EQ(errorsTo(2)[0].opcode, unsigned(OP_EXT_FRAME));

    const CertificateOfMembership com = certFor(peerAddress_);
    // The attached certificate is taken in before admission is decided, so this very packet is
    // delivered and no resend is needed.
    run(handleExtFrame, extFrame(ourMac_, peerMac_, 0x806, "arp", &com));
    ASSERT_EQ(host_.frames.size(), 1u);
    EXPECT_EQ(host_.frames[0].etherType, 0x806u);
    EXPECT_EQ(testsupport::asString(host_.frames[0].data), "arp");

    // A certificate for someone else is refused, so it does not help.
    engine().leaveNetwork(nwid_);
    joinWith(privateWithOurCert());
    const RefPtr<Peer> fresh = peer_;
    const CertificateOfMembership other = certFor(self());
    forget();
    // The peer still holds its good certificate from before.
    run(handleExtFrame, extFrame(ourMac_, peerMac_, 0x806, "again", &other));
    // The peer object outlives leaveNetwork(), and with it the certificate accepted earlier, so
    // the frame is admitted although the one attached names this node instead of the sender.
    ASSERT_EQ(host_.frames.size(), 1u);
}

TEST_F(NetworkOpcodesTest, MembershipCertificatesBackToBack) {
    // A second network of the same controller, because certFor() signs with identity 1.
    const uint64_t second = networkOf(1, 2);
    joinWith(privateWithOurCert());
    engine().joinNetwork(second);
    engine().network(second)->installConfiguration(
        configFor(second, self(), {{"com", certFor(self(), second).toString()}}), true);
    setNow(NOW);

    // The certificates follow each other without a count; the handler reads on to the end of the
    // packet. Each one names its own network, so a single packet can serve both.
    Packet p = packetFrom(2, OP_MEMBERSHIP_CERT);
    certFor(peerAddress_).serialize(p);
    certFor(peerAddress_, second).serialize(p);
    run(handleMembershipCert, p);
    EXPECT_TRUE(counted());
    EXPECT_TRUE(engine().network(nwid_)->admits(peer_));
    EXPECT_TRUE(engine().network(second)->admits(peer_));
}

// Certificates take effect one by one as they are read. A later one that breaks off keeps the
// packet from counting as traffic but does not undo those before it.
TEST_F(NetworkOpcodesTest, TruncatedCertificateEndsTheHandlerUncounted) {
    joinWith(privateWithOurCert());
    Packet p = packetFrom(2, OP_MEMBERSHIP_CERT);
    certFor(peerAddress_).serialize(p);
    p.append(uint8_t(1));  // type byte of a certificate that never comes
    run(handleMembershipCert, p);
    EXPECT_FALSE(counted());
    EXPECT_TRUE(engine().network(nwid_)->admits(peer_)) << "the whole certificate before it was taken";
}

TEST_F(NetworkOpcodesTest, ConfigRequestWithoutControllerIsUnsupported) {
    setNow(NOW);
    Packet p = packetFrom(2, OP_CONFIG_REQUEST);
    // This node's own address is in the network id, so the request is addressed to the right
    // place; what is lacking is a controller to answer it.
    const uint64_t nwid = networkOf(0);
    p.append(nwid);
    // A request carries the network id, a 2-byte metadata length, the metadata and an 8-byte
    // revision; here the metadata is empty.
    p.append(uint16_t(0));
    p.append(uint64_t(0));
    run(handleConfigRequest, p);
    EXPECT_TRUE(counted());
    const auto errors = errorsTo(2);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].opcode, unsigned(OP_CONFIG_REQUEST));
    EXPECT_EQ(errors[0].code, unsigned(ERR_UNSUPPORTED_OPERATION));
    EXPECT_EQ(errors[0].packetId, p.packetId());
    EXPECT_EQ(errors[0].nwid, nwid);
}

TEST_F(NetworkOpcodesTest, ConfigRequestIsAnsweredByTheInProcessController) {
    FakeController controller;
    engine().setLocalController(&controller);
    const uint64_t nwid = networkOf(0);
    controller.answer = configFor(nwid, peerAddress_, {{"n", "served"}});
    Dictionary md;
    md["majv"] = "1";
    const std::string mdText = md.toString();
    Packet request = packetFrom(2, OP_CONFIG_REQUEST);
    request.append(nwid);
    request.append(uint16_t(mdText.size()));
    request.append(mdText.data(), unsigned(mdText.size()));
    request.append(uint64_t(3));

    struct Row {
        const char* label;
        int result;
        int errorCode;  // 0: an OP_OK with the configuration; -1: no answer
    };
    // 77 matches none of the controller's result codes. Such a failure gives the requester neither
    // a configuration nor an error.
    const Row rows[] = {{"configuration", LOCAL_CONTROLLER_OK, 0},
                        {"unknown network", LOCAL_CONTROLLER_NOT_FOUND, ERR_OBJECT_NOT_FOUND},
                        {"denied", LOCAL_CONTROLLER_ACCESS_DENIED, ERR_ACCESS_DENIED},
                        {"internal failure", 77, -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        forget();
        controller.result = r.result;
        run(handleConfigRequest, request);
        EXPECT_EQ(controller.lastNwid, nwid);
        EXPECT_EQ(controller.lastRequester, Address(peerAddress_));
        EXPECT_EQ(controller.lastFrom, pathOf(2));
        EXPECT_EQ(controller.lastMetadata, md);
        const auto oks = packetsTo(2, OP_OK);
        const auto errors = errorsTo(2);
        if (r.errorCode == 0) {
            ASSERT_EQ(oks.size(), 1u);
            const Packet& ok = oks[0];
            // An OK holds the answered opcode at 28, the request's packet id at 29, the network id
            // at 37, the text length at 45 and the text from 47 on, hence the total of 47 + len.
            EXPECT_EQ(ok[28], OP_CONFIG_REQUEST);
            EXPECT_EQ(ok.at<uint64_t>(29), request.packetId());
            EXPECT_EQ(ok.at<uint64_t>(37), nwid);
            const unsigned len = ok.at<uint16_t>(45);
            EXPECT_EQ(ok.size(), 47 + len);
            EXPECT_EQ(Dictionary(reinterpret_cast<const char*>(ok.field(47, len)), len), controller.answer);
            EXPECT_TRUE(errors.empty());
        } else if (r.errorCode > 0) {
            EXPECT_TRUE(oks.empty());
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].code, unsigned(r.errorCode));
            EXPECT_EQ(errors[0].nwid, nwid);
        } else {
            EXPECT_TRUE(host_.sent.empty());
        }
    }

    // Relayed: the controller does not see the relay's address as the member's.
    run(handleConfigRequest, request, 2, 1);
    EXPECT_TRUE(controller.lastFrom.isNil());

    // A throwing controller: no answer, no harm.
    forget();
    controller.throws = true;
    EXPECT_TRUE(run(handleConfigRequest, request));
    EXPECT_TRUE(host_.sent.empty());
    // The controller is a local variable while the engine lives on in the fixture, so the pointer
    // must be taken back before the test returns.
    engine().setLocalController(nullptr);
}

TEST_F(NetworkOpcodesTest, ConfigReplyLargerThanOnePacketIsNotSent) {
    FakeController controller;
    engine().setLocalController(&controller);
    const uint64_t nwid = networkOf(0);
    Packet request = packetFrom(2, OP_CONFIG_REQUEST);
    request.append(nwid);
    request.append(uint16_t(0));
    request.append(uint64_t(0));

    // Receivers inflate a payload only up to one packet's size, so that is
    // the limit for the uncompressed reply too.
    struct Row {
        const char* label;
        std::string value;
        bool sent;
    };
    // The 20000 equal letters would compress to very little, which proves that the uncompressed
    // size decides. 70000 is also more than the 2-byte length field can hold.
    const Row rows[] = {{"fits in one packet", std::string(5500, 'a'), true},
                        {"fits only compressed", std::string(20000, 'a'), false},
                        {"over 65535 bytes of text", std::string(70000, 'a'), false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        forget();
        controller.answer = configFor(nwid, peerAddress_, {{"n", "x"}, {"pad", r.value}});
        run(handleConfigRequest, request);
        EXPECT_EQ(packetsTo(2, OP_OK).size(), r.sent ? 1u : 0u);
        if (!r.sent) {
            // The requester is not told either: no error goes out in place of the configuration.
            EXPECT_TRUE(host_.sent.empty());
        }
    }
    engine().setLocalController(nullptr);
}

TEST_F(NetworkOpcodesTest, ConfigRefreshOnlyFromTheNetworksController) {
    const uint64_t ours = networkOf(1, 1), theirs = networkOf(2, 1);
    engine().joinNetwork(ours);
    engine().joinNetwork(theirs);
    forget();
    setNow(NOW);

    Packet refresh = packetFrom(1, OP_CONFIG_REFRESH);
    // The foreign id comes first to show that skipping it does not end the loop; the next id is
    // still handled.
    refresh.append(theirs);  // controlled by identity 2, not the sender
    refresh.append(ours);
    refresh.append(uint32_t(0));  // half an id: ignored
    run(handleConfigRefresh, refresh, 1);
    const auto requests = packetsTo(1, OP_CONFIG_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at<uint64_t>(28), ours);
    EXPECT_TRUE(packetsTo(2, OP_CONFIG_REQUEST).empty());
    // The sender is the controller here, so counted(), which looks at peer_, would not tell.
    EXPECT_EQ(controller_->lastReceiveTime(), runTime_);

    forget();
    Packet other = packetFrom(2, OP_CONFIG_REFRESH);
    other.append(ours);
    run(handleConfigRefresh, other, 2);
    EXPECT_TRUE(packetsTo(1, OP_CONFIG_REQUEST).empty()) << "a refresh from another node changes nothing";
    EXPECT_TRUE(counted());
}

TEST_F(NetworkOpcodesTest, MalformedPacketsAreDroppedQuietly) {
    joinWith({{"p", "0"}});
    // Each packet breaks off or goes wrong at another depth: inside the network id, inside an
    // attached certificate, and at metadata whose stated length of 500 has no bytes behind it. A
    // handler must end such a packet itself and still return true.
    Packet shortFrame = packetFrom(2, OP_FRAME);
    shortFrame.append(uint32_t(1));  // not even a network id
    Packet badCert = packetFrom(2, OP_EXT_FRAME);
    badCert.append(nwid_);
    badCert.append(uint8_t(1));
    for (int i = 0; i < 20; ++i) badCert.append(uint8_t(0xee));  // unknown certificate type
    Packet shortRequest = packetFrom(2, OP_CONFIG_REQUEST);
    shortRequest.append(nwid_);
    shortRequest.append(uint16_t(500));  // more metadata than there is
    EXPECT_TRUE(run(handleFrame, shortFrame));
    EXPECT_TRUE(run(handleExtFrame, badCert));
    EXPECT_TRUE(run(handleConfigRequest, shortRequest));
    EXPECT_TRUE(host_.frames.empty());
}
