#ifndef KV_HOST_JSONTEXT_HPP
#define KV_HOST_JSONTEXT_HPP

#include <cstdio>
#include <string>

namespace kv {

// A JSON string literal for any bytes: quote and backslash escaped, every
// control character as \u00XX, everything else as it is.
inline std::string jsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char u[8];
            std::snprintf(u, sizeof(u), "\\u%.4x", ch);
            out += u;
        } else {
            out += char(ch);
        }
    }
    return out + "\"";
}

}  // namespace kv

#endif
