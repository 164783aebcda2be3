#ifndef KV_WIRE_MEMBERREVOCATIONS_HPP
#define KV_WIRE_MEMBERREVOCATIONS_HPP

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Address.hpp"
#include "core/Identity.hpp"

namespace kv {

// The configuration key that carries a network's revocations. Members that
// do not know it ignore it (unknown keys are never read).
constexpr const char* NETCONF_KEY_REVOCATIONS = "rv";
// The certificate qualifier that holds the time a certificate was issued
// (ms); revocation thresholds compare with it.
constexpr uint64_t COM_QUALIFIER_TIMESTAMP = 0;

// A network controller's signed statement: for each listed member, the
// certificates issued to it with a timestamp below the threshold no longer
// count on this network, whatever their agreement says. A member that was
// revoked may keep its last certificate; the others refuse it at once
// instead of when their own certificates have moved out of its window.
//
// Text form: entries "<10 hex address>:<hex threshold>" joined by ",",
// in ascending address order, then ";", the signer's 10 hex digits, ";" and
// the 96-byte signature in hex. The signature covers "kv-revocations:",
// the network id in 16 hex digits, ":" and the entries' text, so a list
// cannot be moved to another network.
class MemberRevocations {
public:
    using Entry = std::pair<uint64_t, uint64_t>;  // member address, threshold

    MemberRevocations() = default;
    MemberRevocations(uint64_t nwid, std::vector<Entry> entries);

    // Parses the text form; false (and an empty list) when malformed.
    bool fromString(uint64_t nwid, const std::string& text);
    std::string toString() const;

    // Signs with the controller's identity (which must hold its private key).
    void sign(const Identity& controller);
    // True when signed by this identity and the signature holds.
    bool verify(const Identity& controller) const;

    // The threshold for member, or 0 when it is not listed.
    uint64_t thresholdFor(uint64_t member) const;
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    Address signedBy() const { return signedBy_; }
    bool operator==(const MemberRevocations& o) const { return toString() == o.toString(); }

private:
    std::string signedText() const;
    std::string entriesText() const;

    uint64_t nwid_ = 0;
    std::vector<Entry> entries_;
    Address signedBy_;
    std::string signature_;  // raw bytes
};

}  // namespace kv

#endif
