#include "engine/SurfaceTracker.hpp"

namespace kv {

SurfaceTracker::SurfaceTracker(EngineContext& ctx) : ctx_(ctx), table_(SURFACE_INITIAL_BUCKETS) {}
SurfaceTracker::~SurfaceTracker() = default;
void SurfaceTracker::reportSurface(Address, const InetAddress&, const InetAddress&, bool, uint64_t) {}
void SurfaceTracker::expireSurfaces(uint64_t) {}
size_t SurfaceTracker::entryCount() const { return 0; }

}  // namespace kv
