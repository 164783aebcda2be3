#ifndef KV_HOST_SERVICESTATELOG_HPP
#define KV_HOST_SERVICESTATELOG_HPP

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/ControlApi.hpp"

namespace kv {

class NodeEngine;

// Turns the engine's state into log lines a user can act on: the start-up
// facts, ONLINE and OFFLINE with the reason, networks joined, left and
// changing status, peers met and lost. It compares snapshots taken through
// the control API's backend, so the engine is only queried, never changed,
// and no line is written under an engine lock.
//
// Main thread only (the service's event loop).
// A root of the current World as the log names it.
struct RootText {
    uint64_t address;
    std::string endpoints;  // "a/port,b/port" or "-"
};
using RootsProvider = std::function<std::vector<RootText>()>;

// The roots of the engine's current World.
std::vector<RootText> worldRoots(NodeEngine& engine);

class ServiceStateLog {
public:
    ServiceStateLog(ControlApiBackend& backend, std::string homePath, unsigned port, RootsProvider roots)
        : backend_(backend), homePath_(std::move(homePath)), port_(port), roots_(std::move(roots)) {}

    // Logs identity, port, World and roots; the first snapshot.
    void started(uint64_t nowMs);
    // At most one snapshot per interval; cheap to call on every loop pass.
    void poll(uint64_t nowMs);
    // A snapshot now, after a change the loop would not otherwise wake for
    // (a join or leave asked through the control API).
    void pollNow(uint64_t nowMs);

private:
    void pollStatus(uint64_t nowMs);
    void pollNetworks();
    void pollPeers(bool quietly);
    void logRoots();

    ControlApiBackend& backend_;
    const std::string homePath_;
    const unsigned port_;
    const RootsProvider roots_;
    uint64_t startedMs_ = 0;
    uint64_t lastPollMs_ = 0;
    uint64_t worldId_ = 0;
    bool online_ = false;
    bool everOnline_ = false;
    bool offlineHintGiven_ = false;
    std::string rootsText_;
    std::map<uint64_t, int> networkStatus_;
    std::set<uint64_t> peers_;
};

// What a network's status means, for the log.
std::string networkStatusReason(int status, uint64_t nwid, int portError);

}  // namespace kv

#endif
