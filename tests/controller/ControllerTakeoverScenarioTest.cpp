// A second process with the controller's identity takes over after the
// first one died without a word (kill -9): members that were talking to the
// dead one still hold a live direct path to it for minutes. The new one
// must reach them itself, or their renewals go nowhere until that path ages
// out.
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "controller/NetworkController.hpp"
#include "controller/RefreshPacer.hpp"
#include "sim/ScenarioSupport.hpp"

namespace kv {
namespace sim {
namespace {

uint64_t revisionAt(SimNode& n, uint64_t nwid) {
    uint64_t revision = 0;
    if (NetworkRecord* r = n.engine().queryNetwork(nwid)) {
        if (r->status == int(NetworkStatus::OK)) revision = r->netconfRevision;
        NodeEngine::freeQueryResult(r);
    }
    return revision;
}

struct TakeoverCase {
    const char* name;
    bool memberBehindNat;
    bool longAfterJoining;  // more than a minute between joining and the kill
    // The kill comes before any request on the direct path: the new process
    // knows no address of the member's.
    bool onlyRelayed;
    uint64_t renewWithinMs;  // of the kill
};

// Names the row in test listings (instead of its bytes).
void PrintTo(const TakeoverCase& c, std::ostream* os) { *os << c.name; }

class ControllerTakeoverScenarioTest : public ::testing::TestWithParam<TakeoverCase> {};

TEST_P(ControllerTakeoverScenarioTest, MembersOfTheDeadProcessRenewWithTheNewOneWithinSeconds) {
    Simulation sim(SimOptions().roots(2));
    SimNode& first = sim.addLeaf("first");
    SimNode& second =
        sim.addLeaf("second", LeafOptions().stopped().identityText(first.engine().identity().toString(true)));
    LeafOptions memberOptions;
    // Hole punching is left out: a NAT that lets in what comes from anywhere
    // once the member sent out.
    if (GetParam().memberBehindNat)
        memberOptions.behind(sim.addNat("home", NatSpec().filter(NatFiltering::ENDPOINT_INDEPENDENT)));
    SimNode& m = sim.addLeaf("m", memberOptions);

    char pattern[] = "/tmp/kv-controller-takeover-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    const std::string dir = pattern;
    const std::string db = dir + "/controller.db";
    std::unique_ptr<NetworkController> ctl(
        new NetworkController(first.engine().identity(), db, [&] { return sim.now(); }, &sim.rng()));
    std::unique_ptr<RefreshPacer> pacer(new RefreshPacer(*ctl));
    SimNode* host = &first;
    first.engine().setLocalController(ctl.get());
    // What the host's main loop does with the refreshes.
    sim.every(REFRESH_BATCH_SPACING_MS, [&] {
        if (pacer && host->running())
            for (const RefreshPacer::Refresh& r : pacer->due(sim.now()))
                host->engine().sendConfigRefresh(sim.now(), r.member, r.nwid, r.lastSeenAt);
        return true;
    });

    NetworkSettings s;
    s.name = "takeover";
    s.ipPools = {"10.61.0.0/24"};
    const uint64_t nwid = ctl->createNetwork(s).nwid;
    MemberChange authorise;
    authorise.hasAuthorized = authorise.authorized = authorise.allowNew = true;
    ctl->changeMember(nwid, m.address(), authorise);
    SIM_ASSERT_UNTIL(sim, 20000, "online", [&] { return first.online() && m.online(); });
    ASSERT_EQ(ResultCode::OK, m.engine().joinNetwork(nwid));
    SIM_ASSERT_UNTIL(sim, 20000, "m configured by the first process, on a direct path",
                     [&] { return revisionAt(m, nwid) != 0 && m.hasActivePathTo(first.address()); });
    // The first request went through a root; one on the direct path tells
    // the controller where m is: a renewal (every 60 s), or one a refresh
    // asks for. Soon after the root introduced the two, it introduces them
    // again only after 30 s, so then the new process must reach m itself.
    if (GetParam().onlyRelayed) {
        ASSERT_EQ("", ctl->lastPhysicalOf(nwid, m.address())) << "a request came direct: not the case under test";
    } else {
        if (!GetParam().longAfterJoining) ctl->refreshEveryone();
        SIM_ASSERT_UNTIL(sim, 70000, "a request on the direct path",
                         [&] { return !ctl->lastPhysicalOf(nwid, m.address()).empty(); });
    }

    // kill -9: nothing is said to anyone; the database stays.
    const uint64_t killedAt = sim.now();
    first.engine().setLocalController(nullptr);
    pacer.reset();
    ctl.reset();
    first.stop();
    second.start();
    ctl.reset(new NetworkController(second.engine().identity(), db, [&] { return sim.now(); }, &sim.rng()));
    second.engine().setLocalController(ctl.get());
    pacer.reset(new RefreshPacer(*ctl));
    host = &second;
    SIM_ASSERT_UNTIL(sim, 10000, "the second process online", [&] { return second.online(); });
    pacer->tookOver(sim.now());
    ASSERT_TRUE(m.hasActivePathTo(first.address())) << "m's path to the dead process aged out: not the case under test";

    MemberChange move;
    move.hasIps = true;
    move.ips = {InetAddress::fromString("10.61.0.9/24")};
    ctl->changeMember(nwid, m.address(), move);
    const uint64_t revision = ctl->network(nwid).revision;
    SIM_ASSERT_UNTIL(sim, killedAt + GetParam().renewWithinMs - sim.now(), "m renewing with the second process",
                     [&] { return revisionAt(m, nwid) == revision; });
    std::printf("%s: renewed %llu ms after the kill\n", GetParam().name,
                static_cast<unsigned long long>(sim.now() - killedAt));

    second.engine().setLocalController(nullptr);
    pacer.reset();
    ctl.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Members, ControllerTakeoverScenarioTest,
                         ::testing::Values(TakeoverCase{"SoonAfterJoining", false, false, false, 15000},
                                           TakeoverCase{"SoonAfterJoiningBehindNat", true, false, false, 15000},
                                           TakeoverCase{"LongAfterJoining", false, true, false, 15000},
                                           // Bounded by a root's spacing of introductions, not the
                                           // minutes the old path lives.
                                           TakeoverCase{"OnlyRelayedRequests", false, false, true, 45000}),
                         [](const ::testing::TestParamInfo<TakeoverCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sim
}  // namespace kv
