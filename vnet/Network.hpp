#ifndef KV_VNET_NETWORK_HPP
#define KV_VNET_NETWORK_HPP

#include <cstdint>
#include <vector>

#include "core/Dictionary.hpp"
#include "core/HashTable.hpp"
#include "core/MacAddress.hpp"
#include "core/MulticastGroup.hpp"
#include "core/Mutex.hpp"
#include "core/RefPtr.hpp"
#include "engine/EngineTypes.hpp"

namespace kv {

struct EngineContext;
class NetworkConfig;
class Peer;

// This node's membership in one virtual network. Shared by RefPtr; the
// last reference's release tells the host to take the port down (engine
// shutdown) or destroy it (after destroy()). One mutex guards the state;
// lock order: engine networks mutex -> this -> peer directory -> peer paths.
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

    void fetchConfiguration();
    // 0 rejected or unparsable, 1 identical to the current one, 2 installed.
    int installConfiguration(const Dictionary& dict, bool save);
    bool setConfiguration(const RefPtr<NetworkConfig>& config);
    // Throws std::runtime_error("no configuration") when there is none.
    RefPtr<NetworkConfig> currentConfig() const;
    bool hasConfig() const;
    uint64_t lastConfigUpdate() const;
    void setAccessDenied();
    void setNotFound();

    void fillRecord(NetworkRecord* record) const;
    bool admits(const RefPtr<Peer>& peer) const;

    void subscribe(const MulticastGroup& group);
    void unsubscribe(const MulticastGroup& group);
    bool isSubscribed(const MulticastGroup& group, bool includeBridged) const;
    std::vector<MulticastGroup> allGroups() const;
    bool tryAnnounceTo(const RefPtr<Peer>& peer);

    void noteBridgedGroup(const MulticastGroup& group, uint64_t now);
    void noteBridgeRoute(const MacAddress& mac, uint64_t bridge);
    uint64_t findBridge(const MacAddress& mac) const;

    void destroy();

private:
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
    RefPtr<NetworkConfig> config_;
    std::vector<MulticastGroup> localGroups_;
};

}  // namespace kv

#endif
