// The program's sockets that go through the network's port, by the
// descriptor numbers the program holds them under. Several numbers share
// one record after dup(); the record, and with it the socket's RPC
// connection, goes when the last of them is closed. A forked child starts
// with a copy of the table and its own copies of the descriptors.
#ifndef KV_NETCON_INTERCEPT_VIRTUALSOCKET_HPP
#define KV_NETCON_INTERCEPT_VIRTUALSOCKET_HPP

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvi {

enum class SocketState { CONNECTING, CONNECTED, BOUND, LISTENING, ACCEPTED, FAILED };

struct VirtualSocket {
    std::mutex lock;  // guards every field below
    SocketState state = SocketState::FAILED;
    // The RPC connection the socket was made through (owned; -1 for an
    // accepted connection, which the port keeps on its listener's).
    int rpc = -1;
    // The number the port knows the application's end under.
    int portFd = -1;
    // A descriptor held open (owned): for a bound socket, the port's end
    // under its received number (portFd); for a listener the port dropped,
    // the far end of the quiet socket put in its place, so that it never
    // reads as ready again.
    int reserved = -1;
    // Which open file the program's descriptor is (fstat), so that a record
    // outliving a close this library never saw (fclose, a raw system call)
    // is not taken for the socket that reuses the number.
    dev_t device = 0;
    ino_t inode = 0;
    // AF_INET or AF_INET6, as the program created the socket; addresses are
    // reported in that family (IPv4-mapped for AF_INET6).
    int family = AF_INET;
    struct sockaddr_in local {};
    struct sockaddr_in peer {};
    // SO_ERROR of a failed connect until read.
    int pendingError = 0;
    // A completed non-blocking connect answers a repeated connect() once
    // with 0, as the kernel does, then with EISCONN.
    bool connectReported = false;
    // Options the port's stack keeps to itself, as the program set them:
    // (level, name) -> value bytes.
    std::map<std::pair<int, int>, std::string> options;

    VirtualSocket() = default;
    VirtualSocket(const VirtualSocket&) = delete;
    VirtualSocket& operator=(const VirtualSocket&) = delete;
    ~VirtualSocket();
};

using SocketRef = std::shared_ptr<VirtualSocket>;

class SocketTable {
public:
    // Cheap enough for every close() of a program that uses no virtual
    // socket at all.
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }
    SocketRef find(int fd);
    void put(int fd, SocketRef s);
    // Removes and returns the entry; the caller drops it outside the lock.
    SocketRef take(int fd);
    // Every entry in [first, last].
    std::vector<SocketRef> takeRange(unsigned first, unsigned last);
    // Every entry, by descriptor.
    std::vector<std::pair<int, SocketRef>> snapshot();

    // Held across fork() so that the child never inherits it locked.
    void lockForFork() { lock_.lock(); }
    void unlockAfterFork() { lock_.unlock(); }

private:
    std::mutex lock_;  // guards sockets_
    std::unordered_map<int, SocketRef> sockets_;
    std::atomic<int> count_{0};  // sockets_.size(), readable without the lock
};

// The process's table; never destroyed, so that close() keeps working while
// the program's static objects are torn down at exit.
SocketTable& socketTable();

}  // namespace kvi

#endif
