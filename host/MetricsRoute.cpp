/*
 * Builds one metrics page as text from snapshots the backend hands over. metricsText queries
 * peers, networks, status and counters first, then walks them family by family, and an Exposition
 * appends the HELP and TYPE lines followed by the samples to one growing string. The order of
 * calls matters, because a sample takes its metric name from the family call before it. Label
 * helpers turn ids and texts into name="value" pairs. The caller's string is replaced only at the
 * very end, so a failed query leaves it alone.
 */
#include "host/MetricsRoute.hpp"

#include <cstdio>

#include "host/ControlApi.hpp"
#include "host/RecordText.hpp"

namespace kv {

namespace {

// One metric family: its HELP and TYPE lines, then its samples. Every
// family is written whole in one place, so no family appears twice.
class Exposition {
public:
    // Must come before the samples it covers: it remembers the name that line() puts in front of
    // each of them.
    void family(const char* name, const char* type, const char* help) {
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // labels is "" or a list such as peer="0123456789" (values escaped).
    void sample(const std::string& labels, uint64_t value) {
        // The widest value has 20 digits, so with the space, newline and terminator it needs 23 of
        // the 32 bytes.
        char v[32];
        std::snprintf(v, sizeof(v), " %llu\n", static_cast<unsigned long long>(value));
        line(labels, v);
    }
    // Milliseconds written as seconds, the format's base unit, exactly.
    void sampleSeconds(const std::string& labels, uint64_t ms) {
        // Integer division and remainder avoid floating-point rounding. The remainder is padded to
        // three digits: 1234 ms becomes 1.234 and 5 ms becomes 0.005, where an unpadded 5 would
        // read as half a second.
        char v[40];
        std::snprintf(v, sizeof(v), " %llu.%03llu\n", static_cast<unsigned long long>(ms / 1000),
                      static_cast<unsigned long long>(ms % 1000));
        line(labels, v);
    }
    std::string& text() { return out_; }

private:
    void line(const std::string& labels, const char* v) {
        out_ += name_;
        // Braces appear only when there are labels, so a plain metric comes out as the name, a
        // space and the value.
        if (!labels.empty()) out_ += "{" + labels + "}";
        out_ += v;
    }

    std::string out_;
    // Only the pointer is kept, so a name passed to family() must outlive the samples written
    // under it. The names used below are string literals.
    const char* name_ = "";
};

// A label value with the three characters the format escapes.
std::string labelValue(const std::string& v) {
    // Works in a single pass, so a backslash added for a quote is not escaped a second time.
    std::string out;
    for (char ch : v) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else out += ch;
    }
    return out;
}

// The precision sets a minimum number of hex digits, filled with leading zeros: 0x1a with digits
// 10 gives 000000001a. An id therefore has the same label text on each scrape and stays one time
// series.
std::string hexLabel(const char* name, uint64_t v, int digits) {
    char b[64];
    std::snprintf(b, sizeof(b), "%s=\"%.*llx\"", name, digits, static_cast<unsigned long long>(v));
    return b;
}

// Gives a query result back to the backend at the end of the scope, on the early return as well as
// the normal one. The destructor passes a null result on too.
struct Released {
    ControlApiBackend& backend;
    void* result;
    ~Released() { backend.freeQueryResult(result); }
};

// Indexed by drop reason, so the order here has to follow the numbering of the reasons. If the
// count grows without a label being added, the last entry is null and must not reach the string
// building below.
const char* const DROP_LABELS[ENGINE_DROP_REASON_COUNT] = {"bad_mac", "unknown_peer", "hello_rate_limited",
                                                           "not_member", "no_path"};

}  // namespace

bool metricsText(ControlApiBackend& backend, const ControllerRequestCounters& controller, std::string& out) {
    PeerList* peers = backend.queryPeers();
    Released releasePeers{backend, peers};
    NetworkList* networks = backend.queryNetworks();
    Released releaseNetworks{backend, networks};
    // Both guards already exist here, so when only one query succeeded its result is still given
    // back.
    if (!peers || !networks) return false;
    StatusRecord status = StatusRecord();
    backend.queryStatus(&status);
    CounterRecord counters;
    backend.queryCounters(&counters);

    Exposition m;
    m.family("kelvorin_online", "gauge", "1 while a root has answered recently.");
    m.sample("", status.online ? 1 : 0);
    m.family("kelvorin_tcp_fallback_active", "gauge", "1 while traffic goes through the TCP fallback relay.");
    m.sample("", backend.tcpFallbackActive() ? 1 : 0);
    m.family("kelvorin_peers", "gauge", "Peers this node knows.");
    m.sample("", peers->peerCount);
    m.family("kelvorin_networks", "gauge", "Networks this node has joined.");
    m.sample("", networks->networkCount);

    // Per peer: the address and role as labels.
    auto peerLabels = [](const PeerRecord& p) {
        // For address 0x1a this starts peer="000000001a" and then adds the role. The same label
        // set is used by each peer family, which lets their series be joined.
        return hexLabel("peer", p.address, 10) + ",role=\"" + peerRoleText(p.role) + "\"";
    };
    // The table drives one loop. Its lambdas capture nothing, which is what lets them convert to
    // plain function pointers.
    const struct {
        const char* name;
        const char* type;
        const char* help;
        uint64_t (*value)(const PeerRecord&);
    } PEER_FAMILIES[] = {
        {"kelvorin_peer_packets_received_total", "counter", "Authenticated packets received from the peer.",
         [](const PeerRecord& p) { return p.packetsIn; }},
        {"kelvorin_peer_bytes_received_total", "counter", "Bytes of those packets on the wire.",
         [](const PeerRecord& p) { return p.bytesIn; }},
        {"kelvorin_peer_packets_sent_total", "counter", "Packets sent to the peer, directly or relayed.",
         [](const PeerRecord& p) { return p.packetsOut; }},
        {"kelvorin_peer_bytes_sent_total", "counter", "Bytes of those packets on the wire.",
         [](const PeerRecord& p) { return p.bytesOut; }},
        {"kelvorin_peer_active_paths", "gauge", "Direct paths to the peer that carried traffic recently.",
         [](const PeerRecord& p) {
             uint64_t n = 0;
             // Counts among the first four path entries at most, even if pathCount is larger.
             for (unsigned i = 0; i < p.pathCount && i < 4; ++i) n += p.paths[i].active ? 1 : 0;
             return n;
         }},
    };
    // Families are the outer loop and peers the inner one, since the format wants all samples of a
    // metric together under its header.
    for (const auto& f : PEER_FAMILIES) {
        m.family(f.name, f.type, f.help);
        for (uint64_t i = 0; i < peers->peerCount; ++i) m.sample(peerLabels(peers->peers[i]), f.value(peers->peers[i]));
    }
    m.family("kelvorin_peer_latency_seconds", "gauge", "Round-trip time to the peer, 0 when not measured.");
    for (uint64_t i = 0; i < peers->peerCount; ++i) m.sampleSeconds(peerLabels(peers->peers[i]), peers->peers[i].latency);

    const struct {
        const char* name;
        const char* help;
        // A pointer to member picks the field, so a further network counter needs only a new table
        // row.
        uint64_t NetworkRecord::*field;
    } NETWORK_FAMILIES[] = {
        {"kelvorin_network_frames_received_total", "Ethernet frames from members delivered to the port.",
         &NetworkRecord::framesIn},
        {"kelvorin_network_bytes_received_total", "Payload bytes of those frames.", &NetworkRecord::bytesIn},
        {"kelvorin_network_frames_sent_total", "Ethernet frames taken from the port for members.",
         &NetworkRecord::framesOut},
        {"kelvorin_network_bytes_sent_total", "Payload bytes of those frames.", &NetworkRecord::bytesOut},
    };
    for (const auto& f : NETWORK_FAMILIES) {
        m.family(f.name, "counter", f.help);
        for (uint64_t i = 0; i < networks->networkCount; ++i) {
            const NetworkRecord& n = networks->networks[i];
            m.sample(hexLabel("network", n.nwid, 16), n.*(f.field));
        }
    }
    m.family("kelvorin_network_status", "gauge", "1 for the status each joined network is in.");
    for (uint64_t i = 0; i < networks->networkCount; ++i) {
        const NetworkRecord& n = networks->networks[i];
        // Each network gets one sample, for its present status, with the value 1. When the status
        // changes the old series stops appearing; it does not drop to 0.
        m.sample(hexLabel("network", n.nwid, 16) + ",status=\"" + labelValue(networkStatusText(n.status)) + "\"", 1);
    }
    m.family("kelvorin_network_port_error", "gauge", "1 while the network's local port reports an error.");
    for (uint64_t i = 0; i < networks->networkCount; ++i) {
        const NetworkRecord& n = networks->networks[i];
        // Any nonzero error code is reported as 1, so the code itself is not visible here.
        m.sample(hexLabel("network", n.nwid, 16), uint64_t(n.portError != 0 ? 1 : 0));
    }

    m.family("kelvorin_dropped_packets_total", "counter", "Packets dropped, by reason.");
    // Reasons with a count of zero are written too, so each series exists before its first drop.
    for (int r = 0; r < ENGINE_DROP_REASON_COUNT; ++r)
        m.sample(std::string("reason=\"") + DROP_LABELS[r] + "\"", counters.drops[r]);
    m.family("kelvorin_relayed_packets_total", "counter", "Packets and fragments relayed for other nodes.");
    m.sample("", counters.relayedPackets);
    m.family("kelvorin_hello_validations_total", "counter",
             "Identity validations for unknown senders' HELLOs, spent or refused.");
    m.sample("outcome=\"spent\"", counters.helloValidationsSpent);
    m.sample("outcome=\"refused\"", counters.helloValidationsRefused);
    m.family("kelvorin_port_errors_total", "counter", "Times a network's local port could not be set up or changed.");
    m.sample("", backend.portErrorCount());
    m.family("kelvorin_controller_requests_total", "counter", "Requests to the network controller routes, by outcome.");
    // The three outcomes are separate atomics read one after another, so their sum may not match a
    // single instant while requests are being answered.
    m.sample("outcome=\"answered\"", counterValue(controller.answered));
    m.sample("outcome=\"refused\"", counterValue(controller.refused));
    m.sample("outcome=\"failed\"", counterValue(controller.failed));
    // The only write to the caller's string. Swapping avoids copying the page, and the old content
    // goes away with the Exposition.
    out.swap(m.text());
    return true;
}

}  // namespace kv
