#ifndef KV_CLI_DATAGRAMFORWARD_HPP
#define KV_CLI_DATAGRAMFORWARD_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cli/UdpSocket.hpp"
#include "cli/EventLoop.hpp"

namespace kv {

// Our own tuning choices for datagram relays.
struct DatagramLimits {
    size_t maxFlows = 256;   // sources served at once by one forward
    int idleMs = 60000;      // a flow with no datagram either way this long ends
    int batch = 64;          // datagrams taken from one socket per wake-up
};

// Relays UDP for one forward rule: datagrams reach the front socket from
// many sources; each source gets a flow, a socket of its own connected to
// the destination, so that answers find their way back to it. Nothing is
// queued here: a datagram that cannot be sent at once is dropped, as UDP
// may be. A destination that does not answer (nobody listens) drops what it
// is sent and is said once until it answers again; the forward never waits
// on it. Loop thread only.
class DatagramForward {
public:
    // openBack opens one flow's socket, connected to the destination.
    using OpenBack = std::function<std::unique_ptr<UdpSocket>(int& error)>;

    // onFrontLost: the front socket hung up (a network socket whose port
    // went away); called once, and nothing more arrives.
    DatagramForward(EventLoop& loop, std::unique_ptr<UdpSocket> front, OpenBack openBack,
                    const std::string& destination, const DatagramLimits& limits, FILE* log,
                    std::function<void()> onFrontLost);
    ~DatagramForward();
    DatagramForward(const DatagramForward&) = delete;
    DatagramForward& operator=(const DatagramForward&) = delete;

    // Ends idle flows; says how many sources were turned away at the bound.
    void tick(long long nowMs);

    const UdpSocket& front() const { return *front_; }
    size_t flows() const { return flows_.size(); }
    uint64_t refusedAtLimit() const { return refusedAtLimit_; }
    uint64_t unanswered() const { return unanswered_; }  // datagrams the destination refused
    uint64_t unopened() const { return unopened_; }      // datagrams dropped for want of a flow's socket
    uint64_t datagramsMoved() const { return moved_; }

private:
    struct Flow {  // its source is its key in flows_
        std::unique_ptr<UdpSocket> back;
        long long lastActive;
    };
    void onFront(uint32_t events);
    void onBack(const SocketAddress& source, uint32_t events);
    void endFlow(const SocketAddress& source);
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

    EventLoop& loop_;
    std::unique_ptr<UdpSocket> front_;
    OpenBack openBack_;
    std::string destination_;
    DatagramLimits limits_;
    FILE* log_;
    std::function<void()> onFrontLost_;
    std::map<SocketAddress, Flow> flows_;
    std::unique_ptr<uint8_t[]> buffer_;
    bool refusing_ = false;  // said that the destination does not answer, not yet that it does
    bool openFailing_ = false;  // said that a flow's socket could not be opened, and none has since
    uint64_t refusedAtLimit_ = 0, refusedReported_ = 0;
    uint64_t unanswered_ = 0;
    uint64_t unopened_ = 0;
    uint64_t moved_ = 0;
    long long lastLimitNote_ = 0;
};

}  // namespace kv

#endif
