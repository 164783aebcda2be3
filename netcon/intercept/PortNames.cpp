#include "netcon/intercept/PortNames.hpp"

#include <errno.h>

#include <atomic>
#include <cstring>

#include "netcon/client/kvnc_client.h"
#include "netcon/intercept/InterceptConfig.hpp"
#include "netcon/intercept/InterceptRpc.hpp"
#include "netcon/intercept/OwnDescriptors.hpp"
#include "netcon/intercept/RealCalls.hpp"
#include "netcon/intercept/Takeover.hpp"

namespace kvi {

namespace {

// A port answers a question about names from its own tables at once; one
// that does not answer within this is of a version that cannot, and is not
// asked again by this process.
constexpr int NAMES_TIMEOUT_MS = 1000;
std::atomic<bool> namesUnanswered{false};

}  // namespace

// An accepted connection is asked about on an RPC connection of its own:
// its listener's carries the descriptors of connections arriving meanwhile.
bool askNames(int32_t name, int rpc, NetconRpcAddress& local, NetconRpcAddress& peer) {
    if (namesUnanswered.load(std::memory_order_relaxed)) return false;
    const int own = rpc < 0 ? rpcOpen(interceptConfig().rpcPath) : -1;
    if (rpc < 0 && own < 0) return false;
    const int r = kvnc_rpc_names(rpc < 0 ? own : rpc, name, &local, &peer, NAMES_TIMEOUT_MS);
    const int e = errno;
    if (own >= 0) {
        unmarkOwn(own);
        real().close(own);
    }
    if (r < 0) {
        if (e == ETIMEDOUT) namesUnanswered.store(true, std::memory_order_relaxed);
        trace("the port did not name its socket %d: errno %d", name, e);
        return false;
    }
    return true;
}

NetconRpcAddress acceptedPeer(int32_t name) {
    NetconRpcAddress local, peer;
    if (!askNames(name, -1, local, peer)) std::memset(&peer, 0, sizeof(peer));
    return peer;
}

}  // namespace kvi
