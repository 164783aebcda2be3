#include "netcon/UserSpacePort.hpp"

#include "netcon/NetconEthernetTap.hpp"

namespace kv {

namespace {

// The host owns ports through HostPort; the tap itself may have to outlive
// its owner when the owner lets go on the tap's own thread.
class UserSpacePort final : public HostPort {
public:
    explicit UserSpacePort(NetconEthernetTap* tap) : tap_(tap) {}
    ~UserSpacePort() override { tap_->retire(); }
    void put(uint64_t sourceMac, uint64_t destMac, unsigned etherType, const void* data, unsigned len) override {
        tap_->put(sourceMac, destMac, etherType, data, len);
    }
    void setPortEnabled(bool enabled) override { tap_->setPortEnabled(enabled); }
    void setBroadcastEnabled(bool enabled) override { tap_->setBroadcastEnabled(enabled); }
    bool assignAddress(const InetAddress& address) override { return tap_->assignAddress(address); }
    bool unassignAddress(const InetAddress& address) override { return tap_->unassignAddress(address); }
    void collectMulticastChanges(std::vector<MulticastGroup>& added, std::vector<MulticastGroup>& removed) override {
        tap_->collectMulticastChanges(added, removed);
    }
    std::string name() const override { return tap_->name(); }

private:
    NetconEthernetTap* tap_;
};

}  // namespace

HostPort* makeUserSpacePort(const std::string& homePath, uint64_t mac, unsigned mtu, uint64_t nwid,
                            PortFrameHandler handler, void* handlerArg) {
    return new UserSpacePort(new NetconEthernetTap(homePath, mac, mtu, nwid, handler, handlerArg));
}

}  // namespace kv
