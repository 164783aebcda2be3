#ifndef KV_CLI_SOCKS5UDPASSOCIATION_HPP
#define KV_CLI_SOCKS5UDPASSOCIATION_HPP

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cli/UdpSocket.hpp"
#include "cli/EventLoop.hpp"

namespace kv {

// One client's UDP ASSOCIATE: a relay socket on this host takes the
// client's datagrams, each led by the SOCKS5 UDP header naming where it
// goes, and sends their payloads into the network; what comes back is sent
// to the client led by a header naming its source. Only datagrams from the
// client's address are taken, and once the client's port is known (said in
// its request, or learnt from its first datagram) only from that port.
// Fragments (FRAG not 0) are dropped: this relay does not reassemble.
// Nothing is queued: a datagram that cannot be sent at once is dropped.
// The association ends when its TCP control connection ends. Loop thread
// only.
class Socks5UdpAssociation {
public:
    // The network endpoint a client's address names (resolving names);
    // false with why it is refused.
    using Destination = std::function<bool(const Socks5Address& to, SocketAddress& out, std::string& why)>;
    struct Counters {
        uint64_t relayed = 0;      // datagrams sent on, either way
        uint64_t notClient = 0;    // from another address or port: dropped
        uint64_t fragments = 0;    // FRAG not 0: dropped
        uint64_t malformed = 0;    // no whole header: dropped
        uint64_t refused = 0;      // destination refused (outside, unknown name)
    };

    // Takes control (the TCP connection) and relay (bound, on this host).
    // `client` is the client's address, with port 0 when not yet known.
    // onEnd is called once, from the loop, when the control connection
    // ends; the owner then destroys the association (not from onEnd).
    Socks5UdpAssociation(EventLoop& loop, int control, const std::string& peer, const SocketAddress& client,
                         std::unique_ptr<UdpSocket> relay, DatagramOpener network, Destination destination,
                         FILE* log, std::function<void()> onEnd);
    ~Socks5UdpAssociation();
    Socks5UdpAssociation(const Socks5UdpAssociation&) = delete;
    Socks5UdpAssociation& operator=(const Socks5UdpAssociation&) = delete;

    const Counters& counters() const { return counters_; }

private:
    void onControl();
    void onRelay();
    void onNetwork(int index, uint32_t events);
    UdpSocket* networkFor(int family);
    void end();
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

    EventLoop& loop_;
    int control_;
    std::string peer_;
    SocketAddress client_;
    std::unique_ptr<UdpSocket> relay_;
    DatagramOpener network_;
    Destination destination_;
    FILE* log_;
    std::function<void()> onEnd_;
    std::unique_ptr<UdpSocket> networkSockets_[2];  // IPv4, IPv6; opened when first needed
    bool noted_ = false;      // one line per association about refused datagrams
    bool openNoted_ = false;  // and one about network sockets that could not be opened
    bool ended_ = false;
    Counters counters_;
    std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace kv

#endif
