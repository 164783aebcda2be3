/*
 * Adapts the kvnc client's UDP calls to the UdpSocket interface, so datagram code can run over a
 * network chosen by id. networkDatagrams keeps the id in an opener; each call opens a descriptor,
 * gives it to a NetworkDatagram that closes it on destruction, and returns that object once it is
 * non-blocking and, when a peer was given, connected.
 */
#include <cerrno>

#include "cli/UdpSocket.hpp"
#include "cli/StreamPump.hpp"
#include "netcon/client/kvnc_client.h"

namespace kv {

namespace {

class NetworkDatagram : public UdpSocket {
public:
    explicit NetworkDatagram(int fd) : fd_(fd) {}
    ~NetworkDatagram() override { kvnc_close(fd_); }
    int fd() const override { return fd_; }
    ssize_t receive(uint8_t* buf, size_t size, SocketAddress& from) override {
        from = SocketAddress();
        // The length goes in as the buffer's capacity and comes back as the sender's address size.
        from.length = sizeof(from.storage);
        const ssize_t n = kvnc_udp_recvfrom(fd_, buf, size, reinterpret_cast<struct sockaddr*>(&from.storage),
                                            &from.length, 0);
        if (n < 0) {
            from.length = 0;
            if (errno == ETIMEDOUT) errno = EAGAIN;  // a zero wait that found nothing
        }
        return n;
    }
    ssize_t send(const uint8_t* buf, size_t size, const SocketAddress* to) override {
        return kvnc_udp_sendto(fd_, buf, size, to ? to->get() : nullptr, to ? to->length : 0);
    }
    SocketAddress local() const override {
        SocketAddress a;
        a.length = sizeof(a.storage);
        if (kvnc_names(fd_, reinterpret_cast<struct sockaddr*>(&a.storage), &a.length, nullptr, nullptr) != 0) {
            a.length = 0;
        }
        return a;
    }

private:
    int fd_;
};

}  // namespace

DatagramOpener networkDatagrams(uint64_t networkId) {
    return [networkId](int family, const SocketAddress* at, const SocketAddress* peer,
                       int& error) -> std::unique_ptr<UdpSocket> {
        const int fd = kvnc_udp_open(networkId, family, at ? at->get() : nullptr, at ? at->length : 0);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        // Ownership moves here before the steps that can fail, so the early return below closes
        // the descriptor.
        std::unique_ptr<UdpSocket> s(new NetworkDatagram(fd));
        if (!makeNonBlocking(fd) || (peer && kvnc_udp_connect(fd, peer->get(), peer->length) != 0)) {
            // Copied before returning, because destroying s calls kvnc_close, which may change
            // errno.
            error = errno;
            return nullptr;
        }
        return s;
    };
}

}  // namespace kv
