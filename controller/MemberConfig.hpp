#ifndef KV_CONTROLLER_MEMBERCONFIG_HPP
#define KV_CONTROLLER_MEMBERCONFIG_HPP

#include <cstdint>

#include "controller/ControllerTypes.hpp"
#include "core/CertificateOfMembership.hpp"
#include "core/Dictionary.hpp"

namespace kv {

class Identity;

// How long a certificate's timestamp (qualifier 0) agrees with another's.
// Members ask again once their configuration is 60 s old (the ping pass
// runs every 9.5 s), and a member pushes its certificate with frames every
// 30 s, so two current members' timestamps lie within about 100 s of each
// other; 120 s leaves room for a lost request. A revoked member keeps its
// last certificate, and a member that renews its own stops agreeing with
// it once 120 s have passed since that one was issued: at most 120 s + 70 s
// after the revocation. The revocation list (below) cuts that short.
constexpr uint64_t CONTROLLER_COM_MAX_DELTA_MS = 120000;
// How long a revocation stays in the list the members get: past the
// window and a late renewal (190 s) no current certificate agrees with the
// revoked one anyway; the rest is room for a member that was slow to
// renew. Our own choice.
constexpr uint64_t CONTROLLER_REVOCATION_KEEP_MS = 300000;
// Room kept free in every configuration for the revocation list, so a burst
// of revocations never makes a configuration too large: 74 entries (23
// characters each) and the signature. Past it the oldest entries are left
// out; the certificate window still bounds them.
constexpr unsigned CONTROLLER_REVOCATION_TEXT_BUDGET = 2000;

// The configuration dictionary one member is sent: every key the member
// side reads. Pure: the caller gives the time and the certificate.
namespace MemberConfig {

// The certificate of membership for member on nwid at time now, signed by
// the controller's identity (which must hold its private key).
CertificateOfMembership certificate(const Identity& controller, uint64_t nwid, uint64_t member, uint64_t now);

// The /88 IPv6 address the member gets when the network asks for one.
InetAddress v6PerMember(uint64_t nwid, uint64_t member);

// com is left out on a public network; revocations (their signed text) when
// empty.
Dictionary build(const NetworkInfo& network, const MemberInfo& member, const std::vector<uint64_t>& bridges,
                 uint64_t now, const CertificateOfMembership& com, const std::string& revocations = std::string());

}  // namespace MemberConfig

}  // namespace kv

#endif
