// The RPC stream cut into requests: however the bytes are split between
// reads, the same requests come out, whole and in order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "netcon/NetconRpcProtocol.h"
#include "netcon/RpcFramer.hpp"

namespace kv {
namespace test {
namespace {

using Bytes = std::vector<uint8_t>;

// A request of this command whose bytes all carry its index.
Bytes request(int8_t command, uint8_t index) {
    // Filled first and the command written after, since the command sits in the last header byte
    // and the fill would overwrite it. The command must have a non-zero request size: for a reply
    // such as RPC_RETVAL the vector would be empty and the write below out of bounds.
    Bytes r(rpcRequestSize(command), index);
    r[NETCON_RPC_HEADER_SIZE - 1] = static_cast<uint8_t>(command);
    return r;
}

// Cuts are ascending offsets into the stream, and n cuts make n + 1 feeds, the last one ending at
// the stream's end. With 300 bytes and a cut at 256, the framer gets bytes 0 to 255, then 256 to
// 299. Requests are copied inside the callback, so the result doesn't depend on the framer's
// buffer afterwards.
std::vector<Bytes> feedInPieces(RpcFramer& framer, const Bytes& stream, const std::vector<size_t>& cuts) {
    std::vector<Bytes> out;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : stream.size();
        framer.feed(stream.data() + at, end - at, [&](const uint8_t* m, size_t size) {
            out.emplace_back(m, m + size);
            return true;
        });
        at = end;
    }
    return out;
}

TEST(NetconRpcFramerTest, AnySplitOfTheStreamGivesTheSameRequests) {
    const int8_t commands[] = {RPC_SOCKET, RPC_CONNECT, RPC_BIND,    RPC_LISTEN,     RPC_MAP,
                               RPC_MAP_REQ, RPC_SOCKET_EX, RPC_BIND_EX, RPC_CONNECT_EX, RPC_NAMES};
    // The seed fixes both the commands and the random cuts; a failure prints it, and setting
    // KV_TEST_SEED to it repeats the run.
    const unsigned seed = std::getenv("KV_TEST_SEED") ? unsigned(std::atoi(std::getenv("KV_TEST_SEED"))) : 20270104;
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        // 200 indexes fit in a byte without wrapping, so each request has its own fill and a lost,
        // repeated or swapped one shows in the comparison.
        sent.push_back(request(commands[random() % (sizeof(commands) / sizeof(commands[0]))], static_cast<uint8_t>(i)));
        stream.insert(stream.end(), sent.back().begin(), sent.back().end());
    }
    const struct {
        const char* label;
        size_t piece;  // 0: random pieces
    } rows[] = {{"whole", ~size_t(0)}, {"byte by byte", 1}, {"header-sized", NETCON_RPC_HEADER_SIZE},
                {"reads of 256", 256}, {"random pieces", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<size_t> cuts;
        for (size_t at = 0;;) {
            // The min keeps the "whole" row's huge piece from overflowing: at becomes the stream's
            // size and the loop ends with no cuts. Random pieces are 1 to 150 bytes long.
            at += row.piece ? std::min(row.piece, stream.size()) : 1 + random() % 150;
            if (at >= stream.size()) break;
            cuts.push_back(at);
        }
        RpcFramer framer;
        EXPECT_EQ(feedInPieces(framer, stream, cuts), sent);
        // The stream ends on a request boundary, so nothing may be left waiting.
        EXPECT_EQ(framer.pendingBytes(), 0u);
    }
}

// Each request is as long as the message a client writes for it.
TEST(NetconRpcFramerTest, EachCommandIsTheSizeOfItsMessage) {
    const struct {
        int8_t command;
        size_t size;
    } rows[] = {
        {RPC_SOCKET, sizeof(NetconRpcSocketMsg)},      {RPC_CONNECT, sizeof(NetconRpcAddrMsg)},
        {RPC_BIND, sizeof(NetconRpcAddrMsg)},          {RPC_LISTEN, sizeof(NetconRpcListenMsg)},
        {RPC_MAP, sizeof(NetconRpcFdMsg)},             {RPC_MAP_REQ, sizeof(NetconRpcFdMsg)},
        {RPC_SOCKET_EX, sizeof(NetconRpcSocketExMsg)}, {RPC_CONNECT_EX, sizeof(NetconRpcAddrExMsg)},
        {RPC_BIND_EX, sizeof(NetconRpcAddrExMsg)},     {RPC_NAMES, sizeof(NetconRpcFdMsg)},
        {RPC_RETVAL, 0},                               {RPC_NAMES_REPLY, 0},  // replies, never requests
    };
    // Cast to int because an int8_t would print as a character.
    for (const auto& row : rows) EXPECT_EQ(rpcRequestSize(row.command), row.size) << int(row.command);
}

// One feed carries a good request, one with an unknown command and another good one. Only the
// first comes out: an unknown command has no known length, so the start of what follows can't be
// found.
TEST(NetconRpcFramerTest, UnknownCommandDropsWhatCameWithItAndTheNextReadIsFramedAfresh) {
    RpcFramer framer;
    Bytes first = request(RPC_MAP, 1);
    const Bytes odd = request(RPC_SOCKET, 2);
    Bytes junk = odd;
    junk[NETCON_RPC_HEADER_SIZE - 1] = 99;
    first.insert(first.end(), junk.begin(), junk.end());
    const Bytes lost = request(RPC_MAP_REQ, 3);
    first.insert(first.end(), lost.begin(), lost.end());
    std::vector<Bytes> out;
    auto keep = [&](const uint8_t* m, size_t size) {
        out.emplace_back(m, m + size);
        return true;
    };
    EXPECT_EQ(framer.feed(first.data(), first.size(), keep), RpcFramer::Outcome::UNKNOWN_COMMAND);
    // Fed to the same framer, to show that no dropped byte is put in front of it.
    const Bytes next = request(RPC_LISTEN, 4);
    EXPECT_EQ(framer.feed(next.data(), next.size(), keep), RpcFramer::Outcome::DONE);
    EXPECT_EQ(out, (std::vector<Bytes>{request(RPC_MAP, 1), next}));
}

TEST(NetconRpcFramerTest, StoppedFeedDropsTheRest) {
    RpcFramer framer;
    Bytes two = request(RPC_MAP, 1);
    const Bytes second = request(RPC_MAP, 2);
    two.insert(two.end(), second.begin(), second.end());
    two.resize(two.size() + 10, 0);  // and the start of a third
    int calls = 0;
    // The first call raises calls to 1, and 1 < 1 is false, so the callback stops the feed at the
    // first request.
    EXPECT_EQ(framer.feed(two.data(), two.size(), [&](const uint8_t*, size_t) { return ++calls < 1; }),
              RpcFramer::Outcome::STOPPED);
    EXPECT_EQ(calls, 1);
    // Neither the complete second request nor the 10-byte tail is kept for a later feed.
    EXPECT_EQ(framer.pendingBytes(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace kv
