// The SOCKS5 negotiation as the proxy reads it: each row is what a client
// sends and what it must get back, fed whole and again one byte at a time
// (the two must agree).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "cli/Socks5Protocol.hpp"

namespace kv {
namespace {

using Step = Socks5Handshake::Step;

// Values are given as int so that a byte such as 0xff can stand in a braced list next to small
// numbers; the cast keeps the low eight bits. Zero bytes are kept too, because they are pushed one
// by one and no C string is involved.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(char(b));
    return s;
}
// A request: command, address type, address bytes, port.
std::string request(int command, int type, const std::string& address, uint16_t port) {
    // The third byte is reserved and zero, and the port goes high byte first, so 443 becomes 1,
    // 0xbb. The address must already be in the form its type needs: four or sixteen raw bytes, or
    // for a host name the result of name(), whose length byte is part of it.
    return bytes({5, command, 0, type}) + address + bytes({port >> 8, port & 0xff});
}
// One length byte, then the text, with no terminator. That byte can count no further than 255, so
// a longer text would get a wrong length. An empty text gives a single zero byte, which the
// empty-name row relies on.
std::string name(const std::string& text) { return std::string(1, char(text.size())) + text; }
// The login message starts with its own version number, 1, where the greeting and the request
// start with 5.
std::string login(const std::string& user, const std::string& password) {
    return bytes({1}) + name(user) + name(password);
}

// A greeting is the version, the number of methods offered, then one byte for each method: 0 is no
// authentication and 2 is user name and password.
const std::string NO_AUTH = bytes({5, 1, 0});
const std::string PASSWORD_AUTH = bytes({5, 1, 2});
const std::string CHOSE_NONE = bytes({5, 0});
const std::string CHOSE_PASSWORD = bytes({5, 2});
const std::string NONE_ACCEPTABLE = bytes({5, 0xff});
// The first byte is the login's version 1 again. The second is the status, where zero lets the
// client go on and other values refuse it.
const std::string LOGIN_OK = bytes({1, 0});
const std::string LOGIN_REFUSED = bytes({1, 1});
const std::string TEN_1_2_3 = bytes({10, 1, 2, 3});

// A failed request has no bound address to report, so the expected replies carry address 0 and
// port 0.
std::string replyOf(Socks5Reply code) { return Socks5Handshake::reply(code, 0, 0); }

// One client conversation. The output field holds all answers joined in order, for instance method
// choice, then login status, then a failure reply. When step is REQUEST it ends before any reply
// to the request itself, as the handshake has only read it by then.
struct Row {
    const char* label;
    bool withUsers;
    std::string input;
    Step step;
    std::string output;
    std::string target;  // "ip:port", "[ipv6]:port" or "name:port" when step is REQUEST
    // Compared only when step is REQUEST. The default lets CONNECT rows and failing rows leave it
    // out.
    bool udp = false;    // a UDP ASSOCIATE rather than a CONNECT
};

// Turns an address into one string so that the tables can state it readably and a mismatch prints
// clearly. The name case is tested first, then IPv6, and what is left is taken as IPv4.
std::string targetText(const Socks5Address& t) {
    if (t.isName()) return t.name + ":" + std::to_string(t.port);
    if (t.type == Socks5Address::IPV6) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, t.ipv6, text, sizeof(text));
        // The brackets keep the port apart from the colons of the address. inet_ntop shortens runs
        // of zeros, so sixteen zero bytes with port 5353 read "[::]:5353", and the tables must use
        // that short form.
        return "[" + std::string(text) + "]:" + std::to_string(t.port);
    }
    // The IPv4 address is a number with its first part in the top byte: 0x0a010203 gives 10, 1, 2,
    // 3 as the shifts go down by eight.
    return std::to_string(t.ipv4 >> 24) + "." + std::to_string((t.ipv4 >> 16) & 0xff) + "." +
           std::to_string((t.ipv4 >> 8) & 0xff) + "." + std::to_string(t.ipv4 & 0xff) + ":" + std::to_string(t.port);
}

const std::string FD00_1 = bytes({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

TEST(Socks5HandshakeTest, AnswersEachClientAsTheProtocolSays) {
    Socks5Credentials users;
    std::string error;
    // The rows with withUsers set depend on these two users, so the test stops here if the list
    // cannot be read.
    ASSERT_TRUE(users.parse("alice:s3cret\nbob:hunter2\n", error)) << error;
    const std::vector<Row> rows = {
        {"connect to an IPv4 address", false, NO_AUTH + request(1, 1, TEN_1_2_3, 80), Step::REQUEST, CHOSE_NONE,
         "10.1.2.3:80"},
        {"connect to a name", false, NO_AUTH + request(1, 3, name("89abcdef01.kelvorin"), 443), Step::REQUEST,
         CHOSE_NONE, "89abcdef01.kelvorin:443"},
        {"no-authentication among several methods", false, bytes({5, 3, 2, 1, 0}) + request(1, 1, TEN_1_2_3, 1),
         Step::REQUEST, CHOSE_NONE, "10.1.2.3:1"},
        {"port 65535 read big-endian", false, NO_AUTH + request(1, 1, TEN_1_2_3, 65535), Step::REQUEST, CHOSE_NONE,
         "10.1.2.3:65535"},
        {"nothing yet", false, "", Step::NEED_MORE, "", ""},
        {"greeting cut short", false, bytes({5, 2, 0}), Step::NEED_MORE, "", ""},
        {"request cut inside the address", false, NO_AUTH + bytes({5, 1, 0, 1, 10, 1}), Step::NEED_MORE, CHOSE_NONE,
         ""},
        {"request cut inside a name", false, NO_AUTH + bytes({5, 1, 0, 3, 9}) + "abc", Step::NEED_MORE, CHOSE_NONE,
         ""},
        {"SOCKS4 client", false, bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}), Step::FAILED, "", ""},
        {"HTTP instead of SOCKS", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Step::FAILED, "", ""},
        {"no methods offered", false, bytes({5, 0}), Step::FAILED, NONE_ACCEPTABLE, ""},
        {"only a password offered to a proxy without users", false, PASSWORD_AUTH, Step::FAILED, NONE_ACCEPTABLE, ""},
        {"request with a wrong version", false, NO_AUTH + bytes({4, 1, 0, 1}) + TEN_1_2_3 + bytes({0, 80}),
         Step::FAILED, CHOSE_NONE + replyOf(SOCKS5_GENERAL_FAILURE), ""},
        {"BIND", false, NO_AUTH + request(2, 1, TEN_1_2_3, 80), Step::FAILED,
         CHOSE_NONE + replyOf(SOCKS5_COMMAND_NOT_SUPPORTED), ""},
        {"UDP ASSOCIATE from a port not yet known", false, NO_AUTH + request(3, 1, bytes({0, 0, 0, 0}), 0),
         Step::REQUEST, CHOSE_NONE, "0.0.0.0:0", true},
        {"UDP ASSOCIATE naming the client's port", false, NO_AUTH + request(3, 1, bytes({127, 0, 0, 1}), 40000),
         Step::REQUEST, CHOSE_NONE, "127.0.0.1:40000", true},
        {"UDP ASSOCIATE with an IPv6 source", false, NO_AUTH + request(3, 4, std::string(16, '\0'), 5353),
         Step::REQUEST, CHOSE_NONE, "[::]:5353", true},
        {"UDP ASSOCIATE with a name", false, NO_AUTH + request(3, 3, name("client"), 7), Step::REQUEST, CHOSE_NONE,
         "client:7", true},
        {"UDP ASSOCIATE cut inside the IPv6 address", false, NO_AUTH + bytes({5, 3, 0, 4}) + std::string(9, '\0'),
         Step::NEED_MORE, CHOSE_NONE, ""},
        {"UDP ASSOCIATE with an unknown address type", false, NO_AUTH + bytes({5, 3, 0, 2, 1, 2, 3, 4, 0, 80}),
         Step::FAILED, CHOSE_NONE + replyOf(SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED), ""},
        {"UDP ASSOCIATE after a refused login", true, PASSWORD_AUTH + login("bob", "x") + request(3, 1, TEN_1_2_3, 1),
         Step::FAILED, CHOSE_PASSWORD + LOGIN_REFUSED, ""},
        {"UDP ASSOCIATE after the right login", true, PASSWORD_AUTH + login("bob", "hunter2") + request(3, 1, TEN_1_2_3, 1),
         Step::REQUEST, CHOSE_PASSWORD + LOGIN_OK, "10.1.2.3:1", true},
        {"unknown command", false, NO_AUTH + request(9, 1, TEN_1_2_3, 80), Step::FAILED,
         CHOSE_NONE + replyOf(SOCKS5_COMMAND_NOT_SUPPORTED), ""},
        {"unknown address type", false, NO_AUTH + bytes({5, 1, 0, 7, 1, 2, 3, 4, 0, 80}), Step::FAILED,
         CHOSE_NONE + replyOf(SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED), ""},
        {"connect to an IPv6 address", false, NO_AUTH + request(1, 4, FD00_1, 80), Step::REQUEST, CHOSE_NONE,
         "[fd00::1]:80"},
        {"connect cut inside the IPv6 address", false, NO_AUTH + bytes({5, 1, 0, 4, 0xfd, 0}), Step::NEED_MORE,
         CHOSE_NONE, ""},
        {"connect cut before the IPv6 port", false, NO_AUTH + bytes({5, 1, 0, 4}) + FD00_1 + bytes({0}),
         Step::NEED_MORE, CHOSE_NONE, ""},
        {"empty name", false, NO_AUTH + request(1, 3, name(""), 80), Step::FAILED,
         CHOSE_NONE + replyOf(SOCKS5_GENERAL_FAILURE), ""},
        {"name with a NUL byte", false, NO_AUTH + request(1, 3, name(std::string("ab\0cd", 5)), 80), Step::FAILED,
         CHOSE_NONE + replyOf(SOCKS5_HOST_UNREACHABLE), ""},
        {"name with a newline", false, NO_AUTH + request(1, 3, name("a\nb"), 80), Step::FAILED,
         CHOSE_NONE + replyOf(SOCKS5_HOST_UNREACHABLE), ""},
        {"right user and password", true, PASSWORD_AUTH + login("bob", "hunter2") + request(1, 1, TEN_1_2_3, 22),
         Step::REQUEST, CHOSE_PASSWORD + LOGIN_OK, "10.1.2.3:22"},
        {"wrong password", true, PASSWORD_AUTH + login("alice", "hunter2"), Step::FAILED,
         CHOSE_PASSWORD + LOGIN_REFUSED, ""},
        {"unknown user", true, PASSWORD_AUTH + login("carol", "s3cret"), Step::FAILED, CHOSE_PASSWORD + LOGIN_REFUSED,
         ""},
        {"password a prefix of the right one", true, PASSWORD_AUTH + login("alice", "s3cre"), Step::FAILED,
         CHOSE_PASSWORD + LOGIN_REFUSED, ""},
        {"password longer than the right one", true, PASSWORD_AUTH + login("alice", "s3cret!"), Step::FAILED,
         CHOSE_PASSWORD + LOGIN_REFUSED, ""},
        {"user name a prefix of a user's", true, PASSWORD_AUTH + login("ali", "s3cret"), Step::FAILED,
         CHOSE_PASSWORD + LOGIN_REFUSED, ""},
        {"no-authentication offered to a proxy with users", true, NO_AUTH + request(1, 1, TEN_1_2_3, 80),
         Step::FAILED, NONE_ACCEPTABLE, ""},
        {"login message with a wrong version", true, PASSWORD_AUTH + bytes({5}) + name("alice") + name("s3cret"),
         Step::FAILED, CHOSE_PASSWORD + LOGIN_REFUSED, ""},
        {"empty user name", true, PASSWORD_AUTH + bytes({1, 0, 1, 'x'}), Step::FAILED,
         CHOSE_PASSWORD + LOGIN_REFUSED, ""},
        {"request before the login", true, PASSWORD_AUTH + request(1, 1, TEN_1_2_3, 80), Step::FAILED,
         CHOSE_PASSWORD + LOGIN_REFUSED, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A null pointer stands for a proxy without users, which accepts only the
        // no-authentication method in these rows. With users, only the password method is
        // accepted. The list is declared outside the loop, so it outlives each handshake that is
        // given its address.
        const Socks5Credentials* credentials = row.withUsers ? &users : nullptr;
        Socks5Handshake whole(credentials);
        const uint8_t* data = reinterpret_cast<const uint8_t*>(row.input.data());
        // The greeting, login and request arrive in a single call here, so feed must go on to the
        // next message while bytes are left.
        const Step step = whole.feed(data, row.input.size());
        EXPECT_EQ(step, row.step);
        EXPECT_EQ(whole.takeOutput(), row.output);
        if (row.step == Step::REQUEST) {
            EXPECT_EQ(targetText(whole.target()), row.target);
            EXPECT_EQ(whole.udpAssociate(), row.udp);
        }
        if (row.step == Step::FAILED) {
            EXPECT_FALSE(whole.reason().empty());
        }

        // A handshake keeps its place between calls, so the second pass needs a new one.
        Socks5Handshake piecewise(credentials);
        // The loop below does not run for an empty input, so that row gets its step from one call
        // with length zero. Other rows start at NEED_MORE, which lets the loop take its first
        // byte.
        Step last = row.input.empty() ? piecewise.feed(data, 0) : Step::NEED_MORE;
        std::string output;
        // Feeding stops once the step is settled, so bytes that follow a failure are not fed. A
        // row that expects NEED_MORE runs through its whole input.
        for (size_t i = 0; i < row.input.size() && last == Step::NEED_MORE; ++i) {
            last = piecewise.feed(data + i, 1);
            // Output is taken after each byte and appended, so takeOutput must hand over each
            // answer once. If it kept what it had returned, the 5 0 of the greeting would appear
            // again with every later byte.
            output += piecewise.takeOutput();
        }
        EXPECT_EQ(last, row.step) << "fed one byte at a time";
        EXPECT_EQ(output, row.output) << "fed one byte at a time";
        if (row.step == Step::REQUEST) {
            EXPECT_EQ(targetText(piecewise.target()), row.target);
            EXPECT_EQ(piecewise.udpAssociate(), row.udp);
        }
    }
}

// A client may send its first data without waiting for the reply. The greeting takes 3 bytes and
// the request 10, so rest() must start at offset 13, with nothing lost or added.
TEST(Socks5HandshakeTest, KeepsBytesSentAfterTheRequestForTheDestination) {
    Socks5Handshake h(nullptr);
    const std::string input = NO_AUTH + request(1, 1, TEN_1_2_3, 80) + "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(h.feed(reinterpret_cast<const uint8_t*>(input.data()), input.size()), Step::REQUEST);
    EXPECT_EQ(h.rest(), "GET / HTTP/1.0\r\n\r\n");
}

// Address and port are passed as plain numbers and come out high byte first: 0x1f90 becomes 0x1f,
// 0x90. The first four bytes are version, reply code, reserved zero and the IPv4 type.
TEST(Socks5HandshakeTest, ReplyCarriesCodeAndBoundAddressBigEndian) {
    EXPECT_EQ(Socks5Handshake::reply(SOCKS5_CONNECTION_REFUSED, 0x0a010203, 0x1f90),
              bytes({5, 5, 0, 1, 10, 1, 2, 3, 0x1f, 0x90}));
}

// A datagram starts with two reserved zero bytes, a fragment number and an address type, then
// address, port and payload. A fragment number other than zero is reported apart from malformed
// input, as FRAGMENT.
TEST(Socks5UdpHeaderTest, ReadsWhereEachDatagramGoesAndRefusesTheRest) {
    struct HeaderRow {
        const char* label;
        std::string datagram;
        Socks5UdpHeader::Parse parse;
        std::string target;   // when OK
        std::string payload;  // when OK
    } rows[] = {
        {"IPv4", bytes({0, 0, 0, 1}) + TEN_1_2_3 + bytes({0, 53}) + "query", Socks5UdpHeader::Parse::OK,
         "10.1.2.3:53", "query"},
        {"IPv6", bytes({0, 0, 0, 4}) + FD00_1 + bytes({0x1f, 0x90}) + "x", Socks5UdpHeader::Parse::OK,
         "[fd00::1]:8080", "x"},
        {"a name", bytes({0, 0, 0, 3}) + name("89abcdef01.kelvorin") + bytes({0, 7}) + "echo",
         Socks5UdpHeader::Parse::OK, "89abcdef01.kelvorin:7", "echo"},
        {"an empty payload", bytes({0, 0, 0, 1}) + TEN_1_2_3 + bytes({0, 9}), Socks5UdpHeader::Parse::OK,
         "10.1.2.3:9", ""},
        {"a payload that looks like a header", bytes({0, 0, 0, 1}) + TEN_1_2_3 + bytes({0, 9, 0, 0, 1, 1}),
         Socks5UdpHeader::Parse::OK, "10.1.2.3:9", bytes({0, 0, 1, 1})},
        {"first fragment", bytes({0, 0, 1, 1}) + TEN_1_2_3 + bytes({0, 53}) + "q", Socks5UdpHeader::Parse::FRAGMENT,
         "", ""},
        {"last fragment", bytes({0, 0, 0x81, 1}) + TEN_1_2_3 + bytes({0, 53}) + "q",
         Socks5UdpHeader::Parse::FRAGMENT, "", ""},
        {"reserved bytes set", bytes({0, 1, 0, 1}) + TEN_1_2_3 + bytes({0, 53}), Socks5UdpHeader::Parse::MALFORMED,
         "", ""},
        {"a SOCKS request instead", request(1, 1, TEN_1_2_3, 80), Socks5UdpHeader::Parse::MALFORMED, "", ""},
        {"unknown address type", bytes({0, 0, 0, 2}) + TEN_1_2_3 + bytes({0, 53}), Socks5UdpHeader::Parse::MALFORMED,
         "", ""},
        {"empty name", bytes({0, 0, 0, 3, 0, 0, 53}), Socks5UdpHeader::Parse::MALFORMED, "", ""},
        {"name with a control byte", bytes({0, 0, 0, 3}) + name("a\x01b") + bytes({0, 53}),
         Socks5UdpHeader::Parse::MALFORMED, "", ""},
        {"plain text", "hello, relay", Socks5UdpHeader::Parse::MALFORMED, "", ""},
        {"empty", "", Socks5UdpHeader::Parse::MALFORMED, "", ""},
    };
    for (const HeaderRow& row : rows) {
        SCOPED_TRACE(row.label);
        const uint8_t* data = reinterpret_cast<const uint8_t*>(row.datagram.data());
        Socks5Address to;
        // Receives the offset of the first payload byte. For the IPv4 rows that is 4 + 4 + 2 = 10,
        // and for IPv6 it is 4 + 16 + 2 = 22.
        size_t payloadAt = 0;
        // An ASSERT, because the checks below use the address and offset that only a successful
        // parse gives.
        ASSERT_EQ(Socks5UdpHeader::parse(data, row.datagram.size(), to, payloadAt), row.parse);
        if (row.parse != Socks5UdpHeader::Parse::OK) continue;
        EXPECT_EQ(targetText(to), row.target);
        // With an empty payload the offset equals the datagram's size, which substr allows and
        // answers with an empty string.
        EXPECT_EQ(row.datagram.substr(payloadAt), row.payload);
        // A datagram is whole or nothing: every cut inside its header is refused.
        for (size_t cut = 0; cut < payloadAt; ++cut) {
            // The cuts stop just short of payloadAt, since a datagram cut exactly there is a
            // complete header with an empty payload, which is accepted. For an IPv4 row the
            // lengths 0 to 9 are tried.
            Socks5Address ignored;
            size_t at = 0;
            EXPECT_EQ(Socks5UdpHeader::parse(data, cut, ignored, at), Socks5UdpHeader::Parse::MALFORMED)
                << "cut to " << cut << " bytes";
        }
        // The header made for an answer from there reads back as the same address.
        if (!to.isName()) {
            // Only numeric addresses are tried here. The result must match byte for byte and end
            // where the payload would begin, so a relay can append the data directly.
            const std::string made = Socks5UdpHeader::make(to);
            EXPECT_EQ(made, row.datagram.substr(0, payloadAt));
        }
    }
}

TEST(Socks5CredentialsTest, ReadsNamePasswordLines) {
    // Each text is a whole user list. The rows show that the first colon splits a line, so
    // "carol:a:b" has the password "a:b", that the carriage return of a CRLF ending is not part of
    // the password, and that the last line needs no newline. A list that yields no user is an
    // error. Lengths of 256 are refused because the login message counts each field in one byte.
    struct CredRow {
        const char* label;
        std::string text;
        bool ok;
        const char* user;      // accepted when ok
        const char* password;
    } rows[] = {
        {"one line", "alice:pw", true, "alice", "pw"},
        {"comments, blank lines and CRLF", "# users\n\r\nbob:x\r\n", true, "bob", "x"},
        {"a colon inside the password", "carol:a:b", true, "carol", "a:b"},
        {"empty file", "", false, nullptr, nullptr},
        {"only comments", "# nobody\n", false, nullptr, nullptr},
        {"no colon", "alice\n", false, nullptr, nullptr},
        {"empty name", ":pw\n", false, nullptr, nullptr},
        {"empty password", "alice:\n", false, nullptr, nullptr},
        {"name longer than the protocol carries", std::string(256, 'n') + ":pw", false, nullptr, nullptr},
        {"password longer than the protocol carries", "alice:" + std::string(256, 'p'), false, nullptr, nullptr},
    };
    for (const CredRow& row : rows) {
        SCOPED_TRACE(row.label);
        Socks5Credentials c;
        std::string error;
        EXPECT_EQ(c.parse(row.text, error), row.ok);
        // Refused rows have null user and password, so they must leave the loop body before the
        // std::string conversions below. A failed parse must also give a message and leave no
        // users behind.
        if (!row.ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(c.empty());
            continue;
        }
        EXPECT_TRUE(c.accepts(row.user, row.password));
        // One extra character on either side must be refused, which shows that the full length is
        // compared and not just a matching start.
        EXPECT_FALSE(c.accepts(row.user, std::string(row.password) + "x"));
        EXPECT_FALSE(c.accepts(std::string(row.user) + "x", row.password));
    }
    Socks5Credentials c;
    std::string error;
    EXPECT_FALSE(c.parse("alice:pw\nbroken\n", error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

}  // namespace
}  // namespace kv
