#ifndef KV_CLI_NETWORKNAMES_HPP
#define KV_CLI_NETWORKNAMES_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kv {

// Names of a network's members for the proxy: a member's node address (10
// hex digits), alone or followed by ".kelvorin", stands for its IPv4 address
// on the network. The addresses come from what the network makes known:
// the built-in test network derives them from the node address; on the node
// that controls a network, its member list (fetched through `fetchMembers`,
// the JSON array of the controller's member route) gives them.
class NetworkNames {
public:
    // fetchMembers fills the member list's JSON; false when there is none
    // (this node does not control the network).
    NetworkNames(uint64_t networkId, std::function<bool(std::string& json)> fetchMembers);

    // False for a name that is no member's, or whose address is unknown.
    // A miss fetches the member list again, at most once per NAMES_REFRESH_MS.
    bool resolve(const std::string& name, uint32_t& ipv4, long long nowMs);
    // The member's first IPv6 address (network order), likewise; for
    // members with no IPv4 address, as IPv4 comes first.
    bool resolve6(const std::string& name, uint8_t ipv6[16], long long nowMs);

    // The node address a name stands for; false for other names.
    static bool nodeAddressOfName(const std::string& name, uint64_t& address);
    struct Addresses {
        bool hasIpv4 = false, hasIpv6 = false;
        uint32_t ipv4 = 0;   // host order
        uint8_t ipv6[16]{};  // network order
    };
    // Member address -> first IPv4 and IPv6 assignments, from the member
    // list's JSON; members with neither are left out.
    static std::map<uint64_t, Addresses> membersFromJson(const std::string& json);

    static constexpr long long NAMES_REFRESH_MS = 5000;

private:
    uint64_t networkId_;
    std::function<bool(std::string&)> fetchMembers_;
    // What the network says of a member's addresses; false when it has
    // none of the family asked for (a miss, which may fetch the list again).
    bool lookup(const std::string& name, bool ipv6, Addresses& out, long long nowMs);

    std::map<uint64_t, Addresses> members_;
    long long fetchedAt_ = -NAMES_REFRESH_MS;
};

}  // namespace kv

#endif
