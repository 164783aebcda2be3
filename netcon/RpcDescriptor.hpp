#ifndef KV_NETCON_RPCDESCRIPTOR_HPP
#define KV_NETCON_RPCDESCRIPTOR_HPP

#include <sys/types.h>

namespace kv {

// One byte 0 on an RPC socket, with descriptor fd when fd >= 0. The bytes
// sent (below 1: the application's end is gone).
ssize_t sendDescriptor(int socket, int fd);

void setNonBlocking(int fd);

}  // namespace kv

#endif
