#ifndef KV_HOST_CONTROLAPI_HPP
#define KV_HOST_CONTROLAPI_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "core/InetAddress.hpp"
#include "core/Mutex.hpp"
#include "engine/EngineTypes.hpp"
#include "host/MetricsRoute.hpp"

namespace kv {

class ControllerRoutes;

// What the control API asks of the running service: the engine's queries
// and network operations plus two facts only the host knows. The service
// host adapts its NodeEngine to this; tests give a fake. Called on the
// service's main thread, one request at a time.
class ControlApiBackend {
public:
    virtual ~ControlApiBackend() = default;
    virtual void queryStatus(StatusRecord* status) = 0;
    // Null when the list is unavailable; released with freeQueryResult.
    virtual PeerList* queryPeers() = 0;
    virtual NetworkList* queryNetworks() = 0;
    virtual void freeQueryResult(void* result) = 0;
    // Empty when the network is joined and its membership stored; otherwise
    // why not, and the network is not left joined.
    virtual std::string joinNetwork(uint64_t nwid) = 0;
    virtual void leaveNetwork(uint64_t nwid) = 0;
    virtual std::string portDeviceName(uint64_t nwid) = 0;
    // Why the network's port could not be made, as text; "" when it was.
    virtual std::string portErrorReason(uint64_t) { return std::string(); }
    virtual bool tcpFallbackActive() = 0;
    // Node-wide counters for /metrics; zeros from a backend that keeps none.
    virtual void queryCounters(CounterRecord* counters) { *counters = CounterRecord(); }
    // Times a network's port could not be brought up or changed.
    virtual uint64_t portErrorCount() { return 0; }
    // When the service started (ms since 1970); 0 when not known.
    virtual uint64_t startTime() { return 0; }
};

// Answers one parsed HTTP request of the local control interface: status,
// peers and networks as JSON, join and leave, a fresh identity, and static
// files from one directory. Holds no per-request state. answerRequest and
// addAuthToken may be called from any thread; they serialise on one lock.
class ControlApi {
public:
    // An empty staticDirectory serves no static files. The backend must
    // outlive this object.
    ControlApi(ControlApiBackend& backend, const std::string& staticDirectory);
    ControlApi(const ControlApi&) = delete;
    ControlApi& operator=(const ControlApi&) = delete;

    // An empty token is never accepted.
    void addAuthToken(const std::string& token);
    // Serves /controller with these routes (after the source and token
    // checks); null serves none. The routes must outlive this object.
    void setControllerRoutes(ControllerRoutes* routes);

    // The verdict on a request from its head alone, before any body byte
    // is read: status 0 admits it with a body of at most maxBodyBytes
    // (0: none); otherwise the status and message to refuse it with. The
    // source and token rules are the ones answerRequest applies.
    struct Admission {
        unsigned status = 0;
        std::string message;
        uint64_t maxBodyBytes = 0;
    };
    Admission admitRequest(const InetAddress& peer, const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& headers) const;
    // The largest body a route takes; 0 for routes that take none. Every
    // route that reads a body declares it here.
    static uint64_t maxBodyBytes(const std::string& method, const std::vector<std::string>& components);

    // path is the request URL as received (path and query, not decoded);
    // header names are lower-case. The caller presets contentType to
    // "text/plain" and responseBody to empty. Returns the HTTP status;
    // exceptions (for example a JSON object too large for its buffer) may
    // escape and mean 500 to the caller.
    // With a non-empty controllerReply, a change on the /controller routes
    // returns CONTROLLER_ANSWER_DEFERRED: its status and JSON body come
    // through controllerReply (on another thread) once it is committed, and
    // the caller then counts it with noteControllerAnswer.
    using ControllerReply = std::function<void(unsigned status, std::string body)>;
    static constexpr unsigned CONTROLLER_ANSWER_DEFERRED = 0;
    unsigned answerRequest(const InetAddress& peer, const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& headers, const std::string& body,
                           std::string& responseBody, std::string& contentType,
                           const ControllerReply& controllerReply = ControllerReply());
    void noteControllerAnswer(unsigned status) { controllerRequests_.note(status); }

    // The whole response for one request: status line, cache headers,
    // content type and length, "Connection: close" when keepAlive is off,
    // then the body unless isHead.
    static std::string formatResponse(unsigned status, const std::string& contentType,
                                      const std::string& body, bool keepAlive, bool isHead);
    // The JSON body of an error answer: {"error": "<message>"}.
    static std::string errorJson(const std::string& message);
    static const char* reasonPhrase(unsigned status);

    // The JSON texts, exactly as clients parse them. Each formats into a
    // buffer of fixed size and throws std::length_error when the text does
    // not fit; depths above 31 give "".
    static std::string jsonEscape(const std::string& text);
    static std::string statusJson(const StatusRecord& status, bool tcpFallbackActive, uint64_t clock);
    // The status object with "uptime" (ms since startTime, 0 when that is
    // not known) added as its last key.
    static std::string withUptime(const std::string& statusObject, uint64_t startTime, uint64_t clock);
    static std::string networkJson(const NetworkRecord& network, unsigned depth, const std::string& deviceName,
                                   const std::string& portErrorReason = std::string());
    static std::string peerJson(const PeerRecord& peer, unsigned depth);
    static std::string pathJson(const PathRecord& path, unsigned depth);
    // By the text from the last "." (case-sensitive).
    static const char* contentTypeFor(const std::string& fileName);

    static constexpr unsigned STATUS_JSON_BYTES = 8194;
    // A port error's reason is cut to this many bytes; escaped, each may
    // take two, which the network object's buffer has room for.
    static constexpr unsigned PORT_ERROR_REASON_MAX_BYTES = 256;
    static constexpr unsigned NETWORK_JSON_BYTES = 4096 + 2 * PORT_ERROR_REASON_MAX_BYTES;
    static constexpr unsigned PEER_JSON_BYTES = 1024;
    static constexpr unsigned PATH_JSON_BYTES = 1024;
    static constexpr unsigned JSON_MAX_DEPTH = 31;

private:
    // Splits a URL into path components and query parameters; "/" gives
    // the one component "index.html".
    static void parseTarget(const std::string& path, std::vector<std::string>& components,
                            std::map<std::string, std::string>& query);
    // The status (0: go on) and message of the source, method and token
    // rules for a parsed request.
    unsigned checkAccess(const InetAddress& peer, const std::map<std::string, std::string>& headers,
                         const std::string& method, const std::vector<std::string>& components,
                         bool authorized, std::string& message) const;
    static bool isStaticFileRequest(const std::vector<std::string>& components);
    bool isAuthorized(const std::map<std::string, std::string>& headers,
                      const std::map<std::string, std::string>& query) const;
    bool isAcceptedToken(const std::string& token) const;
    unsigned answerGet(const std::vector<std::string>& components, bool authorized,
                       std::string& responseBody, std::string& contentType);
    unsigned answerNetworkChange(const std::string& method, const std::vector<std::string>& components,
                                 std::string& responseBody, std::string& contentType);

    ControlApiBackend& backend_;
    const std::string staticDirectory_;
    mutable Mutex lock_;  // guards tokens_; held for a whole request
    std::set<std::string> tokens_;
    ControllerRoutes* controllerRoutes_ = nullptr;  // guarded by lock_
    ControllerRequestCounters controllerRequests_;
};

}  // namespace kv

#endif
