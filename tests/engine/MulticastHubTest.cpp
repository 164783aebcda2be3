/*
 * Drives the multicast hub directly and checks what it remembers and what it sends. Members are
 * learned with a time and dropped once they are ten minutes old; a send goes to an always-list and
 * to known members up to a limit. When a send falls short of its limit it stays queued as a job,
 * so a member learned later is sent the frame by the very call that adds it. Because of that link
 * the order of sends, additions and expirations matters in these tests, and forget() separates one
 * step's packets from the next. The last tests cover the member lists the hub writes into replies.
 */
#include <algorithm>
#include <set>
#include <thread>

#include "MulticastHubFixture.hpp"
#include "core/CertificateOfMembership.hpp"

namespace kv {
namespace mctest {
namespace {

const MulticastGroup GROUP(MacAddress(0x333300000001ULL), 0);
// The bytes all differ, so a payload that was shifted or cut would not compare equal.
const uint8_t FRAME[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// The fields of a received OP_MULTICAST_FRAME.
struct MulticastFrame {
    uint64_t nwid = 0;
    uint8_t flags = 0;
    bool hasCert = false;
    // Stays 0 when the frame has no 0x02 flag, so check the flag before reading a 0 as a limit.
    uint32_t queryLimit = 0;
    MacAddress source, group;
    uint32_t adi = 0;
    unsigned etherType = 0;
    std::vector<uint8_t> data;
};

// Walks the payload with a moving offset, since each optional field shifts those after it. For
// flags 0x02 and the 20-byte FRAME: network at 28, flags at 36, limit at 37, group at 41, ADI at
// 47, EtherType at 51, data from 53 to 73.
MulticastFrame parseFrame(const Packet& p) {
    MulticastFrame f;
    unsigned ptr = 28;
    f.nwid = p.at<uint64_t>(ptr);
    f.flags = p[ptr + 8];
    ptr += 9;
    if (f.flags & 0x01) {
        CertificateOfMembership com;
        // The certificate has no fixed length; deserialize returns the bytes it used, and the
        // fields behind it are found from that.
        ptr += com.deserialize(p, ptr);
        f.hasCert = true;
    }
    if (f.flags & 0x02) {
        f.queryLimit = p.at<uint32_t>(ptr);
        ptr += 4;
    }
    if (f.flags & 0x04) {
        f.source = MacAddress::fromBytes(p.field(ptr, 6));
        ptr += 6;
    }
    f.group = MacAddress::fromBytes(p.field(ptr, 6));
    f.adi = p.at<uint32_t>(ptr + 6);
    f.etherType = p.at<uint16_t>(ptr + 10);
    ptr += 12;
    // No length is stored for the payload, so it is whatever remains of the packet.
    f.data.assign(p.data() + ptr, p.data() + p.size());
    return f;
}

// The member-query limit of an OP_MULTICAST_QUERY.
uint32_t queryLimitOf(const Packet& q) { return q.at<uint32_t>(28 + 8 + 1 + 6 + 4); }

// Identities 1 to 6 are live peers, and identity 1 is also the network's controller. A test about
// queries therefore has to expect it among the recipients even when it is no member.
class MulticastHubTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        for (unsigned i = 1; i < IDENTITIES; ++i) addPeer(i);
        nwid_ = networkOf(1);
        join(nwid_);
        forget();
    }
    // The hub takes its time from now_ as an argument, so a test can move time for later sends by
    // assigning now_ alone. Members that are already known must be added before this call if they
    // are to count towards the limit at once.
    void send(unsigned limit, const std::vector<Address>& always = {}, const CertificateOfMembership* com = nullptr,
              const void* data = FRAME, unsigned len = sizeof(FRAME)) {
        hub().sendMulticast(com, limit, now_, nwid_, always, GROUP, MacAddress(), 0x0800, data, len);
    }
    // The time is given explicitly so members can be made older than the send. If a job is
    // waiting, this call may also send frames.
    void addMembers(std::initializer_list<unsigned> ids, uint64_t at) {
        for (unsigned i : ids) hub().addMember(at, nwid_, GROUP, addressOf(i));
    }
    std::vector<MulticastFrame> framesTo(unsigned i) const {
        std::vector<MulticastFrame> out;
        for (const Packet& p : packetsTo(i, OP_MULTICAST_FRAME)) out.push_back(parseFrame(p));
        return out;
    }

    uint64_t nwid_ = 0;
};

TEST_F(MulticastHubTest, LearnsMembersOnceAndNeverItself) {
    addMembers({2, 3, 2}, T0);
    hub().addMember(T0, nwid_, GROUP, self());
    EXPECT_EQ(hub().members(nwid_, GROUP), (std::vector<Address>{addressOf(2), addressOf(3)}));

    // Three addresses of 5 bytes each: a new one, this node and a known one. Only the first may
    // lengthen the list.
    uint8_t packed[15];
    addressOf(4).copyTo(packed);
    self().copyTo(packed + 5);
    addressOf(2).copyTo(packed + 10);
    hub().addMembers(T0, nwid_, GROUP, packed, 3);
    EXPECT_EQ(hub().members(nwid_, GROUP), (std::vector<Address>{addressOf(2), addressOf(3), addressOf(4)}));

    // The same group on another network, or another ADI, is another group.
    EXPECT_EQ(hub().memberCount(nwid_ + 1, GROUP), 0u);
    EXPECT_EQ(hub().memberCount(nwid_, MulticastGroup(GROUP.mac(), 1)), 0u);

    hub().removeMember(nwid_, GROUP, addressOf(3));
    hub().removeMember(nwid_, GROUP, addressOf(5));                         // not a member
    hub().removeMember(nwid_ + 1, GROUP, addressOf(2));                     // unknown group
    EXPECT_EQ(hub().members(nwid_, GROUP), (std::vector<Address>{addressOf(2), addressOf(4)}));
    // Neither the lookups nor the removal on other keys may create a group, so the one group that
    // was filled is still the only one.
    EXPECT_EQ(hub().groupCount(), 1u);
    EXPECT_TRUE(host_.sent.empty());
}

TEST_F(MulticastHubTest, ExpiryKeepsMembersConfirmedWithinTenMinutes) {
    const uint64_t t = T0 + 1000000;
    // An age of 599,999 ms is kept and one of exactly 600,000 ms is dropped, so the limit itself
    // already counts as expired.
    addMembers({2}, t - 599999);
    addMembers({3}, t - 600000);
    addMembers({4}, t - 700000);
    addMembers({3}, t - 600000);  // re-confirmation at the same time keeps the age
    hub().expireGroups(t);
    EXPECT_EQ(hub().members(nwid_, GROUP), std::vector<Address>{addressOf(2)});

    // A re-confirmed member lives on; then the emptied group goes.
    addMembers({2}, t);
    // Identity 2 was confirmed again at t, so its age is measured from there: 599,999 ms here,
    // 600,000 ms at the next call.
    hub().expireGroups(t + 599999);
    EXPECT_EQ(hub().memberCount(nwid_, GROUP), 1u);
    hub().expireGroups(t + 600000);
    EXPECT_EQ(hub().memberCount(nwid_, GROUP), 0u);
    // A group is forgotten once it has neither members nor queued jobs.
    EXPECT_EQ(hub().groupCount(), 0u);
}

TEST_F(MulticastHubTest, MoreMembersThanLimitGoToExactlyLimitWithoutQuery) {
    addMembers({1, 2, 3, 4, 5}, T0);
    std::multiset<unsigned> seen;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        forget();
        // Identity 5 is both a member and on the always-list, yet must take one place only. This
        // node's own address takes none, which leaves two of the three places for a random draw.
        send(3, {addressOf(5), self()});
        const std::vector<unsigned> got = recipientsOf(OP_MULTICAST_FRAME);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(std::set<unsigned>(got.begin(), got.end()).size(), 3u) << "a member got it twice";
        EXPECT_EQ(std::count(got.begin(), got.end(), 5u), 1) << "the always-list member must receive it";
        EXPECT_EQ(std::count(got.begin(), got.end(), ROOT), 0);
        EXPECT_TRUE(recipientsOf(OP_MULTICAST_QUERY).empty());
        for (unsigned i : got) {
            seen.insert(i);
            for (const MulticastFrame& f : framesTo(i)) {
                EXPECT_EQ(f.flags, 0x02);
                // With the limit already met, each recipient is still asked for one further
                // member.
                EXPECT_EQ(f.queryLimit, 1u);
                EXPECT_EQ(f.nwid, nwid_);
                EXPECT_EQ(f.group, GROUP.mac());
                EXPECT_EQ(f.etherType, 0x0800u);
                EXPECT_EQ(f.data, std::vector<uint8_t>(FRAME, FRAME + sizeof(FRAME)));
            }
        }
    }
    // The two random places are spread over the other four members.
    for (unsigned i = 1; i <= 4; ++i) EXPECT_GT(seen.count(i), 0u) << "member " << i << " never drawn";
    EXPECT_EQ(hub().pendingJobCount(nwid_, GROUP), 0u);
}

TEST_F(MulticastHubTest, NoMembersQueriesRootAndControllerAndServesLateMembers) {
    send(8, {addressOf(5)});
    // One query each to the root and the controller (identity 1).
    const std::vector<unsigned> asked = recipientsOf(OP_MULTICAST_QUERY);
    EXPECT_EQ(asked, (std::vector<unsigned>{1, ROOT}));
    // The query asks for the limit less the known members plus one, here 8 - 0 + 1 = 9. The
    // always-list recipient is not subtracted because it is not a known member.
    for (unsigned i : {1u, ROOT}) EXPECT_EQ(queryLimitOf(packetsTo(i, OP_MULTICAST_QUERY).at(0)), 9u);
    EXPECT_EQ(recipientsOf(OP_MULTICAST_FRAME), std::vector<unsigned>{5});
    EXPECT_EQ(framesTo(5).at(0).flags, 0x00) << "the query went out itself, so the frame asks for none";
    ASSERT_EQ(hub().pendingJobCount(nwid_, GROUP), 1u);

    forget();
    // Adding the member is what sends the frame; no second send is made.
    addMembers({2}, T0 + 2000);
    EXPECT_EQ(recipientsOf(OP_MULTICAST_FRAME), std::vector<unsigned>{2});
    addMembers({2}, T0 + 2500);  // already served
    addMembers({5}, T0 + 2500);  // had it through the always-list
    EXPECT_EQ(recipientsOf(OP_MULTICAST_FRAME), std::vector<unsigned>{2});

    // The job was queued at T0 and is dropped at an age of 5,000 ms, so the member added one
    // millisecond later gets nothing.
    hub().expireGroups(T0 + 5000);
    EXPECT_EQ(hub().pendingJobCount(nwid_, GROUP), 0u);
    forget();
    addMembers({3}, T0 + 5001);
    EXPECT_TRUE(recipientsOf(OP_MULTICAST_FRAME).empty());
}

TEST_F(MulticastHubTest, JobEndsWhenLateMembersReachTheLimit) {
    send(2);
    ASSERT_EQ(hub().pendingJobCount(nwid_, GROUP), 1u);
    // One of two places is filled, so the job must stay; the next new member fills it and ends the
    // job, and identity 4 comes too late.
    addMembers({2}, T0 + 100);
    EXPECT_EQ(hub().pendingJobCount(nwid_, GROUP), 1u);
    addMembers({3}, T0 + 200);
    EXPECT_EQ(hub().pendingJobCount(nwid_, GROUP), 0u);
    addMembers({4}, T0 + 300);
    EXPECT_EQ(recipientsOf(OP_MULTICAST_FRAME), (std::vector<unsigned>{2, 3}));
}

TEST_F(MulticastHubTest, QuerySpacingDecidesWhoAsksForMembers) {
    addMembers({2, 3, 4}, T0);
    send(32);
    ASSERT_EQ(recipientsOf(OP_MULTICAST_QUERY).size(), 2u);
    // Three members are known, so 32 - 3 + 1 = 30 are asked for.
    EXPECT_EQ(queryLimitOf(packetsTo(ROOT, OP_MULTICAST_QUERY).at(0)), 30u);
    for (unsigned i : {2u, 3u, 4u}) EXPECT_EQ(framesTo(i).at(0).flags & 0x02, 0);

    forget();
    // Ten seconds after its own query the hub does not ask again. The frames carry the request
    // instead, with flag 0x02 and the same limit of 30.
    now_ = T0 + 10000;
    send(32);
    EXPECT_TRUE(recipientsOf(OP_MULTICAST_QUERY).empty());
    for (unsigned i : {2u, 3u, 4u}) {
        const MulticastFrame f = framesTo(i).at(0);
        EXPECT_EQ(f.flags, 0x02);
        EXPECT_EQ(f.queryLimit, 30u);
    }

    forget();
    now_ = T0 + 60000;
    send(32);
    EXPECT_EQ(recipientsOf(OP_MULTICAST_QUERY).size(), 2u) << "a minute later the hub asks again";
}

TEST_F(MulticastHubTest, CertificateGoesToMembersWhosePushIsDue) {
    CertificateOfMembership com;
    com.putQualifier(0, 1, 10);
    com.putQualifier(1, nwid_, 0);
    addMembers({2}, T0);
    // One member and a limit of 1 fill the send at once, so no job stays behind to add frames to
    // the second check.
    send(1, {}, &com);
    ASSERT_EQ(framesTo(2).size(), 1u);
    EXPECT_TRUE(framesTo(2)[0].hasCert) << "first frame to a member carries the certificate";
    forget();
    now_ = T0 + 1000;
    send(1, {}, &com);
    ASSERT_EQ(framesTo(2).size(), 1u);
    EXPECT_FALSE(framesTo(2)[0].hasCert) << "pushed a second ago: not again";
    EXPECT_EQ(framesTo(2)[0].data, std::vector<uint8_t>(FRAME, FRAME + sizeof(FRAME)));
}

TEST_F(MulticastHubTest, FrameTooLongForAPacketIsAbandonedCleanly) {
    // The payload alone is as long as the largest packet, so it cannot fit behind the headers.
    std::vector<uint8_t> big(PACKET_MAX_LENGTH, 0xab);
    send(4, {addressOf(2)}, nullptr, big.data(), unsigned(big.size()));
    EXPECT_TRUE(recipientsOf(OP_MULTICAST_FRAME).empty());
    // A frame that cannot be built must not stay queued, or it would be tried again for each new
    // member.
    EXPECT_EQ(hub().pendingJobCount(nwid_, GROUP), 0u);
    // The group still works.
    send(4, {addressOf(2)});
    EXPECT_EQ(recipientsOf(OP_MULTICAST_FRAME), std::vector<unsigned>{2});
}

TEST_F(MulticastHubTest, QueuedJobsAreBoundedPerGroupAndOverall) {
    // One group more than the quotient, so the attempts exceed the overall bound even if the
    // division has a remainder. No members are known, so each send falls short of its limit and
    // tries to queue.
    const unsigned groups = unsigned(HUB_MAX_QUEUED_JOBS / HUB_MAX_JOBS_PER_GROUP) + 1;
    for (unsigned g = 0; g < groups; ++g) {
        const MulticastGroup group(MacAddress(0x01005e100000ULL + g), 0);
        for (unsigned j = 0; j < HUB_MAX_JOBS_PER_GROUP + 1; ++j)
            hub().sendMulticast(nullptr, 4, now_, nwid_, {}, group, MacAddress(), 0x0800, FRAME, sizeof(FRAME));
    }
    // The first group keeps its full share after the overall bound is hit, so later jobs do not
    // push out earlier ones.
    EXPECT_EQ(hub().pendingJobCount(nwid_, MulticastGroup(MacAddress(0x01005e100000ULL), 0)), HUB_MAX_JOBS_PER_GROUP);
    EXPECT_EQ(hub().queuedJobCount(), HUB_MAX_QUEUED_JOBS);
    hub().expireGroups(now_ + 5000);
    EXPECT_EQ(hub().queuedJobCount(), 0u);
    EXPECT_EQ(hub().groupCount(), 0u);
}

TEST_F(MulticastHubTest, MembersAreBoundedPerGroupAndOverall) {
    // Member lists in replies can name any addresses for any group.
    const unsigned perGroup = unsigned(HUB_MAX_MEMBERS_PER_GROUP);
    std::vector<uint8_t> packed(size_t(perGroup + 1) * 5);
    // The same addresses go to each group, so the overall bound counts memberships and not
    // distinct addresses.
    for (unsigned i = 0; i <= perGroup; ++i) Address(0x2000000000ULL + i).copyTo(&packed[size_t(i) * 5]);
    const unsigned groups = unsigned(HUB_MAX_MEMBERS / HUB_MAX_MEMBERS_PER_GROUP) + 1;
    for (unsigned g = 0; g < groups; ++g)
        hub().addMembers(T0, nwid_, MulticastGroup(MacAddress(0x01005e200000ULL + g), 0), packed.data(), perGroup + 1);
    EXPECT_EQ(hub().memberCount(nwid_, MulticastGroup(MacAddress(0x01005e200000ULL), 0)), perGroup);
    EXPECT_EQ(hub().totalMemberCount(), HUB_MAX_MEMBERS);
    // Expecting 0 relies on the overall bound being a multiple of the per-group bound; with a
    // remainder the last group would take some members.
    EXPECT_EQ(hub().memberCount(nwid_, MulticastGroup(MacAddress(0x01005e200000ULL + groups - 1), 0)), 0u);
    // Known members are still confirmed at the bound, and expiry frees room.
    hub().addMember(T0 + 1000, nwid_, MulticastGroup(MacAddress(0x01005e200000ULL), 0), Address(0x2000000000ULL));
    // Members from T0 are exactly 600,000 ms old and go. The one confirmed at T0 + 1000 is 599,000
    // ms old and stays.
    hub().expireGroups(T0 + 600000);
    EXPECT_EQ(hub().totalMemberCount(), 1u);
    hub().addMember(T0 + 600000, nwid_, GROUP, addressOf(2));
    EXPECT_EQ(hub().memberCount(nwid_, GROUP), 1u);
}

// Local sends (port threads), member updates and queries (I/O and
// deferred threads) at once; run under ThreadSanitizer this shows the
// hub's locking. Bounded in count.
TEST_F(MulticastHubTest, ConcurrentSendsAndMembershipKeepTheTableWhole) {
    constexpr int ROUNDS = 300;
    std::thread sender([&] {
        for (int i = 0; i < ROUNDS; ++i)
            hub().sendMulticast(nullptr, 3, T0 + i, nwid_, {addressOf(5)}, GROUP, MacAddress(), 0x0800, FRAME,
                                sizeof(FRAME));
    });
    std::thread members([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // Only identities 1 to 4 are ever added, which gives the bound of 4 checked after the
            // joins. Identity 5 appears just on the always-list and as the asker.
            hub().addMember(T0 + i, nwid_, GROUP, addressOf(1 + i % 4));
            if (i % 3 == 0) hub().removeMember(nwid_, GROUP, addressOf(1 + (i / 3) % 4));
        }
    });
    std::thread asker([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            Packet reply(1, addressOf(1), self(), OP_OK);
            hub().collectMembers(addressOf(5), nwid_, GROUP, reply, 8);
            if (i % 50 == 0) hub().expireGroups(T0 + i);
        }
    });
    sender.join();
    members.join();
    asker.join();
    EXPECT_LE(hub().memberCount(nwid_, GROUP), 4u);
    EXPECT_LE(hub().pendingJobCount(nwid_, GROUP), HUB_MAX_JOBS_PER_GROUP);
    // The latest member was added at T0 + 299, so this time is past the age limit for each member
    // and job, and the table must end up empty.
    hub().expireGroups(T0 + ROUNDS + 600000);
    EXPECT_EQ(hub().groupCount(), 0u);
    EXPECT_EQ(hub().queuedJobCount(), 0u);
}

// The reply layout collectMembers appends: total (4), count (2), addresses.
struct Collected {
    unsigned returned;
    // Filled in only when the limit is above 0, because otherwise the hub appends no total to
    // read.
    uint32_t total;
    std::vector<Address> addresses;
};

class CollectMembersTest : public MulticastHubTest {
protected:
    // Remembers the size before the call, so the appended part is found wherever the header ends.
    // A limit of 0 must leave the packet untouched, without even a total and a zero count.
    Collected collect(Address querier, unsigned limit) {
        Packet reply(1, addressOf(1), self(), OP_OK);
        const unsigned start = reply.size();
        Collected c;
        c.returned = hub().collectMembers(querier, nwid_, GROUP, reply, limit);
        if (limit == 0) {
            EXPECT_EQ(reply.size(), start);
            return c;
        }
        c.total = reply.at<uint32_t>(start);
        const unsigned n = reply.at<uint16_t>(start + 4);
        EXPECT_EQ(n, c.returned);
        EXPECT_EQ(reply.size(), start + 6 + 5 * n);
        for (unsigned i = 0; i < n; ++i) c.addresses.push_back(Address::fromBuffer(reply, start + 6 + 5 * i));
        return c;
    }
};

TEST_F(CollectMembersTest, NeverReturnsTheQuerierAndCountsEveryMember) {
    addMembers({1, 2, 3, 4, 5}, T0);
    for (int round = 0; round < 10; ++round) {
        const Collected c = collect(addressOf(3), 2);
        EXPECT_EQ(c.returned, 2u);
        // The total counts the querier although it is never listed; with a limit of 100 the list
        // is therefore 5 - 1 = 4 long.
        EXPECT_EQ(c.total, 5u);
        EXPECT_EQ(std::count(c.addresses.begin(), c.addresses.end(), addressOf(3)), 0);
        EXPECT_NE(c.addresses[0], c.addresses[1]);
    }
    const Collected all = collect(addressOf(3), 100);
    EXPECT_EQ(all.returned, 4u);
    EXPECT_EQ(std::set<Address>(all.addresses.begin(), all.addresses.end()),
              (std::set<Address>{addressOf(1), addressOf(2), addressOf(4), addressOf(5)}));
    EXPECT_EQ(collect(addressOf(3), 0).returned, 0u);
}

TEST_F(CollectMembersTest, SubscribedNodeComesFirst) {
    engine().network(nwid_)->subscribe(GROUP);
    addMembers({1, 2}, T0);
    const Collected one = collect(addressOf(4), 1);
    EXPECT_EQ(one.addresses, std::vector<Address>{self()});
    // Two learned members plus this node, which counts through its own subscription and not
    // through the member table.
    EXPECT_EQ(one.total, 3u);
    const Collected more = collect(addressOf(4), 10);
    ASSERT_EQ(more.returned, 3u);
    EXPECT_EQ(more.addresses[0], self());
}

TEST_F(CollectMembersTest, ReplyStaysOneDatagram) {
    // More members than 1,444 bytes hold.
    std::vector<uint8_t> packed;
    // 400 addresses take 2,000 bytes, so the size of the datagram and not the limit of 1000 has to
    // end the list.
    for (uint64_t a = 0x1000000001ULL; packed.size() < 400 * 5; ++a) {
        uint8_t b[5];
        Address(a).copyTo(b);
        packed.insert(packed.end(), b, b + 5);
    }
    hub().addMembers(T0, nwid_, GROUP, packed.data(), 400);
    Packet reply(1, addressOf(1), self(), OP_OK);
    for (int i = 0; i < 33; ++i) reply.append(uint8_t(0));  // the reply's own header fields
    const unsigned n = hub().collectMembers(addressOf(1), nwid_, GROUP, reply, 1000);
    EXPECT_LE(reply.size(), 1444u);
    EXPECT_GT(reply.size() + 5, 1444u);
    // 67 is the 28-byte header, the 33 bytes above and 6 for total and count. Within 1,444 bytes
    // that leaves room for 275 addresses, giving 1,442 bytes; one more would make 1,447.
    EXPECT_EQ(n, (reply.size() - 67) / 5);
}

}  // namespace
}  // namespace mctest
}  // namespace kv
