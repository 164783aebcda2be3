#ifndef KV_CLI_QUERYHINTS_HPP
#define KV_CLI_QUERYHINTS_HPP

#include <string>

namespace kv {

// What the query tool knew when a request failed, for the line that says
// why.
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

// What a network id looks like, and what was given instead.
std::string networkIdRule(const std::string& given);

// Why a request did not answer 200: the address and home tried when nothing
// answered (status 0), the token's origin for 401, the unknown network or
// path for 404. Empty for other statuses.
std::string failureReason(const QueryContext& context, unsigned status);

// The tool's own failures: one line "<argv0>: <message>" on standard error,
// or, in JSON mode, one object {"status": <HTTP status, 0 when the service
// gave none>, "message": <message>} on standard output, so that a script
// that asked for JSON always reads JSON. Returns exitStatus.
struct ErrorReport {
    const char* argv0 = "kelvorin-cli";
    bool json = false;
    int fail(int exitStatus, const std::string& message, unsigned httpStatus = 0) const;
};

// Why the token or port could not be read from a home that holds them
// (the file or the home is not readable by this user: owner, group and
// mode, and the ways in), or empty when they simply are not there.
std::string homeFileHint(const std::string& home, const char* name);

// The "error" text of a JSON error body from the service, else the body
// itself without trailing newlines.
std::string serviceErrorText(const std::string& body);

}  // namespace kv

#endif
