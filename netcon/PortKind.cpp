/*
 * Reads a network's port choice from a small text file and the process's effective capabilities
 * from /proc. Nothing is cached, so each call sees the present state.
 */
#include "netcon/PortKind.hpp"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kv {

namespace {

constexpr unsigned CAP_NET_ADMIN_BIT = 12;

}  // namespace

std::string portKindPath(const std::string& homePath, uint64_t nwid) {
    char name[64];
    // The id is padded to 16 hex digits: 0x1f gives "networks.d/000000000000001f.port".
    std::snprintf(name, sizeof(name), "networks.d/%.16" PRIx64 ".port", nwid);
    return homePath.empty() ? std::string(name) : homePath + "/" + name;
}

PortKind configuredPortKind(const std::string& homePath, uint64_t nwid) {
    const std::string path = portKindPath(homePath, nwid);
    std::ifstream in(path);
    std::string word;
    // An unreadable file ends here too and counts as no choice.
    if (!in || !(in >> word)) return PortKind::USER_SPACE;
    if (word == "userspace") return PortKind::USER_SPACE;
    if (word == "tap") return PortKind::TAP;
    throw std::runtime_error(path + ": unknown port kind \"" + word + "\" (use \"tap\" or \"userspace\")");
}

bool hasNetAdminCapability() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 7, "CapEff:") != 0) continue;
        std::istringstream hex(line.substr(7));
        uint64_t caps = 0;
        hex >> std::hex >> caps;
        // The mask is hexadecimal with one bit per capability: 0x1000 shifted by 12 leaves 1, so
        // the capability is held.
        return (caps >> CAP_NET_ADMIN_BIT) & 1;
    }
    return false;
}

}  // namespace kv
