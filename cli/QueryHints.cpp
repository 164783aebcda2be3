/*
 * Builds the messages that explain a failed query and prints them as a plain line or as JSON. Only
 * ErrorReport::fail prints; the other functions return text, drawn from the HTTP status, the state
 * of the files under the home directory, or the service's reply. An empty string from
 * failureReason or homeFileHint means there is nothing specific to say, so callers need to test
 * for it.
 */
#include "cli/QueryHints.hpp"

#include <grp.h>
#include <json-parser/json.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "host/JsonText.hpp"

namespace kv {

namespace {

constexpr size_t NETWORK_ID_DIGITS = 16;

}  // namespace

// Leading zeros have to be written out: "1" is refused, while "0000000000000001" passes.
bool isNetworkIdText(const std::string& text) {
    if (text.size() != NETWORK_ID_DIGITS) return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string networkIdRule(const std::string& given) {
    return "a network id is 16 hexadecimal digits (0-9, a-f), e.g. 8056c2e21c000001; got \"" + given + "\"";
}

std::string failureReason(const QueryContext& c, unsigned status) {
    switch (status) {
        case 0:
            return "nothing answered at " + c.host + " port " + std::to_string(c.port) + " (home " + c.home +
                   "): is the service running?";
        case 401:
            if (c.tokenGiven) return "the service refused the token given with -T";
            return "the service refused the token read from " + c.home +
                   "/authtoken.secret (or ~/.kelvorinOneAuthToken); is that the home of the service on port " +
                   std::to_string(c.port) + "?";
        case 404:
            // Commands other than these two fall through to the general text below.
            if (c.command == "join" || c.command == "leave")
                return "network " + c.argument + " is " +
                       (c.command == "leave" ? "not joined" : "not known to the service");
            return "the service has no such item: " + c.command;
        default:
            return std::string();
    }
}

int ErrorReport::fail(int exitStatus, const std::string& message, unsigned httpStatus) const {
    if (json) {
        // The message has no quotes around it in the format because jsonQuoted supplies them. JSON
        // goes to stdout and plain text to stderr, so a script reading stdout sees only JSON.
        std::printf("{\"status\": %u, \"message\": %s}\n", httpStatus, jsonQuoted(message).c_str());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "%s: %s\n", argv0, message.c_str());
        std::fflush(stderr);
    }
    return exitStatus;
}

namespace {

std::string ownership(const struct stat& st) {
    // An id with no entry in the user or group database gives null, and the number is shown
    // instead.
    const struct passwd* user = ::getpwuid(st.st_uid);
    const struct group* group = ::getgrgid(st.st_gid);
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%.4o", unsigned(st.st_mode & 07777));
    return std::string("owner ") + (user ? user->pw_name : std::to_string(st.st_uid)) + ", group " +
           (group ? group->gr_name : std::to_string(st.st_gid)) + ", mode " + mode;
}

}  // namespace

std::string homeFileHint(const std::string& home, const char* name) {
    const std::string path = home + "/" + name;
    struct stat st;
    const bool isToken = std::strcmp(name, "authtoken.secret") == 0;
    const std::string ways = isToken ? "run this as its owner, join its group (if the group may read it), or keep a "
                                       "copy readable only by you in ~/.kelvorinOneAuthToken"
                                     : "run this as its owner or give the port with -p<port> (9993 by default)";
    if (::stat(home.c_str(), &st) != 0) return errno == EACCES ? "cannot look into " + home + ": " + std::strerror(errno) + "; " + ways : std::string();
    // Execute permission on a directory is the right to reach names inside it. Without this test,
    // the stat of the file below would fail and the hint would be lost as an empty string.
    if (::access(home.c_str(), X_OK) != 0)
        return home + " is not open to this user (" + ownership(st) + "); " + ways;
    // Refills `st`, so the ownership text below describes the file and no longer the home
    // directory.
    if (::stat(path.c_str(), &st) != 0) return std::string();
    if (::access(path.c_str(), R_OK) != 0)
        return path + " is not readable by this user (" + ownership(st) + "); " + ways;
    return std::string();
}

std::string serviceErrorText(const std::string& body) {
    std::string text;
    if (json_value* root = json_parse(body.data(), body.size())) {
        // The loop does not stop at a match, so the last string entry named "error" wins.
        for (unsigned i = 0; root->type == json_object && i < root->u.object.length; ++i) {
            const json_object_entry& e = root->u.object.values[i];
            if (std::strcmp(e.name, "error") == 0 && e.value && e.value->type == json_string)
                text.assign(e.value->u.string.ptr, e.value->u.string.length);
        }
        json_value_free(root);
    }
    // Covers a body that is not JSON, one without an "error" string, and one where that string is
    // empty. Line ends are then trimmed, so "not found\r\n" gives "not found".
    if (text.empty()) text = body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace kv
