#ifndef KV_CLI_PORTARGUMENT_HPP
#define KV_CLI_PORTARGUMENT_HPP

namespace kv {

// A port as the front ends read it from a file: the leading decimal digits
// of `text`; no digits give 0. Saturates at 65536 so that a long run of
// digits cannot wrap around into an accepted port. Callers decide which
// values they accept.
inline unsigned parsePortArgument(const char* text) noexcept {
    unsigned value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + unsigned(*text - '0');
        if (value > 65535) return 65536;
    }
    return value;
}

// A port as a user types it on the command line: one or more decimal
// digits and nothing else, at most 65535. "-1", "abc", "12abc", "" and
// values past 65535 are refused, so a typo never becomes a random port.
inline bool readPortText(const char* text, unsigned& port) noexcept {
    if (!text || !*text) return false;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    const unsigned value = parsePortArgument(text);
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace kv

#endif
