/*
 * Runs one path test over a fabric of three engines and checks what each hop sends back to the
 * originator. The engine hands each report to onReport, which copies it into a shared vector, and
 * the assertions read that vector once pump() has moved the packets. Peers and network membership
 * have to be in place before the test begins, because it names that network as its credential.
 */
#include <gtest/gtest.h>

#include "engine/PacketRouter.hpp"
#include "tests/engine/NodeEngineTestHost.hpp"
#include "vnet/Network.hpp"
#include "engine/PathOpcodes.hpp"

namespace kv {
namespace {

using namespace enginetest;

// At file scope because the callback takes no user pointer through which a test could pass its own
// container. It must be cleared before each run.
std::vector<PathTestReport> reports;

// Copies the whole record, so the vector does not depend on how long the engine keeps the report.
void onReport(NodeEngine*, PathTest*, const void* report) {
    reports.push_back(*static_cast<const PathTestReport*>(report));
}

// O (identity 1) is the root and the controller of network O<<24|1; H
// (identity 2) and T (identity 3) have joined it with a public
// configuration. O tests the chain O -> H -> T with reports at every hop.
TEST(NodeEnginePathTest, TestTravelsTheChainAndEveryHopReportsToTheOriginator) {
    Fabric fabric;
    const InetAddress atO = ip("10.0.0.1", 9993), atH = ip("10.0.0.2", 9993), atT = ip("10.0.0.3", 9993);
    const std::string world = worldBytes(makeWorld(9, 1000, {{identity(1), atO}}, identity(1)));
    FakeHost& O = fabric.add(identity(1), atO, world);
    FakeHost& H = fabric.add(identity(2), atH, world);
    FakeHost& T = fabric.add(identity(3), atT, world);
    const uint64_t nwid = (identity(1).address().toInt() << 24) | 1;
    for (FakeHost* h : {&H, &T}) {
        ASSERT_EQ(h->engine->joinNetwork(nwid), ResultCode::OK);
        // The configuration is installed by hand, so membership does not depend on an answer from
        // the controller.
        ASSERT_EQ(h->engine->network(nwid)->installConfiguration(
                      Dictionary(publicConfigText(nwid, h->ctx().identity.address(), "chain")), false),
                  2);
    }
    fabric.runTasks(T0);
    fabric.pump();

    std::unique_ptr<PathTest> test(new PathTest());
    test->testId = 0x1234;
    test->timestamp = T0 + 5;
    test->credentialNwid = nwid;
    test->hopCount = 2;
    test->hops[0].breadth = 1;
    test->hops[0].addresses[0] = H.ctx().identity.address().toInt();
    test->hops[1].breadth = 1;
    test->hops[1].addresses[0] = T.ctx().identity.address().toInt();
    test->reportAtEachHop = 1;
    reports.clear();
    ASSERT_EQ(O.engine->beginPathTest(test.get(), &onReport), ResultCode::OK);
    fabric.pump();

    // O makes no report about itself: two hops give two reports, H's first and then T's.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].reporter, H.ctx().identity.address().toInt());
    EXPECT_EQ(reports[0].upstream, O.ctx().identity.address().toInt());
    // H names T as its one next hop, while T ends the chain and names none.
    EXPECT_EQ(reports[0].nextHopCount, 1u);
    EXPECT_EQ(reports[0].nextHops[0].address, T.ctx().identity.address().toInt());
    EXPECT_EQ(reports[1].reporter, T.ctx().identity.address().toInt());
    EXPECT_EQ(reports[1].nextHopCount, 0u);
    for (const PathTestReport& r : reports) {
        EXPECT_EQ(r.testId, 0x1234u);
        EXPECT_EQ(r.timestamp, T0 + 5);
        EXPECT_EQ(r.protocolVersion, 5u);
        EXPECT_EQ(r.versionMajor, 1u);
        EXPECT_EQ(r.versionMinor, 1u);
    }

    // Once the test has ended its reports go nowhere.
    O.engine->endPathTest(test.get());
    // begin and end both come before pump(), so anything that hops send back arrives when the test
    // is no longer registered.
    reports.clear();
    ASSERT_EQ(O.engine->beginPathTest(test.get(), &onReport), ResultCode::OK);
    O.engine->endPathTest(test.get());
    fabric.pump();
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace kv
