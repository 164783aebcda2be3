#ifndef KV_CLI_STREAMDIAL_HPP
#define KV_CLI_STREAMDIAL_HPP

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cli/StreamPump.hpp"

namespace kv {

// A TCP connection being opened without blocking the loop: unless ready()
// already, watch fd() for `events()`, then call finish().
class PendingDial {
public:
    virtual ~PendingDial() = default;
    virtual int fd() const = 0;
    virtual uint32_t events() const = 0;
    // The outcome is known already: finish() may be called at once.
    virtual bool ready() const = 0;
    // The connected end (ownership passes to the caller) when ready; false
    // with `error` (an errno) when the connection failed. Called only after
    // fd() became ready.
    virtual bool finish(StreamEnd& out, int& error) = 0;
};

// Into a network, through the client library: the request goes to the
// port's RPC at once and its reply is awaited on the RPC connection, which
// then stays with the connection (StreamEnd::heldFd). Null with `error`
// when the request could not even be made (ENOENT: no port serves the
// network).
PendingDial* dialNetwork(uint64_t networkId, const struct sockaddr_in& to, int& error);

// The same to an IPv6 address of the network.
PendingDial* dialNetwork6(uint64_t networkId, const struct sockaddr_in6& to, int& error);

// A TCP listener on `port` of every address this node has on the network,
// IPv4 and IPv6 in one socket; -1 with errno when the port cannot make one.
// Its RPC connection goes to `rpc`: accepts go through it
// (kvnc_rpc_accept), and it is closed after the listener.
int listenNetwork(uint64_t networkId, uint16_t port, int backlog, int& rpc);

// To a TCP address on this host (a local service).
PendingDial* dialLocal(const struct sockaddr_in& to, int& error);

// The dials in progress of one front end, on its loop: each one's outcome
// goes to its callback once, then the dial is gone. Loop thread only.
class DialSet {
public:
    // ok: `end` is the connection (the callback owns it); else `error`.
    using Done = std::function<void(bool ok, StreamEnd end, int error)>;

    explicit DialSet(EventLoop& loop) : loop_(loop) {}
    ~DialSet();  // drops dials in progress without calling back
    DialSet(const DialSet&) = delete;
    DialSet& operator=(const DialSet&) = delete;

    // Takes the dial; gives up with ETIMEDOUT at `deadlineMs` (steadyMs).
    void add(PendingDial* dial, long long deadlineMs, Done done);
    // Gives up on dials past their deadline. Called from the loop's tick.
    void expire(long long nowMs);
    // Gives up on every dial (ECANCELED), so each callback can release what
    // it holds; for an owner going away.
    void cancelAll();
    size_t size() const { return dials_.size(); }

private:
    struct Entry {
        std::unique_ptr<PendingDial> dial;
        long long deadline;
        Done done;
    };
    // giveUp: 0 to take the dial's outcome, else the errno to report.
    void complete(uint64_t id, int giveUp);

    EventLoop& loop_;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Entry> dials_;
};

// "a.b.c.d:port" as text.
std::string endpointText(const struct sockaddr_in& at);

}  // namespace kv

#endif
