#ifndef KV_CONTROLLER_CONTROLLERSTORE_HPP
#define KV_CONTROLLER_CONTROLLERSTORE_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "controller/ControllerTypes.hpp"
#include <memory>

#include "controller/SqlDatabase.hpp"

namespace kv {

// The controller's tables, in one SQLite file or a PostgreSQL database: networks with their settings
// and pools, members with their flags, addresses and last request. Read
// whole when the controller opens; then written only. Opening
// applies every schema migration the file lacks, each in its own
// transaction. Throws DatabaseError on any database failure; callers group
// writes in a Transaction so a failure applies nothing. Not thread-safe.
class ControllerStore {
public:
    // The schema version this build writes; a file of a later one is
    // refused rather than misread.
    static constexpr unsigned SCHEMA_VERSION = 3;

    // location: as openSqlDatabase (an SQLite path, or "postgresql:" and a
    // connection string).
    explicit ControllerStore(const std::string& location);

    SqlDatabase& database() { return *db_; }
    unsigned schemaVersion();

    bool loadNetwork(uint64_t nwid, NetworkInfo& out);
    std::vector<NetworkInfo> listNetworks();
    void insertNetwork(const NetworkInfo& n);
    void updateNetwork(uint64_t nwid, const NetworkSettings& s);
    // Raises the revision members see; called with every change they see.
    void bumpRevision(uint64_t nwid);
    void deleteNetwork(uint64_t nwid);

    std::vector<MemberInfo> listMembers(uint64_t nwid);
    // Inserts or replaces flags and seen fields; addresses separately.
    void saveMember(const MemberInfo& m);
    // Inserts the member when absent; otherwise changes only its standing
    // (authorised, bridge), so a last-seen write never undoes a change.
    void saveStanding(const MemberInfo& m);
    // Inserts the member when absent and its network still exists;
    // otherwise changes only its seen fields. A request noted just before
    // the network was deleted then writes nothing.
    void saveSeen(const MemberInfo& m);
    // Replaces the member's addresses; nothing when the member is gone.
    // skipTaken: an address another member holds is left out instead of
    // failing the transaction (for writes nobody waits on).
    void setMemberIps(uint64_t nwid, uint64_t address, const std::vector<InetAddress>& ips, bool skipTaken = false);
    void deleteMember(uint64_t nwid, uint64_t address);

    // A member's revocation: certificates below threshold no longer count.
    struct Revocation {
        uint64_t address, threshold, revokedAt;
    };
    // Nothing when the network is gone; replaces an earlier one.
    void saveRevocation(uint64_t nwid, uint64_t address, uint64_t threshold, uint64_t revokedAt);
    // Those revoked at or after since.
    std::vector<Revocation> listRevocations(uint64_t nwid, uint64_t since);
    void deleteRevocationsBefore(uint64_t before);

private:
    void migrate();

    std::unique_ptr<SqlDatabase> db_;
};

}  // namespace kv

#endif
