// Malformed "controller" commands of the query tool end with the usage
// text before anything is sent.
#include <gtest/gtest.h>

#include "cli/QueryToolController.hpp"

namespace kv {
namespace {

// Calls the command function in-process and tells the outcomes apart by exit code and stream: 2
// with usage on stderr for a malformed command, 0 with usage on stdout for help, 1 for a
// well-formed request that gets no answer.
TEST(QueryToolControllerTest, MalformedCommandsPrintUsageAndSendNothing) {
    const std::string nwid = "0123456789abcdef", node = "0123456789";
    const std::vector<std::vector<std::string>> rows = {
        {"controller"},
        {"controller", "frobnicate"},
        {"controller", "list", "extra"},
        {"controller", "show"},
        {"controller", "set", nwid},
        {"controller", "create", "novalue"},
        {"controller", "create", "=value"},
        {"controller", "authorize", nwid},
        {"controller", "authorize", nwid, node, "old"},
        {"controller", "assign", nwid, node},
        {"controller", "bridge", nwid, node, "maybe"},
    };
    for (const auto& words : rows) {
        std::string label;
        for (const std::string& w : words) label += w + " ";
        SCOPED_TRACE(label);
        // No server listens on the nil address: a request would answer 1.
        testing::internal::CaptureStderr();
        EXPECT_EQ(2, runControllerCommand(words, false, InetAddress(), {}));
        // Fetching the text also ends the capture; gtest allows one per stream, so the next row
        // could not start its own otherwise.
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("controller create"));
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, runControllerCommand({"controller", "help"}, false, InetAddress(), {}));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("controller authorize"));
    testing::internal::CaptureStdout();
    // The well-formed counterpart to the rows: its 1 shows that their 2 comes from before the
    // request.
    EXPECT_EQ(1, runControllerCommand({"controller", "list"}, false, InetAddress(), {}));
    // Position 0, not merely present: the status line must open the output.
    EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("0 controller "));
}

}  // namespace
}  // namespace kv
