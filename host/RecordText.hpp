#ifndef KV_HOST_RECORDTEXT_HPP
#define KV_HOST_RECORDTEXT_HPP

#include <cstdint>

namespace kv {

// The words for the engine's record codes, as the control API's JSON and
// the log show them; "" for a code without a name.
inline const char* networkStatusText(int32_t status) {
    switch (status) {
        case 0: return "REQUESTING_CONFIGURATION";
        case 1: return "OK";
        case 2: return "ACCESS_DENIED";
        case 3: return "NOT_FOUND";
        case 4: return "PORT_ERROR";
        case 5: return "CLIENT_TOO_OLD";
        default: return "";
    }
}

inline const char* networkTypeText(int32_t type) {
    switch (type) {
        case 0: return "PRIVATE";
        case 1: return "PUBLIC";
        default: return "";
    }
}

inline const char* peerRoleText(int32_t role) {
    switch (role) {
        case 0: return "LEAF";
        case 1: return "RELAY";
        case 2: return "ROOT";
        default: return "";
    }
}

}  // namespace kv

#endif
