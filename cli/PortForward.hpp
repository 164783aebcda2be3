#ifndef KV_CLI_PORTFORWARD_HPP
#define KV_CLI_PORTFORWARD_HPP

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <map>
#include <memory>

#include "cli/DatagramForward.hpp"
#include "cli/UdpSocket.hpp"
#include "cli/EventLoop.hpp"
#include "cli/Socks5Proxy.hpp"
#include "cli/StreamDial.hpp"
#include "cli/StreamPump.hpp"

namespace kv {

// One forward between a network and this host.
struct ForwardRule {
    enum Kind {
        PUBLISH,  // connections to networkPort of this node's network address go to `local` (a local service)
        REACH,    // connections to `local` (a listener here) go to `remote` on the network
    };
    Kind kind = PUBLISH;
    bool udp = false;  // datagrams, per-source flows; else TCP connections
    uint16_t networkPort = 0;
    struct sockaddr_in local {};
    SocketAddress remote;  // IPv4 or IPv6
};

// Parses the words of one rule: "publish [tcp|udp] <network port>
// [<address>:]<port>" or "reach [tcp|udp] <address>:<port>
// [<address>:]<port>" (TCP when neither is said; a local address defaults
// to 127.0.0.1). Takes the words it used from `words` starting at `at`;
// false with `error` saying what is wrong.
bool parseForwardRule(const std::vector<std::string>& words, size_t& at, ForwardRule& rule, std::string& error);

// The rules of one `forward` command on one network, each TCP connection
// relayed by a StreamPump, each UDP rule by a DatagramForward. A connection that cannot be completed at the far side is
// closed at once (a network client sees the stream end without data; a local
// client sees a reset) and logged. Loop thread only.
class PortForward {
public:
    // Opens every listener at once (the network's through the client
    // library); throws std::runtime_error naming the one that failed.
    // `network` opens UDP sockets on the network, for UDP rules.
    PortForward(EventLoop& loop, uint64_t networkId, const std::vector<ForwardRule>& rules, const StreamLimits& limits,
                FILE* log, DatagramOpener network = nullptr, const DatagramLimits& datagramLimits = DatagramLimits());
    ~PortForward();
    PortForward(const PortForward&) = delete;
    PortForward& operator=(const PortForward&) = delete;

    // The local port each REACH rule listens on, in rule order (0 for others).
    // For UDP rules the datagrams' socket stands in for the listener.
    const std::vector<uint16_t>& localPorts() const { return localPorts_; }
    void tick(long long nowMs);
    // Set when the port dropped a network listener (the network was left or
    // the service stopped): the forward cannot go on.
    bool lostNetwork() const { return lostNetwork_; }

    size_t connections() const { return dials_.size() + pump_.streams(); }
    // The UDP relay of rule `rule` (null for a TCP rule).
    const DatagramForward* datagrams(size_t rule) const {
        auto it = datagrams_.find(rule);
        return it == datagrams_.end() ? nullptr : it->second.get();
    }
    uint64_t refusedAtLimit() const { return refusedAtLimit_; }

private:
    void openDatagramRule(size_t rule, const DatagramOpener& network, const DatagramLimits& limits);
    void closeListeners();
    void onNetworkConnection(size_t rule);
    void onLocalConnection(size_t rule);
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

    EventLoop& loop_;
    uint64_t networkId_;
    std::vector<ForwardRule> rules_;
    StreamLimits limits_;
    FILE* log_;
    std::vector<int> listeners_;
    std::vector<int> listenerRpcs_;  // a network listener's own RPC connection, or -1
    std::vector<uint16_t> localPorts_;
    StreamPump pump_;
    DialSet dials_;
    std::map<size_t, std::unique_ptr<DatagramForward>> datagrams_;  // by rule
    bool lostNetwork_ = false;
    uint64_t refusedAtLimit_ = 0;
    uint64_t refusedReported_ = 0;
    long long lastLimitNote_ = 0;
};

// "[<address>:]<port>" with a default address; false on anything else.
bool parseEndpoint(const std::string& text, const char* defaultAddress, struct sockaddr_in& out);
// "<IPv4 address>:<port>" or "[<IPv6 address>]:<port>"; false on anything else.
bool parseNetworkEndpoint(const std::string& text, SocketAddress& out);

}  // namespace kv

#endif
