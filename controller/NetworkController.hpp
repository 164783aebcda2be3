#ifndef KV_CONTROLLER_NETWORKCONTROLLER_HPP
#define KV_CONTROLLER_NETWORKCONTROLLER_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controller/ControllerState.hpp"
#include "controller/ControllerTypes.hpp"
#include "controller/ControllerWriter.hpp"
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
// A member's last-seen time is written at most this often (members ask
// every 60 s).
constexpr uint64_t CONTROLLER_SEEN_WRITE_INTERVAL_MS = 30000;
constexpr unsigned CONTROLLER_MAX_POOLS = 32;
constexpr unsigned CONTROLLER_MAX_RELAYS = 16;
constexpr unsigned CONTROLLER_MAX_ETHERTYPES = 64;
constexpr unsigned CONTROLLER_MAX_NETWORKS = 16777215;  // the 24-bit number in a network id

// The network controller of this node: answers configuration requests for
// networks whose id's top 40 bits are this node's address, and lets the
// user create and change networks and members.
//
// Everything lives in memory, loaded from the database (an SQLite file, or
// PostgreSQL) at start; the database is written by a thread of its own
// (ControllerWriter). A request is
// answered from memory and never waits for the disk: what it teaches (last
// seen, a new asker) is noted for the writer. A change is checked against
// memory (values, address clashes, the size of the largest configuration,
// kept per network), committed by the writer, and only then applied to
// memory. A change costs the same whatever the member count.
//
// Threads: every entry point may be called from any thread. lock_ guards
// memory and is held only for memory work; changes are serialised by
// changeLock_, held across their commit. answerConfigRequest never calls
// into the engine; changes that members should see at once queue (member,
// network) pairs that the host takes with takeRefreshes() and sends as
// OP_CONFIG_REFRESH.
class NetworkController : public LocalController {
public:
    using Clock = std::function<uint64_t()>;

    // self must hold its private key (it signs certificates). Opens or
    // creates the database and loads it; throws DatabaseError when it
    // cannot be used. clock gives wall-clock ms (tests pass their own);
    // random (null: the kernel's source) draws new network ids, used under
    // the lock, and must outlive the controller.
    // databasePath: an SQLite file, or "postgresql:" and a libpq connection
    // string (see openSqlDatabase).
    NetworkController(const Identity& self, const std::string& databasePath, Clock clock,
                      RandomSource* random = nullptr);
    // Writes what is still pending before it returns.
    ~NetworkController() override;

    int answerConfigRequest(const InetAddress& from, const Identity& self, const Identity& requester, uint64_t nwid,
                            const Dictionary& metadata, Dictionary& out) override;

    // ---- user operations. Each throws ControllerError (status and
    // message for the control interface) and changes nothing then; 503
    // when the database did not take the change. ----
    std::vector<NetworkInfo> listNetworks();
    NetworkInfo network(uint64_t nwid);
    // A fresh network id: this node's address and an unused 24-bit number.
    NetworkInfo createNetwork(const NetworkSettings& settings);
    NetworkInfo updateNetwork(uint64_t nwid, const NetworkSettings& settings);
    void deleteNetwork(uint64_t nwid);
    std::vector<MemberInfo> members(uint64_t nwid);
    MemberInfo member(uint64_t nwid, uint64_t address);
    // A member that never asked is changed only when the change says it
    // means one (allowNew): a mistyped address would otherwise become an
    // authorised member silently. Authorising one without addresses on a
    // network with pools hands it the lowest free one. Taking authorisation
    // away revokes the member's certificates (see MemberRevocations).
    MemberInfo changeMember(uint64_t nwid, uint64_t address, const MemberChange& change);
    void deleteMember(uint64_t nwid, uint64_t address);

    // The members to tell about a change since the last call, as
    // (member address, network id), each pair once; at most max of them,
    // the rest stay queued.
    std::vector<std::pair<uint64_t, uint64_t>> takeRefreshes(size_t max = SIZE_MAX);
    // Where the member's last request came from ("" relayed, or unknown).
    std::string lastPhysicalOf(uint64_t nwid, uint64_t member);
    // Queues a refresh for every member of every network: after a standby
    // took over, members learn at once where the controller is now.
    void refreshEveryone();
    // The same for the members whose last request came before since: those
    // not heard from since a takeover.
    void refreshUnheardSince(uint64_t since);

    // The database's state, for the status routes.
    ControllerWriter::Health databaseHealth() const { return writer_->health(); }
    // See ControllerWriter::setBeforeCommit.
    void setBeforeCommit(std::function<void()> hook) { writer_->setBeforeCommit(std::move(hook)); }

    uint64_t address() const { return self_.address().toInt(); }
    // The longest configuration text a member can receive.
    static unsigned maxConfigText();

private:
    // Everything below runs under lock_.
    void validate(const NetworkSettings& s) const;
    // Refuses (409) when the largest configuration of the network would
    // not fit once changed as given: bridges and settings from n, the
    // member `changed` with ips (0: none changed).
    void checkConfigSize(const NetworkState& state, const NetworkInfo& n, size_t bridgeCount, uint64_t changed,
                         const std::vector<InetAddress>* ips);
    InetAddress allocate(const NetworkState& state) const;
    void queueRefreshAll(const NetworkState& state);
    void queueRefresh(uint64_t nwid, uint64_t member) { refreshes_.emplace(member, nwid); }
    NetworkState& stateOf(uint64_t nwid);
    void noteSeen(const MemberInfo& m);
    // Kept in the file so a restart hands the revocation out for its time.
    void noteRevocation(uint64_t nwid, uint64_t member, uint64_t threshold, uint64_t revokedAt);
    // Runs write through the writer; 503 when the database did not take it.
    // apply runs under lock_ once it is committed.
    void commit(ControllerWriter::Write write, std::function<void()> apply);
    // Lists member as revoked: its certificates issued until now no longer count.
    void revoke(NetworkState& state, uint64_t member);
    // The revocation text for network state, signed again when it changed.
    const std::string& revocationText(NetworkState& state, uint64_t now);

    const Identity self_;
    const Clock clock_;
    RandomSource& random_;
    Mutex changeLock_;  // serialises changes from check to commit
    Mutex lock_;        // guards networks_ and refreshes_
    std::map<uint64_t, NetworkState> networks_;
    std::set<std::pair<uint64_t, uint64_t>> refreshes_;
    std::unique_ptr<ControllerWriter> writer_;  // last member: stops (and writes) first
};

}  // namespace kv

#endif
