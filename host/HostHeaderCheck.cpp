/*
 * Decides from the header's text alone, with no name lookup: a bracketed host is compared with
 * ::1, and another is tried as localhost, then as a dotted quad.
 */
#include "host/HostHeaderCheck.hpp"

#include <cctype>

namespace kv {

namespace {

bool allDigits(const std::string& t) {
    // Empty text is no number, so "localhost:" with nothing after the colon and "127..0.1" are
    // both refused.
    if (t.empty()) return false;
    for (char ch : t)
        if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    return true;
}

// A dotted quad of decimal bytes whose first is 127.
bool isLoopbackV4(const std::string& t) {
    unsigned parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = t.find('.', start);
        const std::string part = t.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The digit and length tests come first, so std::stoul sees one to three digits and cannot
        // throw.
        if (!allDigits(part) || part.size() > 3 || std::stoul(part) > 255) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool isLocalhostName(std::string t) {
    if (!t.empty() && t.back() == '.') t.pop_back();
    for (char& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    return t == "localhost";
}

}  // namespace

bool isLoopbackHost(const std::map<std::string, std::string>& headers) {
    const auto h = headers.find("host");
    if (h == headers.end()) return true;
    std::string host = h->second;
    // The port, if any, must be a number; what is before it is judged.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && !(rest[0] == ':' && allDigits(rest.substr(1)))) return false;
        return host.substr(1, close - 1) == "::1";
    }
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        if (!allDigits(host.substr(colon + 1))) return false;
        host.erase(colon);
    }
    return isLocalhostName(host) || isLoopbackV4(host);
}

}  // namespace kv
