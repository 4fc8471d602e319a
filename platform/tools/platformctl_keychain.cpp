// platformctl keychain add|list|remove: the Keychain items of one user, for tests and the demo.
// Root writes the user's file directly, with the checks every writer applies.

#include "platform/Keychain.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/tools/platformctl.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <iterator>
#include <vector>

namespace {

using namespace tarnvik;
namespace fs = std::filesystem;

// Two lower-case digits per byte, high half first: the byte 47 becomes "2f".
std::string hex(const PlistData& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The inverse of hex(), which also takes upper-case digits: "2F" gives 2 * 16 + 15 = 47. Empty
// text gives an empty reference.
PlistData unhex(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) throw platformctl::UsageError("a reference is hexadecimal");
    PlistData out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = value(text[i]);
        const int low = value(text[i + 1]);
        if (high < 0 || low < 0) throw platformctl::UsageError("a reference is hexadecimal");
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

struct Account {
    std::uint32_t uid;
    std::uint32_t gid;
};

// An unknown user can come back as success with a null result, so both are tested. The strings in
// pw point into the local buffer; only the numeric ids may leave this function.
Account account(const std::string& user) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw PlatformError("No such user: " + user);
    return {pw.pw_uid, pw.pw_gid};
}

// The keychain directory (root-owned) and its root-only lock, held while the handler runs.
class Locked {
public:
    // An existing directory is accepted by mkdir, so its owner and mode are checked afterwards,
    // before the lock file inside is opened.
    Locked() {
        const fs::path directory = platform::root() / "var/db/platform/keychain";
        std::error_code ignored;
        fs::create_directories(directory.parent_path(), ignored);
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) throw PlatformError("Cannot create " + directory.string());
        struct stat st {};
        // lstat does not follow a symbolic link, so a link fails the directory test. The mask 022
        // picks the write bits of group and others: 0755 passes, 0775 is refused.
        if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
            throw PlatformError("Untrusted keychain directory " + directory.string());
        // flock waits until another holder lets go, so a second command blocks here instead of
        // failing.
        fd_ = ::open((directory / ".lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw PlatformError("Cannot lock the keychain directory");
    }
    // Closing the descriptor also gives up the flock.
    ~Locked() { ::close(fd_); }

private:
    int fd_ = -1;
};

int runKeychain(const platformctl::Invocation& call) {
    const auto& args = call.args;
    if (args.size() < 2) throw platformctl::UsageError();
    if (::geteuid() != 0) throw PlatformError("The Keychain files are written by root only");
    const std::string& verb = args[0];
    const Account owner = account(args[1]);
    const fs::path file = platform::KeychainFile::path(platform::root(), args[1]);
    // Taken before the file is read and held until return, so that reading, changing and writing
    // back form one step. Otherwise two concurrent adds could both start from the same list and
    // one item would be lost.
    Locked lock;
    std::vector<platform::KeychainItem> items = platform::KeychainFile::read(file, owner.uid);
    if (verb == "list" && args.size() == 2) {
        for (const auto& item : items) call.out << hex(item.reference) << " " << item.service << " " << item.account << "\n";
        return 0;
    }
    if (verb == "add" && (args.size() == 4 || args.size() == 5)) {
        platform::KeychainItem item;
        item.reference.resize(platform::persistentReferenceLength);
        // RAND_bytes reports success only with 1; on any other result nothing is written.
        if (RAND_bytes(item.reference.data(), static_cast<int>(item.reference.size())) != 1)
            throw PlatformError("Secure random bytes are not available.");
        item.service = args[2];
        item.account = args[3];
        if (args.size() == 5) {
            item.data.assign(args[4].begin(), args[4].end());
        } else {
            // Reads every byte to the end of input, whitespace included: the output of "echo abc"
            // is stored as four bytes with its newline.
            const std::string input((std::istreambuf_iterator<char>(call.in)), std::istreambuf_iterator<char>());
            item.data.assign(input.begin(), input.end());
        }
        items.push_back(item);
        platform::KeychainFile::write(file, owner.uid, owner.gid, items);
        // Printed only once the write has returned; this is the text that "remove" expects as
        // REFERENCE.
        call.out << hex(item.reference) << "\n";
        return 0;
    }
    if (verb == "remove" && args.size() == 3) {
        const PlistData reference = unhex(args[2]);
        const auto before = items.size();
        std::erase_if(items, [&](const platform::KeychainItem& item) { return item.reference == reference; });
        // An unchanged count means nothing matched; throwing here leaves the file unwritten.
        if (items.size() == before) throw PlatformError("No such item: " + args[2]);
        platform::KeychainFile::write(file, owner.uid, owner.gid, items);
        return 0;
    }
    // Unknown verbs and wrong argument counts get here only after the root, user and lock steps,
    // so failures of those are reported first.
    throw platformctl::UsageError();
}

const platformctl::VerbRegistration keychainVerb{
    "keychain",
    "keychain add USER SERVICE ACCOUNT < SECRET-FILE (the secret on standard input; an argument DATA after ACCOUNT "
    "is seen by every user in the process list) | list USER | remove USER REFERENCE",
    runKeychain};

} // namespace
