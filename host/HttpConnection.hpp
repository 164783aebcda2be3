#ifndef KV_HOST_HTTPCONNECTION_HPP
#define KV_HOST_HTTPCONNECTION_HPP

#include <http_parser.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "host/PhySocket.hpp"

namespace kv {

enum class HostConnectionKind { HttpServer, Tunnel };

// One TCP connection of the service's event loop. For HttpServer it carries
// the request parser and the pieces of the request being received; a
// complete request is handed to onRequest, whose answer is appended to the
// write buffer, so pipelined requests get their answers in order. Used on the main thread only, except the write buffer, which the
// fallback tunnel may fill from other threads under writeLock.
class HostConnection {
public:
    // Everything the host needs to answer one request.
    struct Request {
        const HostConnection& connection;
        std::string method;
        const std::string& url;
        const std::map<std::string, std::string>& headers;  // names lower-case
        const std::string& body;
    };
    // Returns the full response bytes (ControlApi::formatResponse).
    using RequestHandler = std::function<std::string(const Request&)>;

    // Message size limit over URL, status, header and body bytes; a request
    // past it ends the connection without an answer. Our own bound.
    static constexpr uint64_t MAX_MESSAGE_BYTES = 67108864;
    // Answers queued and not yet sent; a client that keeps sending requests
    // without reading the answers is cut off here. Our own bound.
    static constexpr size_t MAX_PENDING_BYTES = 16777216;

    HostConnection(HostConnectionKind kind, PhySocket* socket, const InetAddress& peer,
                   RequestHandler onRequest);
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    // Feeds received bytes to the parser. False when the connection must be
    // closed (a parse error, a callback's refusal, an upgrade request).
    bool feed(const void* data, unsigned long len);

    HostConnectionKind kind() const { return kind_; }
    PhySocket* socket() const { return socket_; }
    const InetAddress& peerAddress() const { return peer_; }
    bool keepAlive() const { return keepAlive_; }

    // The write buffer and the lock guarding it.
    Mutex writeLock;
    std::string writeBuffer;
    // Tunnel: bytes received and not yet framed.
    std::string receiveBuffer;

private:
    static int onMessageBegin(http_parser* p);
    static int onUrl(http_parser* p, const char* at, size_t len);
    static int onStatus(http_parser* p, const char* at, size_t len);
    static int onHeaderField(http_parser* p, const char* at, size_t len);
    static int onHeaderValue(http_parser* p, const char* at, size_t len);
    static int onHeadersComplete(http_parser* p);
    static int onBody(http_parser* p, const char* at, size_t len);
    static int onMessageComplete(http_parser* p);
    static const http_parser_settings& settings();

    // Adds len to the message size; false past the limit.
    bool count(size_t len);
    void storePendingHeader();

    const HostConnectionKind kind_;
    PhySocket* const socket_;
    const InetAddress peer_;
    RequestHandler onRequest_;
    bool keepAlive_ = true;

    http_parser parser_;
    uint64_t messageSize_ = 0;
    std::string currentHeaderName_;
    std::string currentHeaderValue_;
    std::string url_;
    std::string status_;
    std::map<std::string, std::string> headers_;
    std::string body_;
};

}  // namespace kv

#endif
