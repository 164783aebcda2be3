#include <algorithm>

#include "engine/MulticastHub.hpp"
#include "engine/NodeEngine.hpp"
#include "engine/PacketRouter.hpp"
#include "engine/PeerDirectory.hpp"
#include "engine/SurfaceTracker.hpp"
#include "vnet/Network.hpp"
#include "wire/NetworkConfig.hpp"

// The periodic work: ping pass, housekeeping and the router's timers.

namespace kv {

namespace {

constexpr uint64_t PING_PASS_INTERVAL_MS = 9500;
constexpr uint64_t HOUSEKEEPING_INTERVAL_MS = 120000;
constexpr uint64_t CONFIG_REFRESH_MS = 60000;
constexpr uint64_t CONFIG_REQUEST_SPACING_MS = 1000;
constexpr uint64_t MIN_DEADLINE_MS = 500;

// A peer with frame traffic this recent is kept alive.
constexpr uint64_t FRAME_ACTIVITY_WINDOW_MS = PATH_ALIVE_WINDOW - 1;

// Relays named by the configurations of the joined networks, gathered under
// the networks mutex; also notes the networks whose configuration is due.
struct ConfigSweep {
    // May hold duplicates when two networks name the same relay; the peer walk uses the first
    // match.
    std::vector<NetworkRelay> relays;
    std::vector<RefPtr<Network>> due;
};

void collectRelays(const NetworkConfig& config, std::vector<NetworkRelay>& out) {
    out.insert(out.end(), config.relays().begin(), config.relays().end());
}

}  // namespace

// backgroundTasksLock_ is held for the whole step, so concurrent calls run one after another. On
// failure nextDeadline is left untouched.
ResultCode NodeEngine::runBackgroundTasks(uint64_t now, uint64_t* nextDeadline) {
    Mutex::Lock l(backgroundTasksLock_);
    setNow(now);
    try {
        uint64_t untilPing;
        if (now - lastPingPass_ >= PING_PASS_INTERVAL_MS) {
            // Stamped before the pass runs, so a pass that throws waits a full interval before the
            // next try.
            lastPingPass_ = now;
            pingPass(now);
            untilPing = PING_PASS_INTERVAL_MS;
        } else {
            untilPing = PING_PASS_INTERVAL_MS - (now - lastPingPass_);
        }

        if (now - lastHousekeeping_ >= HOUSEKEEPING_INTERVAL_MS) {
            lastHousekeeping_ = now;
            ctx_.peerDirectory->expirePeers(now);
            ctx_.surfaceTracker->expire(now);
            ctx_.multicastHub->expire(now);
        }

        const uint64_t routerAnswer = ctx_.router->runTimers(now);
        // If the router asks for 200 ms and the next ping is due in 3000 ms, the smaller value,
        // 200, is raised to 500 and the deadline is now + 500.
        if (nextDeadline) *nextDeadline = now + std::max(MIN_DEADLINE_MS, std::min(routerAnswer, untilPing));
        return ResultCode::OK;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return ResultCode::FATAL_INTERNAL;
    }
}

void NodeEngine::noteUpstreamAnswer() {
    if (!online_.exchange(true, std::memory_order_relaxed)) reportEvent(EngineEvent::ONLINE);
}

uint64_t NodeEngine::queuedWorkDeadline() const { return ctx_.router->queuedWorkDeadline(); }

void NodeEngine::pingPass(uint64_t now) {
    ConfigSweep sweep;
    {
        Mutex::Lock l(networksLock_);
        for (const auto& entry : networks_) {
            const RefPtr<Network>& n = entry.second;
            const RefPtr<NetworkConfig> config = n->configOrNull();
            // A request just sent (by the join, say) is not sent again.
            const bool due = !config || now - n->lastConfigUpdate() >= CONFIG_REFRESH_MS;
            if (due && now - n->lastConfigRequest() >= CONFIG_REQUEST_SPACING_MS) sweep.due.push_back(n);
            if (config) collectRelays(*config, sweep.relays);
        }
    }
    for (const RefPtr<Network>& n : sweep.due) n->fetchConfiguration();

    const World world = ctx_.peerDirectory->world();
    const bool selfIsRoot = ctx_.peerDirectory->selfIsRoot();
    uint64_t lastUpstreamReceive = 0;
    // OP_NOPs go through the router, which takes the directory lock; they
    // are sent once the walk has let it go.
    std::vector<RefPtr<Peer>> needNop;

    auto upstream = [&](const RefPtr<Peer>& peer, const InetAddress& v4, const InetAddress& v6) {
        const bool haveV4 = peer->keepAlive(ctx_, now, AF_INET);
        if (!haveV4 && v4) peer->sendHello(ctx_, InetAddress(), v4, now, 0);
        if (!peer->keepAlive(ctx_, now, AF_INET6)) {
            if (v6)
                peer->sendHello(ctx_, InetAddress(), v6, now, 0);
            else if (!haveV4 && !v4)
                needNop.push_back(peer);
        }
        lastUpstreamReceive = std::max(lastUpstreamReceive, peer->lastReceiveTime());
    };

    ctx_.peerDirectory->eachPeer([&](const RefPtr<Peer>& peer) {
        const Address a = peer->address();
        for (const Root& root : world.roots()) {
            if (root.identity.address() != a) continue;
            InetAddress v4, v6;
            const size_t n = root.stableEndpoints.size();
            if (n) {
                const uint64_t r = nextRandom64() % n;
                for (size_t i = 0; i < n; ++i) {
                    const InetAddress& ep = root.stableEndpoints[(r + i) % n];
                    if (ep.isV4() && !v4) v4 = ep;
                    if (ep.isV6() && !v6) v6 = ep;
                }
            }
            upstream(peer, v4, v6);
            return;
        }
        if (selfIsRoot) return;
        for (const NetworkRelay& relay : sweep.relays) {
            if (relay.first != a) continue;
            InetAddress v4, v6;
            if (relay.second.isV4()) v4 = relay.second;
            if (relay.second.isV6()) v6 = relay.second;
            upstream(peer, v4, v6);
            return;
        }
        if (now - std::max(peer->lastUnicastFrame(), peer->lastMulticastFrame()) <= FRAME_ACTIVITY_WINDOW_MS)
            peer->keepAlive(ctx_, now, 0);
    });

    for (const RefPtr<Peer>& peer : needNop) {
        Packet nop(nextRandom64(), peer->address(), ctx_.identity.address(), OP_NOP);
        ctx_.router->sendPacket(nop, true, 0);
    }

    const bool online = selfIsRoot || now - lastUpstreamReceive < PATH_ALIVE_WINDOW;
    if (online != online_.exchange(online, std::memory_order_relaxed))
        reportEvent(online ? EngineEvent::ONLINE : EngineEvent::OFFLINE);
}

}  // namespace kv
