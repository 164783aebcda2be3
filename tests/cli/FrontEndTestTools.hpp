#ifndef KV_TESTS_CLI_FRONTENDTESTTOOLS_HPP
#define KV_TESTS_CLI_FRONTENDTESTTOOLS_HPP

// What the tests of the proxy, the forwards and their UDP relays share: a
// log to read back, and UDP sockets and services on this host's loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "cli/UdpSocket.hpp"

namespace kv {
namespace test {

inline SocketAddress loopback(uint16_t port, const char* ip = "127.0.0.1") {
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return SocketAddress::of(reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa));
}

// A kernel UDP socket for the test's own clients.
struct Udp {
    int fd;
    explicit Udp(const char* ip = "127.0.0.1", uint16_t port = 0) : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const SocketAddress at = loopback(port, ip);
        EXPECT_EQ(bind(fd, at.get(), at.length), 0) << std::strerror(errno);
    }
    ~Udp() { close(fd); }
    uint16_t port() const {
        struct sockaddr_in sa;
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
        return ntohs(sa.sin_port);
    }
    void sendTo(const std::string& data, const SocketAddress& to) const {
        EXPECT_EQ(sendto(fd, data.data(), data.size(), 0, to.get(), to.length), ssize_t(data.size()))
            << std::strerror(errno);
    }
    // The next datagram within `ms`; "" when none came.
    std::string receive(int ms = 3000, SocketAddress* from = nullptr) const {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        char buf[70000];
        SocketAddress source;
        source.length = sizeof(source.storage);
        const ssize_t n =
            recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&source.storage),
                     &source.length);
        if (from) *from = source;
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
};

// A UDP service on loopback answering each datagram with "<prefix><datagram>".
class UdpEcho {
public:
    explicit UdpEcho(uint16_t port = 0, std::string prefix = "") : socket_("127.0.0.1", port), prefix_(prefix) {
        thread_ = std::thread([this] {
            while (!stop_) {
                SocketAddress from;
                const std::string d = socket_.receive(50, &from);
                if (d.empty()) continue;
                ++received_;
                socket_.sendTo(prefix_ + d, from);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return socket_.port(); }
    int received() const { return received_; }

private:
    Udp socket_;
    std::string prefix_;
    std::atomic<bool> stop_{false};
    std::atomic<int> received_{0};
    std::thread thread_;
};

inline uint16_t unusedUdpPort() {
    Udp probe;
    return probe.port();
}

// Everything a test reads of a front end's log.
struct Log {
    FILE* file = std::tmpfile();
    ~Log() { std::fclose(file); }
    std::string text() {
        std::fflush(file);
        std::rewind(file);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), file)) > 0) out.append(buf, n);
        std::fseek(file, 0, SEEK_END);
        return out;
    }
};

}  // namespace test
}  // namespace kv

#endif
