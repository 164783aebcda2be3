#ifndef KV_ENGINE_LOCALCONTROLLER_HPP
#define KV_ENGINE_LOCALCONTROLLER_HPP

#include <cstdint>

#include "core/Dictionary.hpp"
#include "core/Identity.hpp"
#include "core/InetAddress.hpp"

namespace kv {

// Outcomes of a configuration request put to an in-process controller.
// Any other value is an internal failure of the controller: no answer.
enum LocalControllerResult : int {
    LOCAL_CONTROLLER_OK = 0,             // the configuration is in `out`
    LOCAL_CONTROLLER_NOT_FOUND = 1,      // network unknown to the controller
    LOCAL_CONTROLLER_ACCESS_DENIED = 2,  // requester may not join
};

// A network controller running inside this process, for networks whose
// controller address is this node. Set with NodeEngine::setLocalController;
// the engine does not own it, and it must outlive its registration. Called
// from the I/O thread and from the engine's ping pass, possibly with a
// network's mutex released but engine callbacks in flight, so it must not
// re-enter the engine. It may throw: callers treat that as no answer.
class LocalController {
public:
    virtual ~LocalController() = default;

    // from: the requester's physical address, nil when the request was
    // relayed or is this node's own. self: this node's identity.
    virtual int answerConfigRequest(const InetAddress& from, const Identity& self,
                                    const Identity& requester, uint64_t nwid,
                                    const Dictionary& metadata, Dictionary& out) = 0;
};

}  // namespace kv

#endif
