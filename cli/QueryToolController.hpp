#ifndef KV_CLI_QUERYTOOLCONTROLLER_HPP
#define KV_CLI_QUERYTOOLCONTROLLER_HPP

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/InetAddress.hpp"

namespace kv {

// The query tool's "controller" commands, which drive the network
// controller of the service through its /controller routes. words are the
// command line's words that are not switches, "controller" first. Prints
// lines beginning with the HTTP status (or the raw JSON with rawJson) and
// returns the exit status: 0 success, 1 a non-200 answer or an unusable
// one (with rawJson as an object {"status", "message"}), 2 a malformed
// command (usage on standard error).
int runControllerCommand(const std::vector<std::string>& words, bool rawJson, const InetAddress& server,
                         const std::map<std::string, std::string>& headers);

// Whether the words make a controller command the tool knows (checked
// before the service is looked for).
bool isControllerCommand(const std::vector<std::string>& words);

// The lines "controller help" prints.
void printControllerUsage(FILE* out);

}  // namespace kv

#endif
