// A port's frame side and address bookkeeping, seen from its frame handler:
// what reaches the stack, what the stack sends, and the multicast groups
// derived from the assigned addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "core/Mutex.hpp"
#include "tests/netcon/PortPair.hpp"
#include "tests/netcon/RpcTestClient.hpp"
#include "netcon/UserSpacePort.hpp"

namespace kv {
namespace test {
namespace {

constexpr uint64_t PORT_MAC = 0x02aabbccdd01ULL;
constexpr uint64_t ASKER_MAC = 0x02aabbccdd02ULL;

struct Sent {
    uint64_t source, dest;
    unsigned etherType, vlan;
    std::vector<uint8_t> data;
};

struct Capture {
    Mutex lock;  // guards frames
    std::vector<Sent> frames;
    static void handler(void* arg, uint64_t, uint64_t source, uint64_t dest, unsigned etherType, unsigned vlan,
                        const void* data, unsigned len) {
        Capture* c = static_cast<Capture*>(arg);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        Mutex::Lock l(c->lock);
        c->frames.push_back({source, dest, etherType, vlan, std::vector<uint8_t>(p, p + len)});
    }
    // Frames of etherType sent within ms.
    std::vector<Sent> await(unsigned etherType, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<Sent> out;
        do {
            {
                Mutex::Lock l(lock);
                for (const Sent& s : frames)
                    if (s.etherType == etherType) out.push_back(s);
            }
            if (!out.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return out;
    }
};

// "Who has ip?" from ASKER_MAC at 10.0.0.9.
std::vector<uint8_t> arpRequest(const uint8_t ip[4]) {
    std::vector<uint8_t> a = {0, 1, 8, 0, 6, 4, 0, 1};
    for (int i = 0; i < 6; ++i) a.push_back(static_cast<uint8_t>(ASKER_MAC >> (40 - 8 * i)));
    a.insert(a.end(), {10, 0, 0, 9, 0, 0, 0, 0, 0, 0});
    a.insert(a.end(), ip, ip + 4);
    return a;
}

class NetconPortTest : public ::testing::Test {
protected:
    NetconPortTest() : tap_("", PORT_MAC, 2800, uniqueNetworkId(), &Capture::handler, &capture_) {}
    void ask(const uint8_t ip[4]) {
        const std::vector<uint8_t> req = arpRequest(ip);
        tap_.put(ASKER_MAC, 0xffffffffffffULL, 0x0806, req.data(), static_cast<unsigned>(req.size()));
    }
    Capture capture_;
    NetconEthernetTap tap_;
};

TEST_F(NetconPortTest, StackAnswersOnlyOnceEnabledWithAnIpv4Address) {
    const uint8_t ip[4] = {10, 0, 0, 5};
    ask(ip);  // no interface yet
    EXPECT_TRUE(tap_.assignAddress(InetAddress::fromString("fd00::5/64")));
    ask(ip);  // an IPv6 address makes no interface either
    EXPECT_TRUE(capture_.await(0x0806, 300).empty());

    EXPECT_TRUE(tap_.assignAddress(InetAddress::fromString("10.0.0.5/24")));
    EXPECT_TRUE(tap_.assignAddress(InetAddress::fromString("10.0.0.5/24")));
    EXPECT_EQ(tap_.ips().size(), 2u);
    // The interface announces itself; only answers to the asker count below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        Mutex::Lock l(capture_.lock);
        capture_.frames.clear();
    }
    tap_.setPortEnabled(false);
    ask(ip);
    EXPECT_TRUE(capture_.await(0x0806, 300).empty());

    tap_.setPortEnabled(true);
    ask(ip);
    const std::vector<Sent> replies = capture_.await(0x0806, 2000);
    ASSERT_EQ(replies.size(), 1u);
    const Sent& r = replies[0];
    EXPECT_EQ(r.source, PORT_MAC);
    EXPECT_EQ(r.dest, ASKER_MAC);
    EXPECT_EQ(r.vlan, 0u);
    // The Ethernet header is taken off: an ARP reply of 28 bytes is left.
    ASSERT_EQ(r.data.size(), 28u);
    EXPECT_EQ(r.data[7], 2);  // reply
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 14, r.data.begin() + 18), std::vector<uint8_t>(ip, ip + 4));
}

TEST_F(NetconPortTest, MulticastGroupsFollowTheAssignedAddresses) {
    const MulticastGroup v4(MacAddress(0xffffffffffffULL), 0x0a010203);
    const MulticastGroup v6(MacAddress(0x3333ff345678ULL), 0);
    const InetAddress a4 = InetAddress::fromString("10.1.2.3/24");
    const InetAddress a6 = InetAddress::fromString("fd00::1234:5678/64");
    tap_.assignAddress(a4);
    tap_.assignAddress(a6);
    const struct {
        const char* label;
        std::function<void()> change;
        std::vector<MulticastGroup> added, removed;
    } steps[] = {
        {"both assigned", [] {}, {v6, v4}, {}},
        {"nothing changed", [] {}, {}, {}},
        {"ipv4 unassigned", [&] { EXPECT_TRUE(tap_.unassignAddress(a4)); }, {}, {v4}},
        {"unassigned twice", [&] { EXPECT_FALSE(tap_.unassignAddress(a4)); }, {}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        step.change();
        std::vector<MulticastGroup> added, removed;
        tap_.collectMulticastChanges(added, removed);
        std::vector<MulticastGroup> wantAdded = step.added;
        std::sort(wantAdded.begin(), wantAdded.end());
        EXPECT_EQ(added, wantAdded);
        EXPECT_EQ(removed, step.removed);
    }
}

}  // namespace
}  // namespace test
}  // namespace kv

namespace kv {
namespace test {
namespace {

// Loads as many ports as fit and returns only if the first that does not
// fit fails with the reason and the others still serve; in a child process,
// since the copies' static TLS is not always given back in a process that
// ran out of it.
void fillToTheLimit() {
    std::vector<std::unique_ptr<NetconEthernetTap>> ports;
    std::string reason;
    for (int i = 0; i < 20 && reason.empty(); ++i) {
        try {
            ports.emplace_back(new NetconEthernetTap("", 0x020000000100ULL + i, 2800, uniqueNetworkId(),
                                                     &PortLink::forward, nullptr));
        } catch (const std::runtime_error& e) {
            reason = e.what();
        }
    }
    if (ports.size() < 2 || ports.size() >= 20) std::exit(2);
    RpcTestClient rpc(ports.front()->name());
    if (rpc.newSocket() < 0) std::exit(3);
    std::fprintf(stderr, "refused: %s\n", reason.c_str());
    std::exit(0);
}

TEST(NetconStackCopiesTest, PortsBeyondTheLoadersLimitFailWithAReasonAndTheOthersGoOn) {
    // The loader gives at most 15 extra namespaces (fewer when static TLS
    // runs out first); 20 ports are always more than fit.
    EXPECT_EXIT(fillToTheLimit(), ::testing::ExitedWithCode(0), "refused: unable to load the user-space stack");
}

}  // namespace
}  // namespace test
}  // namespace kv

namespace kv {
namespace test {
namespace {

// A frame handler that destroys its own port, as the host does when the
// engine drops the network while the port's thread is inside it. The lock
// stands for the host's ports lock, held around every other call.
struct SelfDestroying {
    Mutex lock;
    std::atomic<HostPort*> port{nullptr};
    static void handler(void* arg, uint64_t, uint64_t, uint64_t, unsigned, unsigned, const void*, unsigned) {
        SelfDestroying* s = static_cast<SelfDestroying*>(arg);
        {
            Mutex::Lock l(s->lock);
            delete s->port.exchange(nullptr);
        }
        s->calls.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int> calls{0};
};

TEST(NetconPortLifeTest, PortDestroyedFromItsOwnThreadStopsAndRemovesItsSocket) {
    SelfDestroying holder;
    HostPort* port = makeUserSpacePort("", PORT_MAC, 2800, uniqueNetworkId(), &SelfDestroying::handler, &holder);
    const std::string path = port->name();
    holder.port.store(port);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The interface announces itself with a frame, which ends the port.
    {
        Mutex::Lock l(holder.lock);
        port->assignAddress(InetAddress::fromString("10.0.0.7/24"));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::stat(path.c_str(), &st) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(holder.port.load(), nullptr);
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    // A retired port hands no more frames to its handler.
    EXPECT_EQ(holder.calls.load(std::memory_order_acquire), 1);
}

}  // namespace
}  // namespace test
}  // namespace kv
