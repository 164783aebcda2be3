/*
 * Turns a member's name into its address on the network. Both resolve calls go through lookup,
 * which parses the name into a node address and then either computes the addresses (test network)
 * or reads them from the cached member map. A miss may fetch the member list, and the parsed
 * result replaces the whole map. Nothing here locks, so calls on one object must not overlap.
 */
#include "cli/NetworkNames.hpp"

#include <arpa/inet.h>
#include <json-parser/json.h>

#include <cstring>

#include "core/Address.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"

namespace kv {

namespace {

const char* const NAMES_SUFFIX = ".kelvorin";

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The type check lets callers read the union member that matches `type` without testing again. The
// first entry with that name decides: if its type is wrong the result is null, even if a later
// duplicate would fit. A null or non-object `object` also gives null, because the loop never
// starts.
const json_value* field(const json_value* object, const char* name, json_type type) {
    for (unsigned i = 0; object && object->type == json_object && i < object->u.object.length; ++i) {
        const json_object_entry& e = object->u.object.values[i];
        if (std::strcmp(e.name, name) == 0) return e.value && e.value->type == type ? e.value : nullptr;
    }
    return nullptr;
}

}  // namespace

NetworkNames::NetworkNames(uint64_t networkId, std::function<bool(std::string& json)> fetchMembers)
    : networkId_(networkId), fetchMembers_(std::move(fetchMembers)) {}

bool NetworkNames::nodeAddressOfName(const std::string& name, uint64_t& address) {
    std::string text = name;
    if (!text.empty() && text.back() == '.') text.pop_back();  // fully qualified
    const size_t suffix = std::strlen(NAMES_SUFFIX);
    // The size test comes first so that the pointer past the digits stays inside `text`. With 10
    // digits and the 9-character suffix, only a 19-character text gets as far as the
    // case-insensitive compare.
    if (text.size() == Address::STRING_LENGTH + suffix && strcasecmp(text.c_str() + Address::STRING_LENGTH, NAMES_SUFFIX) == 0) {
        text.resize(Address::STRING_LENGTH);
    }
    if (text.size() != Address::STRING_LENGTH) return false;
    uint64_t a = 0;
    for (char ch : text) {
        const int d = hexDigit(ch);
        if (d < 0) return false;
        // Each digit adds four bits: "1f" gives 0x1, then 0x1f. The result stays in a local until
        // every digit has passed, so a refused name leaves `address` untouched.
        a = (a << 4) | unsigned(d);
    }
    address = a;
    return true;
}

std::map<uint64_t, NetworkNames::Addresses> NetworkNames::membersFromJson(const std::string& json) {
    std::map<uint64_t, Addresses> out;
    json_value* root = json_parse(json.data(), json.size());
    if (!root) return out;
    for (unsigned i = 0; root->type == json_array && i < root->u.array.length; ++i) {
        const json_value* m = root->u.array.values[i];
        const json_value* address = field(m, "address", json_string);
        const json_value* ips = field(m, "ipAssignments", json_array);
        uint64_t node;
        if (!address || !ips || !nodeAddressOfName(address->u.string.ptr, node)) continue;
        Addresses found;
        for (unsigned j = 0; j < ips->u.array.length; ++j) {
            const json_value* ip = ips->u.array.values[j];
            if (!ip || ip->type != json_string) continue;
            std::string text = ip->u.string.ptr;
            text = text.substr(0, text.find('/'));
            struct in_addr a;
            if (!found.hasIpv4 && inet_pton(AF_INET, text.c_str(), &a) == 1) {
                found.hasIpv4 = true;
                found.ipv4 = ntohl(a.s_addr);
            } else if (!found.hasIpv6 && inet_pton(AF_INET6, text.c_str(), found.ipv6) == 1) {
                found.hasIpv6 = true;
            }
        }
        // emplace keeps the entry already there, so the first usable one wins if a node is listed
        // twice.
        if (found.hasIpv4 || found.hasIpv6) out.emplace(node, found);
    }
    json_value_free(root);
    return out;
}

bool NetworkNames::lookup(const std::string& name, bool ipv6, Addresses& out, long long nowMs) {
    uint64_t node;
    if (!nodeAddressOfName(name, node)) return false;
    if (networkId_ == Network::TEST_NETWORK_ID) {
        // The addresses the test network gives every member.
        out = Addresses();
        const RefPtr<NetworkConfig> config = NetworkConfig::makeTestNetworkConfig(Address(node));
        for (const InetAddress& a : config->assignedAddresses()) {
            const uint8_t* b = a.ipBytes();
            if (a.isV4() && !out.hasIpv4) {
                out.hasIpv4 = true;
                out.ipv4 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
            } else if (!a.isV4() && !out.hasIpv6) {
                out.hasIpv6 = true;
                std::memcpy(out.ipv6, b, 16);
            }
        }
        return ipv6 ? out.hasIpv6 : out.hasIpv4;
    }
    auto it = members_.find(node);
    const auto missing = [&] { return it == members_.end() || !(ipv6 ? it->second.hasIpv6 : it->second.hasIpv4); };
    // fetchedAt_ starts at -5000, so even a first miss at time 0 may fetch.
    if (missing() && fetchMembers_ && nowMs - fetchedAt_ >= NAMES_REFRESH_MS) {
        // Stamped before the fetch so that a failed one counts too: after a try at 1000, the next
        // can come at 6000. A failed fetch leaves the old map in use.
        fetchedAt_ = nowMs;
        std::string json;
        if (fetchMembers_(json)) members_ = membersFromJson(json);
        // Replacing the map invalidates the old iterator. `missing` holds `it` by reference, so
        // the test below sees the new one.
        it = members_.find(node);
    }
    if (missing()) return false;
    out = it->second;
    return true;
}

bool NetworkNames::resolve(const std::string& name, uint32_t& ipv4, long long nowMs) {
    Addresses found;
    if (!lookup(name, false, found, nowMs)) return false;
    ipv4 = found.ipv4;
    return true;
}

bool NetworkNames::resolve6(const std::string& name, uint8_t ipv6[16], long long nowMs) {
    Addresses found;
    if (!lookup(name, true, found, nowMs)) return false;
    std::memcpy(ipv6, found.ipv6, 16);
    return true;
}

}  // namespace kv
