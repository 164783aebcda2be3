#ifndef KV_ENGINE_ENGINETYPES_HPP
#define KV_ENGINE_ENGINETYPES_HPP

#include <sys/socket.h>

#include <cstdint>

// What crosses the boundary between the engine and its host: result codes,
// events, port operations, the six host callbacks and the query records.
// Plain records with fixed layouts, so any host (the service, the simulator)
// can use them.
namespace kv {

class NodeEngine;

// Scoped enums keep the short names of the protocol (OK, UP, ROOT...) from
// colliding with each other.
enum class ResultCode : int {
    OK = 0,
    FATAL_OUT_OF_MEMORY = 1,
    FATAL_DATA_STORE_FAILED = 2,
    FATAL_INTERNAL = 3,
    NETWORK_NOT_FOUND = 1000,
    UNSUPPORTED_OPERATION = 1001,
};

enum class EngineEvent : int {
    UP = 0,
    OFFLINE = 1,
    ONLINE = 2,
    IDENTITY_COLLISION = 4,
    TRACE = 5,
};

enum PortOperation : int {
    PORT_UP = 1,
    PORT_CONFIG_UPDATE = 2,
    PORT_DOWN = 3,
    PORT_DESTROY = 4,
};

enum class PeerRole : int { LEAF = 0, RELAY = 1, ROOT = 2 };

enum class NetworkStatus : int {
    REQUESTING_CONFIGURATION = 0,
    OK = 1,
    ACCESS_DENIED = 2,
    NOT_FOUND = 3,
    PORT_ERROR = 4,
    CLIENT_TOO_OLD = 5,
};

enum class NetworkType : int { PRIVATE = 0, PUBLIC = 1 };

struct NetworkRecord;

// Host callbacks; each receives the engine and the host's user pointer first.
// They may be called with engine locks held, so none may re-enter the engine.
struct EngineCallbacks {
    // Bytes placed in buf (reading from offset), or <= 0 when absent or
    // unreadable; *totalSize receives the whole object's size.
    long (*stateGet)(NodeEngine*, void* user, const char* name, void* buf, unsigned long bufSize,
                     unsigned long offset, unsigned long* totalSize);
    // data null deletes; secure asks the host to protect the object. 0 = ok.
    int (*statePut)(NodeEngine*, void* user, const char* name, const void* data, unsigned long len,
                    int secure);
    // localAddress all zero means any; ttl 0 means default. 0 = handed over.
    int (*sendWirePacket)(NodeEngine*, void* user, const struct sockaddr_storage* localAddress,
                          const struct sockaddr_storage* remoteAddress, const void* data,
                          unsigned int len, unsigned int ttl);
    void (*deliverFrame)(NodeEngine*, void* user, uint64_t nwid, uint64_t sourceMac, uint64_t destMac,
                         unsigned int etherType, unsigned int vlanId, const void* data, unsigned int len);
    int (*configurePort)(NodeEngine*, void* user, uint64_t nwid, PortOperation op,
                         const NetworkRecord* record);
    void (*reportEvent)(NodeEngine*, void* user, EngineEvent event, const void* data);
};

struct StatusRecord {
    uint64_t address;
    uint64_t worldId;
    uint64_t worldTimestamp;
    const char* publicIdentity;
    const char* secretIdentity;
    int32_t online;
};

struct PathRecord {
    struct sockaddr_storage address;
    uint64_t lastSend;
    uint64_t lastReceive;
    int32_t active;
    int32_t preferred;
};

struct PeerRecord {
    uint64_t address;
    uint64_t lastUnicastFrame;
    uint64_t lastMulticastFrame;
    int32_t versionMajor;
    int32_t versionMinor;
    int32_t versionRev;
    uint32_t latency;
    int32_t role;
    uint32_t pathCount;
    PathRecord paths[4];
    // Authenticated packets from the peer and packets sent to it (directly
    // or through a relay), with their bytes on the wire.
    uint64_t packetsIn;
    uint64_t bytesIn;
    uint64_t packetsOut;
    uint64_t bytesOut;
};

struct PeerList {
    PeerRecord* peers;
    uint64_t peerCount;
};

constexpr unsigned NETWORK_MAX_MULTICAST_SUBSCRIPTIONS = 4096;
constexpr unsigned NETWORK_MAX_ASSIGNED_ADDRESSES = 16;
constexpr unsigned NETWORK_MTU = 2800;

struct MulticastSubscriptionRecord {
    uint64_t mac;
    uint64_t adi;
};

struct NetworkRecord {
    uint64_t nwid;
    uint64_t mac;
    char name[256];
    int32_t status;
    int32_t type;
    uint32_t mtu;
    int32_t dhcp;
    int32_t bridge;
    int32_t broadcastEnabled;
    int32_t portError;
    int32_t enabled;
    uint64_t netconfRevision;
    uint32_t multicastSubscriptionCount;
    MulticastSubscriptionRecord multicastSubscriptions[NETWORK_MAX_MULTICAST_SUBSCRIPTIONS];
    uint32_t assignedAddressCount;
    struct sockaddr_storage assignedAddresses[NETWORK_MAX_ASSIGNED_ADDRESSES];
    // Ethernet frames delivered to the port and taken from it for other
    // members, with their payload bytes.
    uint64_t framesIn;
    uint64_t bytesIn;
    uint64_t framesOut;
    uint64_t bytesOut;
};

struct NetworkList {
    NetworkRecord* networks;
    uint64_t networkCount;
};

// Why the engine dropped a packet, for the counters.
enum EngineDropReason : int {
    DROP_BAD_MAC = 0,            // failed authentication with the sender's key
    DROP_UNKNOWN_PEER = 1,       // the sender's identity never arrived in time
    DROP_HELLO_RATE_LIMITED = 2, // a HELLO over the validation budget or queue
    DROP_NOT_MEMBER = 3,         // a frame from a peer the network does not admit
    DROP_NO_PATH = 4,            // a packet that found no path before it expired
    ENGINE_DROP_REASON_COUNT = 5,
};

struct CounterRecord {
    uint64_t drops[ENGINE_DROP_REASON_COUNT];
    uint64_t relayedPackets;
    uint64_t helloValidationsSpent;
    uint64_t helloValidationsRefused;
};

}  // namespace kv

#endif
