// What the replaced waits (poll, select, epoll) need from the rest of the
// library.
#ifndef KV_NETCON_INTERCEPT_INTERCEPTWAITS_HPP
#define KV_NETCON_INTERCEPT_INTERCEPTWAITS_HPP

#include "netcon/intercept/VirtualSocket.hpp"

namespace kvi {

// The connect of s has its answer: epoll registrations that waited for it
// on the RPC connection go back to what the program asked for. Caller does
// not hold s.lock.
void connectEnded(const VirtualSocket& s);

}  // namespace kvi

#endif
