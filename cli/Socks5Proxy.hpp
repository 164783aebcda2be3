#ifndef KV_CLI_SOCKS5PROXY_HPP
#define KV_CLI_SOCKS5PROXY_HPP

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/UdpSocket.hpp"
#include "cli/EventLoop.hpp"
#include "cli/Socks5Protocol.hpp"
#include "cli/Socks5UdpAssociation.hpp"
#include "cli/StreamDial.hpp"
#include "cli/StreamPump.hpp"

namespace kv {

// An IPv4 range as (network, mask), host order.
struct Ipv4Range {
    uint32_t network;
    uint32_t mask;
    bool contains(uint32_t a) const { return (a & mask) == network; }
};

// An IPv6 range as a prefix.
struct Ipv6Range {
    uint8_t prefix[16];
    unsigned bits;
    bool contains(const uint8_t* a) const;
};

// The limits every stream front end applies; our own tuning choices.
struct StreamLimits {
    size_t maxConnections = 256;      // handshaking, connecting and relaying together
    size_t bufferBytes = 128 * 1024;  // per direction of each connection
    int handshakeTimeoutMs = 10000;   // a client's whole SOCKS negotiation
    int connectTimeoutMs = 20000;     // a connection being opened
};

struct Socks5ProxyConfig {
    uint64_t networkId = 0;
    struct sockaddr_in listen {};
    // The network's IPv4 ranges: a destination outside all of them is
    // refused (network unreachable). Empty refuses nothing.
    std::vector<Ipv4Range> ranges;
    std::vector<Ipv6Range> ranges6;  // likewise for IPv6 destinations
    uint32_t boundIpv4 = 0;  // this node's address on the network, for replies
    const Socks5Credentials* credentials = nullptr;  // null: no authentication
    // Names the network knows; false for any other name.
    std::function<bool(const std::string& name, uint32_t& ipv4)> resolve;
    // The IPv6 address of a name `resolve` gives no IPv4 address for; may be empty.
    std::function<bool(const std::string& name, uint8_t ipv6[16])> resolve6;
    StreamLimits limits;
    // UDP sockets on the network, for UDP ASSOCIATE; without it UDP
    // ASSOCIATE is answered "command not supported".
    DatagramOpener networkDatagrams;
    size_t maxAssociations = 64;  // UDP associations at once (each holds its connection too)
    FILE* log = stderr;  // one line per refused client or request
};

// A SOCKS5 server on a local TCP address whose CONNECT requests go into one
// network through its port (the client library), each relayed by a
// StreamPump, and whose UDP ASSOCIATE requests each get an association
// that relays the client's datagrams into the network. BIND is answered
// "command not supported". Loop thread only.
class Socks5Proxy {
public:
    // Listens at config.listen at once; throws std::runtime_error saying
    // which address could not be used and why.
    Socks5Proxy(EventLoop& loop, const Socks5ProxyConfig& config);
    ~Socks5Proxy();
    Socks5Proxy(const Socks5Proxy&) = delete;
    Socks5Proxy& operator=(const Socks5Proxy&) = delete;

    uint16_t port() const { return port_; }  // the bound port (host order)
    // Deadlines of negotiations and connections being opened.
    void tick(long long nowMs);

    size_t connections() const {
        return clients_.size() + dials_.size() + pump_.streams() + associations_.size();
    }
    size_t associations() const { return associations_.size(); }
    uint64_t refusedAtLimit() const { return refusedAtLimit_; }
    uint64_t bytesMoved() const { return pump_.bytesMoved(); }

private:
    struct Client {
        int fd;
        std::string peer;
        long long deadline;
        Socks5Handshake handshake;
    };
    void onAccept();
    void onClientData(int fd);
    void dropClient(int fd);
    void startConnect(std::unique_ptr<Client> client);
    void startAssociation(std::unique_ptr<Client> client);
    // The network endpoint a client named, names resolved; false with the
    // reply owed and why. `where` names it for the log either way.
    bool destination(const Socks5Address& t, SocketAddress& to, std::string& where, Socks5Reply& code,
                     std::string& why);
    void refuse(int fd, const std::string& peer, const std::string& what, Socks5Reply code);
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

    EventLoop& loop_;
    Socks5ProxyConfig config_;
    int listener_ = -1;
    uint16_t port_ = 0;
    StreamPump pump_;
    DialSet dials_;
    std::map<int, std::unique_ptr<Client>> clients_;  // negotiating, by descriptor
    std::map<int, std::unique_ptr<Socks5UdpAssociation>> associations_;  // by control connection
    std::vector<int> endedAssociations_;  // destroyed at the next tick, outside their own handlers
    uint64_t refusedAtLimit_ = 0;
    uint64_t refusedReported_ = 0;
    long long lastLimitNote_ = 0;
};

// Opens a non-blocking TCP listener; throws std::runtime_error naming the
// address. The bound port goes to `port`.
int listenTcp(const struct sockaddr_in& at, uint16_t& port);

// Takes one waiting connection (non-blocking); -1 when none. `peer` gets the
// client's address as text.
int acceptTcp(int listener, std::string& peer);

// The SOCKS reply for a failed connection's errno.
Socks5Reply socksReplyFor(int error);

}  // namespace kv

#endif
