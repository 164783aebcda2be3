// A relay for the TCP fallback tunnel, for nodes whose UDP to the Internet
// is blocked.
//
//   kvtool_TunnelRelay [-p PORT] [-b ADDRESS] [-c MAX_CONNECTIONS]
//                      [-s PER_CLIENT] [-P] [-l]
//
// Listens on ADDRESS (default 0.0.0.0) port PORT (default 443). Each
// accepted connection opens with the tunnel hello and then gets a UDP
// socket of its own: every framed protocol packet it sends goes out of that
// socket to the address the frame names, and every datagram coming back to
// that socket is framed with its sender's address and written to the
// connection. Packets are never sent to this host's own addresses, nor to
// loopback, link-local, multicast, broadcast or unspecified addresses, so
// the relay cannot be aimed at its own host; nor to private and shared
// ranges unless -P is given (a relay serving its own site). -l allows
// loopback, for tests on one machine.
//
// Bounds: MAX_CONNECTIONS (default 256) at once and PER_CLIENT (default 16)
// from one IPv4 address or IPv6 /64; 256 KiB of frames waiting for one
// connection and 16 MiB for all (later datagrams are dropped); a connection
// that sends anything but well-formed frames is dropped, and so is one
// without its hello after 10 s, with a frame unfinished for 10 s, silent
// both ways for 180 s, or not reading a full queue for 30 s. Runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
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
    std::fprintf(stderr,
                 "usage: kvtool_TunnelRelay [-p PORT] [-b ADDRESS] [-c MAX_CONNECTIONS] [-s PER_CLIENT] [-P] [-l]\n");
    return 1;
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
    using namespace kv;
    unsigned port = FALLBACK_RELAY_PORT;
    TunnelRelayLimits limits;
    std::string bind = "0.0.0.0";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-l") {
            limits.allowLoopback = true;
            continue;
        }
        if (a == "-P") {
            limits.allowPrivate = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        char* end = nullptr;
        const unsigned long n = std::strtoul(v, &end, 10);
        const bool number = *v != '\0' && *end == '\0';
        if (a == "-p" && number && n > 0 && n < 65536)
            port = unsigned(n);
        else if (a == "-c" && number && n > 0 && n <= 1000)
            limits.maxConnections = unsigned(n);
        else if (a == "-s" && number && n > 0 && n <= 500)
            limits.perClient = unsigned(n);
        else if (a == "-b")
            bind = v;
        else
            return usage();
    }
    const InetAddress at = InetAddress::fromIpString(bind.c_str(), port);
    if (at.isNil()) return usage();
    TunnelRelay relay(limits);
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
