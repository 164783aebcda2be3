#include "cli/RunCommand.hpp"

#include <json-parser/json.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/NetworkLookup.hpp"
#include "netcon/NetconRpcProtocol.h"

namespace kv {

namespace {

constexpr const char* RUN_LIBRARY_NAME = "libkelvorin-intercept.so";
constexpr int RUN_STATUS_UNUSABLE = 1;
constexpr int RUN_STATUS_USAGE = 2;
constexpr int RUN_STATUS_NOT_RUN = 127;

#ifndef KV_INTERCEPT_INSTALL_DIR
#define KV_INTERCEPT_INSTALL_DIR "lib/kelvorin-one"
#endif

// The one named by KELVORIN_INTERCEPT_LIBRARY, else the library beside this
// program (the build directory), else in the installed tree's private
// library directory, relative to its bin/ (packaging/Install.cmake).
std::string findLibrary() {
    if (const char* named = std::getenv("KELVORIN_INTERCEPT_LIBRARY")) return access(named, R_OK) == 0 ? named : "";
    std::vector<char> self(4096);
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return "";
    std::string dir(self.data(), static_cast<size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    for (const std::string& path : {dir + RUN_LIBRARY_NAME, dir + "../" KV_INTERCEPT_INSTALL_DIR "/" + RUN_LIBRARY_NAME})
        if (access(path.c_str(), R_OK) == 0) return path;
    return "";
}

}  // namespace

namespace {

std::string assignedRanges(const std::string& networkJson, bool ipv6) {
    std::string out;
    json_value* root = json_parse(networkJson.data(), networkJson.size());
    if (!root) return out;
    for (unsigned i = 0; root->type == json_object && i < root->u.object.length; ++i) {
        const json_object_entry& e = root->u.object.values[i];
        if (std::strcmp(e.name, "assignedAddresses") != 0 || !e.value || e.value->type != json_array) continue;
        for (unsigned j = 0; j < e.value->u.array.length; ++j) {
            const json_value* a = e.value->u.array.values[j];
            if (!a || a->type != json_string || (std::strchr(a->u.string.ptr, ':') != nullptr) != ipv6) continue;
            if (!out.empty()) out.push_back(',');
            out += a->u.string.ptr;
        }
    }
    json_value_free(root);
    return out;
}

}  // namespace

std::string ipv4Ranges(const std::string& networkJson) { return assignedRanges(networkJson, false); }

std::string ipv6Ranges(const std::string& networkJson) { return assignedRanges(networkJson, true); }

std::string interceptRanges(const UsableNetwork& net) {
    if (net.ranges.empty() || net.ranges6.empty()) return net.ranges + net.ranges6;
    return net.ranges + "," + net.ranges6;
}

int runCommand(const ErrorReport& report, const InetAddress& server, const std::string& token, int argc,
               char** args) {
    const char* argv0 = report.argv0;
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s run <network> <program> [<args>]\n", argv0);
        return RUN_STATUS_USAGE;
    }
    UsableNetwork net;
    int status = 0;
    if (!lookupUsableNetwork(report, server, token, args[0], net, status)) return status;
    if (net.ranges.empty() && net.ranges6.empty())
        return report.fail(RUN_STATUS_UNUSABLE,
                           std::string("network ") + net.idText + " has no IPv4 address assigned to this node yet");
    const std::string library = findLibrary();
    if (library.empty())
        return report.fail(RUN_STATUS_UNUSABLE, std::string(RUN_LIBRARY_NAME) +
                                                    " not found beside this program or in ../" KV_INTERCEPT_INSTALL_DIR
                                                    " (or set KELVORIN_INTERCEPT_LIBRARY)");
    std::string preload = library;
    if (const char* existing = std::getenv("LD_PRELOAD")) {
        if (*existing) preload += std::string(":") + existing;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("KELVORIN_INTERCEPT_NETWORK", net.idText, 1);
    setenv(NETCON_RPC_PATH_VARIABLE, net.rpcPath.c_str(), 1);
    setenv("KELVORIN_INTERCEPT_RANGES", interceptRanges(net).c_str(), 1);
    execvp(args[1], args + 1);
    return report.fail(RUN_STATUS_NOT_RUN, std::string("cannot run ") + args[1] + ": " + std::strerror(errno));
}

}  // namespace kv
