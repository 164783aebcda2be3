// Carries UDP datagrams over a joined network through its port, with the
// client library, and reports what came back.
//
//   kvtool_DatagramPipe echo NWID PORT        send each datagram back to its
//                                             source, bound to any address
//   kvtool_DatagramPipe ping NWID ADDR PORT SIZE...
//                                             one datagram of each SIZE to an
//                                             echo server, checked on return
// ADDR is IPv4 or IPv6 (the socket's family follows it). Options:
// --count N (echo: datagrams to answer, 0 = until --timeout, default 0),
// --timeout S (every wait, default 30).
//
// echo prints "listening port=P" once bound, then "echoed=N". ping prints
// one line per size, "size=N ok", "size=N lost" (no answer in three tries
// of a second each), "size=N wrong" or "size=N refused ERRNO_TEXT", and
// exits with 1 unless every size was ok or refused with EMSGSIZE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/client/kvnc_client.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: kvtool_DatagramPipe echo NWID PORT [--count N] [--timeout S]\n"
                 "       kvtool_DatagramPipe ping NWID ADDR PORT SIZE... [--timeout S]\n");
    return 2;
}

int echo(uint64_t nwid, uint16_t port, long count, int timeoutS) {
    struct sockaddr_in6 any;
    std::memset(&any, 0, sizeof(any));
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    const int fd = kvnc_udp_open(nwid, AF_INET6, reinterpret_cast<struct sockaddr*>(&any), sizeof(any));
    if (fd < 0) {
        std::printf("datagrampipe: open: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("listening port=%u\n", port);
    std::fflush(stdout);
    std::vector<char> buf(NETCON_DATAGRAM_PAYLOAD_MAX);
    long echoed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    while ((count == 0 || echoed < count) && std::chrono::steady_clock::now() < end) {
        struct sockaddr_storage from;
        socklen_t len = sizeof(from);
        const ssize_t n =
            kvnc_udp_recvfrom(fd, buf.data(), buf.size(), reinterpret_cast<struct sockaddr*>(&from), &len, 1000);
        if (n < 0) {
            if (errno == ETIMEDOUT) continue;
            std::printf("datagrampipe: receive: %s\n", std::strerror(errno));
            return 1;
        }
        if (kvnc_udp_sendto(fd, buf.data(), static_cast<size_t>(n), reinterpret_cast<struct sockaddr*>(&from), len) >= 0)
            ++echoed;
    }
    std::printf("echoed=%ld\n", echoed);
    kvnc_close(fd);
    return 0;
}

int ping(uint64_t nwid, const char* address, uint16_t port, const std::vector<size_t>& sizes) {
    struct sockaddr_storage to;
    std::memset(&to, 0, sizeof(to));
    socklen_t len;
    int family;
    auto* in4 = reinterpret_cast<struct sockaddr_in*>(&to);
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&to);
    if (::inet_pton(AF_INET, address, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        len = sizeof(*in4);
        family = AF_INET;
    } else if (::inet_pton(AF_INET6, address, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        len = sizeof(*in6);
        family = AF_INET6;
    } else {
        std::printf("datagrampipe: not an address: %s\n", address);
        return 1;
    }
    const int fd = kvnc_udp_open(nwid, family, nullptr, 0);
    if (fd < 0) {
        std::printf("datagrampipe: open: %s\n", std::strerror(errno));
        return 1;
    }
    bool allWell = true;
    std::vector<char> back(NETCON_DATAGRAM_PAYLOAD_MAX + 1);
    unsigned seed = 0;
    for (size_t size : sizes) {
        std::vector<char> sent(size);
        ++seed;
        for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>((i * 7 + seed * 13) & 0xff);
        const char* outcome = "lost";
        for (int attempt = 0; attempt < 3 && std::strcmp(outcome, "lost") == 0; ++attempt) {
            if (kvnc_udp_sendto(fd, sent.data(), size, reinterpret_cast<struct sockaddr*>(&to), len) < 0) {
                std::printf("size=%zu refused %s\n", size, std::strerror(errno));
                if (errno != EMSGSIZE) allWell = false;
                outcome = nullptr;
                break;
            }
            // Answers to earlier tries may still come: only the right size counts.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < end) {
                const ssize_t n = kvnc_udp_recvfrom(fd, back.data(), back.size(), nullptr, nullptr, 1000);
                if (n < 0) break;
                if (static_cast<size_t>(n) != size) continue;
                outcome = std::memcmp(back.data(), sent.data(), size) == 0 ? "ok" : "wrong";
                break;
            }
        }
        if (!outcome) continue;
        std::printf("size=%zu %s\n", size, outcome);
        if (std::strcmp(outcome, "ok") != 0) allWell = false;
    }
    kvnc_close(fd);
    return allWell ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    long count = 0;
    int timeoutS = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--count" && i + 1 < argc) count = std::atol(argv[++i]);
        else if (a == "--timeout" && i + 1 < argc) timeoutS = std::atoi(argv[++i]);
        else args.push_back(a);
    }
    if (args.size() < 3) return usage();
    const uint64_t nwid = std::strtoull(args[1].c_str(), nullptr, 16);
    if (args[0] == "echo" && args.size() == 3)
        return echo(nwid, static_cast<uint16_t>(std::atoi(args[2].c_str())), count, timeoutS);
    if (args[0] == "ping" && args.size() >= 5) {
        std::vector<size_t> sizes;
        for (size_t i = 4; i < args.size(); ++i) sizes.push_back(std::strtoul(args[i].c_str(), nullptr, 10));
        return ping(nwid, args[2].c_str(), static_cast<uint16_t>(std::atoi(args[3].c_str())), sizes);
    }
    return usage();
}
