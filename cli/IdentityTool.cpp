#include "cli/IdentityTool.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/Banner.hpp"
#include "core/CertificateOfMembership.hpp"
#include "core/Crypto25519.hpp"
#include "core/Identity.hpp"
#include "core/Utils.hpp"
#include "host/OsUtils.hpp"

namespace kv {

namespace {

// Wipes a string that held key material when it goes out of scope.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string s) : s_(std::move(s)) {}
    ~SecretText() {
        if (!s_.empty()) Utils::wipe(&s_[0], s_.size());
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    std::string& get() noexcept { return s_; }

private:
    std::string s_;
};

bool isIdentityToolName(const char* name) {
    return name && (std::strstr(name, "kelvorin-idtool") || std::strstr(name, "KELVORIN-IDTOOL"));
}

// Index of the command word. Under the tool's own name it follows the
// program name; entered through the service's "-i" it follows that switch
// (the launcher runs the tool at the first "-i" standing alone).
int commandIndex(int argc, char** argv) {
    if (argc < 1 || isIdentityToolName(argv[0])) return 1;
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "-i") == 0) return k + 1;
    return 1;
}

void printHelp(const char* programName) {
    printBanner(stdout);
    std::printf("Usage: %s <command> [<args>]\n\nCommands:\n", programName);
    std::printf("  generate [<identity.secret>] [<identity.public>]\n");
    std::printf("  validate <identity.secret/public>\n");
    std::printf("  getpublic <identity.secret>\n");
    std::printf("  sign <identity.secret> <file>\n");
    std::printf("  verify <identity.secret/public> <file> <signature>\n");
    std::printf("  mkcom <identity.secret> [<id,value,maxDelta> ...] (hexadecimal integers)\n");
}

// An identity in text form given inline (longer than 32 characters with ':'
// as the eleventh), or else the name of a file holding one. False when the
// file cannot be read or its content does not parse.
bool loadIdentity(const char* arg, Identity& id) {
    SecretText text;
    if (std::strlen(arg) > 32 && arg[10] == ':')
        text.get() = arg;
    else if (!OsUtils::readFile(arg, text.get()))
        return false;
    if (!id.fromString(text.get())) {
        id = Identity();
        return false;
    }
    return true;
}

// loadIdentity for the commands that need only a valid identity; a failure
// is reported on stderr.
bool loadIdentityOrSayWhy(const char* arg, Identity& id) {
    if (loadIdentity(arg, id)) return true;
    std::fprintf(stderr, "Identity argument invalid or file unreadable: %s\n", arg);
    return false;
}

// Signing and verifying take 32-bit lengths; a larger file is refused rather
// than processed in part.
bool readWholeFile(const char* path, std::string& content) {
    if (!OsUtils::readFile(path, content)) return false;
    return content.size() <= 0xffffffffu;
}

// "generate" never replaces a file: an identity overwritten by mistake is
// a node address lost for good.
bool refuseExisting(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return false;
    std::fprintf(stderr, "%s already exists; not overwriting it (remove it first or name another file)\n", path);
    return true;
}

// The fixed line, then the system's reason beside it.
void reportWriteError(const char* path) {
    const int error = errno;
    std::fprintf(stderr, "Error writing to %s\n", path);
    if (error) std::fprintf(stderr, "%s: %s\n", path, std::strerror(error));
}

int cmdGenerate(int nargs, char** args) {
    for (int k = 0; k < nargs && k < 2; ++k)
        if (refuseExisting(args[k])) return 1;
    Identity id;
    id.generate();
    SecretText secret(id.toString(true));
    if (nargs < 1) {
        std::fwrite(secret.get().data(), 1, secret.get().size(), stdout);
        return 0;
    }
    errno = 0;
    if (!OsUtils::writeSecretFile(args[0], secret.get())) {
        reportWriteError(args[0]);
        return 1;
    }
    std::printf("%s written\n", args[0]);
    if (nargs >= 2) {
        errno = 0;
        if (!OsUtils::writeFile(args[1], id.toString(false))) {
            reportWriteError(args[1]);
            return 1;
        }
        std::printf("%s written\n", args[1]);
    }
    return 0;
}

int cmdValidate(char** args) {
    Identity id;
    if (!loadIdentityOrSayWhy(args[0], id)) return 1;
    if (!id.validateAddress()) {
        std::fprintf(stderr, "%s FAILED validation.\n", args[0]);
        return 1;
    }
    std::printf("%s is a valid identity\n", args[0]);
    return 0;
}

int cmdGetPublic(char** args) {
    Identity id;
    if (!loadIdentityOrSayWhy(args[0], id)) return 1;
    std::printf("%s", id.toString(false).c_str());
    return 0;
}

int cmdSign(char** args) {
    Identity id;
    if (!loadIdentityOrSayWhy(args[0], id)) return 1;
    if (!id.hasPrivateKey()) {
        std::fprintf(stderr, "%s does not contain a private key (must use private to sign)\n", args[0]);
        return 1;
    }
    std::string content;
    if (!readWholeFile(args[1], content)) {
        std::fprintf(stderr, "%s is not readable\n", args[1]);
        return 1;
    }
    const Identity::Signature sig = id.sign(content.data(), unsigned(content.size()));
    std::printf("%s", Utils::toHex(sig.data(), sig.size()).c_str());
    return 0;
}

int cmdVerify(char** args) {
    Identity id;
    if (!loadIdentityOrSayWhy(args[0], id)) return 1;
    std::string content;
    if (!readWholeFile(args[1], content)) {
        std::fprintf(stderr, "%s is not readable\n", args[1]);
        return 1;
    }
    const size_t hexLength = std::strlen(args[2]);
    const std::string sig =
        Utils::fromHex(args[2], hexLength > 0xffffffffu ? 0xffffffffu : unsigned(hexLength));
    if (sig.size() == Crypto25519::SIGNATURE_LEN &&
        id.verify(content.data(), unsigned(content.size()), sig.data(), unsigned(sig.size()))) {
        std::printf("%s signature valid\n", args[1]);
        return 0;
    }
    std::fprintf(stderr, "%s signature check FAILED\n", args[1]);
    return 1;
}

int cmdMkcom(int nargs, char** args) {
    Identity id;
    if (!loadIdentity(args[0], id) || !id.hasPrivateKey()) {
        std::fprintf(stderr, "Identity argument invalid, does not include private key, or file unreadable: %s\n",
                     args[0]);
        return 1;
    }
    CertificateOfMembership com;
    for (int k = 1; k < nargs; ++k) {
        const std::vector<std::string> fields = Utils::tokenize(args[k], ",", nullptr, nullptr);
        if (fields.size() != 3) continue;
        com.putQualifier(std::strtoull(fields[0].c_str(), nullptr, 16), std::strtoull(fields[1].c_str(), nullptr, 16),
                         std::strtoull(fields[2].c_str(), nullptr, 16));
    }
    if (!com.sign(id)) {
        std::fprintf(stderr, "Signature of certificate of membership failed.\n");
        return 1;
    }
    std::printf("%s", com.toString().c_str());
    return 0;
}

int dispatch(const char* programName, const std::string& command, int nargs, char** args) {
    if (command == "generate") return cmdGenerate(nargs, args);
    if (command == "validate" && nargs >= 1) return cmdValidate(args);
    if (command == "getpublic" && nargs >= 1) return cmdGetPublic(args);
    if (command == "sign" && nargs >= 2) return cmdSign(args);
    if (command == "verify" && nargs >= 3) return cmdVerify(args);
    if (command == "mkcom" && nargs >= 1) return cmdMkcom(nargs, args);
    printHelp(programName);
    return 1;
}

}  // namespace

int runIdentityTool(int argc, char** argv) {
    const char* programName = argc > 0 && argv[0] ? argv[0] : "kelvorin-idtool";
    const int at = commandIndex(argc, argv);
    if (at >= argc) {
        printHelp(programName);
        return 1;
    }
    try {
        return dispatch(programName, argv[at], argc - at - 1, argv + at + 1);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", programName, e.what());
        return 1;
    }
}

}  // namespace kv
