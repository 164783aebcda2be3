// A stand-in for a network's port that speaks the application RPC but
// carries each connection over host TCP on loopback: a connect to
// 10.99.0.2:P reaches 127.0.0.1:P, a listener on virtual port P is a host
// listener on 127.0.0.1 at realPort(P). 10.99.0.4 answers after a delay,
// and 10.99.0.3 never answers, so that programs see connects in progress.
// Datagram sockets are host UDP sockets on 127.0.0.1: a datagram to
// 10.99.0.2:P goes to 127.0.0.1:P, and one from 127.0.0.1:Q comes back as
// from 10.99.0.2:Q.
// It lets the intercept library be tested with real programs, socket calls
// and descriptors, without a user-space stack.
#ifndef KV_TESTS_NETCON_INTERCEPTRELAYPORT_HPP
#define KV_TESTS_NETCON_INTERCEPTRELAYPORT_HPP

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

constexpr int RELAY_DELAYED_CONNECT_MS = 300;

class InterceptRelayPort {
public:
    // Listens at the RPC path of networkId; throws if it cannot.
    explicit InterceptRelayPort(uint64_t networkId);
    ~InterceptRelayPort();
    InterceptRelayPort(const InterceptRelayPort&) = delete;
    InterceptRelayPort& operator=(const InterceptRelayPort&) = delete;

    // The host port behind virtual port p once something listens on it
    // (waits up to timeoutMs), else 0.
    uint16_t realPort(uint16_t virtualPort, int timeoutMs);
    // RPC connections accepted so far, and connections carried.
    int rpcConnections() const { return rpcConnections_.load(); }
    int connections() const { return connections_.load(); }
    // Closes every RPC socket and data socket, as a port that stops does.
    void dropAll();

private:
    struct Rpc;
    void acceptLoop();
    void serve(int rpc);
    void relay(int app, int host);
    struct Peer;
    void relayDatagrams(int app, int host, Peer* peer);
    void listenLoop(int rpc, int appListener, int hostListener, uint16_t virtualPort, int32_t listenerNumber);
    void track(int fd);
    void closeTracked(int fd);

    std::string path_;
    int listener_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> rpcConnections_{0};
    std::atomic<int> connections_{0};
    std::mutex lock_;  // guards listeners_, open_
    std::condition_variable changed_;
    std::map<uint16_t, uint16_t> listeners_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;  // touched only by the accept thread and the destructor
    std::thread acceptThread_;
};

}  // namespace kvtest

#endif
