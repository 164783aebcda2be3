#ifndef KV_TESTS_NETCON_RPCTESTCLIENT_HPP
#define KV_TESTS_NETCON_RPCTESTCLIENT_HPP

// A raw RPC connection for tests: writes requests byte for byte (or any
// bytes at all) and reads the port's answers, with timeouts so a silent port
// fails the test instead of hanging it.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "netcon/NetconRpcProtocol.h"

namespace kv {
namespace test {

struct Retval {
    bool got = false;
    int32_t value = 0;
    int32_t err = 0;
};

class RpcTestClient {
public:
    explicit RpcTestClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RpcTestClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RpcTestClient(const RpcTestClient&) = delete;
    RpcTestClient& operator=(const RpcTestClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    static std::vector<uint8_t> header(int8_t command, int32_t count) {
        NetconRpcHeader h;
        std::memset(&h, 0, sizeof(h));
        h.pid = static_cast<int32_t>(::getpid());
        h.tid = h.pid;
        h.rpc_count = count;
        std::snprintf(h.timestamp, sizeof(h.timestamp), "test");
        h.command = command;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
        return std::vector<uint8_t>(p, p + sizeof(h));
    }
    static void appendInt(std::vector<uint8_t>& m, int32_t v) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
        m.insert(m.end(), p, p + 4);
    }
    std::vector<uint8_t> socketMsg() { return header(RPC_SOCKET, next()); }
    std::vector<uint8_t> fdMsg(int8_t command, int32_t fd) {
        std::vector<uint8_t> m = header(command, next());
        appendInt(m, fd);
        return m;
    }
    std::vector<uint8_t> addrMsg(int8_t command, int32_t fd, const char* ip, uint16_t port) {
        std::vector<uint8_t> m = header(command, next());
        NetconRpcAddrPayload p;
        std::memset(&p, 0, sizeof(p));
        p.fd = fd;
        p.addr.family = AF_INET;
        p.addr.port_be = htons(port);
        ::inet_pton(AF_INET, ip, p.addr.addr);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&p);
        m.insert(m.end(), b, b + sizeof(p));
        return m;
    }
    std::vector<uint8_t> socketExMsg(int32_t family, int32_t type) {
        std::vector<uint8_t> m = header(RPC_SOCKET_EX, next());
        appendInt(m, family);
        appendInt(m, type);
        return m;
    }
    // RPC_BIND_EX or RPC_CONNECT_EX with any family and address bytes.
    std::vector<uint8_t> addrExMsg(int8_t command, int32_t fd, uint16_t family, const char* ip, uint16_t port) {
        std::vector<uint8_t> m = header(command, next());
        NetconRpcAddrExPayload p;
        std::memset(&p, 0, sizeof(p));
        p.fd = fd;
        p.addr.family = family;
        p.addr.port_be = htons(port);
        if (ip) ::inet_pton(std::strchr(ip, ':') ? AF_INET6 : AF_INET, ip, p.addr.addr);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&p);
        m.insert(m.end(), b, b + sizeof(p));
        return m;
    }
    std::vector<uint8_t> listenMsg(int32_t fd, int32_t backlog) {
        std::vector<uint8_t> m = header(RPC_LISTEN, next());
        appendInt(m, fd);
        appendInt(m, backlog);
        appendInt(m, 0);
        return m;
    }

    bool send(const std::vector<uint8_t>& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // True when something (or end of stream) can be read within ms.
    bool readable(int ms) {
        struct pollfd p = {fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    static bool readableFd(int fd, int ms) {
        struct pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
    // The port closed the connection within ms.
    bool closedWithin(int ms) {
        char b;
        return readable(ms) && ::recv(fd_, &b, 1, MSG_DONTWAIT) == 0;
    }

    Retval retval(int ms = 3000) {
        Retval r;
        if (!readable(ms)) return r;
        NetconRpcRetval raw;
        if (::recv(fd_, &raw, sizeof(raw), MSG_WAITALL) != static_cast<ssize_t>(sizeof(raw))) return r;
        if (raw.tag != RPC_RETVAL) return r;
        r.got = true;
        r.value = raw.retval;
        r.err = raw.err;
        return r;
    }

    // The byte 0 and a passed descriptor: the descriptor, -1 for the byte
    // alone, -2 for nothing within ms.
    int passedDescriptor(int ms = 3000) {
        if (!readable(ms)) return -2;
        char byte = 1;
        struct iovec iov = {&byte, 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        struct msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC) != 1 || byte != 0) return -2;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
        return fd;
    }

    // RPC_SOCKET then RPC_MAP: the application's descriptor, or -1.
    int newSocket() {
        if (!send(socketMsg())) return -1;
        const int fd = passedDescriptor();
        if (fd < 0) return -1;
        send(fdMsg(RPC_MAP, fd));
        return fd;
    }

    // RPC_SOCKET, RPC_BIND and RPC_LISTEN: the listening descriptor, or -1
    // (the failing reply in *failed).
    int listenOn(const char* ip, uint16_t port, Retval* failed = nullptr) {
        const int fd = newSocket();
        if (fd < 0) return -1;
        for (const std::vector<uint8_t>& m : {addrMsg(RPC_BIND, fd, ip, port), listenMsg(fd, 8)}) {
            send(m);
            const Retval r = retval();
            if (!r.got || r.value != 0) {
                if (failed) *failed = r;
                ::close(fd);
                return -1;
            }
        }
        return fd;
    }
    // RPC_SOCKET and RPC_CONNECT: the connected descriptor, or -1 (the reply
    // in *reply either way).
    int connectTo(const char* ip, uint16_t port, Retval* reply = nullptr, int ms = 10000) {
        const int fd = newSocket();
        if (fd < 0) return -1;
        send(addrMsg(RPC_CONNECT, fd, ip, port));
        const Retval r = retval(ms);
        if (reply) *reply = r;
        if (r.got && r.value == 0) return fd;
        ::close(fd);
        return -1;
    }
    // The signal byte on listener, then the new descriptor (mapped, under
    // mapAs when given, as another process holding that number would), or
    // -1.
    int acceptOn(int listener, int ms = 10000, int32_t mapAs = -1) {
        struct pollfd p = {listener, POLLIN, 0};
        char z = 0;
        if (::poll(&p, 1, ms) != 1 || ::recv(listener, &z, 1, 0) != 1 || z != NETCON_RPC_SIGNAL_BYTE) return -1;
        const int fd = passedDescriptor(ms);
        if (fd < 0) return -1;
        send(fdMsg(RPC_MAP, mapAs >= 0 ? mapAs : fd));
        return fd;
    }

private:
    int32_t next() { return ++count_; }
    int fd_ = -1;
    int32_t count_ = 0;
};

}  // namespace test
}  // namespace kv

#endif
