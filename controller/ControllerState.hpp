#ifndef KV_CONTROLLER_CONTROLLERSTATE_HPP
#define KV_CONTROLLER_CONTROLLERSTATE_HPP

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "controller/AddressPool.hpp"
#include "controller/ControllerTypes.hpp"

namespace kv {

// One network in the controller's memory, with the indexes a request or a
// change needs so that neither walks the members: who holds each address,
// the IPv4 addresses taken, the bridges, and the members ordered by the
// length of their address text (the largest configuration is the one of
// the member with the most address text). Not thread-safe: the controller's
// lock guards it.
struct NetworkState {
    NetworkInfo info;  // memberCount and authorizedCount kept up to date
    std::map<uint64_t, MemberInfo> members;
    std::map<std::string, uint64_t> ipOwners;  // address text (no bits) -> member
    std::set<uint32_t> takenV4;
    std::set<uint64_t> bridges;  // authorised members flagged as bridges
    std::set<std::pair<size_t, uint64_t>> ipTextLengths;
    unsigned unauthorized = 0;
    // Revoked members: address -> (certificate timestamps below this no
    // longer count, time of the revocation).
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> revocations;
    std::string revocationText;  // signed form of revocations, "" none
    bool revocationTextStale = false;

    static size_t ipTextLength(const std::vector<InetAddress>& ips) {
        size_t n = 0;
        for (const InetAddress& a : ips) n += a.toString().size() + 1;
        return n;
    }

    // Adds m (not present) to the members and every index.
    void add(const MemberInfo& m) {
        members[m.address] = m;
        index(m, true);
    }
    // Removes the member with this address, if present, from everything.
    void remove(uint64_t address) {
        auto it = members.find(address);
        if (it == members.end()) return;
        index(it->second, false);
        members.erase(it);
    }
    // Replaces a present member (or adds it).
    void put(const MemberInfo& m) {
        remove(m.address);
        add(m);
    }

private:
    void index(const MemberInfo& m, bool on) {
        for (const InetAddress& a : m.ips) {
            if (on) ipOwners[a.toIpString()] = m.address;
            else ipOwners.erase(a.toIpString());
            if (a.isV4()) {
                if (on) takenV4.insert(AddressText::v4ToInt(a));
                else takenV4.erase(AddressText::v4ToInt(a));
            }
        }
        const std::pair<size_t, uint64_t> length(ipTextLength(m.ips), m.address);
        if (on) ipTextLengths.insert(length);
        else ipTextLengths.erase(length);
        if (m.authorized && m.activeBridge) {
            if (on) bridges.insert(m.address);
            else bridges.erase(m.address);
        }
        const int step = on ? 1 : -1;
        info.memberCount += step;
        if (m.authorized) info.authorizedCount += step;
        else unauthorized += step;
    }
};

}  // namespace kv

#endif
