/*
 * Hands Ethernet frames to the engine as if they came from the local network port, and checks
 * whether each is dropped, sent to one member, spread to several or answered on the spot.
 * LocalFrameTest joins a network run by identity 1, sends frames as this node or as a host bridged
 * behind it, and reads the captured packets back by recipient. A drop is not reported to the
 * caller, so it shows only as an absence of output, and earlier output must be cleared with forget
 * first. Tests that need a second configuration call TearDown and SetUp themselves to get a new
 * engine.
 */
#include <array>
#include <set>

#include "MulticastHubFixture.hpp"
#include "core/CertificateOfMembership.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/RecursionGuard.hpp"
#include "wire/NetworkConfig.hpp"

namespace kv {
namespace mctest {
namespace {

constexpr unsigned ET_IPV4 = 0x0800, ET_ARP = 0x0806, ET_IPV6 = 0x86dd;

// The bytes step by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. No value repeats within 256
// bytes, which makes shifted or truncated data visible.
std::vector<uint8_t> payload(unsigned n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

// An ARP request asking for ip (4 bytes).
std::vector<uint8_t> arpRequest(const uint8_t ip[4]) {
    // An ARP message for Ethernet and IPv4 has 28 bytes. Set here are hardware type 1, protocol
    // 0x0800, address lengths 6 and 4, operation 1 for a request and the wanted address at byte
    // 24. The sender fields stay zero.
    std::vector<uint8_t> f(28, 0);
    f[0] = 0x00, f[1] = 0x01, f[2] = 0x08, f[3] = 0x00, f[4] = 6, f[5] = 4, f[6] = 0, f[7] = 1;
    std::memcpy(&f[24], ip, 4);
    return f;
}

// The node-range IPv6 address of a node on a network: fd, the network id,
// 99 93, the node address.
std::array<uint8_t, 16> nodeRangeAddress(uint64_t nwid, Address node) {
    std::array<uint8_t, 16> a{};
    a[0] = 0xfd;
    // Writes the network ID with its highest byte first, into bytes 1 to 8.
    for (int i = 0; i < 8; ++i) a[1 + i] = uint8_t(nwid >> (56 - 8 * i));
    a[9] = 0x99;
    a[10] = 0x93;
    // The 5-byte node address fills bytes 11 to 15. The first 11 bytes, or 88 bits, are therefore
    // the same for all nodes of a network, which is where the /88 prefixes below come from.
    node.copyTo(&a[11]);
    return a;
}

// A neighbour solicitation (IPv6 header + ICMPv6) for target.
std::vector<uint8_t> neighborSolicitation(const std::array<uint8_t, 16>& target) {
    // 40 bytes of IPv6 header, 24 of solicitation and 8 of option, with the option and the
    // checksum left at zero. The payload length is 32, next header 58 is ICMPv6 and the hop limit
    // is 255.
    std::vector<uint8_t> f(72, 0);
    f[0] = 0x60;
    f[5] = 32;
    f[6] = 58;
    f[7] = 255;
    f[8] = 0xfe, f[9] = 0x80;  // source: some link-local address
    f[23] = 0x42;
    f[24] = 0xff, f[25] = 0x02, f[35] = 0x01, f[36] = 0xff;  // solicited-node destination
    // The solicited-node address ends in the last three bytes of the target.
    std::memcpy(&f[37], &target[13], 3);
    f[40] = 135;
    std::memcpy(&f[48], target.data(), 16);
    return f;
}

// Sums the pseudo-header and the ICMPv6 message as 16-bit words; a message
// with a correct checksum sums to 0xffff.
uint16_t onesComplementSum(const std::vector<uint8_t>& ipv6Packet) {
    // Bytes 8 to 39 of the header are the source and destination addresses, which begin the
    // pseudo-header. The message length and next header 58 follow.
    std::vector<uint8_t> pseudo(ipv6Packet.begin() + 8, ipv6Packet.begin() + 40);
    const unsigned icmpLength = unsigned(ipv6Packet.size()) - 40;
    const uint8_t tail[8] = {uint8_t(icmpLength >> 24), uint8_t(icmpLength >> 16), uint8_t(icmpLength >> 8),
                             uint8_t(icmpLength), 0, 0, 0, 58};
    pseudo.insert(pseudo.end(), tail, tail + 8);
    pseudo.insert(pseudo.end(), ipv6Packet.begin() + 40, ipv6Packet.end());
    if (pseudo.size() % 2) pseudo.push_back(0);
    // Carries collect above bit 15 and are folded back in at the end. Two words of 0xffff add up
    // to 0x1fffe, which folds to 0xfffe + 1 = 0xffff.
    uint64_t sum = 0;
    for (size_t i = 0; i < pseudo.size(); i += 2) sum += unsigned(pseudo[i]) << 8 | pseudo[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

// The fields of a received OP_FRAME or OP_EXT_FRAME.
struct UnicastFrame {
    Opcode op;
    uint64_t nwid = 0;
    bool hasCert = false;
    MacAddress to, from;
    unsigned etherType = 0;
    std::vector<uint8_t> data;
};

// Expects a packet that is already unsealed. OP_FRAME carries only the network ID, the EtherType
// at 36 and the data at 38, with no MAC addresses.
UnicastFrame parseUnicast(const Packet& p) {
    UnicastFrame f;
    f.op = p.opcode();
    f.nwid = p.at<uint64_t>(28);
    if (f.op == OP_FRAME) {
        f.etherType = p.at<uint16_t>(36);
        f.data.assign(p.data() + 38, p.data() + p.size());
        return f;
    }
    unsigned ptr = 37;
    // Bit 0x01 announces a certificate of variable length, and the later fields move by what
    // deserialize consumed. Without one, the two MACs are at 37 and 43, the EtherType at 49 and
    // the data at 51.
    if (p[36] & 0x01) {
        CertificateOfMembership com;
        ptr += com.deserialize(p, ptr);
        f.hasCert = true;
    }
    f.to = MacAddress::fromBytes(p.field(ptr, 6));
    f.from = MacAddress::fromBytes(p.field(ptr + 6, 6));
    f.etherType = p.at<uint16_t>(ptr + 12);
    f.data.assign(p.data() + ptr + 14, p.data() + p.size());
    return f;
}

class LocalFrameTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // Starts at 1 because identity 0 is the engine under test.
        for (unsigned i = 1; i < IDENTITIES; ++i) addPeer(i);
        nwid_ = networkOf(1);
    }
    // Must run before myMac_ is used, since the MAC depends on the network joined. It clears the
    // output last, so packets caused by joining are not mistaken for frames.
    RefPtr<Network> joinWith(const std::map<std::string, std::string>& extra = {}) {
        RefPtr<Network> n = join(nwid_, extra);
        myMac_ = n->mac();
        forget();
        return n;
    }
    MacAddress macOf(unsigned i) const { return MacAddress::forNode(addressOf(i).toInt(), nwid_); }
    // A unicast MAC outside the network's node range.
    MacAddress outsideMac(uint64_t low) const {
        // Flipping bit 0x04 is enough to leave the network's node range, while the multicast bit
        // 0x01 of the first octet stays as it was.
        const uint64_t first = MacAddress::firstOctetForNetwork(nwid_) ^ 0x04;
        return MacAddress((first << 40) | (low & 0xffffffffffULL));
    }
    // Dropped frames also return OK, so this assertion says only that the call was accepted and
    // not that anything was sent.
    void frame(MacAddress from, MacAddress to, unsigned etherType, const std::vector<uint8_t>& data) {
        ASSERT_EQ(engine().processLocalFrame(now_, nwid_, from.toInt(), to.toInt(), etherType, 0, data.data(),
                                             unsigned(data.size())),
                  ResultCode::OK);
    }
    std::vector<UnicastFrame> unicastTo(unsigned i) const {
        std::vector<UnicastFrame> out;
        for (const Packet& p : packetsTo(i))
            if (p.opcode() == OP_FRAME || p.opcode() == OP_EXT_FRAME) out.push_back(parseUnicast(p));
        return out;
    }
    static std::string addressText(unsigned i) { return addressOf(i).toString(); }

    uint64_t nwid_ = 0;
    MacAddress myMac_;
};

TEST_F(LocalFrameTest, DropsWhatMayNotLeave) {
    // One row per rule. The configuration is added to that of a public network, and length is a
    // default member so that only the oversized case has to name it.
    struct Case {
        const char* label;
        std::map<std::string, std::string> config;
        bool fromOther;  // a bridged frame (source MAC not this node's)
        bool toSelf;
        unsigned etherType;
        bool loops;  // ends with the tail of a packet this node just sent
        bool sent;
        unsigned length = 100;
    };
    const Case cases[] = {
        {"allowed frame to a member", {}, false, false, ET_IPV4, false, true},
        {"EtherType not in the table", {}, false, false, 0x88cc, false, false},
        {"EtherType 0 even when every type is allowed", {{"et", "0"}}, false, false, 0, false, false},
        {"every type allowed", {{"et", "0"}}, false, false, 0x88cc, false, true},
        {"addressed to this node's own MAC", {}, false, true, ET_IPV4, false, false},
        {"own packet coming back", {}, false, false, ET_IPV4, true, false},
        {"bridged without permission", {}, true, false, ET_IPV4, false, false},
        {"bridged with passive bridging", {{"pb", "1"}}, true, false, ET_IPV4, false, true},
        {"bridged as a designated bridge", {{"ab", addressText(0)}}, true, false, ET_IPV4, false, true},
        {"too long for a packet", {}, false, false, ET_IPV4, false, false, PACKET_MAX_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new engine for each case, so neither the configuration nor packets recorded for loop
        // detection carry over.
        TearDown();
        SetUp();
        joinWith(c.config);
        std::vector<uint8_t> data = payload(c.length);
        if (c.loops) {
            // A packet this node sent, its last 32 bytes at the frame's end.
            std::vector<uint8_t> packet = payload(80, 9);
            ctx().recursionGuard->record(packet.data(), unsigned(packet.size()));
            // Bytes 48 to 79 of the packet become bytes 68 to 99 of the 100-byte frame.
            std::copy(packet.end() - 32, packet.end(), data.end() - 32);
        }
        const MacAddress from = c.fromOther ? MacAddress(0x02aabbccdd01ULL) : myMac_;
        frame(from, c.toSelf ? myMac_ : macOf(2), c.etherType, data);
        EXPECT_EQ(unicastTo(2).size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            // Nothing may go to anybody, which is stricter than the missing unicast to member 2
            // checked above.
            EXPECT_TRUE(host_.sent.empty());
        }
    }
}

TEST_F(LocalFrameTest, WithoutConfigurationNothingLeaves) {
    engine().joinNetwork(nwid_);
    forget();
    // The MAC is computed here because myMac_ is set only by joinWith, which this test does not
    // call.
    frame(MacAddress::forNode(self().toInt(), nwid_), macOf(2), ET_IPV4, payload(60));
    EXPECT_TRUE(host_.sent.empty());
}

TEST_F(LocalFrameTest, UnicastToMemberCarriesCertificateWhenPushIsDue) {
    // Public network: a plain OP_FRAME.
    joinWith();
    const std::vector<uint8_t> data = payload(300);
    frame(myMac_, macOf(2), ET_IPV4, data);
    std::vector<UnicastFrame> got = unicastTo(2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, OP_FRAME);
    EXPECT_EQ(got[0].nwid, nwid_);
    EXPECT_EQ(got[0].etherType, ET_IPV4);
    EXPECT_EQ(got[0].data, data);

    // Private network with a certificate: OP_EXT_FRAME with it first, then
    // OP_FRAME while the push is recent (each frame renews the push time),
    // and again once 30 s pass without a frame.
    TearDown();
    SetUp();
    CertificateOfMembership com;
    com.putQualifier(0, 1, 10);
    com.putQualifier(1, nwid_, 0);
    com.putQualifier(2, self().toInt(), 0xffffffffffffffffULL);
    joinWith({{"p", "1"}, {"com", com.toString()}});
    frame(myMac_, macOf(2), ET_IPV4, data);
    // At 29999 ms the push is still recent, and this frame moves the push time forward. The next
    // frame comes exactly 30000 ms after it, which is already enough for the certificate to be due
    // again.
    now_ += 29999;
    frame(myMac_, macOf(2), ET_IPV4, data);
    now_ += 30000;
    frame(myMac_, macOf(2), ET_IPV4, data);
    got = unicastTo(2);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].op, OP_EXT_FRAME);
    EXPECT_TRUE(got[0].hasCert);
    EXPECT_EQ(got[0].to, macOf(2));
    EXPECT_EQ(got[0].from, myMac_);
    EXPECT_EQ(got[0].data, data);
    EXPECT_EQ(got[1].op, OP_FRAME);
    EXPECT_EQ(got[2].op, OP_EXT_FRAME);
    EXPECT_TRUE(got[2].hasCert);
}

TEST_F(LocalFrameTest, UnicastWithoutDirectPathGoesThroughConfiguredRelayElseRoot) {
    // Opcodes of packets for identity `to` handed to the path of `via`.
    auto carried = [&](unsigned via, unsigned to) {
        uint8_t key[32];
        // The key is the final recipient's and not the carrier's, because a relay passes the
        // packet on without being its destination.
        EXPECT_TRUE(identity(to).agree(Identity(identity(0).toString(false)), key, 32));
        std::vector<Opcode> out;
        for (const auto& d : host_.sent) {
            // Datagrams shorter than a packet header cannot be read as packets, so they are
            // skipped along with those for other paths.
            if (d.remote != pathOf(via) || d.data.size() < PACKET_MIN_LENGTH) continue;
            Packet p(d.data.data(), unsigned(d.data.size()));
            if (p.destination() == addressOf(to) && p.unseal(key)) out.push_back(p.opcode());
        }
        return out;
    };
    for (bool withRelay : {true, false}) {
        SCOPED_TRACE(withRelay ? "relay configured" : "no relay");
        TearDown();
        SetUp();
        std::map<std::string, std::string> config;
        if (withRelay) config["rl"] = addressText(4) + ";" + pathOf(4).toString();
        joinWith(config);
        // Takes away the direct path to member 2 that the fixture had set up, so the frame has to
        // travel through someone else.
        ctx().peerDirectory->getPeer(addressOf(2).toInt())->dropPathsInScope(ctx(), IP_SCOPE_LOOPBACK, now_);
        forget();
        frame(myMac_, macOf(2), ET_IPV4, payload(80));
        // Both carriers are checked in both rounds, so a frame sent through the relay and the root
        // at once would fail as well.
        EXPECT_EQ(carried(4, 2), withRelay ? std::vector<Opcode>{OP_FRAME} : std::vector<Opcode>{});
        EXPECT_EQ(carried(ROOT, 2), withRelay ? std::vector<Opcode>{} : std::vector<Opcode>{OP_FRAME});
    }
}

TEST_F(LocalFrameTest, BridgedUnicastToMemberIsAnExtendedFrame) {
    joinWith({{"pb", "1"}});
    const MacAddress behind(0x02aabbccdd01ULL);
    frame(behind, macOf(3), ET_IPV4, payload(64));
    const std::vector<UnicastFrame> got = unicastTo(3);
    ASSERT_EQ(got.size(), 1u);
    // OP_FRAME has no field for a source MAC, so a frame from a host behind this node must go out
    // in the extended form even though the network is public.
    EXPECT_EQ(got[0].op, OP_EXT_FRAME);
    EXPECT_FALSE(got[0].hasCert);
    EXPECT_EQ(got[0].from, behind);
    EXPECT_EQ(got[0].to, macOf(3));
}

TEST_F(LocalFrameTest, UnicastBehindABridgeGoesToTheLearnedOrDesignatedBridges) {
    const MacAddress host = outsideMac(0xaabbccdd02ULL);
    ASSERT_FALSE(host.isForNetwork(nwid_));
    const std::string designated = addressText(4) + "," + addressText(5);
    RefPtr<Network> n = joinWith({{"ab", designated}});
    const std::vector<uint8_t> data = payload(90);

    // No route learned: every designated bridge.
    frame(myMac_, host, ET_IPV4, data);
    EXPECT_EQ(recipientsOf(OP_EXT_FRAME), (std::vector<unsigned>{4, 5}));
    EXPECT_EQ(unicastTo(4).at(0).to, host);
    EXPECT_EQ(unicastTo(4).at(0).data, data);

    // A learned route to a node that may not bridge is ignored.
    forget();
    // Member 3 is not listed under ab, so a learned route alone does not entitle a node to receive
    // bridged frames.
    n->noteBridgeRoute(host, addressOf(3).toInt());
    frame(myMac_, host, ET_IPV4, data);
    EXPECT_EQ(recipientsOf(OP_EXT_FRAME), (std::vector<unsigned>{4, 5}));

    // A learned route to a designated bridge: that bridge only.
    forget();
    // A later note for the same MAC replaces the earlier route, and this one names a bridge that
    // is listed.
    n->noteBridgeRoute(host, addressOf(5).toInt());
    frame(myMac_, host, ET_IPV4, data);
    EXPECT_EQ(recipientsOf(OP_EXT_FRAME), std::vector<unsigned>{5});
}

TEST_F(LocalFrameTest, ManyDesignatedBridgesGetSixteenPicks) {
    std::string bridges;
    std::set<uint64_t> all;
    for (uint64_t a = 0x1100000001ULL; all.size() < 20; ++a) {
        all.insert(a);
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%.10llx", (unsigned long long)a);
        bridges += (bridges.empty() ? "" : ",") + std::string(buf);
    }
    joinWith({{"ab", bridges}});
    // The bridges are unknown nodes: their frames wait in the send queue.
    frame(myMac_, outsideMac(0xaabbccdd03ULL), ET_IPV4, payload(40));
    // Twenty bridges are configured and 16 frames wait, so the number of copies is capped and does
    // not grow with the list.
    EXPECT_EQ(ctx().router->sendQueueSize(), 16u);
}

TEST_F(LocalFrameTest, BroadcastArpGoesToTheAddressResolutionGroup) {
    joinWith({{"eb", "0"}});
    const uint8_t asked[4] = {10, 1, 2, 3};
    const MulticastGroup arpGroup = MulticastGroup::forAddressResolution(InetAddress(asked, 4, 0));
    ASSERT_EQ(arpGroup.adi(), 0x0a010203u);
    // Member 3 is in the address resolution group and member 4 in the plain broadcast group, so
    // the recipient shows which group was chosen.
    hub().addMember(now_, nwid_, arpGroup, addressOf(3));
    hub().addMember(now_, nwid_, MulticastGroup::BROADCAST, addressOf(4));

    frame(myMac_, MacAddress(0xffffffffffffULL), ET_ARP, arpRequest(asked));
    EXPECT_EQ(recipientsOf(OP_MULTICAST_FRAME), std::vector<unsigned>{3});

    // Broadcast is disabled: anything else to the broadcast MAC is dropped.
    forget();
    frame(myMac_, MacAddress(0xffffffffffffULL), ET_IPV4, payload(60));
    std::vector<uint8_t> notRequest = arpRequest(asked);
    // Byte 7 is the low byte of the ARP operation. A reply names no address to look up, so it
    // falls back to plain broadcast, which is disabled.
    notRequest[7] = 2;  // a reply
    frame(myMac_, MacAddress(0xffffffffffffULL), ET_ARP, notRequest);
    EXPECT_TRUE(host_.sent.empty());

    // With broadcast enabled it goes to the broadcast group.
    TearDown();
    SetUp();
    joinWith();
    // The new engine knows no members, so member 4 has to be added again.
    hub().addMember(now_, nwid_, MulticastGroup::BROADCAST, addressOf(4));
    frame(myMac_, MacAddress(0xffffffffffffULL), ET_IPV4, payload(60));
    EXPECT_EQ(recipientsOf(OP_MULTICAST_FRAME), std::vector<unsigned>{4});
}

TEST_F(LocalFrameTest, BridgedMulticastCarriesSourceAndIsNoted) {
    RefPtr<Network> n = joinWith({{"pb", "1"}});
    const MulticastGroup group(MacAddress(0x01005e000001ULL), 0);
    hub().addMember(now_, nwid_, group, addressOf(2));
    const MacAddress behind(0x02aabbccdd04ULL);
    // Checked before the frame as well, to show that it is the frame and not the join that records
    // the group.
    EXPECT_FALSE(n->isSubscribed(group, true));
    frame(behind, group.mac(), ET_IPV4, payload(50));
    EXPECT_TRUE(n->isSubscribed(group, true));
    const std::vector<Packet> got = packetsTo(2, OP_MULTICAST_FRAME);
    ASSERT_EQ(got.size(), 1u);
    const Packet& p = got[0];
    // Bit 0x04 says a source MAC is present, and bit 0x02 puts four more bytes in front of it. The
    // source is therefore at 37 or 41, and the group MAC comes six bytes later.
    ASSERT_TRUE(p[36] & 0x04);
    unsigned ptr = 37 + ((p[36] & 0x02) ? 4 : 0);
    EXPECT_EQ(MacAddress::fromBytes(p.field(ptr, 6)), behind);
    EXPECT_EQ(MacAddress::fromBytes(p.field(ptr + 6, 6)), group.mac());
}

TEST_F(LocalFrameTest, NeighborSolicitationForAnotherNodeIsAnsweredLocally) {
    const std::array<uint8_t, 16> mine = nodeRangeAddress(nwid_, self());
    const std::string v6 = InetAddress(mine.data(), 16, 88).toIpString() + "/88";
    joinWith({{"v6s", v6}});
    // The local answer depends on this assigned address, so a prefix the engine did not take would
    // make the rest of the test meaningless.
    ASSERT_EQ(engine().network(nwid_)->currentConfig()->assignedAddresses().size(), 1u);

    const std::array<uint8_t, 16> target = nodeRangeAddress(nwid_, addressOf(2));
    const MacAddress asker(myMac_);
    // An IPv6 multicast MAC is 33:33 followed by the last four bytes of the group address, here ff
    // and the last three bytes of the target.
    const MacAddress solicitedNode(0x3333ff000000ULL | (uint64_t(target[13]) << 16) | (target[14] << 8) | target[15]);
    frame(asker, solicitedNode, ET_IPV6, neighborSolicitation(target));

    EXPECT_TRUE(host_.sent.empty()) << "answered here, nothing goes out";
    ASSERT_EQ(host_.frames.size(), 1u);
    const Host::Frame& f = host_.frames[0];
    EXPECT_EQ(f.nwid, nwid_);
    // The answer claims to come from the target's MAC, which follows from its node address and the
    // network ID, so no other node has to be asked.
    EXPECT_EQ(f.from, macOf(2).toInt());
    EXPECT_EQ(f.to, asker.toInt());
    EXPECT_EQ(f.etherType, ET_IPV6);
    EXPECT_EQ(f.vlan, 0u);
    ASSERT_EQ(f.data.size(), 72u);
    const std::vector<uint8_t>& na = f.data;
    // The fields are version 6, a payload length of 0x0020 or 32 bytes, next header 58 and a hop
    // limit of 255.
    const uint8_t header[8] = {0x60, 0, 0, 0, 0x00, 0x20, 58, 255};
    EXPECT_TRUE(std::equal(header, header + 8, na.begin()));
    EXPECT_TRUE(std::equal(target.begin(), target.end(), na.begin() + 8)) << "source is the solicited target";
    // The reply goes to the address assigned on this network and not to the link-local source
    // written in the solicitation.
    EXPECT_TRUE(std::equal(mine.begin(), mine.end(), na.begin() + 24)) << "destination is the assigned address";
    EXPECT_EQ(na[40], 136);
    EXPECT_EQ(na[41], 0);
    // 0x60 combines the solicited flag 0x40 with the override flag 0x20 of a neighbour
    // advertisement, whose type is 136.
    EXPECT_EQ(na[44], 0x60);
    EXPECT_EQ(na[45] | na[46] | na[47], 0);
    EXPECT_TRUE(std::equal(target.begin(), target.end(), na.begin() + 48));
    // Option type 2 carries the target's link-layer address. Its length counts units of 8 bytes,
    // so the option ends at 64 + 8 = 72, the end of the frame.
    EXPECT_EQ(na[64], 2);
    EXPECT_EQ(na[65], 1);
    EXPECT_EQ(MacAddress::fromBytes(&na[66]), macOf(2));
    EXPECT_NE(na[42] | na[43], 0);
    EXPECT_EQ(onesComplementSum(na), 0xffff) << "ICMPv6 checksum";
}

TEST_F(LocalFrameTest, NeighborSolicitationsOutsideTheRangeTravelAsMulticast) {
    const std::array<uint8_t, 16> mine = nodeRangeAddress(nwid_, self());
    joinWith({{"v6s", InetAddress(mine.data(), 16, 88).toIpString() + "/88"}});
    const MacAddress solicitedNode(0x3333ff000001ULL);

    struct Case {
        const char* label;
        std::array<uint8_t, 16> target;
    };
    // Adding 1 to the network ID changes the /88 prefix while the node address stays the same.
    std::array<uint8_t, 16> otherNetwork = nodeRangeAddress(nwid_ + 1, addressOf(2));
    std::array<uint8_t, 16> notRange = nodeRangeAddress(nwid_, addressOf(2));
    // Byte 10 is normally 0x93 and is the last one inside the /88 prefix.
    notRange[10] = 0x94;
    const Case cases[] = {
        {"this node's own address", nodeRangeAddress(nwid_, self())},
        {"another network's range", otherNetwork},
        {"not the node range", notRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        forget();
        // The time lies 10000 seconds ahead. Without this, the spacing between queries could
        // suppress the one expected from the second and third cases.
        hub().expireGroups(now_ + 10000000);  // forget queued jobs and query spacing
        frame(myMac_, solicitedNode, ET_IPV6, neighborSolicitation(c.target));
        EXPECT_TRUE(host_.frames.empty());
        EXPECT_FALSE(recipientsOf(OP_MULTICAST_QUERY).empty()) << "handed to the hub, which asks for members";
    }
}

}  // namespace
}  // namespace mctest
}  // namespace kv
