#include "cli/StreamCommands.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include "cli/EventLoop.hpp"
#include "cli/HttpClient.hpp"
#include "cli/NetworkLookup.hpp"
#include "cli/NetworkNames.hpp"
#include "cli/PortArgument.hpp"
#include "cli/PortForward.hpp"
#include "cli/RangeLists.hpp"
#include "cli/Socks5Proxy.hpp"
#include "host/OsUtils.hpp"
#include "netcon/NetconRpcProtocol.h"

namespace kv {

namespace {

constexpr int STREAM_TICK_MS = 250;
constexpr uint64_t STREAM_MEMBERS_MAX_BYTES = 4194304;
// The member list is fetched on the loop's thread (a name missed, at most
// every few seconds, from the service on this host): a short bound keeps a
// stuck service from stalling the streams for long.
constexpr uint64_t STREAM_MEMBERS_TIMEOUT_MS = 1000;
constexpr const char* STREAM_DEFAULT_PROXY = "127.0.0.1:1080";
// Descriptors per connection at most (client, network end, its RPC
// connection), and a margin for the listeners and the control requests.
constexpr size_t STREAM_FDS_PER_CONNECTION = 3;
constexpr size_t STREAM_FDS_SPARE = 32;
// A UDP flow holds its socket and that socket's RPC connection; a UDP
// association its control connection, its relay, and up to two network
// sockets with their RPC connections.
constexpr size_t STREAM_FDS_PER_FLOW = 2;
constexpr size_t STREAM_FDS_PER_ASSOCIATION = 6;
constexpr int STREAM_STATUS_UNUSABLE = 1;
constexpr int STREAM_STATUS_USAGE = 2;

// The loop a stop signal ends; written before the handlers go in.
std::atomic<EventLoop*> stoppable{nullptr};

void onStopSignal(int) {
    if (EventLoop* loop = stoppable.load()) loop->stop();
}

// SIGINT and SIGTERM end the loop (the command then closes what it holds);
// SIGPIPE is ignored, every send says MSG_NOSIGNAL anyway.
void installStopSignals(EventLoop& loop) {
    stoppable.store(&loop);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

void printUsage(const char* argv0, FILE* out = stderr) {
    std::fprintf(out,
                 "Usage: %s proxy <network> [[<address>:]<port>] [--users <file>] [--max-connections <n>]\n"
                 "         a SOCKS5 proxy (default %s) whose CONNECTs and UDP ASSOCIATEs go into the network\n"
                 "       %s forward <network> <rule>... [--max-connections <n>]\n"
                 "         rules: publish [tcp|udp] <network port> [<address>:]<local port>   (network -> a local service)\n"
                 "                reach [tcp|udp] <network address>:<port> [<address>:]<local port>   (a local port -> network)\n"
                 "         TCP when neither is said; a network address may be [<IPv6 address>]:<port>;\n"
                 "         --max-connections bounds TCP connections, and UDP sources per rule\n",
                 argv0, STREAM_DEFAULT_PROXY, argv0);
}

bool isLoopback(const struct sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

struct Options {
    std::vector<std::string> words;  // not options
    std::string usersFile;
    size_t maxConnections = StreamLimits().maxConnections;
};

// -1 to go on, else the exit status.
int parseOptions(const char* argv0, int argc, char** args, bool allowUsers, Options& out) {
    for (int i = 0; i < argc; ++i) {
        const std::string a = args[i];
        if (a == "-h" || a == "--help") {
            printUsage(argv0, stdout);
            return 0;
        }
        if (a == "--users" && allowUsers && i + 1 < argc) {
            out.usersFile = args[++i];
        } else if (a == "--max-connections" && i + 1 < argc) {
            const unsigned n = parsePortArgument(args[++i]);
            if (n < 1 || n > 65535) {
                std::fprintf(stderr, "%s: --max-connections takes 1 to 65535\n", argv0);
                return STREAM_STATUS_USAGE;
            }
            out.maxConnections = n;
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s\n", argv0, a.c_str());
            printUsage(argv0);
            return STREAM_STATUS_USAGE;
        } else {
            out.words.push_back(a);
        }
    }
    return -1;
}

// The connection limit, lowered to what the descriptor limit allows (raised
// to its hard limit first): running out of descriptors would make a
// listener that stays readable but cannot be accepted from.
// `perConnection`: descriptors for each of `wanted`; `fixed`: for the rest.
size_t fitDescriptorLimit(const char* argv0, size_t wanted, size_t perConnection, size_t fixed) {
    const size_t spare = STREAM_FDS_SPARE + fixed;
    const rlim_t needed = rlim_t(wanted * perConnection + spare);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return wanted;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > needed ? needed : limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur >= needed) return wanted;
    }
    const size_t fits = limit.rlim_cur > spare + perConnection ? size_t(limit.rlim_cur - spare) / perConnection : 1;
    std::fprintf(stderr, "%s: at most %zu connections: the descriptor limit is %llu\n", argv0, fits,
                 static_cast<unsigned long long>(limit.rlim_cur));
    return fits;
}

int runLoop(EventLoop& loop, const std::function<void(long long)>& tick) {
    installStopSignals(loop);
    loop.run([&] { tick(steadyMs()); }, STREAM_TICK_MS);
    stoppable.store(nullptr);
    return 0;
}

// What the proxy was asked for, checked before the service is asked anything.
struct ProxyPlan {
    Socks5ProxyConfig config;
    Socks5Credentials credentials;
};

int planProxy(const char* argv0, const Options& options, ProxyPlan& plan) {
    if (options.words.size() > 2) {
        printUsage(argv0);
        return STREAM_STATUS_USAGE;
    }
    Socks5ProxyConfig& config = plan.config;
    const std::string listen = options.words.size() == 2 ? options.words[1] : STREAM_DEFAULT_PROXY;
    if (!parseEndpoint(listen, "127.0.0.1", config.listen)) {
        std::fprintf(stderr, "%s: \"%s\" is not a listening address ([<IPv4 address>:]<port>)\n", argv0, listen.c_str());
        return STREAM_STATUS_USAGE;
    }
    if (!options.usersFile.empty()) {
        std::string text, error;
        if (!OsUtils::readFile(options.usersFile, text)) {
            std::fprintf(stderr, "%s: cannot read the users file %s\n", argv0, options.usersFile.c_str());
            return STREAM_STATUS_UNUSABLE;
        }
        if (!plan.credentials.parse(text, error)) {
            std::fprintf(stderr, "%s: users file %s: %s\n", argv0, options.usersFile.c_str(), error.c_str());
            return STREAM_STATUS_UNUSABLE;
        }
        config.credentials = &plan.credentials;
    } else if (!isLoopback(config.listen)) {
        // Anyone who reaches that address would use the network as this node.
        std::fprintf(stderr, "%s: a proxy on %s, outside loopback, needs --users <file> (lines \"name:password\")\n",
                     argv0, endpointText(config.listen).c_str());
        return STREAM_STATUS_USAGE;
    }
    config.limits.maxConnections = options.maxConnections;
    return 0;
}

int runProxy(const InetAddress& server, const std::string& token, const UsableNetwork& net, ProxyPlan& plan) {
    Socks5ProxyConfig& config = plan.config;
    config.networkId = net.id;
    config.ranges = parseRanges(net.ranges, config.boundIpv4);
    config.ranges6 = parseRanges6(net.ranges6);
    const std::string membersPath = std::string("/controller/network/") + net.idText + "/member";
    NetworkNames names(net.id, [&](std::string& json) {
        std::map<std::string, std::string> headers{{"X-KV1-Auth", token}}, responseHeaders;
        return HttpClient::request("GET", STREAM_MEMBERS_MAX_BYTES, STREAM_MEMBERS_TIMEOUT_MS, server, membersPath,
                                   headers, nullptr, 0, responseHeaders, json) == 200;
    });
    config.resolve = [&names](const std::string& name, uint32_t& ipv4) { return names.resolve(name, ipv4, steadyMs()); };
    config.resolve6 = [&names](const std::string& name, uint8_t ipv6[16]) {
        return names.resolve6(name, ipv6, steadyMs());
    };
    config.networkDatagrams = networkDatagrams(net.id);

    EventLoop loop;
    Socks5Proxy proxy(loop, config);
    struct sockaddr_in bound = config.listen;
    bound.sin_port = htons(proxy.port());
    std::printf("proxy: SOCKS5 on %s into network %s%s (CONNECT and UDP ASSOCIATE)\n", endpointText(bound).c_str(),
                net.idText, config.credentials ? " with user names" : "");
    std::fflush(stdout);
    return runLoop(loop, [&](long long now) { proxy.tick(now); });
}

int planForward(const char* argv0, const Options& options, std::vector<ForwardRule>& rules) {
    for (size_t at = 1; at < options.words.size();) {
        ForwardRule rule;
        std::string error;
        if (!parseForwardRule(options.words, at, rule, error)) {
            std::fprintf(stderr, "%s: %s\n", argv0, error.c_str());
            printUsage(argv0);
            return STREAM_STATUS_USAGE;
        }
        rules.push_back(rule);
    }
    if (rules.empty()) {
        printUsage(argv0);
        return STREAM_STATUS_USAGE;
    }
    return 0;
}

int runForward(const UsableNetwork& net, const Options& options, const std::vector<ForwardRule>& rules) {
    uint32_t self = 0;
    parseRanges(net.ranges, self);
    struct in_addr selfAddress;
    selfAddress.s_addr = htonl(self);
    char selfText[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &selfAddress, selfText, sizeof(selfText));

    StreamLimits limits;
    limits.maxConnections = options.maxConnections;
    DatagramLimits datagramLimits;
    datagramLimits.maxFlows = options.maxConnections;
    EventLoop loop;
    PortForward forward(loop, net.id, rules, limits, stderr, networkDatagrams(net.id), datagramLimits);
    for (size_t i = 0; i < rules.size(); ++i) {
        const ForwardRule& r = rules[i];
        const char* udp = r.udp ? " (UDP)" : "";
        if (r.kind == ForwardRule::PUBLISH) {
            std::printf("forward: %s:%u on network %s -> %s%s\n", selfText, unsigned(r.networkPort), net.idText,
                        endpointText(r.local).c_str(), udp);
        } else {
            struct sockaddr_in bound = r.local;
            bound.sin_port = htons(forward.localPorts()[i]);
            std::printf("forward: %s -> %s on network %s%s\n", endpointText(bound).c_str(),
                        r.remote.text().c_str(), net.idText, udp);
        }
    }
    std::fflush(stdout);
    runLoop(loop, [&](long long now) { forward.tick(now); });
    return forward.lostNetwork() ? STREAM_STATUS_UNUSABLE : 0;
}

}  // namespace

namespace {

// The command as written, understood without the service: -1 to go on, else
// the exit status (help, or a usage error said on stderr).
int planStreamCommand(const char* argv0, const std::string& command, int argc, char** args, Options& options,
                      ProxyPlan& proxyPlan, std::vector<ForwardRule>& rules) {
    const int parsed = parseOptions(argv0, argc, args, command == "proxy", options);
    if (parsed >= 0) return parsed;
    if (options.words.empty()) {
        printUsage(argv0);
        return STREAM_STATUS_USAGE;
    }
    const int status = command == "proxy" ? planProxy(argv0, options, proxyPlan) : planForward(argv0, options, rules);
    return status != 0 ? status : -1;
}

}  // namespace

int checkStreamCommand(const char* argv0, const std::string& command, int argc, char** args) {
    Options options;
    ProxyPlan proxyPlan;
    std::vector<ForwardRule> rules;
    return planStreamCommand(argv0, command, argc, args, options, proxyPlan, rules);
}

int runStreamCommand(const char* argv0, const InetAddress& server, const std::string& token, const std::string& command,
                     int argc, char** args) {
    Options options;
    ProxyPlan proxyPlan;
    std::vector<ForwardRule> rules;
    int status = planStreamCommand(argv0, command, argc, args, options, proxyPlan, rules);
    if (status >= 0) return status;
    const bool proxy = command == "proxy";
    // Each UDP rule may hold as many flows as there may be connections.
    size_t udpRules = 0;
    for (const ForwardRule& r : rules) udpRules += r.udp ? 1 : 0;
    options.maxConnections =
        fitDescriptorLimit(argv0, options.maxConnections, STREAM_FDS_PER_CONNECTION + udpRules * STREAM_FDS_PER_FLOW,
                           proxy ? Socks5ProxyConfig().maxAssociations * STREAM_FDS_PER_ASSOCIATION : 0);
    UsableNetwork net;
    if (!lookupUsableNetwork(ErrorReport{argv0, false}, server, token, options.words[0], net, status)) return status;
    // The client library finds the port where the service said it answers,
    // as a program under the launcher does.
    setenv("KELVORIN_INTERCEPT_NETWORK", net.idText, 1);
    setenv(NETCON_RPC_PATH_VARIABLE, net.rpcPath.c_str(), 1);
    if (net.ranges.empty()) {
        std::fprintf(stderr, "%s: network %s has no IPv4 address assigned to this node yet\n", argv0, net.idText);
        return STREAM_STATUS_UNUSABLE;
    }
    try {
        return proxy ? runProxy(server, token, net, proxyPlan) : runForward(net, options, rules);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", argv0, command.c_str(), e.what());
        return STREAM_STATUS_UNUSABLE;
    }
}

}  // namespace kv
