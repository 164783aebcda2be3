/*
 * Logs what changed in the engine between one snapshot and the next, using the previous snapshot
 * kept in the members. started() belongs before any poll: it fills that baseline, without which
 * the first pass would report a World change from zero. A later pass asks the backend for status,
 * networks and peers in that order, logs the differences and keeps the new values for the next
 * pass. The helpers outside the class turn addresses, roots and status codes into the wording of
 * the lines.
 */
#include "host/ServiceStateLog.hpp"

#include <cinttypes>
#include <cstdio>

#include "core/InetAddress.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/World.hpp"
#include "host/Log.hpp"
#include "host/RecordText.hpp"

namespace kv {

namespace {

// Our tuning: snapshots once a second; the hint about the World after a
// minute without any root answering, once per run.
constexpr uint64_t STATE_POLL_INTERVAL_MS = 1000;
constexpr uint64_t STATE_OFFLINE_HINT_AFTER_MS = 60000;

// Lists at most four addresses even when pathCount is larger, and gives "-" for a peer without
// paths, so the log line has no empty field.
std::string pathsOf(const PeerRecord& p) {
    std::string out;
    for (uint32_t i = 0; i < p.pathCount && i < 4; ++i) {
        if (!out.empty()) out += ",";
        out += InetAddress(p.paths[i].address).toString();
    }
    return out.empty() ? "-" : out;
}

}  // namespace

std::vector<RootText> worldRoots(NodeEngine& engine) {
    std::vector<RootText> out;
    // A local value rather than a reference, so the roots stay in place while the loops below walk
    // them.
    const World world = engine.context().peerDirectory->currentWorld();
    for (const Root& r : world.roots()) {
        std::string endpoints;
        for (const InetAddress& ep : r.stableEndpoints) {
            if (!endpoints.empty()) endpoints += ",";
            endpoints += ep.toString();
        }
        // A root without stable endpoints still gets its entry, with "-" as the text.
        out.push_back(RootText{r.identity.address().toInt(), endpoints.empty() ? std::string("-") : endpoints});
    }
    return out;
}

std::string networkStatusReason(int status, uint64_t nwid, int portError) {
    char text[192];
    switch (status) {
        case 0:
            // The controller's address is the upper 40 bits of the network ID: 0x1122334455667788
            // >> 24 leaves 0x1122334455, the ten digits printed.
            std::snprintf(text, sizeof(text), "waiting for controller %.10" PRIx64 " to send a configuration",
                          nwid >> 24);
            break;
        case 1: std::snprintf(text, sizeof(text), "configured"); break;
        case 2: std::snprintf(text, sizeof(text), "the controller refused this node"); break;
        case 3: std::snprintf(text, sizeof(text), "the controller does not know this network"); break;
        case 4:
            std::snprintf(text, sizeof(text), "the local virtual port could not be set up (port error %d)",
                          portError);
            break;
        case 5: std::snprintf(text, sizeof(text), "the controller needs a newer version of this node"); break;
        default: std::snprintf(text, sizeof(text), "status %d", status); break;
    }
    return text;
}

void ServiceStateLog::started(uint64_t nowMs) {
    startedMs_ = nowMs;
    // Counts as a poll, so the first snapshot through poll() comes a full interval after the
    // start.
    lastPollMs_ = nowMs;
    StatusRecord s{};
    backend_.queryStatus(&s);
    worldId_ = s.worldId;
    Log::write(LOG_LEVEL_INFO, "node %.10" PRIx64 " serving on UDP port %u (control API on 127.0.0.1/%u), home %s",
               s.address, port_, port_, homePath_.c_str());
    Log::write(LOG_LEVEL_INFO, "World %.16" PRIx64 " of timestamp %" PRIu64, s.worldId, s.worldTimestamp);
    logRoots();
    // Set directly, not through pollStatus, so starting offline writes no OFFLINE warning; only a
    // later change or the one-minute hint does.
    online_ = s.online != 0;
    everOnline_ = online_;
    pollNetworks();
    // Quiet: the peers already known are recorded as the baseline without a "met" line for each.
    // Networks, just above, are logged as joined even at the start.
    pollPeers(true);
}

// Also rebuilds rootsText_, which the OFFLINE warnings quote, so it has to run again whenever the
// World changes. An unset provider counts as no roots.
void ServiceStateLog::logRoots() {
    rootsText_.clear();
    const std::vector<RootText> roots = roots_ ? roots_() : std::vector<RootText>();
    for (const RootText& r : roots) {
        Log::write(LOG_LEVEL_INFO, "root %.10" PRIx64 " at %s", r.address, r.endpoints.c_str());
        if (!rootsText_.empty()) rootsText_ += ", ";
        rootsText_ += r.endpoints;
    }
    if (rootsText_.empty()) rootsText_ = "none";
}

void ServiceStateLog::poll(uint64_t nowMs) {
    // The subtraction is unsigned: a clock set back from 5000 to 4000 wraps to a huge difference
    // and takes a snapshot at once, instead of silencing the log until the clock catches up.
    if (nowMs - lastPollMs_ < STATE_POLL_INTERVAL_MS) return;
    pollNow(nowMs);
}

void ServiceStateLog::pollNow(uint64_t nowMs) {
    lastPollMs_ = nowMs;
    pollStatus(nowMs);
    pollNetworks();
    pollPeers(false);
}

void ServiceStateLog::pollStatus(uint64_t nowMs) {
    StatusRecord s{};
    backend_.queryStatus(&s);
    const bool online = s.online != 0;
    // Checked before the online state, so an OFFLINE warning in the same pass already names the
    // new World's roots.
    if (s.worldId != worldId_) {
        Log::write(LOG_LEVEL_INFO, "World changed from %.16" PRIx64 " to %.16" PRIx64 " (timestamp %" PRIu64 ")",
                   worldId_, s.worldId, s.worldTimestamp);
        worldId_ = s.worldId;
        logRoots();
    }
    if (online != online_) {
        if (online)
            Log::write(LOG_LEVEL_INFO, "ONLINE: a root answered");
        else
            Log::write(LOG_LEVEL_WARN, "OFFLINE: no root has answered recently (roots: %s)", rootsText_.c_str());
        online_ = online;
        everOnline_ = everOnline_ || online;
    }
    // Once a root has answered, everOnline_ stays true and rules this hint out for the rest of the
    // run. With a start at 5000 and no answer, it is due from 65000 on and then says 60 s.
    if (!online && !everOnline_ && !offlineHintGiven_ && nowMs - startedMs_ >= STATE_OFFLINE_HINT_AFTER_MS) {
        offlineHintGiven_ = true;
        Log::write(LOG_LEVEL_WARN,
                   "still OFFLINE after %" PRIu64 " s: no root of World %.16" PRIx64
                   " answered (roots: %s). Check that UDP to them is open, or, to use your own roots, put their "
                   "World file as \"world\" in %s and restart",
                   (nowMs - startedMs_) / 1000, worldId_, rootsText_.c_str(), homePath_.c_str());
    }
}

void ServiceStateLog::pollNetworks() {
    NetworkList* list = backend_.queryNetworks();
    // Without a list the old snapshot stays; treating it as empty would report every network as
    // left.
    if (!list) return;
    std::map<uint64_t, int> now;
    for (uint64_t i = 0; i < list->networkCount; ++i) {
        const NetworkRecord& n = list->networks[i];
        now[n.nwid] = n.status;
        const auto before = networkStatus_.find(n.nwid);
        const std::string reason = networkStatusReason(n.status, n.nwid, n.portError);
        if (before == networkStatus_.end()) {
            Log::write(LOG_LEVEL_INFO, "joined network %.16" PRIx64 ": %s (%s)", n.nwid, networkStatusText(n.status),
                       reason.c_str());
        } else if (before->second != n.status) {
            Log::write(LOG_LEVEL_INFO, "network %.16" PRIx64 ": %s -> %s (%s)", n.nwid, networkStatusText(before->second),
                       networkStatusText(n.status), reason.c_str());
        }
    }
    // The list can go here because the lines below need just the IDs and statuses copied into now.
    backend_.freeQueryResult(list);
    for (const auto& old : networkStatus_)
        if (!now.count(old.first)) Log::write(LOG_LEVEL_INFO, "left network %.16" PRIx64, old.first);
    networkStatus_.swap(now);
}

// Compares addresses only: a known peer whose paths or role change writes no line. When quiet, new
// peers are still stored, so the next pass does not announce them.
void ServiceStateLog::pollPeers(bool quietly) {
    PeerList* list = backend_.queryPeers();
    if (!list) return;
    std::set<uint64_t> now;
    for (uint64_t i = 0; i < list->peerCount; ++i) {
        const PeerRecord& p = list->peers[i];
        now.insert(p.address);
        if (!quietly && !peers_.count(p.address)) {
            const std::string paths = pathsOf(p);
            Log::write(LOG_LEVEL_INFO, "peer %.10" PRIx64 " (%s) met at %s", p.address, peerRoleText(p.role),
                       paths.c_str());
        }
    }
    backend_.freeQueryResult(list);
    for (uint64_t old : peers_)
        if (!now.count(old)) Log::write(LOG_LEVEL_INFO, "peer %.10" PRIx64 " lost", old);
    peers_.swap(now);
}

}  // namespace kv
