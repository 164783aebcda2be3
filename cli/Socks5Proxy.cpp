/*
 * Serves SOCKS5 clients from one event loop and carries their traffic into a single network. An
 * accepted descriptor passes from owner to owner: the map of negotiating clients first, then
 * either the pending dials and the stream pump, or the map of UDP associations keyed by control
 * connection. connections() adds up these holders, so a client counts against the limit at each
 * stage. The loop forgets a client's descriptor before it leaves the negotiating map, because the
 * next owner may watch it and a closed number can be reused. Handlers react to readiness, while
 * tick() has to be called regularly to enforce deadlines and destroy ended associations.
 */
#include "cli/Socks5Proxy.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "cli/LogNote.hpp"

namespace kv {

namespace {

constexpr size_t PROXY_READ_BYTES = 4096;      // per read of a negotiating client
constexpr int PROXY_LISTEN_BACKLOG = 128;
constexpr long long PROXY_LIMIT_NOTE_MS = 5000;  // at most one line this often about the limit

// Closes a client after its last reply without a reset: a socket closed
// with unread input sends one, and the peer may then lose the reply. What
// it sent meanwhile is read and dropped, within a bound.
void closeAfterReply(int fd) {
    // Half-closing first queues the end of stream behind the reply, so the peer can read both
    // while its leftover input is drained. The drain stops when nothing is waiting and after 16
    // reads (64 KiB) at most, so a client that keeps sending cannot hold the loop.
    shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16 && recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
}

}  // namespace

int listenTcp(const struct sockaddr_in& at, uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<const struct sockaddr*>(&at), sizeof(at)) != 0 ||
        listen(fd, PROXY_LISTEN_BACKLOG) != 0) {
        // close() may overwrite errno, so the cause is saved for the message first.
        const int error = errno;
        close(fd);
        throw std::runtime_error("cannot listen on " + endpointText(at) + ": " + std::strerror(error));
    }
    // With port 0 in `at` the kernel picks a free port, so the number is read back from the
    // socket.
    struct sockaddr_in bound;
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &len);
    port = ntohs(bound.sin_port);
    return fd;
}

int acceptTcp(int listener, std::string& peer) {
    struct sockaddr_in from;
    socklen_t len = sizeof(from);
    // On Linux an accepted socket does not inherit these flags from the listener, so both are
    // asked for again. Any failure, not just an empty queue, comes back as -1.
    const int fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    peer = from.sin_family == AF_INET ? endpointText(from) : "?";
    return fd;
}

// Compares prefix bytes until `bits` are used up, the last one perhaps only in part. With bits =
// 20 two bytes must match whole and the third is compared under mask 0xf0: 0xff00 >> 4 is 0xff0,
// and the cast keeps its low byte. Zero bits match every address.
bool Ipv6Range::contains(const uint8_t* a) const {
    for (unsigned i = 0; i < 16 && i * 8 < bits; ++i) {
        const unsigned take = bits - i * 8 >= 8 ? 8 : bits - i * 8;
        const uint8_t mask = uint8_t(0xff00 >> take);
        if ((a[i] & mask) != (prefix[i] & mask)) return false;
    }
    return true;
}

// The protocol has no code for a reset or a timeout, so they are reported as a refusal and an
// unreachable host.
Socks5Reply socksReplyFor(int error) {
    switch (error) {
        case ECONNREFUSED:
        case ECONNRESET: return SOCKS5_CONNECTION_REFUSED;
        case ENETUNREACH: return SOCKS5_NETWORK_UNREACHABLE;
        case EHOSTUNREACH:
        case ETIMEDOUT: return SOCKS5_HOST_UNREACHABLE;
        default: return SOCKS5_GENERAL_FAILURE;
    }
}

Socks5Proxy::Socks5Proxy(EventLoop& loop, const Socks5ProxyConfig& config)
    : loop_(loop), config_(config), pump_(loop, config.limits.bufferBytes), dials_(loop) {
    // The configuration is copied, but its credentials are a plain pointer handed to each
    // handshake, so they must outlive the proxy.
    listener_ = listenTcp(config_.listen, port_);
    try {
        loop_.watch(listener_, EPOLLIN, [this](uint32_t) { onAccept(); });
    } catch (...) {
        // The destructor does not run when the constructor throws, so the listener has to be
        // closed here.
        close(listener_);
        throw;
    }
}

Socks5Proxy::~Socks5Proxy() {
    // This comes first because the callbacks use the proxy's members. Associations need no step
    // here: destroying their map closes their control connections.
    dials_.cancelAll();  // their clients are closed by the callbacks
    loop_.forget(listener_);
    close(listener_);
    for (auto& entry : clients_) {
        loop_.forget(entry.first);
        close(entry.first);
    }
}

void Socks5Proxy::note(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    writeNote(config_.log, "proxy: ", format, args);
    va_end(args);
}

void Socks5Proxy::onAccept() {
    // A bounded batch per wake-up, so a flood of clients cannot starve the
    // streams already running.
    for (int i = 0; i < 64; ++i) {
        std::string peer;
        const int fd = acceptTcp(listener_, peer);
        if (fd < 0) return;
        // The limit is checked after accepting, since a connection left in the queue would keep
        // the listener readable. The client gets no SOCKS reply, and the refusal is only counted,
        // so a flood does not write a line each time; tick() reports the sum.
        if (connections() >= config_.limits.maxConnections) {
            close(fd);
            ++refusedAtLimit_;
            continue;
        }
        // The deadline is fixed here and later bytes do not extend it, so a client sending one
        // byte at a time gets no longer than any other.
        std::unique_ptr<Client> client(new Client{fd, peer, steadyMs() + config_.limits.handshakeTimeoutMs,
                                                  Socks5Handshake(config_.credentials)});
        clients_[fd] = std::move(client);
        loop_.watch(fd, EPOLLIN, [this, fd](uint32_t) { onClientData(fd); });
    }
}

void Socks5Proxy::dropClient(int fd) {
    loop_.forget(fd);
    close(fd);
    clients_.erase(fd);
}

void Socks5Proxy::onClientData(int fd) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& c = *it->second;
    uint8_t bytes[PROXY_READ_BYTES];
    const ssize_t n = recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        dropClient(fd);  // gone before its request was whole
        return;
    }
    const Socks5Handshake::Step step = c.handshake.feed(bytes, size_t(n));
    // Output is sent before the step is looked at, because a failed negotiation can owe the client
    // an answer too.
    const std::string out = c.handshake.takeOutput();
    // Replies are a few bytes on a socket that has sent nothing yet: they
    // fit its buffer whole, or the client is not worth waiting for.
    if (!out.empty() && send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(out.size())) {
        dropClient(fd);
        return;
    }
    if (step == Socks5Handshake::Step::FAILED) {
        // The note reads from the client, so it comes before erase(), which destroys it and leaves
        // `c` dangling. `fd` is a copy and stays usable.
        note("%s: %s", c.peer.c_str(), c.handshake.reason().c_str());
        loop_.forget(fd);
        clients_.erase(it);
        closeAfterReply(fd);
        return;
    }
    if (step == Socks5Handshake::Step::NEED_MORE) return;
    loop_.forget(fd);
    // Leaving the map ends the negotiation deadline that tick() applies and keeps connections()
    // from counting this client twice.
    std::unique_ptr<Client> client = std::move(it->second);
    clients_.erase(it);
    if (client->handshake.udpAssociate()) {
        startAssociation(std::move(client));
    } else {
        startConnect(std::move(client));
    }
}

// Closes `fd`, so callers must already have taken it out of the loop and must not use it
// afterwards.
void Socks5Proxy::refuse(int fd, const std::string& peer, const std::string& what, Socks5Reply code) {
    note("%s: %s", peer.c_str(), what.c_str());
    const std::string r = Socks5Handshake::reply(code, 0, 0);
    const ssize_t sent = send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;  // the client is told if it still listens; it is closed either way
    closeAfterReply(fd);
}

// CONNECT requests and UDP datagrams both come through here, so the same names and ranges apply to
// them. `code` and `why` are written only on failure.
bool Socks5Proxy::destination(const Socks5Address& t, SocketAddress& to, std::string& where, Socks5Reply& code,
                              std::string& why) {
    Socks5Address numeric = t;
    std::string name;
    if (t.isName()) {
        struct in_addr literal;
        struct in6_addr literal6;
        numeric.name.clear();
        if (inet_pton(AF_INET, t.name.c_str(), &literal) == 1) {
            numeric.type = Socks5Address::IPV4;
            numeric.ipv4 = ntohl(literal.s_addr);
        } else if (inet_pton(AF_INET6, t.name.c_str(), &literal6) == 1) {
            numeric.type = Socks5Address::IPV6;
            std::memcpy(numeric.ipv6, literal6.s6_addr, 16);
        } else if (config_.resolve && config_.resolve(t.name, numeric.ipv4)) {
            numeric.type = Socks5Address::IPV4;
        } else if (config_.resolve6 && config_.resolve6(t.name, numeric.ipv6)) {
            numeric.type = Socks5Address::IPV6;
        } else {
            where = t.name;
            why = "\"" + t.name + "\" is not a name this network knows";
            code = SOCKS5_HOST_UNREACHABLE;
            return false;
        }
        name = t.name + " ";
    }
    to = SocketAddress::ofSocks5(numeric);
    where = name + to.text();
    bool inside;
    // The resolved address is checked, so a name cannot lead outside the ranges. IPv6 is
    // unrestricted only when both lists are empty: a network with IPv4 ranges alone refuses every
    // IPv6 destination. IPv4 looks at its own list only.
    if (numeric.type == Socks5Address::IPV6) {
        inside = config_.ranges6.empty() && config_.ranges.empty();
        for (const Ipv6Range& r : config_.ranges6) inside |= r.contains(numeric.ipv6);
    } else {
        inside = config_.ranges.empty();
        for (const Ipv4Range& r : config_.ranges) inside |= r.contains(numeric.ipv4);
    }
    if (!inside) {
        why = where + " is outside the network's addresses";
        code = SOCKS5_NETWORK_UNREACHABLE;
        return false;
    }
    return true;
}

void Socks5Proxy::startConnect(std::unique_ptr<Client> client) {
    SocketAddress to;
    std::string where, why;
    Socks5Reply code = SOCKS5_GENERAL_FAILURE;
    if (!destination(client->handshake.target(), to, where, code, why)) {
        refuse(client->fd, client->peer, why, code);
        return;
    }
    int error = 0;
    PendingDial* dial =
        to.family() == AF_INET6
            ? dialNetwork6(config_.networkId, *reinterpret_cast<const struct sockaddr_in6*>(to.get()), error)
            : dialNetwork(config_.networkId, *reinterpret_cast<const struct sockaddr_in*>(to.get()), error);
    // ECONNREFUSED here concerns the network's port, not the destination, so the code does not
    // come from socksReplyFor(), which would blame the destination.
    if (!dial) {
        refuse(client->fd, client->peer,
               where + ": " + (error == ENOENT || error == ECONNREFUSED ? "the network's port is not up: " : "") +
                   std::strerror(error),
               SOCKS5_GENERAL_FAILURE);
        return;
    }
    // The Client is freed when this method returns, so the callback keeps copies. The descriptor
    // is unwatched while the dial is pending; bytes already read past the request travel in
    // `early`.
    const int fd = client->fd;
    const std::string peer = client->peer, early = client->handshake.rest();
    dials_.add(dial, steadyMs() + config_.limits.connectTimeoutMs,
               [this, fd, peer, early, where](bool ok, StreamEnd server, int error) {
                   if (!ok && error == ECANCELED) {
                       close(fd);  // the proxy is going away
                       return;
                   }
                   if (!ok) {
                       refuse(fd, peer, where + ": " + std::strerror(error), socksReplyFor(error));
                       return;
                   }
                   const std::string r = Socks5Handshake::reply(SOCKS5_SUCCEEDED, config_.boundIpv4, 0);
                   // The success reply must go out before relaying starts, or the server's first
                   // bytes could reach the client ahead of it. If it does not fit whole, both ends
                   // are closed here because the pump has not been given them yet.
                   if (send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(r.size())) {
                       close(fd);
                       closeQuietly(server.fd);
                       closeQuietly(server.heldFd);
                       return;
                   }
                   StreamEnd local;
                   local.fd = fd;
                   pump_.relay(local, server, early, nullptr);
               });
}

void Socks5Proxy::startAssociation(std::unique_ptr<Client> client) {
    const int fd = client->fd;
    if (!config_.networkDatagrams) {
        refuse(fd, client->peer, "UDP ASSOCIATE is not offered here", SOCKS5_COMMAND_NOT_SUPPORTED);
        return;
    }
    if (associations_.size() >= config_.maxAssociations) {
        refuse(fd, client->peer,
               "UDP ASSOCIATE refused: already " + std::to_string(config_.maxAssociations) + " associations (the limit)",
               SOCKS5_GENERAL_FAILURE);
        return;
    }
    // The relay listens on the address the client reached the proxy at,
    // and takes datagrams only from the client's own host: the address in
    // the request could name anyone, so only its port is believed.
    SocketAddress self, client_address;
    self.length = client_address.length = sizeof(self.storage);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&self.storage), &self.length) != 0 ||
        getpeername(fd, reinterpret_cast<struct sockaddr*>(&client_address.storage), &client_address.length) != 0) {
        refuse(fd, client->peer, std::string("UDP ASSOCIATE: ") + std::strerror(errno), SOCKS5_GENERAL_FAILURE);
        return;
    }
    const Socks5Address& said = client->handshake.target();
    client_address.setPort(said.isName() ? 0 : said.port);
    self.setPort(0);
    int error = 0;
    std::unique_ptr<UdpSocket> relay = openHostDatagram(self.family(), &self, nullptr, error);
    if (!relay) {
        refuse(fd, client->peer, std::string("UDP ASSOCIATE: cannot open the relay socket: ") + std::strerror(error),
               SOCKS5_GENERAL_FAILURE);
        return;
    }
    const SocketAddress bound = relay->local();
    // The relay is already bound, so datagrams sent as soon as the client reads this reply wait in
    // the socket until the association watches it.
    const std::string r = Socks5Handshake::reply(SOCKS5_SUCCEEDED, bound.toSocks5().ipv4, bound.port());
    if (send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(r.size())) {
        close(fd);
        return;
    }
    // A refused datagram gets no SOCKS reply, so the code is discarded and only the reason is
    // passed on.
    auto where = [this](const Socks5Address& t, SocketAddress& out, std::string& why) {
        std::string place;
        Socks5Reply code;
        return destination(t, out, place, code, why);
    };
    associations_[fd] = std::unique_ptr<Socks5UdpAssociation>(new Socks5UdpAssociation(
        loop_, fd, client->peer, client_address, std::move(relay), config_.networkDatagrams, where, config_.log,
        [this, fd] { endedAssociations_.push_back(fd); }));
}

void Socks5Proxy::tick(long long nowMs) {
    // Late clients are collected first, since dropClient() erases from the map being walked.
    std::vector<int> late;
    for (auto& entry : clients_) {
        if (nowMs >= entry.second->deadline) late.push_back(entry.first);
    }
    for (int fd : late) {
        note("%s: no whole request within %d ms", clients_[fd]->peer.c_str(), config_.limits.handshakeTimeoutMs);
        dropClient(fd);
    }
    // The control descriptor stays open until this erase, so its number cannot have gone to a new
    // client and the key still names the ended association.
    for (int fd : endedAssociations_) associations_.erase(fd);
    endedAssociations_.clear();
    dials_.expire(nowMs);
    pump_.expire(nowMs);
    // Both totals only grow and their difference is what is still unreported: with 12 refused and
    // 5 reported the line says 7. Refusals within the interval wait for a later tick.
    if (refusedAtLimit_ != refusedReported_ && nowMs - lastLimitNote_ >= PROXY_LIMIT_NOTE_MS) {
        note("%llu connection(s) refused: already %zu open (the limit)",
             static_cast<unsigned long long>(refusedAtLimit_ - refusedReported_), config_.limits.maxConnections);
        refusedReported_ = refusedAtLimit_;
        lastLimitNote_ = nowMs;
    }
}

}  // namespace kv
