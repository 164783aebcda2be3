/*
 * Decides whether a program started here could use a given network, and collects what it needs for
 * that. lookupUsableNetwork normalises the id, asks the service for the network object over HTTP,
 * checks status and device kind, then makes a trial connection to the port's Unix socket. The
 * first failed check is reported and ends the lookup. The id and its text are stored early, but
 * the RPC path and address ranges only after the last check.
 */
#include "cli/NetworkLookup.hpp"

#include <json-parser/json.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cli/HttpClient.hpp"
#include "cli/QueryHints.hpp"
#include "cli/RunCommand.hpp"
#include "netcon/NetconRpcProtocol.h"

namespace kv {

namespace {

constexpr uint64_t LOOKUP_MAX_RESPONSE_BYTES = 1048576;
// HttpClient checks this after each wait of half of it, 5000 ms, so a silent service holds the
// caller for 10 to 15 seconds.
constexpr uint64_t LOOKUP_TIMEOUT_MS = 10000;

// What the stream commands need of a network object.
struct NetworkState {
    std::string status;
    // Read from "portDeviceName": empty or "-", a path starting with '/', or else a kernel device
    // name.
    std::string portName;
    std::string portErrorReason;
    std::string ranges;
    std::string ranges6;
};

// Returns the first string member of that name, or "" when the object is null, not an object or
// has no such string. The pointer belongs to the JSON tree, so copy the text before freeing the
// tree.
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
        // These assignments copy into std::string, which lets the tree be freed below while the
        // fields stay valid.
        out.status = stringField(root, "status");
        out.portName = stringField(root, "portDeviceName");
        out.portErrorReason = stringField(root, "portErrorReason");
    }
    json_value_free(root);
    out.ranges = ipv4Ranges(body);
    out.ranges6 = ipv6Ranges(body);
    return ok;
}

// The port's RPC listener answers; a program started here will reach it.
bool portReachable(const std::string& path, int& error) {
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    // Refuses a path that would leave no room for the terminating zero: with a 108-byte sun_path,
    // 107 characters is the longest accepted. The memset above supplies that zero, since the copy
    // leaves it out.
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
    // Saved before close can change errno. After a successful connect the value means nothing, so
    // callers should read it only on a false return.
    error = errno;
    close(fd);
    return ok;
}

}  // namespace

bool lookupUsableNetwork(const ErrorReport& report, const InetAddress& server, const std::string& token,
                         const std::string& idText, UsableNetwork& out, int& status) {
    const char* argv0 = report.argv0;
    // The failure paths below keep this 1, except a malformed id, which takes its status from
    // report.fail.
    status = 1;
    char* end = nullptr;
    const unsigned long long id = std::strtoull(idText.c_str(), &end, 16);
    // Sixteen hexadecimal digits fill exactly 64 bits, so the length limit also rules out
    // overflow. Empty text needs its own test because strtoull would stop at its end and leave
    // *end zero.
    if (idText.empty() || idText.size() > 16 || *end != '\0') {
        status = report.fail(2, "\"" + idText + "\" is not a network id (16 hexadecimal digits)");
        return false;
    }
    out.id = id;
    char* nwid = out.idText;
    // Pads a short id to the full width: "1f" becomes "000000000000001f", the form used in the
    // request path and the messages.
    std::snprintf(nwid, sizeof(out.idText), "%.16llx", id);

    std::map<std::string, std::string> headers{{"X-KV1-Auth", token}}, responseHeaders;
    std::string body;
    const unsigned code = HttpClient::request("GET", LOOKUP_MAX_RESPONSE_BYTES, LOOKUP_TIMEOUT_MS, server,
                                              std::string("/network/") + nwid, headers, nullptr, 0, responseHeaders,
                                              body);
    if (code == 0) {
        report.fail(1, "the service is not running (no answer at " + server.toString() + ": " + body + ")");
        return false;
    }
    if (code == 401) {
        report.fail(1, "the service refused the authentication token", code);
        return false;
    }
    if (code == 404) {
        report.fail(1, std::string("network ") + nwid + " is not joined (join it first: " + argv0 + " join " + nwid + ")",
                    code);
        return false;
    }
    NetworkState net;
    // The body is parsed only for a 200; any other code goes straight to the report with net
    // untouched.
    if (code != 200 || !parseNetwork(body, net)) {
        report.fail(1, "unexpected answer from the service (" + std::to_string(code) + "): " + body, code);
        return false;
    }
    // A missing or non-string status arrives here as empty text, so it counts as not ready and is
    // shown as "unknown".
    if (net.status != "OK") {
        report.fail(1, std::string("network ") + nwid + " is not ready: its status is " +
                           (net.status.empty() ? std::string("unknown") : net.status) +
                           (net.portErrorReason.empty() ? std::string() : ": " + net.portErrorReason));
        return false;
    }
    // A kernel device is every program's already; the intercept library
    // (or a proxy) would only stand in its way.
    if (!net.portName.empty() && net.portName != "-" && net.portName[0] != '/') {
        report.fail(1, std::string("network ") + nwid + " is the kernel device " + net.portName +
                           ": programs use it directly and need no launcher");
        return false;
    }
    // The service names the RPC path its port answers on: the shared one in
    // /tmp, or one in its home when another user holds that.
    char shared[NETCON_RPC_PATH_MAX];
    std::snprintf(shared, sizeof(shared), NETCON_RPC_PATH_FORMAT, id);
    // Kernel device names have been turned away above, so a name other than empty or "-" is a path
    // here and is used unchanged.
    const std::string path = net.portName.empty() || net.portName == "-" ? std::string(shared) : net.portName;
    int error = 0;
    if (!portReachable(path, error)) {
        report.fail(1, std::string("the port of network ") + nwid + " is not up (" + path +
                           (error ? std::string(": ") + std::strerror(error) : std::string(" is not its port")) + ")");
        return false;
    }
    out.rpcPath = path;
    out.ranges = net.ranges;
    out.ranges6 = net.ranges6;
    status = 0;
    return true;
}

}  // namespace kv
