// The one line a program under the launcher gets when it listens on every
// address: only for a TCP server's wildcard bind the library leaves to the
// kernel, and once however often it binds.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "netcon/InterceptHarness.hpp"

namespace {

using kvtest::PreloadedChild;

constexpr int PROGRAM_DEADLINE_S = 30;
constexpr const char* HINT = "kelvorin-intercept: a TCP socket bound to every address (0.0.0.0)";

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(InterceptHintTest, ListeningOnEveryAddressWithoutTheSwitchSaysSoOnce) {
    const std::string python = kvtest::findProgram("python3");
    if (python.empty()) GTEST_SKIP() << "python3 not installed";
    // Each program binds, prints "bound", and ends; binds that fail (no
    // port behind the network) are fine, only the hint is looked at.
    const struct {
        const char* label;
        const char* program;
        std::vector<std::string> env;
        size_t hints;
    } cases[] = {
        {"TCP on every address, twice",
         "import socket\n"
         "for _ in range(2):\n"
         "    s = socket.socket(); s.bind(('0.0.0.0', 0)); p = s.getsockname()[1]; s.close()\n"
         "    t = socket.socket(); t.bind(('0.0.0.0', p)); t.close()\n",
         {},
         1},
        {"TCP on every address over IPv6",
         "import socket\ns = socket.socket(socket.AF_INET6); s.bind(('::', 0)); p = s.getsockname()[1]; s.close()\n"
         "t = socket.socket(socket.AF_INET6); t.bind(('::', p))\n",
         {},
         1},
        {"a client's bind to port 0", "import socket\ns = socket.socket(); s.bind(('0.0.0.0', 0))\n", {}, 0},
        {"loopback", "import socket\ns = socket.socket(); s.bind(('127.0.0.1', 0)); p = s.getsockname()[1]; s.close()\n"
                     "t = socket.socket(); t.bind(('127.0.0.1', p))\n",
         {}, 0},
        {"UDP on every address",
         "import socket\ns = socket.socket(type=socket.SOCK_DGRAM); s.bind(('0.0.0.0', 0)); p = s.getsockname()[1]\n"
         "s.close(); t = socket.socket(type=socket.SOCK_DGRAM); t.bind(('0.0.0.0', p))\n",
         {}, 0},
        {"every address asked for",
         "import socket\ntry:\n    s = socket.socket(); s.bind(('0.0.0.0', 4999))\nexcept OSError:\n    pass\n",
         {"KELVORIN_INTERCEPT_ANY=1"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string program = std::string(c.program) + "print('bound')\n";
        PreloadedChild child(kvtest::randomNetworkId(), {python, "-c", program}, c.env);
        const kvtest::ChildResult r = child.wait(PROGRAM_DEADLINE_S);
        EXPECT_TRUE(r.exitedWith(0)) << r.output;
        EXPECT_EQ(countOf(r.output, HINT), c.hints) << r.output;
    }
}

}  // namespace
