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

// One's-complement sum over bytes, folded (IPv4, ICMP, TCP and UDP checksums).
uint16_t internetChecksum(const std::vector<uint8_t>& bytes, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (uint32_t(bytes[i]) << 8) | bytes[i + 1];
    if (bytes.size() & 1) sum += uint32_t(bytes.back()) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 packet from source to dest carrying a transport segment whose
// checksum (at checksumAt, 0xffff for none) is filled in, with the pseudo
// header for TCP and UDP.
std::vector<uint8_t> ipv4Packet(const uint8_t source[4], const uint8_t dest[4], uint8_t protocol,
                                std::vector<uint8_t> segment, size_t checksumAt) {
    if (checksumAt != 0xffff) {
        uint32_t pseudo = 0;
        if (protocol != 1) {
            pseudo = ((uint32_t(source[0]) << 8) | source[1]) + ((uint32_t(source[2]) << 8) | source[3]) +
                     ((uint32_t(dest[0]) << 8) | dest[1]) + ((uint32_t(dest[2]) << 8) | dest[3]) + protocol +
                     static_cast<uint32_t>(segment.size());
        }
        const uint16_t c = internetChecksum(segment, pseudo);
        segment[checksumAt] = static_cast<uint8_t>(c >> 8);
        segment[checksumAt + 1] = static_cast<uint8_t>(c);
    }
    const size_t total = 20 + segment.size();
    std::vector<uint8_t> ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34, 0x40, 0, 64, protocol, 0, 0};
    ip.insert(ip.end(), source, source + 4);
    ip.insert(ip.end(), dest, dest + 4);
    const uint16_t c = internetChecksum(ip);
    ip[10] = static_cast<uint8_t>(c >> 8);
    ip[11] = static_cast<uint8_t>(c);
    ip.insert(ip.end(), segment.begin(), segment.end());
    return ip;
}

std::vector<uint8_t> echoRequest(const uint8_t source[4], const uint8_t dest[4]) {
    return ipv4Packet(source, dest, 1, {8, 0, 0, 0, 0x42, 0x42, 0, 1, 'p', 'i', 'n', 'g'}, 2);
}
std::vector<uint8_t> tcpSyn(const uint8_t source[4], const uint8_t dest[4], uint16_t port) {
    return ipv4Packet(source, dest, 6,
                      {0x9c, 0x40, uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff,
                       0xff, 0, 0, 0, 0},
                      16);
}
std::vector<uint8_t> udpDatagram(const uint8_t source[4], const uint8_t dest[4], uint16_t port) {
    return ipv4Packet(source, dest, 17, {0x9c, 0x41, uint8_t(port >> 8), uint8_t(port), 0, 12, 0, 0, 'd', 'a', 't', 'a'},
                      6);
}

// Frames a member could send with the port's own, a loopback or a zero
// source. The stack would answer each to itself through a loopback path
// that needs a thread the port never runs: the process aborted on the
// first one. Then an ordinary echo must still be answered.
TEST_F(NetconPortTest, FramesFromItsOwnLoopbackOrZeroSourceNeverReachTheStack) {
    const uint8_t own[4] = {10, 0, 0, 5}, loopback[4] = {127, 0, 0, 1}, zero[4] = {0, 0, 0, 0};
    const uint8_t asker[4] = {10, 0, 0, 9};
    ASSERT_TRUE(tap_.assignAddress(InetAddress::fromString("10.0.0.5/24")));
    RpcTestClient rpc(tap_.name());
    ASSERT_GE(rpc.listenOn("10.0.0.5", 7401), 0);  // a SYN to it would be answered too
    const struct {
        const char* label;
        std::vector<uint8_t> packet;
    } rows[] = {
        {"echo from own", echoRequest(own, own)},
        {"echo from loopback", echoRequest(loopback, own)},
        {"echo from zero", echoRequest(zero, own)},
        {"syn to a listener from own", tcpSyn(own, own, 7401)},
        {"syn to a closed port from own", tcpSyn(own, own, 7402)},
        {"syn from loopback", tcpSyn(loopback, own, 7401)},
        {"syn from zero", tcpSyn(zero, own, 7402)},
        {"udp to a closed port from own", udpDatagram(own, own, 9)},
        {"udp from loopback", udpDatagram(loopback, own, 9)},
        {"udp from 0.1.2.3", udpDatagram(std::vector<uint8_t>{0, 1, 2, 3}.data(), own, 9)},
    };
    ask(own);  // the asker's address is known from here on
    ASSERT_FALSE(capture_.await(0x0806, 2000).empty());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        tap_.put(ASKER_MAC, PORT_MAC, 0x0800, row.packet.data(), static_cast<unsigned>(row.packet.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        Mutex::Lock l(capture_.lock);
        capture_.frames.clear();
    }
    const std::vector<uint8_t> echo = echoRequest(asker, own);
    tap_.put(ASKER_MAC, PORT_MAC, 0x0800, echo.data(), static_cast<unsigned>(echo.size()));
    const std::vector<Sent> replies = capture_.await(0x0800, 2000);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].dest, ASKER_MAC);
    ASSERT_GE(replies[0].data.size(), 21u);
    EXPECT_EQ(replies[0].data[20], 0);  // echo reply
    EXPECT_EQ(std::vector<uint8_t>(replies[0].data.begin() + 16, replies[0].data.begin() + 20),
              std::vector<uint8_t>(asker, asker + 4));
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
