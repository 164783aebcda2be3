#ifndef KV_CONTROLLER_NETWORKCONTROLLER_HPP
#define KV_CONTROLLER_NETWORKCONTROLLER_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controller/ControllerStore.hpp"
#include "controller/ControllerTypes.hpp"
#include "core/Identity.hpp"
#include "core/Mutex.hpp"
#include "core/RandomSource.hpp"
#include "engine/LocalController.hpp"

namespace kv {

// Our own bounds (not protocol values).
// Requests from members not (yet) authorised are recorded so the user can
// see who asked; past this many per network a new asker is refused without
// a record, so a flood of fresh identities cannot fill the disk.
constexpr unsigned CONTROLLER_MAX_UNAUTHORIZED_MEMBERS = 4096;
// A member's last-seen time is written at most this often (each write is a
// synchronous commit; members ask every 60 s).
constexpr uint64_t CONTROLLER_SEEN_WRITE_INTERVAL_MS = 30000;
constexpr unsigned CONTROLLER_MAX_POOLS = 32;
constexpr unsigned CONTROLLER_MAX_RELAYS = 16;
constexpr unsigned CONTROLLER_MAX_ETHERTYPES = 64;
constexpr unsigned CONTROLLER_MAX_NETWORKS = 16777215;  // the 24-bit number in a network id

// The network controller of this node: answers configuration requests for
// networks whose id's top 40 bits are this node's address, from networks
// and members kept in one SQLite file, and lets the user create and change
// them. Every change is one transaction, checked whole (values, address
// clashes, the size of every member's configuration) before it commits.
//
// Threads: every entry point may be called from any thread; one lock
// serialises them. answerConfigRequest never calls into the engine; changes
// that members should see at once queue (member, network) pairs that the
// host takes with takeRefreshes() and sends as OP_CONFIG_REFRESH.
class NetworkController : public LocalController {
public:
    using Clock = std::function<uint64_t()>;

    // self must hold its private key (it signs certificates). Opens or
    // creates the database; throws DatabaseError when it cannot be used.
    // clock gives wall-clock ms (tests pass their own); random (null: the
    // kernel's source) draws new network ids, used under the lock, and must
    // outlive the controller.
    NetworkController(const Identity& self, const std::string& databasePath, Clock clock,
                      RandomSource* random = nullptr);
    ~NetworkController() override;

    int answerConfigRequest(const InetAddress& from, const Identity& self, const Identity& requester, uint64_t nwid,
                            const Dictionary& metadata, Dictionary& out) override;

    // ---- user operations. Each throws ControllerError (status and
    // message for the control interface) and changes nothing then. ----
    std::vector<NetworkInfo> listNetworks();
    NetworkInfo network(uint64_t nwid);
    // A fresh network id: this node's address and an unused 24-bit number.
    NetworkInfo createNetwork(const NetworkSettings& settings);
    NetworkInfo updateNetwork(uint64_t nwid, const NetworkSettings& settings);
    void deleteNetwork(uint64_t nwid);
    std::vector<MemberInfo> members(uint64_t nwid);
    MemberInfo member(uint64_t nwid, uint64_t address);
    // Creates the record when the member has not asked yet (authorising
    // ahead of the first request). Authorising one without addresses on a
    // network with pools hands it the lowest free one.
    MemberInfo changeMember(uint64_t nwid, uint64_t address, const MemberChange& change);
    void deleteMember(uint64_t nwid, uint64_t address);

    // The members to tell about a change since the last call, as
    // (member address, network id), each pair once.
    std::vector<std::pair<uint64_t, uint64_t>> takeRefreshes();

    uint64_t address() const { return self_.address().toInt(); }
    // The longest configuration text a member can receive.
    static unsigned maxConfigText();

private:
    // Everything below runs under lock_.
    void validate(const NetworkSettings& s) const;
    void checkConfigSizes(uint64_t nwid);
    void allocateIfNeeded(const NetworkInfo& n, MemberInfo& m);
    void queueRefreshAll(uint64_t nwid);
    void queueRefresh(uint64_t nwid, uint64_t member);
    NetworkInfo loadNetwork(uint64_t nwid);
    template <typename Body>
    auto guarded(Body&& body) -> decltype(body());

    const Identity self_;
    const Clock clock_;
    RandomSource& random_;
    Mutex lock_;  // guards store_ and refreshes_
    std::unique_ptr<ControllerStore> store_;
    std::set<std::pair<uint64_t, uint64_t>> refreshes_;
};

}  // namespace kv

#endif
