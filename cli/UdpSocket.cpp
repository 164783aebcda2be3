/*
 * Implements UDP on this host's kernel and the conversions of an endpoint between sockaddr, SOCKS5
 * and text forms. openHostDatagram creates, binds and connects a descriptor, then hands it to a
 * HostDatagram, which owns it and closes it on destruction. An endpoint keeps its port and address
 * in network byte order inside storage, and its family reads as AF_UNSPEC while length is zero, so
 * whoever fills storage must set length too.
 */
#include "cli/UdpSocket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>


namespace kv {

namespace {

// Returns a pointer into a, so it is valid only as long as a is. Every family but AF_INET6 is read
// as IPv4, so a caller that may hold an unset address checks the family before using the bytes.
const uint8_t* addressBytes(const SocketAddress& a, size_t& size) {
    if (a.family() == AF_INET6) {
        size = 16;
        return reinterpret_cast<const struct sockaddr_in6*>(&a.storage)->sin6_addr.s6_addr;
    }
    size = 4;
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const struct sockaddr_in*>(&a.storage)->sin_addr);
}

class HostDatagram : public UdpSocket {
public:
    explicit HostDatagram(int fd) : fd_(fd) {}
    ~HostDatagram() override { close(fd_); }
    int fd() const override { return fd_; }
    ssize_t receive(uint8_t* buf, size_t size, SocketAddress& from) override {
        from = SocketAddress();
        // recvfrom reads this as the room available and overwrites it with the size of the
        // sender's address.
        from.length = sizeof(from.storage);
        const ssize_t n = recvfrom(fd_, buf, size, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&from.storage),
                                   &from.length);
        // Without this a failed call would leave the full capacity as the length of an address
        // that was never filled in.
        if (n < 0) from.length = 0;
        return n;
    }
    ssize_t send(const uint8_t* buf, size_t size, const SocketAddress* to) override {
        return sendto(fd_, buf, size, MSG_DONTWAIT | MSG_NOSIGNAL, to ? to->get() : nullptr, to ? to->length : 0);
    }
    SocketAddress local() const override {
        SocketAddress a;
        a.length = sizeof(a.storage);
        if (getsockname(fd_, reinterpret_cast<struct sockaddr*>(&a.storage), &a.length) != 0) a.length = 0;
        return a;
    }

private:
    int fd_;
};

}  // namespace

SocketAddress SocketAddress::of(const struct sockaddr* sa, socklen_t len) {
    SocketAddress a;
    // A longer length is cut to the storage, so the copy cannot run past it and length never
    // claims more than was copied.
    if (len > sizeof(a.storage)) len = sizeof(a.storage);
    std::memcpy(&a.storage, sa, len);
    a.length = len;
    return a;
}

SocketAddress SocketAddress::ofSocks5(const Socks5Address& address) {
    SocketAddress a;
    if (address.type == Socks5Address::IPV6) {
        auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        std::memcpy(in6->sin6_addr.s6_addr, address.ipv6, 16);
        a.length = sizeof(*in6);
    } else {
        auto* in = reinterpret_cast<struct sockaddr_in*>(&a.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        in->sin_addr.s_addr = htonl(address.ipv4);
        a.length = sizeof(*in);
    }
    return a;
}

uint16_t SocketAddress::port() const {
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&storage)->sin6_port);
    if (family() == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in*>(&storage)->sin_port);
    return 0;
}

void SocketAddress::setPort(uint16_t port) {
    if (family() == AF_INET6) reinterpret_cast<struct sockaddr_in6*>(&storage)->sin6_port = htons(port);
    if (family() == AF_INET) reinterpret_cast<struct sockaddr_in*>(&storage)->sin_port = htons(port);
}

bool SocketAddress::sameHost(const SocketAddress& other) const {
    // Two unset addresses have equal families but do not count as the same host.
    if (family() != other.family() || (family() != AF_INET && family() != AF_INET6)) return false;
    size_t n, m;
    const uint8_t* a = addressBytes(*this, n);
    const uint8_t* b = addressBytes(other, m);
    return n == m && std::memcmp(a, b, n) == 0;
}

std::string SocketAddress::text() const {
    char host[INET6_ADDRSTRLEN] = "?";
    if (family() != AF_INET && family() != AF_INET6) return "?";
    size_t n;
    inet_ntop(family(), addressBytes(*this, n), host, sizeof(host));
    const std::string port = std::to_string(this->port());
    return family() == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

Socks5Address SocketAddress::toSocks5() const {
    Socks5Address out;
    out.port = port();
    size_t n;
    const uint8_t* b = addressBytes(*this, n);
    if (family() == AF_INET6) {
        out.type = Socks5Address::IPV6;
        std::memcpy(out.ipv6, b, 16);
    } else if (family() == AF_INET) {
        out.ipv4 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    }
    return out;
}

// Orders by family, then port, then address bytes. Equality is derived from this, so whatever is
// not compared here does not tell two endpoints apart. The bytes are big-endian, which makes
// memcmp agree with numeric order.
bool SocketAddress::operator<(const SocketAddress& other) const {
    if (family() != other.family()) return family() < other.family();
    if (port() != other.port()) return port() < other.port();
    if (family() != AF_INET && family() != AF_INET6) return false;
    size_t n, m;
    const uint8_t* a = addressBytes(*this, n);
    const uint8_t* b = addressBytes(other, m);
    return std::memcmp(a, b, n) < 0;
}

std::unique_ptr<UdpSocket> openHostDatagram(int family, const SocketAddress* at, const SocketAddress* peer,
                                                 int& error) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    // Binding comes first because connect would otherwise pick the local address and port itself.
    if ((at && bind(fd, at->get(), at->length) != 0) || (peer && connect(fd, peer->get(), peer->length) != 0)) {
        // Saved before close, which may change errno.
        error = errno;
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<UdpSocket>(new HostDatagram(fd));
}

}  // namespace kv
