/*
 * Answers members' configuration requests and carries out the control interface's operations on
 * one store, all under one lock. Control operations run inside guarded(), which also turns
 * failures into an HTTP status. A settings or member change is written in a transaction, raises
 * the revision, is checked by checkConfigSizes() while still uncommitted, and is then committed.
 * Only after the commit are the affected members queued for a refresh, which takeRefreshes() hands
 * out. A configuration request can write too: it records the asker and may give it an address.
 */
#include "controller/NetworkController.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

#include "controller/AddressPool.hpp"
#include "controller/MemberConfig.hpp"
#include "core/Address.hpp"
#include "wire/NetworkConfig.hpp"
#include "engine/NetworkOpcodes.hpp"

namespace kv {

namespace {

constexpr unsigned NETWORK_ID_TRIES = 64;
constexpr int ANSWER_INTERNAL_FAILURE = 3;  // no reply at all
constexpr uint64_t SIZE_CHECK_MEMBER = 0xfffffffffeULL;  // widest address text; never a real member

[[noreturn]] void refuse(unsigned status, const std::string& message) { throw ControllerError(status, message); }

std::string hex10(uint64_t a) {
    char b[24];
    std::snprintf(b, sizeof(b), "%.10llx", static_cast<unsigned long long>(a));
    return b;
}

// Throws on a text that does not parse; validate() has run the same parser before settings are
// stored.
std::vector<AddressPool> poolsOf(const NetworkSettings& s) {
    std::vector<AddressPool> out;
    for (const std::string& p : s.ipPools) out.push_back(AddressPool::parse(p));
    return out;
}

// The address limit members enforce covers the per-member IPv6 one too.
unsigned maxMemberIps(const NetworkSettings& s) {
    return NETCONF_MAX_ASSIGNED_ADDRESSES - (s.v6PerMember ? 1 : 0);
}

}  // namespace

// A null random selects the kernel's source. Opening the store may throw, and here no guarded()
// converts the exception.
NetworkController::NetworkController(const Identity& self, const std::string& databasePath, Clock clock,
                                     RandomSource* random)
    : self_(self),
      clock_(std::move(clock)),
      random_(random ? *random : RandomSource::kernel()),
      store_(new ControllerStore(databasePath)) {}

NetworkController::~NetworkController() = default;

unsigned NetworkController::maxConfigText() { return CONFIG_REPLY_MAX_TEXT_LENGTH; }

// Runs body with the lock held and returns its result, which may be void. Bodies call helpers that
// take no lock themselves, such as loadNetwork() and validate(), not the public operations.
template <typename Body>
auto NetworkController::guarded(Body&& body) -> decltype(body()) {
    Mutex::Lock l(lock_);
    try {
        return body();
    } catch (const ControllerError&) {
        // This handler must stand before the one for std::exception, a base of ControllerError, or
        // a 404 or 409 would come out as 500.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw ControllerError(500, std::string("controller database failure: ") + e.what());
    }
}

int NetworkController::answerConfigRequest(const InetAddress& from, const Identity& self, const Identity& requester,
                                           uint64_t nwid, const Dictionary&, Dictionary& out) {
    // The upper 40 bits of a network id are its controller's address and the low 24 number the
    // network. The request must name this node, and this node must be the one the store was opened
    // for.
    if ((nwid >> 24) != self.address().toInt() || self.address() != self_.address())
        return LOCAL_CONTROLLER_NOT_FOUND;
    Mutex::Lock l(lock_);
    NetworkInfo n;
    if (!store_->loadNetwork(nwid, n)) return LOCAL_CONTROLLER_NOT_FOUND;
    const uint64_t now = clock_();
    const uint64_t who = requester.address().toInt();
    MemberInfo m;
    const bool known = store_->loadMember(nwid, who, m);
    // A public network admits everyone; a private one admits only a known member that is
    // authorised.
    const bool admitted = known ? (m.authorized || !n.settings.isPrivate) : !n.settings.isPrivate;
    // A new asker is recorded while there is room; past the bound it is
    // refused (private) or served without a record (public).
    const bool record = known || store_->unauthorizedCount(nwid) < CONTROLLER_MAX_UNAUTHORIZED_MEMBERS;
    // A new asker starts from the defaults, so it is stored as unauthorised even on a public
    // network that serves it.
    if (!known) {
        m = MemberInfo();
        m.nwid = nwid;
        m.address = who;
    }
    const std::string physical = from ? from.toString() : std::string();
    // A member authorised ahead of its first request has no first time yet.
    const bool firstRequest = m.firstSeen == 0;
    if (firstRequest) m.firstSeen = now;
    // Limits database writes: a repeated request from the same place within the interval leaves
    // the stored seen fields as they are.
    const bool seenStale = firstRequest || physical != m.lastPhysical || now - m.lastSeen >= CONTROLLER_SEEN_WRITE_INTERVAL_MS;
    if (record) {
        const size_t ipsBefore = m.ips.size();
        // Addresses are given only to members that get a record, since takenV4() could not see an
        // unrecorded one and would let it be given out twice.
        if (admitted) allocateIfNeeded(n, m);
        // A new address is saved at once, even when the seen fields are fresh, so that the next
        // allocation finds it taken. The lock held since the start keeps other requests out in
        // between.
        if (seenStale || m.ips.size() != ipsBefore) {
            m.lastSeen = now;
            m.lastPhysical = physical;
            SqliteDatabase::Transaction t(store_->database());
            store_->saveMember(m);
            // Follows saveMember() because the address rows refer to the member row.
            if (m.ips.size() != ipsBefore) store_->setMemberIps(nwid, who, m.ips);
            t.commit();
        }
    }
    // Refused only after the record is written, so that an unknown asker shows up among the
    // members and can be authorised.
    if (!admitted) return LOCAL_CONTROLLER_ACCESS_DENIED;

    const CertificateOfMembership com =
        n.settings.isPrivate ? MemberConfig::certificate(self, nwid, who, now) : CertificateOfMembership();
    out = MemberConfig::build(n, m, store_->bridges(nwid), now, com);
    // Changes are checked against this bound; this only catches what slipped
    // past (a database written by hand).
    if (out.toString().size() > maxConfigText()) return ANSWER_INTERNAL_FAILURE;
    return LOCAL_CONTROLLER_OK;
}

// Changes only m; the caller stores it. Any address already present, IPv6 included, stops the
// allocation. With every pool full, ips stays empty: a request is then answered without an
// address, while changeMember() refuses.
void NetworkController::allocateIfNeeded(const NetworkInfo& n, MemberInfo& m) {
    if (!m.ips.empty() || n.settings.ipPools.empty()) return;
    const InetAddress a = AddressPool::lowestFree(poolsOf(n.settings), store_->takenV4(n.nwid));
    if (a) m.ips.push_back(a);
}

// Looks at the settings alone, not the database. The parsers are called for the exception they
// throw on a bad text and their results are dropped; the texts are stored as given.
void NetworkController::validate(const NetworkSettings& s) const {
    if (s.name.size() > NETCONF_MAX_SHORT_NAME) refuse(400, "name longer than 255 characters");
    if (s.multicastLimit < 1) refuse(400, "multicastLimit out of range");
    if (s.etherTypes.size() > CONTROLLER_MAX_ETHERTYPES) refuse(400, "too many etherTypes");
    // Zero must not pass, because MemberConfig::build() sends it to mean every EtherType.
    for (unsigned t : s.etherTypes)
        if (t < 1 || t > 0xffff) refuse(400, "etherType out of range: " + std::to_string(t));
    if (s.ipPools.size() > CONTROLLER_MAX_POOLS) refuse(400, "too many ipPools");
    for (const std::string& p : s.ipPools) (void)AddressPool::parse(p);
    if (s.routes.size() > NETCONF_MAX_ROUTES) refuse(400, "too many routes");
    for (const std::string& r : s.routes) (void)AddressText::parseRoute(r);
    if (s.relays.size() > CONTROLLER_MAX_RELAYS) refuse(400, "too many relays");
    for (const std::string& r : s.relays) (void)AddressText::parseRelay(r);
}

// Builds the real configuration of each member, and of one imagined newcomer, and measures it.
// Call it after the writes and before the commit: it reads the changed state, and its exception
// leaves the transaction uncommitted.
void NetworkController::checkConfigSizes(uint64_t nwid) {
    const NetworkInfo n = loadNetwork(nwid);
    const uint64_t now = clock_();
    // Every signed certificate of ours has the same text length, so one
    // stands in for each member's.
    const CertificateOfMembership com = MemberConfig::certificate(self_, nwid, SIZE_CHECK_MEMBER, now);
    const std::vector<uint64_t> bridges = store_->bridges(nwid);
    std::vector<MemberInfo> members = store_->listMembers(nwid);
    // A member that has not asked yet gets one address from a pool.
    MemberInfo fresh;
    fresh.nwid = nwid;
    fresh.address = SIZE_CHECK_MEMBER;
    if (!n.settings.ipPools.empty()) fresh.ips.push_back(AddressText::v4FromInt(0xffffffffu, 32));
    members.push_back(fresh);
    for (const MemberInfo& m : members) {
        // Also catches a settings change: turning on v6PerMember lowers the limit by one, so a
        // member that already held the full number no longer fits.
        if (m.ips.size() > maxMemberIps(n.settings))
            refuse(409, "member " + hex10(m.address) + " would have more than 16 addresses");
        const size_t length = MemberConfig::build(n, m, bridges, now, com).toString().size();
        if (length > maxConfigText())
            refuse(409, "the change would make the configuration of " +
                            (m.address == SIZE_CHECK_MEMBER ? std::string("a new member") : "member " + hex10(m.address)) +
                            " too large to send (" + std::to_string(length) + " bytes, at most " +
                            std::to_string(maxConfigText()) + ")");
    }
}

// An id that belongs to another controller's address gets the same 404 as an unknown one, without
// a query.
NetworkInfo NetworkController::loadNetwork(uint64_t nwid) {
    NetworkInfo n;
    if ((nwid >> 24) != address() || !store_->loadNetwork(nwid, n)) refuse(404, "network not found");
    return n;
}

// The pair holds the member first and the network second, the reverse of the parameter order.
void NetworkController::queueRefresh(uint64_t nwid, uint64_t member) { refreshes_.emplace(member, nwid); }

// Reaches only members still stored, so a deletion has to queue the removed ones itself.
void NetworkController::queueRefreshAll(uint64_t nwid) {
    for (const MemberInfo& m : store_->listMembers(nwid)) queueRefresh(nwid, m.address);
}

// Copies and clears under one lock, so a refresh queued meanwhile is neither lost nor handed out
// twice.
std::vector<std::pair<uint64_t, uint64_t>> NetworkController::takeRefreshes() {
    Mutex::Lock l(lock_);
    std::vector<std::pair<uint64_t, uint64_t>> out(refreshes_.begin(), refreshes_.end());
    refreshes_.clear();
    return out;
}

std::vector<NetworkInfo> NetworkController::listNetworks() {
    return guarded([&] { return store_->listNetworks(); });
}

NetworkInfo NetworkController::network(uint64_t nwid) {
    return guarded([&] { return loadNetwork(nwid); });
}

NetworkInfo NetworkController::createNetwork(const NetworkSettings& settings) {
    return guarded([&] {
        validate(settings);
        SqliteDatabase::Transaction t(store_->database());
        NetworkInfo n;
        // Draws ids until one is unused; nwid 0 means none found yet. With controller address
        // 1122334455 and a masked number of 1 the id is 1122334455000001. The limit on tries keeps
        // a crowded range from looping forever.
        for (unsigned i = 0; i < NETWORK_ID_TRIES && !n.nwid; ++i) {
            uint32_t r;
            random_.fill(&r, sizeof(r));
            const uint64_t nwid = (address() << 24) | (r & CONTROLLER_MAX_NETWORKS);
            if (!store_->networkExists(nwid)) n.nwid = nwid;
        }
        if (!n.nwid) refuse(409, "no free network id found");
        n.settings = settings;
        n.revision = 1;
        n.created = clock_();
        store_->insertNetwork(n);
        // The new network has no members yet, so this measures just the imagined newcomer.
        checkConfigSizes(n.nwid);
        // Read back from the store, so the caller gets the settings and counts as stored.
        const NetworkInfo stored = loadNetwork(n.nwid);
        t.commit();
        return stored;
    });
}

NetworkInfo NetworkController::updateNetwork(uint64_t nwid, const NetworkSettings& settings) {
    return guarded([&] {
        // Called for its 404, so that an unknown network is reported before any fault in the
        // settings.
        loadNetwork(nwid);
        validate(settings);
        SqliteDatabase::Transaction t(store_->database());
        store_->updateNetwork(nwid, settings);
        store_->bumpRevision(nwid);
        checkConfigSizes(nwid);
        const NetworkInfo stored = loadNetwork(nwid);
        t.commit();
        // Queued after the commit: a change that was refused or failed must not make members ask
        // again.
        queueRefreshAll(nwid);
        return stored;
    });
}

void NetworkController::deleteNetwork(uint64_t nwid) {
    guarded([&] {
        loadNetwork(nwid);
        // Listed before the deletion, which removes the member rows. When these members ask again
        // they are told the network is not found.
        const std::vector<MemberInfo> members = store_->listMembers(nwid);
        SqliteDatabase::Transaction t(store_->database());
        store_->deleteNetwork(nwid);
        t.commit();
        for (const MemberInfo& m : members) queueRefresh(nwid, m.address);
    });
}

std::vector<MemberInfo> NetworkController::members(uint64_t nwid) {
    return guarded([&] {
        // Without this an unknown network would look like one with no members.
        loadNetwork(nwid);
        return store_->listMembers(nwid);
    });
}

MemberInfo NetworkController::member(uint64_t nwid, uint64_t address) {
    return guarded([&] {
        loadNetwork(nwid);
        MemberInfo m;
        if (!store_->loadMember(nwid, address, m)) refuse(404, "member not found");
        return m;
    });
}

MemberInfo NetworkController::changeMember(uint64_t nwid, uint64_t address, const MemberChange& change) {
    return guarded([&] {
        const NetworkInfo n = loadNetwork(nwid);
        // Member addresses have 40 bits; a larger number is refused before it is made into an
        // Address.
        if (address > 0xffffffffffULL || Address(address).isReserved()) refuse(400, "not a member address");
        MemberInfo m;
        // An unknown address is not an error: it creates the member, so one can be authorised
        // before its first request. Its firstSeen stays 0 until then.
        if (!store_->loadMember(nwid, address, m)) {
            m = MemberInfo();
            m.nwid = nwid;
            m.address = address;
        }
        const bool wasAuthorized = m.authorized, wasBridge = m.activeBridge;
        if (change.hasAuthorized) m.authorized = change.authorized;
        if (change.hasActiveBridge) m.activeBridge = change.activeBridge;
        if (change.hasIps) {
            std::vector<InetAddress> ips(change.ips);
            // Sorting puts equal addresses side by side, so comparing neighbours finds every
            // duplicate.
            std::sort(ips.begin(), ips.end());
            for (size_t i = 1; i < ips.size(); ++i)
                if (ips[i].ipsEqual(ips[i - 1])) refuse(400, "address listed twice: " + ips[i].toIpString());
            if (ips.size() > maxMemberIps(n.settings)) refuse(400, "more than 16 addresses for one member");
            for (const InetAddress& a : ips) {
                const uint64_t owner = store_->ipOwner(nwid, a);
                // Owner 0 means the address is free, and a member may list again what it already
                // holds.
                if (owner && owner != address)
                    refuse(409, "address " + a.toIpString() + " already assigned to member " + hex10(owner));
            }
            m.ips = ips;
        }
        // Allocates only on the step to authorised. An authorised member whose list is emptied
        // here stays without an address until its next request, when answerConfigRequest()
        // allocates from the pools.
        if (m.authorized && !wasAuthorized && m.ips.empty() && !n.settings.ipPools.empty()) {
            allocateIfNeeded(n, m);
            if (m.ips.empty()) refuse(409, "no free address left in the network's ipPools");
        }
        SqliteDatabase::Transaction t(store_->database());
        // The member row goes first, as a new member's addresses need it to refer to.
        store_->saveMember(m);
        store_->setMemberIps(nwid, address, m.ips);
        store_->bumpRevision(nwid);
        checkConfigSizes(nwid);
        MemberInfo stored;
        store_->loadMember(nwid, address, stored);
        t.commit();
        // Standing and bridges change every member's view; addresses only
        // the member's own.
        if (m.authorized != wasAuthorized || m.activeBridge != wasBridge) queueRefreshAll(nwid);
        else queueRefresh(nwid, address);
        return stored;
    });
}

// Deleting a member is not a ban. If it asks again it is treated as a new asker: refused on a
// private network until authorised, served on a public one.
void NetworkController::deleteMember(uint64_t nwid, uint64_t address) {
    guarded([&] {
        loadNetwork(nwid);
        MemberInfo m;
        if (!store_->loadMember(nwid, address, m)) refuse(404, "member not found");
        SqliteDatabase::Transaction t(store_->database());
        store_->deleteMember(nwid, address);
        store_->bumpRevision(nwid);
        t.commit();
        // The deleted member is no longer in the store, so queueRefreshAll() would miss it.
        queueRefresh(nwid, address);
        queueRefreshAll(nwid);
    });
}

}  // namespace kv
