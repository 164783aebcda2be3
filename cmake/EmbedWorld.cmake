# Embeds the built-in World into kv_proto. A deployer points KV_WORLD_FILE
# at their own signed World (made with kvtool_WorldBuilder); the default is
# the loopback-only test World shipped in the tree.
set(KV_WORLD_FILE "${CMAKE_SOURCE_DIR}/engine/default.world" CACHE FILEPATH
    "Binary World file built into the executable as its built-in World")

if(NOT EXISTS "${KV_WORLD_FILE}")
  message(FATAL_ERROR "KV_WORLD_FILE ${KV_WORLD_FILE} does not exist")
endif()
file(SIZE "${KV_WORLD_FILE}" kv_world_size)
# 178 bytes is a World without roots; 8,480 the most a node can store.
if(kv_world_size LESS 178 OR kv_world_size GREATER 8480)
  message(FATAL_ERROR "KV_WORLD_FILE ${KV_WORLD_FILE} is ${kv_world_size} bytes, not a World")
endif()

file(READ "${KV_WORLD_FILE}" kv_world_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," kv_world_bytes "${kv_world_hex}")
# Sixteen bytes a line (CMake's regular expressions have no {n}).
string(REPEAT "0x..," 16 kv_world_line)
string(REGEX REPLACE "(${kv_world_line})" "\\1\n    " kv_world_bytes "${kv_world_bytes}")

set(kv_world_source "${CMAKE_BINARY_DIR}/generated/BuiltInWorldData.cpp")
set(kv_world_text "// Generated from ${KV_WORLD_FILE} by cmake/EmbedWorld.cmake; do not edit.
#include <cstdint>

namespace kv {
namespace embedded {
extern const uint8_t BUILT_IN_WORLD[];
extern const unsigned BUILT_IN_WORLD_LENGTH;
const uint8_t BUILT_IN_WORLD[] = {
    ${kv_world_bytes}
};
const unsigned BUILT_IN_WORLD_LENGTH = ${kv_world_size};
}  // namespace embedded
}  // namespace kv
")
# Rewritten only when the bytes change, so a reconfigure rebuilds nothing.
if(EXISTS "${kv_world_source}")
  file(READ "${kv_world_source}" kv_world_old)
else()
  set(kv_world_old "")
endif()
if(NOT kv_world_old STREQUAL kv_world_text)
  file(WRITE "${kv_world_source}" "${kv_world_text}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KV_WORLD_FILE}")
target_sources(kv_proto PRIVATE "${kv_world_source}")
