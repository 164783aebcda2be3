#include "cli/RangeLists.hpp"

#include <arpa/inet.h>

#include "cli/PortArgument.hpp"

namespace kv {

namespace {

// Each "address/bits" item of a comma-separated list, as its address text
// and its bits; an item without a slash is passed over.
template <typename Take>
void forEachRangeItem(const std::string& text, Take take) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        const size_t slash = item.find('/');
        if (slash == std::string::npos) continue;
        take(item.substr(0, slash), parsePortArgument(item.c_str() + slash + 1));
    }
}

}  // namespace

std::vector<Ipv4Range> parseRanges(const std::string& text, uint32_t& first) {
    std::vector<Ipv4Range> out;
    first = 0;
    forEachRangeItem(text, [&](const std::string& at, unsigned bits) {
        struct in_addr a;
        if (inet_pton(AF_INET, at.c_str(), &a) != 1 || bits > 32) return;
        const uint32_t address = ntohl(a.s_addr);
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
        if (out.empty()) first = address;
        out.push_back(Ipv4Range{address & mask, mask});
    });
    return out;
}

std::vector<Ipv6Range> parseRanges6(const std::string& text) {
    std::vector<Ipv6Range> out;
    forEachRangeItem(text, [&](const std::string& at, unsigned bits) {
        Ipv6Range r;
        if (inet_pton(AF_INET6, at.c_str(), r.prefix) != 1 || bits > 128) return;
        r.bits = bits;
        out.push_back(r);
    });
    return out;
}

}  // namespace kv
