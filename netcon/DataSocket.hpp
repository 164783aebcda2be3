#ifndef KV_NETCON_DATASOCKET_HPP
#define KV_NETCON_DATASOCKET_HPP

#include <poll.h>

#include "host/PhySocket.hpp"

namespace kv {

// The application's end of a data socket is closed in every process that
// held it. Reads and writes nothing: the only bytes in a stream are the
// peer's.
inline bool applicationHungUp(const PhySocket* s) {
    if (!s || s->descriptor < 0) return true;
    struct pollfd p = {s->descriptor, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace kv

#endif
