#ifndef KV_TESTS_SIM_HARNESS_SCRIPTEDPEER_HPP
#define KV_TESTS_SIM_HARNESS_SCRIPTEDPEER_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "core/Identity.hpp"
#include "sim/harness/Fabric.hpp"
#include "wire/Packet.hpp"

namespace kv {
namespace sim {

class Simulation;

// A host on the fabric that is not an engine: the scenario builds and
// seals packets by hand to show how a node treats crafted or hostile
// input, and reads what comes back.
class ScriptedPeer : public FabricHost {
public:
    struct Received {
        uint64_t at;
        InetAddress local;
        InetAddress remote;
        std::vector<uint8_t> bytes;
    };

    // Attached to the Internet with a fresh address and the given identity.
    ScriptedPeer(Simulation& sim, const std::string& name, const Identity& identity);
    ~ScriptedPeer() override;

    const std::string& hostName() const override { return name_; }
    void receiveDatagram(const InetAddress& local, const InetAddress& remote, const uint8_t* data,
                         unsigned len) override;

    const Identity& identity() const { return identity_; }
    uint64_t address() const { return identity_.address().toInt(); }
    const InetAddress& physicalAddress() const { return address_; }

    // A fresh packet from this peer, with a packet id from the scenario's
    // generator.
    Packet packet(uint64_t destination, Opcode opcode) const;
    // The HELLO an engine would send to `to` (not yet sealed).
    Packet hello(const Identity& to, const InetAddress& toAddress, uint64_t worldId, uint64_t worldTimestamp) const;
    // Seals with the key shared with `to`, marking it fragmented when long.
    void seal(Packet& p, const Identity& to, bool encrypt) const;
    // Raw datagram.
    void sendRaw(const InetAddress& to, const void* data, unsigned len);
    // The sealed packet's pieces (head first), as a sender would cut them.
    static std::vector<std::vector<uint8_t>> pieces(const Packet& sealed);

    const std::vector<Received>& received() const { return received_; }
    // Received packets from `from` that unseal with the shared key, as
    // (opcode, unsealed packet).
    std::vector<std::pair<Opcode, Packet>> packetsFrom(const Identity& from) const;

private:
    Simulation& sim_;
    std::string name_;
    Identity identity_;
    InetAddress address_;
    std::vector<Received> received_;
};

}  // namespace sim
}  // namespace kv

#endif
