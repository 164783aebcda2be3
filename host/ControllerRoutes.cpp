/*
 * Turns requests for the controller's HTTP paths into calls on a NetworkController, and the
 * results into JSON text. With a reply callback and a controller, answer queues any method but GET
 * for one worker thread; everything else runs on the caller's thread. The worker hands each queued
 * change back to answer without a callback, so both ways end in route. Helpers refuse input by
 * throwing ControllerError, which answer turns into a status and an error body. The queue, the
 * stop flag and the start of the thread are guarded by changesLock_.
 */
#include "host/ControllerRoutes.hpp"

#include <json-parser/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "controller/AddressPool.hpp"
#include "controller/NetworkController.hpp"
#include "host/ControlApi.hpp"
#include "host/JsonText.hpp"

namespace kv {

namespace {

// Throws instead of returning, so the helpers below need no error result; answer catches it and
// builds the 400 body.
[[noreturn]] void bad(const std::string& message) { throw ControllerError(400, message); }

// ---- output ----

std::string hexId(uint64_t v, int digits) {
    // The precision pads with leading zeros but never cuts: 0x1a with 10 digits gives
    // "000000001a", the form parseId takes back. A 64-bit value needs at most 16 digits, so 24
    // bytes are enough for the widths used here.
    char b[24];
    std::snprintf(b, sizeof(b), "%.*llx", digits, static_cast<unsigned long long>(v));
    return b;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// one must return finished JSON as a std::string, since nothing is quoted or escaped here. No
// items give "[]"; 5 and 7 give "[5,7]".
template <typename T, typename F>
std::string list(const std::vector<T>& items, F&& one) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + one(items[i]);
    return out + "]";
}

std::string strings(const std::vector<std::string>& items) { return list(items, jsonQuoted); }

// The ids go out as strings because a client that reads JSON numbers as doubles would lose digits
// above 2^53. The nwid, revision, creationTime and count keys are output only: applySettings
// refuses them, so this object can't be posted back whole.
std::string networkJson(const NetworkInfo& n) {
    const NetworkSettings& s = n.settings;
    return "{\"nwid\":" + jsonQuoted(hexId(n.nwid, 16)) + ",\"name\":" + jsonQuoted(s.name) +
           ",\"private\":" + boolText(s.isPrivate) + ",\"broadcast\":" + boolText(s.broadcast) +
           ",\"passiveBridging\":" + boolText(s.passiveBridging) + ",\"v6PerMember\":" + boolText(s.v6PerMember) +
           ",\"multicastLimit\":" + std::to_string(s.multicastLimit) +
           ",\"etherTypes\":" + list(s.etherTypes, [](unsigned t) { return std::to_string(t); }) +
           ",\"ipPools\":" + strings(s.ipPools) + ",\"routes\":" + strings(s.routes) +
           ",\"relays\":" + strings(s.relays) + ",\"revision\":" + std::to_string(n.revision) +
           ",\"creationTime\":" + std::to_string(n.created) + ",\"memberCount\":" + std::to_string(n.memberCount) +
           ",\"authorizedMemberCount\":" + std::to_string(n.authorizedCount) + "}";
}

std::string memberJson(const MemberInfo& m) {
    return "{\"nwid\":" + jsonQuoted(hexId(m.nwid, 16)) + ",\"address\":" + jsonQuoted(hexId(m.address, 10)) +
           ",\"authorized\":" + boolText(m.authorized) + ",\"activeBridge\":" + boolText(m.activeBridge) +
           ",\"ipAssignments\":" + list(m.ips, [](const InetAddress& a) { return jsonQuoted(a.toString()); }) +
           ",\"firstSeen\":" + std::to_string(m.firstSeen) + ",\"lastSeen\":" + std::to_string(m.lastSeen) +
           ",\"lastPhysicalAddress\":" + jsonQuoted(m.lastPhysical) + "}";
}

// ---- input ----

struct JsonDeleter {
    // Frees the whole tree from its root, so pointers to inner values die with the owner that
    // parseObject returns.
    void operator()(json_value* v) const { json_value_free(v); }
};

// The result is never null and its root is always an object, which applySettings and memberChange
// rely on when they read u.object unchecked.
std::unique_ptr<json_value, JsonDeleter> parseObject(const std::string& body) {
    if (body.size() > ControllerRoutes::CONTROLLER_MAX_BODY_BYTES)
        bad("request body larger than " + std::to_string(ControllerRoutes::CONTROLLER_MAX_BODY_BYTES) + " bytes");
    // A missing body counts as an object without keys: creating a network then uses the default
    // settings, and an update keeps the current ones.
    const std::string text = body.empty() ? std::string("{}") : body;
    json_settings settings;
    // Zeroed settings select the parser's default allocator, which json_value_free matches, and
    // set no memory limit; the size check above is what bounds the input.
    std::memset(&settings, 0, sizeof(settings));
    char error[json_error_max] = {0};
    std::unique_ptr<json_value, JsonDeleter> v(json_parse_ex(&settings, text.data(), text.size(), error));
    if (!v) bad(std::string("request body is not valid JSON: ") + error);
    if (v->type != json_object) bad("request body is not a JSON object");
    return v;
}

// Strict about type: 1, "true" and null are refused, not converted.
bool asBool(const json_value* v, const std::string& key) {
    if (v->type != json_boolean) bad(key + " must be true or false");
    return v->u.boolean != 0;
}

std::string asString(const json_value* v, const std::string& key) {
    if (v->type != json_string) bad(key + " must be a string");
    // Built from pointer and length, so a NUL escaped inside the JSON string does not cut the text
    // short.
    return std::string(v->u.string.ptr, v->u.string.length);
}

// Both bounds are allowed values. A number written with a fraction, such as 5.0, is a double to
// the parser and is refused.
long long asInteger(const json_value* v, const std::string& key, long long min, long long max) {
    if (v->type != json_integer) bad(key + " must be an integer");
    if (v->u.integer < min || v->u.integer > max)
        bad(key + " out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
    return v->u.integer;
}

// The count is checked before one sees any entry, and exactly maxItems entries pass. An empty
// array is valid and makes no calls, which is how a client clears a list.
template <typename F>
void forEach(const json_value* v, const std::string& key, unsigned maxItems, F&& one) {
    if (v->type != json_array) bad(key + " must be an array");
    if (v->u.array.length > maxItems) bad(key + " has more than " + std::to_string(maxItems) + " entries");
    for (unsigned i = 0; i < v->u.array.length; ++i) one(v->u.array.values[i]);
}

// The list is returned only once every entry has passed, so a bad entry leaves the caller's
// setting as it was.
std::vector<std::string> stringList(const json_value* v, const std::string& key, unsigned maxItems,
                                    std::string (*canonical)(const std::string&)) {
    std::vector<std::string> out;
    forEach(v, key, maxItems, [&](const json_value* e) { out.push_back(canonical(asString(e, key + " entry"))); });
    return out;
}

// These three parse an entry and give back text made by the parser, so settings hold its spelling
// and not the client's.
std::string canonicalPool(const std::string& t) { return AddressPool::parse(t).toString(); }
std::string canonicalRoute(const std::string& t) { return AddressText::parseRoute(t).toString(); }
std::string canonicalRelay(const std::string& t) { return AddressText::parseRelay(t); }

// The keys of body applied over s; an unknown key is refused so a typo is
// never silently ignored.
void applySettings(const json_value* body, NetworkSettings& s) {
    // Keys are applied in the order sent, so the last of a repeated key wins. A list replaces the
    // old one as a whole; a key left out keeps what s already had.
    for (unsigned i = 0; i < body->u.object.length; ++i) {
        const std::string key(body->u.object.values[i].name, body->u.object.values[i].name_length);
        const json_value* v = body->u.object.values[i].value;
        if (key == "name") {
            s.name = asString(v, key);
            if (s.name.size() > 255) bad("name longer than 255 characters");
        } else if (key == "private") {
            s.isPrivate = asBool(v, key);
        } else if (key == "broadcast") {
            s.broadcast = asBool(v, key);
        } else if (key == "passiveBridging") {
            s.passiveBridging = asBool(v, key);
        } else if (key == "v6PerMember") {
            s.v6PerMember = asBool(v, key);
        } else if (key == "multicastLimit") {
            // The upper bound is the largest 32-bit value, so the cast to unsigned loses nothing;
            // 0 is refused.
            s.multicastLimit = unsigned(asInteger(v, key, 1, 0xffffffffLL));
        } else if (key == "etherTypes") {
            // A bad entry throws with the list half filled; that does no harm because s is route's
            // local copy and is dropped before it reaches the controller.
            s.etherTypes.clear();
            forEach(v, key, CONTROLLER_MAX_ETHERTYPES,
                    [&](const json_value* e) { s.etherTypes.push_back(unsigned(asInteger(e, "etherTypes entry", 1, 0xffff))); });
        } else if (key == "ipPools") {
            s.ipPools = stringList(v, key, CONTROLLER_MAX_POOLS, canonicalPool);
        } else if (key == "routes") {
            s.routes = stringList(v, key, 16, canonicalRoute);
        } else if (key == "relays") {
            s.relays = stringList(v, key, CONTROLLER_MAX_RELAYS, canonicalRelay);
        } else {
            bad("unknown or read-only key: " + key);
        }
    }
}

// The has flags tell a key that was sent from one left out: {"authorized":false} sets
// hasAuthorized with a false value, {} leaves it unset, and "ipAssignments":[] sets hasIps with no
// addresses.
MemberChange memberChange(const json_value* body) {
    MemberChange c;
    for (unsigned i = 0; i < body->u.object.length; ++i) {
        const std::string key(body->u.object.values[i].name, body->u.object.values[i].name_length);
        const json_value* v = body->u.object.values[i].value;
        if (key == "authorized") {
            c.hasAuthorized = true;
            c.authorized = asBool(v, key);
        } else if (key == "activeBridge") {
            c.hasActiveBridge = true;
            c.activeBridge = asBool(v, key);
        } else if (key == "notSeenYet") {
            // An option of this request and not a property of the member, so it needs no has flag
            // and memberJson does not show it.
            c.allowNew = asBool(v, key);
        } else if (key == "ipAssignments") {
            c.hasIps = true;
            forEach(v, key, 16, [&](const json_value* e) {
                c.ips.push_back(AddressText::parseAssigned(asString(e, "ipAssignments entry")));
            });
        } else {
            bad("unknown or read-only key: " + key);
        }
    }
    return c;
}

// Exactly `digits` lowercase hex digits; anything else is a bad id.
uint64_t parseId(const std::string& text, size_t digits, const char* what) {
    // Signs, "0x", capitals and short forms are all refused, so each id has one spelling and
    // strtoull can't fail or overflow: 16 digits at most fill 64 bits.
    if (text.size() != digits || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        bad(std::string("not a ") + what + ": " + text);
    return std::strtoull(text.c_str(), nullptr, 16);
}

}  // namespace

// controller may be null; requests are then answered 503 with the unavailable text. The worker
// thread starts with the first queued change, not here.
ControllerRoutes::ControllerRoutes(NetworkController* controller, const std::string& unavailable)
    : controller_(controller), unavailable_(unavailable) {}

// Changes already queued are still carried out and answered before this returns, so the controller
// and whatever the replies use must live until then. No call to answer may overlap it.
ControllerRoutes::~ControllerRoutes() {
    {
        // Setting the flag under the lock keeps the worker from missing the wake-up between
        // testing its condition and going to sleep. The lock is released before the join because
        // the worker needs it to finish.
        std::lock_guard<std::mutex> l(changesLock_);
        stopping_ = true;
    }
    changesReady_.notify_all();
    if (changeThread_.joinable()) changeThread_.join();
}

// Being the only consumer, this thread applies changes one at a time in the order they were
// queued.
void ControllerRoutes::runChanges() {
    std::unique_lock<std::mutex> l(changesLock_);
    for (;;) {
        changesReady_.wait(l, [&] { return stopping_ || !changes_.empty(); });
        // Stopping alone does not end the loop; it returns only once the queue is empty.
        if (changes_.empty()) return;
        Change c = std::move(changes_.front());
        changes_.pop_front();
        // The change runs and is replied to without the lock, so other threads can queue meanwhile
        // and a reply may itself call answer without deadlock.
        l.unlock();
        std::string responseBody, contentType;
        unsigned status;
        try {
            // Passing no reply makes answer run the route here instead of queueing it again. A
            // ControllerError is already turned into an answer there; only other exceptions reach
            // the catch.
            status = answer(c.method, c.components, c.body, responseBody, contentType);
        } catch (const std::exception&) {
            // As the host answers what escapes a route on its own thread.
            status = 500;
            responseBody = ControlApi::errorJson("internal error");
        }
        // A reply must not throw: it runs outside the try, and an exception leaving a thread
        // function ends the process.
        c.reply(status, std::move(responseBody));
        l.lock();
    }
}

unsigned ControllerRoutes::answer(const std::string& method, const std::vector<std::string>& components,
                                  const std::string& body, std::string& responseBody, std::string& contentType,
                                  const Reply& reply) {
    contentType = "application/json";
    // Reads skip the queue, so a GET may not show a change that is still waiting. Without a
    // controller nothing is queued and the 503 below is given at once.
    if (reply && controller_ && method != "GET") {
        bool queued = false;
        {
            std::lock_guard<std::mutex> l(changesLock_);
            if (changes_.size() < CONTROLLER_MAX_QUEUED_CHANGES) {
                // Started under the lock, so two callers arriving together can't both create the
                // thread.
                if (!changeThread_.joinable()) changeThread_ = std::thread([this] { runChanges(); });
                // The queue keeps copies, since the caller's strings may be gone by the time the
                // worker gets to them.
                changes_.push_back({method, components, body, reply});
                queued = true;
            }
        }
        if (queued) {
            changesReady_.notify_all();
            return ControlApi::CONTROLLER_ANSWER_DEFERRED;
        }
        responseBody = "{\"error\":" +
                       jsonQuoted("too many controller changes waiting for the database (" +
                                  std::to_string(CONTROLLER_MAX_QUEUED_CHANGES) + "); nothing was changed, try again shortly") +
                       "}\n";
        return 503;
    }
    unsigned status;
    try {
        if (!controller_) throw ControllerError(503, "controller unavailable: " + unavailable_);
        // PUT is handled as POST, so route knows just GET, POST and DELETE. Exceptions other than
        // ControllerError pass through to the caller.
        status = route(method == "PUT" ? std::string("POST") : method, components, body, responseBody);
    } catch (const ControllerError& e) {
        status = e.status();
        // Messages quote what the client sent; the answer stays valid JSON.
        responseBody = "{\"error\":" + jsonQuoted(AddressText::printable(e.what())) + "}";
    }
    responseBody += "\n";
    return status;
}

// Needs a non-null controller_ and at least one component. The number of components picks the
// target: 1 the controller's state, 2 all networks, 3 one network, 4 its members, 5 one member.
unsigned ControllerRoutes::route(const std::string& method, const std::vector<std::string>& c, const std::string& body,
                                 std::string& out) {
    NetworkController& ctl = *controller_;
    const size_t n = c.size();
    if (n == 1) {
        if (method != "GET") throw ControllerError(404, "no such route");
        const ControllerWriter::Health h = ctl.databaseHealth();
        out = "{\"address\":" + jsonQuoted(hexId(ctl.address(), 10)) +
              ",\"databaseFailures\":" + std::to_string(h.failures) + ",\"databaseFailing\":" + boolText(h.failing) +
              ",\"databaseLastError\":" + jsonQuoted(h.lastError) +
              ",\"databasePendingWrites\":" + std::to_string(h.pendingNotes) + "}";
        return 200;
    }
    // The order of the tests matters: c[1] exists because n == 1 has returned, and c[3] is read
    // only when n is at least 4.
    if (c[1] != "network" || n > 5 || (n >= 4 && c[3] != "member")) throw ControllerError(404, "no such route");
    if (n == 2) {
        if (method == "GET") {
            out = list(ctl.listNetworks(), networkJson);
            return 200;
        }
        if (method != "POST") throw ControllerError(404, "no such route");
        NetworkSettings s;
        // The parsed tree is a temporary that lives to the end of this statement; applySettings
        // copies what it takes, so s keeps no pointer into it.
        applySettings(parseObject(body).get(), s);
        out = networkJson(ctl.createNetwork(s));
        return 200;
    }
    const uint64_t nwid = parseId(c[2], 16, "network id");
    if (n == 3) {
        if (method == "GET") {
            out = networkJson(ctl.network(nwid));
        } else if (method == "POST") {
            // Parsed before the network is looked up, so a malformed body gives 400 whatever the
            // id.
            const auto parsed = parseObject(body);
            // Starts from the current settings, so {"private":true} changes that one and passes
            // the rest back as they were. Queued changes run singly, so no other queued one falls
            // between this read and the update.
            NetworkSettings s = ctl.network(nwid).settings;
            applySettings(parsed.get(), s);
            out = networkJson(ctl.updateNetwork(nwid, s));
        } else if (method == "DELETE") {
            ctl.deleteNetwork(nwid);
            out = "{\"nwid\":" + jsonQuoted(hexId(nwid, 16)) + ",\"deleted\":true}";
        } else {
            throw ControllerError(404, "no such route");
        }
        return 200;
    }
    if (n == 4) {
        if (method != "GET") throw ControllerError(404, "no such route");
        out = list(ctl.members(nwid), memberJson);
        return 200;
    }
    // Only five components get this far. A member address is 10 hex digits, that is 40 bits,
    // against 16 digits for a network id.
    const uint64_t address = parseId(c[4], 10, "member address");
    if (method == "GET") {
        out = memberJson(ctl.member(nwid, address));
    } else if (method == "POST") {
        out = memberJson(ctl.changeMember(nwid, address, memberChange(parseObject(body).get())));
    } else if (method == "DELETE") {
        ctl.deleteMember(nwid, address);
        out = "{\"address\":" + jsonQuoted(hexId(address, 10)) + ",\"deleted\":true}";
    } else {
        throw ControllerError(404, "no such route");
    }
    return 200;
}

}  // namespace kv
