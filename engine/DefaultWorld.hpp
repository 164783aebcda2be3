#ifndef KV_ENGINE_DEFAULTWORLD_HPP
#define KV_ENGINE_DEFAULTWORLD_HPP

#include "engine/World.hpp"

namespace kv {

// The World this build ships with, embedded at build time from the file
// named by the CMake cache variable KV_WORLD_FILE (default
// engine/default.world, 792 bytes: four roots whose endpoints are all on
// loopback). Deployers build with their own World file.
const uint8_t* builtInWorldData() noexcept;
unsigned builtInWorldLength() noexcept;

// The embedded World decoded. Throws what World::deserialize throws, and
// std::length_error("built-in World too long") past 8,480 bytes.
World builtInWorld();

}  // namespace kv

#endif
