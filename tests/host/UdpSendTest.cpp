#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "host/UdpSend.hpp"

namespace kv {
namespace {

// The TTL a datagram arrived with, read through IP_RECVTTL; -1 if none.
int receivedTtl(int fd, char* payload, size_t size) {
    iovec part{payload, size};
    alignas(cmsghdr) char control[64];
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    if (recvmsg(fd, &m, 0) < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            int ttl;
            std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
            return ttl;
        }
    }
    return -1;
}

// A requested TTL applies to its own datagram only: the next one without a
// request leaves with the socket's default again.
TEST(UdpSendTest, TtlTravelsWithItsDatagramOnly) {
    const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    const int on = 1;
    setsockopt(rx, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    timeval wait{5, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&here), sizeof(here)), 0);
    socklen_t len = sizeof(here);
    getsockname(rx, reinterpret_cast<sockaddr*>(&here), &len);
    const InetAddress to(reinterpret_cast<sockaddr*>(&here));
    int defaultTtl = 0;
    len = sizeof(defaultTtl);
    getsockopt(tx, IPPROTO_IP, IP_TTL, &defaultTtl, &len);

    struct Row {
        unsigned ttl;
        int expected;
    } rows[] = {{2, 2}, {0, defaultTtl}, {255, 255}, {1000, 255}, {0, defaultTtl}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ttl);
        ASSERT_TRUE(sendUdp(tx, to, "ping", 4, r.ttl));
        char got[8] = {};
        EXPECT_EQ(receivedTtl(rx, got, sizeof(got)), r.expected);
        EXPECT_EQ(std::string(got, 4), "ping");
    }
    close(rx);
    close(tx);
}

}  // namespace
}  // namespace kv
