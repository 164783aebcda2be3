// When the host sends the controller's refreshes: a change that concerns
// every member leaves in bounded batches, and a standby that took over
// tells everyone several times, with where each member last asked from.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "ControllerFixture.hpp"
#include "controller/RefreshPacer.hpp"

namespace kv {
namespace controllertest {
namespace {

class RefreshPacerTest : public ControllerTest {
protected:
    // Members by address alone (authorised ahead of their first request).
    std::vector<uint64_t> addMembers(uint64_t nwid, unsigned count) {
        std::vector<uint64_t> out;
        for (unsigned i = 0; i < count; ++i) {
            const uint64_t a = 0x1000000000ULL + i;
            MemberChange c;
            c.hasAuthorized = c.authorized = c.allowNew = true;
            ctl().changeMember(nwid, a, c);
            out.push_back(a);
        }
        ctl().takeRefreshes();
        return out;
    }
};

TEST_F(RefreshPacerTest, ARevocationOfAManyMemberNetworkLeavesInBoundedBatches) {
    const NetworkInfo n = privateNetwork({"10.9.0.0/22"});
    const std::vector<uint64_t> members = addMembers(n.nwid, 2 * REFRESH_BATCH_SIZE + 88);
    RefreshPacer pacer(ctl());
    MemberChange revoke;
    revoke.hasAuthorized = true;
    revoke.authorized = false;
    ctl().changeMember(n.nwid, members[5], revoke);

    // (time, refreshes due then, wait the host is given afterwards)
    struct Step {
        uint64_t at;
        size_t count;
        uint64_t wait;
    };
    const Step steps[] = {
        {0, REFRESH_BATCH_SIZE, REFRESH_BATCH_SPACING_MS},
        {1, 0, REFRESH_BATCH_SPACING_MS - 1},
        {REFRESH_BATCH_SPACING_MS - 1, 0, 1},
        {REFRESH_BATCH_SPACING_MS, REFRESH_BATCH_SIZE, REFRESH_BATCH_SPACING_MS},
        {3 * REFRESH_BATCH_SPACING_MS, 88, UINT64_MAX},
        {3 * REFRESH_BATCH_SPACING_MS + 1, 0, UINT64_MAX},
    };
    std::set<uint64_t> told;
    size_t sent = 0;
    for (const Step& s : steps) {
        const std::vector<RefreshPacer::Refresh> due = pacer.due(now_ + s.at);
        EXPECT_EQ(s.count, due.size()) << "at +" << s.at << " ms";
        EXPECT_EQ(s.wait, pacer.waitFrom(now_ + s.at)) << "at +" << s.at << " ms";
        for (const RefreshPacer::Refresh& r : due) {
            EXPECT_EQ(n.nwid, r.nwid);
            EXPECT_FALSE(r.lastSeenAt) << "a hint outside a takeover";
            told.insert(r.member);
        }
        sent += due.size();
    }
    EXPECT_EQ(members.size(), sent);
    EXPECT_EQ(std::set<uint64_t>(members.begin(), members.end()), told) << "every member told once";

    // Nothing waiting: one change goes at once, however soon after a batch.
    MemberChange ip;
    ip.hasIps = true;
    ip.ips = {InetAddress::fromString("10.9.3.200/22")};
    ctl().changeMember(n.nwid, members[7], ip);
    const auto single = pacer.due(now_ + 3 * REFRESH_BATCH_SPACING_MS + 2);
    ASSERT_EQ(1u, single.size());
    EXPECT_EQ(members[7], single[0].member);
}

TEST_F(RefreshPacerTest, ATakeoverTellsEveryoneAtEachPassWithWhereTheyLastAsked) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    authorize(n.nwid, 2);
    Dictionary out;
    const InetAddress at = InetAddress::fromString("198.51.100.7/9993");
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, out, at));
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(2, n.nwid, out));  // relayed: no address
    ctl().takeRefreshes();
    RefreshPacer pacer(ctl());
    const uint64_t t = now_ + 100000;
    EXPECT_TRUE(pacer.due(t).empty()) << "nothing before the takeover";
    pacer.tookOver(t);

    const uint64_t last = TAKEOVER_PASS_TIMES_MS[std::size(TAKEOVER_PASS_TIMES_MS) - 1];
    std::vector<uint64_t> passes;
    for (uint64_t ms = 0; ms <= last + 1000; ms += REFRESH_BATCH_SPACING_MS) {
        const std::vector<RefreshPacer::Refresh> due = pacer.due(t + ms);
        if (due.empty()) continue;
        passes.push_back(ms);
        ASSERT_EQ(2u, due.size()) << "at +" << ms << " ms";
        for (const RefreshPacer::Refresh& r : due)
            EXPECT_EQ(r.member == addressOf(1) ? at : InetAddress(), r.lastSeenAt) << "at +" << ms << " ms";
    }
    EXPECT_EQ(std::vector<uint64_t>(std::begin(TAKEOVER_PASS_TIMES_MS), std::end(TAKEOVER_PASS_TIMES_MS)), passes);
    EXPECT_EQ(UINT64_MAX, pacer.waitFrom(t + last + 1000));

    // Long after the takeover a change goes without the hint.
    authorize(n.nwid, 1, false);
    const auto late = pacer.due(t + last + TAKEOVER_HINT_WINDOW_MS);
    ASSERT_EQ(2u, late.size());
    for (const RefreshPacer::Refresh& r : late) EXPECT_FALSE(r.lastSeenAt);
}

// The late passes are for members that could not reach the new place yet;
// one that asked since the takeover is not told again.
TEST_F(RefreshPacerTest, LateTakeoverPassesTellOnlyMembersNotHeardFromSinceTheTakeover) {
    const NetworkInfo n = privateNetwork();
    authorize(n.nwid, 1);
    authorize(n.nwid, 2);
    ctl().takeRefreshes();
    RefreshPacer pacer(ctl());
    const uint64_t t = now_ + 1000;
    pacer.tookOver(t);
    now_ = t + 15000;
    Dictionary out;
    ASSERT_EQ(LOCAL_CONTROLLER_OK, ask(1, n.nwid, out));
    // The passes that tell everyone.
    for (uint64_t ms = 0; ms < TAKEOVER_LATE_PASS_FROM_MS; ms += REFRESH_BATCH_SPACING_MS) (void)pacer.due(t + ms);
    const uint64_t last = TAKEOVER_PASS_TIMES_MS[std::size(TAKEOVER_PASS_TIMES_MS) - 1];
    size_t latePasses = 0;
    for (uint64_t ms = TAKEOVER_LATE_PASS_FROM_MS; ms <= last + 1000; ms += REFRESH_BATCH_SPACING_MS) {
        const std::vector<RefreshPacer::Refresh> due = pacer.due(t + ms);
        if (due.empty()) continue;
        ++latePasses;
        ASSERT_EQ(1u, due.size()) << "at +" << ms << " ms";
        EXPECT_EQ(addressOf(2), due[0].member) << "at +" << ms << " ms";
    }
    EXPECT_NE(0u, latePasses) << "no late pass reached the member not heard from";
}

TEST_F(RefreshPacerTest, TheHostIsWokenForTheNextTakeoverPass) {
    privateNetwork();
    RefreshPacer pacer(ctl());
    pacer.tookOver(now_);
    (void)pacer.due(now_);
    EXPECT_EQ(TAKEOVER_PASS_TIMES_MS[1] - 1, pacer.waitFrom(now_ + 1));
    EXPECT_EQ(0u, pacer.waitFrom(now_ + TAKEOVER_PASS_TIMES_MS[1] + 5)) << "a pass overdue is due now";
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
