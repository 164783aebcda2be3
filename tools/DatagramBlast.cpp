// Sends UDP datagrams into a joined network through its port's client
// library, as fast as the library takes them, for the UDP benchmarks'
// reference figure:
//
//   kvtool_DatagramBlast NWID ADDR PORT SECONDS SIZE
//
// Prints "sent COUNT SIZE"; errors print "datagramblast: WHAT: strerror"
// and exit with 1.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netcon/client/kvnc_client.h"

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "datagramblast: %s: %s\n", what, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s NWID ADDR PORT SECONDS SIZE\n", argv[0]);
        return 2;
    }
    const uint64_t nwid = std::strtoull(argv[1], nullptr, 16);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(std::atoi(argv[3])));
    if (inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) {
        std::fprintf(stderr, "datagramblast: \"%s\" is not an IPv4 address\n", argv[2]);
        return 2;
    }
    const double seconds = std::atof(argv[4]);
    const std::vector<char> payload(size_t(std::atoi(argv[5])), 'x');
    const int fd = kvnc_udp_open(nwid, AF_INET, nullptr, 0);
    if (fd < 0) return fail("kvnc_udp_open");
    unsigned long long sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            if (kvnc_udp_sendto(fd, payload.data(), payload.size(), reinterpret_cast<const struct sockaddr*>(&to),
                                sizeof(to)) >= 0) {
                ++sent;
            } else if (errno != EAGAIN && errno != ENOBUFS) {
                return fail("kvnc_udp_sendto");
            }
        }
    }
    std::printf("sent %llu %zu\n", sent, payload.size());
    kvnc_close(fd);
    return 0;
}
