#ifndef KV_HOST_TERMINATIONREASON_HPP
#define KV_HOST_TERMINATIONREASON_HPP

namespace kv {

// Why a service's run() ended. RUNNING is the state before that and is never
// returned by run(). The values are fixed.
enum TerminationReason {
    RUNNING = 0,
    STOPPED = 1,            // the run flag was cleared (terminate)
    FATAL_ERROR = 2,        // unrecoverable; see fatalErrorMessage()
    ADDRESS_COLLISION = 3   // another node uses this node's address
};

}  // namespace kv

#endif
