#ifndef KV_VNET_NETWORK_HPP
#define KV_VNET_NETWORK_HPP

#include <cstdint>
#include <vector>

#include "core/Address.hpp"
#include "core/Dictionary.hpp"
#include "core/HashTable.hpp"
#include "core/MacAddress.hpp"
#include "core/MulticastGroup.hpp"
#include "core/Mutex.hpp"
#include "core/TrafficCounters.hpp"
#include "core/RefPtr.hpp"
#include "engine/EngineTypes.hpp"

namespace kv {

struct EngineContext;
class NetworkConfig;
class Peer;

// Packing of OP_MULTICAST_SUBSCRIBE: 18-byte entries while the packet stays
// within 1,443 bytes, so 78 entries per packet (wire-visible behaviour).
constexpr unsigned NETWORK_SUBSCRIBE_ENTRY_LENGTH = 18;
constexpr unsigned NETWORK_SUBSCRIBE_MAX_PACKET = 1443;
// Bridge routes kept before the bridge with the most entries is forgotten.
constexpr size_t NETWORK_MAX_BRIDGE_ROUTES = 0x4000000;
// Our own bound on groups seen behind this node as a bridge: at the bound
// the group seen longest ago is forgotten to make room.
constexpr size_t NETWORK_MAX_BRIDGED_GROUPS = 4096;
// Protocol values.
constexpr unsigned NETWORK_REQUEST_MAJOR = 1, NETWORK_REQUEST_MINOR = 1, NETWORK_REQUEST_REVISION = 0;

// This node's membership in one virtual network. Shared by RefPtr; the
// last reference's release tells the host to take the port down (engine
// shutdown) or destroy it (after destroy()). One mutex guards the state;
// lock order: engine networks mutex -> this -> peer directory -> peer paths.
// configurePort is called with this mutex released.
class Network : public RefCounted {
public:
    static constexpr uint64_t TEST_NETWORK_ID = 0xffffffffffffffffULL;

    // Loads the stored configuration (or writes the placeholder) and sends
    // PORT_UP exactly once.
    Network(EngineContext& ctx, uint64_t nwid);
    ~Network() override;

    uint64_t id() const { return id_; }
    MacAddress mac() const { return mac_; }
    uint64_t controllerAddress() const { return id_ >> 24; }

    // Asks the controller (or the in-process one) for a configuration.
    void fetchConfiguration();
    // 0 rejected or unparsable, 1 identical to the current one, 2 installed.
    int installConfiguration(const Dictionary& dict, bool save);
    // False when destroyed, or the configuration names another network or
    // another node, or configurePort threw.
    bool setConfiguration(const RefPtr<NetworkConfig>& config);
    // Throws std::runtime_error("no configuration") when there is none.
    RefPtr<NetworkConfig> currentConfig() const;
    // Null when there is none.
    RefPtr<NetworkConfig> configOrNull() const;
    bool hasConfig() const;
    uint64_t lastConfigUpdate() const;
    // When fetchConfiguration last asked (0: never).
    uint64_t lastConfigRequest() const;
    void setAccessDenied();
    void setNotFound();

    void fillRecord(NetworkRecord* record) const;
    bool admits(const RefPtr<Peer>& peer) const;

    void subscribe(const MulticastGroup& group);
    void unsubscribe(const MulticastGroup& group);
    bool isSubscribed(const MulticastGroup& group, bool includeBridged) const;
    std::vector<MulticastGroup> allGroups() const;
    bool tryAnnounceTo(const RefPtr<Peer>& peer);
    // Announces every group to every eligible known peer.
    void announceToAll();

    void noteBridgedGroup(const MulticastGroup& group, uint64_t now);
    void noteBridgeRoute(const MacAddress& mac, uint64_t bridge);
    uint64_t findBridge(const MacAddress& mac) const;
    size_t bridgeRouteCount() const;

    void destroy();
    bool isDestroyed() const;

    // While `routes` holds more than `limit` entries, removes every entry of
    // the bridge with the most (the first met on a tie). Exposed so the rule
    // can be checked without filling 64 Mi entries.
    static void trimBridgeRoutes(HashTable<uint64_t, Address>& routes, size_t limit);

    // Frames between the port and the other members since the join.
    TrafficCounters traffic;

private:
    // Callers hold lock_.
    bool admitsLocked(const Peer& peer) const;
    // True when config's revocations are signed by this network's
    // controller (known to the peer directory, or this node). Takes the
    // peer directory's lock: never call under lock_.
    bool verifyRevocations(const NetworkConfig& config) const;
    std::vector<MulticastGroup> allGroupsLocked() const;
    void fillRecordLocked(NetworkRecord* record) const;
    NetworkStatus statusLocked() const;
    // Need not hold lock_ (they work on the copies passed in); may be called
    // with it held. Take the peer directory's lock, then peers' path locks.
    void announceToAllWith(const std::vector<MulticastGroup>& groups, const RefPtr<NetworkConfig>& config);
    void announceGroupsTo(Address peer, const std::vector<MulticastGroup>& groups,
                          const RefPtr<NetworkConfig>& config);
    void writePlaceholder();
    void confName(char* out, unsigned size) const;

    EngineContext& ctx_;
    const uint64_t id_;
    const MacAddress mac_;
    mutable Mutex lock_;  // guards everything below
    bool enabled_ = true;
    bool portInitialized_ = false;
    bool destroyed_ = false;
    int status_ = 0;  // 0 none, 1 access denied, 2 not found
    int portError_ = 0;
    uint64_t lastConfigUpdate_ = 0;
    uint64_t lastConfigRequest_ = 0;
    RefPtr<NetworkConfig> config_;
    // config_'s revocations carry the controller's valid signature. Checked
    // when the configuration is set; a stored one read before the
    // controller is known stays unchecked (ignored) until the fresh one,
    // asked for at once, arrives.
    bool revocationsVerified_ = false;
    std::vector<MulticastGroup> localGroups_;       // sorted, unique
    HashTable<MulticastGroup, uint64_t> bridgedGroups_;  // group -> last seen (ms)
    HashTable<uint64_t, Address> bridgeRoutes_;     // MAC -> bridge behind which it lives
};

}  // namespace kv

#endif
