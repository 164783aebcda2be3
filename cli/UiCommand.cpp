/*
 * Checks that the local service serves its dashboard, prints the dashboard's URL and, on request,
 * opens it in the desktop's browser. The URL carries the token, so the browser is given the path
 * of a redirect page instead of the URL itself. That page sits in a fresh private directory and is
 * removed only when no browser could be started.
 */
#include "cli/UiCommand.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "cli/HttpClient.hpp"
#include "host/OsUtils.hpp"

namespace kv {

namespace {

constexpr uint64_t UI_CHECK_TIMEOUT_MS = 10000;
constexpr uint64_t UI_CHECK_MAX_BYTES = 1048576;

// Leaves only the unreserved URL characters as they are, so '/' (0x2F) becomes "%2F". The loop
// variable is unsigned because a negative char would give a bad index into HEX.
std::string percentEncoded(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.' || ch == '_' || ch == '~') {
            out += char(ch);
        } else {
            out += '%';
            out += HEX[ch >> 4];
            out += HEX[ch & 15];
        }
    }
    return out;
}

// A file only this user can read that sends the browser on to url.
std::string writeRedirectPage(const std::string& url) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // mkdtemp replaces the X's in place and creates the directory for this user alone, so dir
    // holds the real path afterwards.
    std::string dir = std::string(runtime && *runtime ? runtime : "/tmp") + "/kelvorin-ui-XXXXXX";
    if (!::mkdtemp(&dir[0])) return std::string();
    const std::string page = dir + "/open.html";
    // The URL goes into a quoted attribute without HTML escaping. That works because
    // percent-encoding leaves no quote or ampersand in the token.
    const std::string html = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                             url + "\"><title>Kelvorin One</title>";
    if (!OsUtils::writeSecretFile(page, html.data(), html.size())) {
        ::unlink(page.c_str());
        ::rmdir(dir.c_str());
        return std::string();
    }
    return page;
}

// The page holds the token: once no browser will read it, it goes with its
// directory. A browser that was started may read it later, so it stays then.
void removeRedirectPage(const std::string& page) {
    ::unlink(page.c_str());
    ::rmdir(page.substr(0, page.rfind('/')).c_str());
}

bool openInBrowser(const std::string& file) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execlp("xdg-open", "xdg-open", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // Exit code 127 from the child, when xdg-open could not be run, counts as failure here like
    // any other nonzero code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string dashboardUrl(const InetAddress& server, const std::string& token) {
    // Only the family and port of server are used; the host is the loopback address of that
    // family.
    const std::string host = server.isV6() ? "[::1]" : "127.0.0.1";
    return "http://" + host + ":" + std::to_string(server.port()) + "/#token=" + percentEncoded(token);
}

int runUiCommand(const char* argv0, const InetAddress& server, const std::string& token, bool open) {
    std::map<std::string, std::string> responseHeaders;
    std::string page;
    const unsigned status = HttpClient::request("GET", UI_CHECK_MAX_BYTES, UI_CHECK_TIMEOUT_MS, server, "/", {},
                                                nullptr, 0, responseHeaders, page);
    // Status 0 means no HTTP answer came, and page then holds the reason, which is why it is
    // printed as text.
    if (status == 0) {
        std::fprintf(stderr, "%s: the service does not answer on port %u (%s); start it first\n", argv0,
                     server.port(), page.c_str());
        return 1;
    }
    if (status != 200) {
        std::fprintf(stderr,
                     "%s: the service answers but has no dashboard (status %u): its files belong in the ui folder of "
                     "its home, or in share/kelvorin-one/ui beside the installed program\n",
                     argv0, status);
        return 1;
    }
    const std::string url = dashboardUrl(server, token);
    std::printf("%s\n", url.c_str());
    // Pushes the URL out before waiting on xdg-open, also when stdout is a pipe and therefore
    // buffered.
    std::fflush(stdout);
    if (!open) return 0;
    const std::string file = writeRedirectPage(url);
    if (file.empty() || !openInBrowser(file)) {
        if (!file.empty()) removeRedirectPage(file);
        std::fprintf(stderr, "%s: could not start a browser (xdg-open); open the address above yourself\n", argv0);
        return 1;
    }
    return 0;
}

}  // namespace kv
