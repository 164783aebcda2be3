#ifndef KV_CLI_UDPSOCKET_HPP
#define KV_CLI_UDPSOCKET_HPP

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/Socks5Protocol.hpp"

namespace kv {

// An IPv4 or IPv6 endpoint, comparable so that it can key a table of flows.
struct SocketAddress {
    struct sockaddr_storage storage {};
    socklen_t length = 0;

    static SocketAddress of(const struct sockaddr* sa, socklen_t len);
    // The endpoint of an IPv4 or IPv6 SOCKS5 address (not a name).
    static SocketAddress ofSocks5(const Socks5Address& address);
    const struct sockaddr* get() const { return reinterpret_cast<const struct sockaddr*>(&storage); }
    int family() const { return length ? storage.ss_family : AF_UNSPEC; }
    uint16_t port() const;
    void setPort(uint16_t port);
    // Same family and address; the ports are not looked at.
    bool sameHost(const SocketAddress& other) const;
    // "a.b.c.d:port" or "[v6]:port".
    std::string text() const;
    Socks5Address toSocks5() const;
    bool operator<(const SocketAddress& other) const;
    bool operator==(const SocketAddress& other) const { return !(*this < other) && !(other < *this); }
};

// A non-blocking UDP socket: of this host's kernel, or of a network's port.
class UdpSocket {
public:
    virtual ~UdpSocket() = default;
    virtual int fd() const = 0;  // readable when a datagram waits
    // The next datagram, cut to `size`; -1 with errno (EAGAIN: none waits;
    // ECONNREFUSED: a connected peer said nobody listens).
    virtual ssize_t receive(uint8_t* buf, size_t size, SocketAddress& from) = 0;
    // One datagram to `to` (null: the connected peer); -1 with errno.
    virtual ssize_t send(const uint8_t* buf, size_t size, const SocketAddress* to) = 0;
    // Where the socket is bound (its port, when the stack picked it).
    virtual SocketAddress local() const = 0;
};

// Opens a UDP socket bound to `at` (null: any port) and, when `peer` is
// given, connected to it; null with `error` (an errno) when it cannot.
using DatagramOpener =
    std::function<std::unique_ptr<UdpSocket>(int family, const SocketAddress* at, const SocketAddress* peer,
                                                  int& error)>;

// This host's kernel sockets.
std::unique_ptr<UdpSocket> openHostDatagram(int family, const SocketAddress* at, const SocketAddress* peer,
                                                 int& error);
// Sockets on a network, through its port (the client library).
DatagramOpener networkDatagrams(uint64_t networkId);

// The largest datagram either kind carries (IPv4's UDP payload bound).
constexpr size_t DATAGRAM_MAX_BYTES = 65507;

}  // namespace kv

#endif
