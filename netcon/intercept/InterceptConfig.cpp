#include "netcon/intercept/InterceptConfig.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/client/kvnc_client.h"

namespace kvi {

bool InterceptConfig::routesToNetwork(uint32_t address) const {
    for (const AddressRange& r : ranges) {
        if (r.contains(address)) return true;
    }
    return false;
}

bool InterceptConfig::isOwnAddress(uint32_t address) const {
    for (const AddressRange& r : ranges) {
        if (r.own == address) return true;
    }
    return false;
}

uint32_t InterceptConfig::firstOwnAddress() const { return ranges.empty() ? 0 : ranges.front().own; }

std::vector<AddressRange> parseAddressRanges(const char* text) {
    std::vector<AddressRange> out;
    if (!text) return out;
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, ',');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        std::string entry(p, len);
        p += len + (end ? 1 : 0);
        const size_t slash = entry.find('/');
        if (slash == std::string::npos) continue;
        const std::string bitsText = entry.substr(slash + 1);
        if (bitsText.empty() || bitsText.size() > 2 || bitsText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const int bits = std::atoi(bitsText.c_str());
        struct in_addr a;
        if (bits > 32 || inet_pton(AF_INET, entry.substr(0, slash).c_str(), &a) != 1) continue;
        AddressRange r;
        r.own = ntohl(a.s_addr);
        r.mask = bits == 0 ? 0 : ~0u << (32 - bits);
        out.push_back(r);
    }
    return out;
}

bool parseNetworkId(const char* text, uint64_t& out) {
    if (!text) return false;
    const size_t len = std::strlen(text);
    if (len == 0 || len > 16 || std::strspn(text, "0123456789abcdefABCDEF") != len) return false;
    out = std::strtoull(text, nullptr, 16);
    return true;
}

namespace {

InterceptConfig config;
pthread_once_t once = PTHREAD_ONCE_INIT;

bool flagSet(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

void load() {
    config.trace = flagSet("KELVORIN_INTERCEPT_TRACE");
    const char* id = std::getenv("KELVORIN_INTERCEPT_NETWORK");
    if (!id) return;
    if (!parseNetworkId(id, config.networkId)) {
        std::fprintf(stderr, "kelvorin-intercept: KELVORIN_INTERCEPT_NETWORK \"%s\" is not a network id; nothing is intercepted\n", id);
        return;
    }
    // The shared path, or the one the launcher passes on when the service
    // listens in its home (another user holds the shared one).
    char path[sizeof(sockaddr_un::sun_path)];
    if (kvnc_rpc_path(config.networkId, path, sizeof(path)) < 0) {
        std::fprintf(stderr, "kelvorin-intercept: %s is longer than a socket path may be; nothing is intercepted\n",
                     NETCON_RPC_PATH_VARIABLE);
        return;
    }
    config.rpcPath = path;
    config.ranges = parseAddressRanges(std::getenv("KELVORIN_INTERCEPT_RANGES"));
    if (config.ranges.empty()) {
        // The launcher reads the network's addresses from the service once
        // and passes them on; without them nothing can be told apart.
        std::fprintf(stderr, "kelvorin-intercept: no IPv4 address of network %s in KELVORIN_INTERCEPT_RANGES; "
                             "nothing is intercepted (start programs with kelvorin-cli run)\n", id);
    }
    config.listenOnAny = flagSet("KELVORIN_INTERCEPT_ANY");
    config.enabled = true;
}

}  // namespace

const InterceptConfig& interceptConfig() {
    pthread_once(&once, load);
    return config;
}

}  // namespace kvi
