// getsockopt and setsockopt on sockets that go through the port. The
// program holds a Unix socket there, which refuses TCP and IP options and
// answers SO_DOMAIN, SO_TYPE and SO_PROTOCOL for itself; programs that tune
// or inspect their TCP and UDP sockets must see TCP and UDP sockets.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "netcon/intercept/InterceptRpc.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/Takeover.hpp"
#include "netcon/intercept/VirtualSocket.hpp"

using namespace kvi;

namespace {

// What the port's stack is built with; a program that sizes its writes by
// the segment size gets the real figure.
constexpr int STACK_TCP_MSS = 1460;

int answer(const void* value, socklen_t size, void* out, socklen_t* len) {
    if (!out || !len) {
        errno = EFAULT;
        return -1;
    }
    const socklen_t n = std::min(*len, size);
    std::memcpy(out, value, n);
    *len = n;
    return 0;
}

int answerInt(int value, void* out, socklen_t* len) { return answer(&value, sizeof(value), out, len); }

// TCP_INFO for a socket whose counters live in the port: the state and the
// segment sizes, the rest zero.
int answerTcpInfo(const VirtualSocket& s, void* out, socklen_t* len) {
    struct tcp_info info;
    std::memset(&info, 0, sizeof(info));
    switch (s.state) {
        case SocketState::CONNECTED:
        case SocketState::ACCEPTED:
            info.tcpi_state = TCP_ESTABLISHED;
            break;
        case SocketState::CONNECTING:
            info.tcpi_state = TCP_SYN_SENT;
            break;
        case SocketState::LISTENING:
            info.tcpi_state = TCP_LISTEN;
            break;
        default:
            info.tcpi_state = TCP_CLOSE;
    }
    info.tcpi_snd_mss = STACK_TCP_MSS;
    info.tcpi_rcv_mss = STACK_TCP_MSS;
    info.tcpi_advmss = STACK_TCP_MSS;
    info.tcpi_pmtu = STACK_TCP_MSS + 40;
    return answer(&info, sizeof(info), out, len);
}

int stackDefault(const VirtualSocket& s, int level, int name, void* out, socklen_t* len) {
    if (level == IPPROTO_IP && name == IP_OPTIONS) {
        // None: servers that refuse source-routed connections (sshd) read
        // any bytes here as options.
        if (!len) {
            errno = EFAULT;
            return -1;
        }
        *len = 0;
        return 0;
    }
    if (level == IPPROTO_TCP && s.type == SOCK_DGRAM) {
        errno = ENOPROTOOPT;
        return -1;
    }
    if (level == IPPROTO_TCP) {
        switch (name) {
            case TCP_INFO:
                return answerTcpInfo(s, out, len);
            case TCP_MAXSEG:
                return answerInt(STACK_TCP_MSS, out, len);
            case TCP_CONGESTION: {
                const char name[] = "reno";
                return answer(name, sizeof(name), out, len);
            }
            default:
                break;
        }
    }
    return answerInt(0, out, len);
}

}  // namespace

extern "C" {

KVI_EXPORT int getsockopt(int fd, int level, int name, void* out, socklen_t* len) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().getsockopt(fd, level, name, out, len);
        if (level == SOL_SOCKET && name == SO_ERROR) {
            // At once, as the kernel answers: 0 while the connect is in
            // progress (the socket is not writable until then).
            settleConnect(*s, 0, false);
            std::lock_guard<std::mutex> g(s->lock);
            const int e = s->pendingError;
            s->pendingError = 0;
            return answerInt(e, out, len);
        }
        std::lock_guard<std::mutex> g(s->lock);
        if (level == SOL_SOCKET) {
            switch (name) {
                case SO_DOMAIN:
                    return answerInt(s->family, out, len);
                case SO_PROTOCOL:
                    return answerInt(s->type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP, out, len);
                case SO_TYPE:
                    // The program's end of a datagram socket is a SOCK_SEQPACKET.
                    return answerInt(s->type, out, len);
                case SO_ACCEPTCONN:
                    return answerInt(s->state == SocketState::LISTENING, out, len);
                default:
                    break;
            }
        }
        if (const SocketOption* o = s->option(level, name)) return answer(o->value, o->size, out, len);
        if (level == SOL_SOCKET) return real().getsockopt(fd, level, name, out, len);
        if (level == IPPROTO_TCP || level == IPPROTO_IP || level == IPPROTO_IPV6) {
            return stackDefault(*s, level, name, out, len);
        }
        errno = ENOPROTOOPT;
        return -1;
    });
}

KVI_EXPORT int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    return keepingErrno([&] {
        SocketRef s = liveSocket(fd);
        if (!s) return real().setsockopt(fd, level, name, value, len);
        if (!value && len > 0) {
            errno = EFAULT;
            return -1;
        }
        // Socket-level options the Unix socket takes (buffer sizes, timeouts)
        // act on the program's side of the port; the rest are kept as set.
        if (level == SOL_SOCKET && real().setsockopt(fd, level, name, value, len) == 0) return 0;
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->setOption(level, name, value, len)) {
            errno = ENOBUFS;
            return -1;
        }
        return 0;
    });
}

}  // extern "C"
