#ifndef KV_CONTROLLER_REFRESHPACER_HPP
#define KV_CONTROLLER_REFRESHPACER_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/InetAddress.hpp"

namespace kv {

class NetworkController;

// Our own choices: a change that concerns every member (a revocation, a
// standby taking over) tells at most this many members per batch, batches
// this far apart: 25,600 a second, so 50,000 members hear of a revocation
// within 2 s without one datagram per member leaving in one burst (and as
// many requests coming back at once).
constexpr size_t REFRESH_BATCH_SIZE = 256;
constexpr uint64_t REFRESH_BATCH_SPACING_MS = 10;
// After taking over from another process with this identity, every member
// is told this many times, these many ms after this node came online. The
// first refresh finds most members unknown (their identities are asked for)
// or reachable only through a root; the later ones go direct, once the
// HELLOs sent to where members last asked from have shown them this place.
//
// A member whose requests all came through a root has no address to send a
// HELLO to, and may hold a direct path to the dead process for minutes. A
// root introduces two nodes again only 30 s after it last did, so passes
// from TAKEOVER_LATE_PASS_FROM_MS on go through the roots once that spacing
// is over for sure: the root introduces the member to this place, and the
// next pass finds the direct path. They tell only the members not heard
// from since the takeover.
constexpr uint64_t TAKEOVER_PASS_TIMES_MS[] = {0, 2000, 5000, 10000, 32000, 37000};
constexpr uint64_t TAKEOVER_LATE_PASS_FROM_MS = 32000;
// Hints go with refreshes this long after the last takeover pass, so a
// large network still drained after it gets them too.
constexpr uint64_t TAKEOVER_HINT_WINDOW_MS = 30000;

// When the host sends the controller's refreshes. Main thread only.
class RefreshPacer {
public:
    struct Refresh {
        uint64_t member;
        uint64_t nwid;
        // Where the member last asked from, during a takeover (else nil):
        // see NodeEngine::sendConfigRefresh.
        InetAddress lastSeenAt;
    };

    explicit RefreshPacer(NetworkController& controller) : controller_(controller) {}

    // This node took the controller's place and is online at now.
    void tookOver(uint64_t now);
    // The refreshes to send at now: at most REFRESH_BATCH_SIZE, and none
    // when the last batch left less than REFRESH_BATCH_SPACING_MS ago.
    std::vector<Refresh> due(uint64_t now);
    // How long the host may wait before due() may have work again, for
    // the work known here (a change queues more and wakes the host itself).
    uint64_t waitFrom(uint64_t now) const;

private:
    NetworkController& controller_;
    uint64_t takeoverAt_ = 0;
    unsigned passesDone_ = 0;  // of TAKEOVER_PASS_TIMES_MS, since takeoverAt_
    bool tookOver_ = false;
    uint64_t lastBatch_ = 0;
    bool batchLeft_ = false;   // the last batch did not take everything
};

}  // namespace kv

#endif
