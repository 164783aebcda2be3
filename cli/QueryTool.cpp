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
#include "cli/UiCommand.hpp"
#include "core/InetAddress.hpp"
#include "core/Utils.hpp"
#include "host/OsUtils.hpp"

namespace kv {

namespace {

constexpr uint64_t QUERY_MAX_RESPONSE_BYTES = 16777216;
constexpr uint64_t QUERY_TIMEOUT_MS = 60000;
constexpr unsigned QUERY_HOME_TOKEN_PATH_BYTES = 4096;

using Headers = std::map<std::string, std::string>;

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
    std::fprintf(out, "\nAvailable commands:\n");
    std::fprintf(out, "  info               - Display status info\n");
    std::fprintf(out, "  listpeers          - List all peers\n");
    std::fprintf(out, "  listnetworks       - List all networks\n");
    std::fprintf(out, "  join <network>     - Join a network\n");
    std::fprintf(out, "  leave <network>    - Leave a network\n");
    std::fprintf(out, "  ui [open]          - Print (or open) the dashboard's address\n");
}

bool validPort(unsigned port) { return port >= 1 && port <= 65535; }

void writeBody(const std::string& body) { std::fwrite(body.data(), 1, body.size(), stdout); }

// Owns a parsed tree; null when the text was not JSON.
class JsonTree {
public:
    explicit JsonTree(const std::string& text) : root_(json_parse(text.data(), text.size())) {}
    ~JsonTree() {
        if (root_) json_value_free(root_);
    }
    JsonTree(const JsonTree&) = delete;
    JsonTree& operator=(const JsonTree&) = delete;
    const json_value* root() const { return root_; }

private:
    json_value* root_;
};

// Member lookups on an object; a member of the wrong type counts as absent.
const json_value* member(const json_value* object, const char* name, json_type type) {
    if (!object || object->type != json_object) return nullptr;
    for (unsigned i = 0; i < object->u.object.length; ++i) {
        const json_object_entry& e = object->u.object.values[i];
        if (std::strcmp(e.name, name) == 0) return e.value && e.value->type == type ? e.value : nullptr;
    }
    return nullptr;
}
const char* stringMember(const json_value* object, const char* name) {
    const json_value* v = member(object, name, json_string);
    return v ? v->u.string.ptr : nullptr;
}
long long intMember(const json_value* object, const char* name, long long absent) {
    const json_value* v = member(object, name, json_integer);
    return v ? static_cast<long long>(v->u.integer) : absent;
}
bool boolMember(const json_value* object, const char* name) {
    const json_value* v = member(object, name, json_boolean);
    return v && v->u.boolean;
}
const char* orDash(const char* text) { return text && *text ? text : "-"; }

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
            if (!address || !(fixed || active)) continue;
            long long lastSend = intMember(path, "lastSend", 0);
            long long lastReceive = intMember(path, "lastReceive", 0);
            if (lastSend >= 1) lastSend = nowMs - lastSend;
            if (lastReceive >= 1) lastReceive = nowMs - lastReceive;
            if (!out.empty()) out.push_back(',');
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
    if (!peers || peers->type != json_array) return 0;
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
        char version[96] = "-";
        if (major >= 0 && minor >= 0 && rev >= 0) {
            Utils::snprintf(version, sizeof(version), "%lld.%lld.%lld", major, minor, rev);
        }
        std::printf("200 listpeers %s %s %lld %s %s\n", address, peerPaths(peer, nowMs).c_str(),
                    intMember(peer, "latency", 0), version, role);
    }
    return 0;
}

int printNetworks(const std::string& body) {
    std::printf("200 listnetworks <nwid> <name> <mac> <status> <type> <dev> <KV assigned ips>\n");
    JsonTree tree(body);
    const json_value* networks = tree.root();
    if (!networks || networks->type != json_array) return 0;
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
    }
    return 0;
}

// The token from the home directory, else from the user's own copy; empty
// if neither gives anything.
std::string detectToken(const std::string& home) {
    std::string token;
    OsUtils::readFile(home + "/authtoken.secret", token);
    if (!token.empty()) return token;
    const char* userHome = std::getenv("HOME");
    if (!userHome) return token;
    char path[QUERY_HOME_TOKEN_PATH_BYTES];
    try {
        Utils::snprintf(path, sizeof(path), "%s/.kelvorinOneAuthToken", userHome);
    } catch (const std::length_error&) {
        return token;
    }
    OsUtils::readFile(path, token);
    return token;
}

int run(int argc, char** argv) {
    const char* argv0 = (argc > 0 && argv[0]) ? argv[0] : "kelvorin-cli";
    std::string home;
    std::string host = "127.0.0.1";
    unsigned port = 0;
    std::string token;
    bool rawJson = false;
    bool haveCommand = false;
    std::string command;
    std::string argument;
    std::vector<std::string> words;
    int runAt = 0;  // "run": the words after it are the program's

    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-' && !haveCommand && std::strcmp(a, "run") == 0) {
            runAt = i;
            break;
        }
        if (a[0] != '-') {
            words.push_back(a);
            if (haveCommand) {
                argument = a;
            } else {
                command = a;
                haveCommand = true;
            }
            continue;
        }
        const char* rest = a[1] ? a + 2 : a + 1;
        switch (a[1]) {
            case 'D':
            case 'H':
            case 'T':
                if (!*rest) {
                    printUsage(stdout, argv0);
                    return 1;
                }
                (a[1] == 'D' ? home : a[1] == 'H' ? host : token) = rest;
                break;
            case 'p':
                port = parsePortArgument(rest);
                if (!validPort(port)) {
                    printUsage(stdout, argv0);
                    return 1;
                }
                break;
            case 'j':
            case 'q':
            case 'v':
                if (*rest) {
                    printUsage(stdout, argv0);
                    return 1;
                }
                if (a[1] == 'j') rawJson = true;
                if (a[1] == 'v') {
                    std::printf("%d.%d.%d\n", NODE_VERSION_MAJOR, NODE_VERSION_MINOR, NODE_VERSION_REVISION);
                    return 0;
                }
                break;
            default:
                printUsage(stdout, argv0);
                return 0;
        }
    }

    if (home.empty()) home = OsUtils::defaultHomePath();
    if (port == 0) {
        std::string text;
        OsUtils::readFile(home + "/kelvorin-one.port", text);
        port = parsePortArgument(text.c_str());
        if (!validPort(port)) {
            std::fprintf(stderr, "%s: missing port and kelvorin-one.port not found in %s\n", argv0, home.c_str());
            return 2;
        }
    }
    const bool tokenGiven = !token.empty();
    if (token.empty()) {
        token = detectToken(home);
        if (token.empty()) {
            std::fprintf(stderr,
                         "%s: missing authentication token and authtoken.secret not found (or readable) in %s\n",
                         argv0, home.c_str());
            return 2;
        }
    }
    const InetAddress server = InetAddress::fromString(host + "/" + std::to_string(port));
    if (runAt > 0) return runCommand(argv0, server, token, argc - runAt - 1, argv + runAt + 1);

    Headers headers{{"X-KV1-Auth", token}};
    std::string method = "GET";
    std::string path;
    const char* body = nullptr;
    unsigned long bodyLength = 0;
    if (!command.empty() && command[0] == '/') {
        path = command;
    } else if (command == "info" || command == "status") {
        path = "/status";
    } else if (command == "listpeers") {
        path = "/peer";
    } else if (command == "listnetworks") {
        path = "/network";
    } else if (command == "join" || command == "leave") {
        if (!isNetworkIdText(argument)) {
            printUsage(stderr, argv0);
            explainNetworkId(argv0, argument);
            return 2;
        }
        path = "/network/" + argument;
        if (command == "join") {
            method = "POST";
            headers["Content-Type"] = "application/json";
            headers["Content-Length"] = "2";
            body = "{}";
            bodyLength = 2;
        } else {
            method = "DELETE";
        }
    } else if (command == "controller") {
        return runControllerCommand(words, rawJson, server, headers);
    } else if (command == "ui" && (argument.empty() || argument == "open")) {
        return runUiCommand(argv0, server, token, argument == "open");
    } else {
        printUsage(stderr, argv0);
        return 0;
    }

    Headers responseHeaders;
    std::string response;
    const unsigned status = HttpClient::request(method, QUERY_MAX_RESPONSE_BYTES, QUERY_TIMEOUT_MS, server, path,
                                                headers, body, bodyLength, responseHeaders, response);
    if (status != 200) {
        std::printf("%u %s ", status, command.c_str());
        writeBody(response);
        std::printf("\n");
        std::fflush(stdout);
        explainFailure(QueryContext{argv0, home, host, port, tokenGiven, command, argument}, status);
        return 1;
    }
    if (command[0] == '/' || rawJson) {
        writeBody(response);
        return 0;
    }
    if (command == "info" || command == "status") return printInfo(command, response);
    if (command == "listpeers") return printPeers(response);
    if (command == "listnetworks") return printNetworks(response);
    std::printf("200 %s OK\n", command.c_str());
    return 0;
}

}  // namespace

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
