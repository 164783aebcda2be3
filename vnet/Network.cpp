#include "vnet/Network.hpp"

#include <stdexcept>

#include "engine/EngineContext.hpp"
#include "engine/NodeEngine.hpp"
#include "vnet/NetworkConfig.hpp"

namespace kv {

Network::Network(EngineContext& ctx, uint64_t nwid)
    : ctx_(ctx), id_(nwid), mac_(MacAddress::forNode(ctx.identity.address().toInt(), nwid)),
      bridgedGroups_(128), bridgeRoutes_(128) {}
Network::~Network() {}
void Network::fetchConfiguration() {}
int Network::installConfiguration(const Dictionary&, bool) { return 0; }
bool Network::setConfiguration(const RefPtr<NetworkConfig>&) { return false; }
RefPtr<NetworkConfig> Network::currentConfig() const {
    Mutex::Lock l(lock_);
    if (!config_) throw std::runtime_error("no configuration");
    return config_;
}
RefPtr<NetworkConfig> Network::configOrNull() const {
    Mutex::Lock l(lock_);
    return config_;
}
bool Network::hasConfig() const { return bool(configOrNull()); }
uint64_t Network::lastConfigUpdate() const { return 0; }
void Network::setAccessDenied() {}
void Network::setNotFound() {}
void Network::fillRecord(NetworkRecord*) const {}
bool Network::admits(const RefPtr<Peer>&) const { return false; }
void Network::subscribe(const MulticastGroup&) {}
void Network::unsubscribe(const MulticastGroup&) {}
bool Network::isSubscribed(const MulticastGroup&, bool) const { return false; }
std::vector<MulticastGroup> Network::allGroups() const { return {}; }
bool Network::tryAnnounceTo(const RefPtr<Peer>&) { return false; }
void Network::announceToAll() {}
void Network::noteBridgedGroup(const MulticastGroup&, uint64_t) {}
void Network::noteBridgeRoute(const MacAddress&, uint64_t) {}
uint64_t Network::findBridge(const MacAddress&) const { return 0; }
size_t Network::bridgeRouteCount() const { return 0; }
void Network::destroy() {}
bool Network::isDestroyed() const { return false; }
void Network::trimBridgeRoutes(HashTable<uint64_t, Address>&, size_t) {}

}  // namespace kv
