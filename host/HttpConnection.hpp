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

// The request-body bytes every connection of one event loop holds together.
// A client that cannot get a share is refused, so many parallel uploads
// cannot make the service hoard memory. Main thread only.
class BodyBudget {
public:
    explicit BodyBudget(uint64_t limit) : limit_(limit) {}
    // False, taking nothing, when n more bytes would pass the limit.
    bool take(uint64_t n);
    void give(uint64_t n) { held_ = n > held_ ? 0 : held_ - n; }
    uint64_t held() const { return held_; }

private:
    const uint64_t limit_;
    uint64_t held_ = 0;
};

// One TCP connection of the service's event loop. For HttpServer it carries
// the request parser and the pieces of the request being received; a
// complete request is handed to onRequest, whose answer is appended to the
// write buffer, so pipelined requests get their answers in order. Used on
// the main thread only, except the write buffer, which the fallback tunnel
// may fill from other threads under writeLock.
//
// With a head handler, each request is judged once its headers are
// complete, before any body byte is kept: a refusal is answered at once and
// ends the connection, and an admitted request may carry at most the body
// the handler allows. Refusal answers come from onRefusal.
class HostConnection {
public:
    // Everything the host needs to answer one request.
    struct Request {
        HostConnection& connection;
        std::string method;
        const std::string& url;
        const std::map<std::string, std::string>& headers;  // names lower-case
        const std::string& body;                            // empty in a head handler
    };
    // Returns the full response bytes (ControlApi::formatResponse).
    using RequestHandler = std::function<std::string(const Request&)>;

    // What the head handler decides: status 0 admits the request with a
    // body of at most maxBodyBytes; any other status refuses it with that
    // status and message.
    struct Admission {
        unsigned status = 0;
        std::string message;
        uint64_t maxBodyBytes = 0;
    };
    using HeadHandler = std::function<Admission(const Request&)>;
    // The full response bytes of a refusal; the connection closes after it.
    using RefusalHandler = std::function<std::string(const HostConnection&, unsigned status,
                                                     const std::string& message)>;

    struct Hooks {
        HeadHandler onHead;
        RefusalHandler onRefusal;
        BodyBudget* budget = nullptr;  // must outlive the connection
    };

    // Message size limit over URL, status, header and body bytes; a request
    // past it ends the connection without an answer. Our own bound.
    static constexpr uint64_t MAX_MESSAGE_BYTES = 67108864;
    // Answers queued and not yet sent; a client that keeps sending requests
    // without reading the answers is cut off here. Our own bound.
    static constexpr size_t MAX_PENDING_BYTES = 16777216;
    // Our own timeouts. A request's headers must be complete this long after
    // its first byte (or after the accept, for the first request), and the
    // whole request, body included, within the second; slow senders cannot
    // hold a connection. Between requests, with nothing to send, a
    // connection may sit idle for the third; an answer that makes no
    // progress towards a client that does not read ends it as well.
    static constexpr uint64_t HEADER_TIMEOUT_MS = 5000;
    static constexpr uint64_t REQUEST_TIMEOUT_MS = 30000;
    static constexpr uint64_t IDLE_TIMEOUT_MS = 60000;

    // Without hooks: no head check, no shared body budget, clock at 0.
    HostConnection(HostConnectionKind kind, PhySocket* socket, const InetAddress& peer,
                   RequestHandler onRequest);
    // now: the clock of the accept.
    HostConnection(HostConnectionKind kind, PhySocket* socket, const InetAddress& peer,
                   RequestHandler onRequest, Hooks hooks, uint64_t now);
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    // Feeds received bytes to the parser; now is the clock of the arrival.
    // False when the connection must be closed (a parse error, a callback's
    // refusal, an upgrade request).
    bool feed(const void* data, unsigned long len, uint64_t now = 0);
    // Records that part of the write buffer went out.
    void noteSent(uint64_t now) { lastActivity_ = now; }

    // Bytes that may arrive while an answer is deferred; past it the
    // connection ends. Room for a pipelined request with the largest body
    // a route takes. Our own bound.
    static constexpr size_t MAX_HELD_INPUT_BYTES = 1048576;

    // Called by the request handler, which then returns "": the answer comes
    // later through completeAnswer. Until then nothing more is parsed (bytes
    // that arrive are kept), so a later request is answered after this one
    // and sees its effect, and no timeout ends the connection: whoever
    // deferred the answer bounds the wait.
    void deferAnswer() { awaitingAnswer_ = true; }
    bool awaitingAnswer() const { return awaitingAnswer_; }
    // Appends the deferred answer, then parses what arrived meanwhile. False
    // when the connection must be closed, as for feed.
    bool completeAnswer(const std::string& response, uint64_t now);

    // True when a timeout above has passed: the connection should close.
    bool expired(uint64_t now) const;
    // Last time bytes came in or went out (the accept time before that).
    uint64_t lastActivity() const { return lastActivity_; }
    // True between the first byte of a request and its complete arrival.
    bool inRequest() const { return phase_ == Phase::Head || phase_ == Phase::Body; }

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
    // Fresh: accepted, nothing received yet. Idle: between requests.
    enum class Phase { Fresh, Head, Body, Idle };

    static int onMessageBegin(http_parser* p);
    static int onUrl(http_parser* p, const char* at, size_t len);
    static int onStatus(http_parser* p, const char* at, size_t len);
    static int onHeaderField(http_parser* p, const char* at, size_t len);
    static int onHeaderValue(http_parser* p, const char* at, size_t len);
    static int onHeadersComplete(http_parser* p);
    static int onBody(http_parser* p, const char* at, size_t len);
    static int onMessageComplete(http_parser* p);
    static const http_parser_settings& settings();

    // Runs the parser over received bytes; the result is feed's.
    bool parse(const char* data, size_t len);
    // Adds len to the message size; false past the limit.
    bool count(size_t len);
    void storePendingHeader();
    // Answers a refusal, stops reading and lets the connection close once
    // the answer is out.
    void refuse(unsigned status, const std::string& message);
    void releaseBody();

    const HostConnectionKind kind_;
    PhySocket* const socket_;
    const InetAddress peer_;
    RequestHandler onRequest_;
    Hooks hooks_;
    bool keepAlive_ = true;

    Phase phase_ = Phase::Fresh;
    uint64_t phaseSince_;
    uint64_t lastActivity_;
    uint64_t now_;  // the clock of the bytes being parsed
    bool refused_ = false;
    bool awaitingAnswer_ = false;
    std::string heldInput_;  // received while an answer was deferred
    uint64_t maxBodyBytes_ = MAX_MESSAGE_BYTES;
    uint64_t budgetHeld_ = 0;

    http_parser parser_;
    uint64_t messageSize_ = 0;
    // A header's name ends where its value starts, even an empty value.
    bool inHeaderValue_ = false;
    std::string currentHeaderName_;
    std::string currentHeaderValue_;
    std::string url_;
    std::string status_;
    std::map<std::string, std::string> headers_;
    std::string body_;
};

}  // namespace kv

#endif
