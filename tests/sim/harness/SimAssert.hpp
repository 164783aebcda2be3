#ifndef KV_TESTS_SIM_HARNESS_SIMASSERT_HPP
#define KV_TESTS_SIM_HARNESS_SIMASSERT_HPP

// For scenario tests only (needs GoogleTest, which the harness library
// itself does not link).
#include <gtest/gtest.h>

#include "sim/harness/Simulation.hpp"

// SIM_ASSERT_UNTIL(sim, withinMs, "what", [&] { return cond; }): fails the test with the harness's report (what was awaited, time, seed,
// last datagrams) when the condition does not hold in time.
#define SIM_ASSERT_UNTIL(simulation, withinMs, what, ...)                         \
    do {                                                                   \
        const ::kv::sim::SimWait simWait_ = (simulation).runUntil(__VA_ARGS__, withinMs, what); \
        ASSERT_TRUE(simWait_.ok) << simWait_.report;                       \
    } while (0)

#define SIM_EXPECT_UNTIL(simulation, withinMs, what, ...)                         \
    do {                                                                   \
        const ::kv::sim::SimWait simWait_ = (simulation).runUntil(__VA_ARGS__, withinMs, what); \
        EXPECT_TRUE(simWait_.ok) << simWait_.report;                       \
    } while (0)

#endif
