#include "cli/StreamDial.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "netcon/client/kvnc_client.h"
#include "netcon/NetconRpcProtocol.h"

namespace kv {

namespace {

// The port answers RPC_SOCKET at once; only a port that stopped answering
// makes the loop wait this long.
constexpr int DIAL_SOCKET_REPLY_MS = 2000;

// What a port answers to a connect, as against a request that could not
// be made (the RPC connection failed).
bool isConnectOutcome(int error) {
    switch (error) {
        case ECONNREFUSED:
        case ECONNRESET:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EADDRNOTAVAIL:
        case EAFNOSUPPORT:
        case EINVAL: return true;
        default: return false;
    }
}

class NetworkDial : public PendingDial {
public:
    // failed: the connect's outcome when the port already refused it.
    NetworkDial(int rpc, int data, bool connected, int failed = 0)
        : rpc_(rpc), data_(data), connected_(connected), failed_(failed) {}
    ~NetworkDial() override {
        closeQuietly(data_);
        closeQuietly(rpc_);
    }
    int fd() const override { return rpc_; }
    uint32_t events() const override { return EPOLLIN; }
    bool ready() const override { return connected_ || failed_ != 0; }
    bool finish(StreamEnd& out, int& error) override {
        if (failed_ != 0) {
            error = failed_;
            return false;
        }
        if (!connected_ && kvnc_rpc_retval(rpc_, 0) < 0) {
            error = errno;
            return false;
        }
        out.fd = data_;
        out.heldFd = rpc_;
        out.network = true;
        data_ = rpc_ = -1;
        return true;
    }

private:
    int rpc_, data_;
    bool connected_;  // the reply came with the request
    int failed_;
};

class LocalDial : public PendingDial {
public:
    LocalDial(int fd, bool connected) : fd_(fd), connected_(connected) {}
    ~LocalDial() override { closeQuietly(fd_); }
    int fd() const override { return fd_; }
    uint32_t events() const override { return EPOLLOUT; }
    bool ready() const override { return connected_; }
    bool finish(StreamEnd& out, int& error) override {
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        if (soError != 0) {
            error = soError;
            return false;
        }
        out.fd = fd_;
        fd_ = -1;
        return true;
    }

private:
    int fd_;
    bool connected_;
};

}  // namespace

PendingDial* dialNetwork(uint64_t networkId, const struct sockaddr_in& to, int& error) {
    char path[NETCON_RPC_PATH_MAX];
    int rpc = -1, data = -1;
    if (kvnc_rpc_path(networkId, path, sizeof(path)) >= 0 && (rpc = kvnc_rpc_open(path)) >= 0 &&
        (data = kvnc_rpc_socket(rpc, DIAL_SOCKET_REPLY_MS)) >= 0) {
        // A zero wait only sends the request: its reply comes later, on rpc,
        // or has come already (then it is the outcome, a refusal included).
        if (kvnc_rpc_connect(rpc, data, &to, 0) == 0) return new NetworkDial(rpc, data, true);
        if (errno == ETIMEDOUT) return new NetworkDial(rpc, data, false);
        if (isConnectOutcome(errno)) return new NetworkDial(rpc, data, false, errno);
    }
    error = errno;
    closeQuietly(data);
    closeQuietly(rpc);
    return nullptr;
}

PendingDial* dialNetwork6(uint64_t networkId, const struct sockaddr_in6& to, int& error) {
    char path[NETCON_RPC_PATH_MAX];
    int rpc = -1, data = -1;
    NetconRpcAddress address;
    std::memset(&address, 0, sizeof(address));
    address.family = AF_INET6;
    address.port_be = to.sin6_port;
    std::memcpy(address.addr, to.sin6_addr.s6_addr, 16);
    if (kvnc_rpc_path(networkId, path, sizeof(path)) >= 0 && (rpc = kvnc_rpc_open(path)) >= 0 &&
        (data = kvnc_rpc_socket_ex(rpc, AF_INET6, SOCK_STREAM, DIAL_SOCKET_REPLY_MS)) >= 0) {
        // As for IPv4: a zero wait only sends the request.
        if (kvnc_rpc_connect_ex(rpc, data, &address, 0) == 0) return new NetworkDial(rpc, data, true);
        if (errno == ETIMEDOUT) return new NetworkDial(rpc, data, false);
        if (isConnectOutcome(errno)) return new NetworkDial(rpc, data, false, errno);
    }
    error = errno;
    closeQuietly(data);
    closeQuietly(rpc);
    return nullptr;
}

int listenNetwork(uint64_t networkId, uint16_t port, int backlog, int& rpc) {
    char path[NETCON_RPC_PATH_MAX];
    int data = -1;
    rpc = -1;
    NetconRpcAddress any;
    std::memset(&any, 0, sizeof(any));
    any.family = AF_INET6;
    any.port_be = htons(port);
    if (kvnc_rpc_path(networkId, path, sizeof(path)) >= 0 && (rpc = kvnc_rpc_open(path)) >= 0 &&
        (data = kvnc_rpc_socket_ex(rpc, AF_INET6, SOCK_STREAM, DIAL_SOCKET_REPLY_MS)) >= 0 &&
        kvnc_rpc_bind_ex(rpc, data, &any, DIAL_SOCKET_REPLY_MS) >= 0 &&
        kvnc_rpc_listen(rpc, data, backlog, DIAL_SOCKET_REPLY_MS) == 0) {
        return data;
    }
    closeQuietly(data);
    closeQuietly(rpc);
    rpc = -1;
    return -1;
}

PendingDial* dialLocal(const struct sockaddr_in& to, int& error) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to)) == 0) return new LocalDial(fd, true);
    if (errno != EINPROGRESS) {
        error = errno;
        close(fd);
        return nullptr;
    }
    return new LocalDial(fd, false);
}

DialSet::~DialSet() {
    for (auto& entry : dials_) loop_.forget(entry.second.dial->fd());
}

void DialSet::add(PendingDial* dial, long long deadlineMs, Done done) {
    std::unique_ptr<PendingDial> owned(dial);
    const uint64_t id = nextId_++;
    if (owned->ready()) {
        dials_[id] = Entry{std::move(owned), deadlineMs, std::move(done)};
        complete(id, 0);
        return;
    }
    const int fd = owned->fd();
    const uint32_t events = owned->events();
    dials_[id] = Entry{std::move(owned), deadlineMs, std::move(done)};
    try {
        loop_.watch(fd, events, [this, id](uint32_t) { complete(id, 0); });
    } catch (...) {
        dials_.erase(id);
        throw;
    }
}

void DialSet::expire(long long nowMs) {
    std::vector<uint64_t> late;
    for (auto& entry : dials_) {
        if (nowMs >= entry.second.deadline) late.push_back(entry.first);
    }
    for (uint64_t id : late) complete(id, ETIMEDOUT);
}

void DialSet::cancelAll() {
    while (!dials_.empty()) complete(dials_.begin()->first, ECANCELED);
}

void DialSet::complete(uint64_t id, int giveUp) {
    auto it = dials_.find(id);
    if (it == dials_.end()) return;
    Entry entry = std::move(it->second);
    dials_.erase(it);
    loop_.forget(entry.dial->fd());
    StreamEnd end;
    int error = giveUp;
    const bool ok = giveUp == 0 && entry.dial->finish(end, error);
    entry.done(ok, end, error);
}

std::string endpointText(const struct sockaddr_in& at) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &at.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(at.sin_port));
}

}  // namespace kv
