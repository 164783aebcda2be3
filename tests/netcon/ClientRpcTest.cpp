// The client library against a scripted port: the bytes of every request,
// descriptor passing both ways, and how each reply (or its absence) reaches
// the caller as a return value and errno.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/client/kvnc_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The port's side of one RPC connection, driven by the test's thread while
// the client call runs on another.
class FakePort : public ::testing::Test {
public:
    // The listener has to exist before the client opens the path. The open completes against the
    // listen backlog, so one thread can open first and accept afterwards.
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kv-client-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        listenAt(dir_ + "/rpc");
        rpc_ = kvnc_rpc_open(path_.c_str());
        ASSERT_GE(rpc_, 0) << std::strerror(errno);
        acceptRpc();
    }
    // Can run more than once: descriptors go back to -1 after closing, which the connect test
    // relies on when it rebuilds the fixture between rows. The socket file is removed first
    // because rmdir needs an empty directory.
    void TearDown() override {
        for (int* fd : {&rpc_, &port_, &listener_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

    void listenAt(const std::string& path) {
        // Remembered so that TearDown can unlink whichever path was bound. The path and its
        // terminator must fit in sun_path, as the short /tmp paths used here do.
        path_ = path;
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, path_.c_str());
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(listen(listener_, 8), 0);
    }
    void acceptRpc() {
        // The bounded wait turns a client that does not connect into a failed assertion instead of
        // an endless accept.
        pollfd p{listener_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        port_ = accept(listener_, nullptr, nullptr);
        ASSERT_GE(port_, 0);
    }

    // One request, cut by its command's size as the port cuts them (a
    // client may send the next one before this is read); empty when none
    // came within the timeout.
    Bytes readRequest(int timeout_ms = 2000) {
        pollfd p{port_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return {};
        Bytes b(NETCON_RPC_HEADER_SIZE);
        if (recv(port_, b.data(), b.size(), MSG_WAITALL) != static_cast<ssize_t>(b.size())) return {};
        size_t size = b.size();
        switch (header(b).command) {
            case RPC_CONNECT: size = NETCON_RPC_SIZE_CONNECT; break;
            case RPC_BIND: size = NETCON_RPC_SIZE_BIND; break;
            case RPC_LISTEN: size = NETCON_RPC_SIZE_LISTEN; break;
            case RPC_MAP: size = NETCON_RPC_SIZE_MAP; break;
            case RPC_MAP_REQ: size = NETCON_RPC_SIZE_MAP_REQ; break;
            case RPC_NAMES: size = NETCON_RPC_SIZE_NAMES; break;
            default: break;
        }
        b.resize(size);
        size_t rest = size - NETCON_RPC_HEADER_SIZE;
        if (rest > 0 && recv(port_, b.data() + NETCON_RPC_HEADER_SIZE, rest, MSG_WAITALL) != static_cast<ssize_t>(rest)) {
            return {};
        }
        return b;
    }
    void reply(int32_t retval, int32_t err, int8_t tag = RPC_RETVAL) {
        NetconRpcRetval r{tag, retval, err};
        ASSERT_EQ(send(port_, &r, sizeof(r), 0), static_cast<ssize_t>(sizeof(r)));
    }
    // The byte 0, with `fd` attached when it is not negative.
    void passDescriptor(int fd, char byte = NETCON_RPC_FD_BYTE) {
        iovec iov{&byte, 1};
        union { char buf[CMSG_SPACE(sizeof(int))]; cmsghdr align; } control;
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (fd >= 0) {
            msg.msg_control = control.buf;
            msg.msg_controllen = sizeof(control.buf);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        ASSERT_EQ(sendmsg(port_, &msg, 0), 1);
    }

    // A buffer too short for a header yields a zeroed one, so a test that got no request fails its
    // comparison instead of reading past the end.
    static NetconRpcHeader header(const Bytes& b) {
        NetconRpcHeader h{};
        if (b.size() >= sizeof(h)) std::memcpy(&h, b.data(), sizeof(h));
        return h;
    }
    template <typename Msg>
    static Msg as(const Bytes& b) {
        Msg m{};
        EXPECT_EQ(b.size(), sizeof(Msg));
        // The copy is bounded by the shorter size, so a request of the wrong length is reported by
        // the check above without an overrun. Copying also avoids any alignment demand on the byte
        // buffer.
        std::memcpy(&m, b.data(), std::min(b.size(), sizeof(Msg)));
        return m;
    }

    std::string dir_, path_;
    // rpc_ is the client's end and port_ the accepted end of the same connection. rpc_ stays -1 in
    // FakeNetworkPort, where the library opens the connection itself.
    int listener_ = -1, rpc_ = -1, port_ = -1;
};

sockaddr_in ipv4(const char* a, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, a, &sa.sin_addr);
    return sa;
}

// errno belongs to a thread, so it has to be captured on the thread that made the call and carried
// back with the result.
struct Outcome {
    int rc;
    int err;
};
Outcome run(const std::function<int()>& call) {
    // Cleared first so that an error left by earlier work cannot pass for one set by this call.
    errno = 0;
    int rc = call();
    return {rc, errno};
}

TEST_F(FakePort, RequestsCarryTheirCommandPayloadAndAWholeHeader) {
    const sockaddr_in to = ipv4("10.1.2.3", 8080);
    // The call blocks until the port replies, so it runs on another thread while this one reads
    // the request and answers.
    auto connect = std::async(std::launch::async, [&] { return run([&] { return kvnc_rpc_connect(rpc_, 7, &to, 2000); }); });
    Bytes c = readRequest();
    auto m = as<NetconRpcAddrMsg>(c);
    // The unary plus passes a plain value; EXPECT_EQ would otherwise bind a reference to a message
    // field that may be unaligned.
    EXPECT_EQ(+m.h.command, RPC_CONNECT);
    EXPECT_EQ(+m.h.pid, getpid());
    EXPECT_NE(std::memchr(m.h.timestamp, 0, sizeof(m.h.timestamp)), nullptr) << "timestamp must end inside its field";
    EXPECT_EQ(+m.p.fd, 7);
    EXPECT_EQ(+m.p.addr.family, AF_INET);
    // 8080 is 0x1f90, so the high byte 0x1f comes first.
    const uint8_t port_be[2] = {0x1f, 0x90};
    EXPECT_EQ(std::memcmp(&m.p.addr.port_be, port_be, 2), 0) << "port goes big-endian";
    const uint8_t addr[4] = {10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(m.p.addr.addr, addr, 4), 0) << "address goes first byte first";
    reply(0, 0);
    EXPECT_EQ(connect.get().rc, 0);

    const sockaddr_in at = ipv4("0.0.0.0", 4242);
    auto bind = std::async(std::launch::async, [&] { return run([&] { return kvnc_rpc_bind(rpc_, 9, &at, 2000); }); });
    auto b = as<NetconRpcAddrMsg>(readRequest());
    EXPECT_EQ(+b.h.command, RPC_BIND);
    EXPECT_EQ(+b.p.fd, 9);
    EXPECT_EQ(ntohs(b.p.addr.port_be), 4242);
    EXPECT_GT(+b.h.rpc_count, +m.h.rpc_count) << "the call counter moves on with every request";
    reply(0, 0);
    EXPECT_EQ(bind.get().rc, 0);

    auto listen = std::async(std::launch::async, [&] { return run([&] { return kvnc_rpc_listen(rpc_, 9, 300, 2000); }); });
    auto l = as<NetconRpcListenMsg>(readRequest());
    EXPECT_EQ(+l.h.command, RPC_LISTEN);
    EXPECT_EQ(+l.p.fd, 9);
    EXPECT_EQ(+l.p.backlog, 300);
    reply(0, 0);
    EXPECT_EQ(listen.get().rc, 0);

    // Mapping gets no reply, so it can be called on this thread and its request read afterwards
    // from the socket's buffer.
    ASSERT_EQ(kvnc_rpc_map(rpc_, 12), 0);
    auto mp = as<NetconRpcFdMsg>(readRequest());
    EXPECT_EQ(+mp.h.command, RPC_MAP);
    EXPECT_EQ(+mp.p.fd, 12);
}

// What the port answers to a connect, and what the caller then sees.
TEST_F(FakePort, ConnectRepliesBecomeReturnValueAndErrno) {
    struct Row {
        const char* label;
        // Runs on the test's thread once the request has been read, while the client is waiting
        // for its reply.
        std::function<void(FakePort&)> answer;
        int rc;
        int err;
    };
    // A retval of -1 comes with the errno the caller should see; -1 or 0 in that place names no
    // error, and the caller gets EIO. A reply with the wrong tag is refused even though its retval
    // says success.
    const Row rows[] = {
        {"connected", [](FakePort& p) { p.reply(0, 0); }, 0, 0},
        {"refused", [](FakePort& p) { p.reply(-1, ECONNREFUSED); }, -1, ECONNREFUSED},
        {"unreachable", [](FakePort& p) { p.reply(-1, ENETUNREACH); }, -1, ENETUNREACH},
        {"no errno is no answer", [](FakePort& p) { p.reply(-1, -1); }, -1, EIO},
        {"zero errno on failure", [](FakePort& p) { p.reply(-1, 0); }, -1, EIO},
        {"wrong tag", [](FakePort& p) { p.reply(0, 0, 5); }, -1, EPROTO},
        {"reply in two pieces",
         [](FakePort& p) {
             NetconRpcRetval r{RPC_RETVAL, -1, ETIMEDOUT};
             ASSERT_EQ(send(p.port_, &r, 4, 0), 4);
             // The reply is 9 bytes, sent as 4 and 5. The pause makes it likely that the client
             // finds a partial reply first and has to keep reading, well inside its 300 ms wait.
             usleep(20000);
             ASSERT_EQ(send(p.port_, reinterpret_cast<char*>(&r) + 4, 5, 0), 5);
         },
         -1, ETIMEDOUT},
        {"port hangs up mid-reply",
         [](FakePort& p) {
             NetconRpcRetval r{RPC_RETVAL, 0, 0};
             // Three of nine bytes followed by end of stream must not be taken for the success
             // that the full reply would have carried.
             ASSERT_EQ(send(p.port_, &r, 3, 0), 3);
             shutdown(p.port_, SHUT_RDWR);
         },
         -1, ECONNRESET},
        {"no reply", [](FakePort&) {}, -1, ETIMEDOUT},
    };
    const sockaddr_in to = ipv4("10.9.9.9", 80);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Every row gets a fresh connection, because a hang-up or a partial reply would otherwise
        // spoil the rows after it.
        TearDown();
        SetUp();
        auto call = std::async(std::launch::async, [&] { return run([&] { return kvnc_rpc_connect(rpc_, 3, &to, 300); }); });
        ASSERT_EQ(header(readRequest()).command, RPC_CONNECT);
        row.answer(*this);
        Outcome o = call.get();
        EXPECT_EQ(o.rc, row.rc);
        if (row.rc < 0) {
            EXPECT_EQ(o.err, row.err) << std::strerror(o.err);
        }
    }
}

// A connect whose wait ran out still gets its reply later, on its own.
TEST_F(FakePort, LateConnectReplyIsCollectedAfterTheWaitRanOut) {
    const sockaddr_in to = ipv4("10.9.9.9", 80);
    // With a wait of 0 the request is sent and the call returns at once, so no second thread is
    // needed; the request stays queued for readRequest.
    Outcome first = run([&] { return kvnc_rpc_connect(rpc_, 3, &to, 0); });
    EXPECT_EQ(first.err, ETIMEDOUT);
    ASSERT_EQ(header(readRequest()).command, RPC_CONNECT);
    // Nothing has been sent yet, so collecting must time out as well, and must leave the
    // connection usable for the real reply below.
    Outcome nothing = run([&] { return kvnc_rpc_retval(rpc_, 0); });
    EXPECT_EQ(nothing.err, ETIMEDOUT);
    reply(-1, ECONNREFUSED);
    Outcome late = run([&] { return kvnc_rpc_retval(rpc_, 2000); });
    EXPECT_EQ(late.rc, -1);
    EXPECT_EQ(late.err, ECONNREFUSED);
}

TEST_F(FakePort, SocketTakesThePassedDescriptorAndMapsItsNumber) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto call = std::async(std::launch::async, [&] { return run([&] { return kvnc_rpc_socket(rpc_, 2000); }); });
    ASSERT_EQ(readRequest().size(), static_cast<size_t>(NETCON_RPC_SIZE_SOCKET));
    passDescriptor(pair[1]);
    // The message in flight holds its own reference to the socket, so this copy can be closed
    // before the client has received it.
    close(pair[1]);
    Outcome o = call.get();
    ASSERT_GE(o.rc, 0) << std::strerror(o.err);
    // The map request follows the descriptor because the client learns its own number for it only
    // on receipt; that number need not equal pair[1].
    auto map = as<NetconRpcFdMsg>(readRequest());
    EXPECT_EQ(+map.h.command, RPC_MAP);
    EXPECT_EQ(+map.p.fd, o.rc) << "the port must learn the number this process holds";
    // The descriptor is the passed end: bytes cross to the port's end.
    ASSERT_EQ(write(o.rc, "abc", 3), 3);
    char got[3];
    ASSERT_EQ(read(pair[0], got, 3), 3);
    EXPECT_EQ(std::memcmp(got, "abc", 3), 0);
    close(o.rc);
    close(pair[0]);
}

TEST_F(FakePort, SocketFailureAnnouncedWithoutDescriptorGivesThePortsErrno) {
    auto call = std::async(std::launch::async, [&] { return run([&] { return kvnc_rpc_socket(rpc_, 2000); }); });
    ASSERT_EQ(header(readRequest()).command, RPC_SOCKET);
    // A bare byte tells the client that no descriptor came, and the retval after it supplies the
    // errno.
    passDescriptor(-1);
    reply(-1, ENOMEM);
    Outcome o = call.get();
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, ENOMEM);
    EXPECT_TRUE(readRequest(200).empty()) << "nothing to map after a failure";
}

// A names reply gives both addresses, else the port's errno (EIO for one
// that is no errno); a reply of another kind is EPROTO, never addresses.
TEST_F(FakePort, NamesReplyGivesTheAddressesOrWhatFailed) {
    struct Row {
        const char* what;
        int8_t tag;
        int32_t err;
        int wantErrno;  // 0: success
    } rows[] = {
        {"answered", RPC_NAMES_REPLY, 0, 0},
        {"refused", RPC_NAMES_REPLY, EBADF, EBADF},
        {"no errno", RPC_NAMES_REPLY, -3, EIO},
        {"another reply", RPC_RETVAL, 0, EPROTO},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        NetconRpcAddress local{}, peer{};
        auto call = std::async(std::launch::async,
                               [&] { return run([&] { return kvnc_rpc_names(rpc_, 77, &local, &peer, 2000); }); });
        auto m = as<NetconRpcFdMsg>(readRequest());
        EXPECT_EQ(+m.h.command, RPC_NAMES);
        EXPECT_EQ(+m.p.fd, 77);
        NetconRpcNamesReply r;
        std::memset(&r, 0, sizeof(r));
        r.tag = row.tag;
        r.err = row.err;
        r.local.family = AF_INET;
        r.local.port_be = htons(5353);
        r.peer.family = AF_INET6;
        r.peer.port_be = htons(53);
        r.peer.addr[15] = 1;
        ASSERT_EQ(send(port_, &r, sizeof(r), 0), static_cast<ssize_t>(sizeof(r)));
        const Outcome o = call.get();
        if (row.wantErrno == 0) {
            EXPECT_EQ(o.rc, 0);
            EXPECT_EQ(local.family, AF_INET);
            EXPECT_EQ(local.port_be, htons(5353));
            EXPECT_EQ(peer.family, AF_INET6);
            EXPECT_EQ(peer.addr[15], 1);
        } else {
            EXPECT_EQ(o.rc, -1);
            EXPECT_EQ(o.err, row.wantErrno);
            EXPECT_EQ(local.family, 0) << "no addresses from a failed reply";
        }
    }
}

TEST_F(FakePort, MapRequestAnswersOneOrZero) {
    // Here retval is the answer itself, so 0 means no rather than success.
    for (int32_t answer : {1, 0}) {
        SCOPED_TRACE(answer);
        auto call = std::async(std::launch::async, [&] { return run([&] { return kvnc_rpc_map_request(rpc_, 5, 2000); }); });
        auto m = as<NetconRpcFdMsg>(readRequest());
        EXPECT_EQ(+m.h.command, RPC_MAP_REQ);
        EXPECT_EQ(+m.p.fd, 5);
        reply(answer, 0);
        EXPECT_EQ(call.get().rc, answer);
    }
}

// Accepting: the signal byte on the listener's descriptor, then the new
// connection's descriptor on the RPC connection, mapped under a name that
// is no descriptor number: the port may still be draining an earlier
// connection that had the same number, in this process or in a sibling
// forked from the server, and must never take one for the other.
TEST_F(FakePort, AcceptTakesTheDescriptorAndMapsItUnderANameOfItsOwn) {
    int listener[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, listener), 0);
    // One accept: the connection and the name it was mapped under.
    auto acceptOne = [&](int32_t* name) {
        int conn[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, conn), 0);
        auto call = std::async(std::launch::async, [&] { return run([&] { return kvnc_rpc_accept(rpc_, listener[1], 2000); }); });
        usleep(20000);
        EXPECT_EQ(send(listener[0], "z", 1, 0), 1);
        passDescriptor(conn[1]);
        close(conn[1]);
        const Outcome o = call.get();
        const Bytes m = readRequest();
        EXPECT_EQ(m.size(), static_cast<size_t>(NETCON_RPC_SIZE_MAP));
        *name = m.size() == NETCON_RPC_SIZE_MAP ? as<NetconRpcFdMsg>(m).p.fd : 0;
        EXPECT_EQ(write(conn[0], "x", 1), 1);
        char c = 0;
        EXPECT_EQ(read(o.rc, &c, 1), 1);
        EXPECT_EQ(c, 'x');
        close(conn[0]);
        return o.rc;
    };
    ASSERT_EQ(kvnc_rpc_listen(-1, 0, 1, 0), -1);  // makes the shared names, as a listen before fork() does
    int32_t first = 0, second = 0, child = 0;  // names mapped
    const int fd = acceptOne(&first);
    ASSERT_GE(fd, 0);
    close(fd);
    // Usually under the number just closed (the lowest free one); the name
    // differs whatever the number.
    const int again = acceptOne(&second);
    ASSERT_GE(again, 0);
    EXPECT_NE(second, first);
    close(again);
    // A worker forked after listen() draws from the same names.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto call = run([&] { return kvnc_rpc_accept(rpc_, listener[1], 2000); });
        _exit(call.rc >= 0 ? 0 : 1);
    }
    ASSERT_EQ(send(listener[0], "z", 1, 0), 1);
    int conn[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, conn), 0);
    passDescriptor(conn[1]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Bytes m = readRequest();
    ASSERT_EQ(m.size(), static_cast<size_t>(NETCON_RPC_SIZE_MAP));
    child = as<NetconRpcFdMsg>(m).p.fd;
    int32_t after = 0;
    close(acceptOne(&after));  // the server's next one after the worker's
    for (int32_t name : {first, second, child, after}) {
        EXPECT_GE(name, 1 << 30) << "a name that a descriptor number can take";
    }
    EXPECT_NE(child, first);
    EXPECT_NE(child, second);
    EXPECT_NE(after, child);
    for (int f : {conn[0], conn[1], listener[0], listener[1]}) close(f);
}

TEST_F(FakePort, AcceptReportsAListenerTheClientCannotUse) {
    struct Row {
        const char* label;
        // Acts before the client call, so the byte or the hang-up is already in place and no
        // second thread is needed.
        std::function<void(int portEnd)> act;
        int err;
    };
    // In the second row the byte is read ahead of the end of stream, hence EPROTO and not
    // ECONNABORTED. In the third, closing a duplicate leaves the original end open, so the client
    // sees neither data nor a hang-up.
    const Row rows[] = {
        {"port dropped the listener", [](int end) { close(end); }, ECONNABORTED},
        {"foreign byte instead of the signal", [](int end) { ASSERT_EQ(send(end, "q", 1, 0), 1); close(end); }, EPROTO},
        {"nothing arrives", [](int end) { close(dup(end)); }, ETIMEDOUT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        int listener[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, listener), 0);
        row.act(listener[0]);
        Outcome o = run([&] { return kvnc_rpc_accept(rpc_, listener[1], 200); });
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, row.err) << std::strerror(o.err);
        // The other two rows closed this end themselves; closing the number again could hit a
        // descriptor that reused it.
        if (row.err == ETIMEDOUT) close(listener[0]);
        close(listener[1]);
    }
}

TEST(ClientRpcPath, NamesTheNetworkInSixteenHexDigits) {
    char buf[NETCON_RPC_PATH_MAX];
    // The prefix has 11 characters and the id 16, giving 27. The terminator is not counted, so a
    // buffer of 27 is one byte short and must be refused.
    ASSERT_EQ(kvnc_rpc_path(0x0123456789abcdefULL, buf, sizeof(buf)), 27);
    EXPECT_STREQ(buf, "/tmp/.kvnc_0123456789abcdef");
    char small[27];
    errno = 0;
    EXPECT_EQ(kvnc_rpc_path(0x0123456789abcdefULL, small, sizeof(small)), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// A network id whose RPC path nothing holds, different in every run.
uint64_t unusedNetworkId() {
    uint64_t id = 0;
    char path[NETCON_RPC_PATH_MAX];
    do {
        FILE* f = std::fopen("/dev/urandom", "rb");
        // When urandom cannot be read, the process id shifted left by 20 bits is mixed in, so
        // processes running side by side still start from different ids.
        if (f == nullptr || std::fread(&id, sizeof(id), 1, f) != 1) id ^= static_cast<uint64_t>(getpid()) << 20;
        if (f != nullptr) std::fclose(f);
        kvnc_rpc_path(id, path, sizeof(path));
    } while (access(path, F_OK) == 0);
    return id;
}

TEST(ClientSockets, NoPortForTheNetworkIsAnError) {
    uint64_t id = unusedNetworkId();
    const sockaddr_in to = ipv4("10.0.0.1", 1);
    // No socket file exists at this network's path, so opening the RPC connection already fails
    // with ENOENT.
    Outcome c = run([&] { return kvnc_connect(id, &to, 500); });
    EXPECT_EQ(c.rc, -1);
    EXPECT_EQ(c.err, ENOENT);
    Outcome l = run([&] { return kvnc_listen(id, 80, 4); });
    EXPECT_EQ(l.rc, -1);
    EXPECT_EQ(l.err, ENOENT);
    Outcome a = run([&] { return kvnc_accept(0, 10); });
    EXPECT_EQ(a.err, EINVAL) << "a descriptor that is no listener of ours";
}

// The socket calls over a scripted port at the network's own path.
class FakeNetworkPort : public FakePort {
public:
    // Only listens, at the path the library derives from id_. A test starts the library call first
    // and then uses acceptRpc, since there is no client connection before that. dir_ stays empty,
    // so TearDown removes just the socket file.
    void SetUp() override {
        id_ = unusedNetworkId();
        char path[NETCON_RPC_PATH_MAX];
        kvnc_rpc_path(id_, path, sizeof(path));
        listenAt(path);
    }
    // Serves RPC_SOCKET with a fresh socketpair; returns the port's end.
    int serveSocket() {
        // The order is fixed: the client can send RPC_MAP only after the descriptor has reached
        // it. The caller owns the returned end and has to close it.
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        EXPECT_EQ(header(readRequest()).command, RPC_SOCKET);
        passDescriptor(pair[1]);
        // With this copy gone the client holds the sole reference to its end, so its close shows
        // as end of stream on pair[0].
        close(pair[1]);
        EXPECT_EQ(header(readRequest()).command, RPC_MAP);
        return pair[0];
    }
    uint64_t id_ = 0;
};

// Closing a connection must not end its RPC connection (which makes the
// port drop the socket) before the port has read the last bytes written.
TEST_F(FakeNetworkPort, CloseKeepsTheRpcConnectionUntilThePortHasTheLastByte) {
    const sockaddr_in to = ipv4("10.1.1.1", 7);
    auto connect = std::async(std::launch::async, [&] { return run([&] { return kvnc_connect(id_, &to, 2000); }); });
    acceptRpc();
    int data = serveSocket();
    ASSERT_EQ(header(readRequest()).command, RPC_CONNECT);
    reply(0, 0);
    Outcome c = connect.get();
    ASSERT_GE(c.rc, 0) << std::strerror(c.err);

    const std::string payload(100000, 'k');
    // Writing runs on its own thread because it may block until this thread reads. The close
    // follows the last write directly, when bytes may still be waiting unread.
    auto writer = std::async(std::launch::async, [&] {
        size_t off = 0;
        while (off < payload.size()) {
            ssize_t n = write(c.rc, payload.data() + off, payload.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        return kvnc_close(c.rc);
    });
    std::string got;
    char buf[8192];
    for (;;) {
        ssize_t n = read(data, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // port_ becomes readable on a request or on a hang-up, and neither may happen while data
        // is still arriving. The timeout of 0 checks this after each piece without slowing the
        // reading.
        pollfd p{port_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 0), 0) << "RPC connection ended with " << got.size() << " bytes read";
    }
    EXPECT_EQ(got, payload);
    close(data);  // the port closing its end, as it does after the end of stream
    EXPECT_EQ(writer.get(), 0);
    // An empty result could also be a timeout, so the recv below settles it: 0 is end of stream,
    // while an open but silent connection would give -1.
    EXPECT_TRUE(readRequest(2000).empty());
    char b;
    EXPECT_EQ(recv(port_, &b, 1, MSG_DONTWAIT), 0) << "RPC connection closed after the data";
}

TEST_F(FakeNetworkPort, ListenBindsThenListensAndAcceptsWhatThePortSignals) {
    auto listen = std::async(std::launch::async, [&] { return run([&] { return kvnc_listen(id_, 9000, 16); }); });
    acceptRpc();
    int lend = serveSocket();
    auto b = as<NetconRpcAddrMsg>(readRequest());
    EXPECT_EQ(+b.h.command, RPC_BIND);
    EXPECT_EQ(ntohs(b.p.addr.port_be), 9000);
    reply(0, 0);
    auto l = as<NetconRpcListenMsg>(readRequest());
    EXPECT_EQ(+l.h.command, RPC_LISTEN);
    EXPECT_EQ(+l.p.fd, +b.p.fd) << "bind and listen name the same descriptor";
    EXPECT_EQ(+l.p.backlog, 16);
    reply(0, 0);
    Outcome lo = listen.get();
    ASSERT_GE(lo.rc, 0) << std::strerror(lo.err);
    EXPECT_EQ(+b.p.fd, lo.rc);

    int conn[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, conn), 0);
    ASSERT_EQ(send(lend, "z", 1, 0), 1);
    passDescriptor(conn[1]);
    close(conn[1]);
    Outcome a = run([&] { return kvnc_accept(lo.rc, 2000); });
    ASSERT_GE(a.rc, 0) << std::strerror(a.err);
    const Bytes map = readRequest();
    EXPECT_EQ(+header(map).command, RPC_MAP);
    EXPECT_NE(+as<NetconRpcFdMsg>(map).p.fd, +b.p.fd) << "an accepted connection named as its listener";
    EXPECT_EQ(kvnc_close(a.rc), 0);
    EXPECT_EQ(kvnc_close(lo.rc), 0);
    char byte;
    EXPECT_EQ(recv(lend, &byte, 1, 0), 0) << "the listener's descriptor closed";
    EXPECT_EQ(recv(port_, &byte, 1, 0), 0) << "and its RPC connection";
    close(lend);
    close(conn[0]);
}

TEST_F(FakeNetworkPort, FailedBindLeavesNothingOpen) {
    auto listen = std::async(std::launch::async, [&] { return run([&] { return kvnc_listen(id_, 80, 4); }); });
    acceptRpc();
    int lend = serveSocket();
    // The bind is refused, so kvnc_listen has to stop here and still report EADDRINUSE after its
    // own cleanup.
    ASSERT_EQ(header(readRequest()).command, RPC_BIND);
    reply(-1, EADDRINUSE);
    Outcome o = listen.get();
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, EADDRINUSE);
    char byte;
    EXPECT_EQ(recv(lend, &byte, 1, 0), 0) << "the socket's descriptor closed";
    // End of stream directly after the bind request also proves that no RPC_LISTEN was sent.
    EXPECT_EQ(recv(port_, &byte, 1, 0), 0) << "and its RPC connection";
    close(lend);
}

}  // namespace
