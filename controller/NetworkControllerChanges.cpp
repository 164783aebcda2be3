// The user's operations on networks and members: checked against memory,
// committed by the writer, then applied to memory.
#include <algorithm>
#include <cstdio>
#include <set>

#include "controller/AddressPool.hpp"
#include "controller/MemberConfig.hpp"
#include "controller/NetworkController.hpp"
#include "core/Address.hpp"
#include "wire/NetworkConfig.hpp"

namespace kv {

namespace {

// Random draws before createNetwork() gives up with 409; it bounds the time spent under lock_ when
// many ids are in use.
constexpr unsigned NETWORK_ID_TRIES = 64;
constexpr uint64_t SIZE_CHECK_MEMBER = 0xfffffffffeULL;  // widest address text; never a real member

[[noreturn]] void refuse(unsigned status, const std::string& message) { throw ControllerError(status, message); }

// Ten digits, zero-padded, the full width of a 40-bit member address: 0xab becomes "00000000ab".
std::string hex10(uint64_t a) {
    char b[24];
    std::snprintf(b, sizeof(b), "%.10llx", static_cast<unsigned long long>(a));
    return b;
}

std::string hex16(uint64_t a) {
    char b[24];
    std::snprintf(b, sizeof(b), "%.16llx", static_cast<unsigned long long>(a));
    return b;
}

// The address limit members enforce covers the per-member IPv6 one too.
unsigned maxMemberIps(const NetworkSettings& s) {
    // The per-member IPv6 address is added in build() and is not part of a member's ips, so one
    // place is kept free for it here.
    return NETCONF_MAX_ASSIGNED_ADDRESSES - (s.v6PerMember ? 1 : 0);
}

}  // namespace

// Checks the settings on their own, without looking at any network, and stops at the first fault.
// Whether the result fits into a configuration is left to checkConfigSize(), which needs the
// members too.
void NetworkController::validate(const NetworkSettings& s) const {
    if (s.name.size() > NETCONF_MAX_SHORT_NAME) refuse(400, "name longer than 255 characters");
    const char* nameFault = AddressText::textFault(s.name);
    if (nameFault) refuse(400, std::string("name ") + nameFault);
    if (s.multicastLimit < 1) refuse(400, "multicastLimit out of range");
    if (s.etherTypes.size() > CONTROLLER_MAX_ETHERTYPES) refuse(400, "too many etherTypes");
    // 0 has to be refused because build() writes "0" to mean every EtherType; listed among others
    // it would open the network to all of them.
    for (unsigned t : s.etherTypes)
        if (t < 1 || t > 0xffff) refuse(400, "etherType out of range: " + std::to_string(t));
    if (s.ipPools.size() > CONTROLLER_MAX_POOLS) refuse(400, "too many ipPools");
    std::vector<AddressPool> pools;
    // All pools are parsed before the comparison, because checkDisjoint() looks at them together.
    for (const std::string& p : s.ipPools) pools.push_back(AddressPool::parse(p));
    AddressPool::checkDisjoint(pools);
    if (s.routes.size() > NETCONF_MAX_ROUTES) refuse(400, "too many routes");
    // Parsed only for the check; the settings keep the text as the user gave it.
    for (const std::string& r : s.routes) (void)AddressText::parseRoute(r);
    if (s.relays.size() > CONTROLLER_MAX_RELAYS) refuse(400, "too many relays");
    for (const std::string& r : s.relays) (void)AddressText::parseRelay(r);
}

// Builds the configurations that could be largest and measures their text, instead of building one
// per member. n holds the settings as they would be after the change, while state still holds the
// members as they are now. Needs lock_, and throws 409 before anything was changed.
void NetworkController::checkConfigSize(const NetworkState& state, const NetworkInfo& n, size_t bridgeCount,
                                        uint64_t changed, const std::vector<InetAddress>* ips) {
    const uint64_t now = clock_();
    // Every signed certificate of ours has the same text length, so one
    // stands in for each member's, and every bridge the same width.
    const CertificateOfMembership com =
        n.settings.isPrivate ? MemberConfig::certificate(self_, n.nwid, SIZE_CHECK_MEMBER, now) : CertificateOfMembership();
    // Ten digits and a comma for each bridge, so three bridges take 32 characters whatever their
    // real addresses are.
    const std::vector<uint64_t> bridges(bridgeCount, SIZE_CHECK_MEMBER);
    // build() is called below without revocations, so their room is added as a fixed amount. A
    // network that has none today must still be able to send a full list later.
    const size_t reserved = n.settings.isPrivate ? CONTROLLER_REVOCATION_TEXT_BUDGET : 0;
    // The configurations that can be largest: the member with the most
    // address text (other than the changed one), the changed one as it
    // would be, and a member that has not asked yet (one pool address).
    struct Candidate {
        // Used to name the member in a refusal, with 0 for one that has not asked yet; the text
        // that is measured uses SIZE_CHECK_MEMBER.
        uint64_t address;
        std::vector<InetAddress> ips;
    };
    std::vector<Candidate> candidates;
    // Walked from the longest address text down, stopping at the first member that is not the
    // changed one. The changed member is skipped because its stored addresses are about to be
    // replaced; the new ones are added below.
    for (auto it = state.ipTextLengths.rbegin(); it != state.ipTextLengths.rend(); ++it) {
        if (it->second == changed) continue;
        candidates.push_back({it->second, state.members.at(it->second).ips});
        break;
    }
    if (ips) candidates.push_back({changed, *ips});
    Candidate fresh{0, {}};
    // The widest IPv4 text, three digits in each of the four parts, so whichever pool address a
    // new member gets fits as well.
    if (!n.settings.ipPools.empty()) fresh.ips.push_back(AddressText::v4FromInt(0xffffffffu, 32));
    candidates.push_back(fresh);
    for (const Candidate& c : candidates) {
        // Also matters when only settings change: switching v6PerMember on lowers the limit by
        // one, which a member holding the full number no longer meets.
        if (c.ips.size() > maxMemberIps(n.settings))
            refuse(409, "member " + hex10(c.address) + " would have more than 16 addresses");
        MemberInfo m;
        m.nwid = n.nwid;
        m.address = SIZE_CHECK_MEMBER;
        m.ips = c.ips;
        const size_t length = MemberConfig::build(n, m, bridges, now, com).toString().size() + reserved;
        if (length > maxConfigText())
            refuse(409, "the change would make the configuration of " +
                            (c.address == 0 ? std::string("a new member") : "member " + hex10(c.address)) +
                            " too large to send (" + std::to_string(length) + " bytes with room for revocations, at most " +
                            std::to_string(maxConfigText()) + ")");
    }
}

std::vector<NetworkInfo> NetworkController::listNetworks() {
    Mutex::Lock l(lock_);
    std::vector<NetworkInfo> out;
    // Networks loaded under another node's address are left out, matching stateOf(), which does
    // not find them either.
    for (const auto& n : networks_)
        if ((n.first >> 24) == address()) out.push_back(n.second.info);
    return out;
}

NetworkInfo NetworkController::network(uint64_t nwid) {
    Mutex::Lock l(lock_);
    return stateOf(nwid).info;
}

// Shows the order the changes here follow: changeLock_ first, then lock_ for the checks only, then
// commit() with lock_ released. Taking the two locks the other way round in one place could
// deadlock.
NetworkInfo NetworkController::createNetwork(const NetworkSettings& settings) {
    Mutex::Lock c(changeLock_);
    NetworkInfo n;
    {
        Mutex::Lock l(lock_);
        validate(settings);
        // An id of 0 means none found yet, so the loop ends at the first unused draw.
        for (unsigned i = 0; i < NETWORK_ID_TRIES && !n.nwid; ++i) {
            uint32_t r;
            random_.fill(&r, sizeof(r));
            // The constant is also the 24-bit mask: address 0x1122334455 with r = 0xabcdef01 gives
            // 0x1122334455cdef01.
            const uint64_t nwid = (address() << 24) | (r & CONTROLLER_MAX_NETWORKS);
            // The id is not entered in networks_ until the commit; changeLock_ keeps another
            // creation from drawing the same one while this call waits.
            if (!networks_.count(nwid)) n.nwid = nwid;
        }
        if (!n.nwid) refuse(409, "no free network id found");
        n.settings = settings;
        n.revision = 1;
        n.created = clock_();
        NetworkState empty;
        empty.info = n;
        // There are no members yet, so only the configuration of a new member is measured.
        checkConfigSize(empty, n, 0, 0, nullptr);
    }
    commit([n](ControllerStore& store) { store.insertNetwork(n); },
           [this, n] { networks_[n.nwid].info = n; });
    return n;
}

NetworkInfo NetworkController::updateNetwork(uint64_t nwid, const NetworkSettings& settings) {
    Mutex::Lock c(changeLock_);
    {
        Mutex::Lock l(lock_);
        NetworkState& state = stateOf(nwid);
        validate(settings);
        NetworkInfo n = state.info;
        n.settings = settings;
        // Measures existing members under the new settings, so a longer route list can be refused
        // because of one member with many addresses.
        checkConfigSize(state, n, state.bridges.size(), 0, nullptr);
    }
    commit(
        [nwid, settings](ControllerStore& store) {
            // Settings and revision go in one transaction, so the file cannot hold new settings
            // under the old revision.
            store.updateNetwork(nwid, settings);
            store.bumpRevision(nwid);
        },
        [this, nwid, settings] {
            // Looked up again rather than captured, because lock_ was released in between; at()
            // throws if the network is gone, and commit() catches that.
            NetworkState& state = networks_.at(nwid);
            state.info.settings = settings;
            ++state.info.revision;
            queueRefreshAll(state);
        });
    return network(nwid);
}

void NetworkController::deleteNetwork(uint64_t nwid) {
    Mutex::Lock c(changeLock_);
    {
        Mutex::Lock l(lock_);
        // Called only for its 404 when the network does not exist.
        stateOf(nwid);
    }
    commit([nwid](ControllerStore& store) { store.deleteNetwork(nwid); },
           [this, nwid] {
               // Has to come before the erase, since it reads the member list. The queued pairs
               // outlive the network, and a member that asks again is then told that it was not
               // found.
               queueRefreshAll(networks_.at(nwid));
               networks_.erase(nwid);
           });
}

std::vector<MemberInfo> NetworkController::members(uint64_t nwid) {
    Mutex::Lock l(lock_);
    std::vector<MemberInfo> out;
    for (const auto& m : stateOf(nwid).members) out.push_back(m.second);
    return out;
}

MemberInfo NetworkController::member(uint64_t nwid, uint64_t address) {
    Mutex::Lock l(lock_);
    const NetworkState& state = stateOf(nwid);
    auto it = state.members.find(address);
    if (it == state.members.end()) refuse(404, "member not found");
    return it->second;
}

// Works on a copy of the member: checks the change, reserves its addresses in memory, commits, and
// then puts the record into the state. The reservation is needed because requests are still
// answered while the commit waits and could hand out the same addresses.
MemberInfo NetworkController::changeMember(uint64_t nwid, uint64_t address, const MemberChange& change) {
    Mutex::Lock c(changeLock_);
    MemberInfo m;
    bool wasAuthorized = false, wasBridge = false;
    std::vector<std::string> reserved;  // addresses held for m until the commit
    {
        Mutex::Lock l(lock_);
        NetworkState& state = stateOf(nwid);
        if (address > 0xffffffffffULL || Address(address).isReserved()) refuse(400, "not a member address");
        std::set<std::string> texts;
        // Compared in the text form that is also the key of ipOwners, so two entries that would
        // claim the same key are caught here.
        for (const InetAddress& a : change.ips)
            if (!texts.insert(a.toIpString()).second) refuse(400, "address listed twice: " + a.toIpString());
        auto found = state.members.find(address);
        if (found != state.members.end()) {
            m = found->second;
        } else if (!change.allowNew) {
            refuse(404, "member " + hex10(address) + " has never asked to join network " + hex16(nwid) +
                            "; check the address, or say that it is a member not seen yet (notSeenYet)");
        } else {
            m.nwid = nwid;
            m.address = address;
        }
        wasAuthorized = m.authorized;
        wasBridge = m.activeBridge;
        // A field the change does not mention keeps its stored value.
        if (change.hasAuthorized) m.authorized = change.authorized;
        if (change.hasActiveBridge) m.activeBridge = change.activeBridge;
        if (change.hasIps) {
            if (change.ips.size() > maxMemberIps(state.info.settings)) refuse(400, "more than 16 addresses for one member");
            for (const InetAddress& a : change.ips) {
                // An address the member already owns passes, so the full list can be sent again
                // with one address added.
                auto owner = state.ipOwners.find(a.toIpString());
                if (owner != state.ipOwners.end() && owner->second != address)
                    refuse(409, "address " + a.toIpString() + " already assigned to member " + hex10(owner->second));
            }
            // The list replaces the old one as a whole; an empty list takes all addresses away.
            m.ips = change.ips;
            std::sort(m.ips.begin(), m.ips.end());
        }
        // Only the step from unauthorised to authorised hands out an address here. An authorised
        // member whose list was just emptied gets one at its next request, in
        // answerConfigRequest().
        if (m.authorized && !wasAuthorized && m.ips.empty() && !state.info.settings.ipPools.empty()) {
            const InetAddress a = allocate(state);
            if (!a) refuse(409, "no free address left in the network's ipPools");
            m.ips.push_back(a);
        }
        // A member counts as a bridge only while it is authorised too. With two bridges listed,
        // authorising a member marked as one gives 2 + 1 - 0 = 3, and taking its authorisation
        // away again gives 3 + 0 - 1 = 2.
        const bool isBridge = m.authorized && m.activeBridge, wasListed = wasAuthorized && wasBridge;
        const size_t bridgeCount = state.bridges.size() + (isBridge && !wasListed) - (wasListed && !isBridge);
        checkConfigSize(state, state.info, bridgeCount, address, &m.ips);
        // Requests answered meanwhile must not hand these addresses out.
        for (const InetAddress& a : m.ips) {
            const std::string t = a.toIpString();
            // Only addresses that had no owner go into reserved, so undoing a failed change leaves
            // alone those the member held before.
            if (state.ipOwners.emplace(t, address).second) {
                reserved.push_back(t);
                if (a.isV4()) state.takenV4.insert(AddressText::v4ToInt(a));
            }
        }
    }
    try {
        commit(
            [m](ControllerStore& store) {
                // Standing, addresses and revision share one transaction, so the file takes all
                // three or none.
                store.saveStanding(m);
                store.setMemberIps(m.nwid, m.address, m.ips);
                store.bumpRevision(m.nwid);
            },
            [this, m, wasAuthorized, wasBridge] {
                NetworkState& state = networks_.at(m.nwid);
                // Seen fields may have moved on since the check.
                MemberInfo current = m;
                auto it = state.members.find(m.address);
                if (it != state.members.end()) {
                    current.firstSeen = it->second.firstSeen;
                    current.lastSeen = it->second.lastSeen;
                    current.lastPhysical = it->second.lastPhysical;
                }
                state.put(current);
                ++state.info.revision;
                if (wasAuthorized && !m.authorized) revoke(state, m.address);
                // An authorisation or an address is the member's own
                // business; a revocation and a bridge concern everyone.
                if ((wasAuthorized && !m.authorized) || (wasBridge != m.activeBridge && (m.authorized || wasAuthorized)))
                    queueRefreshAll(state);
                else
                    queueRefresh(m.nwid, m.address);
            });
    } catch (...) {
        Mutex::Lock l(lock_);
        auto it = networks_.find(nwid);
        if (it != networks_.end()) {
            for (const std::string& t : reserved) {
                auto owner = it->second.ipOwners.find(t);
                if (owner == it->second.ipOwners.end() || owner->second != address) continue;
                const InetAddress a = InetAddress::fromIpString(t, 0);
                it->second.ipOwners.erase(owner);
                if (a.isV4()) it->second.takenV4.erase(AddressText::v4ToInt(a));
            }
        }
        throw;
    }
    // Read back from memory, so the caller also gets the seen fields as they are now.
    return member(nwid, address);
}

// Runs inside apply, on the writer's thread and under lock_. The entry is therefore saved as a
// note, which nobody waits for; a change would make that thread wait for itself.
void NetworkController::revoke(NetworkState& state, uint64_t member) {
    // Taken under the lock, after memory says the member is out: every
    // certificate it got was issued before this time, none after.
    const uint64_t now = clock_();
    // The threshold is one past now, so a certificate stamped in this very millisecond is covered:
    // at 5000 the entry is {5001, 5000}. A member revoked again gets a fresh entry, and its
    // keeping time starts over.
    state.revocations[member] = {now + 1, now};
    state.revocationTextStale = true;
    noteRevocation(state.info.nwid, member, now + 1, now);
}

void NetworkController::deleteMember(uint64_t nwid, uint64_t address) {
    Mutex::Lock c(changeLock_);
    bool wasAuthorized;
    {
        Mutex::Lock l(lock_);
        const NetworkState& state = stateOf(nwid);
        auto it = state.members.find(address);
        if (it == state.members.end()) refuse(404, "member not found");
        // Read before the commit because the record is gone afterwards; changeLock_ keeps other
        // changes from altering it meanwhile.
        wasAuthorized = it->second.authorized;
    }
    commit(
        [nwid, address](ControllerStore& store) {
            store.deleteMember(nwid, address);
            store.bumpRevision(nwid);
        },
        [this, nwid, address, wasAuthorized] {
            NetworkState& state = networks_.at(nwid);
            state.remove(address);
            ++state.info.revision;
            // The member is no longer in the state, so queueRefreshAll() below would miss it and
            // it has to be queued by itself.
            queueRefresh(nwid, address);
            // Without authorisation there is nothing to revoke, and the other members need not be
            // told.
            if (wasAuthorized) {
                revoke(state, address);
                queueRefreshAll(state);
            }
        });
}

}  // namespace kv
