// The multicast opcodes as a member's packets reach them from the decoder.
#include "MulticastHubFixture.hpp"
#include "engine/InboundPacket.hpp"
#include "engine/MulticastOpcodes.hpp"

namespace kv {
namespace mctest {
namespace {

// The ADI is nonzero so that a handler which lost or misread that field would file or look up
// members under a different group.
const MulticastGroup GROUP(MacAddress(0x01005e000007ULL), 0x0a000007);

// Handlers are called directly with hand-built packets and judged by what they leave behind:
// members in the hub, frames and replies kept by the host, and whether the sender's receive time
// moved.
class MulticastOpcodesTest : public EngineFixture {
protected:
    // Peers are added while the clock stands at T0 and later() then moves it to T0 + 1000, so the
    // receive times left by addPeer no longer equal now_. forget() comes last so that anything
    // sent during set-up is not mistaken for a reply.
    void SetUp() override {
        EngineFixture::SetUp();
        for (unsigned i = 1; i < IDENTITIES; ++i) peers_[i] = addPeer(i);
        publicNet_ = networkOf(1, 1);
        privateNet_ = networkOf(1, 2);
        join(publicNet_);
        // This certificate goes only into the node's own configuration. Peer 2 never presents one,
        // which the private-network case below depends on.
        CertificateOfMembership com;
        com.putQualifier(0, 1, 10);
        com.putQualifier(1, privateNet_, 0);
        join(privateNet_, {{"p", "1"}, {"com", com.toString()}});
        later();
        forget();
    }
    // Moves the clock so a noteReceived shows in the peer's receive time.
    void later() { setNow(now_ + 1000); }
    // Tests for exact equality with the current clock. Before a second check on the same peer,
    // call later(), or the earlier receipt would still satisfy it.
    bool counted(unsigned i) const { return peers_[i]->lastReceiveTime() == now_; }

    // Builds a whole packet from the peer's address to this node, wraps it as if it had arrived on
    // that peer's path, and returns its id so a test can match the id echoed in an OK or ERROR.
    template <typename Handler>
    uint64_t deliver(Handler handler, unsigned from, Opcode op, const std::vector<uint8_t>& payload) {
        const uint64_t id = 0x1122334455667700ULL + ++sequence_;
        Packet p(id, self(), addressOf(from), op);
        p.append(payload.data(), unsigned(payload.size()));
        InboundPacket in(p.data(), p.size(), now_, InetAddress(), pathOf(from));
        // The handlers return true for malformed and refused packets too, so a drop has to be
        // detected through counted(), the frames or the replies.
        EXPECT_TRUE(handler(in, ctx(), peers_[from]));
        return id;
    }

    // Most significant byte first: 0x123456789a is written as 00 00 00 12 34 56 78 9a.
    static void put64(std::vector<uint8_t>& v, uint64_t x) {
        for (int i = 7; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
    }
    static void put32(std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
    }
    static void putMac(std::vector<uint8_t>& v, const MacAddress& m) {
        uint8_t b[6];
        m.copyTo(b);
        v.insert(v.end(), b, b + 6);
    }
    // Writes the optional fields in the order the flag bits imply, limit before source. Flag 0x01
    // announces a certificate, which is not written here, so callers must leave it clear. With
    // flags 0x02 and 60 payload bytes the result is 8 + 1 + 4 + 6 + 4 + 2 + 60 = 85 bytes.
    std::vector<uint8_t> frameFor(uint64_t nwid, uint8_t flags, uint32_t queryLimit, const MacAddress& source,
                                  const MacAddress& group, unsigned payloadLength) {
        std::vector<uint8_t> v;
        put64(v, nwid);
        v.push_back(flags);
        if (flags & 0x02) put32(v, queryLimit);
        if (flags & 0x04) putMac(v, source);
        putMac(v, group);
        put32(v, GROUP.adi());
        v.push_back(0x08);
        v.push_back(0x00);
        for (unsigned i = 0; i < payloadLength; ++i) v.push_back(uint8_t(i));
        return v;
    }
    // Members a reply carried: the OP_OK's total, and its addresses.
    static std::pair<uint32_t, std::vector<Address>> membersIn(const Packet& ok, unsigned at) {
        std::vector<Address> out;
        const unsigned n = ok.at<uint16_t>(at + 4);
        for (unsigned i = 0; i < n; ++i) out.push_back(Address::fromBuffer(ok, at + 6 + 5 * i));
        // The address list must end the packet. With the total at offset 55 and one address, the
        // size is 55 + 6 + 5 = 66.
        EXPECT_EQ(ok.size(), at + 6 + 5 * n);
        return {ok.at<uint32_t>(at), out};
    }

    // Slot 0 stays null because identity 0 is the engine itself, so deliver() needs a sender from
    // 1 upwards.
    RefPtr<Peer> peers_[IDENTITIES];
    uint64_t publicNet_ = 0, privateNet_ = 0;
    // Not reset by SetUp, so packet ids stay distinct even when a test rebuilds the engine for
    // each case.
    unsigned sequence_ = 0;
};

TEST_F(MulticastOpcodesTest, SubscribeAddsEachWholeRecord) {
    std::vector<uint8_t> two;
    put64(two, publicNet_);
    putMac(two, GROUP.mac());
    put32(two, GROUP.adi());
    put64(two, 0x123456789aULL);  // a network this node has not joined
    putMac(two, MulticastGroup::BROADCAST.mac());
    put32(two, 0);
    const MulticastGroup second(MulticastGroup::BROADCAST);

    // A record is 8 + 6 + 4 = 18 bytes. Length 20 therefore holds one record and 2 spare bytes:
    // the record is kept although the packet is not counted. Length 17 lacks the last ADI byte and
    // adds nothing.
    const struct {
        const char* label;
        unsigned length;
        size_t members;  // groups that gained peer 2
        bool counted;
    } cases[] = {
        {"no records", 0, 0, true},
        {"two records", 36, 2, true},
        {"one record and two stray bytes", 20, 1, false},
        {"one record cut short", 17, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Rebuilding the engine by hand gives each case an empty hub; otherwise members from the
        // previous case would be counted again.
        TearDown();
        SetUp();
        deliver(handleMulticastSubscribe, 2, OP_MULTICAST_SUBSCRIBE,
                std::vector<uint8_t>(two.begin(), two.begin() + c.length));
        const size_t got = hub().memberCount(publicNet_, GROUP) + hub().memberCount(0x123456789aULL, second);
        EXPECT_EQ(got, c.members);
        if (c.members) {
            // The record carries no member address, so the one stored has to come from the
            // packet's sender.
            EXPECT_EQ(hub().members(publicNet_, GROUP), std::vector<Address>{addressOf(2)});
        }
        EXPECT_EQ(counted(2), c.counted);
    }
}

TEST_F(MulticastOpcodesTest, QueryIsAnsweredWithKnownMembersButNotTheAsker) {
    hub().addMember(now_, publicNet_, GROUP, addressOf(2));
    hub().addMember(now_, publicNet_, GROUP, addressOf(3));
    auto query = [&](uint32_t limit) {
        std::vector<uint8_t> v;
        put64(v, publicNet_);
        v.push_back(0);
        putMac(v, GROUP.mac());
        put32(v, GROUP.adi());
        put32(v, limit);
        return v;
    };

    const uint64_t id = deliver(handleMulticastQuery, 2, OP_MULTICAST_QUERY, query(5));
    EXPECT_TRUE(counted(2));
    const std::vector<Packet> ok = packetsTo(2, OP_OK);
    ASSERT_EQ(ok.size(), 1u);
    // The payload starts at offset 28: the answered opcode, then the query's id at 29, the network
    // at 37, the group MAC at 45, the ADI at 51 and the member list at 55.
    EXPECT_EQ(ok[0][28], OP_MULTICAST_QUERY);
    EXPECT_EQ(ok[0].at<uint64_t>(29), id);
    EXPECT_EQ(ok[0].at<uint64_t>(37), publicNet_);
    EXPECT_EQ(MacAddress::fromBytes(ok[0].field(45, 6)), GROUP.mac());
    EXPECT_EQ(ok[0].at<uint32_t>(51), GROUP.adi());
    const auto members = membersIn(ok[0], 55);
    // The total includes the asker while the list leaves it out, hence 2 against a single address.
    EXPECT_EQ(members.first, 2u);
    EXPECT_EQ(members.second, std::vector<Address>{addressOf(3)});

    // Nothing to tell, or nothing asked: no reply, the packet still counts.
    forget();
    later();
    deliver(handleMulticastQuery, 3, OP_MULTICAST_QUERY, query(0));
    EXPECT_TRUE(counted(3));
    // Only identity 2 is left in the group, and it is the one asking, so there is no address to
    // return.
    hub().removeMember(publicNet_, GROUP, addressOf(3));
    deliver(handleMulticastQuery, 2, OP_MULTICAST_QUERY, query(5));
    EXPECT_TRUE(packetsTo(2, OP_OK).empty());
    EXPECT_TRUE(packetsTo(3, OP_OK).empty());

    // Too short to hold the limit: dropped.
    later();
    std::vector<uint8_t> cut = query(5);
    // A full query is 8 + 1 + 6 + 4 + 4 = 23 bytes; at 22 the limit is one byte short.
    cut.resize(cut.size() - 1);
    deliver(handleMulticastQuery, 4, OP_MULTICAST_QUERY, cut);
    EXPECT_FALSE(counted(4));
}

TEST_F(MulticastOpcodesTest, FrameDeliveryFollowsMembershipAndMacRules) {
    const MacAddress peerMac = MacAddress::forNode(addressOf(2).toInt(), publicNet_);
    // A unicast MAC that differs from the one derived for peer 2, so a frame carrying it counts as
    // bridged from behind that peer.
    const MacAddress behind(0x02aabbccdd05ULL);
    // Read once and reused for each rebuilt engine, so it relies on the MAC depending only on
    // things SetUp repeats.
    const MacAddress ownMac = engine().network(publicNet_)->mac();
    struct Case {
        const char* label;
        std::map<std::string, std::string> config;
        uint64_t nwidOffset;  // 0 public, 1 private, 9 not joined
        uint8_t flags;
        MacAddress source, group;
        unsigned length;
        bool delivered, certRequired, counted;
    };
    // Undelivered frames fall into two kinds. An empty or oversized payload or an unjoined network
    // still counts as hearing from the peer, while a MAC rule violation or a missing certificate
    // does not.
    const Case cases[] = {
        {"member's own frame", {}, 0, 0x00, MacAddress(), GROUP.mac(), 60, true, false, true},
        {"empty payload", {}, 0, 0x00, MacAddress(), GROUP.mac(), 0, false, false, true},
        {"largest payload", {}, 0, 0x00, MacAddress(), GROUP.mac(), 2800, true, false, true},
        {"payload over the MTU", {}, 0, 0x00, MacAddress(), GROUP.mac(), 2801, false, false, true},
        {"network not joined", {}, 9, 0x00, MacAddress(), GROUP.mac(), 60, false, false, true},
        {"private network without certificate", {}, 1, 0x00, MacAddress(), GROUP.mac(), 60, false, true, false},
        {"group MAC not multicast", {}, 0, 0x00, MacAddress(), MacAddress(0x02aabbccdd06ULL), 60, false, false, false},
        {"source is this node's MAC", {}, 0, 0x04, ownMac, GROUP.mac(), 60, false, false, false},
        {"source is a multicast MAC", {}, 0, 0x04, MacAddress(0x01aabbccdd06ULL), GROUP.mac(), 60, false, false, false},
        {"source MAC zero", {}, 0, 0x04, MacAddress(), GROUP.mac(), 60, false, false, false},
        {"bridged without permission", {}, 0, 0x04, behind, GROUP.mac(), 60, false, false, false},
        {"bridged with passive bridging", {{"pb", "1"}}, 0, 0x04, behind, GROUP.mac(), 60, true, false, true},
        {"peer's own MAC carried", {}, 0, 0x04, peerMac, GROUP.mac(), 60, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        // Joins again with the overrides before the clock moves and the logs are cleared, so only
        // the delivered packet shows in the checks.
        if (!c.config.empty()) join(publicNet_, c.config);
        later();
        forget();
        const uint64_t nwid = c.nwidOffset == 0 ? publicNet_ : c.nwidOffset == 1 ? privateNet_ : publicNet_ + 9;
        const uint64_t id =
            deliver(handleMulticastFrame, 2, OP_MULTICAST_FRAME, frameFor(nwid, c.flags, 0, c.source, c.group, c.length));
        ASSERT_EQ(host_.frames.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            const Host::Frame& f = host_.frames[0];
            EXPECT_EQ(f.nwid, nwid);
            // Without flag 0x04 the frame names no source, and the MAC is derived from the
            // sender's address and the network id.
            EXPECT_EQ(f.from, (c.flags & 0x04 ? c.source : peerMac).toInt());
            EXPECT_EQ(f.to, c.group.toInt());
            EXPECT_EQ(f.etherType, 0x0800u);
            EXPECT_EQ(f.vlan, 0u);
            EXPECT_EQ(f.data.size(), c.length);
            if (c.source == behind) {
                EXPECT_EQ(engine().network(nwid)->findBridge(behind), addressOf(2).toInt()) << "route learned";
            }
        }
        const std::vector<Packet> errors = packetsTo(2, OP_ERROR);
        ASSERT_EQ(errors.size(), c.certRequired ? 1u : 0u);
        if (c.certRequired) {
            // The ERROR holds the opcode at 28, the packet id at 29, the error code at 37 and the
            // network id at 38, ending at 46.
            EXPECT_EQ(errors[0].size(), 28u + 1 + 8 + 1 + 8);
            EXPECT_EQ(errors[0][28], OP_MULTICAST_FRAME);
            EXPECT_EQ(errors[0].at<uint64_t>(29), id);
            EXPECT_EQ(errors[0][37], ERR_CERT_REQUIRED);
            EXPECT_EQ(errors[0].at<uint64_t>(38), privateNet_);
        }
        EXPECT_EQ(counted(2), c.counted);
    }
}

TEST_F(MulticastOpcodesTest, FrameMemberQueryIsAnsweredEvenWhenNotDelivered) {
    hub().addMember(now_, publicNet_, GROUP, addressOf(3));
    hub().addMember(now_, publicNet_, GROUP, addressOf(4));
    // 2801 is one byte over the largest payload delivered, so the second round gets its answer
    // without a delivery.
    for (unsigned length : {60u, 2801u}) {
        SCOPED_TRACE(length);
        forget();
        const uint64_t id = deliver(handleMulticastFrame, 2, OP_MULTICAST_FRAME,
                                    frameFor(publicNet_, 0x02, 1, MacAddress(), GROUP.mac(), length));
        EXPECT_EQ(host_.frames.size(), length <= 2800 ? 1u : 0u);
        const std::vector<Packet> ok = packetsTo(2, OP_OK);
        ASSERT_EQ(ok.size(), 1u);
        EXPECT_EQ(ok[0][28], OP_MULTICAST_FRAME);
        EXPECT_EQ(ok[0].at<uint64_t>(29), id);
        EXPECT_EQ(ok[0].at<uint64_t>(37), publicNet_);
        // This reply has one more byte than a query's OK between the ADI and the members, so the
        // list starts at 56 and not 55.
        EXPECT_EQ(ok[0][55], 0x02);
        const auto members = membersIn(ok[0], 56);
        // The total is still 2 in the second round, so sending a frame did not make identity 2 a
        // member. The limit of 1 cuts only the list.
        EXPECT_EQ(members.first, 2u);
        ASSERT_EQ(members.second.size(), 1u);
        EXPECT_TRUE(members.second[0] == addressOf(3) || members.second[0] == addressOf(4));
    }
}

}  // namespace
}  // namespace mctest
}  // namespace kv
