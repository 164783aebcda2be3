// The network controller: configuration requests answered per second by
// the controller alone (certificate signing and the SQLite reads included;
// with and without the synchronous write of the member's last-seen time),
// and, on a loopback test bed of real processes (a root, a controller and
// one member, in a temporary directory, stopped by their pids at the end),
// the time from authorising a member to its configuration being installed,
// and from changing its address to the member holding the new one.
//
//   bench_ControllerBench [--benchmark_...]   (KV_BIN_DIR overrides where
//   kelvorin-one, kelvorin-cli and tools/kvtool_WorldBuilder are looked for)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchContext.hpp"
#include "controller/AddressPool.hpp"
#include "controller/ControllerStore.hpp"
#include "controller/NetworkController.hpp"
#include "core/Identity.hpp"

// Two kinds of measurement share this program. The in-process benchmarks fill a throwaway SQLite
// database, open a NetworkController on it with a clock moved by hand, and call
// answerConfigRequest directly, with keys from one shared identity set. The loopback benchmark
// spawns real processes through TestBed and learns their state from the text kelvorin-cli prints,
// polled by waitFor and cut up by wordOf. main must fill binDir before the benchmarks run, since
// the World builder, the services and the command-line calls are all found through it.
extern char** environ;

namespace {

using namespace kv;

// Real identities that send requests, picked round robin. The large network must hold at least
// this many members, or some requesters would have no stored row.
constexpr unsigned MEMBERS = 8;
// Start of the hand-moved clock, in milliseconds. The large network's members are stored with this
// same time, so their last-seen values and the controller's clock begin level.
constexpr uint64_t T0 = 1797724800000ULL;

// mkdtemp writes the chosen name over the X's, so it is given the string's own buffer. Returns an
// empty string on failure.
std::string makeTempDir(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    return ::mkdtemp(&pattern[0]) ? pattern : std::string();
}

void removeTree(const std::string& dir) {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

// Index 0 is the controller's identity, 1 to MEMBERS are the members'. Generated once and kept, so
// repeated benchmark calls do not pay for key generation again.
const std::vector<Identity>& identities() {
    static const std::vector<Identity> ids = [] {
        std::vector<Identity> v(MEMBERS + 1);
        std::vector<std::thread> t;
        // The vector has its full size before the threads start, so the element each one fills
        // never moves; the joins must come before v is returned.
        for (auto& id : v) t.emplace_back([&id] { id.generate(); });
        for (auto& th : t) th.join();
        return v;
    }();
    return ids;
}

// range(0): 0 the last-seen write is due at most every 30 s (the steady
// state), 1 it is due on every request (the clock jumps 30 s each time).
void BM_ConfigRequests(benchmark::State& state) {
    const bool writeEach = state.range(0) != 0;
    const std::vector<Identity>& ids = identities();
    const std::string dir = makeTempDir("kv-bench-controller");
    uint64_t now = T0;
    {
        // The controller reads now through a reference, so a change made in the loop is its time
        // at the next request. The enclosing scope closes the database before removeTree deletes
        // it.
        NetworkController ctl(ids[0], dir + "/controller.db", [&now] { return now; });
        NetworkSettings s;
        s.name = "bench";
        s.ipPools = {"10.1.0.0/16"};
        const uint64_t nwid = ctl.createNetwork(s).nwid;
        std::vector<Identity> members;
        for (unsigned i = 1; i <= MEMBERS; ++i) {
            MemberChange c;
            c.hasAuthorized = c.authorized = c.allowNew = true;
            ctl.changeMember(nwid, ids[i].address().toInt(), c);
            members.emplace_back(ids[i].toString(false));
        }
        unsigned i = 0;
        for (auto _ : state) {
            // Members take turns, so with 8 of them a member's own requests lie 8 intervals apart
            // and its write is due each time. With Arg(0) the clock stays at T0.
            if (writeEach) now += CONTROLLER_SEEN_WRITE_INTERVAL_MS;
            Dictionary out;
            const int rc = ctl.answerConfigRequest(InetAddress(), ids[0], members[i++ % MEMBERS], nwid, Dictionary(), out);
            if (rc != LOCAL_CONTROLLER_OK) {
                state.SkipWithError("request refused");
                // Leaves the loop by break, not return, so that the temporary directory is still
                // removed.
                break;
            }
            benchmark::DoNotOptimize(out);
        }
    }
    removeTree(dir);
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time, because a synchronous write waits on the disk and CPU time would not show that wait.
BENCHMARK(BM_ConfigRequests)->Arg(0)->Arg(1)->UseRealTime();

// Resident memory of this process in bytes.
uint64_t residentBytes() {
    // The first two fields of statm are total and resident size in pages; the first is read just
    // to reach the second. Gives 0 if the file cannot be opened or parsed.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return uint64_t(resident) * uint64_t(::sysconf(_SC_PAGESIZE));
}

// A network of range(0) members in the store (each authorised, with one
// pool address; MEMBERS of them are real identities that ask), opened by
// the controller: configuration requests answered per second on this one
// thread, the memory the open controller holds, and how long opening took.
void BM_ConfigRequestsLargeNetwork(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count, and
    // each call fills a fresh database. A first controller creates the network and is closed, the
    // store adds the members, and a second controller is the one measured.
    const unsigned count = unsigned(state.range(0));
    const std::vector<Identity>& ids = identities();
    const std::string dir = makeTempDir("kv-bench-controller-large");
    uint64_t now = T0;
    uint64_t nwid = 0;
    {
        NetworkController ctl(ids[0], dir + "/controller.db", [&now] { return now; });
        NetworkSettings s;
        s.name = "large";
        s.ipPools = {"10.128.0.0/10"};
        nwid = ctl.createNetwork(s).nwid;
    }
    {
        ControllerStore store(dir + "/controller.db");
        // One transaction around all the rows; otherwise SQLite would commit each statement by
        // itself, which is very slow for 50,000 members.
        SqlDatabase::Transaction t(store.database());
        for (unsigned i = 0; i < count; ++i) {
            MemberInfo m;
            m.nwid = nwid;
            // The first 8 rows belong to ids[1] to ids[8], which ask later; the rest get made-up,
            // distinct addresses, such as 0x0100000008 for i = 8.
            m.address = i < MEMBERS ? ids[i + 1].address().toInt() : 0x0100000000ULL + i;
            m.authorized = true;
            m.firstSeen = m.lastSeen = T0;
            store.saveMember(m);
            store.setMemberIps(nwid, m.address, {AddressText::v4FromInt(0x0a800001u + i, 10)});
        }
        t.commit();
    }
    const uint64_t before = residentBytes();
    const auto t0 = std::chrono::steady_clock::now();
    {
        NetworkController ctl(ids[0], dir + "/controller.db", [&now] { return now; });
        const double openMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Read before the requesters are built, so their memory is not counted as the
        // controller's.
        const uint64_t held = residentBytes() - before;
        std::vector<Identity> members;
        for (unsigned i = 1; i <= MEMBERS; ++i) members.emplace_back(ids[i].toString(false));
        // With 7 ms per request, a member's own requests lie 56 ms apart, so its 30 s interval
        // comes round about once in 536 of them.
        unsigned i = 0;
        for (auto _ : state) {
            // Time moves so that each member's last-seen note is due now and
            // then, as with members renewing every minute.
            now += 7;
            Dictionary out;
            if (ctl.answerConfigRequest(InetAddress(), ids[0], members[i++ % MEMBERS], nwid, Dictionary(), out) !=
                LOCAL_CONTROLLER_OK) {
                state.SkipWithError("request refused");
                break;
            }
            benchmark::DoNotOptimize(out);
        }
        state.counters["open_ms"] = openMs;
        state.counters["held_MB"] = double(held) / 1048576.0;
        state.counters["bytes_per_member"] = double(held) / count;
    }
    removeTree(dir);
    state.counters["requests/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConfigRequestsLargeNetwork)->Arg(50000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- the loopback test bed ----

std::string binDir;

// Returns what the command wrote to stdout. The exit status is dropped and a failed popen gives an
// empty string, so callers must judge by the text.
std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Paths go to the shell unquoted, so binDir and home must hold no spaces or shell characters.
std::string cli(const std::string& home, const std::string& args) {
    return output(binDir + "/kelvorin-cli -D" + home + " " + args + " 2>/dev/null");
}

// Polls every 5 ms until pred holds, for at most limitMs; false on timeout.
template <typename Pred>
bool waitFor(Pred&& pred, unsigned limitMs) {
    // The condition is tested before the deadline, so it runs at least once. A slow condition can
    // overrun the limit, and times measured through this include the polling commands themselves.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Owns the temporary directory and the processes started in it, so an early return from the
// benchmark still stops them and removes their files.
class TestBed {
public:
    TestBed() : dir_(makeTempDir("kv-bench-testbed")) {}
    ~TestBed() {
        // All are signalled before any is waited for, so they shut down side by side; the
        // directory goes last, when none of them can still be using it.
        for (pid_t p : pids_) ::kill(p, SIGTERM);
        for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
        removeTree(dir_);
    }
    const std::string& dir() const { return dir_; }
    std::string home(const std::string& name) const { return dir_ + "/" + name; }

    // A World with one root on 127.0.0.1, copied into each home.
    bool makeWorld(unsigned rootPort, const std::vector<std::string>& homes) {
        const std::string builder = binDir + "/tools/kvtool_WorldBuilder";
        const std::string root = home("root");
        // The steps are joined with &&, so the first failure ends the chain and makes the result
        // false. The root's identity must exist before the World that names it is made.
        std::string cmd = "mkdir -p " + root + " && " + builder + " genid " + root + "/identity.secret " + root +
                          "/identity.public >/dev/null && " + builder + " genid " + dir_ + "/signer.secret " + dir_ +
                          "/signer.public >/dev/null && " + builder + " make --out " + dir_ + "/world --id 77 --timestamp " +
                          std::to_string(std::time(nullptr) * 1000ULL) + " --signer " + dir_ + "/signer.secret --root " +
                          root + "/identity.public 127.0.0.1/" + std::to_string(rootPort) + " >/dev/null";
        for (const std::string& h : homes) cmd += " && mkdir -p " + home(h) + " && cp " + dir_ + "/world " + home(h) + "/";
        return std::system(cmd.c_str()) == 0;
    }
    // True means the process was spawned, not that it is ready; callers must poll for that. Its
    // stderr goes to a log beside its home directory.
    bool start(const std::string& name, unsigned port) {
        const std::string exe = binDir + "/kelvorin-one", portArg = "-p" + std::to_string(port), h = home(name);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, (h + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        char* const argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("-U"), const_cast<char*>(portArg.c_str()),
                              const_cast<char*>(h.c_str()), nullptr};
        pid_t pid;
        const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        // Recorded after a successful spawn, since pid has no usable value otherwise and the
        // destructor signals whatever is listed.
        pids_.push_back(pid);
        return true;
    }

private:
    std::string dir_;
    std::vector<pid_t> pids_;
};

// Counts from 0 and expects single spaces: index 2 of "200 listnetworks N" is "N". Too few words
// give an empty string; a last word without a newline runs to the end.
std::string wordOf(const std::string& line, unsigned index) {
    size_t start = 0;
    for (unsigned i = 0; i < index; ++i) {
        start = line.find(' ', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    return line.substr(start, line.find_first_of(" \n", start) - start);
}

// The member's addresses on nwid as listnetworks prints them.
std::string memberAddresses(const std::string& home, const std::string& nwid) {
    const std::string out = cli(home, "listnetworks");
    const size_t at = out.find("200 listnetworks " + nwid + " ");
    if (at == std::string::npos) return "";
    // Cut to one line first, so a short line cannot borrow words from the next.
    return wordOf(out.substr(at, out.find('\n', at) - at), 8);
}

void BM_TestBedAuthoriseAndChange(benchmark::State& state) {
    TestBed bed;
    // Ports follow the pid so that concurrent runs seldom clash: pid 12345 gives 32345 for the
    // root, then 32346 and 32347.
    const unsigned base = 20000 + unsigned(::getpid() % 20000);
    if (!bed.makeWorld(base, {"ctl", "member"}) || !bed.start("root", base) || !bed.start("ctl", base + 1) ||
        !bed.start("member", base + 2)) {
        state.SkipWithError("test bed did not start");
        return;
    }
    const std::string ctl = bed.home("ctl"), member = bed.home("member");
    const bool online = waitFor([&] { return cli(ctl, "info").find(" ONLINE ") != std::string::npos &&
                                             cli(member, "info").find(" ONLINE ") != std::string::npos; },
                                60000);
    if (!online) {
        state.SkipWithError("services not ONLINE");
        return;
    }
    const std::string nwid = wordOf(cli(ctl, "controller create name=bench ipPools=10.2.0.0/16"), 3);
    const std::string address = wordOf(cli(member, "info"), 2);
    cli(member, "join " + nwid);
    // The controller must already list the member as unauthorized before the clock starts, so the
    // figure leaves out joining and the first request.
    if (!waitFor([&] { return cli(ctl, "controller member " + nwid + " " + address).find(" unauthorized ") != std::string::npos; },
                 30000)) {
        state.SkipWithError("the member never asked");
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    cli(ctl, "controller authorize " + nwid + " " + address);
    // The sole member is expected to get the first address of the pool.
    if (!waitFor([&] { return memberAddresses(member, nwid) == "10.2.0.1/16"; }, 60000)) {
        state.SkipWithError("the member was never configured");
        return;
    }
    const double authoriseMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    unsigned n = 0;
    for (auto _ : state) {
        const std::string ip = "10.2.1." + std::to_string(1 + n++ % 250) + "/16";
        const auto start = std::chrono::steady_clock::now();
        cli(ctl, "controller assign " + nwid + " " + address + " " + ip);
        if (!waitFor([&] { return memberAddresses(member, nwid) == ip; }, 60000)) {
            state.SkipWithError("the member never got its new address");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["authorise_to_configured_ms"] = authoriseMs;
}
// The fixed count keeps the library from rerunning the whole test bed to find one; manual time
// leaves the set-up out of the result.
BENCHMARK(BM_TestBedAuthoriseAndChange)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("KV_BIN_DIR");
    if (env) {
        binDir = env;
    } else {
        // Names this process by pid, because /proc/self would mean readlink itself.
        std::string self = output("readlink -f /proc/" + std::to_string(::getpid()) + "/exe");
        while (!self.empty() && self.back() == '\n') self.pop_back();
        // Two cuts: /b/bench/prog becomes /b/bench, then /b.
        binDir = self.substr(0, self.rfind('/'));
        binDir = binDir.substr(0, binDir.rfind('/'));  // bench/ -> the build directory
    }
    benchmark::Initialize(&argc, argv);
    addBuildContext();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
