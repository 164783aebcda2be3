#ifndef KV_CLI_QUERYHINTS_HPP
#define KV_CLI_QUERYHINTS_HPP

#include <string>

namespace kv {

// What the query tool knew when a request failed, for the line that says
// why on standard error.
struct QueryContext {
    const char* argv0;
    std::string home;
    std::string host;
    unsigned port;
    bool tokenGiven;  // by -T, not read from the home directory
    std::string command;
    std::string argument;
};

// A network id as join and leave take it: exactly 16 hexadecimal digits.
bool isNetworkIdText(const std::string& text);

// One line on standard error saying what a network id looks like.
void explainNetworkId(const char* argv0, const std::string& given);

// One line on standard error for a request that did not answer 200: the
// address and home tried when nothing answered (status 0), the token's
// origin for 401, the unknown network or path for 404. Nothing for other
// statuses.
void explainFailure(const QueryContext& context, unsigned status);

}  // namespace kv

#endif
