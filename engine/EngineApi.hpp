#ifndef KV_ENGINE_ENGINEAPI_HPP
#define KV_ENGINE_ENGINEAPI_HPP

#include <sys/socket.h>

#include <cstdint>

#include "engine/EngineTypes.hpp"

// The engine's flat operation set: plain functions over an opaque engine
// that never let an exception escape. Each maps a failure to the
// ResultCode its contract names (out of memory -> FATAL_OUT_OF_MEMORY;
// otherwise the operation's own failure code). Thread rules are those of
// NodeEngine.
namespace kv {

class LocalController;
struct PathTest;

// *engine receives the new engine, or null on failure. A failure to write
// an identity file is FATAL_DATA_STORE_FAILED.
ResultCode engineNew(NodeEngine** engine, uint64_t now, void* userPtr, const EngineCallbacks* callbacks);
void engineDelete(NodeEngine* engine);

// Always OK unless memory runs out: a bad datagram is dropped inside.
ResultCode engineProcessWirePacket(NodeEngine* engine, uint64_t now, const struct sockaddr_storage* local,
                                   const struct sockaddr_storage* remote, const void* data, unsigned len);
ResultCode engineProcessLocalFrame(NodeEngine* engine, uint64_t now, uint64_t nwid, uint64_t sourceMac,
                                   uint64_t destMac, unsigned etherType, unsigned vlanId, const void* data,
                                   unsigned len);
ResultCode engineRunBackgroundTasks(NodeEngine* engine, uint64_t now, uint64_t* nextDeadline);
ResultCode engineJoinNetwork(NodeEngine* engine, uint64_t nwid);
ResultCode engineLeaveNetwork(NodeEngine* engine, uint64_t nwid);
ResultCode engineSubscribeMulticast(NodeEngine* engine, uint64_t nwid, uint64_t mac, uint32_t adi);
ResultCode engineUnsubscribeMulticast(NodeEngine* engine, uint64_t nwid, uint64_t mac, uint32_t adi);
uint64_t engineAddress(NodeEngine* engine);
void engineStatus(NodeEngine* engine, StatusRecord* status);
// Null on failure (or, for engineNetworkConfig, when not joined). Release
// with engineFreeQueryResult.
PeerList* enginePeers(NodeEngine* engine);
NetworkRecord* engineNetworkConfig(NodeEngine* engine, uint64_t nwid);
NetworkList* engineNetworks(NodeEngine* engine);
void engineFreeQueryResult(NodeEngine* engine, void* result);
// 1 accepted, 0 refused or failed.
int engineAddLocalInterfaceAddress(NodeEngine* engine, const struct sockaddr_storage* address);
void engineClearLocalInterfaceAddresses(NodeEngine* engine);
void engineSetLocalController(NodeEngine* engine, LocalController* controller);
ResultCode engineBeginPathTest(NodeEngine* engine, PathTest* test,
                               void (*report)(NodeEngine*, PathTest*, const void*));
void engineEndPathTest(NodeEngine* engine, PathTest* test);
void engineBackgroundThreadMain(NodeEngine* engine);
void engineVersion(int* major, int* minor, int* revision, unsigned long* featureFlags);

}  // namespace kv

#endif
