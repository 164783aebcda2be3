#ifndef KV_TESTS_SIM_HARNESS_TESTCONTROLLER_HPP
#define KV_TESTS_SIM_HARNESS_TESTCONTROLLER_HPP

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CertificateOfMembership.hpp"
#include "engine/LocalController.hpp"

namespace kv {
namespace sim {

// An in-process network controller for scenarios: one private network,
// members by address, each given an address 10.77.x.y/16 and a certificate
// of membership signed by the controller node. Called on the simulator's
// thread only.
class TestController : public LocalController {
public:
    // Certificates carry the timestamp qualifier (id 0) with this window.
    static constexpr uint64_t CERT_TIMESTAMP_WINDOW = 1000000;

    TestController(uint64_t nwid, std::string name) : nwid_(nwid), name_(std::move(name)) {}

    uint64_t nwid() const { return nwid_; }
    void allow(uint64_t address) { members_.insert(address); }
    void deny(uint64_t address) { members_.erase(address); }
    void setRecipientLimit(unsigned n) { recipientLimit_ = n; }
    void setBroadcast(bool on) { broadcast_ = on; }
    void setPassiveBridging(bool on) { passiveBridging_ = on; }
    // A relay for the network, at a physical address ("rl").
    void addRelay(uint64_t address, const InetAddress& physical) { relays_.emplace_back(address, physical); }
    unsigned requests() const { return requests_; }

    int answerConfigRequest(const InetAddress& from, const Identity& self, const Identity& requester, uint64_t nwid,
                            const Dictionary& metadata, Dictionary& out) override;

    // The certificate the controller issues to `member`.
    CertificateOfMembership certificateFor(const Identity& self, uint64_t member) const;

private:
    uint64_t nwid_;
    std::string name_;
    std::set<uint64_t> members_;
    unsigned recipientLimit_ = 32;
    bool broadcast_ = true;
    bool passiveBridging_ = false;
    std::vector<std::pair<uint64_t, InetAddress>> relays_;
    unsigned requests_ = 0;
    uint64_t timestamp_ = 1700000000000ULL;
};

}  // namespace sim
}  // namespace kv

#endif
