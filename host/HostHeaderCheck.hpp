#ifndef KV_HOST_HOSTHEADERCHECK_HPP
#define KV_HOST_HOSTHEADERCHECK_HPP

#include <map>
#include <string>

namespace kv {

// True when a request's Host header (names lower-case) is absent or names
// this machine's loopback: "localhost" (any case, a final dot allowed), an
// IPv4 address in 127.0.0.0/8 or "[::1]", each with an optional port. A page
// on another site that rebinds its own name to 127.0.0.1 still sends its
// own name here, so it is refused. Clients that send no Host (HTTP/1.0,
// the query tool) cannot be steered by a web page, so they pass.
bool isLoopbackHost(const std::map<std::string, std::string>& headers);

}  // namespace kv

#endif
