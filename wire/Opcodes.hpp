#ifndef KV_WIRE_OPCODES_HPP
#define KV_WIRE_OPCODES_HPP

#include <cstdint>

#include "core/Version.hpp"

namespace kv {

// What this node says of itself in HELLO, in the OK to a HELLO and in path
// test reports, with the software version of core/Version.hpp. The protocol
// version is a value peers depend on; the vendor is ours to report.
constexpr uint8_t PROTOCOL_VERSION = 5;
constexpr uint8_t NODE_VENDOR = 1;

// Packet opcodes: the low 5 bits of byte 27. Values peers depend on. The
// unassigned values (15, 20-31) are legal on the wire and are handled like
// OP_NOP, so an Opcode may hold a value that has no enumerator here.
enum Opcode : uint8_t {
    OP_NOP = 0,
    OP_HELLO = 1,
    OP_ERROR = 2,
    OP_OK = 3,
    OP_WHOIS = 4,
    OP_INTRODUCE = 5,
    OP_FRAME = 6,
    OP_EXT_FRAME = 7,
    OP_ECHO = 8,
    OP_MULTICAST_SUBSCRIBE = 9,
    OP_MEMBERSHIP_CERT = 10,
    OP_CONFIG_REQUEST = 11,
    OP_CONFIG_REFRESH = 12,
    OP_MULTICAST_QUERY = 13,
    OP_MULTICAST_FRAME = 14,
    OP_DIRECT_PATHS = 16,
    OP_PATH_TEST = 17,
    OP_PATH_TEST_REPORT = 18,
    OP_WORK_CHALLENGE = 19
};

// True for the values that name a handler; the rest only prove liveness.
constexpr bool isAssignedOpcode(unsigned op) noexcept {
    return op <= OP_MULTICAST_FRAME || (op >= OP_DIRECT_PATHS && op <= OP_WORK_CHALLENGE);
}

// Error-code byte of OP_ERROR. Code 2 is reserved and never sent; 0 and
// 9-255 are not used.
enum ErrorCode : uint8_t {
    ERR_INVALID_REQUEST = 1,
    ERR_OBJECT_NOT_FOUND = 3,
    ERR_IDENTITY_COLLISION = 4,
    ERR_UNSUPPORTED_OPERATION = 5,
    ERR_CERT_REQUIRED = 6,
    ERR_ACCESS_DENIED = 7,
    ERR_MULTICAST_REFUSED = 8
};

// Cipher suite, bits 3-5 of the flags byte; 2-7 are rejected on receipt.
//
// OP_HELLO always goes out SUITE_AUTHENTICATED: its receiver may not know
// the sender's key before reading the identity inside it. The OP_NOP that
// answers a LAN beacon is SUITE_AUTHENTICATED too. Everything else this
// node originates is SUITE_ENCRYPTED.
enum CipherSuite : uint8_t {
    SUITE_AUTHENTICATED = 0,
    SUITE_ENCRYPTED = 1
};

}  // namespace kv

#endif
