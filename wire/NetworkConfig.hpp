#ifndef KV_WIRE_NETWORKCONFIG_HPP
#define KV_WIRE_NETWORKCONFIG_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Address.hpp"
#include "core/CertificateOfMembership.hpp"
#include "core/Dictionary.hpp"
#include "core/InetAddress.hpp"
#include "core/RefPtr.hpp"
#include "wire/MemberRevocations.hpp"

namespace kv {

// Limits of a configuration, values controllers and members depend on.
constexpr unsigned NETCONF_MAX_SHORT_NAME = 255;
constexpr unsigned NETCONF_MAX_ROUTES = 16;
constexpr unsigned NETCONF_MAX_ASSIGNED_ADDRESSES = 16;
constexpr unsigned NETCONF_DEFAULT_MULTICAST_LIMIT = 32;
constexpr unsigned NETCONF_ETHERTYPE_TABLE_BYTES = 8192;

// A relay named by a configuration: the node, and where to reach it (nil
// when the configuration gives no physical address).
using NetworkRelay = std::pair<Address, InetAddress>;

// The parsed, immutable configuration a controller issued to one member.
// Built once by fromDictionary or makeTestNetworkConfig and never changed,
// so any thread may read it without a lock once it holds a reference.
class NetworkConfig : public RefCounted {
public:
    // Throws std::invalid_argument with one of:
    //   "configuration contains zero network ID"
    //   "network short name too long (max: 255 characters)"
    //   "too many KV-assigned routes"
    //   "too many KV-assigned IP addresses"
    // and std::bad_alloc; nothing else. Bad list entries are dropped.
    static RefPtr<NetworkConfig> fromDictionary(const Dictionary& d);
    // The built-in test network (id 0xffffffffffffffff) for node `self`.
    static RefPtr<NetworkConfig> makeTestNetworkConfig(Address self);

    uint64_t networkId() const noexcept { return networkId_; }
    uint64_t timestamp() const noexcept { return timestamp_; }
    uint64_t revision() const noexcept { return revision_; }
    Address targetNode() const noexcept { return targetNode_; }
    unsigned multicastRecipientLimit() const noexcept { return multicastRecipientLimit_; }
    bool passiveBridging() const noexcept { return passiveBridging_; }
    bool isPrivate() const noexcept { return privateNetwork_; }
    bool isPublic() const noexcept { return !privateNetwork_; }
    bool broadcastEnabled() const noexcept { return broadcastEnabled_; }
    const std::string& shortName() const noexcept { return shortName_; }
    const std::vector<InetAddress>& routes() const noexcept { return routes_; }
    const std::vector<InetAddress>& assignedAddresses() const noexcept { return assignedAddresses_; }
    const std::vector<InetAddress>& gateways() const noexcept { return gateways_; }
    const std::vector<Address>& designatedBridges() const noexcept { return designatedBridges_; }
    const std::vector<NetworkRelay>& relays() const noexcept { return relays_; }
    const CertificateOfMembership& membershipCertificate() const noexcept { return membershipCertificate_; }
    // Members revoked by the controller ("rv"); empty when absent or
    // malformed. Not yet verified: the network checks the signature.
    const MemberRevocations& revocations() const noexcept { return revocations_; }
    // The certificate this node shows peers: its own on a private network
    // that issued one, else null. Lives as long as this configuration.
    const CertificateOfMembership* certificateToPresent() const noexcept {
        return (privateNetwork_ && !membershipCertificate_.empty()) ? &membershipCertificate_ : nullptr;
    }

    // EtherType 0 and values above 65535 never; bit 0 of the table allows
    // every other one.
    bool allowsEtherType(unsigned etherType) const noexcept;
    // passiveBridging, or the address is a designated bridge.
    bool allowsBridging(Address a) const noexcept;
    bool isDesignatedBridge(Address a) const noexcept;

    // Every field but the revision.
    bool operator==(const NetworkConfig& o) const;
    bool operator!=(const NetworkConfig& o) const { return !(*this == o); }

private:
    NetworkConfig() noexcept;

    uint64_t networkId_ = 0;
    uint64_t timestamp_ = 0;
    uint64_t revision_ = 0;
    uint8_t etherTypeTable_[NETCONF_ETHERTYPE_TABLE_BYTES];
    Address targetNode_;
    unsigned multicastRecipientLimit_ = NETCONF_DEFAULT_MULTICAST_LIMIT;
    bool passiveBridging_ = false;
    bool privateNetwork_ = true;
    bool broadcastEnabled_ = true;
    std::string shortName_;
    std::vector<InetAddress> routes_;
    std::vector<InetAddress> assignedAddresses_;
    std::vector<InetAddress> gateways_;
    std::vector<Address> designatedBridges_;
    std::vector<NetworkRelay> relays_;
    CertificateOfMembership membershipCertificate_;
    MemberRevocations revocations_;
};

}  // namespace kv

#endif
