#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/HostNameResolver.hpp"
#include "host/TcpTunnel.hpp"

namespace kv {
namespace {

InetAddress ip(const char* text, unsigned port) { return InetAddress::fromIpString(text, port); }

TEST(TcpTunnelTest, FallbackRulesFollowSilenceWakeAndSpacing) {
    const uint64_t T = 1797724800000ULL;
    // Also used as the wake time, where it means that no clock jump is recent enough to matter.
    const uint64_t silent = T - 60001;  // last global receive, just over a minute ago
    struct Row {
        const char* label;
        uint64_t lastReceive, lastWake, lastSend;
        bool tunnel;
        FallbackAction expected;
    } rows[] = {
        {"a global receive within a minute keeps UDP", T - 60000, silent, T - 10000, false, FallbackAction::NOTE_SEND},
        {"a clock jump within a minute waits another minute", silent, T - 60000, T - 10000, false,
         FallbackAction::NOTE_SEND},
        {"a clock jump a minute and a bit ago no longer does", silent, T - 60001, T - 10000, false,
         FallbackAction::OPEN},
        {"a send 4,750 ms after the previous starts nothing", silent, silent, T - 4750, false,
         FallbackAction::NOTE_SEND},
        {"4,751 ms after opens", silent, silent, T - 4751, false, FallbackAction::OPEN},
        {"59,999 ms after opens", silent, silent, T - 59999, false, FallbackAction::OPEN},
        {"the first send after a minute's silence only notes itself", silent, silent, T - 60000, false,
         FallbackAction::NOTE_SEND},
        {"an established tunnel takes the packet whatever the spacing", silent, silent, T - 1, true,
         FallbackAction::TUNNEL},
        {"but not while UDP works", T - 100, silent, T - 1, true, FallbackAction::NOTE_SEND},
    };
    // Both minute limits are strict: 60000 ms of silence still counts as working UDP, 60001 does
    // not. Without a tunnel, a send opens one only if the previous send was more than 4750 ms but
    // less than 60000 ms ago.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(fallbackAction(T, r.lastReceive, r.lastWake, r.lastSend, r.tunnel), r.expected);
    }
}

TEST(TcpTunnelTest, AClockJumpIsTwoSecondsPastTheExpectedWake) {
    const uint64_t expected = 1797724800000ULL;
    struct Row {
        uint64_t now;
        bool jump;
    } rows[] = {
        {expected - 5000, false},  // a clock set back is not this rule's concern
        {expected, false},
        {expected + 2000, false},
        {expected + 2001, true},
        {expected + 3600000, true},
    };
    for (const Row& r : rows) {
        // The unsigned difference wraps for the clock set back; the cast turns it into -5000 for
        // the trace.
        SCOPED_TRACE(std::to_string(int64_t(r.now - expected)) + " ms");
        EXPECT_EQ(isClockJump(r.now, expected), r.jump);
    }
    // The jump restarts the minute: a send right after it cannot open a tunnel.
    const uint64_t t = expected + 2001;
    // Silence of 120 s and a send 10 s ago would open a tunnel by themselves; only the wake time
    // equal to now holds it back.
    EXPECT_EQ(fallbackAction(t, t - 120000, t, t - 10000, false), FallbackAction::NOTE_SEND);
}

struct Received {
    InetAddress from;
    std::string packet;
    bool operator==(const Received& o) const { return from == o.from && packet == o.packet; }
};

// Collects delivered packets as copies, so they stay valid when the buffer changes. The handler
// asks to stop once out holds stopAfter entries, counting those from earlier calls; the default is
// too large to be reached.
TunnelRead readAll(std::string& buffer, std::vector<Received>& out, size_t stopAfter = ~size_t(0)) {
    return readTunnelFrames(buffer, [&](const InetAddress& from, const uint8_t* p, unsigned n) {
        out.push_back({from, std::string(reinterpret_cast<const char*>(p), n)});
        return out.size() < stopAfter;
    });
}

// Puts a five-byte header before the payload, with the length in its last two bytes, high byte
// first. Eight payload bytes give the length bytes 0 and 8 and a frame of 13 bytes.
std::string frame(std::initializer_list<int> payload) {
    std::string f = {char(0x17), char(0x03), char(0x03), char(payload.size() >> 8), char(payload.size() & 0xff)};
    for (int b : payload) f.push_back(char(b));
    return f;
}

TEST(TcpTunnelTest, FramesRoundTripInAnySplitOfTheStream) {
    std::string stream;
    appendTunnelHello(stream);
    const std::vector<Received> sent = {{ip("198.18.0.1", 9993), std::string(40, 'a')},
                                        {ip("2001:db8::7", 443), std::string(1, 'b')},
                                        {ip("203.0.113.9", 1), std::string(5776, 'c')}};
    for (const Received& r : sent) ASSERT_TRUE(appendTunnelPacket(stream, r.from, r.packet.data(), unsigned(r.packet.size())));
    EXPECT_EQ(stream.substr(0, 9), frame({1, 1, 0, 0}));

    // The stream may break anywhere, even inside a header. Each of the first 64 positions is
    // tried, which covers the hello, the whole first packet and the start of the next frame; after
    // that, steps of 97 keep the long last packet quick to test.
    for (size_t cut = 0; cut <= stream.size(); cut += (cut < 64 ? 1 : 97)) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::string buffer = stream.substr(0, cut);
        std::vector<Received> got;
        EXPECT_EQ(readAll(buffer, got), TunnelRead::MORE);
        buffer += stream.substr(cut);
        EXPECT_EQ(readAll(buffer, got), TunnelRead::MORE);
        // got spans both reads, so a packet lost or delivered twice at the cut shows up here.
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(TcpTunnelTest, OddFramesAreSkippedAndMalformedOnesStopTheStream) {
    const std::string good = frame({4, 198, 18, 0, 1, 0x26, 0x11, 0x55});
    struct Row {
        const char* label;
        std::string first;
        TunnelRead expected;
        size_t delivered;
    } rows[] = {
        {"length 0 is skipped", frame({}), TunnelRead::MORE, 1},
        {"length 4 (a hello) is skipped", frame({9, 9, 9, 9}), TunnelRead::MORE, 1},
        {"type 0 is skipped", frame({0, 1, 2, 3, 4, 5, 6, 7}), TunnelRead::MORE, 1},
        {"type 5 is malformed", frame({5, 1, 2, 3, 4, 5, 6, 7}), TunnelRead::MALFORMED, 0},
        {"IPv4 shorter than its address and port", frame({4, 1, 2, 3, 4, 5}), TunnelRead::MALFORMED, 0},
        {"IPv6 shorter than its address and port", frame({6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), TunnelRead::MALFORMED, 0},
        {"IPv4 with an empty packet is delivered", frame({4, 198, 18, 0, 2, 0, 1}), TunnelRead::MORE, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // The good frame behind the odd one shows whether reading went on: it must arrive after a
        // skipped frame and must not after a malformed one. The empty IPv4 packet counts as a
        // delivery of its own, hence 2.
        std::string buffer = r.first + good;
        std::vector<Received> got;
        EXPECT_EQ(readAll(buffer, got), r.expected);
        EXPECT_EQ(got.size(), r.delivered);
        if (r.expected == TunnelRead::MORE) {
            EXPECT_EQ(got.back(), (Received{ip("198.18.0.1", 9745), "U"}));
        }
    }
}

TEST(TcpTunnelTest, AStoppingHandlerLeavesLaterFramesAndAnIncompleteFrameWaits) {
    std::string buffer = frame({4, 1, 1, 1, 1, 0, 1, 'x'}) + frame({4, 2, 2, 2, 2, 0, 2, 'y'});
    std::vector<Received> got;
    EXPECT_EQ(readAll(buffer, got, 1), TunnelRead::STOPPED);
    EXPECT_EQ(got.size(), 1u);
    // The frame whose handler asked to stop has been consumed; only the one after it remains.
    EXPECT_EQ(buffer, frame({4, 2, 2, 2, 2, 0, 2, 'y'}));

    std::string partial = frame({4, 3, 3, 3, 3, 0, 3, 'z'});
    partial.pop_back();
    got.clear();
    EXPECT_EQ(readAll(partial, got), TunnelRead::MORE);
    EXPECT_TRUE(got.empty());
    // Five header bytes and eight of payload make 13, less the one removed. The incomplete frame
    // stays whole in the buffer, so later bytes can complete it.
    EXPECT_EQ(partial.size(), 12u);
}

TEST(TcpTunnelTest, PacketsTooLongForAFrameOrWithoutAddressAreRefused) {
    std::string out;
    // An IPv4 packet needs 7 bytes for type, address and port. With one byte less than big, the
    // payload is exactly TUNNEL_MAX_PAYLOAD; with all of big it is one byte over.
    const std::string big(TUNNEL_MAX_PAYLOAD - 6, 'x');
    EXPECT_TRUE(appendTunnelPacket(out, ip("198.18.0.1", 1), big.data(), unsigned(big.size() - 1)));
    out.clear();
    EXPECT_FALSE(appendTunnelPacket(out, ip("198.18.0.1", 1), big.data(), unsigned(big.size())));
    EXPECT_FALSE(appendTunnelPacket(out, InetAddress(), "x", 1));
    // A refused packet must leave no partial frame behind, since that would garble the rest of the
    // stream.
    EXPECT_TRUE(out.empty());
}

// A relay that stops reading must not make the service's memory grow: the
// write buffer takes frames until it holds the bound, then none, and again
// once it has drained below it.
TEST(TcpTunnelTest, TheWriteBufferStopsTakingFramesAtItsBound) {
    std::string pending;
    const std::string packet(1400, 'p');
    const InetAddress to = ip("198.18.0.1", 9993);
    unsigned taken = 0;
    while (taken < 100000 && queueTunnelPacket(pending, to, packet.data(), unsigned(packet.size()))) ++taken;
    EXPECT_GE(pending.size(), TUNNEL_MAX_PENDING_BYTES);
    EXPECT_LT(pending.size(), TUNNEL_MAX_PENDING_BYTES + packet.size() + 12) << "more than one frame past the bound";
    const std::string full = pending;
    EXPECT_FALSE(queueTunnelPacket(pending, to, packet.data(), unsigned(packet.size())));
    EXPECT_EQ(pending, full) << "a refused frame appends nothing";
    pending.erase(0, 2 * (packet.size() + 12));
    EXPECT_TRUE(queueTunnelPacket(pending, to, packet.data(), unsigned(packet.size())));
}

TEST(TcpTunnelTest, RelaySettingNamesAHostAndAnOptionalPort) {
    struct Row {
        const char* text;
        bool ok;
        const char* host;
        unsigned port;
    } rows[] = {
        {"relay.example", true, "relay.example", 443},
        {"relay.example:8443", true, "relay.example", 8443},
        {"198.18.0.5", true, "198.18.0.5", 443},
        {"2001:db8::5", true, "2001:db8::5", 443},
        {"[2001:db8::5]:9443", true, "2001:db8::5", 9443},
        {"", false, "", 0},
        {"relay.example:", false, "", 0},
        {"relay.example:0", false, "", 0},
        {"relay.example:65536", false, "", 0},
        {"relay.example:44x", false, "", 0},
        {"[2001:db8::5", false, "", 0},
    };
    // Without a port, 443 is used. An IPv6 address has colons of its own, so it needs brackets to
    // carry a port; bare, it is taken whole as the host.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::string host;
        unsigned port = 0;
        ASSERT_EQ(parseRelaySetting(r.text, host, port), r.ok);
        // For refused text only the result is checked, not what host and port hold.
        if (!r.ok) continue;
        EXPECT_EQ(host, r.host);
        EXPECT_EQ(port, r.port);
    }
}

// A resolver whose answers the test releases one at a time: the first call
// hangs until told, later ones answer at once.
std::atomic<bool> releaseFirst{false};
// Counts the calls across job threads; a job's number decides whether it hangs and which address
// it returns.
std::atomic<int> calls{0};
std::vector<InetAddress> scriptedResolve(const std::string& name) {
    const int n = calls.fetch_add(1);
    // The wait ends by itself after 5000 sleeps of a millisecond, so a test that fails before
    // releasing the job cannot leave it hanging for good.
    if (n == 0)
        for (int i = 0; i < 5000 && !releaseFirst.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (name == "fails") throw std::runtime_error("no such host");
    return {ip(n == 0 ? "198.18.0.1" : "198.18.0.2", 0)};
}

// Polls about every millisecond and gives up with false after 5000 tries, so a missing event fails
// the test instead of blocking it.
bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(HostNameResolverTest, ANewerRequestDetachesAHangingJobWhoseResultIsDiscarded) {
    releaseFirst = false;
    calls = 0;
    {
        HostNameResolver r("relay", &scriptedResolve);
        r.resolveNow();
        // The first job must have taken call number 0 before the second request, or the newer job
        // could be the one that hangs.
        ASSERT_TRUE(waitFor([] { return calls.load() == 1; }));
        EXPECT_TRUE(r.isResolving());
        r.resolveNow();
        // Becomes true while the first job still hangs, so only the newest job counts as
        // resolving.
        ASSERT_TRUE(waitFor([&] { return !r.isResolving(); }));
        EXPECT_EQ(r.addresses(), std::vector<InetAddress>({ip("198.18.0.2", 0)}));
        releaseFirst = true;
        // The hanging job's late answer must not replace the newer one.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(r.addresses(), std::vector<InetAddress>({ip("198.18.0.2", 0)}));
    }
    // And a resolver destroyed while its job runs is left safely behind.
    releaseFirst = false;
    calls = 0;
    {
        HostNameResolver gone("relay", &scriptedResolve);
        gone.resolveNow();
        ASSERT_TRUE(waitFor([] { return calls.load() == 1; }));
    }
    releaseFirst = true;
    // Gives the abandoned job time to finish after its resolver is gone, so a use of the destroyed
    // object would happen within this test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(HostNameResolverTest, AFailedResolutionGivesAnEmptyList) {
    releaseFirst = true;
    // Starting at 1 skips the hanging first call, so the job throws at once.
    calls = 1;
    HostNameResolver r("fails", &scriptedResolve);
    r.resolveNow();
    // The exception must end the resolving state too, or this wait would time out.
    ASSERT_TRUE(waitFor([&] { return !r.isResolving(); }));
    EXPECT_TRUE(r.addresses().empty());
}

}  // namespace
}  // namespace kv
