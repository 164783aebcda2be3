#ifndef KV_CLI_HTTPCLIENT_HPP
#define KV_CLI_HTTPCLIENT_HPP

#include <cstdint>
#include <map>
#include <string>

#include "core/InetAddress.hpp"

namespace kv {

// One blocking HTTP/1.1 exchange over a fresh TCP connection, on the
// calling thread, with a private event loop. Never throws.
class HttpClient {
public:
    HttpClient() = delete;

    // Our own limit: the request head plus body must fit this many bytes.
    static constexpr unsigned REQUEST_LIMIT = 32768;

    // Sends "<method> <path> HTTP/1.1", the request headers in key order and
    // the body (may be null with length 0). Nothing is added: callers supply
    // "Content-Length" and the like themselves.
    //
    // maxResponseSize bounds status text + header names + header values +
    // body. timeoutMs bounds the whole exchange (0: no limit); it is checked
    // after every wait of half of it, so a silent server costs between one
    // and one and a half times timeoutMs.
    //
    // Returns the response's status code, or 0 on failure. The two outputs
    // are cleared first. Response header names are lower-cased (a later
    // header replaces an earlier one of the same name; empty values are not
    // kept). On failure responseBody holds the reason: "request too large",
    // "unable to create pipes for select() abort", "connection failed (2)"
    // (socket or immediate connect), "connection failed", "timed out", an
    // exception's text, or, for a malformed, truncated or oversized response,
    // whatever body had arrived.
    static unsigned request(const std::string& method, uint64_t maxResponseSize, uint64_t timeoutMs,
                            const InetAddress& remote, const std::string& path,
                            const std::map<std::string, std::string>& requestHeaders,
                            const void* requestBody, unsigned long requestBodyLength,
                            std::map<std::string, std::string>& responseHeaders,
                            std::string& responseBody) noexcept;
};

}  // namespace kv

#endif
