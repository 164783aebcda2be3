/*
 * Answers configuration requests for one network from settings held in memory. A request must name
 * that network and come from an allowed member before anything is written to the reply, so a
 * refusal leaves it untouched. The reply and its certificate share one fixed timestamp, so
 * repeated answers carry the same time.
 */
#include "sim/harness/TestController.hpp"

#include <cstdio>

namespace kv {
namespace sim {

CertificateOfMembership TestController::certificateFor(const Identity& self, uint64_t member) const {
    CertificateOfMembership com;
    com.putQualifier(0, timestamp_, CERT_TIMESTAMP_WINDOW);
    com.putQualifier(CertificateOfMembership::QUALIFIER_NETWORK_ID, nwid_, 0);
    // The widest possible tolerance, since two members' addresses always differ; the network id
    // above gets zero and must match exactly.
    com.putQualifier(CertificateOfMembership::QUALIFIER_ISSUED_TO, member, 0xffffffffffffffffULL);
    com.sign(self);
    return com;
}

int TestController::answerConfigRequest(const InetAddress&, const Identity& self, const Identity& requester,
                                        uint64_t nwid, const Dictionary&, Dictionary& out) {
    // Counted before the checks, so refused requests count too.
    ++requests_;
    if (nwid != nwid_) return LOCAL_CONTROLLER_NOT_FOUND;
    const uint64_t member = requester.address().toInt();
    if (!members_.count(member)) return LOCAL_CONTROLLER_ACCESS_DENIED;
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%llx", (unsigned long long)nwid_);
    out["nwid"] = buf;
    std::snprintf(buf, sizeof(buf), "%llx", (unsigned long long)timestamp_);
    out["ts"] = buf;
    out["r"] = "1";
    out["et"] = "0";
    std::snprintf(buf, sizeof(buf), "%.10llx", (unsigned long long)member);
    out["id"] = buf;
    // Hexadecimal, like the other numbers: a limit of 32 goes out as 20.
    std::snprintf(buf, sizeof(buf), "%x", recipientLimit_);
    out["ml"] = buf;
    out["p"] = "1";
    out["pb"] = passiveBridging_ ? "1" : "0";
    out["eb"] = broadcast_ ? "1" : "0";
    out["n"] = name_;
    // Only the low 16 bits matter, and the last byte is made odd: a member ending in 1234 hex gets
    // 10.77.18.53. Members differing only in the lowest bit get the same address.
    std::snprintf(buf, sizeof(buf), "10.77.%u.%u/16", unsigned((member >> 8) & 0xff), unsigned(member & 0xff) | 1u);
    out["v4s"] = buf;
    std::string rl;
    for (const auto& r : relays_) {
        std::snprintf(buf, sizeof(buf), "%.10llx;", (unsigned long long)r.first);
        if (!rl.empty()) rl += ',';
        rl += buf + r.second.toString();
    }
    if (!rl.empty()) out["rl"] = rl;
    out["com"] = certificateFor(self, member).toString();
    return LOCAL_CONTROLLER_OK;
}

}  // namespace sim
}  // namespace kv
