/*
 * Relays TCP connections and UDP datagrams between a network and this host by parsed rules. The
 * constructor opens a listener or a datagram relay for each rule; the loop then calls the accept
 * handlers, which dial the far side and give both ends to the pump once the dial succeeds. The
 * listener, RPC and local port vectors are indexed by rule number, so each rule must add an entry
 * to all three, even if only a placeholder. Timeouts and the summary of refused connections depend
 * on tick being called regularly. Losing a network listener sets lostNetwork_ and stops the loop.
 */
#include "cli/PortForward.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "cli/LogNote.hpp"
#include "cli/PortArgument.hpp"
#include "netcon/client/kvnc_client.h"

namespace kv {

namespace {

constexpr int FORWARD_NETWORK_BACKLOG = 128;
// The port sends the descriptor right after the signal byte; this only
// bounds the wait for a port that stopped half-way.
constexpr int FORWARD_ACCEPT_MS = 2000;
constexpr long long FORWARD_LIMIT_NOTE_MS = 5000;

// The digit check is needed because parsePortArgument stops quietly at the first other character,
// so "80x" would pass as 80. "70000" comes back saturated as 65536 and fails the range test, as
// does 0. `port` is written only on success.
bool validPort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned value = parsePortArgument(text.c_str());
    if (value < 1 || value > 65535) return false;
    port = uint16_t(value);
    return true;
}

// A client that only sees its connection end cannot tell refusal from an
// empty answer: a reset says "refused" as a kernel would.
void closeWithReset(int fd) {
    // Lingering switched on with a zero timeout makes close drop unsent data and send a reset
    // instead of an orderly end.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

}  // namespace

bool parseEndpoint(const std::string& text, const char* defaultAddress, struct sockaddr_in& out) {
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? std::string(defaultAddress ? defaultAddress : "")
                                                        : text.substr(0, colon);
    uint16_t port;
    if (!validPort(colon == std::string::npos ? text : text.substr(colon + 1), port)) return false;
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return false;
    out.sin_port = htons(port);
    return true;
}

bool parseNetworkEndpoint(const std::string& text, SocketAddress& out) {
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        struct sockaddr_in6 sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin6_family = AF_INET6;
        uint16_t port;
        // For "[fd00::1]:80", `close` is 8, so the address is the 7 characters from index 1 and
        // the port starts at index 10. The npos test must stay first, because the later operands
        // do arithmetic on `close`.
        if (close == std::string::npos || inet_pton(AF_INET6, text.substr(1, close - 1).c_str(), &sa.sin6_addr) != 1 ||
            !validPort(text.substr(close + 2), port)) {
            return false;
        }
        sa.sin6_port = htons(port);
        out = SocketAddress::of(reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa));
        return true;
    }
    struct sockaddr_in sa;
    // The null default makes the address mandatory here: a bare port leaves the host empty, which
    // parseEndpoint refuses.
    if (!parseEndpoint(text, nullptr, sa)) return false;
    out = SocketAddress::of(reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa));
    return true;
}

bool parseForwardRule(const std::vector<std::string>& words, size_t& at, ForwardRule& rule, std::string& error) {
    rule = ForwardRule();
    // The protocol word is optional, and a rule takes four words with it and three without. For
    // "publish udp 53 5353" at 0, base is 1, the ports are words 2 and 3, and `at` ends at 4.
    const bool named = at + 1 < words.size() && (words[at + 1] == "tcp" || words[at + 1] == "udp");
    if (at + (named ? 4 : 3) > words.size()) {
        error = "a rule is \"publish [tcp|udp] <network port> [<address>:]<port>\" or "
                "\"reach [tcp|udp] <address>:<port> [<address>:]<port>\"";
        return false;
    }
    const std::string& kind = words[at];
    rule.udp = named && words[at + 1] == "udp";
    const size_t base = named ? at + 1 : at;  // the rule's other words follow the protocol
    if (kind == "publish") {
        rule.kind = ForwardRule::PUBLISH;
        if (!validPort(words[base + 1], rule.networkPort)) {
            error = "\"" + words[base + 1] + "\" is not a port (1 to 65535) for the network side of publish";
            return false;
        }
        if (!parseEndpoint(words[base + 2], "127.0.0.1", rule.local)) {
            error = "\"" + words[base + 2] + "\" is not a local service ([<IPv4 address>:]<port>)";
            return false;
        }
    } else if (kind == "reach") {
        rule.kind = ForwardRule::REACH;
        if (!parseNetworkEndpoint(words[base + 1], rule.remote)) {
            error = "\"" + words[base + 1] + "\" is not a network address (<IPv4 address>:<port> or "
                    "[<IPv6 address>]:<port>)";
            return false;
        }
        if (!parseEndpoint(words[base + 2], "127.0.0.1", rule.local)) {
            error = "\"" + words[base + 2] + "\" is not a local listening address ([<IPv4 address>:]<port>)";
            return false;
        }
    } else {
        error = "\"" + kind + "\" is not a rule: publish or reach";
        return false;
    }
    // `at` moves only on success, so after an error it still points at the rule's first word.
    // `rule` may be partly filled by then.
    at = base + 3;
    return true;
}

PortForward::PortForward(EventLoop& loop, uint64_t networkId, const std::vector<ForwardRule>& rules,
                         const StreamLimits& limits, FILE* log, DatagramOpener network,
                         const DatagramLimits& datagramLimits)
    : loop_(loop), networkId_(networkId), rules_(rules), limits_(limits), log_(log), pump_(loop, limits.bufferBytes),
      dials_(loop) {
    // A destructor does not run for an object whose constructor throws. The handler below must
    // therefore close the descriptors already opened and take them out of the loop, whose
    // callbacks hold `this`.
    try {
        for (size_t i = 0; i < rules_.size(); ++i) {
            const ForwardRule& r = rules_[i];
            // Pushed before listening so that listenNetwork has a slot to fill. If opening then
            // fails, this vector is one longer than listeners_, which is why cleanup walks
            // listeners_.
            listenerRpcs_.push_back(-1);
            if (r.udp) {
                // Placeholders keep the indexes aligned with rules_. They must be in place before
                // openDatagramRule, which writes localPorts_[i] for a REACH rule.
                listeners_.push_back(-1);
                localPorts_.push_back(0);
                openDatagramRule(i, network, datagramLimits);
                continue;
            }
            int fd;
            uint16_t localPort = 0;
            if (r.kind == ForwardRule::PUBLISH) {
                // Both families where the port has IPv6; else IPv4 alone.
                fd = listenNetwork(networkId_, r.networkPort, FORWARD_NETWORK_BACKLOG, listenerRpcs_.back());
                if (fd < 0) fd = kvnc_listen(networkId_, r.networkPort, FORWARD_NETWORK_BACKLOG);
                if (fd < 0) {
                    throw std::runtime_error("cannot listen on port " + std::to_string(r.networkPort) +
                                             " of the network: " + std::strerror(errno));
                }
            } else {
                fd = listenTcp(r.local, localPort);
            }
            listeners_.push_back(fd);
            localPorts_.push_back(localPort);
            const bool fromNetwork = r.kind == ForwardRule::PUBLISH;
            loop_.watch(fd, EPOLLIN, [this, i, fromNetwork](uint32_t) {
                if (fromNetwork) onNetworkConnection(i); else onLocalConnection(i);
            });
        }
    } catch (...) {
        datagrams_.clear();
        closeListeners();
        throw;
    }
}

void PortForward::closeListeners() {
    for (size_t i = 0; i < listeners_.size(); ++i) {
        if (listeners_[i] < 0) continue;
        // Forgotten before it is closed: the system can hand a closed descriptor's number to
        // something else, which the loop would then be watching.
        loop_.forget(listeners_[i]);
        // A listener with its own RPC connection consists of two descriptors, and both are closed
        // here directly. One without goes through the client library.
        if (i < listenerRpcs_.size() && listenerRpcs_[i] >= 0) {
            close(listeners_[i]);
            close(listenerRpcs_[i]);
        } else {
            kvnc_close(listeners_[i]);  // plain close() for a local TCP listener
        }
    }
    listeners_.clear();
}

void PortForward::openDatagramRule(size_t i, const DatagramOpener& network, const DatagramLimits& limits) {
    const ForwardRule& r = rules_[i];
    if (!network) throw std::runtime_error("UDP rules need the network's datagram sockets");
    const SocketAddress local = SocketAddress::of(reinterpret_cast<const struct sockaddr*>(&r.local), sizeof(r.local));
    int error = 0;
    std::unique_ptr<UdpSocket> front;
    DatagramForward::OpenBack openBack;
    std::string destination;
    if (r.kind == ForwardRule::PUBLISH) {
        // Every address of this node: an IPv6 socket on the port takes both
        // families; a port without IPv6 gets an IPv4 one.
        const auto anyAddress = [&r](Socks5Address::Type type) {
            Socks5Address any;  // all zero: the wildcard
            any.type = type;
            any.port = r.networkPort;
            return SocketAddress::ofSocks5(any);
        };
        const SocketAddress at6 = anyAddress(Socks5Address::IPV6);
        // IPv6 is tried first because that socket serves both families. Both attempts share
        // `error`, and the exception is thrown only after the IPv4 one has failed as well.
        front = network(AF_INET6, &at6, nullptr, error);
        if (!front) {
            const SocketAddress at = anyAddress(Socks5Address::IPV4);
            front = network(AF_INET, &at, nullptr, error);
        }
        if (!front) {
            throw std::runtime_error("cannot open UDP port " + std::to_string(r.networkPort) +
                                     " of the network: " + std::strerror(error));
        }
        destination = "local service " + local.text() + " (UDP)";
        // `local` is captured by value because the relay can call this after the function has
        // returned. The REACH branch copies `network` and `remote` for the same reason.
        openBack = [local](int& e) { return openHostDatagram(local.family(), nullptr, &local, e); };
    } else {
        const SocketAddress remote = r.remote;
        front = openHostDatagram(local.family(), &local, nullptr, error);
        if (!front) throw std::runtime_error("cannot use UDP " + local.text() + ": " + std::strerror(error));
        localPorts_[i] = front->local().port();
        destination = remote.text() + " on the network (UDP)";
        openBack = [network, remote](int& e) { return network(remote.family(), nullptr, &remote, e); };
    }
    datagrams_[i] = std::unique_ptr<DatagramForward>(
        new DatagramForward(loop_, std::move(front), openBack, destination, limits, log_, [this, i] {
            note("the network's port closed UDP port %u (the network was left or the service stopped)",
                 unsigned(rules_[i].networkPort));
            lostNetwork_ = true;
            loop_.stop();
        }));
}

PortForward::~PortForward() {
    // This has to happen in the destructor's body, while the members those callbacks reach through
    // `this` still exist.
    dials_.cancelAll();  // their callbacks close the connections they hold
    datagrams_.clear();
    closeListeners();
}

void PortForward::note(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    writeNote(log_, "forward: ", format, args);
    va_end(args);
}

void PortForward::onNetworkConnection(size_t rule) {
    const ForwardRule& r = rules_[rule];
    // The way to accept must match the way the constructor listened: an RPC descriptor of -1 means
    // the listener came from kvnc_listen.
    const int fd = listenerRpcs_[rule] >= 0 ? kvnc_rpc_accept(listenerRpcs_[rule], listeners_[rule], FORWARD_ACCEPT_MS)
                                            : kvnc_accept(listeners_[rule], FORWARD_ACCEPT_MS);
    if (fd < 0) {
        // These two errors are taken as the end of the listener itself, so the whole forward
        // stops. Any other error is only logged, and the listener stays watched for the next
        // connection.
        if (errno == ECONNABORTED || errno == ECONNRESET) {
            note("the network's port closed the listener on port %u (the network was left or the service stopped)",
                 unsigned(r.networkPort));
            loop_.forget(listeners_[rule]);
            lostNetwork_ = true;
            loop_.stop();
        } else {
            note("accepting on network port %u: %s", unsigned(r.networkPort), std::strerror(errno));
        }
        return;
    }
    // The count includes dials still in progress as well as relayed streams, so a slow far side
    // also uses up the limit. The connection is accepted and then closed, so the client sees an
    // end instead of waiting in the queue.
    if (connections() >= limits_.maxConnections) {
        close(fd);
        ++refusedAtLimit_;
        return;
    }
    StreamEnd network;
    network.fd = fd;
    network.network = true;
    const std::string service = endpointText(r.local);
    int error = 0;
    PendingDial* dial = dialLocal(r.local, error);
    // From here the callback owns network.fd: each path either closes it or passes it to the pump.
    // It captures copies because it may run long after this handler has returned.
    auto done = [this, network, service, rule](bool ok, StreamEnd local, int error) {
        if (!ok && error == ECANCELED) {
            close(network.fd);  // the forward is going away
            return;
        }
        if (!ok) {
            note("local service %s refused a connection from network port %u (%s): closed it", service.c_str(),
                 unsigned(rules_[rule].networkPort), std::strerror(error));
            close(network.fd);
            return;
        }
        pump_.relay(network, local, "", nullptr);
    };
    // A null dial means it failed at once. The same callback handles that, so the logging and
    // closing exist in one place.
    if (!dial) {
        done(false, StreamEnd(), error);
        return;
    }
    // The deadline is an absolute time on the steadyMs clock, so the nowMs given to tick has to
    // come from that clock too.
    dials_.add(dial, steadyMs() + limits_.connectTimeoutMs, done);
}

void PortForward::onLocalConnection(size_t rule) {
    const ForwardRule& r = rules_[rule];
    // Takes at most 64 connections per wake-up, so a burst on one listener cannot hold up the rest
    // of the loop. A negative descriptor ends the batch early.
    for (int i = 0; i < 64; ++i) {
        std::string peer;
        const int fd = acceptTcp(listeners_[rule], peer);
        if (fd < 0) return;
        if (connections() >= limits_.maxConnections) {
            close(fd);
            ++refusedAtLimit_;
            continue;
        }
        const std::string target = r.remote.text();
        int error = 0;
        // The family picks both the dial function and the cast, as the stored address is only
        // valid to read as the structure of its own family.
        PendingDial* dial =
            r.remote.family() == AF_INET6
                ? dialNetwork6(networkId_, *reinterpret_cast<const struct sockaddr_in6*>(r.remote.get()), error)
                : dialNetwork(networkId_, *reinterpret_cast<const struct sockaddr_in*>(r.remote.get()), error);
        auto done = [this, fd, peer, target](bool ok, StreamEnd network, int error) {
            if (!ok && error == ECANCELED) {
                close(fd);  // the forward is going away
                return;
            }
            if (!ok) {
                note("%s: %s on the network: %s%s", peer.c_str(), target.c_str(),
                     error == ENOENT ? "the network's port is not up: " : "", std::strerror(error));
                closeWithReset(fd);
                return;
            }
            StreamEnd local;
            local.fd = fd;
            pump_.relay(local, network, "", nullptr);
        };
        if (!dial) {
            done(false, StreamEnd(), error);
            // Continues rather than returns, so one failed dial does not hold back the other
            // connections waiting on this listener.
            continue;
        }
        dials_.add(dial, steadyMs() + limits_.connectTimeoutMs, done);
    }
}

void PortForward::tick(long long nowMs) {
    for (auto& entry : datagrams_) entry.second->tick(nowMs);
    dials_.expire(nowMs);
    pump_.expire(nowMs);
    // Both counters only grow, and their difference is what has not been logged yet: 12 refused
    // with 5 reported gives a note about 7. Refusals within the 5000 ms after a note add up for
    // the next one.
    if (refusedAtLimit_ != refusedReported_ && nowMs - lastLimitNote_ >= FORWARD_LIMIT_NOTE_MS) {
        note("%llu connection(s) refused: already %zu open (the limit)",
             static_cast<unsigned long long>(refusedAtLimit_ - refusedReported_), limits_.maxConnections);
        refusedReported_ = refusedAtLimit_;
        lastLimitNote_ = nowMs;
    }
}

}  // namespace kv
