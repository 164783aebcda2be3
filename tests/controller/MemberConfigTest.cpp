// The configuration the controller hands a member, read back by the member
// side's own parser, and the certificates it signs.
#include <algorithm>

#include "controller/AddressPool.hpp"
#include "controller/MemberConfig.hpp"
#include "tests/controller/ControllerFixture.hpp"

namespace kv {
namespace controllertest {
namespace {

using MemberConfigTest = ControllerTest;

// Compares the printed form, so the prefix length has to match as well as the address, while the
// order of the list does not matter.
bool hasAddress(const std::vector<InetAddress>& list, const std::string& text) {
    return std::any_of(list.begin(), list.end(), [&](const InetAddress& a) { return a.toString() == text; });
}

TEST_F(MemberConfigTest, EveryKeyReachesTheMemberSideParser) {
    NetworkSettings s;
    s.name = "lab \"one\"";
    s.broadcast = false;
    s.multicastLimit = 7;
    s.etherTypes = {0x0800, 0x0806};
    s.ipPools = {"10.20.0.0/16"};
    s.routes = {"10.20.0.0/16", AddressText::parseRoute("fd00:1::/64").toString()};
    // One relay with a physical address and one with nothing after the semicolon: the second must
    // survive parsing as an entry whose address is nil, not be dropped.
    s.relays = {"00aabbccdd;192.0.2.7/9993", "00aabbccee;"};
    s.v6PerMember = true;
    const NetworkInfo n = ctl().createNetwork(s);
    authorize(n.nwid, 1);
    MemberChange bridge;
    bridge.hasActiveBridge = bridge.activeBridge = bridge.allowNew = true;
    ctl().changeMember(n.nwid, addressOf(2), bridge);  // a bridge, not authorised: not listed
    authorize(n.nwid, 3);
    // The change leaves hasAuthorized unset, so member 3 stays authorised and gains only the
    // bridge flag, which makes it the one bridge listed.
    ctl().changeMember(n.nwid, addressOf(3), bridge);
    // Moving the clock after the setup tells the time of the request apart from the time the
    // network was created.
    now_ += 1234;

    const RefPtr<NetworkConfig> c = configFor(1, n.nwid);
    ASSERT_TRUE(c);
    EXPECT_EQ(n.nwid, c->networkId());
    EXPECT_EQ(now_, c->timestamp());
    EXPECT_EQ(ctl().network(n.nwid).revision, c->revision());
    EXPECT_EQ(identity(1).address(), c->targetNode());
    EXPECT_EQ("lab \"one\"", c->shortName());
    EXPECT_TRUE(c->isPrivate());
    EXPECT_FALSE(c->broadcastEnabled());
    EXPECT_FALSE(c->passiveBridging());
    EXPECT_EQ(7u, c->multicastRecipientLimit());
    EXPECT_TRUE(c->allowsEtherType(0x0800));
    EXPECT_TRUE(c->allowsEtherType(0x0806));
    EXPECT_FALSE(c->allowsEtherType(0x86dd));
    ASSERT_EQ(2u, c->routes().size());
    EXPECT_TRUE(hasAddress(c->routes(), "10.20.0.0/16"));
    ASSERT_EQ(2u, c->assignedAddresses().size());
    EXPECT_TRUE(hasAddress(c->assignedAddresses(), "10.20.0.1/16"));
    EXPECT_TRUE(hasAddress(c->assignedAddresses(), MemberConfig::v6PerMember(n.nwid, addressOf(1)).toString()));
    ASSERT_EQ(1u, c->designatedBridges().size());
    EXPECT_EQ(identity(3).address(), c->designatedBridges()[0]);
    ASSERT_EQ(2u, c->relays().size());
    EXPECT_EQ("192.0.2.7/9993", c->relays()[0].second.toString());
    EXPECT_TRUE(c->relays()[1].second.isNil());
    EXPECT_TRUE(c->membershipCertificate().verify(identity(0)));
}

TEST_F(MemberConfigTest, DefaultsAllowEveryEtherTypeAndPublicNetworksCarryNoCertificate) {
    NetworkSettings s;
    // Everything else stays at its default, so the checks below also pin those defaults, such as
    // the multicast limit of 32.
    s.isPrivate = false;
    const NetworkInfo n = ctl().createNetwork(s);
    const RefPtr<NetworkConfig> c = configFor(2, n.nwid);  // nobody authorised it
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isPublic());
    EXPECT_TRUE(c->allowsEtherType(0x86dd));
    EXPECT_TRUE(c->broadcastEnabled());
    EXPECT_EQ(32u, c->multicastRecipientLimit());
    EXPECT_TRUE(c->membershipCertificate().empty());
    // With no pool and no v6PerMember there is nothing to assign an address from.
    EXPECT_TRUE(c->assignedAddresses().empty());
}

// The v6 address has the test network's shape: fd, the network id, 99 93,
// the node address, /88.
TEST(MemberConfigV6Test, PerMemberAddressIsMadeOfNetworkIdAndNodeAddress) {
    // The bytes run fd, 01 to 08 for the network, 99 93, then 11 to 55 for the node. The first
    // three parts take 1 + 8 + 2 = 11 bytes, which is the 88 bit prefix, so members of one network
    // differ only in the last 5 bytes.
    const InetAddress a = MemberConfig::v6PerMember(0x0102030405060708ULL, 0x1122334455ULL);
    EXPECT_EQ("fd01:0203:0405:0607:0899:9311:2233:4455/88", a.toString());
}

// Members agree with each other while their certificates are recent, a
// certificate issued more than the window after another stops agreeing
// with it (the revocation bound), and a certificate for another network or
// signed by another node is worthless.
TEST_F(MemberConfigTest, CertificatesAgreeWithinTheTimestampWindowOnly) {
    const NetworkInfo n = privateNetwork();
    const NetworkInfo other = privateNetwork();
    // Both members are authorised in both networks, so the certificates compared across networks
    // at the end are both real ones.
    for (unsigned m : {1u, 2u}) {
        authorize(n.nwid, m);
        authorize(other.nwid, m);
    }
    // The reference certificate, issued once and held as its own object while the clock moves on
    // for the others.
    const CertificateOfMembership a = configFor(1, n.nwid)->membershipCertificate();
    struct Row {
        const char* label;
        uint64_t later;
        bool agrees;
    } rows[] = {
        {"same moment", 0, true},
        {"one request interval later", 60000, true},
        {"at the window's edge", CONTROLLER_COM_MAX_DELTA_MS, true},
        {"one ms past the window", CONTROLLER_COM_MAX_DELTA_MS + 1, false},
    };
    const uint64_t issued = now_;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Each offset counts from the first certificate's issue time, not from the previous row.
        now_ = issued + r.later;
        const CertificateOfMembership b = configFor(2, n.nwid)->membershipCertificate();
        // The signature holds in the last row too: age ends the agreement between two
        // certificates, not the validity of either.
        EXPECT_TRUE(b.verify(identity(0)));
        // Checked from both sides, since the newer and the older certificate must reach the same
        // verdict.
        EXPECT_EQ(r.agrees, b.isCompatibleWith(a));
        EXPECT_EQ(r.agrees, a.isCompatibleWith(b));
    }
    // Back at the first certificate's time, so the timestamps cannot be what makes the next pair
    // disagree.
    now_ = issued;
    const CertificateOfMembership elsewhere = configFor(2, other.nwid)->membershipCertificate();
    EXPECT_FALSE(elsewhere.isCompatibleWith(a));
    EXPECT_FALSE(a.isCompatibleWith(elsewhere));
    EXPECT_FALSE(a.verify(identity(1)));
    const CertificateOfMembership::Qualifier* issuedTo =
        a.findQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO);
    // Stops the test here if the qualifier is absent, since the next line dereferences the
    // pointer.
    ASSERT_NE(nullptr, issuedTo);
    EXPECT_EQ(addressOf(1), issuedTo->value);
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
