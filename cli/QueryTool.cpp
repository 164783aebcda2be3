#include "cli/QueryTool.hpp"

#include <json-parser/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "cli/Banner.hpp"
#include "cli/HttpClient.hpp"
#include "cli/PortArgument.hpp"
#include "cli/QueryHints.hpp"
#include "cli/QueryToolController.hpp"
#include "cli/RunCommand.hpp"
#include "cli/StreamCommands.hpp"
#include "cli/UiCommand.hpp"
#include "core/InetAddress.hpp"
#include "core/Utils.hpp"
#include "host/OsUtils.hpp"

namespace kv {

namespace {

// 16 MiB, counted by HttpClient over status text, headers and body together.
constexpr uint64_t QUERY_MAX_RESPONSE_BYTES = 16777216;
// HttpClient checks the limit after each wait of half of it, so a silent service holds the tool
// for 60 to 90 seconds.
constexpr uint64_t QUERY_TIMEOUT_MS = 60000;
constexpr unsigned QUERY_HOME_TOKEN_PATH_BYTES = 4096;

using Headers = std::map<std::string, std::string>;

void printCommandLines(FILE* out);

void printUsage(FILE* out, const char* argv0) {
    printBanner(out);
    std::fprintf(out, "Usage: %s [-switches] <command/path> [<args>]\n\n", argv0);
    std::fprintf(out, "Available switches:\n");
    std::fprintf(out, "  -h                 - Display this help\n");
    std::fprintf(out, "  -v                 - Show version\n");
    std::fprintf(out, "  -j                 - Display full raw JSON output\n");
    std::fprintf(out, "  -D<path>           - Kelvorin home path for parameter auto-detect\n");
    std::fprintf(out, "  -p<port>           - HTTP port (default: auto)\n");
    std::fprintf(out, "  -T<token>          - Authentication token (default: auto)\n");
    std::fprintf(out, "  -H<address>        - Address of the control interface (default: 127.0.0.1)\n");
    std::fprintf(out, "\nAvailable commands:\n");
    printCommandLines(out);
    std::fprintf(out, "  /<path>            - Print the answer to a GET of that path (such as /metrics)\n");
}

// Both values parsePortArgument uses for unusable text fall outside: 0 for no digits and 65536 for
// too large a number.
bool validPort(unsigned port) { return port >= 1 && port <= 65535; }

// Written by length, so a NUL byte does not cut the body short and a percent sign is not taken as
// a format.
void writeBody(const std::string& body) { std::fwrite(body.data(), 1, body.size(), stdout); }

// Owns a parsed tree; null when the text was not JSON.
class JsonTree {
public:
    explicit JsonTree(const std::string& text) : root_(json_parse(text.data(), text.size())) {}
    ~JsonTree() {
        if (root_) json_value_free(root_);
    }
    // A copy would free the same tree a second time.
    JsonTree(const JsonTree&) = delete;
    JsonTree& operator=(const JsonTree&) = delete;
    const json_value* root() const { return root_; }

private:
    json_value* root_;
};

// Member lookups on an object; a member of the wrong type counts as absent.
const json_value* member(const json_value* object, const char* name, json_type type) {
    // A null object is accepted, so callers can pass the root of text that failed to parse and
    // simply find every member absent.
    if (!object || object->type != json_object) return nullptr;
    for (unsigned i = 0; i < object->u.object.length; ++i) {
        const json_object_entry& e = object->u.object.values[i];
        // The first entry with the name decides; a later duplicate is not looked at, even if the
        // first has the wrong type.
        if (std::strcmp(e.name, name) == 0) return e.value && e.value->type == type ? e.value : nullptr;
    }
    return nullptr;
}
// The pointer leads into the tree, so it may be used only while the owning JsonTree lives.
const char* stringMember(const json_value* object, const char* name) {
    const json_value* v = member(object, name, json_string);
    return v ? v->u.string.ptr : nullptr;
}
// The caller picks a fallback that suits the column: -1 where a missing number must be told from
// 0, or 0 where it need not be. A number written with a fraction is not json_integer and counts as
// absent.
long long intMember(const json_value* object, const char* name, long long absent) {
    const json_value* v = member(object, name, json_integer);
    return v ? static_cast<long long>(v->u.integer) : absent;
}
bool boolMember(const json_value* object, const char* name) {
    const json_value* v = member(object, name, json_boolean);
    return v && v->u.boolean;
}
const char* orDash(const char* text) { return text && *text ? text : "-"; }

// Address and version are required, and a body that is not JSON fails the same test. A missing
// "online" reads as OFFLINE. The result can be 1 although the request itself got a 200.
int printInfo(const std::string& command, const std::string& body) {
    JsonTree tree(body);
    const char* address = stringMember(tree.root(), "address");
    const char* version = stringMember(tree.root(), "version");
    if (!address || !version) {
        std::printf("%u %s invalid JSON response\n", 200u, command.c_str());
        return 1;
    }
    std::printf("200 info %s %s %s\n", address, boolMember(tree.root(), "online") ? "ONLINE" : "OFFLINE", version);
    return 0;
}

// Fixed or active paths as "address;sinceSend;sinceReceive;fixed|active",
// joined with ","; "-" when there are none.
std::string peerPaths(const json_value* peer, long long nowMs) {
    std::string out;
    const json_value* paths = member(peer, "paths", json_array);
    if (paths) {
        for (unsigned i = 0; i < paths->u.array.length; ++i) {
            const json_value* path = paths->u.array.values[i];
            if (!path || path->type != json_object) continue;
            const char* address = stringMember(path, "address");
            const bool fixed = boolMember(path, "fixed");
            const bool active = boolMember(path, "active");
            // A path that is neither fixed nor active is left out, so a peer with only such paths
            // shows "-".
            if (!address || !(fixed || active)) continue;
            long long lastSend = intMember(path, "lastSend", 0);
            long long lastReceive = intMember(path, "lastReceive", 0);
            // Turns a time stamp into an age: with nowMs 10000, a lastSend of 9400 becomes 600. A
            // stamp of 0, or none at all, stays 0 instead of becoming a huge age.
            if (lastSend >= 1) lastSend = nowMs - lastSend;
            if (lastReceive >= 1) lastReceive = nowMs - lastReceive;
            if (!out.empty()) out.push_back(',');
            // A path that is both fixed and active is shown as fixed.
            out += std::string(address) + ";" + std::to_string(lastSend) + ";" + std::to_string(lastReceive) +
                   (fixed ? ";fixed" : ";active");
        }
    }
    return out.empty() ? "-" : out;
}

int printPeers(const std::string& body) {
    std::printf("200 listpeers <kvaddr> <paths> <latency> <version> <role>\n");
    JsonTree tree(body);
    const json_value* peers = tree.root();
    // A reply that is not an array leaves just the heading line and still counts as success.
    if (!peers || peers->type != json_array) return 0;
    // Read once, so the ages of all peers are measured from the same moment.
    const long long nowMs = static_cast<long long>(now());
    for (unsigned i = 0; i < peers->u.array.length; ++i) {
        const json_value* peer = peers->u.array.values[i];
        if (!peer || peer->type != json_object) continue;
        const char* address = stringMember(peer, "address");
        const char* role = stringMember(peer, "role");
        if (!address || !role) continue;
        const long long major = intMember(peer, "versionMajor", -1);
        const long long minor = intMember(peer, "versionMinor", -1);
        const long long rev = intMember(peer, "versionRev", -1);
        // The dash stands unless all three parts are present and not negative. The longest text is
        // three numbers of 19 digits with two dots and the terminator, 60 bytes, so it fits.
        char version[96] = "-";
        if (major >= 0 && minor >= 0 && rev >= 0) {
            Utils::snprintf(version, sizeof(version), "%lld.%lld.%lld", major, minor, rev);
        }
        std::printf("200 listpeers %s %s %lld %s %s\n", address, peerPaths(peer, nowMs).c_str(),
                    intMember(peer, "latency", 0), version, role);
    }
    return 0;
}

// The network rows; a port that could not be made also gets a line on
// standard error with its reason, so the table keeps its columns.
int printNetworks(const char* argv0, const std::string& body) {
    std::printf("200 listnetworks <nwid> <name> <mac> <status> <type> <dev> <KV assigned ips>\n");
    JsonTree tree(body);
    const json_value* networks = tree.root();
    if (!networks || networks->type != json_array) return 0;
    std::string reasons;
    for (unsigned i = 0; i < networks->u.array.length; ++i) {
        const json_value* network = networks->u.array.values[i];
        if (!network || network->type != json_object) continue;
        const char* nwid = stringMember(network, "nwid");
        const char* mac = stringMember(network, "mac");
        const char* status = stringMember(network, "status");
        const char* type = stringMember(network, "type");
        if (!nwid || !mac || !status || !type) continue;
        std::string addresses;
        if (const json_value* list = member(network, "assignedAddresses", json_array)) {
            for (unsigned j = 0; j < list->u.array.length; ++j) {
                const json_value* a = list->u.array.values[j];
                if (!a || a->type != json_string) continue;
                if (!addresses.empty()) addresses.push_back(',');
                addresses += a->u.string.ptr;
            }
        }
        std::printf("200 listnetworks %s %s %s %s %s %s %s\n", nwid, orDash(stringMember(network, "name")), mac,
                    status, type, orDash(stringMember(network, "portDeviceName")), orDash(addresses.c_str()));
        const char* reason = stringMember(network, "portErrorReason");
        if (reason && *reason) reasons += std::string(argv0) + ": network " + nwid + ": port error: " + reason + "\n";
    }
    std::fflush(stdout);
    std::fputs(reasons.c_str(), stderr);
    return 0;
}

// The token from the home directory, else from the user's own copy; empty
// if neither gives anything.
std::string detectToken(const std::string& home) {
    std::string token;
    // The result of the read is not tested: what counts is whether a token came out, so an empty
    // file leads on to the user's copy just as a missing one does.
    OsUtils::readFile(home + "/authtoken.secret", token);
    if (!token.empty()) return token;
    const char* userHome = std::getenv("HOME");
    if (!userHome) return token;
    char path[QUERY_HOME_TOKEN_PATH_BYTES];
    // A HOME too long for the buffer makes the formatting throw; that is treated as having no user
    // copy, and the empty token goes back to the caller.
    try {
        Utils::snprintf(path, sizeof(path), "%s/.kelvorinOneAuthToken", userHome);
    } catch (const std::length_error&) {
        return token;
    }
    OsUtils::readFile(path, token);
    return token;
}

// One run of the tool: the switches, the words, and once found, where the
// service is.
struct QueryCall {
    const char* argv0 = "kelvorin-cli";
    std::string home;
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::string token;
    bool tokenGiven = false;
    bool rawJson = false;
    std::vector<std::string> words;  // the words that are not switches, the command first
    int restCount = 0;               // for a command that takes the rest of the line as it is
    char** rest = nullptr;
    InetAddress server;
    ErrorReport report;

    const std::string& command() const { return words[0]; }
    std::string argument() const { return words.size() > 1 ? words.back() : std::string(); }
};

// A command of the tool. `check`, when set, refuses a malformed command
// before the service is looked for (and returns its exit status), or
// answers it alone (help), or returns -1 to go on; `perform` then runs it.
struct QueryCommand {
    const char* name;
    const char* usage;  // the help line; null for an alias
    bool takesRest;     // the words after it are its own, switches included
    int (*check)(QueryCall&);
    int (*perform)(QueryCall&);
};

constexpr int QUERY_GO_ON = -1;
constexpr int QUERY_STATUS_NOT_UNDERSTOOD = 2;

// One request; its answer on standard output in the command's text form, or
// the body with -j or for a path.
int performRequest(QueryCall& c, const std::string& method, const std::string& path, const char* body,
                   int (*printText)(const QueryCall& c, const std::string& body)) {
    Headers headers{{"X-KV1-Auth", c.token}};
    unsigned long bodyLength = 0;
    if (body) {
        bodyLength = std::strlen(body);
        headers["Content-Type"] = "application/json";
        headers["Content-Length"] = std::to_string(bodyLength);
    }
    Headers responseHeaders;
    std::string response;
    const unsigned status = HttpClient::request(method, QUERY_MAX_RESPONSE_BYTES, QUERY_TIMEOUT_MS, c.server, path,
                                                headers, body, bodyLength, responseHeaders, response);
    if (status != 200) {
        const std::string reason =
            failureReason(QueryContext{c.argv0, c.home, c.host, c.port, c.tokenGiven, c.command(), c.argument()},
                          status);
        if (c.rawJson) {
            const std::string said = serviceErrorText(response);
            return c.report.fail(1, reason.empty() ? said : said.empty() ? reason : reason + " (" + said + ")",
                                 status);
        }
        std::printf("%u %s ", status, c.command().c_str());
        writeBody(response);
        std::printf("\n");
        std::fflush(stdout);
        if (!reason.empty()) c.report.fail(1, reason);
        return 1;
    }
    if (c.rawJson || !printText) {
        writeBody(response);
        return 0;
    }
    return printText(c, response);
}

int printOk(const QueryCall& c, const std::string&) {
    std::printf("200 %s OK\n", c.command().c_str());
    return 0;
}
int printInfoText(const QueryCall& c, const std::string& body) { return printInfo(c.command(), body); }
int printPeersText(const QueryCall&, const std::string& body) { return printPeers(body); }
int printNetworksText(const QueryCall& c, const std::string& body) { return printNetworks(c.argv0, body); }

int performInfo(QueryCall& c) { return performRequest(c, "GET", "/status", nullptr, printInfoText); }
int performPeers(QueryCall& c) { return performRequest(c, "GET", "/peer", nullptr, printPeersText); }
int performNetworks(QueryCall& c) { return performRequest(c, "GET", "/network", nullptr, printNetworksText); }

int checkNetworkArgument(QueryCall& c) {
    if (isNetworkIdText(c.argument())) return QUERY_GO_ON;
    if (!c.report.json) printUsage(stderr, c.argv0);
    return c.report.fail(QUERY_STATUS_NOT_UNDERSTOOD, networkIdRule(c.argument()));
}
int performJoin(QueryCall& c) { return performRequest(c, "POST", "/network/" + c.argument(), "{}", printOk); }
int performLeave(QueryCall& c) { return performRequest(c, "DELETE", "/network/" + c.argument(), nullptr, printOk); }

int checkController(QueryCall& c) {
    if (c.words.size() == 2 && c.words[1] == "help") {
        printControllerUsage(stdout);
        return 0;
    }
    if (isControllerCommand(c.words)) return QUERY_GO_ON;
    if (!c.report.json) printControllerUsage(stderr);
    return c.report.fail(QUERY_STATUS_NOT_UNDERSTOOD,
                         "controller command not understood; see " + std::string(c.argv0) + " controller help");
}
int performController(QueryCall& c) {
    return runControllerCommand(c.words, c.rawJson, c.server, Headers{{"X-KV1-Auth", c.token}});
}

int checkRun(QueryCall& c) {
    if (c.restCount >= 2) return QUERY_GO_ON;
    std::fprintf(stderr, "Usage: %s run <network> <program> [<args>]\n", c.argv0);
    return QUERY_STATUS_NOT_UNDERSTOOD;
}
int performRun(QueryCall& c) { return runCommand(c.report, c.server, c.token, c.restCount, c.rest); }
int checkUi(QueryCall& c) {
    if (c.words.size() == 1 || (c.words.size() == 2 && c.words[1] == "open")) return QUERY_GO_ON;
    return c.report.fail(QUERY_STATUS_NOT_UNDERSTOOD,
                         "ui takes nothing or \"open\"; see " + std::string(c.argv0) + " -h");
}
int performUi(QueryCall& c) { return runUiCommand(c.argv0, c.server, c.token, c.words.size() == 2); }

int checkStream(QueryCall& c) { return checkStreamCommand(c.argv0, c.command(), c.restCount, c.rest); }
int performStream(QueryCall& c) {
    return runStreamCommand(c.argv0, c.server, c.token, c.command(), c.restCount, c.rest);
}

const QueryCommand QUERY_COMMANDS[] = {
    {"info", "  info               - Display status info\n", false, nullptr, performInfo},
    {"status", nullptr, false, nullptr, performInfo},
    {"listpeers", "  listpeers          - List all peers\n", false, nullptr, performPeers},
    {"listnetworks", "  listnetworks       - List all networks\n", false, nullptr, performNetworks},
    {"join", "  join <network>     - Join a network\n", false, checkNetworkArgument, performJoin},
    {"leave", "  leave <network>    - Leave a network\n", false, checkNetworkArgument, performLeave},
    {"run", "  run <network> <program> [<args>] - Run a program whose TCP goes through the network\n", true,
     checkRun, performRun},
    {"controller", "  controller <command> - Manage this node's own networks (controller help)\n", false,
     checkController, performController},
    {"ui", "  ui [open]          - Print (or open) the dashboard's address\n", false, checkUi, performUi},
    {"proxy", "  proxy <network> [[<address>:]<port>] - SOCKS5 proxy into the network (proxy -h)\n", true, checkStream,
     performStream},
    {"forward", "  forward <network> publish|reach ... - TCP and UDP ports between this host and the network (forward -h)\n",
     true, checkStream, performStream},
};

void printCommandLines(FILE* out) {
    for (const QueryCommand& command : QUERY_COMMANDS)
        if (command.usage) std::fputs(command.usage, out);
}

const QueryCommand* findCommand(const std::string& name) {
    for (const QueryCommand& command : QUERY_COMMANDS)
        if (name == command.name) return &command;
    return nullptr;
}

int performPath(QueryCall& c) { return performRequest(c, "GET", c.command(), nullptr, nullptr); }
const QueryCommand PATH_COMMAND = {"/", nullptr, false, nullptr, performPath};

// A known command the typo is closest to: one that begins like it, or one
// that it begins like.
const char* likelyCommand(const std::string& typo) {
    if (typo.size() < 3) return nullptr;
    for (const QueryCommand& command : QUERY_COMMANDS) {
        const std::string name = command.name;
        if (name.compare(0, typo.size(), typo) == 0 || typo.compare(0, name.size(), name) == 0) return command.name;
    }
    return nullptr;
}

int refuseSwitch(const QueryCall& c, const char* arg) {
    return c.report.fail(QUERY_STATUS_NOT_UNDERSTOOD,
                         "unknown switch " + std::string(arg) + "; see " + c.argv0 + " -h");
}

int refuseValue(const QueryCall& c, const std::string& what) { return c.report.fail(1, what); }

bool hasControlCharacter(const char* text) {
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f) return true;
    return false;
}

// Status 2: the service's files were not found. The hint says why when
// they are there but out of reach; in JSON both go in one message.
int failWithHint(const QueryCall& c, const std::string& message, const std::string& hint) {
    if (hint.empty()) return c.report.fail(2, message);
    if (c.report.json) return c.report.fail(2, message + "; " + hint);
    c.report.fail(2, message);
    return c.report.fail(2, hint);
}

int run(int argc, char** argv) {
    QueryCall c;
    if (argc > 0 && argv[0]) c.argv0 = argv[0];
    // Known before the switches are read, so that a mistake in an earlier
    // switch is reported as JSON too.
    for (int i = 1; i < argc && !(argv[i][0] != '-' && findCommand(argv[i]) && findCommand(argv[i])->takesRest); ++i)
        if (std::strcmp(argv[i], "-j") == 0) c.rawJson = true;
    c.report = ErrorReport{c.argv0, c.rawJson};

    const QueryCommand* command = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-') {
            c.words.push_back(a);
            if (c.words.size() > 1) continue;
            command = a[0] == '/' ? &PATH_COMMAND : findCommand(a);
            if (!command) {
                const char* likely = likelyCommand(a);
                return c.report.fail(QUERY_STATUS_NOT_UNDERSTOOD,
                                     "unknown command \"" + std::string(a) + "\"" +
                                         (likely ? " (did you mean " + std::string(likely) + "?)" : std::string()) +
                                         "; see " + c.argv0 + " -h");
            }
            if (command->takesRest) {
                c.restCount = argc - i - 1;
                c.rest = argv + i + 1;
                break;
            }
            continue;
        }
        if (std::strcmp(a, "--help") == 0) a = "-h";
        if (std::strcmp(a, "--version") == 0) a = "-v";
        switch (a[1]) {
            case 'D':
            case 'H':
            case 'T':
            case 'p': {
                // "-Dpath" or "-D path".
                const char* value = a + 2;
                if (!*value) {
                    if (i + 1 >= argc || !*argv[i + 1])
                        return refuseValue(c, std::string(a) + " needs a value; see " + c.argv0 + " -h");
                    value = argv[++i];
                }
                if (a[1] == 'p') {
                    if (!readPortText(value, c.port) || c.port == 0)
                        return refuseValue(c, "bad port \"" + std::string(value) +
                                                  "\": give the service's HTTP port, a number from 1 to 65535");
                } else if (a[1] == 'T' && hasControlCharacter(value)) {
                    // It goes into a request header, where a line break would end it.
                    return refuseValue(c, "the token given with -T holds a control character");
                } else if (a[1] == 'H' && !InetAddress::fromString(std::string(value) + "/1")) {
                    return refuseValue(c, "-H " + std::string(value) + " is not an IPv4 or IPv6 address");
                } else {
                    (a[1] == 'D' ? c.home : a[1] == 'H' ? c.host : c.token) = value;
                }
                break;
            }
            case 'j':
            case 'q':
            case 'v':
                if (a[2]) return refuseSwitch(c, a);
                if (a[1] == 'v') {
                    std::printf("%d.%d.%d\n", NODE_VERSION_MAJOR, NODE_VERSION_MINOR, NODE_VERSION_REVISION);
                    return 0;
                }
                break;
            case 'h':
                if (a[2]) return refuseSwitch(c, a);
                printUsage(stdout, c.argv0);
                return 0;
            default:
                return refuseSwitch(c, a);
        }
    }
    if (!command) {
        printUsage(stderr, c.argv0);
        return 0;
    }
    if (command->check) {
        const int refused = command->check(c);
        if (refused != QUERY_GO_ON) return refused;
    }

    if (c.home.empty()) c.home = OsUtils::defaultHomePath();
    if (c.port == 0) {
        std::string text;
        OsUtils::readFile(c.home + "/kelvorin-one.port", text);
        c.port = parsePortArgument(text.c_str());
        if (!validPort(c.port))
            return failWithHint(c, "missing port and kelvorin-one.port not found in " + c.home,
                                homeFileHint(c.home, "kelvorin-one.port"));
    }
    c.tokenGiven = !c.token.empty();
    if (c.token.empty()) {
        c.token = detectToken(c.home);
        if (c.token.empty()) {
            return failWithHint(c,
                                "missing authentication token and authtoken.secret not found (or readable) in " +
                                    c.home,
                                homeFileHint(c.home, "authtoken.secret"));
        }
    }
    c.server = InetAddress::fromString(c.host + "/" + std::to_string(c.port));
    return command->perform(c);
}

}  // namespace

// The last stop for exceptions from parsing, file reading or the handlers: each becomes a message
// and status 1, where one leaving main would end the process through std::terminate.
int runQueryTool(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", (argc > 0 && argv[0]) ? argv[0] : "kelvorin-cli", e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unexpected error\n", (argc > 0 && argv[0]) ? argv[0] : "kelvorin-cli");
    }
    return 1;
}

}  // namespace kv
