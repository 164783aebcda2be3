#ifndef KV_CONTROLLER_CONTROLLERTYPES_HPP
#define KV_CONTROLLER_CONTROLLERTYPES_HPP

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"

namespace kv {

// A refused controller operation. status is the HTTP status the control
// interface answers with: 400 bad value, 404 unknown network or member,
// 409 conflict with the stored state, 503 the database did not take the
// change. Nothing was changed when it is thrown.
class ControllerError : public std::runtime_error {
public:
    ControllerError(unsigned status, const std::string& what) : std::runtime_error(what), status_(status) {}
    unsigned status() const { return status_; }

private:
    unsigned status_;
};

// What the user sets on a network. Lists hold validated text forms:
// pools "a.b.c.d/bits" or "first-last/bits", routes "a.b.c.d/bits",
// relays "<10 hex digits>;<ip>/<port>" or "<10 hex digits>;".
struct NetworkSettings {
    std::string name;
    bool isPrivate = true;
    bool broadcast = true;
    bool passiveBridging = false;
    bool v6PerMember = false;  // the /88 address made of network id and node address
    unsigned multicastLimit = 32;
    std::vector<unsigned> etherTypes;  // empty: every EtherType
    std::vector<std::string> ipPools;
    std::vector<std::string> routes;
    std::vector<std::string> relays;
};

struct NetworkInfo {
    uint64_t nwid = 0;
    NetworkSettings settings;
    uint64_t revision = 0;  // raised by every change that reaches members
    uint64_t created = 0;   // ms
    unsigned memberCount = 0;
    unsigned authorizedCount = 0;
};

struct MemberInfo {
    uint64_t nwid = 0;
    uint64_t address = 0;
    bool authorized = false;
    bool activeBridge = false;
    std::vector<InetAddress> ips;  // IPv4, with the netmask bits they are handed out with
    uint64_t firstSeen = 0;        // ms of the first request; 0 never asked
    uint64_t lastSeen = 0;
    std::string lastPhysical;  // where the last request came from; "" relayed or unknown
};

// A change to one member: only the fields marked present are applied.
struct MemberChange {
    bool hasAuthorized = false;
    bool authorized = false;
    bool hasActiveBridge = false;
    bool activeBridge = false;
    bool hasIps = false;
    std::vector<InetAddress> ips;
    // The member may be one that never asked (authorising ahead of its
    // first request); without it such an address is refused.
    bool allowNew = false;
};

}  // namespace kv

#endif
