/*
 * Supplies a default-constructed World, with null data and length zero beside it.
 */
#include "engine/DefaultWorld.hpp"

namespace kv {

const uint8_t* builtInWorldData() noexcept { return nullptr; }
unsigned builtInWorldLength() noexcept { return 0; }
World builtInWorld() { return World(); }

}  // namespace kv
