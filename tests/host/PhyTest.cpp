/*
 * Runs the Phy socket loop against real loopback, Unix and socketpair descriptors, and checks what
 * its handler is told and what becomes of the descriptors. A Recorder acts as the handler: it
 * turns each callback into an Event on one list, then runs an optional action through which a test
 * closes sockets or throws in the middle of a pass. A typical test opens sockets, sends with plain
 * system calls, polls and reads the list. Listening and receiving addresses are mostly bound to
 * port 0 and the kernel's choice is read back, so the tests need no fixed port.
 */
#include "host/Phy.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/OpenDescriptors.hpp"

namespace kv {
namespace {

// Every callback appended in order; `action` runs after each is recorded and
// may drive the loop (close sockets, throw).
struct Event {
    Event(std::string w, PhySocket* s, PhySocket* o = nullptr) : what(std::move(w)), sock(s), other(o) {}
    std::string what;
    PhySocket* sock;
    PhySocket* other;  // the listener for accepts
    std::string data;
    // The meaning depends on the callback: success for "connect", a null user pointer for
    // "accept", readable for "fd". flagB is set by "fd" alone, for writable.
    bool flagA = false;
    bool flagB = false;
    unsigned port = 0;
};

struct Recorder {
    std::vector<Event> events;
    std::function<void(const Event&)> action;

    // The action gets this function's own copy, not the element in the list: an action that closes
    // a socket can bring a nested callback, whose append may move the whole vector. The event is
    // stored first, so it stays on the list even if the action throws.
    void record(Event e) {
        events.push_back(e);
        if (action) action(e);
    }
    // The port in host byte order, or 0 for a family without ports.
    static unsigned portOf(const struct sockaddr* a) {
        if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
        if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
        return 0;
    }
    void phyOnDatagram(PhySocket* s, void**, const struct sockaddr* from, void* data, unsigned long len) {
        Event e{"datagram", s};
        // Copied by length and not as a C string, since payloads may hold zero bytes.
        e.data.assign(static_cast<char*>(data), len);
        e.port = portOf(from);
        record(e);
    }
    void phyOnTcpConnect(PhySocket* s, void**, bool success) {
        Event e{"connect", s};
        e.flagA = success;
        record(e);
    }
    void phyOnTcpAccept(PhySocket* l, void**, PhySocket* s, void** uptr, const struct sockaddr* from) {
        Event e{"accept", s, l};
        e.port = portOf(from);
        // Notes whether the new connection's user pointer was still empty when the handler was
        // called.
        e.flagA = *uptr == nullptr;
        record(e);
    }
    void phyOnTcpClose(PhySocket* s, void**) { record(Event{"close", s}); }
    void phyOnTcpData(PhySocket* s, void**, void* data, unsigned long len) {
        Event e{"data", s};
        e.data.assign(static_cast<char*>(data), len);
        record(e);
    }
    void phyOnTcpWritable(PhySocket* s, void**) { record(Event{"writable", s}); }
    void phyOnFileDescriptorActivity(PhySocket* s, void**, bool readable, bool writable) {
        Event e{"fd", s};
        e.flagA = readable;
        e.flagB = writable;
        record(e);
    }
    void phyOnUnixAccept(PhySocket* l, void**, PhySocket* s, void**) { record(Event{"unixaccept", s, l}); }
    void phyOnUnixClose(PhySocket* s, void**) { record(Event{"unixclose", s}); }
    void phyOnUnixData(PhySocket* s, void**, void* data, unsigned long len) {
        Event e{"unixdata", s};
        e.data.assign(static_cast<char*>(data), len);
        record(e);
    }

    // Names are compared whole, so counting "data" leaves "datagram" and "unixdata" out.
    int count(const std::string& what) const {
        int n = 0;
        for (const Event& e : events) n += e.what == what;
        return n;
    }
    // Gives the first match, or null. The pointer leads into events, so it is good only until the
    // list is appended to or cleared.
    const Event* find(const std::string& what) const {
        for (const Event& e : events) {
            if (e.what == what) return &e;
        }
        return nullptr;
    }
};

using TestPhy = Phy<Recorder>;

// Port 0 asks the kernel for a free port; boundPort tells which one it gave.
sockaddr_in loopback4(unsigned port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
// Points at its argument. In sa(loopback4(0)) that is a temporary which lives until the end of the
// full expression, so the result may be passed straight to a call but not kept.
const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// Works for IPv4 and IPv6 alike, since the storage fits both; 0 means that the descriptor's
// address could not be read.
unsigned boundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return Recorder::portOf(reinterpret_cast<sockaddr*>(&ss));
}

// A failed query gives -1, which none of the expected option values equals.
int intOption(int fd, int level, int option) {
    int v = -1;
    socklen_t len = sizeof(v);
    if (::getsockopt(fd, level, option, &v, &len) != 0) return -1;
    return v;
}

// F_GETFD changes nothing and fails for a number that is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool hasIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The bind is the real test: a kernel may hand out IPv6 sockets while no interface carries
    // ::1.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// Polls in short slices until the condition holds; bounded in passes.
template <typename P>
bool pollUntil(TestPhy& phy, P condition, int passes = 300) {
    // The condition is tried before each pass, so one that already holds costs no poll. With 300
    // passes of 10 ms a quiet loop gives up after about 3 seconds.
    for (int i = 0; i < passes && !condition(); ++i) phy.poll(10);
    return condition();
}

// A TCP pair made through the loop: a listener, an outgoing connection and
// the accepted end, all established.
struct TcpPair {
    PhySocket* listener = nullptr;
    PhySocket* client = nullptr;
    PhySocket* server = nullptr;
};

// On failure the members not reached stay null, so callers assert on them. The recorder must hold
// no earlier "accept" or "connect", because find() returns the oldest one.
TcpPair makeTcpPair(TestPhy& phy, Recorder& rec) {
    TcpPair p;
    p.listener = phy.openTcpListener(sa(loopback4(0)), nullptr);
    if (!p.listener) return p;
    const unsigned port = boundPort(p.listener->descriptor);
    p.client = phy.connectTcp(sa(loopback4(port)), nullptr);
    if (!p.client) return p;
    // The two ends may be reported in either order and in different passes, so both are awaited.
    pollUntil(phy, [&] { return rec.find("accept") && rec.find("connect"); });
    if (const Event* e = rec.find("accept")) p.server = e->sock;
    return p;
}

TEST(PhyTest, UdpDeliversEveryQueuedDatagramInOnePass) {
    Recorder rec;
    TestPhy phy(&rec, false, true);
    PhySocket* a = phy.openUdp(sa(loopback4(0)), nullptr);
    PhySocket* b = phy.openUdp(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(a && b);
    const unsigned portA = boundPort(a->descriptor);
    const sockaddr_in toB = loopback4(boundPort(b->descriptor));
    // A payload of a single zero byte shows that lengths are kept and that such a datagram is not
    // taken for an empty one.
    const std::vector<std::string> payloads = {"one", std::string(1, '\0'), std::string(1400, 'x')};
    for (const std::string& p : payloads) {
        ASSERT_EQ(static_cast<long>(p.size()),
                  ::sendto(a->descriptor, p.data(), p.size(), 0, sa(toB), sizeof(toB)));
    }
    // One call on purpose, since the three datagrams must come out of a single pass; 2000 is just
    // the longest wait.
    phy.poll(2000);
    ASSERT_EQ(3, rec.count("datagram"));
    for (size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(b, rec.events[i].sock);
        EXPECT_EQ(payloads[i], rec.events[i].data);
        EXPECT_EQ(portA, rec.events[i].port);
    }
}

// Datagrams are taken in batches of UDP_BATCH: runs that end before, on and
// just past a batch's end are delivered whole and in order in one pass,
// with an empty datagram skipped, a callback that throws costing only its
// own datagram, and the largest UDP payload beside small ones intact.
TEST(PhyTest, UdpBatchesKeepEveryDatagramWholeAndInOrder) {
    constexpr unsigned B = TestPhy::UDP_BATCH;
    const struct {
        const char* label;
        unsigned count;
        unsigned empty;   // index of an empty datagram, or count
        unsigned throws;  // index whose callback throws, or count
        unsigned big;     // index of a 65507-byte datagram, or count
    } rows[] = {
        {"one", 1, 1, 1, 1},
        {"one short of a batch", B - 1, B - 2, 3, 0},
        {"a batch", B, B - 1, B - 2, 1},
        {"one past a batch", B + 1, B, B, B - 1},
        {"bad ones across a boundary", 2 * B + 1, B - 1, B, B + 1},
        {"several batches", 3 * B + 7, 2 * B, 2 * B + 1, 3 * B},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        Recorder rec;
        TestPhy phy(&rec, false, true);
        PhySocket* a = phy.openUdp(sa(loopback4(0)), nullptr);
        PhySocket* b = phy.openUdp(sa(loopback4(0)), nullptr);
        ASSERT_TRUE(a && b);
        const sockaddr_in toB = loopback4(boundPort(b->descriptor));
        std::vector<std::string> sent;
        for (unsigned i = 0; i < r.count; ++i) {
            std::string p = i == r.empty ? std::string() : "d" + std::to_string(i);
            // Letters differ by index, so a large payload that lands in the wrong place doesn't
            // compare equal.
            if (i == r.big) p.assign(65507, char('a' + i % 26));
            ASSERT_EQ(long(p.size()), ::sendto(a->descriptor, p.data(), p.size(), 0, sa(toB), sizeof(toB)));
            sent.push_back(p);
        }
        int seen = 0;
        rec.action = [&](const Event&) {
            // seen counts callbacks, and the empty datagram gets none, so the target moves down by
            // one when the empty one comes first. With the empty datagram at B - 1 and the throw
            // at B, callback number B - 1 is the one that handles datagram B.
            if (unsigned(seen++) == r.throws - (r.empty < r.throws ? 1 : 0)) throw std::runtime_error("bad one");
        };
        phy.poll(2000);
        std::vector<std::string> expected;
        // The datagram whose callback throws is still expected, since the recorder stores it
        // before the action runs.
        for (unsigned i = 0; i < r.count; ++i)
            if (i != r.empty) expected.push_back(sent[i]);
        std::vector<std::string> got;
        for (const Event& e : rec.events) got.push_back(e.data);
        ASSERT_EQ(expected.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(expected[i], got[i]) << "datagram " << i;
    }
}

// A quiet poll gives the pages a burst filled back to the kernel; a short
// wait keeps them; the largest datagram still arrives whole afterwards.
TEST(PhyTest, QuietPollReleasesTheReceivePagesAndTheyStillHoldTheLargestDatagram) {
    Recorder rec;
    TestPhy phy(&rec, false, true);
    PhySocket* a = phy.openUdp(sa(loopback4(0)), nullptr);
    PhySocket* b = phy.openUdp(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(a && b);
    const sockaddr_in toB = loopback4(boundPort(b->descriptor));
    const struct {
        const char* label;
        uint64_t quietMs;
        bool released;
    } rows[] = {
        {"short wait keeps the pages", TestPhy::QUIET_RELEASE_MS / 10, false},
        {"quiet wait releases them", TestPhy::QUIET_RELEASE_MS, true},
        {"after a release, again", TestPhy::QUIET_RELEASE_MS, true},
    };
    // The rows share one loop and run in order, so the last one shows that pages given back once
    // can be filled and released again.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        rec.events.clear();
        // Each row fills its datagrams with another letter ('s', 'q', 'a'), so bytes left over
        // from an earlier row would show.
        const std::string big(65507, r.label[0]);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(long(big.size()), ::sendto(a->descriptor, big.data(), big.size(), 0, sa(toB), sizeof(toB)));
        ASSERT_TRUE(pollUntil(phy, [&] { return rec.count("datagram") == 3; }));
        for (const Event& e : rec.events) EXPECT_EQ(big, e.data);
        const size_t before = phy.residentBufferBytes();
        // A lower bound with 8192 bytes of slack for each datagram: 3 * (65507 - 8192) = 171945.
        EXPECT_GE(before, 3 * (big.size() - 8192)) << "the datagrams filled no slot pages";
        // Nothing is on its way, so this poll sits out its whole wait, and the length of that wait
        // decides whether the pages go.
        phy.poll(r.quietMs);
        if (r.released) EXPECT_EQ(0u, phy.residentBufferBytes());
        else EXPECT_EQ(before, phy.residentBufferBytes());
    }
}

// A callback that closes its socket mid-batch gets no more of that batch.
TEST(PhyTest, UdpSocketClosedMidBatchGetsNoMoreDatagrams) {
    constexpr unsigned B = TestPhy::UDP_BATCH;
    // The close falls on the first datagram, mid-batch, on the last of a batch, on the first of
    // the next, and a little into it.
    for (unsigned closeAt : {0u, B / 2, B - 1, B, B + 3}) {
        SCOPED_TRACE(closeAt);
        Recorder rec;
        TestPhy phy(&rec, false, true);
        PhySocket* a = phy.openUdp(sa(loopback4(0)), nullptr);
        PhySocket* b = phy.openUdp(sa(loopback4(0)), nullptr);
        ASSERT_TRUE(a && b);
        const sockaddr_in toB = loopback4(boundPort(b->descriptor));
        for (unsigned i = 0; i < 2 * B; ++i) ::sendto(a->descriptor, "z", 1, 0, sa(toB), sizeof(toB));
        rec.action = [&](const Event& e) {
            // The current datagram is already counted here, hence the + 1: closeAt 0 closes during
            // the first callback and leaves a count of 1.
            if (e.sock == b && rec.count("datagram") == int(closeAt) + 1) phy.close(b, false);
        };
        phy.poll(2000);
        EXPECT_EQ(int(closeAt) + 1, rec.count("datagram"));
    }
}

// A socket with UDP_GRO on may read a run of datagrams the kernel joined
// (here sent as one segmented message) as one: each datagram still reaches
// the handler alone, at its own length and in order, and a close from the
// handler stops the rest of the run.
TEST(PhyTest, JoinedDatagramsAreHandedOverOneByOne) {
    const struct {
        const char* label;
        unsigned size, count, last;  // count datagrams of size, the last of last bytes
        int closeAfter;              // handler closes the socket after this many, or -1
    } rows[] = {
        {"equal pieces", 100, 6, 100, -1},
        {"a shorter last piece", 1444, 5, 1410, -1},
        {"one-byte last piece", 300, 3, 1, -1},
        {"closed mid-run", 200, 8, 200, 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        Recorder rec;
        TestPhy phy(&rec, false, false);
        PhySocket* a = phy.openUdp(sa(loopback4(0)), nullptr);
        PhySocket* b = phy.openUdp(sa(loopback4(0)), nullptr);
        ASSERT_TRUE(a && b);
        const int on = 1;
        // Set on the receiver after the open; a kernel that lacks the option skips the test.
        if (::setsockopt(b->descriptor, SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0) GTEST_SKIP() << "no UDP_GRO";
        std::string run;
        std::vector<std::string> expected;
        for (unsigned i = 0; i < r.count; ++i) {
            // Each piece repeats its own letter, so a cut at the wrong place shows in the
            // contents. The second row makes four pieces of 1444 bytes and one of 1410, 7186 bytes
            // in all.
            expected.emplace_back(i + 1 == r.count ? r.last : r.size, char('a' + i));
            run += expected.back();
        }
        sockaddr_in toB = loopback4(boundPort(b->descriptor));
        iovec part{&run[0], run.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_name = &toB;
        m.msg_namelen = sizeof(toB);
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        // UDP_SEGMENT makes the kernel cut the one message into datagrams of the given size, the
        // last taking what is left: 7186 bytes at 1444 leave 1410.
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = uint16_t(r.size);
        // Copied bytewise, since CMSG_DATA isn't promised to be aligned for the type.
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
        ASSERT_EQ(long(run.size()), ::sendmsg(a->descriptor, &m, 0));
        ::sendto(a->descriptor, "after", 5, 0, sa(toB), sizeof(toB));
        // A plain datagram behind the run has to arrive as it is, not cut or merged by the run's
        // piece size.
        expected.push_back("after");
        if (r.closeAfter >= 0) {
            rec.action = [&](const Event&) {
                if (rec.count("datagram") == r.closeAfter) phy.close(b, false);
            };
            // Neither the later pieces nor "after" may arrive once the handler has closed the
            // socket.
            expected.resize(size_t(r.closeAfter));
        }
        pollUntil(phy, [&] { return rec.count("datagram") >= int(expected.size()); }, 50);
        // The loop above stops as soon as enough have come; this extra pass gives surplus
        // datagrams a chance to show up before the sizes are compared.
        phy.poll(20);
        ASSERT_EQ(expected.size(), rec.events.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], rec.events[i].data) << "datagram " << i;
    }
}

TEST(PhyTest, UdpSocketOptionsFollowTheFlags) {
    for (bool noCheck : {false, true}) {
        SCOPED_TRACE(noCheck ? "no checksum" : "checksum");
        Recorder rec;
        TestPhy phy(&rec, false, noCheck);
        PhySocket* s = phy.openUdp(sa(loopback4(0)), &rec);
        ASSERT_TRUE(s);
        const int fd = s->descriptor;
        EXPECT_EQ(PhySocketKind::Udp, s->kind);
        EXPECT_EQ(&rec, s->uptr);
        EXPECT_EQ(noCheck ? 1 : 0, intOption(fd, SOL_SOCKET, SO_NO_CHECK));
        EXPECT_EQ(1, intOption(fd, SOL_SOCKET, SO_BROADCAST));
        EXPECT_EQ(0, intOption(fd, SOL_SOCKET, SO_REUSEADDR));
        // With path MTU discovery off, the kernel sends without the don't-fragment bit, so large
        // datagrams may be fragmented.
        EXPECT_EQ(IP_PMTUDISC_DONT, intOption(fd, IPPROTO_IP, IP_MTU_DISCOVER));
        // A lower bound, because Linux reports double the size asked for and caps it by a system
        // setting.
        EXPECT_GE(intOption(fd, SOL_SOCKET, SO_RCVBUF), 65536);
        EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(AF_INET, s->address.ss_family);
    }
}

TEST(PhyTest, Ipv6SocketsAreIpv6Only) {
    if (!hasIpv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
    Recorder rec;
    TestPhy phy(&rec, true, false);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    PhySocket* u = phy.openUdp(reinterpret_cast<sockaddr*>(&a), nullptr);
    PhySocket* l = phy.openTcpListener(reinterpret_cast<sockaddr*>(&a), nullptr);
    ASSERT_TRUE(u && l);
    // Without this option a socket bound to the IPv6 wildcard can take in IPv4 traffic as well,
    // and so clash with an IPv4 socket on the same port.
    EXPECT_EQ(1, intOption(u->descriptor, IPPROTO_IPV6, IPV6_V6ONLY));
    EXPECT_EQ(IP_PMTUDISC_DONT, intOption(u->descriptor, IPPROTO_IPV6, IPV6_MTU_DISCOVER));
    EXPECT_EQ(1, intOption(l->descriptor, IPPROTO_IPV6, IPV6_V6ONLY));
}

TEST(PhyTest, OpenFailsForUnusableAddresses) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    PhySocket* first = phy.openUdp(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(first);
    const sockaddr_in taken = loopback4(boundPort(first->descriptor));
    sockaddr_un unixAddress{};
    unixAddress.sun_family = AF_UNIX;
    // Counted after the first socket is open, so any growth comes from the failing calls below.
    const size_t before = testsupport::openDescriptorCount();
    // The address is in use, so this fails at the bind, when a descriptor already exists and has
    // to be closed again.
    EXPECT_EQ(nullptr, phy.openUdp(sa(taken), nullptr));
    EXPECT_EQ(nullptr, phy.openUdp(reinterpret_cast<sockaddr*>(&unixAddress), nullptr));
    EXPECT_EQ(nullptr, phy.openTcpListener(nullptr, nullptr));
    EXPECT_EQ(before, testsupport::openDescriptorCount()) << "a failed open leaked its descriptor";
    EXPECT_EQ(1u, phy.socketCount());
}

TEST(PhyTest, TcpConnectAcceptDataAndClose) {
    for (bool noDelay : {false, true}) {
        SCOPED_TRACE(noDelay ? "no delay" : "delay");
        Recorder rec;
        TestPhy phy(&rec, noDelay, false);
        TcpPair p = makeTcpPair(phy, rec);
        ASSERT_TRUE(p.listener && p.client && p.server);
        EXPECT_EQ(1, rec.count("connect"));
        EXPECT_TRUE(rec.find("connect")->flagA);
        EXPECT_EQ(p.client, rec.find("connect")->sock);
        EXPECT_EQ(PhySocketKind::TcpOutbound, p.client->kind);
        EXPECT_EQ(PhySocketKind::TcpInbound, p.server->kind);
        EXPECT_EQ(p.listener, rec.find("accept")->other);
        EXPECT_TRUE(rec.find("accept")->flagA) << "accepted socket must start with no user pointer";
        EXPECT_EQ(boundPort(p.client->descriptor), rec.find("accept")->port);
        for (PhySocket* s : {p.listener, p.client, p.server}) {
            // Turned into zero or non-zero before comparing, as the kernel need not report exactly
            // 1 for an option that is on.
            EXPECT_EQ(noDelay ? 1 : 0, intOption(s->descriptor, IPPROTO_TCP, TCP_NODELAY) != 0);
            EXPECT_TRUE(::fcntl(s->descriptor, F_GETFL) & O_NONBLOCK);
        }
        EXPECT_EQ(1, intOption(p.listener->descriptor, SOL_SOCKET, SO_REUSEADDR));

        ASSERT_EQ(5, ::send(p.client->descriptor, "hello", 5, 0));
        ASSERT_TRUE(pollUntil(phy, [&] { return rec.find("data"); }));
        EXPECT_EQ(p.server, rec.find("data")->sock);
        EXPECT_EQ("hello", rec.find("data")->data);

        phy.close(p.client, true);
        // The record can still be read after close(): it is marked Closed and stays until a pass
        // drops it. No poll runs before the next check either, so the client's close callback must
        // have come from within close().
        EXPECT_EQ(PhySocketKind::Closed, p.client->kind);
        ASSERT_EQ(1, rec.count("close"));
        EXPECT_EQ(p.client, rec.events.back().sock);
        // The server end learns of the close through end of stream, which takes a further pass.
        ASSERT_TRUE(pollUntil(phy, [&] { return rec.count("close") == 2; }));
        EXPECT_EQ(p.server, rec.events.back().sock);
        // Both ends are gone and the listener remains.
        EXPECT_EQ(1u, phy.socketCount()) << "closed records must be dropped by the pass";
    }
}

TEST(PhyTest, DataBeforeEndOfStreamIsDeliveredThenCloseNextPass) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    PhySocket* listener = phy.openTcpListener(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(listener);
    const sockaddr_in to = loopback4(boundPort(listener->descriptor));
    // A plain socket outside the loop, so the loop holds the listener and the server end and the
    // client raises no events of its own.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Succeeds before the loop accepts anything, because the kernel finishes the handshake for a
    // listening socket by itself.
    ASSERT_EQ(0, ::connect(client, sa(to), sizeof(to)));
    ASSERT_TRUE(pollUntil(phy, [&] { return rec.find("accept"); }));
    PhySocket* server = rec.find("accept")->sock;
    // Makes the server ready for writing and reading at once, so that the pass which finds the end
    // of stream is also tempted to report writable.
    phy.watchWritable(server, true);
    rec.events.clear();
    ASSERT_EQ(4, ::send(client, "last", 4, 0));
    ::close(client);

    phy.poll(2000);
    ASSERT_EQ(1, rec.count("data"));
    EXPECT_EQ("last", rec.find("data")->data);
    // Data and end of stream are both waiting by now, yet a pass reads the socket once: the first
    // brings "last", the second finds the end.
    EXPECT_EQ(0, rec.count("close"));
    phy.poll(2000);
    EXPECT_EQ(1, rec.count("close"));
    EXPECT_EQ("close", rec.events.back().what) << "a socket closed while reading gets no writable call";
}

TEST(PhyTest, WritableOnlyWhileWatched) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    TcpPair p = makeTcpPair(phy, rec);
    ASSERT_TRUE(p.server);
    rec.events.clear();
    phy.watchWritable(p.server, true);
    // An idle connection has room in its send buffer, so it counts as writable straight away.
    phy.poll(2000);
    ASSERT_EQ(1, rec.count("writable"));
    EXPECT_EQ(p.server, rec.find("writable")->sock);
    phy.watchWritable(p.server, false);
    rec.events.clear();
    // Nothing else is due, so without the wake the next poll would wait its full 2 seconds.
    phy.wake();
    phy.poll(2000);
    EXPECT_EQ(0, rec.count("writable"));
}

TEST(PhyTest, ConnectToClosedPortReportsFailure) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    // Bind then close to get a port nobody listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback4(0);
    ASSERT_EQ(0, ::bind(probe, sa(any), sizeof(any)));
    const unsigned port = boundPort(probe);
    ::close(probe);

    PhySocket* s = phy.connectTcp(sa(loopback4(port)), nullptr);
    // A refusal on loopback may come back from connect() at once or later through the loop. The
    // first gives null, no event and no record; the second gives a single failed "connect" and no
    // "close".
    if (s) {
        ASSERT_TRUE(pollUntil(phy, [&] { return rec.find("connect"); }));
        EXPECT_FALSE(rec.find("connect")->flagA);
        EXPECT_EQ(1, rec.count("connect"));
        EXPECT_EQ(0, rec.count("close"));
    } else {
        EXPECT_TRUE(rec.events.empty());
        EXPECT_EQ(0u, phy.socketCount());
    }
}

TEST(PhyTest, ClosingAConnectingSocketReportsFailedConnect) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    // Closed before any poll can see the handshake finish.
    PhySocket* listener = phy.openTcpListener(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(listener);
    PhySocket* s = phy.connectTcp(sa(loopback4(boundPort(listener->descriptor))), nullptr);
    ASSERT_TRUE(s);
    if (s->kind != PhySocketKind::TcpConnecting) GTEST_SKIP() << "connect completed at once";
    // A socket that never connected reports its end as a failed "connect", and does so before
    // close() returns.
    phy.close(s, true);
    ASSERT_EQ(1, rec.count("connect"));
    EXPECT_FALSE(rec.find("connect")->flagA);
}

TEST(PhyTest, WakeFromAnotherThreadEndsUnlimitedPoll) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    // A timeout of 0 means no limit here, so the wake is what ends this poll.
    auto blocked = std::async(std::launch::async, [&] { phy.poll(0); });
    // Give the poll a moment to enter select(); the wake works either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread([&] { phy.wake(); }).join();
    const bool returned = blocked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A second try, so that a failed test doesn't hang in the wait below.
    if (!returned) phy.wake();
    EXPECT_TRUE(returned);
    blocked.wait();
}

TEST(PhyTest, WakeUpsAreDrainedSixteenAtATime) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    // 20 wakes at 16 a pass leave 4 for the second pass and none for the third.
    for (int i = 0; i < 20; ++i) phy.wake();
    // 20 bytes: two passes drain them, the third has nothing and waits.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        auto f = std::async(std::launch::async, [&] { phy.poll(0); });
        const bool returned = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!returned) phy.wake();
        ASSERT_TRUE(returned);
    }
    auto third = std::async(std::launch::async, [&] { phy.poll(0); });
    // Here the timeout is the wanted result: a poll that came back would mean wake bytes were left
    // over.
    EXPECT_EQ(std::future_status::timeout, third.wait_for(std::chrono::milliseconds(200)))
        << "pipe not drained";
    // Ends the third poll, which would otherwise keep its thread inside phy with no limit.
    phy.wake();
    third.wait();
}

TEST(PhyTest, SocketMayCloseItselfInsideItsCallback) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    TcpPair p = makeTcpPair(phy, rec);
    ASSERT_TRUE(p.server);
    rec.events.clear();
    // On data the server closes itself, and closes again inside the close call.
    rec.action = [&](const Event& e) {
        // The calls nest: the data callback closes the socket, that close reports "close", and the
        // handler closes it again. The innermost call has to do nothing, or there would be more
        // than the two events expected below.
        if (e.what == "data" || e.what == "close") phy.close(e.sock, true);
    };
    const unsigned before = phy.socketCount();
    ASSERT_EQ(3, ::send(p.client->descriptor, "bye", 3, 0));
    ASSERT_TRUE(pollUntil(phy, [&] { return rec.find("data"); }));
    ASSERT_EQ(2u, rec.events.size());
    EXPECT_EQ("close", rec.events[1].what);
    EXPECT_EQ(p.server, rec.events[1].sock);
    // The record is dropped at the end of the same pass, not at the moment of closing.
    EXPECT_EQ(before - 1, phy.socketCount());
    rec.action = nullptr;
    // The client sees the end of stream as an ordinary close.
    ASSERT_TRUE(pollUntil(phy, [&] { return rec.count("close") == 2; }));
    EXPECT_EQ(p.client, rec.events.back().sock);
}

TEST(PhyTest, ConnectionAcceptedOnAReusedDescriptorSurvivesThePass) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    TcpPair p = makeTcpPair(phy, rec);
    ASSERT_TRUE(p.server);
    // A second listener after the server end in the list, with a client
    // waiting, so in one pass the server end closes and then the accept may
    // get its descriptor number, still marked readable from select().
    PhySocket* second = phy.openTcpListener(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(second);
    const sockaddr_in to = loopback4(boundPort(second->descriptor));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(client, sa(to), sizeof(to)));
    rec.events.clear();
    // Kept aside because the pass that closes the server end also drops its record.
    const int freed = p.server->descriptor;
    rec.action = [&](const Event& e) {
        if (e.what == "data") phy.close(e.sock, false);
    };
    ASSERT_EQ(1, ::send(p.client->descriptor, "q", 1, 0));
    ASSERT_TRUE(pollUntil(phy, [&] { return rec.find("accept"); }));
    PhySocket* fresh = rec.find("accept")->sock;
    // The kernel hands out the lowest free number, which should be the one just closed.
    EXPECT_EQ(freed, fresh->descriptor) << "descriptor not reused; the test proves less";
    // One more pass gives a wrongly reported close time to appear before the events are searched.
    phy.poll(50);
    for (const Event& e : rec.events) {
        EXPECT_FALSE(e.what == "close" && e.sock == fresh) << "fresh connection closed by stale readiness";
    }
    ASSERT_EQ(2, ::send(client, "ok", 2, 0));
    // The count includes the "q" from before, so the second "data" is the "ok" sent to the fresh
    // connection.
    ASSERT_TRUE(pollUntil(phy, [&] { return rec.count("data") == 2; }));
    EXPECT_EQ(fresh, rec.events.back().sock);
    ::close(client);
}

TEST(PhyTest, CallbackMayCloseAnotherReadySocket) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    PhySocket* a = phy.openUdp(sa(loopback4(0)), nullptr);
    PhySocket* b = phy.openUdp(sa(loopback4(0)), nullptr);
    PhySocket* sender = phy.openUdp(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(a && b && sender);
    for (PhySocket* to : {a, b}) {
        const sockaddr_in addr = loopback4(boundPort(to->descriptor));
        // Two datagrams for each socket, so whichever survives gets both of its own and the closed
        // one gets none.
        for (int i = 0; i < 2; ++i) ::sendto(sender->descriptor, "x", 1, 0, sa(addr), sizeof(addr));
    }
    // Both are ready in this pass; whichever is served first closes the other.
    rec.action = [&](const Event& e) {
        // Runs for both datagrams of the survivor, so the other socket is closed twice within one
        // pass, and the second close must have no effect.
        if (e.what == "datagram") phy.close(e.sock == a ? b : a, false);
    };
    phy.poll(2000);
    ASSERT_EQ(2, rec.count("datagram"));
    EXPECT_EQ(rec.events[0].sock, rec.events[1].sock);
    // Three were opened and the pass dropped the closed one.
    EXPECT_EQ(2u, phy.socketCount());
}

TEST(PhyTest, ExceptionFromCallbackIsDroppedAndPassGoesOn) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    PhySocket* a = phy.openUdp(sa(loopback4(0)), nullptr);
    PhySocket* b = phy.openUdp(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(a && b);
    for (PhySocket* to : {a, b}) {
        const sockaddr_in addr = loopback4(boundPort(to->descriptor));
        // Three for each socket, a sending to itself as well. All 6 must arrive in one pass
        // although every callback throws, so a throw may end neither the socket's turn nor the
        // pass.
        for (int i = 0; i < 3; ++i) ::sendto(a->descriptor, "y", 1, 0, sa(addr), sizeof(addr));
    }
    rec.action = [](const Event&) { throw std::runtime_error("handler failure"); };
    EXPECT_NO_THROW(phy.poll(2000));
    EXPECT_EQ(6, rec.count("datagram"));
}

TEST(PhyTest, AdoptedDescriptorIsWatchedButNeverClosed) {
    Recorder rec;
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    {
        TestPhy phy(&rec, false, false);
        PhySocket* s = phy.adopt(pair[0], &rec);
        ASSERT_TRUE(s);
        EXPECT_EQ(PhySocketKind::Adopted, s->kind);
        EXPECT_FALSE(::fcntl(pair[0], F_GETFL) & O_NONBLOCK) << "blocking mode must be left alone";

        // The loop reports an adopted descriptor but doesn't read from it, so this byte stays
        // unread for the rest of the test.
        ASSERT_EQ(1, ::write(pair[1], "z", 1));
        phy.poll(2000);
        ASSERT_EQ(1, rec.count("fd"));
        EXPECT_TRUE(rec.events[0].flagA);
        EXPECT_FALSE(rec.events[0].flagB);

        // Readable interest off, writable on: only the writable flag is reported.
        phy.watchReadable(s, false);
        phy.watchWritable(s, true);
        phy.poll(2000);
        ASSERT_EQ(2, rec.count("fd"));
        // The byte is still waiting, so the flag is false because the interest is off and not for
        // lack of data.
        EXPECT_FALSE(rec.events[1].flagA);
        EXPECT_TRUE(rec.events[1].flagB);

        phy.close(s, true);
        EXPECT_TRUE(isOpen(pair[0]));
        EXPECT_EQ(2u, rec.events.size()) << "closing an adopted record calls no handler";

        // The destructor leaves a still-watched adopted descriptor open too.
        ASSERT_TRUE(phy.adopt(pair[0], nullptr));
    }
    // Checked after the loop's scope has ended, with the second record still registered at that
    // time.
    EXPECT_TRUE(isOpen(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);
}

class PhyUnixTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the
        // X's.
        char tmpl[] = "/tmp/kvphy-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/rpc";
    }
    // The file goes first because rmdir fails on a directory that isn't empty. A file already gone
    // makes unlink fail, which is ignored.
    void TearDown() override {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    static bool exists(const std::string& p) {
        struct stat st;
        // lstat doesn't follow links, so a link that leads nowhere still counts as existing.
        return ::lstat(p.c_str(), &st) == 0;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(PhyUnixTest, ListenerAcceptsReadsClosesAndRemovesItsFile) {
    // Leaves an ordinary file where the socket is to be made; a plain bind would fail there with
    // the address in use.
    FILE* stale = std::fopen(path_.c_str(), "w");
    ASSERT_TRUE(stale);
    std::fclose(stale);

    Recorder rec;
    TestPhy phy(&rec, false, false);
    PhySocket* listener = phy.openUnixListener(path_.c_str(), nullptr);
    ASSERT_TRUE(listener) << "an existing file at the path must be replaced";
    struct stat st;
    ASSERT_EQ(0, ::stat(path_.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof(to.sun_path), "%s", path_.c_str());
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    ASSERT_TRUE(pollUntil(phy, [&] { return rec.find("unixaccept"); }));
    PhySocket* conn = rec.find("unixaccept")->sock;
    EXPECT_EQ(listener, rec.find("unixaccept")->other);
    EXPECT_EQ(PhySocketKind::UnixInbound, conn->kind);
    EXPECT_TRUE(::fcntl(conn->descriptor, F_GETFL) & O_NONBLOCK);

    ASSERT_EQ(3, ::write(client, "rpc", 3));
    ASSERT_TRUE(pollUntil(phy, [&] { return rec.find("unixdata"); }));
    EXPECT_EQ("rpc", rec.find("unixdata")->data);
    ::close(client);
    ASSERT_TRUE(pollUntil(phy, [&] { return rec.find("unixclose"); }));
    EXPECT_EQ(conn, rec.find("unixclose")->sock);

    phy.close(listener, true);
    // Closing the listener also removes its file, which the loop created.
    EXPECT_FALSE(exists(path_));
}

TEST_F(PhyUnixTest, PathLengthLimit) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    const std::string prefix = dir_ + "/";
    struct Row {
        size_t length;
        bool opens;
    } rows[] = {{107, true}, {108, false}, {200, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        // Pads the name so that the whole path has the wanted length: the prefix is 18 characters,
        // so 107 takes 89 more.
        const std::string p = prefix + std::string(row.length - prefix.size(), 'u');
        PhySocket* s = phy.openUnixListener(p.c_str(), nullptr);
        EXPECT_EQ(row.opens, s != nullptr);
        // Also called with null for the refused rows. After it no file may be left, whether the
        // listener was opened or not.
        phy.close(s, false);
        EXPECT_FALSE(exists(p));
    }
}

TEST(PhyTest, SocketLimitRefusesNewSocketsAndAcceptedConnections) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    PhySocket* listener = phy.openTcpListener(sa(loopback4(0)), nullptr);
    ASSERT_TRUE(listener);
    const sockaddr_in to = loopback4(boundPort(listener->descriptor));
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    std::vector<PhySocket*> filler;
    while (phy.socketCount() < TestPhy::SOCKET_LIMIT) {
        // The same descriptor is adopted again and again: each call takes up a record but no new
        // descriptor, so the test reaches the loop's own limit and not the system's.
        PhySocket* s = phy.adopt(pair[0], nullptr);
        ASSERT_TRUE(s) << "refused below the limit at " << phy.socketCount();
        filler.push_back(s);
    }
    phy.watchReadable(filler.back(), true);

    char tmpl[] = "/tmp/kvphy-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string unixPath = std::string(tmpl) + "/l";
    const size_t before = testsupport::openDescriptorCount();
    EXPECT_EQ(nullptr, phy.openUdp(sa(loopback4(0)), nullptr));
    EXPECT_EQ(nullptr, phy.openTcpListener(sa(loopback4(0)), nullptr));
    EXPECT_EQ(nullptr, phy.connectTcp(sa(to), nullptr));
    EXPECT_EQ(nullptr, phy.openUnixListener(unixPath.c_str(), nullptr));
    EXPECT_EQ(nullptr, phy.adopt(pair[1], nullptr));
    // Refused opens must leave no descriptor behind.
    EXPECT_EQ(before, testsupport::openDescriptorCount());

    // An accepted connection is closed at once: the client sees end of stream.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Goes through although the loop is full, since the kernel completes the connection before the
    // loop accepts it.
    ASSERT_EQ(0, ::connect(client, sa(to), sizeof(to)));
    phy.poll(2000);
    EXPECT_EQ(0, rec.count("accept"));
    // Bounds the receive below, so a connection that was left open fails the test after 2 seconds
    // and doesn't hang it.
    timeval tv{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    EXPECT_EQ(0, ::recv(client, &c, 1, 0));
    ::close(client);

    // A closed record still counts until a pass drops it.
    phy.close(filler.front(), false);
    EXPECT_EQ(nullptr, phy.openUdp(sa(loopback4(0)), nullptr));
    // Makes the next poll run a pass at once, and it is the pass that drops the closed record.
    phy.wake();
    phy.poll(2000);
    EXPECT_EQ(TestPhy::SOCKET_LIMIT - 1, phy.socketCount());
    EXPECT_NE(nullptr, phy.openUdp(sa(loopback4(0)), nullptr));

    ::rmdir(tmpl);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(PhyTest, DescriptorsOutsideTheInterestSetsAreRefused) {
    Recorder rec;
    TestPhy phy(&rec, false, false);
    // An fd_set covers 0 to FD_SETSIZE - 1, and using a number outside it would touch memory
    // beyond the set. The numbers needn't be open, because the refusal goes by value.
    for (int fd : {-1, FD_SETSIZE, FD_SETSIZE + 500}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(nullptr, phy.adopt(fd, nullptr));
    }
    EXPECT_EQ(0u, phy.socketCount());
}

TEST(PhyTest, DestructorClosesConnectionsWithHandlerCalls) {
    Recorder rec;
    // Declared outside the block with the recorder, because the handler calls come from the
    // destructor and are examined after the loop is gone. These pointers are then compared but not
    // followed.
    PhySocket* client = nullptr;
    PhySocket* server = nullptr;
    std::vector<PhySocket*> reconnects;
    {
        TestPhy phy(&rec, false, false);
        TcpPair p = makeTcpPair(phy, rec);
        ASSERT_TRUE(p.server);
        client = p.client;
        server = p.server;
        rec.events.clear();
        // A handler that reconnects on close must not keep the destructor going.
        const sockaddr_in to = loopback4(boundPort(p.listener->descriptor));
        // Captures the address by value because it is destroyed before phy, and the action runs
        // within phy's destructor. What it takes by reference is still there: reconnects outlives
        // the block, and phy is the object being destroyed.
        rec.action = [&phy, to, &reconnects](const Event& e) {
            if (e.what == "close") reconnects.push_back(phy.connectTcp(sa(to), nullptr));
        };
    }
    // Both closes tried to reconnect and both were refused with null, so no new connection was
    // left for the destructor to close.
    EXPECT_EQ(std::vector<PhySocket*>(2, nullptr), reconnects);
    ASSERT_EQ(2, rec.count("close"));
    // The order in which the two ends are closed is left open.
    EXPECT_TRUE((rec.events[0].sock == client && rec.events[1].sock == server) ||
                (rec.events[0].sock == server && rec.events[1].sock == client));
}

// Owners may name the handler type or a pointer to it.
static_assert(std::is_same<Phy<Recorder*>::Handler, Phy<Recorder>::Handler>::value, "");

}  // namespace
}  // namespace kv
