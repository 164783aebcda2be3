#ifndef KV_TESTS_CONTROLLER_POSTGRESCLUSTER_HPP
#define KV_TESTS_CONTROLLER_POSTGRESCLUSTER_HPP

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kv {
namespace controllertest {

// A throw-away PostgreSQL server of the test program's own: initdb and
// pg_ctl into a temporary directory, listening only on a Unix socket there
// (no TCP port), trusting local connections, stopped and removed at exit.
// initdb refuses root, so as root the server runs as "nobody".
class PostgresCluster {
public:
    // The one cluster of this process, started on first use; null (with the
    // reason in why) when PostgreSQL is not installed or does not start.
    static PostgresCluster* get(std::string& why) {
        static std::string reason;
        // Destroyed at exit, which stops the server.
        static std::unique_ptr<PostgresCluster> cluster = [] {
            std::unique_ptr<PostgresCluster> c(new PostgresCluster());
            if (!c->start(reason)) c.reset();
            return c;
        }();
        why = reason;
        return cluster.get();
    }

    // A location for a new, empty database on the cluster.
    std::string freshDatabase() {
        const std::string name = "kvtest" + std::to_string(++databases_);
        run(bin_ + "/psql -q -h '" + dir_ + "' -U kv -d postgres -c 'CREATE DATABASE " + name + "' >/dev/null 2>&1");
        return "postgresql:host=" + dir_ + " user=kv dbname=" + name;
    }

    // Stops the server, which ends every session, and starts it again.
    bool restart() {
        return run(as_ + bin_ + "/pg_ctl -D '" + dir_ + "/data' -l '" + dir_ + "/server.log' -w -m fast restart" +
                   " >/dev/null 2>&1");
    }

    // The server's processes: the postmaster and every child of it.
    std::vector<int> serverPids() const {
        std::vector<int> pids;
        std::ifstream pidFile(dir_ + "/data/postmaster.pid");
        int main = 0;
        if (!(pidFile >> main) || main <= 0) return pids;
        pids.push_back(main);
        DIR* proc = ::opendir("/proc");
        if (!proc) return pids;
        while (dirent* e = ::readdir(proc)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...: comm may hold spaces, so after ')'.
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            int ppid = 0;
            if (rest >> state >> ppid && ppid == main) pids.push_back(pid);
        }
        ::closedir(proc);
        return pids;
    }

    ~PostgresCluster() {
        if (started_) run(as_ + bin_ + "/pg_ctl -D '" + dir_ + "/data' -m immediate stop >/dev/null 2>&1");
        if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
    }

private:
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    // The directory holding initdb: on the PATH, else Debian's versioned one.
    static std::string findBin() {
        if (run("command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1")) {
            std::FILE* p = ::popen("dirname \"$(readlink -f \"$(command -v initdb)\")\"", "r");
            char b[512] = {0};
            if (p) {
                if (!std::fgets(b, sizeof(b), p)) b[0] = 0;
                ::pclose(p);
            }
            std::string d(b);
            while (!d.empty() && d.back() == '\n') d.pop_back();
            return d;
        }
        std::FILE* p = ::popen("ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1", "r");
        char b[512] = {0};
        if (p) {
            if (!std::fgets(b, sizeof(b), p)) b[0] = 0;
            ::pclose(p);
        }
        std::string d(b);
        while (!d.empty() && d.back() == '\n') d.pop_back();
        return d;
    }

    bool start(std::string& why) {
        bin_ = findBin();
        if (bin_.empty() || ::access((bin_ + "/initdb").c_str(), X_OK) != 0 ||
            ::access((bin_ + "/psql").c_str(), X_OK) != 0) {
            why = "PostgreSQL is not installed (no initdb, pg_ctl and psql; Debian: postgresql)";
            return false;
        }
        char pattern[] = "/tmp/kv-pg-test-XXXXXX";
        if (!::mkdtemp(pattern)) {
            why = "no temporary directory";
            return false;
        }
        dir_ = pattern;
        if (::geteuid() == 0) {
            as_ = "runuser -u nobody -- ";
            run("chown nobody '" + dir_ + "'");
        }
        if (!run(as_ + bin_ + "/initdb -D '" + dir_ + "/data' -A trust -U kv -E UTF8 --no-sync >'" + dir_ +
                 "/initdb.log' 2>&1")) {
            why = "initdb failed (see " + dir_ + "/initdb.log)";
            return false;
        }
        started_ = run(as_ + bin_ + "/pg_ctl -D '" + dir_ + "/data' -l '" + dir_ + "/server.log' -w -o \"-k '" + dir_ +
                       "' -c listen_addresses='' -c fsync=off\" start >/dev/null 2>&1");
        if (!started_) why = "the PostgreSQL server did not start (see " + dir_ + "/server.log)";
        return started_;
    }

    std::string bin_, dir_, as_;
    bool started_ = false;
    unsigned databases_ = 0;
};

}  // namespace controllertest
}  // namespace kv

#endif
