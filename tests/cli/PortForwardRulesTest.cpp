// The words of `kelvorin-cli forward` rules: TCP by default, "tcp" or
// "udp" after the kind, IPv6 network addresses in brackets.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "cli/PortForward.hpp"

namespace kv {
namespace {

// Splits at single spaces: "publish 8080 8000" is cut at 7, 12 and its end 17 into three words.
// Two spaces in a row would give an empty word between them, and an empty text gives no words.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        // The last word has no space after it, so it ends at the end of the text; start then
        // passes the size and the loop stops.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string localText(const ForwardRule& r) {
    return SocketAddress::of(reinterpret_cast<const struct sockaddr*>(&r.local), sizeof(r.local)).text();
}

TEST(PortForwardRulesTest, ReadsEachRuleOrSaysWhatIsWrong) {
    struct Row {
        const char* words;
        bool ok;
        const char* rule;  // "kind udp|tcp network-port-or-remote local", or a piece of the error
    } rows[] = {
        {"publish 8080 8000", true, "publish tcp 8080 127.0.0.1:8000"},
        {"publish tcp 8080 10.0.0.2:8000", true, "publish tcp 8080 10.0.0.2:8000"},
        {"publish udp 53 5353", true, "publish udp 53 127.0.0.1:5353"},
        {"reach 10.1.2.3:5432 5432", true, "reach tcp 10.1.2.3:5432 127.0.0.1:5432"},
        {"reach udp 10.1.2.3:53 127.0.0.2:5300", true, "reach udp 10.1.2.3:53 127.0.0.2:5300"},
        {"reach udp [fd00::1]:53 5300", true, "reach udp [fd00::1]:53 127.0.0.1:5300"},
        {"reach [fd00::1]:80 8080", true, "reach tcp [fd00::1]:80 127.0.0.1:8080"},
        {"reach tcp [fd00::1]:80 8080", true, "reach tcp [fd00::1]:80 127.0.0.1:8080"},
        {"reach [fd00::1] 8080", false, "is not a network address"},
        {"reach udp [fd00::1:53 5300", false, "is not a network address"},
        {"reach udp [not-an-address]:53 5300", false, "is not a network address"},
        {"reach udp 10.1.2.3 5300", false, "is not a network address"},
        {"publish udp 0 5353", false, "is not a port"},
        {"publish udp 65536 5353", false, "is not a port"},
        {"publish udp 53 localhost:5353", false, "is not a local service"},
        {"publish udp 53", false, "a rule is"},
        {"publish udp", false, "a rule is"},
        {"publish 53", false, "a rule is"},
        {"listen udp 53 5353", false, "is not a rule"},
        {"publish sctp 53 5353", false, "is not a port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words);
        const std::vector<std::string> w = words(row.words);
        size_t at = 0;
        ForwardRule rule;
        std::string error;
        // A fatal check: the code below reads either the rule or the error, and which of them
        // means anything depends on this result.
        ASSERT_EQ(parseForwardRule(w, at, rule, error), row.ok) << error;
        if (!row.ok) {
            EXPECT_NE(error.find(row.rule), std::string::npos) << error;
            continue;
        }
        // The parser moves `at` past what it used: three words without a protocol, four with one.
        EXPECT_EQ(at, w.size()) << "every word of the rule taken";
        // A publish rule has a bare port on the network side, a reach rule a whole address, so the
        // middle part comes from different fields.
        const std::string middle = rule.kind == ForwardRule::PUBLISH ? std::to_string(rule.networkPort) : rule.remote.text();
        EXPECT_EQ(std::string(rule.kind == ForwardRule::PUBLISH ? "publish" : "reach") + (rule.udp ? " udp " : " tcp ") +
                      middle + " " + localText(rule),
                  row.rule);
    }
}

// The rules take four, three and three words, so `at` goes 0, 4, 7, 10 and the loop ends at the
// size.
TEST(PortForwardRulesTest, SeveralRulesFollowEachOther) {
    const std::vector<std::string> w = words("publish udp 53 5353 reach 10.1.2.3:22 2222 publish 80 8000");
    size_t at = 0;
    std::vector<ForwardRule> rules;
    std::string error;
    while (at < w.size()) {
        ForwardRule r;
        // Each round needs `at` to advance, and the fatal check leaves the test on a refusal
        // instead of trying the same words again.
        ASSERT_TRUE(parseForwardRule(w, at, r, error)) << error;
        rules.push_back(r);
    }
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_TRUE(rules[0].udp);
    EXPECT_FALSE(rules[1].udp);
    EXPECT_EQ(rules[1].remote.text(), "10.1.2.3:22");
    EXPECT_EQ(rules[2].networkPort, 80);
}

}  // namespace
}  // namespace kv
