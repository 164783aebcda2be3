#ifndef KV_CLI_PORTARGUMENT_HPP
#define KV_CLI_PORTARGUMENT_HPP

namespace kv {

// A port as the front ends read it from a switch or a file: the leading
// decimal digits of `text`; no digits give 0. Saturates at 65536 so that a
// long run of digits cannot wrap around into an accepted port. Callers
// decide which values they accept.
inline unsigned parsePortArgument(const char* text) noexcept {
    unsigned value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + unsigned(*text - '0');
        if (value > 65535) return 65536;
    }
    return value;
}

}  // namespace kv

#endif
