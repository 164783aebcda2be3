// The database file: schema versions, acknowledged changes surviving a
// kill -9, and a file that cannot be used.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "controller/ControllerStore.hpp"
#include "tests/controller/ControllerFixture.hpp"

namespace kv {
namespace controllertest {
namespace {

using ControllerStoreTest = ControllerTest;

TEST_F(ControllerStoreTest, NewFileGetsTheCurrentSchemaAndANewerOneIsRefused) {
    const NetworkInfo n = privateNetwork();
    ctl_.reset();
    {
        ControllerStore store(dbPath());
        EXPECT_EQ(ControllerStore::SCHEMA_VERSION, store.schemaVersion());
        NetworkInfo again;
        EXPECT_TRUE(store.loadNetwork(n.nwid, again)) << "reopening migrates nothing away";
        store.database().exec("PRAGMA user_version=99");
    }
    try {
        open();
        FAIL() << "a file from a later schema was opened";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("newer")) << e.what();
    }
}

TEST_F(ControllerStoreTest, FileThatIsNotADatabaseIsRefused) {
    ctl_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((dbPath() + suffix).c_str());
    {
        std::ofstream f(dbPath(), std::ios::binary);
        f << std::string(4096, '\x5a');
    }
    EXPECT_THROW(open(), DatabaseError);
}

// The child acknowledges a change (the call returns) and is killed at once
// with SIGKILL; whatever it acknowledged is in the file afterwards.
TEST_F(ControllerStoreTest, AcknowledgedChangeSurvivesKill9) {
    const NetworkInfo n = privateNetwork();
    ctl_.reset();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NetworkController c(identity(0), dbPath(), [] { return T0; });
        MemberChange m;
        m.hasAuthorized = m.authorized = true;
        c.changeMember(n.nwid, addressOf(1), m);
        NetworkSettings s = c.network(n.nwid).settings;
        s.name = "after";
        c.updateNetwork(n.nwid, s);
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended otherwise: " << status;
    open();
    EXPECT_EQ("after", ctl().network(n.nwid).settings.name);
    const MemberInfo m = ctl().member(n.nwid, addressOf(1));
    EXPECT_TRUE(m.authorized);
    EXPECT_EQ(1u, m.ips.size());
}

// Another connection holds the write lock: the change fails with a
// database error after the busy wait and nothing of it is applied; reading
// still works, and the change goes through once the lock is gone.
TEST_F(ControllerStoreTest, LockedDatabaseRefusesTheChangeAndKeepsTheOldState) {
    const NetworkInfo n = privateNetwork();
    auto other = std::make_unique<ControllerStore>(dbPath());
    auto lock = std::make_unique<SqliteDatabase::Transaction>(other->database());
    NetworkSettings s = n.settings;
    s.name = "blocked";
    try {
        ctl().updateNetwork(n.nwid, s);
        FAIL() << "changed under another writer's lock";
    } catch (const ControllerError& e) {
        EXPECT_EQ(500u, e.status());
    }
    EXPECT_EQ("office", ctl().network(n.nwid).settings.name);
    lock.reset();
    other.reset();
    ctl().updateNetwork(n.nwid, s);
    EXPECT_EQ("blocked", ctl().network(n.nwid).settings.name);
}

}  // namespace
}  // namespace controllertest
}  // namespace kv
