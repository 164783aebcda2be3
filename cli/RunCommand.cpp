#include "cli/RunCommand.hpp"

#include <json-parser/json.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "cli/HttpClient.hpp"
#include "netcon/NetconRpcProtocol.h"

namespace kv {

namespace {

constexpr uint64_t RUN_MAX_RESPONSE_BYTES = 1048576;
constexpr uint64_t RUN_TIMEOUT_MS = 10000;
constexpr const char* RUN_LIBRARY_NAME = "libkelvorin-intercept.so";
constexpr int RUN_STATUS_UNUSABLE = 1;
constexpr int RUN_STATUS_USAGE = 2;
constexpr int RUN_STATUS_NOT_RUN = 127;

// What the launcher needs of a network object.
struct NetworkState {
    std::string status;
    std::string portName;
    std::string ranges;
};

const char* stringField(const json_value* object, const char* name) {
    for (unsigned i = 0; object && object->type == json_object && i < object->u.object.length; ++i) {
        const json_object_entry& e = object->u.object.values[i];
        if (std::strcmp(e.name, name) == 0 && e.value && e.value->type == json_string) return e.value->u.string.ptr;
    }
    return "";
}

bool parseNetwork(const std::string& body, NetworkState& out) {
    json_value* root = json_parse(body.data(), body.size());
    if (!root) return false;
    const bool ok = root->type == json_object;
    if (ok) {
        out.status = stringField(root, "status");
        out.portName = stringField(root, "portDeviceName");
    }
    json_value_free(root);
    out.ranges = ipv4Ranges(body);
    return ok;
}

// The library beside this program (the build directory, or where the tools
// are installed), or the one named by KELVORIN_INTERCEPT_LIBRARY.
std::string findLibrary() {
    if (const char* named = std::getenv("KELVORIN_INTERCEPT_LIBRARY")) return access(named, R_OK) == 0 ? named : "";
    std::vector<char> self(4096);
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return "";
    std::string dir(self.data(), static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    const std::string path = dir + RUN_LIBRARY_NAME;
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

// The port's RPC listener answers; a program started here will reach it.
bool portReachable(const std::string& path, int& error) {
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) {
        error = ENAMETOOLONG;
        return false;
    }
    std::memcpy(sa.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) == 0;
    error = errno;
    close(fd);
    return ok;
}

}  // namespace

std::string ipv4Ranges(const std::string& networkJson) {
    std::string out;
    json_value* root = json_parse(networkJson.data(), networkJson.size());
    if (!root) return out;
    for (unsigned i = 0; root->type == json_object && i < root->u.object.length; ++i) {
        const json_object_entry& e = root->u.object.values[i];
        if (std::strcmp(e.name, "assignedAddresses") != 0 || !e.value || e.value->type != json_array) continue;
        for (unsigned j = 0; j < e.value->u.array.length; ++j) {
            const json_value* a = e.value->u.array.values[j];
            if (!a || a->type != json_string || std::strchr(a->u.string.ptr, ':')) continue;
            if (!out.empty()) out.push_back(',');
            out += a->u.string.ptr;
        }
    }
    json_value_free(root);
    return out;
}

int runCommand(const char* argv0, const InetAddress& server, const std::string& token, int argc, char** args) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s run <network> <program> [<args>]\n", argv0);
        return RUN_STATUS_USAGE;
    }
    const std::string idText = args[0];
    char* end = nullptr;
    const unsigned long long id = std::strtoull(idText.c_str(), &end, 16);
    if (idText.empty() || idText.size() > 16 || *end != '\0') {
        std::fprintf(stderr, "%s: \"%s\" is not a network id (16 hexadecimal digits)\n", argv0, idText.c_str());
        return RUN_STATUS_USAGE;
    }
    char nwid[17];
    std::snprintf(nwid, sizeof(nwid), "%.16llx", id);

    std::map<std::string, std::string> headers{{"X-KV1-Auth", token}}, responseHeaders;
    std::string body;
    const unsigned status = HttpClient::request("GET", RUN_MAX_RESPONSE_BYTES, RUN_TIMEOUT_MS, server,
                                                std::string("/network/") + nwid, headers, nullptr, 0,
                                                responseHeaders, body);
    if (status == 0) {
        std::fprintf(stderr, "%s: the service is not running (no answer at %s: %s)\n", argv0,
                     server.toString().c_str(), body.c_str());
        return RUN_STATUS_UNUSABLE;
    }
    if (status == 401) {
        std::fprintf(stderr, "%s: the service refused the authentication token\n", argv0);
        return RUN_STATUS_UNUSABLE;
    }
    if (status == 404) {
        std::fprintf(stderr, "%s: network %s is not joined (join it first: %s join %s)\n", argv0, nwid, argv0, nwid);
        return RUN_STATUS_UNUSABLE;
    }
    NetworkState net;
    if (status != 200 || !parseNetwork(body, net)) {
        std::fprintf(stderr, "%s: unexpected answer from the service (%u): %s\n", argv0, status, body.c_str());
        return RUN_STATUS_UNUSABLE;
    }
    if (net.status != "OK") {
        std::fprintf(stderr, "%s: network %s is not ready: its status is %s\n", argv0, nwid,
                     net.status.empty() ? "unknown" : net.status.c_str());
        return RUN_STATUS_UNUSABLE;
    }
    // The service names the RPC path its port answers on: the shared one in
    // /tmp, or one in its home when another user holds that.
    char shared[NETCON_RPC_PATH_MAX];
    std::snprintf(shared, sizeof(shared), NETCON_RPC_PATH_FORMAT, id);
    const std::string path = net.portName.empty() || net.portName == "-" ? std::string(shared) : net.portName;
    int error = 0;
    if (path[0] != '/' || !portReachable(path, error)) {
        std::fprintf(stderr, "%s: the port of network %s is not up (%s%s%s)\n", argv0, nwid, path.c_str(),
                     error ? ": " : " is not its port", error ? std::strerror(error) : "");
        return RUN_STATUS_UNUSABLE;
    }
    if (net.ranges.empty()) {
        std::fprintf(stderr, "%s: network %s has no IPv4 address assigned to this node yet\n", argv0, nwid);
        return RUN_STATUS_UNUSABLE;
    }
    const std::string library = findLibrary();
    if (library.empty()) {
        std::fprintf(stderr, "%s: %s not found beside this program (or set KELVORIN_INTERCEPT_LIBRARY)\n", argv0,
                     RUN_LIBRARY_NAME);
        return RUN_STATUS_UNUSABLE;
    }
    std::string preload = library;
    if (const char* existing = std::getenv("LD_PRELOAD")) {
        if (*existing) preload += std::string(":") + existing;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("KELVORIN_INTERCEPT_NETWORK", nwid, 1);
    setenv(NETCON_RPC_PATH_VARIABLE, path.c_str(), 1);
    setenv("KELVORIN_INTERCEPT_RANGES", net.ranges.c_str(), 1);
    execvp(args[1], args + 1);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv0, args[1], std::strerror(errno));
    return RUN_STATUS_NOT_RUN;
}

}  // namespace kv
