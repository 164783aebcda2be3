/*
 * Turns networks, members, their addresses and revocations into rows and back, for SQLite and
 * PostgreSQL alike: only the schema steps come in two texts, every other statement is shared.
 * Construction opens the database and brings its schema up to date, so the other methods can count
 * on the current tables. A read joins a fixed column list to a reader that picks columns by
 * position, so the two must change together. Apart from the schema steps no method here opens a
 * transaction, and some run several statements, so callers must group writes. A member's row has
 * to be written before its addresses, or the addresses are silently left out.
 */
#include "controller/ControllerStore.hpp"

#include <algorithm>
#include <cstdlib>

#include "controller/AddressPool.hpp"
#include "core/Utils.hpp"

namespace kv {

namespace {

// Migration n takes the file from version n - 1 to n. Never edit a step
// once released: add the next one.
const char* const MIGRATIONS[] = {
    // 1: first schema.
    "CREATE TABLE network ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " private INTEGER NOT NULL,"
    " broadcast INTEGER NOT NULL,"
    " passive_bridging INTEGER NOT NULL,"
    " v6_per_member INTEGER NOT NULL,"
    " multicast_limit INTEGER NOT NULL,"
    " ether_types TEXT NOT NULL,"
    " ip_pools TEXT NOT NULL,"
    " routes TEXT NOT NULL,"
    " relays TEXT NOT NULL,"
    " revision INTEGER NOT NULL,"
    " created INTEGER NOT NULL);"
    "CREATE TABLE member ("
    " network_id INTEGER NOT NULL REFERENCES network(id) ON DELETE CASCADE,"
    " address INTEGER NOT NULL,"
    " authorized INTEGER NOT NULL,"
    " active_bridge INTEGER NOT NULL,"
    " first_seen INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL,"
    " last_physical TEXT NOT NULL,"
    " PRIMARY KEY (network_id, address));"
    "CREATE TABLE member_ip ("
    " network_id INTEGER NOT NULL,"
    " address INTEGER NOT NULL,"
    " ip TEXT NOT NULL,"
    " bits INTEGER NOT NULL,"
    " v4 INTEGER,"
    " PRIMARY KEY (network_id, ip),"
    " FOREIGN KEY (network_id, address) REFERENCES member(network_id, address) ON DELETE CASCADE);"
    "CREATE INDEX member_ip_v4 ON member_ip(network_id, v4);",
    // 2: a member's addresses found without a scan (every change replaces
    // them; deleting a member cascades to them).
    "CREATE INDEX member_ip_member ON member_ip(network_id, address);",
    // 3: revocations outlive a restart for as long as they are handed out.
    "CREATE TABLE revocation ("
    " network_id INTEGER NOT NULL REFERENCES network(id) ON DELETE CASCADE,"
    " address INTEGER NOT NULL,"
    " threshold INTEGER NOT NULL,"
    " revoked_at INTEGER NOT NULL,"
    " PRIMARY KEY (network_id, address));",
};
// The same steps for PostgreSQL: 64-bit columns are BIGINT there.
const char* const POSTGRES_MIGRATIONS[] = {
    // 1: first schema.
    "CREATE TABLE network ("
    " id BIGINT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " private BIGINT NOT NULL,"
    " broadcast BIGINT NOT NULL,"
    " passive_bridging BIGINT NOT NULL,"
    " v6_per_member BIGINT NOT NULL,"
    " multicast_limit BIGINT NOT NULL,"
    " ether_types TEXT NOT NULL,"
    " ip_pools TEXT NOT NULL,"
    " routes TEXT NOT NULL,"
    " relays TEXT NOT NULL,"
    " revision BIGINT NOT NULL,"
    " created BIGINT NOT NULL);"
    "CREATE TABLE member ("
    " network_id BIGINT NOT NULL REFERENCES network(id) ON DELETE CASCADE,"
    " address BIGINT NOT NULL,"
    " authorized BIGINT NOT NULL,"
    " active_bridge BIGINT NOT NULL,"
    " first_seen BIGINT NOT NULL,"
    " last_seen BIGINT NOT NULL,"
    " last_physical TEXT NOT NULL,"
    " PRIMARY KEY (network_id, address));"
    "CREATE TABLE member_ip ("
    " network_id BIGINT NOT NULL,"
    " address BIGINT NOT NULL,"
    " ip TEXT NOT NULL,"
    " bits BIGINT NOT NULL,"
    " v4 BIGINT,"
    " PRIMARY KEY (network_id, ip),"
    " FOREIGN KEY (network_id, address) REFERENCES member(network_id, address) ON DELETE CASCADE);"
    "CREATE INDEX member_ip_v4 ON member_ip(network_id, v4);",
    // 2
    "CREATE INDEX member_ip_member ON member_ip(network_id, address);",
    // 3
    "CREATE TABLE revocation ("
    " network_id BIGINT NOT NULL REFERENCES network(id) ON DELETE CASCADE,"
    " address BIGINT NOT NULL,"
    " threshold BIGINT NOT NULL,"
    " revoked_at BIGINT NOT NULL,"
    " PRIMARY KEY (network_id, address));",
};
// Both arrays hold pointers, so equal sizes mean equal numbers of steps, not equal contents.
// migrate() indexes either array with the same number, so a step added to only one must stop the
// build.
static_assert(sizeof(POSTGRES_MIGRATIONS) == sizeof(MIGRATIONS), "both back ends have every step");

constexpr unsigned MIGRATION_COUNT = sizeof(MIGRATIONS) / sizeof(MIGRATIONS[0]);
// migrate() loops up to SCHEMA_VERSION, not to the array's length: a version raised without its
// step would read past the end, and a step without a raised version would never run.
static_assert(MIGRATION_COUNT == ControllerStore::SCHEMA_VERSION, "one migration per schema version");

// No escaping: an item must not contain a comma, or it reads back as two. {"a", "b"} becomes "a,b"
// and an empty list "". The separator depends on the text so far, so an empty first item leaves no
// trace.
std::string joinList(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
    return out;
}

// Reads back what joinList wrote, so the separator here must stay the same as there.
std::vector<std::string> splitList(const std::string& text) {
    return Utils::tokenize(text.c_str(), ",", nullptr, nullptr);
}

// Stored as decimal text: {2048, 2054} becomes "2048,2054". The empty list becomes "", which keeps
// its meaning of every EtherType.
std::string joinEtherTypes(const std::vector<unsigned>& types) {
    std::vector<std::string> t;
    for (unsigned v : types) t.push_back(std::to_string(v));
    return joinList(t);
}

// strtoul gives 0 for text that is no number and reports nothing, so this relies on the column
// holding only what joinEtherTypes wrote.
std::vector<unsigned> splitEtherTypes(const std::string& text) {
    std::vector<unsigned> out;
    for (const std::string& s : splitList(text)) out.push_back(unsigned(std::strtoul(s.c_str(), nullptr, 10)));
    return out;
}

// The order is the contract with readNetwork, which reads positions 0 to 14. The last two are
// counted from the member table on each read, so no stored count can drift from the rows. The text
// ends at the table name so that callers can append WHERE or ORDER BY.
const char* const NETWORK_COLUMNS =
    "SELECT id, name, private, broadcast, passive_bridging, v6_per_member, multicast_limit, ether_types, ip_pools,"
    " routes, relays, revision, created,"
    " (SELECT COUNT(*) FROM member m WHERE m.network_id = network.id),"
    " (SELECT COUNT(*) FROM member m WHERE m.network_id = network.id AND m.authorized <> 0) FROM network";

// Needs a statement standing on a row, that is, after step() returned true.
NetworkInfo readNetwork(const Statement& q) {
    NetworkInfo n;
    n.nwid = q.column(0);
    NetworkSettings& s = n.settings;
    s.name = q.text(1);
    s.isPrivate = q.column(2) != 0;
    s.broadcast = q.column(3) != 0;
    s.passiveBridging = q.column(4) != 0;
    s.v6PerMember = q.column(5) != 0;
    s.multicastLimit = unsigned(q.column(6));
    s.etherTypes = splitEtherTypes(q.text(7));
    s.ipPools = splitList(q.text(8));
    s.routes = splitList(q.text(9));
    s.relays = splitList(q.text(10));
    n.revision = q.column(11);
    n.created = q.column(12);
    n.memberCount = unsigned(q.column(13));
    n.authorizedCount = unsigned(q.column(14));
    return n;
}

// Read by position in readMember. The addresses are in a table of their own and are not part of
// this row.
const char* const MEMBER_COLUMNS =
    "SELECT network_id, address, authorized, active_bridge, first_seen, last_seen, last_physical FROM member";

// Leaves ips empty; listMembers fills them from its second query.
MemberInfo readMember(const Statement& q) {
    MemberInfo m;
    m.nwid = q.column(0);
    m.address = q.column(1);
    m.authorized = q.column(2) != 0;
    m.activeBridge = q.column(3) != 0;
    m.firstSeen = q.column(4);
    m.lastSeen = q.column(5);
    m.lastPhysical = q.text(6);
    return m;
}

}  // namespace

// db_ is open before the body runs, which migrate() needs. If opening or migrating throws, no
// store exists, so none is ever used with an old schema.
ControllerStore::ControllerStore(const std::string& location) : db_(openSqlDatabase(location)) { migrate(); }

unsigned ControllerStore::schemaVersion() { return db_->schemaVersion(); }

// Steps count from 1 but the arrays from 0, so the version found is also the index of the next
// step: a database at version 1 runs indexes 1 and 2, which are steps 2 and 3. One already at
// SCHEMA_VERSION runs none.
void ControllerStore::migrate() {
    const unsigned have = schemaVersion();
    // Must come before the loop, which would simply run zero times for a later version and let the
    // store open it.
    if (have > SCHEMA_VERSION)
        throw DatabaseError("controller database has schema version " + std::to_string(have) +
                            ", newer than this program's " + std::to_string(SCHEMA_VERSION));
    for (unsigned v = have; v < SCHEMA_VERSION; ++v) {
        // The step and its new version number commit together. Were they apart, a failure in
        // between would leave the tables made but the old number stored, and the next start would
        // fail creating them again. Steps committed earlier stay, and the next start goes on from
        // there.
        SqlDatabase::Transaction t(*db_);
        db_->exec((db_->isPostgres() ? POSTGRES_MIGRATIONS : MIGRATIONS)[v]);
        db_->setSchemaVersion(v + 1);
        t.commit();
    }
}

// Returns false and leaves out untouched when there is no such network. The id is the primary key,
// so one step() is enough.
bool ControllerStore::loadNetwork(uint64_t nwid, NetworkInfo& out) {
    Statement q(*db_, (std::string(NETWORK_COLUMNS) + " WHERE id = ?1").c_str());
    q.bind(1, nwid);
    if (!q.step()) return false;
    out = readNetwork(q);
    return true;
}

std::vector<NetworkInfo> ControllerStore::listNetworks() {
    std::vector<NetworkInfo> out;
    Statement q(*db_, (std::string(NETWORK_COLUMNS) + " ORDER BY id").c_str());
    while (q.step()) out.push_back(readNetwork(q));
    return out;
}

// Takes two statements: the row first gets placeholder values that satisfy the NOT NULL columns,
// then updateNetwork writes the real settings, so their encoding lives in one place. Without a
// transaction around both, a failure of the second would leave the placeholders stored. An id
// already present fails on the primary key. The counts in n are not stored.
void ControllerStore::insertNetwork(const NetworkInfo& n) {
    Statement q(*db_,
                "INSERT INTO network (id, name, private, broadcast, passive_bridging, v6_per_member, multicast_limit,"
                " ether_types, ip_pools, routes, relays, revision, created)"
                " VALUES (?1, '', 1, 1, 0, 0, 32, '', '', '', '', ?2, ?3)");
    q.bind(1, n.nwid).bind(2, n.revision).bind(3, n.created).run();
    updateNetwork(n.nwid, n.settings);
}

// Replaces every setting but leaves the revision alone; bumpRevision is a separate call. An
// unknown network matches no row and raises no error here.
void ControllerStore::updateNetwork(uint64_t nwid, const NetworkSettings& s) {
    Statement q(*db_,
                "UPDATE network SET name = ?2, private = ?3, broadcast = ?4, passive_bridging = ?5,"
                " v6_per_member = ?6, multicast_limit = ?7, ether_types = ?8, ip_pools = ?9, routes = ?10,"
                " relays = ?11 WHERE id = ?1");
    q.bind(1, nwid).bind(2, s.name).bind(3, uint64_t(s.isPrivate)).bind(4, uint64_t(s.broadcast));
    q.bind(5, uint64_t(s.passiveBridging)).bind(6, uint64_t(s.v6PerMember)).bind(7, uint64_t(s.multicastLimit));
    q.bind(8, joinEtherTypes(s.etherTypes)).bind(9, joinList(s.ipPools)).bind(10, joinList(s.routes));
    q.bind(11, joinList(s.relays)).run();
}

// The database does the adding, so the caller need not know the stored revision, and a stale copy
// in memory cannot set it back.
void ControllerStore::bumpRevision(uint64_t nwid) {
    Statement q(*db_, "UPDATE network SET revision = revision + 1 WHERE id = ?1");
    q.bind(1, nwid).run();
}

// Deleting the network cascades to its members and revocations, and from members to addresses.
// Removing the addresses first, in one statement, leaves that last cascade nothing to delete.
// SQLite follows cascades only on a connection with foreign keys enabled.
void ControllerStore::deleteNetwork(uint64_t nwid) {
    Statement ips(*db_, "DELETE FROM member_ip WHERE network_id = ?1");
    ips.bind(1, nwid).run();
    Statement q(*db_, "DELETE FROM network WHERE id = ?1");
    q.bind(1, nwid).run();
}

// Merges two queries, members and addresses. Both must stay ordered by member address, since the
// merge below only moves forward.
std::vector<MemberInfo> ControllerStore::listMembers(uint64_t nwid) {
    std::vector<MemberInfo> out;
    {
        Statement q(*db_, (std::string(MEMBER_COLUMNS) + " WHERE network_id = ?1 ORDER BY address").c_str());
        q.bind(1, nwid);
        while (q.step()) out.push_back(readMember(q));
    }
    // One pass over the network's addresses, not one query per member.
    Statement q(*db_, "SELECT address, ip, bits FROM member_ip WHERE network_id = ?1 ORDER BY address");
    q.bind(1, nwid);
    // Stays on a member after a match, because the next row may belong to it too. With members 5
    // and 9 and address rows 5, 5, 9, it stands on 5 for two rows, then moves to 9.
    auto m = out.begin();
    while (q.step()) {
        const uint64_t address = q.column(0);
        while (m != out.end() && m->address < address) ++m;
        // The loop above may stop at the end or at a higher address; a row without a member in the
        // list is then dropped instead of going to the wrong one.
        if (m != out.end() && m->address == address)
            m->ips.push_back(InetAddress::fromIpString(q.text(1), unsigned(q.column(2))));
    }
    // The query orders rows by member only, so the addresses within one member arrive in no set
    // order.
    for (MemberInfo& each : out) std::sort(each.ips.begin(), each.ips.end());
    return out;
}

namespace {

// A member's columns as ?1..?7, in the order every member upsert names them.
Statement& bindMember(Statement& q, const MemberInfo& m) {
    q.bind(1, m.nwid).bind(2, m.address).bind(3, uint64_t(m.authorized)).bind(4, uint64_t(m.activeBridge));
    // Hands the statement back so that callers can chain run(). m.ips is not bound: addresses go
    // through setMemberIps.
    return q.bind(5, m.firstSeen).bind(6, m.lastSeen).bind(7, m.lastPhysical);
}

}  // namespace

// Updates the row in place on a conflict. Deleting and inserting it anew would cascade to the
// member's addresses and lose them.
void ControllerStore::saveMember(const MemberInfo& m) {
    Statement q(*db_,
                "INSERT INTO member (network_id, address, authorized, active_bridge, first_seen, last_seen,"
                " last_physical) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                " ON CONFLICT (network_id, address) DO UPDATE SET authorized = ?3, active_bridge = ?4,"
                " first_seen = ?5, last_seen = ?6, last_physical = ?7");
    bindMember(q, m).run();
}

// The seen fields are bound as well but count only when the row is new. With last_seen 500 stored
// and 300 in m, 500 stays.
void ControllerStore::saveStanding(const MemberInfo& m) {
    Statement q(*db_,
                "INSERT INTO member (network_id, address, authorized, active_bridge, first_seen, last_seen,"
                " last_physical) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                " ON CONFLICT (network_id, address) DO UPDATE SET authorized = ?3, active_bridge = ?4");
    bindMember(q, m).run();
}

// The mirror of saveStanding: for a row already there, the flags in m are ignored. Selecting the
// values under WHERE EXISTS yields no row once the network is gone, where plain VALUES would break
// the foreign key and fail the whole transaction. The casts give PostgreSQL the parameter types,
// which it does not take from the target columns in such a SELECT.
void ControllerStore::saveSeen(const MemberInfo& m) {
    Statement q(*db_,
                "INSERT INTO member (network_id, address, authorized, active_bridge, first_seen, last_seen,"
                " last_physical) SELECT CAST(?1 AS BIGINT), CAST(?2 AS BIGINT), CAST(?3 AS BIGINT), CAST(?4 AS BIGINT),"
                " CAST(?5 AS BIGINT), CAST(?6 AS BIGINT), CAST(?7 AS TEXT)"
                " WHERE EXISTS (SELECT 1 FROM network WHERE id = ?1)"
                " ON CONFLICT (network_id, address) DO UPDATE SET first_seen = ?5, last_seen = ?6,"
                " last_physical = ?7");
    bindMember(q, m).run();
}

// Clears, then inserts one by one, so an empty list just removes all addresses. It needs the
// caller's transaction, or a failure midway leaves the member with only some. An address is unique
// within its network: one held by another member, or listed twice in ips, throws unless skipTaken
// is set.
void ControllerStore::setMemberIps(uint64_t nwid, uint64_t address, const std::vector<InetAddress>& ips,
                                   bool skipTaken) {
    Statement clear(*db_, "DELETE FROM member_ip WHERE network_id = ?1 AND address = ?2");
    clear.bind(1, nwid).bind(2, address).run();
    for (const InetAddress& a : ips) {
        const std::string sql =
            std::string("INSERT INTO member_ip (network_id, address, ip, bits, v4) SELECT CAST(?1 AS BIGINT),"
                        " CAST(?2 AS BIGINT), CAST(?3 AS TEXT), CAST(?4 AS BIGINT), CAST(?5 AS BIGINT)"
                        " WHERE EXISTS (SELECT 1 FROM member WHERE network_id = ?1 AND address = ?2)") +
            (skipTaken ? " ON CONFLICT DO NOTHING" : "");
        Statement q(*db_, sql.c_str());
        q.bind(1, nwid).bind(2, address).bind(3, a.toIpString()).bind(4, uint64_t(a.netmaskBits()));
        // Only IPv4 has a number for the v4 column, which may be NULL. The statement is made anew
        // for each address, so no value bound for an earlier one can linger.
        if (a.isV4()) q.bind(5, uint64_t(AddressText::v4ToInt(a)));
        q.run();
    }
}

// A later call replaces both values as they are, without keeping the higher threshold: 900
// followed by 700 stores 700.
void ControllerStore::saveRevocation(uint64_t nwid, uint64_t address, uint64_t threshold, uint64_t revokedAt) {
    Statement q(*db_,
                "INSERT INTO revocation (network_id, address, threshold, revoked_at) SELECT CAST(?1 AS BIGINT),"
                " CAST(?2 AS BIGINT), CAST(?3 AS BIGINT), CAST(?4 AS BIGINT)"
                " WHERE EXISTS (SELECT 1 FROM network WHERE id = ?1)"
                " ON CONFLICT (network_id, address) DO UPDATE SET threshold = ?3, revoked_at = ?4");
    q.bind(1, nwid).bind(2, address).bind(3, threshold).bind(4, revokedAt).run();
}

// The bound is inclusive, while deleteRevocationsBefore is exclusive, so one cutoff serves both:
// at 1000, an entry revoked at 1000 is listed and not deleted. The order of the result is not
// defined.
std::vector<ControllerStore::Revocation> ControllerStore::listRevocations(uint64_t nwid, uint64_t since) {
    std::vector<Revocation> out;
    Statement q(*db_, "SELECT address, threshold, revoked_at FROM revocation WHERE network_id = ?1 AND revoked_at >= ?2");
    q.bind(1, nwid).bind(2, since);
    while (q.step()) out.push_back({q.column(0), q.column(1), q.column(2)});
    return out;
}

// Covers every network at once, unlike the other revocation methods.
void ControllerStore::deleteRevocationsBefore(uint64_t before) {
    Statement q(*db_, "DELETE FROM revocation WHERE revoked_at < ?1");
    q.bind(1, before).run();
}

// The member's addresses go by cascade. Its revocation stays, since that row refers to the network
// and not to the member, so it still counts after the member is deleted.
void ControllerStore::deleteMember(uint64_t nwid, uint64_t address) {
    Statement q(*db_, "DELETE FROM member WHERE network_id = ?1 AND address = ?2");
    q.bind(1, nwid).bind(2, address).run();
}

}  // namespace kv
