/*
 * Relays one client's UDP datagrams between a socket on this host and up to two network sockets,
 * one per address family. Outbound, onRelay() checks the sender, strips the SOCKS5 header,
 * resolves the destination and sends through networkFor(), which opens sockets on demand; inbound,
 * onNetwork() puts a header in front and sends to the client. Both directions share one buffer,
 * which works because each datagram is finished before the next is read. When the control
 * connection ends, end() silences the handlers and the destructor later closes that connection.
 */
#include "cli/Socks5UdpAssociation.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "cli/LogNote.hpp"

namespace kv {

namespace {

constexpr int ASSOCIATION_BATCH = 64;          // datagrams per wake-up
constexpr size_t ASSOCIATION_HEADER_ROOM = 22;  // the longest header made: IPv6

}  // namespace

// The buffer's extra 512 bytes allow for client headers longer than the ones made here: one
// carrying a name can take 4 + 1 + 255 + 2 = 262 bytes.
Socks5UdpAssociation::Socks5UdpAssociation(EventLoop& loop, int control, const std::string& peer,
                                           const SocketAddress& client, std::unique_ptr<UdpSocket> relay,
                                           DatagramOpener network, Destination destination, FILE* log,
                                           std::function<void()> onEnd)
    : loop_(loop), control_(control), peer_(peer), client_(client), relay_(std::move(relay)),
      network_(std::move(network)), destination_(std::move(destination)), log_(log), onEnd_(std::move(onEnd)),
      buffer_(new uint8_t[ASSOCIATION_HEADER_ROOM + DATAGRAM_MAX_BYTES + 512]) {
    loop_.watch(control_, EPOLLIN, [this](uint32_t) { onControl(); });
    loop_.watch(relay_->fd(), EPOLLIN, [this](uint32_t) { onRelay(); });
}

Socks5UdpAssociation::~Socks5UdpAssociation() {
    loop_.forget(control_);
    close(control_);
    loop_.forget(relay_->fd());
    for (auto& s : networkSockets_) {
        if (s) loop_.forget(s->fd());
    }
}

void Socks5UdpAssociation::note(const char* format, ...) {
    if (!log_) return;
    const std::string prefix = "proxy: " + peer_ + ": UDP: ";
    std::va_list args;
    va_start(args, format);
    writeNote(log_, prefix.c_str(), format, args);
    va_end(args);
}

// Stops all handlers but closes nothing, as this runs inside one of them. The control descriptor
// must stay open until destruction because the owner finds the association by its number.
void Socks5UdpAssociation::end() {
    if (ended_) return;
    ended_ = true;
    loop_.forget(control_);
    loop_.forget(relay_->fd());
    for (auto& s : networkSockets_) {
        if (s) loop_.forget(s->fd());
    }
    onEnd_();
}

void Socks5UdpAssociation::onControl() {
    // The client sends nothing more on it; whatever comes is dropped.
    char sink[512];
    const ssize_t n = recv(control_, sink, sizeof(sink), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) end();
}

UdpSocket* Socks5UdpAssociation::networkFor(int family) {
    const int index = family == AF_INET6 ? 1 : 0;
    std::unique_ptr<UdpSocket>& s = networkSockets_[index];
    if (!s) {
        int error = 0;
        // A failed open leaves the slot empty, so the next datagram of this family tries again.
        s = network_(family, nullptr, nullptr, error);
        if (!s) {
            if (!openNoted_) {
                note("cannot open a %s socket on the network: %s", family == AF_INET6 ? "IPv6" : "IPv4",
                     std::strerror(error));
            }
            openNoted_ = true;  // once per association, however many datagrams try
            return nullptr;
        }
        // The handler captures the slot's index, not the socket, because the socket in a slot can
        // be replaced.
        loop_.watch(s->fd(), EPOLLIN, [this, index](uint32_t events) { onNetwork(index, events); });
    }
    return s.get();
}

void Socks5UdpAssociation::onRelay() {
    uint8_t* const buf = buffer_.get();
    const size_t room = ASSOCIATION_HEADER_ROOM + DATAGRAM_MAX_BYTES + 512;
    for (int i = 0; i < ASSOCIATION_BATCH && !ended_; ++i) {
        SocketAddress from;
        const ssize_t n = relay_->receive(buf, room, from);
        if (n < 0) return;
        // The address check: the client's host, and its port once known.
        if (!from.sameHost(client_) || (client_.port() != 0 && from.port() != client_.port())) {
            ++counters_.notClient;
            continue;
        }
        // From now on the port is fixed: if this datagram came from 40000, one from 40001 counts
        // as notClient.
        if (client_.port() == 0) client_.setPort(from.port());
        Socks5Address to;
        size_t payloadAt = 0;
        const Socks5UdpHeader::Parse parsed = Socks5UdpHeader::parse(buf, size_t(n), to, payloadAt);
        if (parsed == Socks5UdpHeader::Parse::FRAGMENT) {
            ++counters_.fragments;
            continue;
        }
        if (parsed != Socks5UdpHeader::Parse::OK) {
            ++counters_.malformed;
            continue;
        }
        SocketAddress target;
        std::string why;
        if (!destination_(to, target, why)) {
            ++counters_.refused;
            if (!noted_) note("datagram dropped: %s", why.c_str());
            noted_ = true;
            continue;
        }
        UdpSocket* network = networkFor(target.family());
        if (network && network->send(buf + payloadAt, size_t(n) - payloadAt, &target) >= 0) ++counters_.relayed;
    }
}

void Socks5UdpAssociation::onNetwork(int index, uint32_t events) {
    if (events & EPOLLHUP) {
        // The port dropped the socket; the next datagram out opens another.
        note("the network's port closed the %s socket", index ? "IPv6" : "IPv4");
        // The loop must forget the descriptor while the socket still exists to name it. The
        // emptied slot makes networkFor() open a new one.
        loop_.forget(networkSockets_[index]->fd());
        networkSockets_[index].reset();
        return;
    }
    UdpSocket& network = *networkSockets_[index];
    // Payloads are read behind room for the longest header, 4 + 16 + 2 = 22 bytes for IPv6.
    uint8_t* const payload = buffer_.get() + ASSOCIATION_HEADER_ROOM;
    for (int i = 0; i < ASSOCIATION_BATCH; ++i) {
        SocketAddress from;
        const ssize_t n = network.receive(payload, DATAGRAM_MAX_BYTES, from);
        if (n < 0) return;
        if (client_.port() == 0) continue;  // nowhere to send it yet
        const std::string header = Socks5UdpHeader::make(from.toSocks5());
        // The header is placed to end exactly where the payload begins, so both go out in one send
        // without moving the payload. An IPv4 header of 10 bytes starts at offset 12 of the
        // buffer.
        uint8_t* const start = payload - header.size();
        std::memcpy(start, header.data(), header.size());
        if (relay_->send(start, header.size() + size_t(n), &client_) >= 0) ++counters_.relayed;
    }
}

}  // namespace kv
