#include "cli/QueryToolController.hpp"

#include <json-parser/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/HttpClient.hpp"
#include "cli/QueryHints.hpp"
#include "host/JsonText.hpp"

namespace kv {

namespace {

// 16 * 1024 * 1024 bytes. The answer is held in one string and parsed as a whole, so this limit
// has to fit a complete list.
constexpr uint64_t CONTROLLER_MAX_RESPONSE_BYTES = 16777216;
constexpr uint64_t CONTROLLER_TIMEOUT_MS = 60000;

using Headers = std::map<std::string, std::string>;

// Frees a whole tree from its root. Only a root may be held by Json; pointers to inner values are
// borrowed and die with it.
struct JsonDeleter {
    void operator()(json_value* v) const {
        if (v) json_value_free(v);
    }
};
using Json = std::unique_ptr<json_value, JsonDeleter>;

// Returns null for a null object, a value of another type or an absent name, so callers can pass
// on an unchecked tree. With duplicate names the first one wins. The result still belongs to the
// tree.
const json_value* field(const json_value* o, const char* name) {
    if (!o || o->type != json_object) return nullptr;
    for (unsigned i = 0; i < o->u.object.length; ++i)
        if (std::strcmp(o->u.object.values[i].name, name) == 0) return o->u.object.values[i].value;
    return nullptr;
}

// What the service sends is shown, never obeyed: control characters (C0,
// DEL and, in UTF-8, C1) become '?', so no text can move the cursor or
// retitle the terminal.
std::string printable(std::string t) {
    for (size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7f) {
            t[i] = '?';
        } else if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(t[i + 1]) <= 0x9f) {
            t.replace(i, 2, "?");
        }
    }
    return t;
}

std::string text(const json_value* o, const char* name) {
    const json_value* v = field(o, name);
    if (!v) return "-";
    switch (v->type) {
        case json_string: return v->u.string.length ? printable(std::string(v->u.string.ptr, v->u.string.length)) : "-";
        case json_integer: return std::to_string(v->u.integer);
        case json_boolean: return v->u.boolean ? "true" : "false";
        case json_array: {
            std::string out;
            for (unsigned i = 0; i < v->u.array.length; ++i) {
                const json_value* e = v->u.array.values[i];
                if (!out.empty()) out += ",";
                if (e->type == json_string) out += printable(std::string(e->u.string.ptr, e->u.string.length));
                else if (e->type == json_integer) out += std::to_string(e->u.integer);
            }
            return out.empty() ? "-" : out;
        }
        default: return "-";
    }
}

// key=value words as a JSON object. Booleans, numbers and lists by key;
// keys the tool does not know go as strings for the service to judge.
bool settingsBody(const std::vector<std::string>& words, size_t from, std::string& body) {
    static const char* const BOOLEANS[] = {"private", "broadcast", "passiveBridging", "v6PerMember"};
    static const char* const STRING_LISTS[] = {"ipPools", "routes", "relays"};
    body = "{";
    for (size_t i = from; i < words.size(); ++i) {
        // Only the first '=' splits, so a value may itself contain '='. "name=" is accepted with
        // an empty value, while "=x" and a word without '=' make the whole command malformed.
        const size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) return false;
        const std::string key = words[i].substr(0, eq), value = words[i].substr(eq + 1);
        // Stays empty until one of the key tables or special cases below claims the key.
        std::string json;
        // private=1 gives true and private=0 gives false. Any other value, such as private=maybe,
        // is sent as a quoted string instead of being turned into a boolean.
        for (const char* b : BOOLEANS)
            if (key == b) json = (value == "true" || value == "1") ? "true" : (value == "false" || value == "0") ? "false" : jsonQuoted(value);
        for (const char* l : STRING_LISTS) {
            if (key != l) continue;
            json = "[";
            size_t start = 0;
            // For "a,b" the first comma is at 1, so start becomes 2; no comma follows, so the end
            // is taken as 3 and start becomes 4, which stops the loop. An empty value gives [],
            // and a trailing comma adds no element.
            while (start < value.size()) {
                size_t comma = value.find(',', start);
                if (comma == std::string::npos) comma = value.size();
                // A size above 1 means an element already follows the bracket, so a comma is due.
                json += (json.size() > 1 ? "," : "") + jsonQuoted(value.substr(start, comma - start));
                start = comma + 1;
            }
            json += "]";
        }
        if (key == "multicastLimit") {
            char* end = nullptr;
            const long long n = std::strtoll(value.c_str(), &end, 10);
            // Accepted as a number only if the conversion consumed the whole value: 32 is sent
            // bare, 32x as a string. The empty check is needed because an empty value also leaves
            // end at the terminator. Printing the number again drops leading zeros, which JSON
            // forbids.
            json = (!value.empty() && *end == 0) ? std::to_string(n) : jsonQuoted(value);
        }
        if (key == "etherTypes") {
            json = "[";
            size_t start = 0;
            while (start < value.size()) {
                size_t comma = value.find(',', start);
                if (comma == std::string::npos) comma = value.size();
                const std::string item = value.substr(start, comma - start);
                char* end = nullptr;
                // Base 0 takes the prefixes of C, so 0x800 and 2048 both go out as 2048, and a
                // leading 0 means octal. JSON itself has no hexadecimal form.
                const unsigned long n = std::strtoul(item.c_str(), &end, 0);
                json += (json.size() > 1 ? "," : "") + ((!item.empty() && *end == 0) ? std::to_string(n) : jsonQuoted(item));
                start = comma + 1;
            }
            json += "]";
        }
        if (json.empty()) json = jsonQuoted(value);
        // private=1 name=lab becomes {"private":true,"name":"lab"}. A key given twice is written
        // twice, not merged.
        body += (body.size() > 1 ? "," : "") + jsonQuoted(key) + ":" + json;
    }
    body += "}";
    return true;
}

// The column order must match the heading that runControllerCommand prints for "list". PUBLIC
// needs an explicit false in "private"; an absent or mistyped value shows as PRIVATE.
void printNetwork(const std::string& verb, const json_value* n) {
    const json_value* isPrivate = field(n, "private");
    std::printf("200 controller %s %s %s %s %s %s %s %s\n", verb.c_str(), text(n, "nwid").c_str(),
                text(n, "name").c_str(), (isPrivate && isPrivate->type == json_boolean && !isPrivate->u.boolean) ? "PUBLIC" : "PRIVATE",
                text(n, "memberCount").c_str(), text(n, "authorizedMemberCount").c_str(), text(n, "ipPools").c_str(),
                text(n, "routes").c_str());
}

// Needs an explicit true for "authorized" and "bridge"; anything else shows the lesser state. The
// order must match the "members" heading.
void printMember(const std::string& verb, const json_value* m) {
    const json_value* a = field(m, "authorized");
    const json_value* b = field(m, "activeBridge");
    std::printf("200 controller %s %s %s %s %s %s %s\n", verb.c_str(), text(m, "address").c_str(),
                (a && a->type == json_boolean && a->u.boolean) ? "authorized" : "unauthorized",
                (b && b->type == json_boolean && b->u.boolean) ? "bridge" : "-", text(m, "ipAssignments").c_str(),
                text(m, "lastSeen").c_str(), text(m, "lastPhysicalAddress").c_str());
}

// Starts as a GET without a body, so requestFor sets only what differs. hasBody decides whether
// content headers and a data pointer are passed on.
struct Request {
    std::string method = "GET";
    std::string path;
    std::string body;
    bool hasBody = false;
};

// The request for a command, or false when its words are malformed.
bool requestFor(const std::vector<std::string>& w, Request& r) {
    const std::string verb = w.size() > 1 ? w[1] : std::string();
    const size_t n = w.size();
    const std::string net = n > 2 ? "/controller/network/" + w[2] : std::string();
    const std::string mem = n > 3 ? net + "/member/" + w[3] : std::string();
    auto post = [&](const std::string& path, const std::string& body) {
        r.method = "POST";
        r.path = path;
        r.body = body;
        r.hasBody = true;
        return true;
    };
    if (verb == "list" && n == 2) return r.path = "/controller/network", true;
    if (verb == "create") {
        std::string body;
        return settingsBody(w, 2, body) && post("/controller/network", body);
    }
    if ((verb == "show" || verb == "members" || verb == "delete") && n == 3) {
        r.path = verb == "members" ? net + "/member" : net;
        if (verb == "delete") r.method = "DELETE";
        return true;
    }
    if (verb == "set" && n >= 4) {
        std::string body;
        return settingsBody(w, 3, body) && post(net, body);
    }
    if ((verb == "member" || verb == "remove") && n == 4) {
        r.path = mem;
        if (verb == "remove") r.method = "DELETE";
        return true;
    }
    if (verb == "authorize" && n == 4) return post(mem, "{\"authorized\":true}");
    if (verb == "authorize" && n == 5 && w[4] == "new") return post(mem, "{\"authorized\":true,\"notSeenYet\":true}");
    if (verb == "revoke" && n == 4) return post(mem, "{\"authorized\":false}");
    if (verb == "bridge" && n == 5 && (w[4] == "on" || w[4] == "off"))
        return post(mem, std::string("{\"activeBridge\":") + (w[4] == "on" ? "true" : "false") + "}");
    if (verb == "assign" && n == 5) {
        std::string list = "[";
        size_t start = 0;
        while (start < w[4].size()) {
            size_t comma = w[4].find(',', start);
            if (comma == std::string::npos) comma = w[4].size();
            list += (list.size() > 1 ? "," : "") + jsonQuoted(w[4].substr(start, comma - start));
            start = comma + 1;
        }
        return post(mem, "{\"ipAssignments\":" + list + "]}");
    }
    return false;
}

}  // namespace

void printControllerUsage(FILE* out) {
    std::fprintf(out, "Controller commands (networks whose id starts with this node's address):\n");
    std::fprintf(out, "  controller list                            - List networks\n");
    std::fprintf(out, "  controller create [key=value...]           - Create a network\n");
    std::fprintf(out, "  controller show <network>                  - Show a network\n");
    std::fprintf(out, "  controller set <network> key=value...      - Change a network\n");
    std::fprintf(out, "  controller delete <network>                - Delete a network\n");
    std::fprintf(out, "  controller members <network>               - List members\n");
    std::fprintf(out, "  controller member <network> <node>         - Show a member\n");
    std::fprintf(out, "  controller authorize <network> <node> [new] - Authorise a member (new: one that\n");
    std::fprintf(out, "                                               has not asked to join yet)\n");
    std::fprintf(out, "  controller revoke <network> <node>         - Revoke a member\n");
    std::fprintf(out, "  controller assign <network> <node> <ip/bits>[,...] - Assign addresses\n");
    std::fprintf(out, "  controller bridge <network> <node> on|off  - Let a member bridge\n");
    std::fprintf(out, "  controller remove <network> <node>         - Forget a member\n");
    std::fprintf(out, "Keys (lists comma-separated, no spaces):\n");
    std::fprintf(out, "  name=<text>  private=true|false  broadcast=true|false  passiveBridging=true|false\n");
    std::fprintf(out, "  v6PerMember=true|false  multicastLimit=<number>\n");
    std::fprintf(out, "  etherTypes=<type>,...   EtherTypes let through, decimal or 0x hex (0x0800,0x0806,0x86dd);\n");
    std::fprintf(out, "                          none given lets every type through\n");
    std::fprintf(out, "  ipPools=<pool>,...      a.b.c.d/bits or first-last/bits, addresses members are given\n");
    std::fprintf(out, "  routes=<net/bits>,...   networks reached on this network, host bits zero (10.1.0.0/16)\n");
    std::fprintf(out, "  relays=<node>;[ip/port],...  relay nodes (10 hex digits), optionally with their\n");
    std::fprintf(out, "                          physical address; quote the ';' from the shell\n");
    std::fprintf(out, "A network id is this node's address followed by 6 hex digits; <node> is a 10-digit address.\n");
    std::fprintf(out, "This help needs no running service; every other command asks the service in the home\n");
    std::fprintf(out, "directory (-D), which must be the controller's own.\n");
}

bool isControllerCommand(const std::vector<std::string>& words) {
    Request r;
    return requestFor(words, r);
}

int runControllerCommand(const std::vector<std::string>& words, bool rawJson, const InetAddress& server,
                         const Headers& baseHeaders) {
    if (words.size() == 2 && words[1] == "help") {
        printControllerUsage(stdout);
        return 0;
    }
    Request r;
    if (!requestFor(words, r)) {
        printControllerUsage(stderr);
        return 2;
    }
    Headers headers(baseHeaders);
    if (r.hasBody) {
        headers["Content-Type"] = "application/json";
        headers["Content-Length"] = std::to_string(r.body.size());
    }
    Headers responseHeaders;
    std::string response;
    const unsigned status =
        HttpClient::request(r.method, CONTROLLER_MAX_RESPONSE_BYTES, CONTROLLER_TIMEOUT_MS, server, r.path, headers,
                            r.hasBody ? r.body.data() : nullptr, r.body.size(), responseHeaders, response);
    while (!response.empty() && response.back() == '\n') response.pop_back();
    if (status != 200) {
        if (rawJson)
            return ErrorReport{"kelvorin-cli", true}.fail(
                1, status ? serviceErrorText(response) : "nothing answered (" + response + "): is the service running?",
                status);
        std::printf("%u controller %s\n", status, response.c_str());
        if (status == 404 && words[1] == "authorize" && words.size() == 4 &&
            response.find("never asked") != std::string::npos)
            std::printf("%u controller (to authorise a member before its first request: controller authorize %s %s new)\n",
                        status, words[2].c_str(), words[3].c_str());
        if (status == 0) {
            std::fflush(stdout);
            std::fprintf(stderr, "kelvorin-cli: nothing answered at %s: is the service running?\n",
                         server.toString().c_str());
        }
        return 1;
    }
    if (rawJson) {
        std::printf("%s\n", response.c_str());
        return 0;
    }
    const std::string& verb = words[1];
    const Json tree(json_parse(response.data(), response.size()));
    const json_value* root = tree.get();
    if (verb == "delete" || verb == "remove") {
        std::printf("200 controller %s OK\n", verb.c_str());
    } else if (verb == "list" || verb == "members") {
        if (!root || root->type != json_array) {
            std::printf("200 controller invalid JSON response\n");
            return 1;
        }
        if (verb == "list")
            std::printf("200 controller list <nwid> <name> <type> <members> <authorized> <ipPools> <routes>\n");
        else
            std::printf("200 controller members <node> <authorized> <bridge> <ips> <lastSeen> <physical>\n");
        for (unsigned i = 0; i < root->u.array.length; ++i)
            verb == "list" ? printNetwork(verb, root->u.array.values[i]) : printMember(verb, root->u.array.values[i]);
    } else if (!root || root->type != json_object) {
        std::printf("200 controller invalid JSON response\n");
        return 1;
    } else if (verb == "create" || verb == "show" || verb == "set") {
        printNetwork(verb, root);
    } else {
        printMember(verb, root);
    }
    return 0;
}

}  // namespace kv
