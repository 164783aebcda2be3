// Runs the real program, both under its tool name and through "-i", in a
// fresh temporary directory per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/CertificateOfMembership.hpp"
#include "core/Identity.hpp"
#include "core/Utils.hpp"

namespace kv {
namespace {

// -1 lies outside the range of exit statuses, so a run that never started or was ended by a signal
// cannot pass for a normal exit.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Each run is bounded: a tool that hangs is killed after this long.
constexpr int RUN_LIMIT_MS = 60000;

// Runs the program in a child and collects both output streams until each reaches its end. The
// pipes are polled together, because draining one first could leave the child blocked on the other
// once that pipe is full. The status is the child's exit status, 127 if execv failed, or -1 if the
// pipes could not be made or a signal ended the child, as SIGKILL does when the time limit
// strikes.
Result runProgram(const std::vector<std::string>& argv, mode_t umaskInChild = 022) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so the test process keeps its own mask for the files it writes.
        umask(umaskInChild);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        // The pointers refer to the strings in argv, which stay alive until execv replaces the
        // process image; the closing null pointer is how execv finds the end of the list.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // argv[0] names the mode; the file run is always the real executable.
        execv(KV_EXE_PATH, args.data());
        // _exit skips the exit handlers and the stdio buffers copied from the test process, which
        // belong to the parent.
        _exit(127);
    }
    // The parent has to give up its own copies of the write ends. While one is open, read() cannot
    // report end of file, and the loop would run to the deadline even after the child had gone.
    close(outPipe[1]);
    close(errPipe[1]);
    Result r;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_LIMIT_MS);
    unsigned open = 2;
    while (open > 0) {
        // Computed again in each round, so the limit covers the whole run and not each single
        // wait: after 59 seconds of output, poll gets at most one more second.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll gives 0 when time runs out and -1 on an error; either way the child is killed, so
        // that waitpid below does not wait for a hung tool.
        if (left.count() <= 0 || poll(fds, 2, int(left.count())) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        for (unsigned k = 0; k < 2; ++k) {
            // A finished stream has fd -1, which poll passes over. POLLHUP is accepted too,
            // because a pipe whose writer has gone may report only that, and read() must still be
            // called to collect the end of file.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = read(fds[k].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[k]->append(buf, size_t(n));
            } else {
                // End of file and a read error are treated alike: this stream is finished, and the
                // loop goes on until the other one is as well.
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    // Descriptors are still open here only if the loop was left early through the kill.
    for (pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A file that cannot be opened yields an empty string, so a caller that must tell missing from
// empty checks for existence separately.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The two ways in: the tool's own name (a link to the program), or the
// service program's "-i" switch with the command after it.
enum class Entry { TOOL_NAME, DASH_I };

class IdentityToolTest : public ::testing::TestWithParam<Entry> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kv-idtool-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // This becomes argv[0] only, since runProgram executes KV_EXE_PATH for both entries. The usage
    // text repeats it, which is why the usage test builds its expectation from here.
    std::string programName() const {
        return GetParam() == Entry::TOOL_NAME ? std::string(KV_BIN_DIR) + "/kelvorin-idtool" : std::string(KV_EXE_PATH);
    }
    // Puts the entry's own words before the command: for DASH_I, {"sign", sec, file} runs as
    // program, "-i", "sign", sec, file.
    Result tool(const std::vector<std::string>& words, mode_t umaskInChild = 022) const {
        std::vector<std::string> argv{programName()};
        if (GetParam() == Entry::DASH_I) argv.push_back("-i");
        argv.insert(argv.end(), words.begin(), words.end());
        return runProgram(argv, umaskInChild);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }

    // One generated identity per test process, shared by the tests that
    // only need some identity on disk.
    static const Identity& signer() {
        // Built on the first call and kept until the process ends. The files written by
        // secretFile() and publicFile() thus hold the same identity that the tests compare
        // against.
        static const Identity id = [] {
            Identity i;
            i.generate();
            return i;
        }();
        return id;
    }
    std::string secretFile() const {
        const std::string p = path("signer.secret");
        writeAll(p, signer().toString(true));
        return p;
    }
    std::string publicFile() const {
        const std::string p = path("signer.public");
        writeAll(p, signer().toString(false));
        return p;
    }

    std::string dir_;
};

// Every TEST_P of the fixture runs twice, once for each entry; the function below supplies
// readable suffixes for the test names.
INSTANTIATE_TEST_SUITE_P(BothEntries, IdentityToolTest, ::testing::Values(Entry::TOOL_NAME, Entry::DASH_I),
                         [](const ::testing::TestParamInfo<Entry>& info) {
                             return info.param == Entry::TOOL_NAME ? "ToolName" : "DashI";
                         });

TEST_P(IdentityToolTest, GenerateWithoutFilesPrintsTheSecretTextOnly) {
    const Result r = tool({"generate"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The parts add up to 270 characters: 10, then 3, then 128 digits, a separator and 128 more.
    // An exact match leaves no room for a newline.
    EXPECT_EQ(r.out.size(), 10u + 3 + 128 + 1 + 128) << "no newline";
    Identity id;
    ASSERT_TRUE(id.fromString(r.out));
    EXPECT_TRUE(id.hasPrivateKey());
    EXPECT_TRUE(id.validateAddress());
    EXPECT_EQ(r.err, "");
}

TEST_P(IdentityToolTest, GenerateWritesSecretWithMode0600AndThePublicHalf) {
    const std::string sec = path("identity.secret"), pub = path("identity.public");
    // A permissive umask must not leak the secret, even for a moment.
    const Result r = tool({"generate", sec, pub}, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sec + " written\n" + pub + " written\n");
    struct stat st;
    ASSERT_EQ(stat(sec.c_str(), &st), 0);
    // The child ran with umask 0, so nothing was masked off and 0600 has to come from the mode the
    // tool itself sets.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string secretText = readAll(sec);
    Identity id;
    ASSERT_TRUE(id.fromString(secretText));
    EXPECT_TRUE(id.hasPrivateKey());
    // Parsing alone might tolerate extra characters; comparing with the text written out again
    // from the parsed identity does not.
    EXPECT_EQ(secretText, id.toString(true)) << "no trailing newline";
    EXPECT_EQ(readAll(pub), id.toString(false));
}

// An identity overwritten by mistake is an address lost for good, so
// "generate" refuses any existing file and writes nothing at all then.
TEST_P(IdentityToolTest, GenerateNeverReplacesAnExistingFile) {
    const std::string sec = path("identity.secret"), pub = path("identity.public");
    const std::string oldSecret = "old secret identity";
    const std::string oldPublic = "old public identity";
    struct Row {
        const char* label;
        bool secretExists;
        bool publicExists;
        // The path the error must name. When both files exist it is the secret one, so that file
        // is reported first.
        std::string refused;
    } rows[] = {
        {"secret file exists", true, false, sec},
        {"public file exists", false, true, pub},
        {"both exist", true, true, sec},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ::unlink(sec.c_str());
        ::unlink(pub.c_str());
        if (row.secretExists) writeAll(sec, oldSecret);
        if (row.publicExists) writeAll(pub, oldPublic);
        const Result r = tool({"generate", sec, pub});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.refused + " already exists; not overwriting it (remove it first or name another file)\n");
        // In the second row only the public file exists, so this line also shows that the tool
        // looks at both paths before it writes the secret.
        EXPECT_EQ(::access(sec.c_str(), F_OK) == 0, row.secretExists);
        EXPECT_EQ(::access(pub.c_str(), F_OK) == 0, row.publicExists);
        if (row.secretExists) {
            EXPECT_EQ(readAll(sec), oldSecret);
        }
        if (row.publicExists) {
            EXPECT_EQ(readAll(pub), oldPublic);
        }
    }
}

TEST_P(IdentityToolTest, GenerateWriteFailures) {
    // A missing directory makes the open fail for root as well, which permission bits would not
    // do.
    const std::string badDir = path("no-such-dir");
    {
        SCOPED_TRACE("secret file unwritable: public file not attempted");
        const std::string sec = badDir + "/identity.secret", pub = path("identity.public");
        const Result r = tool({"generate", sec, pub});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error writing to " + sec + "\n" + sec + ": No such file or directory\n");
        EXPECT_EQ(r.out, "");
        EXPECT_NE(access(pub.c_str(), F_OK), 0);
    }
    {
        SCOPED_TRACE("public file unwritable");
        const std::string sec = path("identity.secret"), pub = badDir + "/identity.public";
        const Result r = tool({"generate", sec, pub});
        EXPECT_EQ(r.status, 1);
        // The secret file is written before the public one is tried, and it stays: the run reports
        // failure, yet the secret must still parse as an identity.
        EXPECT_EQ(r.out, sec + " written\n");
        EXPECT_EQ(r.err, "Error writing to " + pub + "\n" + pub + ": No such file or directory\n");
        Identity id;
        EXPECT_TRUE(id.fromString(readAll(sec)));
    }
}

TEST_P(IdentityToolTest, ValidateAndGetPublic) {
    const std::string sec = secretFile();
    const std::string withNewline = path("newline.secret");
    writeAll(withNewline, signer().toString(true) + "\n");
    std::string tampered = signer().toString(false);
    // Index 20 falls in the first run of 128 digits, which starts at 10 + 3 = 13. The new
    // character is again a digit and differs from the old one, so the text still parses and only
    // the validation can fail.
    tampered[20] = tampered[20] == '0' ? '1' : '0';
    const std::string tamperedFile = path("tampered.public");
    writeAll(tamperedFile, tampered);
    const std::string missing = path("missing.secret");
    const std::string garbage = path("garbage.secret");
    writeAll(garbage, "not an identity");

    struct Row {
        const char* label;
        // The identity argument may be a path or the identity text itself; the inline rows cover
        // the second form.
        std::vector<std::string> words;
        int status;
        std::string out;
        // Two failures are kept apart: text that parses but does not hold up gives "FAILED
        // validation", while a missing file or unparsable text gives "invalid or file unreadable".
        std::string err;
    };
    const std::string inlineSecret = signer().toString(true);
    const Row rows[] = {
        {"validate secret file", {"validate", sec}, 0, sec + " is a valid identity\n", ""},
        {"validate file with newline", {"validate", withNewline}, 0, withNewline + " is a valid identity\n", ""},
        {"validate inline public", {"validate", signer().toString(false)}, 0,
         signer().toString(false) + " is a valid identity\n", ""},
        {"validate tampered", {"validate", tamperedFile}, 1, "", tamperedFile + " FAILED validation.\n"},
        {"validate inline tampered", {"validate", tampered}, 1, "", tampered + " FAILED validation.\n"},
        {"validate missing file", {"validate", missing}, 1, "",
         "Identity argument invalid or file unreadable: " + missing + "\n"},
        {"validate garbage", {"validate", garbage}, 1, "",
         "Identity argument invalid or file unreadable: " + garbage + "\n"},
        {"getpublic secret file", {"getpublic", sec}, 0, signer().toString(false), ""},
        {"getpublic inline secret", {"getpublic", inlineSecret}, 0, signer().toString(false), ""},
        {"getpublic file with newline", {"getpublic", withNewline}, 0, signer().toString(false), ""},
        {"getpublic missing", {"getpublic", missing}, 1, "",
         "Identity argument invalid or file unreadable: " + missing + "\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const Result got = tool(r.words);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.err, r.err);
    }
}

TEST_P(IdentityToolTest, SignThenVerify) {
    const std::string sec = secretFile(), pub = publicFile();
    const std::string file = path("message.bin");
    // The explicit length of 21 (10 + NUL + 10) keeps the bytes after the NUL, which a plain C
    // string would lose. Signing must cover all 3021 bytes.
    const std::string content = std::string("some bytes\0with a NUL", 21) + std::string(3000, 'z');
    writeAll(file, content);

    const Result s = tool({"sign", sec, file});
    ASSERT_EQ(s.status, 0) << s.err;
    // 192 hex digits are 96 bytes. The rows below shorten this to 190 digits for 95 bytes and
    // lengthen it to 194 for 97.
    ASSERT_EQ(s.out.size(), 192u) << "no newline";
    EXPECT_EQ(s.out.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string sig = Utils::fromHex(s.out.c_str(), 192);
    // Checks the signature with the library directly, so that an error shared by the tool's own
    // sign and verify commands could not hide itself.
    EXPECT_TRUE(signer().verify(content.data(), unsigned(content.size()), sig.data(), unsigned(sig.size())));

    std::string spaced;  // non-hex characters in the signature are skipped
    // Adds a colon after each pair of digits, the last one included: "ab12" becomes "ab:12:".
    for (size_t k = 0; k < s.out.size(); k += 2) spaced += s.out.substr(k, 2) + ":";

    const std::string changed = path("changed.bin");
    writeAll(changed, content + "!");
    const std::string missing = path("missing.bin");
    std::string flipped = s.out;
    // Swaps one digit for a different valid one, so length and format stay right and only the
    // signature check can refuse it.
    flipped[100] = flipped[100] == '0' ? '1' : '0';

    struct Row {
        const char* label;
        std::vector<std::string> words;
        int status;
        std::string out;
        std::string err;
    };
    const Row rows[] = {
        {"with public identity", {"verify", pub, file, s.out}, 0, file + " signature valid\n", ""},
        {"with secret identity", {"verify", sec, file, s.out}, 0, file + " signature valid\n", ""},
        {"signature with separators", {"verify", pub, file, spaced}, 0, file + " signature valid\n", ""},
        {"changed file", {"verify", pub, changed, s.out}, 1, "", changed + " signature check FAILED\n"},
        {"flipped signature digit", {"verify", pub, file, flipped}, 1, "", file + " signature check FAILED\n"},
        {"95-byte signature", {"verify", pub, file, s.out.substr(0, 190)}, 1, "",
         file + " signature check FAILED\n"},
        {"97-byte signature", {"verify", pub, file, s.out + "00"}, 1, "", file + " signature check FAILED\n"},
        {"verify unreadable file", {"verify", pub, missing, s.out}, 1, "", missing + " is not readable\n"},
        {"verify bad identity", {"verify", path("nope"), file, s.out}, 1, "",
         "Identity argument invalid or file unreadable: " + path("nope") + "\n"},
        {"sign with public identity", {"sign", pub, file}, 1, "",
         pub + " does not contain a private key (must use private to sign)\n"},
        {"sign unreadable file", {"sign", sec, missing}, 1, "", missing + " is not readable\n"},
        {"sign bad identity", {"sign", path("nope"), file}, 1, "",
         "Identity argument invalid or file unreadable: " + path("nope") + "\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        const Result got = tool(r.words);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.out, r.out);
        EXPECT_EQ(got.err, r.err);
    }
}

TEST_P(IdentityToolTest, MkcomBuildsASignedCertificate) {
    const std::string sec = secretFile(), pub = publicFile();
    using Q = CertificateOfMembership::Qualifier;
    struct Row {
        const char* label;
        // A word counts only with exactly three fields, read as hexadecimal. "0x10,ff,zz" gives
        // 16, 255 and 0, since zz has no digit to read, whereas "a,1g," ends in an empty field and
        // adds nothing.
        std::vector<std::string> words;
        // Expected in order of id and not of the command line: 5, 2, 5 comes out as 2, 5, with the
        // values of the last word given for 5.
        std::vector<Q> qualifiers;
    };
    const Row rows[] = {
        {"one good word, one of two fields", {"1,2,3", "4,5"}, {{1, 2, 3}}},
        {"no qualifier words", {}, {}},
        {"hex with prefix, stop at non-hex, no digits", {"0x10,ff,zz", "a,1g,"}, {{16, 255, 0}}},
        {"later word with the same id replaces", {"5,1,1", "2,9,0", "5,7,0"}, {{2, 9, 0}, {5, 7, 0}}},
        {"four fields skipped", {"1,2,3,4", "ffffffffffffffff,0,1"}, {{~uint64_t(0), 0, 1}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        std::vector<std::string> words{"mkcom", sec};
        words.insert(words.end(), r.words.begin(), r.words.end());
        const Result got = tool(words);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        // Stops the test on empty output, because back() on an empty string is undefined.
        ASSERT_FALSE(got.out.empty());
        EXPECT_NE(got.out.back(), '\n');
        CertificateOfMembership com;
        com.fromString(got.out);
        EXPECT_EQ(com.qualifiers(), r.qualifiers);
        EXPECT_EQ(com.signedBy(), signer().address());
        EXPECT_TRUE(com.verify(signer()));
        // Writing the parsed certificate out again must give the same text, so nothing in the
        // output was dropped or ignored while parsing.
        EXPECT_EQ(com.toString(), got.out);
    }

    const std::string message = "Identity argument invalid, does not include private key, or file unreadable: ";
    // A readable identity without a private key and an unreadable path share one message here,
    // while "sign" has a separate one for each.
    for (const std::string& bad : {pub, path("nope")}) {
        SCOPED_TRACE(bad);
        const Result got = tool({"mkcom", bad, "1,2,3"});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, message + bad + "\n");
    }
}

TEST_P(IdentityToolTest, UsageTextForMissingOrUnknownCommandsAndTooFewArguments) {
    const std::string usage = "Usage: " + programName() +
                              " <command> [<args>]\n\nCommands:\n"
                              "  generate [<identity.secret>] [<identity.public>]\n"
                              "  validate <identity.secret/public>\n"
                              "  getpublic <identity.secret>\n"
                              "  sign <identity.secret> <file>\n"
                              "  verify <identity.secret/public> <file> <signature>\n"
                              "  mkcom <identity.secret> [<id,value,maxDelta> ...] (hexadecimal integers)\n";
    const std::string sec = secretFile();
    // Covers no command, an unknown one, a wrong capital letter, and commands that are one
    // argument short. "generate" has no such case, since both its files are optional.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"Generate"},
        {"validate"},
        {"getpublic"},
        {"mkcom"},
        {"sign", sec},
        {"verify", sec, sec},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(words.empty() ? std::string("(none)") : words[0] + " x" + std::to_string(words.size()));
        const Result r = tool(words);
        EXPECT_EQ(r.status, 1);
        // The usage text goes to standard output even though the status is 1, so standard error
        // must stay empty.
        EXPECT_EQ(r.err, "");
        // Banner: version line, two lines, empty line; then the usage text.
        ASSERT_EQ(r.out.compare(0, 27, "Kelvorin One version 1.1.0\n"), 0) << r.out;
        size_t pos = 0;
        // Each step moves just past the next newline, so after four of them pos is where the usage
        // text starts. If the last search finds nothing, npos + 1 wraps round to 0, which the
        // assertion below catches.
        for (int line = 0; line < 4; ++line) pos = r.out.find('\n', pos) + 1;
        ASSERT_NE(pos, 0u);
        EXPECT_EQ(r.out.substr(pos - 2, 2), "\n\n") << "the banner ends with an empty line";
        EXPECT_EQ(r.out.substr(pos), usage);
    }
}

// Through "-i" the command is the word after the switch, wherever the
// switch stands among the service's own switches.
TEST(IdentityToolEntryTest, CommandFollowsTheDashISwitch) {
    // The service's own switches stand before "-i" here, yet the run must print an identity and
    // exit as the tool does.
    const Result gen = runProgram({KV_EXE_PATH, "-U", "-p1234", "-i", "generate"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    Identity parsed;
    ASSERT_TRUE(parsed.fromString(gen.out));
    // The identity goes in as text taken straight from the first run, so no file is needed.
    const Result pub = runProgram({KV_EXE_PATH, "-U", "-i", "getpublic", gen.out});
    EXPECT_EQ(pub.status, 0);
    EXPECT_EQ(pub.out, parsed.toString(false));
}

}  // namespace
}  // namespace kv
