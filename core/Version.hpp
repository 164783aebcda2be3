#ifndef KV_CORE_VERSION_HPP
#define KV_CORE_VERSION_HPP

#include <cstdint>

namespace kv {

// The software version: in HELLO and OK, path test reports, the status JSON,
// the banner and "-v". Ours to choose; peers only report it. The protocol
// version, which peers depend on, is PROTOCOL_VERSION in wire/Opcodes.hpp.
constexpr uint8_t NODE_VERSION_MAJOR = 1;
constexpr uint8_t NODE_VERSION_MINOR = 1;
constexpr uint16_t NODE_VERSION_REVISION = 0;

}  // namespace kv

#endif
