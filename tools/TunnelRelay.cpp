// A relay for the TCP fallback tunnel, for nodes whose UDP to the Internet
// is blocked.
//
//   kvtool_TunnelRelay [-p PORT] [-b ADDRESS] [-c MAX_CONNECTIONS]
//
// Listens on ADDRESS (default 0.0.0.0) port PORT (default 443). Each
// accepted connection gets a UDP socket of its own: every framed packet it
// sends goes out of that socket to the address the frame names, and every
// datagram coming back to that socket is framed with its sender's address
// and written to the connection. Bounds: MAX_CONNECTIONS (default 256) at
// once, 4 MiB of frames waiting for a slow connection (later datagrams are
// dropped), and a connection that sends anything but well-formed frames is
// dropped. Packets are never sent to loopback, link-local, multicast or
// unspecified addresses, so the relay cannot be aimed at its own host; -l
// allows loopback, for tests on one machine. Runs until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/InetAddress.hpp"
#include "host/TcpTunnel.hpp"
#include "tools/TunnelRelay.hpp"

namespace kv {
namespace {

TunnelRelay* activeRelay = nullptr;

void onSignal(int) {
    if (activeRelay) activeRelay->stop();
}

int usage() {
    std::fprintf(stderr, "usage: kvtool_TunnelRelay [-p PORT] [-b ADDRESS] [-c MAX_CONNECTIONS] [-l]\n");
    return 1;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    using namespace kv;
    unsigned port = FALLBACK_RELAY_PORT;
    unsigned maxConnections = 256;
    std::string bind = "0.0.0.0";
    bool allowLoopback = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-l") {
            allowLoopback = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        char* end = nullptr;
        const unsigned long n = std::strtoul(v, &end, 10);
        if (a == "-p" && *end == '\0' && n > 0 && n < 65536)
            port = unsigned(n);
        else if (a == "-c" && *end == '\0' && n > 0 && n <= 1000)
            maxConnections = unsigned(n);
        else if (a == "-b")
            bind = v;
        else
            return usage();
    }
    const InetAddress at = InetAddress::fromIpString(bind.c_str(), port);
    if (at.isNil()) return usage();
    TunnelRelay relay(maxConnections, allowLoopback);
    if (relay.listen(at) == 0) {
        std::fprintf(stderr, "kvtool_TunnelRelay: cannot listen on %s\n", at.toString().c_str());
        return 1;
    }
    activeRelay = &relay;
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("listening on %s\n", at.toString().c_str());
    std::fflush(stdout);
    relay.run();
    activeRelay = nullptr;
    return 0;
}
