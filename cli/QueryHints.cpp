/*
 * Puts into words, on standard error, why a query failed. The query tool checks a network id
 * before it sends anything and explains a bad one here; explainFailure runs after the reply, using
 * the QueryContext filled in by then.
 */
#include "cli/QueryHints.hpp"

#include <cctype>
#include <cstdio>

namespace kv {

namespace {

constexpr size_t NETWORK_ID_DIGITS = 16;

}  // namespace

bool isNetworkIdText(const std::string& text) {
    if (text.size() != NETWORK_ID_DIGITS) return false;
    // Upper-case digits pass too. The cast matters because isxdigit is undefined for a negative
    // char.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

void explainNetworkId(const char* argv0, const std::string& given) {
    std::fprintf(stderr,
                 "%s: a network id is 16 hexadecimal digits (0-9, a-f), e.g. 8056c2e21c000001; got \"%s\"\n", argv0,
                 given.c_str());
}

void explainFailure(const QueryContext& c, unsigned status) {
    switch (status) {
        case 0:
            std::fprintf(stderr, "%s: nothing answered at %s port %u (home %s): is the service running?\n", c.argv0,
                         c.host.c_str(), c.port, c.home.c_str());
            break;
        case 401:
            if (c.tokenGiven)
                std::fprintf(stderr, "%s: the service refused the token given with -T\n", c.argv0);
            else
                std::fprintf(stderr,
                             "%s: the service refused the token read from %s/authtoken.secret (or "
                             "~/.kelvorinOneAuthToken); is that the home of the service on port %u?\n",
                             c.argv0, c.home.c_str(), c.port);
            break;
        // For join and leave the item is the network in the argument; otherwise the command itself
        // names what was asked for, such as a literal path.
        case 404:
            if (c.command == "join" || c.command == "leave")
                std::fprintf(stderr, "%s: network %s is %s\n", c.argv0, c.argument.c_str(),
                             c.command == "leave" ? "not joined" : "not known to the service");
            else
                std::fprintf(stderr, "%s: the service has no such item: %s\n", c.argv0, c.command.c_str());
            break;
        // Other statuses get no hint, as the caller has already printed status and body.
        default:
            break;
    }
    std::fflush(stderr);
}

}  // namespace kv
