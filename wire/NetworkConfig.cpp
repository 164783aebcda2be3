#include "wire/NetworkConfig.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/Utils.hpp"

namespace kv {

namespace {

// strtoull base 16 semantics: leading junk reads as 0, a hex prefix as its
// value, overflow saturates. Values may hold NUL; the text stops there.
uint64_t hexValue(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 16); }

// Only the low 32 bits count, so "100000000" reads as false.
bool hexFlag(const std::string& s) { return uint32_t(hexValue(s)) != 0; }

std::vector<std::string> splitList(const std::string& s) { return Utils::tokenize(s.c_str(), ",", "", ""); }

// Network address: the netmask covers fewer than all bits and every bit
// after it is zero.
bool isNetworkAddress(const InetAddress& a) {
    const unsigned bits = a.netmaskBits();
    const unsigned total = a.ipLength() * 8;
    if (bits >= total) return false;
    const uint8_t* b = a.ipBytes();
    for (unsigned i = bits; i < total; ++i)
        if (b[i / 8] & (0x80 >> (i % 8))) return false;
    return true;
}

template <typename T>
void sortUnique(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

NetworkConfig::NetworkConfig() noexcept { std::memset(etherTypeTable_, 0, sizeof(etherTypeTable_)); }

RefPtr<NetworkConfig> NetworkConfig::fromDictionary(const Dictionary& d) {
    RefPtr<NetworkConfig> c(new NetworkConfig());

    c->networkId_ = hexValue(d.get("nwid", "0"));
    if (!c->networkId_) throw std::invalid_argument("configuration contains zero network ID");
    c->timestamp_ = hexValue(d.get("ts", "0"));
    c->revision_ = hexValue(d.get("r", "1"));

    for (const std::string& e : splitList(d.get("et"))) {
        const uint64_t v = hexValue(e);
        c->etherTypeTable_[(v / 8) % NETCONF_ETHERTYPE_TABLE_BYTES] |= uint8_t(1u << (v % 8));
    }

    c->targetNode_ = Address::fromString(d.get("id", "0"));
    c->multicastRecipientLimit_ = uint32_t(hexValue(d.get("ml", "0")));
    if (!c->multicastRecipientLimit_) c->multicastRecipientLimit_ = NETCONF_DEFAULT_MULTICAST_LIMIT;
    c->passiveBridging_ = hexFlag(d.get("pb", "0"));
    c->privateNetwork_ = hexFlag(d.get("p", "1"));
    c->broadcastEnabled_ = hexFlag(d.get("eb", "1"));

    c->shortName_ = d.get("n");
    if (c->shortName_.size() > NETCONF_MAX_SHORT_NAME)
        throw std::invalid_argument("network short name too long (max: 255 characters)");

    std::string ipList = d.get("v4s");
    const std::string v6 = d.get("v6s");
    if (!v6.empty()) {
        if (!ipList.empty()) ipList.push_back(',');
        ipList += v6;
    }
    for (const std::string& e : splitList(ipList)) {
        const InetAddress a = InetAddress::fromString(e);
        const unsigned bits = a.netmaskBits();
        if (!((a.isV4() && bits >= 1 && bits <= 32) || (a.isV6() && bits >= 1 && bits <= 128))) continue;
        (isNetworkAddress(a) ? c->routes_ : c->assignedAddresses_).push_back(a);
    }
    // The limits apply before duplicates are removed.
    if (c->routes_.size() > NETCONF_MAX_ROUTES) throw std::invalid_argument("too many KV-assigned routes");
    if (c->assignedAddresses_.size() > NETCONF_MAX_ASSIGNED_ADDRESSES)
        throw std::invalid_argument("too many KV-assigned IP addresses");
    sortUnique(c->routes_);
    sortUnique(c->assignedAddresses_);

    for (const std::string& e : splitList(d.get("gw"))) {
        const InetAddress a = InetAddress::fromString(e);
        if ((a.isV4() || a.isV6()) &&
            std::find(c->gateways_.begin(), c->gateways_.end(), a) == c->gateways_.end())
            c->gateways_.push_back(a);
    }

    for (const std::string& e : splitList(d.get("ab"))) {
        if (e.size() != Address::STRING_LENGTH) continue;
        const Address a = Address::fromString(e);
        if (!a.isReserved()) c->designatedBridges_.push_back(a);
    }
    sortUnique(c->designatedBridges_);

    for (const std::string& e : splitList(d.get("rl"))) {
        if (e.find(';') != Address::STRING_LENGTH) continue;
        const Address a = Address::fromString(e.substr(0, Address::STRING_LENGTH));
        if (a.isReserved()) continue;
        InetAddress phy;
        if (e.size() >= Address::STRING_LENGTH + 2) phy = InetAddress::fromString(e.substr(Address::STRING_LENGTH + 1));
        c->relays_.emplace_back(a, phy);
    }
    sortUnique(c->relays_);

    const std::string com = d.get("com");
    if (!com.empty()) c->membershipCertificate_.fromString(com);
    const std::string revocations = d.get(NETCONF_KEY_REVOCATIONS);
    if (!revocations.empty()) c->revocations_.fromString(c->networkId_, revocations);
    return c;
}

RefPtr<NetworkConfig> NetworkConfig::makeTestNetworkConfig(Address self) {
    RefPtr<NetworkConfig> c(new NetworkConfig());
    c->networkId_ = 0xffffffffffffffffULL;
    c->timestamp_ = 1;
    c->revision_ = 1;
    // Bit 0 of the table stands for every type, as allowsEtherType reads it.
    c->etherTypeTable_[0] = 1;
    c->targetNode_ = self;
    c->multicastRecipientLimit_ = NETCONF_DEFAULT_MULTICAST_LIMIT;
    c->passiveBridging_ = false;
    c->privateNetwork_ = false;
    c->broadcastEnabled_ = true;
    c->shortName_ = "KV_TEST_NETWORK";

    const uint64_t a = self.toInt();
    // Uses the low three bytes of our address: 0x1234567890 gives 10.86.120.144. A last byte of 0
    // or 255 is moved to 1 or 254.
    uint8_t v4[4] = {10, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    if (v4[3] == 0) v4[3] = 1;
    else if (v4[3] == 255) v4[3] = 254;
    c->assignedAddresses_.emplace_back(v4, 4, 8);

    // One prefix byte, the 8-byte network id and two fixed bytes make 11 bytes, hence the 88-bit
    // netmask; our 5-byte address fills the remainder.
    uint8_t v6[16];
    v6[0] = 0xfd;
    for (unsigned i = 0; i < 8; ++i) v6[1 + i] = uint8_t(c->networkId_ >> (56 - 8 * i));
    v6[9] = 0x99;
    v6[10] = 0x93;
    self.copyTo(v6 + 11);
    c->assignedAddresses_.emplace_back(v6, 16, 88);
    return c;
}

bool NetworkConfig::allowsEtherType(unsigned etherType) const noexcept {
    // Type 0 must be refused before the table is read, because its bit is the wildcard.
    if (etherType == 0 || etherType > 0xffff) return false;
    if (etherTypeTable_[0] & 1) return true;
    return (etherTypeTable_[etherType / 8] & (1u << (etherType % 8))) != 0;
}

bool NetworkConfig::isDesignatedBridge(Address a) const noexcept {
    // Valid only because fromDictionary sorts the list.
    return std::binary_search(designatedBridges_.begin(), designatedBridges_.end(), a);
}

bool NetworkConfig::allowsBridging(Address a) const noexcept { return passiveBridging_ || isDesignatedBridge(a); }

bool NetworkConfig::operator==(const NetworkConfig& o) const {
    return networkId_ == o.networkId_ && timestamp_ == o.timestamp_ &&
           std::memcmp(etherTypeTable_, o.etherTypeTable_, sizeof(etherTypeTable_)) == 0 &&
           targetNode_ == o.targetNode_ && multicastRecipientLimit_ == o.multicastRecipientLimit_ &&
           passiveBridging_ == o.passiveBridging_ && privateNetwork_ == o.privateNetwork_ &&
           broadcastEnabled_ == o.broadcastEnabled_ && shortName_ == o.shortName_ && routes_ == o.routes_ &&
           assignedAddresses_ == o.assignedAddresses_ && gateways_ == o.gateways_ &&
           designatedBridges_ == o.designatedBridges_ && relays_ == o.relays_ &&
           membershipCertificate_ == o.membershipCertificate_ && revocations_ == o.revocations_;
}

}  // namespace kv
