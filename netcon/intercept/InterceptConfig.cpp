/*
 * Reads the intercept settings from the environment once and answers address questions from them.
 * The first interceptConfig() call runs load(), which checks the network id, then the RPC path,
 * and then parses the range list twice, once for each family. A failure in either of the first two
 * steps returns before enabled is set. The result is one process-wide object handed out as const,
 * so lookups walk its vectors without a lock.
 */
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

// Compares the whole bytes of the prefix, then the leading bits of the next byte. With bits = 20,
// two bytes must match and the mask is 0xf0, so only the upper half of the third byte counts.
bool AddressRange6::contains(const uint8_t address[16]) const {
    const int whole = bits / 8;
    if (std::memcmp(own, address, static_cast<size_t>(whole)) != 0) return false;
    // Also keeps a /128 from reading own[16], which is past the end of the array.
    if (bits % 8 == 0) return true;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
    return (own[whole] & mask) == (address[whole] & mask);
}

bool InterceptConfig::routesToNetwork6(const uint8_t address[16]) const {
    for (const AddressRange6& r : ranges6) {
        if (r.contains(address)) return true;
    }
    return false;
}

bool InterceptConfig::isOwnAddress6(const uint8_t address[16]) const {
    for (const AddressRange6& r : ranges6) {
        if (r.isOwn(address)) return true;
    }
    return false;
}

bool InterceptConfig::firstOwnAddress6(uint8_t out[16]) const {
    if (ranges6.empty()) return false;
    std::memcpy(out, ranges6.front().own, 16);
    return true;
}

namespace {

// Calls f(address text, prefix bits) for each "address/bits" entry of the
// list whose bits are 1 to 3 decimal digits.
template <typename F>
void forEachEntry(const char* text, F f) {
    if (!text) return;
    const char* p = text;
    while (*p) {
        const char* end = std::strchr(p, ',');
        const size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        std::string entry(p, len);
        // Steps over the comma too, so a trailing one simply ends the loop. An empty entry has no
        // slash and is skipped below.
        p += len + (end ? 1 : 0);
        const size_t slash = entry.find('/');
        if (slash == std::string::npos) continue;
        const std::string bitsText = entry.substr(slash + 1);
        // Three digits at most keep atoi from overflowing; the limit for the family is checked by
        // the callback.
        if (bitsText.empty() || bitsText.size() > 3 || bitsText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        f(entry.substr(0, slash), std::atoi(bitsText.c_str()));
    }
}

}  // namespace

std::vector<AddressRange> parseAddressRanges(const char* text) {
    std::vector<AddressRange> out;
    forEachEntry(text, [&](const std::string& address, int bits) {
        struct in_addr a;
        // Both families share one list: inet_pton refuses IPv6 text here, and the other parser
        // picks that entry up.
        if (bits > 32 || inet_pton(AF_INET, address.c_str(), &a) != 1) return;
        AddressRange r;
        r.own = ntohl(a.s_addr);
        // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. A /24 gives
        // 0xffffff00, while own keeps its host part.
        r.mask = bits == 0 ? 0 : ~0u << (32 - bits);
        out.push_back(r);
    });
    return out;
}

std::vector<AddressRange6> parseAddressRanges6(const char* text) {
    std::vector<AddressRange6> out;
    forEachEntry(text, [&](const std::string& address, int bits) {
        AddressRange6 r;
        if (bits > 128 || inet_pton(AF_INET6, address.c_str(), r.own) != 1) return;
        r.bits = bits;
        out.push_back(r);
    });
    return out;
}

bool parseNetworkId(const char* text, uint64_t& out) {
    if (!text) return false;
    const size_t len = std::strlen(text);
    // Sixteen hex digits fill 64 bits exactly, so strtoull cannot overflow. The digit check also
    // refuses the sign, leading spaces and 0x prefix that strtoull would accept.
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
    // Set ahead of the early returns, so it holds even when enabled stays false.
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
    config.ranges6 = parseAddressRanges6(std::getenv("KELVORIN_INTERCEPT_RANGES"));
    if (config.ranges.empty() && config.ranges6.empty()) {
        // The launcher reads the network's addresses from the service once
        // and passes them on; without them nothing can be told apart.
        std::fprintf(stderr, "kelvorin-intercept: no address of network %s in KELVORIN_INTERCEPT_RANGES; "
                             "nothing is intercepted (start programs with kelvorin-cli run)\n", id);
    }
    config.listenOnAny = flagSet("KELVORIN_INTERCEPT_ANY");
    config.enabled = true;
}

}  // namespace

const InterceptConfig& interceptConfig() {
    // Threads that arrive during the first call wait until load has finished, so none sees a
    // half-filled config.
    pthread_once(&once, load);
    return config;
}

}  // namespace kvi
