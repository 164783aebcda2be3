#ifndef KV_CLI_UICOMMAND_HPP
#define KV_CLI_UICOMMAND_HPP

#include <string>

#include "core/InetAddress.hpp"

namespace kv {

// The dashboard's address on the service at server, with the token in the
// fragment (which a browser never sends to a server, so no log keeps it):
// "http://127.0.0.1:<port>/#token=<token, percent-encoded>".
std::string dashboardUrl(const InetAddress& server, const std::string& token);

// "kelvorin-cli ui [open]": checks that the service answers and serves
// the dashboard, prints its URL alone on a line, and with "open" hands it
// to the desktop's browser (xdg-open) through a private file, so the token
// never appears in a command line other users may read. 0 on success; 1,
// with one line on stderr saying why, when the service does not answer,
// has no dashboard, or no browser could be started.
int runUiCommand(const char* argv0, const InetAddress& server, const std::string& token, bool open);

}  // namespace kv

#endif
