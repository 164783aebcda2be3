#ifndef KV_HOST_METRICSROUTE_HPP
#define KV_HOST_METRICSROUTE_HPP

#include <atomic>
#include <cstdint>
#include <string>

#include "core/TrafficCounters.hpp"

namespace kv {

class ControlApiBackend;

// Controller requests by how they ended, as the control API answered them.
// Each atomic guards only itself; relaxed, they are read only for reports.
struct ControllerRequestCounters {
    std::atomic<uint64_t> answered{0};  // 2xx
    std::atomic<uint64_t> refused{0};   // 4xx: a bad or unknown request
    std::atomic<uint64_t> failed{0};    // 5xx and anything else
    unsigned note(unsigned status) noexcept {
        countUp(status >= 200 && status < 300 ? answered : status >= 400 && status < 500 ? refused : failed);
        return status;
    }
};

// The Prometheus text exposition format, version 0.0.4.
constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Every counter and gauge of the node in that format: node state, per peer
// and per network traffic, drops by reason, relaying, HELLO validations,
// port errors and controller requests. False, with out untouched, when the
// engine cannot list its peers or networks.
bool metricsText(ControlApiBackend& backend, const ControllerRequestCounters& controller, std::string& out);

}  // namespace kv

#endif
