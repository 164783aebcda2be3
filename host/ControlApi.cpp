/*
 * Answers the requests of a node's local control service: it decides who may ask, runs the route
 * named by the first path component and builds the reply text. A request is first admitted from
 * its address, path and headers alone, which also yields how large a body it may bring. When it is
 * answered, the same access checks run again before control goes to the controller routes, the
 * read routes or the join and leave routes. Those read the node through the backend and turn its
 * records into JSON with the static formatters, which touch no shared state. Tokens and the
 * controller pointer are guarded by one mutex, held for the whole of an admission or an answer.
 */
#include "host/ControlApi.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/Identity.hpp"
#include "core/Utils.hpp"
#include "core/Version.hpp"
#include "host/ControllerRoutes.hpp"
#include "host/HostHeaderCheck.hpp"
#include "host/OsUtils.hpp"
#include "host/RecordText.hpp"
#include "host/StaticFile.hpp"

namespace kv {

namespace {

// Routes that read a body, with the largest each takes (our own bounds).
// Every other route takes none, and a request that brings one is refused
// before it is read.
const struct BodyRule {
    const char* method;
    const char* route;  // the first path component
    // A request that matches no row gets a limit of 0 from maxBodyBytes, so a new route that reads
    // a body needs its own row here.
    uint64_t maxBytes;
} BODY_RULES[] = {
    // The join's settings object; clients send "{}".
    {"POST", "network", 4096},
    {"PUT", "network", 4096},
    // A controller's network or member settings.
    {"POST", "controller", 65536},
    {"PUT", "controller", 65536},
};

const char* const NETWORK_ID_RULE = "a network id is 1 to 16 hex digits";

// Any non-zero value counts as true, so a flag stored as a plain integer prints as a JSON boolean
// too.
const char* boolText(int64_t v) { return v ? "true" : "false"; }

// The value of a hex digit, or -1.
int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Like strtoull with base 16: leading hex digits, the rest ignored, 0 when
// there are none. Our own loop, so a leading sign or "0x" is never taken.
uint64_t hexValue(const std::string& text) {
    // "1f" gives 1, then 1 * 16 + 15 = 31, and "1fg" also gives 31 because the loop stops at the
    // g.
    uint64_t v = 0;
    for (char ch : text) {
        const int d = hexDigit(ch);
        if (d < 0) break;
        // Tested before the shift: once v is above UINT64_MAX >> 4 its top four bits are in use,
        // and another digit would push them out. Sixteen digits therefore still fit, while a
        // seventeenth after a non-zero leading digit saturates.
        if (v > (UINT64_MAX >> 4)) return UINT64_MAX;  // strtoull saturates
        v = (v << 4) | unsigned(d);
    }
    return v;
}

// A network id: 1 to 16 hex digits and nothing else. Anything looser
// would act on another network than the one named (a typo naming 0).
bool parseNetworkId(const std::string& text, uint64_t& nwid) {
    // Sixteen digits of four bits fill 64 bits exactly, so with this bound the shift below cannot
    // lose a digit and needs no overflow check.
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    for (char ch : text) {
        const int d = hexDigit(ch);
        if (d < 0) return false;
        v = (v << 4) | unsigned(d);
    }
    // Written only once the whole text has parsed, so on false the caller's variable keeps
    // whatever it held and must not be read.
    nwid = v;
    return true;
}

// Sets an error answer and gives its status.
unsigned fail(unsigned status, const std::string& message, std::string& responseBody, std::string& contentType) {
    // Filling the body here matters to answerRequest, which puts a default message only into an
    // error whose body is still empty. Returning the status lets a route set the answer and leave
    // in one statement.
    responseBody = ControlApi::errorJson(message);
    contentType = "application/json";
    return status;
}

// The wording for routes that return a bare status. answerRequest adds it afterwards, so a route
// may simply return 404 or 500 without touching the body.
const char* defaultErrorMessage(unsigned status) {
    switch (status) {
        case 401: return "a valid auth token is required";
        case 403: return "only loopback clients are served";
        case 404: return "not found";
        case 413: return "request body too large";
        case 503: return "service unavailable";
        default: return "internal error";
    }
}

// Compares in time independent of where the texts first differ.
bool constantTimeEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Each pair of characters is XORed and the result gathered into diff, which stays 0 only if
    // all pairs match. Leaving the loop at the first mismatch would make the time grow with the
    // length of the matching prefix.
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Releases an engine list on every exit path.
struct QueryResult {
    // Create one only after the list has been checked for null, and never copy it, since each copy
    // would free the same list. The list must outlive every record pointer taken from it, so the
    // guard stays in scope until the JSON has been built.
    ControlApiBackend& backend;
    void* result;
    ~QueryResult() { backend.freeQueryResult(result); }
};

// One network's record in a listing, or null when it is not joined.
const NetworkRecord* findNetwork(const NetworkList& list, uint64_t nwid) {
    // The pointer returned points into the list itself and dies with it, so callers format the
    // record before their QueryResult goes out of scope.
    for (uint64_t i = 0; i < list.networkCount; ++i)
        if (list.networks[i].nwid == nwid) return &list.networks[i];
    return nullptr;
}

// The object (which ends in a line feed, the indent and "}") with the
// traffic keys added last. They are formatted apart from the object's
// fixed-size buffer, so they never make an object that fit before fail.
std::string withTrafficKeys(std::string object, const std::string& indent, const char* packetsName,
                            uint64_t packetsIn, uint64_t bytesIn, uint64_t packetsOut, uint64_t bytesOut) {
    // Cuts the closing line feed, indent and brace so that more keys can follow. At depth 1 the
    // object ends in "\n\t}", three characters, which is the indent's 1 plus 2; at depth 0 it is
    // just "\n}". An object with any other ending would lose part of its last value.
    object.resize(object.size() - indent.size() - 2);
    char keys[512];
    // The leading comma continues the object's last key, and the format closes the object again
    // with the same indent. packetsName chooses the wording: "frames" yields framesIn and
    // framesOut for a network, "packets" yields packetsIn and packetsOut for a peer.
    std::snprintf(keys, sizeof(keys),
                  ",\n%s\t\"%sIn\": %llu,\n%s\t\"bytesIn\": %llu,\n%s\t\"%sOut\": %llu,\n%s\t\"bytesOut\": %llu\n%s}",
                  indent.c_str(), packetsName, static_cast<unsigned long long>(packetsIn), indent.c_str(),
                  static_cast<unsigned long long>(bytesIn), indent.c_str(), packetsName,
                  static_cast<unsigned long long>(packetsOut), indent.c_str(),
                  static_cast<unsigned long long>(bytesOut), indent.c_str());
    return object + keys;
}

// Like Utils::snprintf into a buffer of exactly N bytes, giving a string.
template <unsigned N, typename... Args>
std::string formatted(const char* format, Args... args) {
    // The arguments go to a printf-style format, so each must match its specifier, and strings are
    // handed over as c_str(). Temporaries made in the call, such as jsonEscape(...).c_str(), live
    // until the call returns, which is long enough because the result is a copy.
    std::unique_ptr<char[]> buf(new char[N]);
    const unsigned n = Utils::snprintf(buf.get(), N, format, args...);
    return std::string(buf.get(), n);
}

}  // namespace

// The backend is kept by reference and must outlive this object. With an empty static directory
// each static file request is answered 404.
ControlApi::ControlApi(ControlApiBackend& backend, const std::string& staticDirectory)
    : backend_(backend), staticDirectory_(staticDirectory) {}

void ControlApi::addAuthToken(const std::string& token) {
    // An empty token is dropped here and refused again in isAcceptedToken, so a blank token file
    // or a blank header can never grant access. Until a token has been added, only static files
    // are served.
    if (token.empty()) return;
    Mutex::Lock l(lock_);
    tokens_.insert(token);
}

void ControlApi::setControllerRoutes(ControllerRoutes* routes) {
    // answerRequest holds this lock while it calls the routes, so replacing or clearing the
    // pointer waits for a call in progress to return. With null, "controller" is no longer a known
    // route and ends in 404.
    Mutex::Lock l(lock_);
    controllerRoutes_ = routes;
}

bool ControlApi::isAcceptedToken(const std::string& token) const {
    // Reads tokens_ without locking: admitRequest and answerRequest already hold lock_ when they
    // get here through isAuthorized.
    if (token.empty()) return false;
    // Every accepted token is compared, so the time says nothing of which
    // one came closest.
    bool accepted = false;
    for (const std::string& t : tokens_) accepted |= constantTimeEquals(t, token);
    return accepted;
}

bool ControlApi::isAuthorized(const std::map<std::string, std::string>& headers,
                              const std::map<std::string, std::string>& query) const {
    // The lookup is exact, so the caller must supply header names in lower case. A missing or
    // wrong header does not end the check, as the "auth" query parameter can still authorize the
    // request.
    const auto h = headers.find("x-kv1-auth");
    if (h != headers.end() && isAcceptedToken(h->second)) return true;
    const auto q = query.find("auth");
    return q != query.end() && isAcceptedToken(q->second);
}

void ControlApi::parseTarget(const std::string& path, std::vector<std::string>& components,
                             std::map<std::string, std::string>& query) {
    // Splits a target such as "/status?auth=abc&jsonp=cb" into the component "status" and the
    // query entries auth=abc and jsonp=cb. There is at least one component afterwards, which the
    // code that reads components[0] relies on.
    components = Utils::tokenize(path.c_str(), "/", nullptr, nullptr);
    if (components.empty()) {
        components.push_back("index.html");
    } else {
        std::string& last = components.back();
        const size_t mark = last.find('?');
        if (mark != std::string::npos) {
            const std::string queryText = last.substr(mark + 1);
            last.erase(mark);
            for (const std::string& item : Utils::tokenize(queryText.c_str(), "&", nullptr, nullptr)) {
                // Only the first "=" separates, so "a=b=c" stores "b=c" under a. A name without
                // "=" gets an empty value, and when a name is repeated the last one wins. Nothing
                // is percent-decoded.
                const size_t eq = item.find('=');
                if (eq == std::string::npos) query[item] = std::string();
                else query[item.substr(0, eq)] = item.substr(eq + 1);
            }
        }
    }
}

bool ControlApi::isStaticFileRequest(const std::vector<std::string>& components) {
    if (components.size() != 1) return false;
    const std::string& name = components[0];
    // The last dot must have at least one character after it: "app.js" has 6 - 3 = 3 and passes,
    // while "a." and ".." have 1 and do not. A single component with an extension is therefore
    // always taken as a file, so a route name must not contain a dot if it is to need a token.
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && name.size() - dot >= 2;
}

unsigned ControlApi::checkAccess(const InetAddress& peer, const std::map<std::string, std::string>& headers,
                                 const std::string& method, const std::vector<std::string>& components,
                                 bool authorized, std::string& message) const {
    // Returns 0 to let the request through, else the status to answer with, its text in message.
    // The order is part of the behaviour: address and Host come first, so a refused client learns
    // nothing about methods or tokens, and the method comes before the token, so an unsupported
    // one gives 400 even without a token.
    const bool isLoopback = (peer.isV4() && peer.ipsEqual(InetAddress::LO4)) ||
                            (peer.isV6() && peer.ipsEqual(InetAddress::LO6));
    if (!isLoopback) {
        message = defaultErrorMessage(403);
        return 403;
    }
    // A page elsewhere whose name was rebound to 127.0.0.1 reaches the
    // port, but names itself here.
    if (!isLoopbackHost(headers)) {
        message = "the Host header must be a loopback name or address (localhost, 127.0.0.1, [::1])";
        return 403;
    }
    const bool isGet = method == "GET";
    if (!isGet && method != "POST" && method != "PUT" && method != "DELETE") {
        message = "Method not supported.";
        return 400;
    }
    // Static files are the one thing served without a token.
    if (!authorized && !(isGet && isStaticFileRequest(components))) {
        message = defaultErrorMessage(401);
        return 401;
    }
    return 0;
}

uint64_t ControlApi::maxBodyBytes(const std::string& method, const std::vector<std::string>& components) {
    // Only the first component is compared, so POST /network/1f may bring 4096 bytes, whereas POST
    // /status and DELETE /network/1f may bring none.
    if (components.empty()) return 0;
    for (const BodyRule& r : BODY_RULES)
        if (method == r.method && components[0] == r.route) return r.maxBytes;
    return 0;
}

ControlApi::Admission ControlApi::admitRequest(const InetAddress& peer, const std::string& method,
                                               const std::string& path,
                                               const std::map<std::string, std::string>& headers) const {
    // Runs before the body has been read, on the address, path and headers alone. Status 0 means
    // go on, with maxBodyBytes as the limit for what follows; any other status is a refusal that
    // message explains.
    Mutex::Lock l(lock_);
    std::vector<std::string> components;
    std::map<std::string, std::string> query;
    parseTarget(path, components, query);
    Admission a;
    a.status = checkAccess(peer, headers, method, components, isAuthorized(headers, query), a.message);
    // An unsupported method is answered in turn, as a request without a body.
    if (a.status == 400) {
        a.status = 0;
        a.message.clear();
    } else if (a.status == 0) {
        a.maxBodyBytes = maxBodyBytes(method, components);
    }
    return a;
}

unsigned ControlApi::answerRequest(const InetAddress& peer, const std::string& method, const std::string& path,
                                   const std::map<std::string, std::string>& headers, const std::string& body,
                                   std::string& responseBody, std::string& contentType,
                                   const ControllerReply& controllerReply) {
    // Held to the end, so requests are answered one at a time and a slow backend or controller
    // call delays the next one, as well as admissions and token changes.
    Mutex::Lock l(lock_);
    std::vector<std::string> components;
    std::map<std::string, std::string> query;
    parseTarget(path, components, query);
    const bool authorized = isAuthorized(headers, query);

    std::string message;
    unsigned status = checkAccess(peer, headers, method, components, authorized, message);
    // Here 400 can only mean the unsupported method from checkAccess. The 400 for a malformed
    // network id arises later in the routes and is sent as JSON.
    if (status == 400) {
        responseBody = message;  // the one plain-text error clients know
        return status;
    }
    if (status != 0) return fail(status, message, responseBody, contentType);

    // The controller routes see every supported method and bypass the default error text and the
    // jsonp wrapping below. A deferred answer is passed back without being noted in
    // controllerRequests_; any other status is noted there.
    if (controllerRoutes_ && components[0] == "controller") {
        status = controllerRoutes_->answer(method, components, body, responseBody, contentType, controllerReply);
        return status == CONTROLLER_ANSWER_DEFERRED ? status : controllerRequests_.note(status);
    }
    if (method == "GET") status = answerGet(components, authorized, responseBody, contentType);
    else status = answerNetworkChange(method, components, responseBody, contentType);

    // Errors leave before the jsonp step, so a callback is only ever given a successful result.
    if (status >= 400) {
        if (responseBody.empty()) fail(status, defaultErrorMessage(status), responseBody, contentType);
        return status;
    }
    // With jsonp=cb a body of {} becomes cb({}); and is sent as a script. Only JSON is wrapped:
    // metrics, the plain-text identity and files of other types go out unchanged.
    const auto jsonp = query.find("jsonp");
    if (authorized && jsonp != query.end() && contentType == "application/json") {
        if (responseBody.empty()) responseBody = jsonp->second + "(null);";
        else responseBody = jsonp->second + "(" + responseBody + ");";
        contentType = "application/javascript";
    }
    return status;
}

unsigned ControlApi::answerGet(const std::vector<std::string>& components, bool authorized,
                               std::string& responseBody, std::string& contentType) {
    // Files are tried first because they are the one kind of request that may arrive here without
    // a token.
    if (isStaticFileRequest(components)) {
        const std::string& name = components[0];
        if (staticDirectory_.empty()) return 404;
        // A component never holds "/", so only "." and ".." themselves
        // could leave the directory; ".." has no extension of two
        // characters, but keep the rule explicit. Links out of the
        // directory are refused by readStaticFile.
        if (name == "." || name == ".." || name.find('\0') != std::string::npos) return 404;
        std::string content;
        if (!readStaticFile(staticDirectory_, name, content)) return 404;
        contentType = contentTypeFor(name);
        responseBody.swap(content);
        return 200;
    }
    // Every route below this line needs a token.
    if (!authorized) return 401;

    const std::string& first = components[0];
    if (first == "status") {
        StatusRecord s;
        // Zeroed first so that a field the backend leaves alone prints as 0, and a null
        // publicIdentity becomes an empty string in statusJson. This works only while StatusRecord
        // is a plain C structure.
        std::memset(&s, 0, sizeof(s));
        backend_.queryStatus(&s);
        contentType = "application/json";
        // Read once and used for both the "clock" and the "uptime" value, so that the two agree
        // within one answer.
        const uint64_t clock = now();
        responseBody = withUptime(statusJson(s, backend_.tcpFallbackActive(), clock), backend_.startTime(), clock);
        return 200;
    }
    if (first == "metrics") {
        if (!metricsText(backend_, controllerRequests_, responseBody)) return 500;
        contentType = METRICS_CONTENT_TYPE;
        return 200;
    }
    if (first == "config") {
        contentType = "application/json";
        responseBody = "{}";
        return 200;
    }
    if (first == "network") {
        NetworkList* list = backend_.queryNetworks();
        if (!list) return 500;
        // From here on every return, including the 404 and 400 ones, frees the list.
        QueryResult release{backend_, list};
        if (components.size() == 1) {
            std::string out = "[\n";
            for (uint64_t i = 0; i < list->networkCount; ++i) {
                if (i) out += ",";
                const NetworkRecord& n = list->networks[i];
                out += networkJson(n, 1, backend_.portDeviceName(n.nwid), backend_.portErrorReason(n.nwid));
            }
            out += "\n]\n";
            contentType = "application/json";
            responseBody.swap(out);
            return 200;
        }
        if (components.size() != 2) return 404;
        uint64_t nwid;
        // The status goes out with its own message, which answerRequest keeps because the body is
        // no longer empty.
        if (!parseNetworkId(components[1], nwid)) return fail(400, NETWORK_ID_RULE, responseBody, contentType);
        const NetworkRecord* n = findNetwork(*list, nwid);
        if (!n) return 404;
        contentType = "application/json";
        responseBody = networkJson(*n, 0, backend_.portDeviceName(n->nwid), backend_.portErrorReason(n->nwid)) + "\n";
        return 200;
    }
    if (first == "peer") {
        PeerList* list = backend_.queryPeers();
        if (!list) return 500;
        QueryResult release{backend_, list};
        if (components.size() == 1) {
            std::string out = "[\n";
            for (uint64_t i = 0; i < list->peerCount; ++i) {
                if (i) out += ",\n";
                out += peerJson(list->peers[i], 1);
            }
            out += "\n]\n";
            contentType = "application/json";
            responseBody.swap(out);
            return 200;
        }
        if (components.size() == 2) {
            // Unlike a network id this is read leniently: characters after the leading hex digits
            // are ignored, and text without any looks for address 0. No match ends in the 404
            // below.
            const uint64_t wanted = hexValue(components[1]);
            for (uint64_t i = 0; i < list->peerCount; ++i) {
                if (list->peers[i].address != wanted) continue;
                contentType = "application/json";
                responseBody = peerJson(list->peers[i], 0) + "\n";
                return 200;
            }
        }
        return 404;
    }
    if (first == "newIdentity") {
        // The new identity is only returned to the client; it is not stored here and does not
        // replace the node's own.
        Identity id;
        id.generate();
        contentType = "text/plain";
        responseBody = id.toString(true);
        return 200;
    }
    return 404;
}

unsigned ControlApi::answerNetworkChange(const std::string& method, const std::vector<std::string>& components,
                                         std::string& responseBody, std::string& contentType) {
    if (components[0] != "network") return 404;
    // The networks are queried first so that leaving one that is not joined answers 404 rather
    // than "true".
    if (method == "DELETE") {
        NetworkList* list = backend_.queryNetworks();
        if (!list) return 500;
        QueryResult release{backend_, list};
        if (components.size() != 2) return 404;
        uint64_t nwid;
        if (!parseNetworkId(components[1], nwid)) return fail(400, NETWORK_ID_RULE, responseBody, contentType);
        if (!findNetwork(*list, nwid)) return 404;
        backend_.leaveNetwork(nwid);
        contentType = "application/json";
        responseBody = "true";
        return 200;
    }
    if (components.size() != 2) return 404;
    uint64_t nwid;
    if (!parseNetworkId(components[1], nwid)) return fail(400, NETWORK_ID_RULE, responseBody, contentType);
    // POST and PUT both join. An empty string means success; any other text is the reason and
    // becomes the message of the 500 answer.
    const std::string failure = backend_.joinNetwork(nwid);
    if (!failure.empty()) return fail(500, failure, responseBody, contentType);
    // Queried after the join, so the reply shows the network as it now stands. If the list does
    // not hold it, the answer is 404 even though the join reported no failure.
    NetworkList* list = backend_.queryNetworks();
    if (!list) return 500;
    QueryResult release{backend_, list};
    const NetworkRecord* n = findNetwork(*list, nwid);
    if (!n) return 404;
    contentType = "application/json";
    responseBody = networkJson(*n, 0, backend_.portDeviceName(nwid), backend_.portErrorReason(nwid)) + "\n";
    return 200;
}

const char* ControlApi::reasonPhrase(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string ControlApi::formatResponse(unsigned status, const std::string& contentType, const std::string& body,
                                       bool keepAlive, bool isHead) {
    char line[256];
    std::string out;
    // The content type is appended separately rather than formatted into line, so its length is
    // not bounded by this buffer.
    std::snprintf(line, sizeof(line), "HTTP/1.1 %.3u %s\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n",
                  status, reasonPhrase(status));
    out += line;
    out += "Content-Type: ";
    out += contentType;
    // States the full body size even when isHead leaves the body out, as HTTP allows for a HEAD
    // answer.
    std::snprintf(line, sizeof(line), "\r\nContent-Length: %lu\r\n", static_cast<unsigned long>(body.size()));
    out += line;
    // Every 503 here is a bound or the controller's database: busy for now.
    if (status == 503) out += "Retry-After: 1\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!isHead) out += body;
    return out;
}

std::string ControlApi::errorJson(const std::string& message) {
    return "{\"error\": \"" + jsonEscape(message) + "\"}";
}

const char* ControlApi::contentTypeFor(const std::string& fileName) {
    static const struct {
        const char* extension;
        const char* type;
    } TYPES[] = {
        {".html", "text/html"},     {".js", "application/javascript"}, {".jsx", "text/jsx"},
        {".json", "application/json"}, {".css", "text/css"},           {".png", "image/png"},
        {".jpg", "image/jpeg"},     {".gif", "image/gif"},             {".txt", "text/plain"},
        {".xml", "text/xml"},       {".svg", "image/svg+xml"},
    };
    // Only the last extension counts and its case matters: "a.min.js" is a script, but "logo.PNG"
    // falls through to application/octet-stream.
    const size_t dot = fileName.rfind('.');
    if (dot != std::string::npos) {
        const char* extension = fileName.c_str() + dot;
        for (const auto& t : TYPES)
            if (std::strcmp(extension, t.extension) == 0) return t.type;
    }
    return "application/octet-stream";
}

// Gives the inside of a JSON string, without the surrounding quotes. Text from outside must pass
// through here before it is placed in an object, or a quote in it would end the string early.
std::string ControlApi::jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        switch (ch) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '/': out += "\\/"; break;
            case '\\': out += "\\\\"; break;
            default:
                // Any other control character would make the text invalid
                // JSON (a network name is the controller's to choose).
                if (static_cast<unsigned char>(ch) < 0x20) {
                    char u[8];
                    std::snprintf(u, sizeof(u), "\\u%04x", unsigned(static_cast<unsigned char>(ch)));
                    out += u;
                } else {
                    out.push_back(ch);
                }
                break;
        }
    }
    return out;
}

std::string ControlApi::statusJson(const StatusRecord& s, bool tcpFallbackActive, uint64_t clock) {
    // withUptime cuts exactly the last three characters of this text, so the format must keep
    // ending in "\n}\n".
    return formatted<STATUS_JSON_BYTES>(
        "{\n\t\"address\": \"%.10llx\",\n\t\"publicIdentity\": \"%s\",\n\t\"worldId\": %llu,\n"
        "\t\"worldTimestamp\": %llu,\n\t\"online\": %s,\n\t\"tcpFallbackActive\": %s,\n"
        "\t\"versionMajor\": %d,\n\t\"versionMinor\": %d,\n\t\"versionRev\": %d,\n"
        "\t\"version\": \"%d.%d.%d\",\n\t\"clock\": %llu,\n\t\"cluster\": %s\n}\n",
        static_cast<unsigned long long>(s.address), s.publicIdentity ? s.publicIdentity : "",
        static_cast<unsigned long long>(s.worldId), static_cast<unsigned long long>(s.worldTimestamp),
        boolText(s.online), boolText(tcpFallbackActive), NODE_VERSION_MAJOR, NODE_VERSION_MINOR,
        NODE_VERSION_REVISION, NODE_VERSION_MAJOR, NODE_VERSION_MINOR, NODE_VERSION_REVISION, static_cast<unsigned long long>(clock), "null");
}

std::string ControlApi::withUptime(const std::string& statusObject, uint64_t startTime, uint64_t clock) {
    // A start of 1000 and a clock of 6000 give 5000. A start time of 0, or a clock that is not
    // past the start, gives 0 instead of letting the unsigned subtraction wrap to a huge number.
    const uint64_t uptime = startTime && clock > startTime ? clock - startTime : 0;
    // The object ends in "\n}\n".
    return statusObject.substr(0, statusObject.size() - 3) + ",\n\t\"uptime\": " + std::to_string(uptime) + "\n}\n";
}

std::string ControlApi::networkJson(const NetworkRecord& n, unsigned depth, const std::string& deviceName,
                                    const std::string& portErrorReason) {
    if (depth > JSON_MAX_DEPTH) return std::string();
    // One tab per level. A listing passes depth 1 so that its objects sit indented inside the
    // array, and a single record passes 0.
    const std::string in(depth, '\t');
    const char* p = in.c_str();

    std::string subscriptions = "[";
    // The count comes from the record, so it is capped at the array's size before the loop indexes
    // by it; the address count below is treated the same way.
    const unsigned subscriptionCount = n.multicastSubscriptionCount < NETWORK_MAX_MULTICAST_SUBSCRIPTIONS
                                           ? n.multicastSubscriptionCount
                                           : NETWORK_MAX_MULTICAST_SUBSCRIPTIONS;
    for (unsigned i = 0; i < subscriptionCount; ++i) {
        const uint64_t mac = n.multicastSubscriptions[i].mac;
        char one[64];
        // The 48-bit address is printed from its highest byte down, so 0x0200000000ff reads
        // 02:00:00:00:00:ff. The slash before the eight digits of adi is written in its escaped
        // form, as jsonEscape would write it.
        Utils::snprintf(one, sizeof(one), "\"%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\\/%.8lx\"", unsigned(mac >> 40) & 0xff,
                        unsigned(mac >> 32) & 0xff, unsigned(mac >> 24) & 0xff, unsigned(mac >> 16) & 0xff,
                        unsigned(mac >> 8) & 0xff, unsigned(mac) & 0xff,
                        static_cast<unsigned long>(n.multicastSubscriptions[i].adi & 0xffffffffULL));
        if (i) subscriptions += ",";
        subscriptions += one;
    }
    subscriptions += "]";

    std::string addresses = "[";
    const unsigned addressCount = n.assignedAddressCount < NETWORK_MAX_ASSIGNED_ADDRESSES
                                      ? n.assignedAddressCount
                                      : NETWORK_MAX_ASSIGNED_ADDRESSES;
    for (unsigned i = 0; i < addressCount; ++i) {
        if (i) addresses += ",";
        addresses += "\"" + jsonEscape(InetAddress(n.assignedAddresses[i]).toString()) + "\"";
    }
    addresses += "]";

    char name[sizeof(n.name) + 1];
    std::memcpy(name, n.name, sizeof(n.name));
    name[sizeof(n.name)] = 0;  // a record without a terminator stays in bounds
    const uint64_t mac = n.mac;
    // The object must end in a line feed, the indent and a brace, because withTrafficKeys removes
    // just that. The error reason is shortened before it is escaped, so the cut cannot fall inside
    // an escape sequence, though the escaped text may be longer than the limit.
    return withTrafficKeys(formatted<NETWORK_JSON_BYTES>(
        "%s{\n%s\t\"nwid\": \"%.16llx\",\n%s\t\"mac\": \"%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\",\n%s\t\"name\": \"%s\",\n"
        "%s\t\"status\": \"%s\",\n%s\t\"type\": \"%s\",\n%s\t\"mtu\": %u,\n%s\t\"dhcp\": %s,\n"
        "%s\t\"bridge\": %s,\n%s\t\"broadcastEnabled\": %s,\n%s\t\"portError\": %d,\n"
        "%s\t\"portErrorReason\": \"%s\",\n%s\t\"netconfRevision\": %lu,\n%s\t\"multicastSubscriptions\": %s,\n"
        "%s\t\"assignedAddresses\": %s,\n%s\t\"portDeviceName\": \"%s\"\n%s}",
        p, p, static_cast<unsigned long long>(n.nwid), p, unsigned(mac >> 40) & 0xff, unsigned(mac >> 32) & 0xff,
        unsigned(mac >> 24) & 0xff, unsigned(mac >> 16) & 0xff, unsigned(mac >> 8) & 0xff, unsigned(mac) & 0xff,
        p, jsonEscape(name).c_str(), p, networkStatusText(n.status), p, networkTypeText(n.type), p, n.mtu, p,
        boolText(n.dhcp), p, boolText(n.bridge), p, boolText(n.broadcastEnabled), p, n.portError, p,
        jsonEscape(portErrorReason.substr(0, PORT_ERROR_REASON_MAX_BYTES)).c_str(), p,
        static_cast<unsigned long>(n.netconfRevision), p, subscriptions.c_str(), p, addresses.c_str(), p,
        jsonEscape(deviceName).c_str(), p), in, "frames", n.framesIn, n.bytesIn, n.framesOut, n.bytesOut);
}

std::string ControlApi::peerJson(const PeerRecord& peer, unsigned depth) {
    if (depth > JSON_MAX_DEPTH) return std::string();
    const std::string in(depth, '\t');
    const char* p = in.c_str();
    std::string paths;
    // The paths are one level deeper than the peer, so at the depth limit the peer is still
    // printed, with an empty paths array.
    if (depth + 1 <= JSON_MAX_DEPTH) {
        // At most four paths are read, whatever count the record carries.
        const unsigned count = peer.pathCount < 4 ? peer.pathCount : 4;
        for (unsigned i = 0; i < count; ++i) {
            if (i) paths += ",";
            paths += pathJson(peer.paths[i], depth + 1);
        }
    }
    return withTrafficKeys(formatted<PEER_JSON_BYTES>(
        "%s{\n%s\t\"address\": \"%.10llx\",\n%s\t\"lastUnicastFrame\": %llu,\n%s\t\"lastMulticastFrame\": %llu,\n"
        "%s\t\"versionMajor\": %d,\n%s\t\"versionMinor\": %d,\n%s\t\"versionRev\": %d,\n"
        "%s\t\"version\": \"%d.%d.%d\",\n%s\t\"latency\": %u,\n%s\t\"role\": \"%s\",\n%s\t\"paths\": [%s]\n%s}",
        p, p, static_cast<unsigned long long>(peer.address), p,
        static_cast<unsigned long long>(peer.lastUnicastFrame), p,
        static_cast<unsigned long long>(peer.lastMulticastFrame), p, peer.versionMajor, p, peer.versionMinor, p,
        peer.versionRev, p, peer.versionMajor, peer.versionMinor, peer.versionRev, p, peer.latency, p,
        peerRoleText(peer.role), p, paths.c_str(), p), in, "packets", peer.packetsIn, peer.bytesIn,
        peer.packetsOut, peer.bytesOut);
}

std::string ControlApi::pathJson(const PathRecord& path, unsigned depth) {
    if (depth > JSON_MAX_DEPTH) return std::string();
    const std::string in(depth, '\t');
    const char* p = in.c_str();
    // Opens with the brace and no indent, since peerJson places it straight after "[" or a comma
    // on the same line; the lines that follow carry the indent.
    return formatted<PATH_JSON_BYTES>(
        "{\n%s\t\"address\": \"%s\",\n%s\t\"lastSend\": %llu,\n%s\t\"lastReceive\": %llu,\n"
        "%s\t\"active\": %s,\n%s\t\"preferred\": %s\n%s}",
        p, jsonEscape(InetAddress(path.address).toString()).c_str(), p,
        static_cast<unsigned long long>(path.lastSend), p, static_cast<unsigned long long>(path.lastReceive), p,
        boolText(path.active), p, boolText(path.preferred), p);
}

}  // namespace kv
