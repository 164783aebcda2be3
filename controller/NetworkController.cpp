/*
 * Answers members' configuration requests from memory and keeps that memory in step with the
 * database. The constructor loads the networks and then hands the store to the writer's thread;
 * after that, requests only queue notes, while user changes go through commit(), which applies
 * them to memory once the database took them. lock_ guards networks_ and refreshes_, and the
 * private helpers allocate(), queueRefreshAll(), stateOf() and revocationText() expect it to be
 * held already. Members to be told of a change collect in refreshes_ until takeRefreshes() removes
 * them.
 */
#include "controller/NetworkController.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

#include "controller/AddressPool.hpp"
#include "controller/MemberConfig.hpp"
#include "core/Address.hpp"
#include "engine/NetworkOpcodes.hpp"
#include "wire/MemberRevocations.hpp"
#include "wire/NetworkConfig.hpp"

namespace kv {

namespace {

constexpr int ANSWER_INTERNAL_FAILURE = 3;  // no reply at all

}  // namespace

NetworkController::NetworkController(const Identity& self, const std::string& databasePath, Clock clock,
                                     RandomSource* random)
    : self_(self), clock_(std::move(clock)), random_(random ? *random : RandomSource::kernel()) {
    std::unique_ptr<ControllerStore> store(new ControllerStore(databasePath));
    const uint64_t now = clock_();
    // Keeps the unsigned subtraction from wrapping: at 1000000 ms the cut is 700000, at 200000 ms
    // it is 0.
    const uint64_t keptSince = now > CONTROLLER_REVOCATION_KEEP_MS ? now - CONTROLLER_REVOCATION_KEEP_MS : 0;
    for (const NetworkInfo& n : store->listNetworks()) {
        NetworkState& s = networks_[n.nwid];
        s.info = n;
        s.info.memberCount = s.info.authorizedCount = 0;
        for (const MemberInfo& m : store->listMembers(n.nwid)) s.add(m);
        for (const ControllerStore::Revocation& r : store->listRevocations(n.nwid, keptSince))
            s.revocations[r.address] = {r.threshold, r.revokedAt};
        // Only marked here; the list is signed when the first request needs it.
        s.revocationTextStale = !s.revocations.empty();
    }
    {
        SqlDatabase::Transaction t(store->database());
        store->deleteRevocationsBefore(keptSince);
        t.commit();
    }
    // Up to here the store is used directly. Once moved it belongs to the writer's thread, so
    // loading and clean-up have to come first.
    writer_.reset(new ControllerWriter(std::move(store)));
}

NetworkController::~NetworkController() = default;

unsigned NetworkController::maxConfigText() { return CONFIG_REPLY_MAX_TEXT_LENGTH; }

// Only picks an address and marks nothing as taken. The caller must record it before letting go of
// lock_, or the next call would pick the same one. The result tests false when no address is free.
InetAddress NetworkController::allocate(const NetworkState& state) const {
    std::vector<AddressPool> pools;
    for (const std::string& p : state.info.settings.ipPools) pools.push_back(AddressPool::parse(p));
    return AddressPool::lowestFree(pools, state.takenV4);
}

// The top bit keeps this key apart from the one noteSeen() uses for the same member; with equal
// keys the later note would replace the other and one of the two would be lost.
void NetworkController::noteRevocation(uint64_t nwid, uint64_t member, uint64_t threshold, uint64_t revokedAt) {
    // Its own key space: member addresses have 40 bits.
    writer_->note({nwid, member | (uint64_t(1) << 63)}, [=](ControllerStore& store) {
        store.saveRevocation(nwid, member, threshold, revokedAt);
    });
}

// The note holds a full copy of the member, so a newer one can replace it before it is written
// without losing anything.
void NetworkController::noteSeen(const MemberInfo& m) {
    writer_->note({m.nwid, m.address}, [m](ControllerStore& store) {
        store.saveSeen(m);
        store.setMemberIps(m.nwid, m.address, m.ips, true);
    });
}

// Drops expired and surplus entries first, then signs again only if the list changed since the
// last call. The reference points into state, so the text must be copied before lock_ is released.
const std::string& NetworkController::revocationText(NetworkState& state, uint64_t now) {
    // A revoked member's last certificate agrees with nobody's once the
    // members' own certificates are a window and a renewal newer; the entry
    // is kept well past that and then dropped.
    for (auto it = state.revocations.begin(); it != state.revocations.end();) {
        // An entry aged exactly 300000 ms still stays; one millisecond more drops it.
        if (now - it->second.second > CONTROLLER_REVOCATION_KEEP_MS) {
            it = state.revocations.erase(it);
            state.revocationTextStale = true;
        } else {
            ++it;
        }
    }
    // Past the room kept for it the oldest revocations are left out.
    constexpr size_t MAX_ENTRIES = (CONTROLLER_REVOCATION_TEXT_BUDGET - 220) / 24;
    // (2000 - 220) / 24 gives 74 whole entries, so a 75th pushes out the one revoked longest ago.
    while (state.revocations.size() > MAX_ENTRIES) {
        auto oldest = state.revocations.begin();
        for (auto it = state.revocations.begin(); it != state.revocations.end(); ++it)
            if (it->second.second < oldest->second.second) oldest = it;
        state.revocations.erase(oldest);
        state.revocationTextStale = true;
    }
    if (state.revocationTextStale) {
        state.revocationTextStale = false;
        state.revocationText.clear();
        // With no entries left the text stays empty, and build() then leaves the key out.
        if (!state.revocations.empty()) {
            std::vector<MemberRevocations::Entry> entries;
            for (const auto& r : state.revocations) entries.emplace_back(r.first, r.second.first);
            MemberRevocations list(state.info.nwid, std::move(entries));
            list.sign(self_);
            state.revocationText = list.toString();
        }
    }
    return state.revocationText;
}

int NetworkController::answerConfigRequest(const InetAddress& from, const Identity& self, const Identity& requester,
                                           uint64_t nwid, const Dictionary&, Dictionary& out) {
    // The top 40 bits of the id name the controller: 0x1122334455000001 >> 24 is 0x1122334455.
    if ((nwid >> 24) != self.address().toInt() || self.address() != self_.address())
        return LOCAL_CONTROLLER_NOT_FOUND;
    const uint64_t now = clock_();
    const uint64_t who = requester.address().toInt();
    MemberInfo m;
    NetworkInfo n;
    std::vector<uint64_t> bridges;
    std::string revocations;
    {
        Mutex::Lock l(lock_);
        auto found = networks_.find(nwid);
        if (found == networks_.end()) return LOCAL_CONTROLLER_NOT_FOUND;
        NetworkState& state = found->second;
        auto known = state.members.find(who);
        // Authorisation decides only on a private network; a public one admits known and unknown
        // members alike.
        const bool admitted = known != state.members.end() ? (known->second.authorized || !state.info.settings.isPrivate)
                                                           : !state.info.settings.isPrivate;
        // A new asker is recorded while there is room; past the bound it is
        // refused (private) or served without a record (public).
        const bool record =
            known != state.members.end() || state.unauthorized < CONTROLLER_MAX_UNAUTHORIZED_MEMBERS;
        if (known != state.members.end()) {
            m = known->second;
        } else {
            m.nwid = nwid;
            m.address = who;
        }
        const std::string physical = from ? from.toString() : std::string();
        // A member authorised ahead of its first request has no first time yet.
        const bool firstRequest = m.firstSeen == 0;
        if (firstRequest) m.firstSeen = now;
        // Compared with the old values, before they are overwritten below. A request 10 s after
        // the last recorded one, from the same place, writes nothing; one from a new place is
        // written at once.
        bool dirty = firstRequest || physical != m.lastPhysical || now - m.lastSeen >= CONTROLLER_SEEN_WRITE_INTERVAL_MS;
        if (record) {
            // Choosing the address and storing it happen in one hold of lock_, so two requests
            // cannot be given the same one.
            if (admitted && m.ips.empty() && !state.info.settings.ipPools.empty()) {
                const InetAddress a = allocate(state);
                if (a) {
                    m.ips.push_back(a);
                    dirty = true;
                }
            }
            if (dirty) {
                m.lastSeen = now;
                m.lastPhysical = physical;
                state.put(m);
                noteSeen(m);
            }
        }
        // Comes after the recording, so that a refused asker still shows up for the user.
        if (!admitted) return LOCAL_CONTROLLER_ACCESS_DENIED;
        n = state.info;
        bridges.assign(state.bridges.begin(), state.bridges.end());
        // Needs lock_, since it may drop entries and replace the cached text; the assignment makes
        // the copy that is used after the lock ends.
        if (n.settings.isPrivate) revocations = revocationText(state, now);
    }
    // Signing and building need no lock: they read only the copies.
    const CertificateOfMembership com =
        n.settings.isPrivate ? MemberConfig::certificate(self_, nwid, who, now) : CertificateOfMembership();
    out = MemberConfig::build(n, m, bridges, now, com, revocations);
    // Changes are checked against this bound; this only catches what slipped
    // past (a database written by hand).
    if (out.toString().size() > maxConfigText()) return ANSWER_INTERNAL_FAILURE;
    return LOCAL_CONTROLLER_OK;
}

void NetworkController::queueRefreshAll(const NetworkState& state) {
    for (const auto& m : state.members) queueRefresh(state.info.nwid, m.first);
}

void NetworkController::refreshEveryone() {
    Mutex::Lock l(lock_);
    for (const auto& n : networks_) queueRefreshAll(n.second);
}

void NetworkController::refreshUnheardSince(uint64_t since) {
    Mutex::Lock l(lock_);
    for (const auto& n : networks_)
        for (const auto& m : n.second.members)
            if (m.second.lastSeen < since) queueRefresh(n.first, m.first);
}

// Pairs leave the queue here, so the caller has to act on them. The set is sorted by member
// address: with five pairs queued and max 3, the three lowest go out and two wait for the next
// call.
std::vector<std::pair<uint64_t, uint64_t>> NetworkController::takeRefreshes(size_t max) {
    Mutex::Lock l(lock_);
    auto end = refreshes_.begin();
    for (size_t n = 0; n < max && end != refreshes_.end(); ++n) ++end;
    std::vector<std::pair<uint64_t, uint64_t>> out(refreshes_.begin(), end);
    refreshes_.erase(refreshes_.begin(), end);
    return out;
}

std::string NetworkController::lastPhysicalOf(uint64_t nwid, uint64_t member) {
    Mutex::Lock l(lock_);
    const auto n = networks_.find(nwid);
    if (n == networks_.end()) return std::string();
    const auto m = n->second.members.find(member);
    return m == n->second.members.end() ? std::string() : m->second.lastPhysical;
}

NetworkState& NetworkController::stateOf(uint64_t nwid) {
    auto it = networks_.find(nwid);
    // A loaded network whose id starts with another node's address is refused like an unknown one.
    if ((nwid >> 24) != address() || it == networks_.end()) throw ControllerError(404, "network not found");
    return it->second;
}

// Must be called without lock_: apply takes it on the writer's thread while this call waits, so
// holding it would block both until the wait runs out. Callers hold changeLock_ instead, which
// keeps other changes out from the check to the commit.
void NetworkController::commit(ControllerWriter::Write write, std::function<void()> apply) {
    // apply outlives this call when the commit is late: it owns its values.
    const std::string error = writer_->change(std::move(write), [this, apply = std::move(apply)] {
        Mutex::Lock l(lock_);
        try {
            apply();
        } catch (const std::exception& e) {
            // Only a change that committed after its caller gave up waiting
            // can find its network gone; the file is right, memory follows
            // at the next start.
            std::fprintf(stderr, "WARNING: controller change committed but not applied in memory: %s\n", e.what());
            std::fflush(stderr);
        }
    });
    // A wait that ran out also ends here, although the write may still commit and be applied
    // later.
    if (!error.empty()) throw ControllerError(503, "controller database unavailable: " + error);
}

}  // namespace kv
