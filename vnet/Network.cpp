/*
 * Keeps the state of one joined virtual network: configuration, port, multicast groups and routes
 * to bridged hosts. The constructor restores a stored configuration or writes a placeholder;
 * fetchConfiguration asks the controller, and installConfiguration parses an answer and passes it
 * to setConfiguration, which updates the fields and the port. lock_ guards this state, methods
 * ending in Locked expect it held, and port calls run with it released. Frame admission and group
 * announcements both follow the current configuration, but announcements also reach the controller
 * and the roots. destroy only sets flags; the destructor then removes the port and the stored
 * file.
 */
#include "vnet/Network.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "engine/EngineContext.hpp"
#include "engine/LocalController.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/Peer.hpp"
#include "engine/PeerDirectory.hpp"
#include "wire/NetworkConfig.hpp"
#include "wire/Packet.hpp"

namespace kv {

namespace {

// The controller's last refusal, kept apart from the public status, which statusLocked derives
// from this value, portError_ and config_. setConfiguration resets it to STATUS_NONE.
enum : int { STATUS_NONE = 0, STATUS_ACCESS_DENIED = 1, STATUS_NOT_FOUND = 2 };

// One linefeed: remembers a joined network until its first configuration.
const char PLACEHOLDER[] = "\n";

// The record is 67 KB; keep it off the stacks of the threads that call in.
std::unique_ptr<NetworkRecord> newRecord() { return std::unique_ptr<NetworkRecord>(new NetworkRecord()); }

}  // namespace

Network::Network(EngineContext& ctx, uint64_t nwid)
    : ctx_(ctx),
      id_(nwid),
      mac_(MacAddress::forNode(ctx.identity.address().toInt(), nwid)),
      bridgedGroups_(128),
      bridgeRoutes_(128) {
    NodeEngine& engine = *ctx_.engine;
    char name[64];
    std::snprintf(name, sizeof(name), "networks.d/%.16llx.mcerts", (unsigned long long)id_);
    engine.stateDelete(name);

    // The test network's configuration is built locally at each start, so a placeholder is enough
    // to remember that the network was joined.
    if (id_ == TEST_NETWORK_ID) {
        setConfiguration(NetworkConfig::makeTestNetworkConfig(ctx_.identity.address()));
        writePlaceholder();
    } else {
        confName(name, sizeof(name));
        const std::string stored = engine.stateGet(name);
        // Empty means there is no record of this network yet. A placeholder is one byte long, so
        // it takes the other branch and is not written again.
        if (stored.empty()) {
            writePlaceholder();
        } else {
            // Whatever the outcome: an unusable stored configuration leaves
            // the network unconfigured until the controller answers.
            installConfiguration(Dictionary(stored), false);
            // A stored configuration may be stale: ask for a fresh one at once.
            Mutex::Lock l(lock_);
            lastConfigUpdate_ = 0;
        }
    }

    // An accepted configuration has already brought the port up through setConfiguration.
    // Otherwise it is opened here with a record that has no configuration, so that the host has a
    // port while the request is pending.
    bool up;
    {
        Mutex::Lock l(lock_);
        up = portInitialized_;
    }
    if (!up) {
        auto record = newRecord();
        {
            Mutex::Lock l(lock_);
            fillRecordLocked(record.get());
        }
        const int rc = engine.configurePort(id_, PORT_UP, record.get());
        Mutex::Lock l(lock_);
        // Any non-zero result makes statusLocked report PORT_ERROR until a later port call returns
        // 0.
        portError_ = rc;
        portInitialized_ = true;
    }
}

Network::~Network() {
    // An exception leaving a destructor would end the process, so everything, including the
    // allocation of the record, is inside the try.
    try {
        auto record = newRecord();
        bool destroyed;
        {
            Mutex::Lock l(lock_);
            fillRecordLocked(record.get());
            // Read under the same lock as the record, so the choice between PORT_DESTROY and
            // PORT_DOWN matches the state the record describes.
            destroyed = destroyed_;
        }
        if (destroyed) {
            ctx_.engine->configurePort(id_, PORT_DESTROY, record.get());
            char name[64];
            confName(name, sizeof(name));
            ctx_.engine->stateDelete(name);
        } else {
            // Engine shutdown: the stored configuration stays so the host
            // rejoins at its next start.
            ctx_.engine->configurePort(id_, PORT_DOWN, record.get());
        }
    } catch (...) {
    }
}

// The id is padded to 16 digits, so 0x1a gives "networks.d/000000000000001a.conf". With 32
// characters and the terminator, a 64-byte buffer is ample.
void Network::confName(char* out, unsigned size) const {
    std::snprintf(out, size, "networks.d/%.16llx.conf", (unsigned long long)id_);
}

void Network::writePlaceholder() {
    char name[64];
    confName(name, sizeof(name));
    ctx_.engine->statePut(name, PLACEHOLDER, 1, false);
}

// Asks the controller for a configuration. If this node is the controller, the answer comes from a
// direct call and is installed before returning; otherwise a request packet is sent and the method
// returns without waiting.
void Network::fetchConfiguration() {
    if (id_ == TEST_NETWORK_ID) return;
    {
        Mutex::Lock l(lock_);
        // Stamped before the outcome is known, so an attempt that fails counts as a request too.
        lastConfigRequest_ = ctx_.engine->now();
    }
    const Address self = ctx_.identity.address();
    const Address controller(controllerAddress());

    if (controller == self) {
        // Loaded once into a local pointer so that the null test and the call below use the same
        // value.
        LocalController* lc = ctx_.localController.load();
        if (!lc) {
            setNotFound();
            return;
        }
        Dictionary out;
        int rc;
        try {
            rc = lc->answerConfigRequest(InetAddress(), ctx_.identity, ctx_.identity, id_, Dictionary(), out);
        } catch (const std::bad_alloc&) {
            // Running out of memory is passed on to the caller instead of being treated as a
            // controller failure.
            throw;
        } catch (...) {
            return;  // an internal failure of the controller: nothing changes
        }
        // A result code other than these three leaves both configuration and status as they were.
        if (rc == LOCAL_CONTROLLER_OK) installConfiguration(out, true);
        else if (rc == LOCAL_CONTROLLER_NOT_FOUND) setNotFound();
        else if (rc == LOCAL_CONTROLLER_ACCESS_DENIED) setAccessDenied();
        return;
    }

    Dictionary metadata;
    char v[16];
    // The versions travel as hex text without a prefix; a 32-bit value needs at most 8 digits,
    // which fits the buffer.
    std::snprintf(v, sizeof(v), "%x", NETWORK_REQUEST_MAJOR);
    metadata["majv"] = v;
    std::snprintf(v, sizeof(v), "%x", NETWORK_REQUEST_MINOR);
    metadata["minv"] = v;
    std::snprintf(v, sizeof(v), "%x", NETWORK_REQUEST_REVISION);
    metadata["revv"] = v;
    const std::string text = metadata.toString();
    // The reference keeps this configuration alive after the lock is released, even if another
    // thread installs a new one meanwhile.
    const RefPtr<NetworkConfig> config = configOrNull();

    Packet p(ctx_.engine->nextRandom64(), controller, self, OP_CONFIG_REQUEST);
    p.append(id_);
    // The text follows its own 16-bit length, so the receiver can find the revision after it.
    p.append(uint16_t(text.size()));
    p.append(text.data(), unsigned(text.size()));
    // Revision 0 stands for holding no configuration yet.
    p.append(uint64_t(config ? config->revision() : 0));
    // No network id: the router would refuse to send for a network that has
    // no configuration yet, which is exactly when one is requested.
    ctx_.router->sendPacket(p, true, 0);
}

// Returns 0 if the dictionary does not parse or is refused, 1 if it equals the current
// configuration, and 2 if it was installed. The constructor passes save as false because the text
// has just come from storage.
int Network::installConfiguration(const Dictionary& dict, bool save) {
    RefPtr<NetworkConfig> config;
    try {
        config = NetworkConfig::fromDictionary(dict);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return 0;
    }
    {
        Mutex::Lock l(lock_);
        // Compares the contents, not the pointers. An equal configuration causes neither a port
        // update nor a write.
        if (config_ && *config_ == *config) return 1;
    }
    if (!setConfiguration(config)) return 0;
    if (save) {
        char name[64];
        confName(name, sizeof(name));
        // Stored only after setConfiguration has accepted it. The dictionary's text is written
        // because the constructor feeds it back through this method at the next start.
        const std::string text = dict.toString();
        ctx_.engine->statePut(name, text.data(), text.size(), true);
    }
    return 2;
}

bool Network::setConfiguration(const RefPtr<NetworkConfig>& config) {
    if (!config) return false;
    auto record = newRecord();
    // Done before lock_ is taken because it may look up the controller in the peer directory.
    const bool verified = verifyRevocations(*config);
    bool wasUp;
    {
        Mutex::Lock l(lock_);
        // A configuration made for another network or another node is refused, and a destroyed
        // network takes none.
        if (destroyed_ || config->networkId() != id_ || config->targetNode() != ctx_.identity.address())
            return false;
        config_ = config;
        revocationsVerified_ = verified;
        lastConfigUpdate_ = ctx_.engine->now();
        status_ = STATUS_NONE;
        fillRecordLocked(record.get());
        // The flag is read and set under one lock, so of two threads arriving together only one
        // sees false and sends PORT_UP; the other sends PORT_CONFIG_UPDATE.
        wasUp = portInitialized_;
        portInitialized_ = true;
    }
    int rc;
    try {
        // Called with lock_ released; the result is stored under a second, short lock.
        rc = ctx_.engine->configurePort(id_, wasUp ? PORT_CONFIG_UPDATE : PORT_UP, record.get());
    } catch (...) {
        return false;
    }
    Mutex::Lock l(lock_);
    portError_ = rc;
    return true;
}

// For callers that cannot go on without a configuration; configOrNull returns a null reference
// instead of throwing. Either result stays valid after a newer configuration is installed.
RefPtr<NetworkConfig> Network::currentConfig() const {
    Mutex::Lock l(lock_);
    if (!config_) throw std::runtime_error("no configuration");
    return config_;
}

RefPtr<NetworkConfig> Network::configOrNull() const {
    Mutex::Lock l(lock_);
    return config_;
}

bool Network::hasConfig() const {
    Mutex::Lock l(lock_);
    return bool(config_);
}

uint64_t Network::lastConfigUpdate() const {
    Mutex::Lock l(lock_);
    return lastConfigUpdate_;
}

uint64_t Network::lastConfigRequest() const {
    Mutex::Lock l(lock_);
    return lastConfigRequest_;
}

// Changes only the reported status. config_ stays in place until another configuration is
// installed.
void Network::setAccessDenied() {
    Mutex::Lock l(lock_);
    status_ = STATUS_ACCESS_DENIED;
}

void Network::setNotFound() {
    Mutex::Lock l(lock_);
    status_ = STATUS_NOT_FOUND;
}

// A port error outranks a refusal, and a refusal outranks a held configuration. For example, a
// network that has a configuration but was last told "not found" reports NOT_FOUND, not OK.
NetworkStatus Network::statusLocked() const {
    if (portError_ != 0) return NetworkStatus::PORT_ERROR;
    switch (status_) {
        case STATUS_ACCESS_DENIED:
            return NetworkStatus::ACCESS_DENIED;
        case STATUS_NOT_FOUND:
            return NetworkStatus::NOT_FOUND;
        default:
            return config_ ? NetworkStatus::OK : NetworkStatus::REQUESTING_CONFIGURATION;
    }
}

void Network::fillRecord(NetworkRecord* record) const {
    Mutex::Lock l(lock_);
    fillRecordLocked(record);
}

void Network::fillRecordLocked(NetworkRecord* r) const {
    // Zeroing first gives fields without a value a defined content and provides the terminator for
    // the name copied below.
    std::memset(r, 0, sizeof(*r));
    r->nwid = id_;
    r->mac = mac_.toInt();
    r->status = int32_t(statusLocked());
    // Without a configuration the network is reported as PRIVATE.
    r->type = int32_t(config_ && config_->isPublic() ? NetworkType::PUBLIC : NetworkType::PRIVATE);
    r->mtu = NETWORK_MTU;
    r->dhcp = 0;
    r->portError = portError_;
    r->enabled = enabled_ ? 1 : 0;
    if (config_) {
        const std::string& name = config_->shortName();
        // At most one byte less than the field is copied, so a longer name is cut and still ends
        // in a zero byte.
        std::memcpy(r->name, name.data(), std::min<size_t>(name.size(), sizeof(r->name) - 1));
        r->bridge = config_->allowsBridging(ctx_.identity.address()) ? 1 : 0;
        r->broadcastEnabled = config_->broadcastEnabled() ? 1 : 0;
        r->netconfRevision = config_->revision();
        const auto& addrs = config_->assignedAddresses();
        // The list is cut to the record's array, and the count below is the cut number, so a
        // reader does not run past the filled entries.
        const size_t n = std::min<size_t>(addrs.size(), NETWORK_MAX_ASSIGNED_ADDRESSES);
        for (size_t i = 0; i < n; ++i) r->assignedAddresses[i] = addrs[i].asSockaddrStorage();
        r->assignedAddressCount = uint32_t(n);
    }
    const size_t g = std::min<size_t>(localGroups_.size(), NETWORK_MAX_MULTICAST_SUBSCRIPTIONS);
    for (size_t i = 0; i < g; ++i) {
        r->multicastSubscriptions[i].mac = localGroups_[i].mac().toInt();
        r->multicastSubscriptions[i].adi = localGroups_[i].adi();
    }
    r->multicastSubscriptionCount = uint32_t(g);
    r->framesIn = counterValue(traffic.packetsIn);
    r->bytesIn = counterValue(traffic.bytesIn);
    r->framesOut = counterValue(traffic.packetsOut);
    r->bytesOut = counterValue(traffic.bytesOut);
}

bool Network::admits(const RefPtr<Peer>& peer) const {
    if (!peer) return false;
    Mutex::Lock l(lock_);
    return admitsLocked(*peer);
}

namespace {

// revocationsVerified: the configuration's revocations are the
// controller's; a revoked member is refused whatever its certificate
// agrees with, unless it was issued after the revocation.
bool configAdmits(const NetworkConfig* config, bool revocationsVerified, uint64_t nwid, const Peer& peer) {
    if (!config) return false;
    // Public networks admit any peer without looking at certificates or revocations.
    if (config->isPublic()) return true;
    const CertificateOfMembership& own = config->membershipCertificate();
    // On a private network both sides count: without a certificate of our own there is nothing for
    // the peer's to agree with, so no peer is admitted.
    if (own.empty() || !peer.memberCertAgrees(nwid, own)) return false;
    if (!revocationsVerified) return true;
    // A threshold of 0 means the peer is not revoked. With a threshold of 5000, a certificate
    // stamped 4999 is refused and one stamped 5000 is admitted.
    const uint64_t threshold = config->revocations().thresholdFor(peer.address().toInt());
    return threshold == 0 || peer.memberCertTimestamp(nwid) >= threshold;
}

// Wider than configAdmits, and used for announcements only: the controller and the roots are told
// our groups even if they are not members or no configuration is held.
bool configEligible(const NetworkConfig* config, bool revocationsVerified, uint64_t nwid, const Peer& peer,
                    const std::vector<uint64_t>& roots) {
    // The controller's address is the upper 40 bits of the network id: 0x1122334455667788 >> 24 is
    // 0x1122334455.
    const uint64_t a = peer.address().toInt();
    return configAdmits(config, revocationsVerified, nwid, peer) || a == (nwid >> 24) ||
           std::find(roots.begin(), roots.end(), a) != roots.end();
}

}  // namespace

bool Network::admitsLocked(const Peer& peer) const {
    return configAdmits(config_.get(), revocationsVerified_, id_, peer);
}

// Tells whether the controller signed the revocation list. An empty list gives false, which has no
// effect on admission since there is no one to refuse.
bool Network::verifyRevocations(const NetworkConfig& config) const {
    const MemberRevocations& r = config.revocations();
    if (r.empty()) return false;
    const Address controller(id_ >> 24);
    if (controller == ctx_.identity.address()) return r.verify(ctx_.identity);
    // The signer's key comes from the peer directory, so the list does not verify while the
    // controller is unknown there.
    const RefPtr<Peer> signer = ctx_.peerDirectory ? ctx_.peerDirectory->getPeer(controller.toInt()) : RefPtr<Peer>();
    return signer && r.verify(signer->identity());
}

void Network::subscribe(const MulticastGroup& group) {
    {
        Mutex::Lock l(lock_);
        // localGroups_ is kept sorted and without duplicates, which the binary searches here, in
        // unsubscribe and in isSubscribed depend on. Subscribing twice returns early and announces
        // nothing.
        auto it = std::lower_bound(localGroups_.begin(), localGroups_.end(), group);
        if (it != localGroups_.end() && *it == group) return;
        localGroups_.insert(it, group);
    }
    // Outside the block above because announceToAll takes lock_ itself.
    announceToAll();
}

// Sends nothing to peers; the group is simply missing from later announcements.
void Network::unsubscribe(const MulticastGroup& group) {
    Mutex::Lock l(lock_);
    auto it = std::lower_bound(localGroups_.begin(), localGroups_.end(), group);
    if (it != localGroups_.end() && *it == group) localGroups_.erase(it);
}

bool Network::isSubscribed(const MulticastGroup& group, bool includeBridged) const {
    Mutex::Lock l(lock_);
    if (std::binary_search(localGroups_.begin(), localGroups_.end(), group)) return true;
    return includeBridged && bridgedGroups_.contains(group);
}

std::vector<MulticastGroup> Network::allGroups() const {
    Mutex::Lock l(lock_);
    return allGroupsLocked();
}

std::vector<MulticastGroup> Network::allGroupsLocked() const {
    std::vector<MulticastGroup> groups(localGroups_);
    // The iterator wants a non-const table; the walk only reads it.
    HashTable<MulticastGroup, uint64_t>::Iterator it(const_cast<HashTable<MulticastGroup, uint64_t>&>(bridgedGroups_));
    MulticastGroup* g;
    uint64_t* t;
    while (it.next(g, t)) groups.push_back(*g);
    if (config_ && config_->broadcastEnabled()) groups.push_back(MulticastGroup::BROADCAST);
    // unique removes neighbouring equals only, so the sort must come first. Duplicates arise when
    // a group is both local and bridged, or when broadcast was also subscribed explicitly.
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    return groups;
}

void Network::announceToAll() {
    std::vector<MulticastGroup> groups;
    RefPtr<NetworkConfig> config;
    {
        Mutex::Lock l(lock_);
        groups = allGroupsLocked();
        config = config_;
    }
    announceToAllWith(groups, config);
}

// Takes groups and configuration as arguments so that it serves both announceToAll, which has
// released lock_, and noteBridgedGroup, which still holds it. It must not lock the mutex itself.
void Network::announceToAllWith(const std::vector<MulticastGroup>& groups, const RefPtr<NetworkConfig>& config) {
    if (!ctx_.peerDirectory) return;
    // The roots are copied first: the walk below holds the directory lock,
    // which rootAddresses() would take again. The configuration is a copy
    // taken before, so the walk never needs this network's mutex.
    const std::vector<uint64_t> roots = ctx_.peerDirectory->rootAddresses();
    // Addresses are only collected during the walk; the packets go out after it, when the
    // directory lock is free again.
    std::vector<Address> eligible;
    ctx_.peerDirectory->eachPeer([&](const RefPtr<Peer>& peer) {
        // Revocations matter for frames; a group announcement to a revoked
        // member that is still within its window costs nothing.
        if (peer && configEligible(config.get(), false, id_, *peer, roots)) eligible.push_back(peer->address());
    });
    for (const Address& a : eligible) announceGroupsTo(a, groups, config);
}

// Returns true if the peer was eligible and the full group list was sent. The roots are fetched
// before lock_ is taken, so that lookup does not run under it.
bool Network::tryAnnounceTo(const RefPtr<Peer>& peer) {
    if (!peer || !ctx_.peerDirectory) return false;
    const std::vector<uint64_t> roots = ctx_.peerDirectory->rootAddresses();
    Mutex::Lock l(lock_);
    if (!configEligible(config_.get(), revocationsVerified_, id_, *peer, roots)) return false;
    announceGroupsTo(peer->address(), allGroupsLocked(), config_);
    return true;
}

void Network::announceGroupsTo(Address peer, const std::vector<MulticastGroup>& groups,
                               const RefPtr<NetworkConfig>& config) {
    const Address self = ctx_.identity.address();
    // The certificate goes out ahead of the groups, so the peer can have it in hand when it judges
    // the subscriptions. Without a configuration, or with no certificate to present, this step is
    // skipped.
    if (const CertificateOfMembership* com = config ? config->certificateToPresent() : nullptr) {
        Packet p(ctx_.engine->nextRandom64(), peer, self, OP_MEMBERSHIP_CERT);
        com->serialize(p);
        ctx_.router->sendPacket(p, true, 0);
    }
    Packet p(ctx_.engine->nextRandom64(), peer, self, OP_MULTICAST_SUBSCRIBE);
    for (const MulticastGroup& g : groups) {
        // Tests whether the next entry still fits. If not, the full packet is sent and a fresh one
        // with a new random id is started, so a long list spans several packets and no entry is
        // split.
        if (p.size() + NETWORK_SUBSCRIBE_ENTRY_LENGTH > NETWORK_SUBSCRIBE_MAX_PACKET) {
            ctx_.router->sendPacket(p, true, 0);
            p.reset(ctx_.engine->nextRandom64(), peer, self, OP_MULTICAST_SUBSCRIBE);
        }
        p.append(id_);
        g.mac().appendTo(p);
        p.append(uint32_t(g.adi()));
    }
    // Larger than the bare header means at least one entry is waiting; an empty group list sends
    // no subscription packet.
    if (p.size() > PACKET_IDX_PAYLOAD) ctx_.router->sendPacket(p, true, 0);
}

// A group already known only gets its time refreshed. Announcements go out for new groups alone,
// so repeated traffic from bridged hosts does not cause a packet to every peer each time.
void Network::noteBridgedGroup(const MulticastGroup& group, uint64_t now) {
    Mutex::Lock l(lock_);
    if (uint64_t* t = bridgedGroups_.get(group)) {
        *t = now;
        return;
    }
    // Makes room before the insert, so the table does not grow past the limit. The group with the
    // oldest time goes; on a tie it is the first one met.
    if (bridgedGroups_.size() >= NETWORK_MAX_BRIDGED_GROUPS) {
        HashTable<MulticastGroup, uint64_t>::Iterator it(bridgedGroups_);
        MulticastGroup* g;
        uint64_t* t;
        // Held as a copy, so the key given to erase does not point into the entry being removed.
        MulticastGroup oldest;
        uint64_t oldestTime = ~uint64_t(0);
        while (it.next(g, t)) {
            if (*t < oldestTime) {
                oldestTime = *t;
                oldest = *g;
            }
        }
        bridgedGroups_.erase(oldest);
    }
    bridgedGroups_.set(group, now);
    // Announced with the mutex held, as the subscription set must not move
    // under the announcement; the walk takes the directory lock after ours.
    announceToAllWith(allGroupsLocked(), config_);
}

// Sets the route first and trims after, so a new route can itself be dropped if its bridge holds
// the most entries.
void Network::noteBridgeRoute(const MacAddress& mac, uint64_t bridge) {
    Mutex::Lock l(lock_);
    bridgeRoutes_.set(mac.toInt(), Address(bridge));
    trimBridgeRoutes(bridgeRoutes_, NETWORK_MAX_BRIDGE_ROUTES);
}

// Drops all routes of the bridge that has the most, and repeats until the table fits. With a limit
// of 4, three routes through one bridge and two through another, the three go and two stay. A
// single bridge that floods the table thus loses its own routes before those of smaller ones.
void Network::trimBridgeRoutes(HashTable<uint64_t, Address>& routes, size_t limit) {
    while (routes.size() > limit) {
        HashTable<uint64_t, size_t> counts(64);
        Address biggest;
        size_t most = 0;
        {
            HashTable<uint64_t, Address>::Iterator it(routes);
            uint64_t* mac;
            Address* bridge;
            while (it.next(mac, bridge)) ++counts[bridge->toInt()];
        }
        {
            // Second walk in table order so the first bridge met wins a tie.
            HashTable<uint64_t, Address>::Iterator it(routes);
            uint64_t* mac;
            Address* bridge;
            while (it.next(mac, bridge)) {
                // Cannot be null: the first walk counted each bridge in the table.
                const size_t n = *counts.get(bridge->toInt());
                if (n > most) {
                    most = n;
                    biggest = *bridge;
                }
            }
        }
        HashTable<uint64_t, Address>::Iterator it(routes);
        uint64_t* mac;
        Address* bridge;
        while (it.next(mac, bridge)) {
            if (*bridge != biggest) continue;
            const uint64_t doomed = *mac;  // the entry (and *mac) goes with the erase
            routes.erase(doomed);
        }
    }
}

// Returns 0 when no bridge is known for the address.
uint64_t Network::findBridge(const MacAddress& mac) const {
    Mutex::Lock l(lock_);
    const Address* b = bridgeRoutes_.get(mac.toInt());
    return b ? b->toInt() : 0;
}

size_t Network::bridgeRouteCount() const {
    Mutex::Lock l(lock_);
    return bridgeRoutes_.size();
}

// Touches neither the port nor the stored file; the destructor does that when it finds destroyed_
// set. Until then setConfiguration refuses new configurations.
void Network::destroy() {
    Mutex::Lock l(lock_);
    enabled_ = false;
    destroyed_ = true;
}

bool Network::isDestroyed() const {
    Mutex::Lock l(lock_);
    return destroyed_;
}

}  // namespace kv
