// Which copy of the stack a port loads: one in the home only when no other
// user could have put it there or changed it.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "netcon/LwipStack.hpp"

namespace kv {
namespace test {
namespace {

// Copies the installed lwIP library into a fresh temporary directory, gives file and directory the
// modes and owner of one table row, then constructs an LwipStack on that path. The bytes are the
// same in each row, so only permissions and ownership can decide whether loadedFrom names the
// copy.
constexpr uint32_t NOBODY = 65534;

// Resolves the symlinks to a real path; an empty result means the library is absent, and the test
// skips.
std::string systemCopy() {
    char* real = ::realpath("/usr/lib/x86_64-linux-gnu/liblwip.so.0", nullptr);
    std::string path = real ? real : "";
    std::free(real);
    return path;
}

TEST(LwipStackTest, CopyInTheHomeIsLoadedOnlyWhenNoOtherUserCouldHavePlacedIt) {
    const std::string system = systemCopy();
    if (system.empty()) GTEST_SKIP() << "no system copy of the stack to copy";
    const struct {
        const char* label;
        mode_t homeMode, fileMode;
        bool fileOwnedByNobody;
        bool loadsHomeCopy;
    } rows[] = {
        {"ours, private", 0700, 0644, false, true},
        {"file writable by others", 0700, 0666, false, false},
        {"file writable by the group", 0700, 0664, false, false},
        {"file of another user", 0700, 0644, true, false},
        {"home anyone may write to", 0777, 0644, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Giving a file to another user needs root, so other runs pass over this row.
        if (row.fileOwnedByNobody && ::geteuid() != 0) continue;
        char pattern[] = "/tmp/kv-lwip-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string home = pattern, file = home + "/liblwip.so";
        {
            std::ifstream in(system, std::ios::binary);
            std::ofstream out(file, std::ios::binary);
            out << in.rdbuf();
        }
        // Set explicitly because the umask trims creation modes: under 022 the file would start as
        // 0644, never 0666.
        ASSERT_EQ(::chmod(file.c_str(), row.fileMode), 0);
        if (row.fileOwnedByNobody) {
            ASSERT_EQ(::chown(file.c_str(), NOBODY, NOBODY), 0);
        }
        ASSERT_EQ(::chmod(home.c_str(), row.homeMode), 0);
        {
            LwipStack stack(file);
            // Holds for refused rows too: some other copy must then have been loaded.
            EXPECT_FALSE(stack.loadedFrom.empty());
            EXPECT_EQ(stack.loadedFrom == file, row.loadsHomeCopy) << stack.loadedFrom;
        }
        ::unlink(file.c_str());
        ::rmdir(home.c_str());
    }
}

}  // namespace
}  // namespace test
}  // namespace kv
