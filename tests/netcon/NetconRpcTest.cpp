// The port's side of the application RPC, driven byte for byte: replies and
// their errno, descriptor passing, framing of short and merged messages, the
// idle-connection check, and who may use the socket at all.
#include <gtest/gtest.h>

#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <memory>
#include <thread>

#include "netcon/NetconTrace.hpp"
#include "netcon/client/kvnc_client.h"
#include "netcon/RpcAccess.hpp"
#include "netcon/RpcClientBudget.hpp"
#include "tests/netcon/PortPair.hpp"
#include "tests/netcon/RpcTestClient.hpp"
#include "tests/support/OpenDescriptors.hpp"

namespace kv {
namespace test {
namespace {

// Raw RPC messages are written to a port's Unix socket and the replies compared with the exact
// value and errno expected. Most tests open an RpcTestClient on one port of a connected pair; a
// request goes out with send, and the answer comes back through passedDescriptor for a new socket
// or retval for the rest. Replies carry no visible link to their request here, so they must be
// read in the order the requests were sent. The access tests build a single port instead, and look
// at its socket file, at clients under other user ids, and at what may already occupy the path.
class NetconRpcTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every TEST_F starts with two fresh ports
    // and no bindings or connections left from another test.
    PortPair pair_;
};

TEST_F(NetconRpcTest, SocketPassesADescriptorThatTheFirstMapNames) {
    RpcTestClient rpc(pair_.a().name());
    ASSERT_TRUE(rpc.ok());
    ASSERT_TRUE(rpc.send(rpc.socketMsg()));
    const int fd = rpc.passedDescriptor();
    ASSERT_GE(fd, 0);
    // No reply is read after either RPC_MAP, so the first retval in the loop below must already be
    // the answer to the first RPC_MAP_REQ.
    rpc.send(rpc.fdMsg(RPC_MAP, fd));
    rpc.send(rpc.fdMsg(RPC_MAP, fd + 1000));  // no longer owed: ignored
    // The value answers whether the descriptor is mapped: 1 for the one just confirmed, 0 for an
    // unknown or negative number. In both cases errno stays 0, so "not mapped" is an answer and
    // not a failure.
    const struct {
        int32_t asked;
        int32_t answer;
    } rows[] = {{fd, 1}, {fd + 1000, 0}, {-1, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.asked);
        rpc.send(rpc.fdMsg(RPC_MAP_REQ, row.asked));
        const Retval r = rpc.retval();
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.value, row.answer);
        EXPECT_EQ(r.err, 0);
    }
    ::close(fd);
}

TEST_F(NetconRpcTest, FailuresAnswerWithTheirErrno) {
    const std::string ipB = pair_.ipB();
    // Each row returns the reply to its last request. All rows share one pair of ports, so those
    // that bind, listen or connect use port numbers of their own, 7201 to 7206; reusing one could
    // let an earlier row's leftovers decide the result.
    const struct {
        const char* label;
        std::function<Retval(RpcTestClient&)> run;
        int32_t err;
    } rows[] = {
        {"second bind of one socket",
         [&](RpcTestClient& rpc) {
             const int fd = rpc.newSocket();
             rpc.send(rpc.addrMsg(RPC_BIND, fd, ipB.c_str(), 7201));
             // The first bind's reply has to be consumed here, or the final retval would return it
             // instead of the answer to the second bind.
             rpc.retval();
             rpc.send(rpc.addrMsg(RPC_BIND, fd, ipB.c_str(), 7202));
             return rpc.retval();
         },
         EINVAL},
        {"bind to a port another socket holds",
         [&](RpcTestClient& rpc) {
             // Both sockets come from the same client and ask for the same address and port, so
             // the conflict is between two sockets of one application.
             const int first = rpc.newSocket();
             rpc.send(rpc.addrMsg(RPC_BIND, first, ipB.c_str(), 7203));
             rpc.retval();
             const int second = rpc.newSocket();
             rpc.send(rpc.addrMsg(RPC_BIND, second, ipB.c_str(), 7203));
             return rpc.retval();
         },
         EADDRINUSE},
        {"listen on a descriptor the port does not know",
         [&](RpcTestClient& rpc) {
             // The port never handed out 4242, so there is no socket behind it to listen on.
             rpc.send(rpc.listenMsg(4242, 5));
             return rpc.retval();
         },
         EBADF},
        {"connect before any socket",
         [&](RpcTestClient& rpc) {
             rpc.send(rpc.addrMsg(RPC_CONNECT, 3, ipB.c_str(), 7204));
             return rpc.retval();
         },
         EBADF},
        {"connect to a port nobody listens on",
         [&](RpcTestClient& rpc) {
             Retval r;
             // The reply is wanted here, not the descriptor, so connectTo's own result is dropped
             // and the answer is taken through the pointer.
             rpc.connectTo(ipB.c_str(), 7205, &r);
             return r;
         },
         ECONNREFUSED},
        {"connect on a listening socket",
         [&](RpcTestClient& rpc) {
             rpc.listenOn(ipB.c_str(), 7206);
             rpc.send(rpc.addrMsg(RPC_CONNECT, 0, ipB.c_str(), 7206));
             return rpc.retval();
         },
         EISCONN},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Bind and listen rows act on B, connect rows from A.
        const bool onA = std::string(row.label).find("connect to") == 0;
        // Just a label that begins with "connect to" selects A. "connect before any socket" and
        // "connect on a listening socket" therefore run on B, and rewording a label can move its
        // row to the other port.
        RpcTestClient rpc(onA ? pair_.a().name() : pair_.b().name());
        ASSERT_TRUE(rpc.ok());
        const Retval r = row.run(rpc);
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.value, -1);
        EXPECT_EQ(r.err, row.err);
    }
}

TEST_F(NetconRpcTest, ListenerClosedByItsApplicationRefusesLaterConnections) {
    RpcTestClient listenRpc(pair_.b().name()), connectRpc(pair_.a().name());
    const int listener = listenRpc.listenOn(pair_.ipB().c_str(), 7301);
    ASSERT_GE(listener, 0);
    ::close(listener);  // the RPC connection stays open
    // The port notices the close in its own time, so the test polls for up to five seconds.
    // Connecting at once could still reach the old listener. If the deadline passes, the count
    // check after the loop fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pair_.b().connectionCount() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pair_.b().connectionCount(), 0u);
    Retval r;
    EXPECT_LT(connectRpc.connectTo(pair_.ipB().c_str(), 7301, &r), 0);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, ECONNREFUSED);
}

// Reads until n bytes or end of stream (within 5 s); what was read.
std::string readUpTo(int fd, size_t n) {
    std::string got;
    char buffer[256];
    for (int i = 0; i < 50 && got.size() < n; ++i) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        const ssize_t r = ::read(fd, buffer, std::min(sizeof(buffer), n - got.size()));
        if (r <= 0) break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

bool endsWithin(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, ms) == 1 && ::read(fd, &b, 1) == 0;
}

// A program connecting to its own network address (or 127.0.0.1, or
// 0.0.0.0) reaches its own listener as on a kernel: bytes both ways,
// half-close, end of stream. The stack used to send the SYN to itself
// through a path that aborted the process.
TEST_F(NetconRpcTest, ConnectionToThisHostReachesItsOwnListener) {
    RpcTestClient listenRpc(pair_.b().name());
    const int listener = listenRpc.listenOn(pair_.ipB().c_str(), 7501);
    ASSERT_GE(listener, 0);
    for (const std::string& to : {pair_.ipB(), std::string("127.0.0.1"), std::string("127.3.4.5"), std::string("0.0.0.0")}) {
        SCOPED_TRACE(to);
        RpcTestClient rpc(pair_.b().name());
        std::vector<uint8_t> early = {'e', 'a', 'r', 'l', 'y'};
        const int fd = rpc.newSocket();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, early.data(), early.size()), 5);  // before the connect
        rpc.send(rpc.addrMsg(RPC_CONNECT, fd, to.c_str(), 7501));
        const Retval r = rpc.retval();
        ASSERT_TRUE(r.got);
        ASSERT_EQ(r.value, 0) << r.err;
        const int server = listenRpc.acceptOn(listener);
        ASSERT_GE(server, 0);
        EXPECT_EQ(readUpTo(server, 5), "early");
        ASSERT_EQ(::write(fd, "ping", 4), 4);
        EXPECT_EQ(readUpTo(server, 4), "ping");
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        EXPECT_TRUE(endsWithin(server, 2000));
        ASSERT_EQ(::write(server, "pong", 4), 4);  // the other way goes on
        EXPECT_EQ(readUpTo(fd, 4), "pong");
        ::close(server);
        EXPECT_TRUE(endsWithin(fd, 2000));
        ::close(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pair_.b().connectionCount() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pair_.b().connectionCount(), 1u);  // the listener alone

    // Nobody listening: refused at once, as a kernel does.
    for (const std::string& to : {pair_.ipB(), std::string("127.0.0.1")}) {
        SCOPED_TRACE(to);
        RpcTestClient rpc(pair_.b().name());
        Retval r;
        EXPECT_LT(rpc.connectTo(to.c_str(), 7502, &r, 3000), 0);
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.err, ECONNREFUSED);
    }
    ::close(listener);
}

// Descriptor numbers name nothing outside one process: a server that
// forks per connection (or several pre-forked workers on one listener)
// maps a new connection under a number an older, live one already has. The
// port used to write its signal byte into the older stream to see whether
// it was alive, and the application read a 'z' nobody sent.
TEST_F(NetconRpcTest, TwoLiveConnectionsMappedUnderOneNumberBothKeepTheirStreams) {
    RpcTestClient listenRpc(pair_.b().name()), rpc1(pair_.a().name()), rpc2(pair_.a().name());
    const int listener = listenRpc.listenOn(pair_.ipB().c_str(), 7601);
    ASSERT_GE(listener, 0);
    const struct {
        const char* label;
        // Accept, dup, close, accept again under the same number. (This
        // process shares its descriptor table with the port, so the second
        // connection is mapped under the old number rather than received
        // onto it.)
        bool reuseNumber;
    } rows[] = {{"fork per connection: the number comes back", true},
                {"pre-fork: another process maps the same number", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const int c1 = rpc1.connectTo(pair_.ipB().c_str(), 7601);
        ASSERT_GE(c1, 0);
        int s1 = listenRpc.acceptOn(listener);
        ASSERT_GE(s1, 0);
        const int number = s1;
        const int c2 = rpc2.connectTo(pair_.ipB().c_str(), 7601);
        ASSERT_GE(c2, 0);
        if (row.reuseNumber) {
            const int kept = ::dup(s1);  // the child's copy
            ::close(s1);
            s1 = kept;
        }
        const int s2 = listenRpc.acceptOn(listener, 10000, number);
        ASSERT_GE(s2, 0);
        ASSERT_EQ(::write(c1, "one", 3), 3);
        ASSERT_EQ(::write(c2, "two", 3), 3);
        EXPECT_EQ(readUpTo(s1, 3), "one");
        EXPECT_EQ(readUpTo(s2, 3), "two");
        ASSERT_EQ(::write(s1, "ONE", 3), 3);
        ASSERT_EQ(::write(s2, "TWO", 3), 3);
        EXPECT_EQ(readUpTo(c1, 3), "ONE");
        EXPECT_EQ(readUpTo(c2, 3), "TWO");
        EXPECT_FALSE(RpcTestClient::readableFd(s1, 100));  // nothing more, no stray byte
        EXPECT_EQ(pair_.b().connectionCount(), 3u);
        for (int fd : {c1, c2, s1, s2}) ::close(fd);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pair_.b().connectionCount() > 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(listener);
}

// Bytes to end of stream (at most 20 s): how many, and whether each was
// the pattern's.
std::pair<size_t, bool> drain(int fd) {
    size_t total = 0;
    bool pattern = true;
    std::vector<uint8_t> buffer(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 500) != 1) continue;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) pattern = pattern && buffer[size_t(i)] == uint8_t((total + size_t(i)) * 7);
        total += size_t(n);
    }
    return {total, pattern};
}

// A worker that wrote its answer and closed has its bytes still on their
// way when another worker maps a new connection under the same number: the
// port used to take the hung-up one for stale and close it, and the end of
// the answer was lost behind a clean end of stream.
TEST_F(NetconRpcTest, StreamClosedWithBytesOnTheirWayEndsWholeWhenItsNumberIsMappedAgain) {
    RpcTestClient listenRpc(pair_.b().name()), rpc1(pair_.a().name()), rpc2(pair_.a().name());
    const int listener = listenRpc.listenOn(pair_.ipB().c_str(), 7602);
    ASSERT_GE(listener, 0);
    const int c1 = rpc1.connectTo(pair_.ipB().c_str(), 7602);
    ASSERT_GE(c1, 0);
    const int s1 = listenRpc.acceptOn(listener);
    ASSERT_GE(s1, 0);
    const int number = s1;
    // c1 does not read yet: everything the way holds fills up.
    ::fcntl(s1, F_SETFL, ::fcntl(s1, F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> chunk(65536);
    size_t written = 0;
    for (int stalls = 0; stalls < 3 && written < (64u << 20);) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((written + i) * 7);
        const ssize_t n = ::write(s1, chunk.data(), chunk.size());
        if (n > 0) {
            written += size_t(n);
            stalls = 0;
            continue;
        }
        struct pollfd p = {s1, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) ++stalls;
    }
    ::close(s1);
    const int c2 = rpc2.connectTo(pair_.ipB().c_str(), 7602);
    ASSERT_GE(c2, 0);
    const int s2 = listenRpc.acceptOn(listener, 10000, number);
    ASSERT_GE(s2, 0);
    const std::pair<size_t, bool> got = drain(c1);
    EXPECT_EQ(got.first, written);
    EXPECT_TRUE(got.second);
    for (int fd : {c1, c2, s2, listener}) ::close(fd);
}

// Out of descriptors when a connection arrives: the port used to send a
// return value nobody asked for on the listener's RPC socket, and every
// later accept on it read that instead of its descriptor. That connection
// is refused; nothing is sent; the next one is accepted as usual.
TEST_F(NetconRpcTest, AcceptWithoutDescriptorsRefusesThatConnectionAndSendsNothing) {
    RpcTestClient listenRpc(pair_.b().name()), rpc1(pair_.a().name());
    const int listener = listenRpc.listenOn(pair_.ipB().c_str(), 7701);
    ASSERT_GE(listener, 0);
    const int early = rpc1.newSocket();  // made while descriptors are there
    ASSERT_GE(early, 0);
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; fillers.size() < 512 && (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    // The handshake completes before the listener's side accepts, so the
    // connect may succeed; the refused connection then ends.
    rpc1.send(rpc1.addrMsg(RPC_CONNECT, early, pair_.ipB().c_str(), 7701));
    const Retval reply = rpc1.retval(10000);
    const bool ended = reply.got && (reply.value < 0 || endsWithin(early, 5000));
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(reply.got);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(listenRpc.readable(300));                    // nothing unasked
    EXPECT_FALSE(RpcTestClient::readableFd(listener, 0));      // no signal byte
    ::close(early);

    RpcTestClient rpc2(pair_.a().name());
    const int later = rpc2.connectTo(pair_.ipB().c_str(), 7701);
    ASSERT_GE(later, 0);
    const int server = listenRpc.acceptOn(listener);
    ASSERT_GE(server, 0);
    ASSERT_EQ(::write(later, "after", 5), 5);
    EXPECT_EQ(readUpTo(server, 5), "after");
    for (int fd : {later, server, listener}) ::close(fd);
}

// A client that goes releases everything it held, whatever state its
// sockets were in: an older socket with bytes written before any connect
// used to keep its control block and descriptors for ever.
TEST_F(NetconRpcTest, EverythingAClientHeldIsReleasedWhenItCloses) {
    const size_t before = kv::testsupport::openDescriptorCount();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RpcTestClient rpc(pair_.b().name());
        const int older = rpc.newSocket();
        ASSERT_GE(older, 0);
        ASSERT_EQ(::write(older, "unsent", 6), 6);
        const int newer = rpc.newSocket();
        ASSERT_GE(newer, 0);
        ::close(older);
        ::close(newer);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((pair_.b().connectionCount() || pair_.b().rpcSocketCount()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pair_.b().connectionCount(), 0u);
    EXPECT_EQ(pair_.b().rpcSocketCount(), 0u);
    EXPECT_LE(kv::testsupport::openDescriptorCount(), before);
}

// One user's programs hold at most their share of the service's
// descriptors, however they ask: many sockets on one RPC connection, or
// many RPC connections. At the bound they get EMFILE (or the connection is
// closed at once); once they let go, they are served again.
TEST_F(NetconRpcTest, OneUsersProgramsHoldNoMoreThanTheirShareOfDescriptors) {
    constexpr unsigned SHARE = 40;
    RpcClientBudget::setLimit(SHARE);
    struct Restore {
        ~Restore() { RpcClientBudget::setLimit(0); }
    } restore;
    const uid_t me = ::geteuid();
    std::vector<int> sockets;
    {
        RpcTestClient hog(pair_.b().name());
        Retval refusal;
        for (unsigned i = 0; i < 2 * SHARE; ++i) {
            if (!hog.send(hog.socketMsg())) break;
            const int fd = hog.passedDescriptor();
            if (fd < 0) {
                refusal = hog.retval();
                break;
            }
            hog.send(hog.fdMsg(RPC_MAP, fd));
            sockets.push_back(fd);
        }
        EXPECT_EQ(sockets.size(), SHARE - 1);  // the RPC connection is one
        ASSERT_TRUE(refusal.got);
        EXPECT_EQ(refusal.value, -1);
        EXPECT_EQ(refusal.err, EMFILE);
        EXPECT_EQ(RpcClientBudget::held(me), SHARE);
        // Another RPC connection of the same user, on another network too,
        // is answered as a refused RPC_SOCKET and closed.
        RpcTestClient more(pair_.a().name());
        EXPECT_EQ(more.passedDescriptor(2000), -1);
        const Retval late = more.retval(2000);
        EXPECT_TRUE(late.got && late.value == -1 && late.err == EMFILE);
        EXPECT_TRUE(more.closedWithin(2000));
        // Through the client library the program sees EMFILE, whether it
        // asks before the port has refused it or after (its request then
        // meets a closed socket).
        for (const bool afterTheRefusal : {false, true}) {
            SCOPED_TRACE(afterTheRefusal ? "asked after the refusal" : "asked at once");
            const int rpc = kvnc_rpc_open(pair_.a().name().c_str());
            ASSERT_GE(rpc, 0);
            if (afterTheRefusal) {
                for (int i = 0; i < 200 && !RpcTestClient::readableFd(rpc, 0); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close after the answer
            }
            errno = 0;
            EXPECT_LT(kvnc_rpc_socket(rpc, 2000), 0);
            EXPECT_EQ(errno, EMFILE) << std::strerror(errno);
            ::close(rpc);
        }
        EXPECT_EQ(RpcClientBudget::held(me), SHARE);
        for (int fd : sockets) ::close(fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (RpcClientBudget::held(me) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RpcClientBudget::held(me), 0u);
    RpcTestClient again(pair_.a().name());
    const int fd = again.newSocket();
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// What programs and peers do every day (a port starting, refused connects,
// resets, closes, a client gone before its answer, a port in use) is
// traced, never written at the default level.
TEST_F(NetconRpcTest, EverydayEventsWriteNothingAtTheDefaultLevel) {
    setNetconTraceLevel(1);
    testing::internal::CaptureStderr();
    {
        // A port starting (which copy of the stack it loaded is a trace).
        NetconEthernetTap started("", 0x02000000000aULL, 2800, uniqueNetworkId(), &PortLink::forward, nullptr);
    }
    {
        RpcTestClient rpc(pair_.a().name());
        Retval r;
        EXPECT_LT(rpc.connectTo(pair_.ipB().c_str(), 7901, &r), 0);  // refused
    }
    {
        RpcTestClient listenRpc(pair_.b().name()), rpc(pair_.a().name()), again(pair_.b().name());
        const int listener = listenRpc.listenOn(pair_.ipB().c_str(), 7902);
        Retval inUse;
        EXPECT_LT(again.listenOn(pair_.ipB().c_str(), 7902, &inUse), 0);
        const int c = rpc.connectTo(pair_.ipB().c_str(), 7902);
        const int s = listenRpc.acceptOn(listener);
        EXPECT_EQ(::write(c, "x", 1), 1);
        EXPECT_EQ(readUpTo(s, 1), "x");
        ::close(s);  // the peer's close ends the stream
        EXPECT_TRUE(endsWithin(c, 3000));
        for (int fd : {c, listener}) ::close(fd);
    }
    {
        RpcTestClient gone(pair_.a().name());
        gone.send(gone.socketMsg());  // and gone before the answer
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "");
}

// The port gets nothing but an IPv6 address, which is why the fixture is not used: PortPair gives
// both of its ports an IPv4 one. The socket itself is still created, and the refusal comes at the
// bind.
TEST(NetconRpcAddressTest, BindWithoutAnIpv4AddressIsRefused) {
    NetconEthernetTap tap("", 0x020000000001ULL, 2800, uniqueNetworkId(), &PortLink::forward, nullptr);
    tap.assignAddress(InetAddress::fromString("fd00::1/64"));
    RpcTestClient rpc(tap.name());
    const int fd = rpc.newSocket();
    ASSERT_GE(fd, 0);
    rpc.send(rpc.addrMsg(RPC_BIND, fd, "10.1.2.3", 80));
    const Retval r = rpc.retval();
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.err, EADDRNOTAVAIL);
    ::close(fd);
}

TEST_F(NetconRpcTest, MergedRequestsAreEachHandledAndOnesInPiecesAwaitTheirRest) {
    RpcTestClient rpc(pair_.b().name());
    // Two requests in one write: both are served.
    std::vector<uint8_t> merged = rpc.socketMsg();
    const std::vector<uint8_t> probe = rpc.fdMsg(RPC_MAP_REQ, 77);
    merged.insert(merged.end(), probe.begin(), probe.end());
    ASSERT_TRUE(rpc.send(merged));
    const int fd = rpc.passedDescriptor();
    EXPECT_GE(fd, 0);
    Retval r = rpc.retval();
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.value, 0);

    // Requests in pieces (a bind cut after 40 bytes, a listen's header
    // alone): nothing until the rest comes, then each is served.
    rpc.send(rpc.fdMsg(RPC_MAP, fd));
    const std::vector<uint8_t> bind = rpc.addrMsg(RPC_BIND, fd, "10.0.0.1", 7801);
    const std::vector<uint8_t> listen = rpc.listenMsg(fd, 4);
    for (const auto* m : {&bind, &listen}) {
        const size_t cut = m == &bind ? 40 : NETCON_RPC_HEADER_SIZE;
        ASSERT_TRUE(rpc.send(std::vector<uint8_t>(m->begin(), m->begin() + static_cast<long>(cut))));
        EXPECT_FALSE(rpc.readable(200));
        ASSERT_TRUE(rpc.send(std::vector<uint8_t>(m->begin() + static_cast<long>(cut), m->end())));
        r = rpc.retval();
        ASSERT_TRUE(r.got);
        EXPECT_EQ(r.value, 0) << r.err;
    }
    // An unknown command cannot be framed: no answer, and the next request
    // is served as usual.
    ASSERT_TRUE(rpc.send(RpcTestClient::header(99, 500)));
    EXPECT_FALSE(rpc.readable(200));
    rpc.send(rpc.fdMsg(RPC_MAP_REQ, fd));
    r = rpc.retval();
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.value, 1);
    ::close(fd);
}

TEST_F(NetconRpcTest, GarbageLeavesThePortServing) {
    // The standard fixes mt19937's output for a given seed, so a failing run can be repeated with
    // the same bytes; the trace prints the seed.
    const unsigned seed = 20261220;
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    for (int round = 0; round < 20; ++round) {
        RpcTestClient junk(pair_.b().name());
        // Lengths run from 1 to 3000 bytes, each on its own connection that ends with the round.
        // The result of send is ignored because the port may drop such a client.
        std::vector<uint8_t> bytes(1 + random() % 3000);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        junk.send(bytes);
    }
    RpcTestClient rpc(pair_.b().name());
    const int fd = rpc.newSocket();
    ASSERT_GE(fd, 0);
    rpc.send(rpc.fdMsg(RPC_MAP_REQ, fd));
    EXPECT_EQ(rpc.retval().value, 1);
    ::close(fd);
}

// An RPC connection is its client's until the client closes it. A thread
// of a loaded machine may lose the processor between its connect to the
// port and its first request; the port's periodic check closed every RPC
// connection that named no socket and had nothing waiting, and that first
// request failed with EPIPE (the program saw ENETDOWN). Each row waits past
// the check's interval in the state given, then asks.
TEST_F(NetconRpcTest, RpcConnectionsOutliveTheCheckHoweverQuietTheyAre) {
    struct Row {
        const char* label;
        std::unique_ptr<RpcTestClient> rpc;
        int kept = -1;  // a socket the connection still carries
    };
    std::vector<Row> rows;
    rows.push_back({"nothing asked yet", std::make_unique<RpcTestClient>(pair_.a().name())});
    rows.push_back({"its only socket closed", std::make_unique<RpcTestClient>(pair_.a().name())});
    rows.push_back({"a socket still open", std::make_unique<RpcTestClient>(pair_.a().name())});
    const int closed = rows[1].rpc->newSocket();
    ASSERT_GE(closed, 0);
    ::close(closed);
    rows[2].kept = rows[2].rpc->newSocket();
    ASSERT_GE(rows[2].kept, 0);
    // The check runs every 3 s from the port's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    for (Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_FALSE(row.rpc->readable(0));  // neither closed nor answered unasked
        const int fd = row.rpc->newSocket();
        EXPECT_GE(fd, 0);
        for (int asked : {fd, row.kept}) {
            if (asked < 0) continue;
            row.rpc->send(row.rpc->fdMsg(RPC_MAP_REQ, asked));
            EXPECT_EQ(row.rpc->retval().value, 1);
            ::close(asked);
        }
    }
}

// A frame handler that can hold the port's thread, so that requests pile
// up on an RPC socket while it is away.
struct HoldingHandler {
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;      // guarded by lock
    bool holding = false;   // guarded by lock
    std::atomic<unsigned> frames{0};
    static void handler(void* arg, uint64_t, uint64_t, uint64_t, unsigned, unsigned, const void*, unsigned) {
        HoldingHandler* h = static_cast<HoldingHandler*>(arg);
        h->frames.fetch_add(1);
        std::unique_lock<std::mutex> l(h->lock);
        h->holding = h->hold;
        h->changed.notify_all();
        h->changed.wait_for(l, std::chrono::seconds(10), [h] { return !h->hold; });
        h->holding = false;
    }
};

// No read may cut a request in two: the connection check used to read 256
// bytes from an RPC socket that named no connection yet, and a read that
// fills the event loop's buffer ends wherever the buffer does. Requests
// pile up while the port's thread is held; all are answered.
TEST(NetconRpcFramingTest, RequestsWaitingForThePortAreAllAnswered) {
    const struct {
        const char* label;
        int maps;      // RPC_MAP requests, which get no answer, first
        int requests;  // then RPC_MAP_REQ, each answered
        bool merged;   // all in one write, more than one read of the loop takes
        int holdMs;    // past the check's interval, or not
    } rows[] = {
        {"the check runs with requests waiting", 0, 20, false, 3200},
        {"one read fills the loop's buffer", 3600, 1, true, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        HoldingHandler holder;
        NetconEthernetTap tap("", 0x020000000009ULL, 2800, uniqueNetworkId(), &HoldingHandler::handler, &holder);
        tap.assignAddress(InetAddress::fromString("10.0.0.5/24"));
        RpcTestClient rpc(tap.name());
        ASSERT_TRUE(rpc.ok());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((tap.rpcSocketCount() == 0 || holder.frames.load() == 0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(tap.rpcSocketCount(), 1u);
        {
            std::unique_lock<std::mutex> l(holder.lock);
            holder.hold = true;
        }
        // An ARP request: the answer is handed to the handler, which holds.
        std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 1, 2, 0, 0, 0, 0, 8, 10, 0, 0, 9,
                                    0, 0, 0, 0, 0, 0, 10, 0, 0, 5};
        tap.put(0x020000000008ULL, 0xffffffffffffULL, 0x0806, arp.data(), static_cast<unsigned>(arp.size()));
        {
            std::unique_lock<std::mutex> l(holder.lock);
            ASSERT_TRUE(holder.changed.wait_for(l, std::chrono::seconds(5), [&] { return holder.holding; }));
        }
        std::atomic<int> answered{0};
        std::thread reader([&] {
            for (int i = 0; i < row.requests; ++i) {
                const Retval r = rpc.retval(6000);
                if (!r.got || r.value != 0) break;
                answered.fetch_add(1);
            }
        });
        std::vector<uint8_t> all;
        for (int i = 0; i < row.maps + row.requests; ++i) {
            const std::vector<uint8_t> m = rpc.fdMsg(i < row.maps ? RPC_MAP : RPC_MAP_REQ, 100 + i);
            if (row.merged) {
                all.insert(all.end(), m.begin(), m.end());
            } else {
                EXPECT_TRUE(rpc.send(m));
            }
        }
        if (row.merged) {
            EXPECT_TRUE(rpc.send(all));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(row.holdMs));
        {
            std::unique_lock<std::mutex> l(holder.lock);
            holder.hold = false;
            holder.changed.notify_all();
        }
        reader.join();
        EXPECT_EQ(answered.load(), row.requests);
    }
}

// ---- local access ----

// uid and gid as numbers, with supplementary groups (a comma list, or none);
// 65534 is nobody (and nogroup).
bool runAs(const char* id, const std::string& path, std::string& answer, const char* gid = nullptr,
           const char* groups = nullptr) {
    // The client sends RPC_SOCKET and reports whether a descriptor came back.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
        "try:\n s.connect(sys.argv[1])\nexcept OSError as e:\n print('cannot connect');sys.exit(0)\n"
        "s.settimeout(3)\n"
        "try:\n s.sendall(bytes(32)+bytes([11]))\n m,a,f,_=s.recvmsg(1,64)\nexcept OSError:\n m=b'';a=[]\n"
        "print('served' if m==b'\\x00' and a else 'refused')\n";
    const std::string command = std::string("setpriv --reuid=") + id + " --regid=" + (gid ? gid : id) +
                                (groups ? std::string(" --groups=") + groups : std::string(" --clear-groups")) +
                                " /usr/bin/python3 -c \"$KV_SCRIPT\" " + path;
    ::setenv("KV_SCRIPT", script.c_str(), 1);
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return false;
    char line[64] = {0};
    const bool got = std::fgets(line, sizeof(line), p) != nullptr;
    ::pclose(p);
    answer = got ? std::string(line, std::strcspn(line, "\n")) : "";
    return got;
}

TEST(NetconAccessTest, SocketIsGroupOnlyAndOtherUsersAreRefusedByTheirCredentials) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    NetconEthernetTap tap("", 0x020000000002ULL, 2800, uniqueNetworkId(), &PortLink::forward, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(tap.name().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    std::string answer;
    // Root is the control case: it shows that the script works, so the later refusals can be put
    // down to the user id.
    ASSERT_TRUE(runAs("0", tap.name(), answer));
    EXPECT_EQ(answer, "served");
    ASSERT_TRUE(runAs("65534", tap.name(), answer));
    EXPECT_EQ(answer, "cannot connect");
    // With the file opened up, the credential check alone stands in the way.
    ASSERT_EQ(::chmod(tap.name().c_str(), 0666), 0);
    ASSERT_TRUE(runAs("65534", tap.name(), answer));
    EXPECT_EQ(answer, "refused");
}

// The ports' sockets belong to the RPC group when the system has it, so an
// ordinary user joins that group, not the group of a root service.
TEST(NetconAccessTest, MembersOfTheRpcGroupAreServedAndOthersNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    setRpcGroupName("nogroup");
    struct Restore {
        ~Restore() { setRpcGroupName(""); }
    } restore;
    NetconEthernetTap tap("", 0x020000000005ULL, 2800, uniqueNetworkId(), &PortLink::forward, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(tap.name().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 65534u);
    const struct {
        const char* label;
        const char* uid;
        const char* gid;
        const char* groups;
        const char* answer;
    } rows[] = {
        {"root", "0", "0", nullptr, "served"},
        {"member by its primary group", "12345", "65534", nullptr, "served"},
        {"member by a supplementary group", "12345", "12345", "65534", "served"},
        {"not a member", "12345", "12345", nullptr, "cannot connect"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string answer;
        ASSERT_TRUE(runAs(row.uid, tap.name(), answer, row.gid, row.groups));
        EXPECT_EQ(answer, row.answer);
    }
    // With the file opened up, the credential check alone stands in the way.
    ASSERT_EQ(::chmod(tap.name().c_str(), 0666), 0);
    std::string answer;
    ASSERT_TRUE(runAs("12345", tap.name(), answer));
    EXPECT_EQ(answer, "refused");
}

// A service of an ordinary user that is not in the RPC group cannot give
// its sockets to that group: it keeps its own (its port would not start).
TEST(NetconAccessTest, RpcGroupIsOneTheServiceMayGiveFilesTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    setRpcGroupName("nogroup");
    struct Restore {
        ~Restore() { setRpcGroupName(""); }
    } restore;
    const struct {
        const char* label;
        bool member;
        gid_t expected;
    } rows[] = {{"not a member", false, 12345}, {"a member", true, 65534}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const gid_t extra = 65534;
            if (::setgroups(row.member ? 1 : 0, &extra) != 0 || ::setgid(12345) != 0 || ::setuid(12345) != 0)
                ::_exit(2);
            ::_exit(rpcGroup() == row.expected ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// Builds the path before any port exists, so a test can put something there first. The check of
// tap.name() below confirms that the port arrives at the same one.
std::string rpcPathFor(uint64_t nwid) {
    char path[NETCON_RPC_PATH_MAX];
    std::snprintf(path, sizeof(path), NETCON_RPC_PATH_FORMAT, static_cast<unsigned long long>(nwid));
    return path;
}

// Binding creates the socket file, and closing the descriptor does not remove it. Closing the
// result straight away therefore leaves a dead socket at the path, while calling listen and
// keeping it open makes a live one.
int bindUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(NetconAccessTest, PathIsTakenOnlyWhenFreeOrOurOwnDeadSocket) {
    const struct {
        const char* label;
        std::function<int(const std::string&)> prepare;  // a descriptor to close afterwards, or -1
        bool starts;
    } rows[] = {
        {"nothing there", [](const std::string&) { return -1; }, true},
        {"our socket, nobody listening",
         [](const std::string& p) {
             ::close(bindUnix(p));
             return -1;
         },
         true},
        {"our socket with a live listener",
         [](const std::string& p) {
             const int fd = bindUnix(p);
             ::listen(fd, 1);
             return fd;
         },
         false},
        {"a plain file",
         [](const std::string& p) {
             FILE* f = std::fopen(p.c_str(), "w");
             std::fclose(f);
             return -1;
         },
         false},
        {"another user's dead socket",
         [](const std::string& p) {
             ::close(bindUnix(p));
             if (::chown(p.c_str(), 65534, 65534) != 0) return -2;
             return -1;
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const uint64_t nwid = uniqueNetworkId();
        const std::string path = rpcPathFor(nwid);
        const int held = row.prepare(path);
        if (held == -2) {
            ::unlink(path.c_str());
            continue;  // not root: cannot make another user's file
        }
        // The state is recorded before the port is constructed, so a refused start can be shown to
        // have left the file alone. For the live listener, existed is true, the constructor
        // throws, started stays false and the inode must match.
        struct stat before;
        const bool existed = ::lstat(path.c_str(), &before) == 0;
        bool started = false;
        try {
            // The port lives inside the try block, so it is already destroyed when the path is
            // examined below.
            NetconEthernetTap tap("", 0x020000000003ULL, 2800, nwid, &PortLink::forward, nullptr);
            started = true;
            EXPECT_EQ(tap.name(), path);
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
        EXPECT_EQ(started, row.starts);
        struct stat after;
        if (started) {
            // Destroying the port removes its socket file.
            EXPECT_NE(::lstat(path.c_str(), &after), 0);
        } else {
            ASSERT_TRUE(existed);
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            // An equal inode means the same file is still there, not one removed and created again
            // under the same name.
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        // The listener is closed only now because it had to stay live throughout the attempt to
        // start.
        if (held >= 0) ::close(held);
        ::unlink(path.c_str());
    }
}

// With a home, another user's file at the shared path cannot stop the
// port: it listens in the home too and names that path when the shared
// one is not its own.
TEST(NetconAccessTest, PortWithAHomeServesThereWhenTheSharedPathIsHeld) {
    char pattern[] = "/tmp/kv-rpchome-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string home = pattern;
    const struct {
        const char* label;
        std::function<int(const std::string&)> prepare;  // a descriptor to close afterwards, or -1
        bool sharedIsOurs;
    } rows[] = {
        {"shared path free", [](const std::string&) { return -1; }, true},
        {"a plain file of another user",
         [](const std::string& p) {
             FILE* f = std::fopen(p.c_str(), "w");
             std::fclose(f);
             if (::geteuid() == 0 && ::chown(p.c_str(), 65534, 65534) != 0) return -2;
             return -1;
         },
         false},
        {"a live listener",
         [](const std::string& p) {
             const int fd = bindUnix(p);
             ::listen(fd, 1);
             return fd;
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const uint64_t nwid = uniqueNetworkId();
        const std::string shared = rpcPathFor(nwid);
        const std::string inHome = home + "/rpc.d/" + shared.substr(std::strlen(NETCON_RPC_PATH_PREFIX));
        const int held = row.prepare(shared);
        ASSERT_NE(held, -2);
        struct stat before;
        const bool existed = ::lstat(shared.c_str(), &before) == 0;
        {
            NetconEthernetTap tap(home, 0x020000000004ULL, 2800, nwid, &PortLink::forward, nullptr);
            EXPECT_EQ(tap.name(), row.sharedIsOurs ? shared : inHome);
            for (const std::string& path : row.sharedIsOurs ? std::vector<std::string>{shared, inHome}
                                                             : std::vector<std::string>{inHome}) {
                SCOPED_TRACE(path);
                RpcTestClient rpc(path);
                const int fd = rpc.newSocket();
                EXPECT_GE(fd, 0);
                if (fd >= 0) ::close(fd);
            }
            struct stat st;
            ASSERT_EQ(::stat(inHome.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0660u);
        }
        struct stat after;
        EXPECT_NE(::lstat(inHome.c_str(), &after), 0);  // removed with the port
        if (existed) {
            ASSERT_EQ(::lstat(shared.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
        } else {
            EXPECT_NE(::lstat(shared.c_str(), &after), 0);
        }
        if (held >= 0) ::close(held);
        ::unlink(shared.c_str());
    }
    ::rmdir((home + "/rpc.d").c_str());
    ::rmdir(home.c_str());
}

// The launcher passes the path the service named on to the client library.
TEST(NetconAccessTest, ClientLibraryTakesTheLaunchersPathForItsNetwork) {
    ::setenv(NETCON_RPC_PATH_VARIABLE, "/var/lib/kelvorin-one/rpc.d/00000000000000ab", 1);
    ::setenv("KELVORIN_INTERCEPT_NETWORK", "00000000000000ab", 1);
    char path[108];
    ASSERT_GT(kvnc_rpc_path(0xab, path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/var/lib/kelvorin-one/rpc.d/00000000000000ab");
    ASSERT_GT(kvnc_rpc_path(0xac, path, sizeof(path)), 0);  // another network: the shared path
    EXPECT_STREQ(path, "/tmp/.kvnc_00000000000000ac");
    ::unsetenv(NETCON_RPC_PATH_VARIABLE);
    ::unsetenv("KELVORIN_INTERCEPT_NETWORK");
}

}  // namespace
}  // namespace test
}  // namespace kv
