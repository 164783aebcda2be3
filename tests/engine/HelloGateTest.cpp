/*
 * Drives HelloGate directly through two mechanisms, the budgets for identity validations and the
 * cache of identities that failed one, and then shows their effect through a running engine. The
 * direct tests pass every time as an argument, so refills and expiry are exact to the millisecond
 * and nothing sleeps. The engine tests cannot see the gate; they deliver forged HELLOs, then a
 * genuine one, and read from the presence of an OK whether a validation was still to be had. They
 * therefore need a genuine sender the engine does not know yet.
 */
#include <gtest/gtest.h>

#include "engine/HelloGate.hpp"
#include "tests/engine/NodeEngineTestHost.hpp"
#include "tests/support/HelloForge.hpp"

namespace kv {
namespace {

using namespace enginetest;
using testsupport::forgedIdentity;
using testsupport::HelloOptions;
using testsupport::helloPacket;

// The global burst exceeds the source burst by one, so a script can exhaust one source and still
// have a validation left to show that another source is admitted.
HelloGateLimits smallLimits() {
    HelloGateLimits l;
    l.sourceBurst = 2;
    l.sourceRefillMs = 100;
    l.globalBurst = 3;
    l.globalRefillMs = 50;
    l.negativeTtlMs = 1000;
    return l;
}

// One script per budget rule: each step asks for a validation from a source
// at a time and states whether it is granted.
TEST(HelloGateTest, BudgetsPerSourceAndOverallFollowTheirScripts) {
    const InetAddress a = ip("198.51.100.1", 1000), a2 = ip("198.51.100.1", 2000);
    // c and cSame64 agree in their first 64 bits, 2001:db8:0:0, and differ only after them;
    // cNext64 differs in the fourth group, so it lies in the neighbouring /64.
    const InetAddress b = ip("198.51.100.2", 1000), c = ip("2001:db8::3", 1000), d = ip("198.51.100.4", 1);
    const InetAddress cSame64 = ip("2001:db8::ffff:1:2", 1000), cNext64 = ip("2001:db8:0:1::3", 1000);
    // Times are milliseconds after T0. A refused step matters as much as a granted one, because
    // later steps rely on it having cost nothing.
    struct Step {
        const InetAddress* source;
        uint64_t at;
        bool granted;
    };
    // The times tell the two budgets apart. In the global refusal script b has used one of its two
    // validations when the global three are gone; at 50 the global budget has earned one back, but
    // b's own refill is not due until 100, so b passes only if the refusal left its second
    // validation untouched. When the clock falls from 1000 to 500, the next refill counts from 500
    // and arrives at 600.
    struct Script {
        const char* label;
        std::vector<Step> steps;
    } scripts[] = {
        {"a source spends its burst, then waits for one refill period per validation",
         {{&a, 0, true}, {&a, 0, true}, {&a, 0, false}, {&a, 99, false}, {&a, 100, true}, {&a, 150, false}}},
        {"a new port of the same address is the same source",
         {{&a, 0, true}, {&a2, 0, true}, {&a, 0, false}}},
        {"a spent source does not hold back another",
         {{&a, 0, true}, {&a, 0, true}, {&a, 0, false}, {&b, 0, true}}},
        {"the global budget stops all sources, IPv6 included",
         {{&a, 0, true}, {&b, 0, true}, {&c, 0, true}, {&d, 0, false}, {&d, 50, true}}},
        {"a refusal by the global budget costs the source nothing",
         {{&a, 0, true}, {&a, 0, true}, {&b, 0, true}, {&b, 0, false}, {&b, 50, true}}},
        {"a clock that goes back earns nothing",
         {{&a, 1000, true}, {&a, 1000, true}, {&a, 500, false}, {&a, 599, false}, {&a, 600, true}}},
        {"every address of an IPv6 /64 is one source, the next /64 another",
         {{&c, 0, true}, {&cSame64, 0, true}, {&c, 0, false}, {&cNext64, 0, true}}},
        {"refills stop at the burst",
         {{&a, 0, true}, {&a, 10000, true}, {&a, 10000, true}, {&a, 10000, false}}},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.label);
        // A new gate for each script, so no budget or clock reading carries over.
        HelloGate gate(0x1234, smallLimits());
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& st = s.steps[i];
            EXPECT_EQ(gate.admitValidation(*st.source, T0 + st.at), st.granted) << "step " << i;
        }
    }
}

// A source that lands in a slot another source holds must not get a fresh
// budget, or cycling through sources spends the global one; one that comes
// to a slot left idle finds it refilled. The colliding pair is found by
// trying addresses, as a sender could.
TEST(HelloGateTest, ASourceThatTakesAnothersSlotTakesItsBudgetAsItStands) {
    // With a burst of one, a single validation for a empties its slot. The wide global budget
    // rules out the other cause of a refusal, so a refused x must share that slot.
    HelloGateLimits one = smallLimits();
    one.sourceBurst = 1;
    one.globalBurst = 100;
    const InetAddress a = ip("198.51.100.1", 1000);
    InetAddress taker;
    // If addresses spread evenly over the slots, twenty tries per slot miss a's slot with a chance
    // of about e^-20, or two in a billion.
    for (unsigned i = 0; i < 20 * HelloGate::SOURCE_SLOTS && !taker; ++i) {
        HelloGate probe(0x1234, one);
        // The counter fills the last three bytes. The first byte differs from that of a, so x is
        // never a itself.
        uint8_t raw[4] = {203, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        const InetAddress x(raw, 4, 1000);
        ASSERT_TRUE(probe.admitValidation(a, T0));
        if (!probe.admitValidation(x, T0)) taker = x;
    }
    ASSERT_TRUE(taker) << "no source was refused its first validation: evicting gives a fresh budget";

    // Built with the same first argument as the probes, since the colliding pair was found under
    // it. The global budget of three is never empty here, so each refusal comes from the shared
    // slot: the one validation it earns by T0 + 100 goes to the taker, and a finds nothing.
    HelloGate gate(0x1234, smallLimits());
    EXPECT_TRUE(gate.admitValidation(a, T0));
    EXPECT_TRUE(gate.admitValidation(a, T0));
    EXPECT_FALSE(gate.admitValidation(taker, T0)) << "the taker finds the slot spent";
    EXPECT_TRUE(gate.admitValidation(taker, T0 + 100)) << "and earns like any source";
    EXPECT_FALSE(gate.admitValidation(a, T0 + 100)) << "so does the source it evicted, coming back";
    EXPECT_TRUE(gate.admitValidation(taker, T0 + 10000));
    EXPECT_TRUE(gate.admitValidation(a, T0 + 10000)) << "a slot left idle has refilled for whoever comes";
}

TEST(HelloGateTest, NegativeCacheKnowsTheExactPairUntilItsTimeToLive) {
    HelloGate gate(0x1234, smallLimits());
    const Identity bad = forgedIdentity(0x1122334455ULL);
    const Identity sameAddressOtherKey = forgedIdentity(0x1122334455ULL);
    const std::string keyHex = Utils::toHex(bad.publicKey(), Crypto25519::PUBLIC_KEY_LEN);
    // Builds a public identity from text: the address as ten hex digits, a zero field, then bad's
    // key.
    auto underAddress = [&](uint64_t a) {
        char head[16];
        std::snprintf(head, sizeof(head), "%.10llx", (unsigned long long)a);
        return Identity(std::string(head) + ":0:" + keyHex);
    };
    // The same key under another address that shares bad's slot: noting it
    // evicts bad. Found by trying addresses, as a sender could.
    Identity sameKeyOtherAddress;
    {
        HelloGate probe(0x1234, smallLimits());
        for (uint64_t a = 0x2000000000ULL; a < 0x2000000000ULL + 20 * HelloGate::NEGATIVE_SLOTS; ++a) {
            // Both are noted at the same time, so if bad is gone afterwards the candidate
            // displaced it and expiry played no part.
            probe.noteInvalid(bad, T0);
            const Identity candidate = underAddress(a);
            probe.noteInvalid(candidate, T0);
            if (!probe.knownInvalid(bad, T0)) {
                sameKeyOtherAddress = candidate;
                break;
            }
        }
        ASSERT_TRUE(sameKeyOtherAddress.address());
    }
    EXPECT_FALSE(gate.knownInvalid(bad, T0));
    gate.noteInvalid(bad, T0);
    EXPECT_TRUE(gate.knownInvalid(bad, T0));
    EXPECT_TRUE(gate.knownInvalid(bad, T0 + 999));
    // The time to live is exclusive: an entry noted at T0 with 1000 ms is known at T0 + 999 and
    // gone at T0 + 1000.
    EXPECT_FALSE(gate.knownInvalid(bad, T0 + 1000));
    EXPECT_FALSE(gate.knownInvalid(sameAddressOtherKey, T0)) << "another key for the address is not refused";
    // This identity maps to the slot bad occupies, so the lookup must compare the address as well;
    // matching on slot or key alone would refuse it.
    EXPECT_FALSE(gate.knownInvalid(sameKeyOtherAddress, T0)) << "the key under another address is not refused";
}

// Engine E (identity 0) with its default limits: what HELLOs from unknown
// senders spend, seen through which later genuine HELLO still gets an OK.
class HelloCostTest : public ::testing::Test {
protected:
    void SetUp() override { E.start(identity(0)); }
    const Identity& self() { return identity(0); }

    void deliver(const Packet& p, const InetAddress& from, uint64_t at = T0) {
        E.engine->processWirePacket(at, atE, from, p.data(), p.size());
    }
    // The key is shared by E and this peer only, so unsealing also proves that the OK was meant
    // for it. The opcode is read after the packet has been opened.
    bool answered(const Identity& peer, const InetAddress& to) {
        uint8_t k[32];
        sharedKey(self(), peer, k);
        bool ok = false;
        for (const Datagram& d : E.takeSent()) {
            Packet p(d.data.data(), unsigned(d.data.size()));
            if (d.remote == to && p.unseal(k) && p.opcode() == OP_OK) ok = true;
        }
        return ok;
    }
    // More than one source's burst of forged HELLOs from one place.
    static constexpr unsigned FLOOD = HelloGateLimits().sourceBurst + 4;

    const InetAddress atE = ip("10.0.0.2", 9993);
    const InetAddress flooder = ip("198.51.100.9", 5000);
    const InetAddress elsewhere = ip("198.51.100.10", 5000);
    FakeHost E;
};

TEST_F(HelloCostTest, HellosThatFailCheapChecksSpendNoValidations) {
    struct Row {
        const char* label;
        bool badMac;
        bool sameForgery;
    } rows[] = {
        {"fresh forgeries with a wrong MAC", true, false},
        {"one forgery replayed after it failed validation", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh engine per row restores the budgets and forgets identity 4, which the previous
        // row made known.
        E.reset();
        E.start(identity(0));
        const Identity replayed = forgedIdentity(0x0badc0ffeeULL);
        for (unsigned i = 0; i < FLOOD; ++i) {
            HelloOptions o;
            o.badMac = row.badMac;
            // New identities in the first row keep the negative cache from helping, so only the
            // MAC check can spare the budget. In the second row the first delivery costs a
            // validation and the repeats must not.
            deliver(helloPacket(row.sameForgery ? replayed : forgedIdentity(0x0100000000ULL + i), self(), o),
                    flooder);
        }
        deliver(helloPacket(identity(4), self()), flooder);
        EXPECT_TRUE(answered(identity(4), flooder)) << "the source's budget was spent on them";
    }
}

TEST_F(HelloCostTest, AFloodOfForgeriesSpendsOnlyItsOwnSourcesBudget) {
    for (unsigned i = 0; i < FLOOD; ++i) deliver(helloPacket(forgedIdentity(0x0200000000ULL + i), self()), flooder);
    EXPECT_FALSE(answered(identity(0), flooder)) << "forgeries are never answered";

    deliver(helloPacket(identity(4), self()), flooder);
    EXPECT_FALSE(answered(identity(4), flooder)) << "the flooding source is out of budget";
    // The refused HELLO left identity 4 unknown, so this one needs a validation too and draws on
    // the budget of another source.
    deliver(helloPacket(identity(4), self()), elsewhere);
    EXPECT_TRUE(answered(identity(4), elsewhere)) << "other sources are not held back";

    const uint64_t later = T0 + HelloGateLimits().sourceRefillMs;
    // Identity 5 is used because identity 4 has been accepted by now, and its HELLO would no
    // longer show that a validation was earned.
    deliver(helloPacket(identity(5), self()), flooder, later);
    EXPECT_TRUE(answered(identity(5), flooder)) << "the source earns validations back with time";
}

// One IPv6 host owns a /64: forgeries from more of its addresses than the
// global budget holds must leave that budget to a new genuine peer.
TEST_F(HelloCostTest, AFloodFromOneIpv6SlashSixtyFourLeavesRoomForANewPeer) {
    const unsigned flood = HelloGateLimits().globalBurst + 64;
    for (unsigned i = 0; i < flood; ++i) {
        // The first eight bytes stay at 2001:db8:1:2 and the counter goes into the last four, so
        // every address lies in one /64; i = 300 gives 2001:db8:1:2::12c.
        uint8_t raw[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
        raw[12] = uint8_t(i >> 24), raw[13] = uint8_t(i >> 16), raw[14] = uint8_t(i >> 8), raw[15] = uint8_t(i);
        deliver(helloPacket(forgedIdentity(0x0300000000ULL + i), self()), InetAddress(raw, 16, 5000));
    }
    // Lies in a different /64, so its source budget is full and only an empty global budget could
    // refuse it. Everything happens at T0, so no refill can hide an overspend.
    const InetAddress genuine = ip("2001:db8:7::1", 5000);
    deliver(helloPacket(identity(4), self()), genuine);
    EXPECT_TRUE(answered(identity(4), genuine)) << "the /64 spent the global budget";
}

}  // namespace
}  // namespace kv
