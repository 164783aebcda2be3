/*
 * Turns a network's settings, one member's record and the time into the configuration dictionary
 * sent to that member, and issues the signed certificate that goes with it on a private network.
 * The functions keep no state between calls. The certificate is made first; build() then takes it
 * along with the bridges and the revocation text and writes everything as text, with numbers in
 * hex and lists joined by commas.
 */
#include "controller/MemberConfig.hpp"

#include <algorithm>
#include <cstdio>

#include "core/Identity.hpp"
#include "wire/MemberRevocations.hpp"

namespace kv {

namespace MemberConfig {

namespace {

// Certificate qualifier ids this controller issues; 1 and 2 have a meaning
// to members, 0 is the timestamp window.
constexpr uint64_t COM_ANY_VALUE = ~uint64_t(0);

// No padding, so 0 becomes "0" and 255 becomes "ff"; member addresses, which need ten digits, are
// formatted separately in build().
std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
    return b;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += ",";
        out += s;
    }
    return out;
}

}  // namespace

CertificateOfMembership certificate(const Identity& controller, uint64_t nwid, uint64_t member, uint64_t now) {
    CertificateOfMembership com;
    // Each qualifier is an id, a value and how far another certificate's value may differ: 120000
    // ms for the time, nothing at all for the network id.
    com.putQualifier(COM_QUALIFIER_TIMESTAMP, now, CONTROLLER_COM_MAX_DELTA_MS);
    com.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid, 0);
    // Every member carries its own address here, so any value agrees.
    com.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, member, COM_ANY_VALUE);
    if (!com.sign(controller)) throw std::runtime_error("controller identity cannot sign");
    return com;
}

// Bytes 0 to 10 are the same for the whole network and make up the 88 prefix bits. The other 40
// bits are the member address, so members of one network cannot collide: member 0x0102030405 gets
// the final bytes 01 02 03 04 05.
InetAddress v6PerMember(uint64_t nwid, uint64_t member) {
    uint8_t b[16];
    b[0] = 0xfd;
    for (unsigned i = 0; i < 8; ++i) b[1 + i] = uint8_t(nwid >> (56 - 8 * i));
    b[9] = 0x99;
    b[10] = 0x93;
    for (unsigned i = 0; i < 5; ++i) b[11 + i] = uint8_t(member >> (32 - 8 * i));
    return InetAddress(b, 16, 88);
}

Dictionary build(const NetworkInfo& network, const MemberInfo& member, const std::vector<uint64_t>& bridges,
                 uint64_t now, const CertificateOfMembership& com, const std::string& revocations) {
    const NetworkSettings& s = network.settings;
    Dictionary d;
    char idText[24];
    std::snprintf(idText, sizeof(idText), "%.10llx", static_cast<unsigned long long>(member.address));
    d["nwid"] = hex(network.nwid);
    d["ts"] = hex(now);
    d["r"] = hex(network.revision);
    d["id"] = idText;
    d["n"] = s.name;
    d["p"] = s.isPrivate ? "1" : "0";
    d["eb"] = s.broadcast ? "1" : "0";
    d["pb"] = s.passiveBridging ? "1" : "0";
    d["ml"] = hex(s.multicastLimit);
    std::vector<std::string> et;
    if (s.etherTypes.empty()) et.push_back("0");  // bit 0: every EtherType
    for (unsigned t : s.etherTypes) et.push_back(hex(t));
    d["et"] = joined(et);

    std::vector<std::string> v4s, v6s;
    // A colon marks IPv6. Routes and the member's own addresses share one list per family.
    for (const std::string& r : s.routes) (r.find(':') == std::string::npos ? v4s : v6s).push_back(r);
    for (const InetAddress& a : member.ips) (a.isV4() ? v4s : v6s).push_back(a.toString());
    if (s.v6PerMember) v6s.push_back(v6PerMember(network.nwid, member.address).toString());
    if (!v4s.empty()) d["v4s"] = joined(v4s);
    if (!v6s.empty()) d["v6s"] = joined(v6s);

    std::vector<std::string> ab;
    for (uint64_t b : bridges) {
        char t[24];
        std::snprintf(t, sizeof(t), "%.10llx", static_cast<unsigned long long>(b));
        ab.push_back(t);
    }
    if (!ab.empty()) d["ab"] = joined(ab);
    if (!s.relays.empty()) d["rl"] = joined(s.relays);
    if (s.isPrivate) d["com"] = com.toString();
    if (!revocations.empty()) d[NETCONF_KEY_REVOCATIONS] = revocations;
    return d;
}

}  // namespace MemberConfig

}  // namespace kv
