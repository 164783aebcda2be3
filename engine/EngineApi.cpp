/*
 * Turns the engine's methods into plain functions that take the engine as an argument. Operations
 * that return a ResultCode, engineNew aside, run their body inside guarded, while queries and
 * calls without a result code that may fail use guardedValue. The work itself and its locking
 * belong to NodeEngine; nothing is kept here between calls. An engine comes from engineNew, and is
 * not to be used after engineDelete.
 */
#include "engine/EngineApi.hpp"

#include <new>
#include <stdexcept>

#include "core/InetAddress.hpp"
#include "engine/NodeEngine.hpp"

namespace kv {

namespace {

// The one place where exceptions become result codes.
template <typename Body>
ResultCode guarded(ResultCode onFailure, Body&& body) noexcept {
    // The body converts its own arguments, so an exception from a conversion such as
    // InetAddress(*local) is caught here too, not just one from the engine.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Running out of memory overrides onFailure, even where that is OK.
        return ResultCode::FATAL_OUT_OF_MEMORY;
    } catch (...) {
        return onFailure;
    }
}

// For operations without a result code: the failure value is returned.
template <typename T, typename Body>
T guardedValue(T onFailure, Body&& body) noexcept {
    // Running out of memory is not told apart here: the caller sees the same value for every
    // exception.
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}

}  // namespace

// Does not use guarded, because a std::runtime_error needs a code of its own here. The handlers
// for named types must come before the catch-all.
ResultCode engineNew(NodeEngine** engine, uint64_t now, void* userPtr, const EngineCallbacks* callbacks) {
    *engine = nullptr;
    try {
        *engine = new NodeEngine(now, userPtr, *callbacks);
        // The pointer is assigned only once the constructor has finished. If it throws, the new
        // expression frees the memory and *engine keeps the null set above.
        return ResultCode::OK;
    } catch (const std::bad_alloc&) {
        return ResultCode::FATAL_OUT_OF_MEMORY;
    } catch (const std::runtime_error&) {
        // This covers types derived from std::runtime_error as well; a std::logic_error such as
        // std::length_error falls through to FATAL_INTERNAL.
        return ResultCode::FATAL_DATA_STORE_FAILED;
    } catch (...) {
        return ResultCode::FATAL_INTERNAL;
    }
}

void engineDelete(NodeEngine* engine) {
    try {
        // Deleting a null engine does nothing.
        delete engine;
    } catch (...) {
    }
}

ResultCode engineProcessWirePacket(NodeEngine* engine, uint64_t now, const struct sockaddr_storage* local,
                                   const struct sockaddr_storage* remote, const void* data, unsigned len) {
    // With OK as the failure code, an exception caused by one datagram does not look to the host
    // like a failed engine. Only FATAL_OUT_OF_MEMORY can replace it on a throw.
    return guarded(ResultCode::OK, [&] {
        return engine->processWirePacket(now, InetAddress(*local), InetAddress(*remote), data, len);
    });
}

ResultCode engineProcessLocalFrame(NodeEngine* engine, uint64_t now, uint64_t nwid, uint64_t sourceMac,
                                   uint64_t destMac, unsigned etherType, unsigned vlanId, const void* data,
                                   unsigned len) {
    return guarded(ResultCode::FATAL_INTERNAL, [&] {
        return engine->processLocalFrame(now, nwid, sourceMac, destMac, etherType, vlanId, data, len);
    });
}

ResultCode engineRunBackgroundTasks(NodeEngine* engine, uint64_t now, uint64_t* nextDeadline) {
    return guarded(ResultCode::FATAL_INTERNAL, [&] {
        // The engine works on a copy, so if it throws, the caller's deadline keeps its old value.
        // A normal return stores the new deadline whatever the result code is.
        uint64_t deadline = *nextDeadline;
        const ResultCode rc = engine->runBackgroundTasks(now, &deadline);
        *nextDeadline = deadline;
        return rc;
    });
}

ResultCode engineJoinNetwork(NodeEngine* engine, uint64_t nwid) {
    return guarded(ResultCode::FATAL_INTERNAL, [&] { return engine->joinNetwork(nwid); });
}

ResultCode engineLeaveNetwork(NodeEngine* engine, uint64_t nwid) {
    return guarded(ResultCode::FATAL_INTERNAL, [&] { return engine->leaveNetwork(nwid); });
}

ResultCode engineSubscribeMulticast(NodeEngine* engine, uint64_t nwid, uint64_t mac, uint32_t adi) {
    return guarded(ResultCode::FATAL_INTERNAL, [&] { return engine->subscribeMulticast(nwid, mac, adi); });
}

ResultCode engineUnsubscribeMulticast(NodeEngine* engine, uint64_t nwid, uint64_t mac, uint32_t adi) {
    return guarded(ResultCode::FATAL_INTERNAL, [&] { return engine->unsubscribeMulticast(nwid, mac, adi); });
}

uint64_t engineAddress(NodeEngine* engine) { return engine->nodeAddress(); }

void engineStatus(NodeEngine* engine, StatusRecord* status) {
    // guardedValue needs a value to return, so the body yields a dummy 0 that is dropped. The
    // caller gets no sign of a failure.
    guardedValue(0, [&] {
        engine->queryStatus(status);
        return 0;
    });
}

PeerList* enginePeers(NodeEngine* engine) {
    // The type is spelled out because a bare nullptr would deduce std::nullptr_t, which the list
    // pointer cannot convert to.
    return guardedValue<PeerList*>(nullptr, [&] { return engine->queryPeers(); });
}

NetworkRecord* engineNetworkConfig(NodeEngine* engine, uint64_t nwid) {
    return guardedValue<NetworkRecord*>(nullptr, [&] { return engine->queryNetwork(nwid); });
}

NetworkList* engineNetworks(NodeEngine* engine) {
    return guardedValue<NetworkList*>(nullptr, [&] { return engine->queryNetworks(); });
}

// The release function is static, so the engine argument plays no part.
void engineFreeQueryResult(NodeEngine*, void* result) { NodeEngine::freeQueryResult(result); }

int engineAddLocalInterfaceAddress(NodeEngine* engine, const struct sockaddr_storage* address) {
    return guardedValue(0, [&] { return engine->addLocalAddress(InetAddress(*address)); });
}

void engineClearLocalInterfaceAddresses(NodeEngine* engine) {
    guardedValue(0, [&] {
        engine->clearLocalAddresses();
        return 0;
    });
}

void engineSetLocalController(NodeEngine* engine, LocalController* controller) {
    engine->setLocalController(controller);
}

ResultCode engineBeginPathTest(NodeEngine* engine, PathTest* test,
                               void (*report)(NodeEngine*, PathTest*, const void*)) {
    return guarded(ResultCode::FATAL_INTERNAL, [&] { return engine->beginPathTest(test, report); });
}

void engineEndPathTest(NodeEngine* engine, PathTest* test) {
    guardedValue(0, [&] {
        engine->endPathTest(test);
        return 0;
    });
}

void engineBackgroundThreadMain(NodeEngine* engine) {
    // An exception from the worker ends this call as a normal return. If it left a thread's entry
    // function instead, std::terminate would end the process.
    guardedValue(0, [&] {
        engine->runDeferredWorker();
        return 0;
    });
}

void engineVersion(int* major, int* minor, int* revision, unsigned long* featureFlags) {
    NodeEngine::engineVersion(major, minor, revision, featureFlags);
}

}  // namespace kv
