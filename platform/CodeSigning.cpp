/*
 * Identifies programs by the first 20 bytes of their file's SHA-256 and compares that hash with
 * requirement texts. Validity checks and signing information both go through codeDirectoryHash(),
 * which opens the file, checks that it is an executable regular file and hashes it through the
 * same descriptor. The objects for processes and files hold no hash, so the bytes are read afresh
 * at each check and a result describes the file at that moment. Calls that fill an optional clear
 * it first, so a failed call leaves it empty.
 */
#include "platform/CodeSigning.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik::platform {

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The executable's regular file opened for reading; -1 when it is none.
int openExecutable(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // fstat() looks at the descriptor just opened, so what is checked is what gets hashed even if
    // the path is replaced meanwhile. One execute bit of the three is enough: 0744 passes, 0644
    // does not.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from the current offset and leaves the descriptor open; closing it is up to the caller. A
// second call without a rewind would find no bytes left in a regular file and hash empty input.
std::optional<PlistData> hashOpenFile(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<unsigned char, 1 << 16> buffer{};
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length < kCodeDirectoryHashSize) {
        return std::nullopt;
    }
    return PlistData(digest.begin(), digest.begin() + kCodeDirectoryHashSize);
}

// The pattern fixes the spacing and demands exactly 40 hex digits of either case, so the loop
// below has whole pairs and yields 20 bytes; "1f" becomes 31.
std::optional<PlistData> parseRequirement(const std::string& text) {
    static const std::regex form("^cdhash H\"([0-9a-fA-F]{40})\"$");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    const std::string hex = m[1].str();
    PlistData bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

class LinuxCodeSigning final : public CodeSigning {
public:
    OSStatus copySelf(std::uint32_t, std::optional<SecCode>& code) override {
        return copyGuestWithPid(::getpid(), code);
    }

    OSStatus copyGuestWithPid(pid_t pid, std::optional<SecCode>& code) override {
        code.reset();
        if (pid <= 0) return errSecCSNoSuchCode;
        std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
        struct stat st {};
        // stat() follows the link, so it also fails for a process whose executable this one may
        // not look up, not just for a missing process.
        if (::stat(exe.c_str(), &st) != 0) return errSecCSNoSuchCode;
        // The link is stored, not its target: it still opens the running file after that file was
        // renamed or deleted, but fails once the process is gone.
        code = SecCode{pid, exe};
        return errSecSuccess;
    }

    OSStatus copyStaticCode(const SecCode& code, std::uint32_t flags,
                            std::optional<SecStaticCode>& staticCode) override {
        return createStaticCodeWithPath(code.executable, flags, staticCode);
    }

    OSStatus createStaticCodeWithPath(const std::filesystem::path& path, std::uint32_t,
                                      std::optional<SecStaticCode>& staticCode) override {
        staticCode.reset();
        struct stat st {};
        // Existence is enough here; a directory is accepted and only checkValidity() reports it,
        // as errSecCSUnsigned.
        if (path.empty() || ::stat(path.c_str(), &st) != 0) return errSecCSStaticCodeNotFound;
        staticCode = SecStaticCode{path};
        return errSecSuccess;
    }

    OSStatus checkValidity(const SecStaticCode& code, std::uint32_t,
                           const SecRequirement* requirement) override {
        auto hash = codeDirectoryHash(code.path);
        if (!hash) return errSecCSUnsigned;
        if (requirement && *hash != requirement->cdhash) return errSecCSReqFailed;
        return errSecSuccess;
    }

    OSStatus copySigningInformation(const SecStaticCode& code, std::uint32_t flags,
                                    std::optional<PlistDict>& information) override {
        information.reset();
        PlistDict info;
        info["main-executable"] = code.path.string();
        // Without this flag the file is not opened, so a path that cannot be hashed still
        // succeeds.
        if (flags & kSecCSSigningInformation) {
            auto hash = codeDirectoryHash(code.path);
            if (!hash) return errSecCSUnsigned;
            info[kSecCodeInfoUnique] = *hash;
        }
        information = std::move(info);
        return errSecSuccess;
    }

    OSStatus createRequirementWithString(const std::string& text, std::uint32_t,
                                         std::optional<SecRequirement>& requirement) override {
        requirement.reset();
        auto hash = parseRequirement(text);
        if (!hash) return errSecCSReqInvalid;
        requirement = SecRequirement{*hash, text};
        return errSecSuccess;
    }
};

} // namespace

CodeSigning& CodeSigning::system() {
    static LinuxCodeSigning instance;
    return instance;
}

std::optional<PlistData> codeDirectoryHash(const std::filesystem::path& file) {
    int fd = openExecutable(file);
    if (fd < 0) return std::nullopt;
    FdCloser closer{fd};
    return hashOpenFile(fd);
}

std::optional<PlistData> codeDirectoryHashOfDescriptor(int fd) { return hashOpenFile(fd); }

// The high half of a byte comes first, so 0xAB becomes "ab". parseRequirement() accepts the text
// only if the hash has 20 bytes.
std::string requirementText(const PlistData& cdhash) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "cdhash H\"";
    for (auto b : cdhash) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text + "\"";
}

bool satisfiesRequirement(const std::filesystem::path& file, const std::string& requirement) {
    auto wanted = parseRequirement(requirement);
    if (!wanted) return false;
    auto hash = codeDirectoryHash(file);
    return hash && *hash == *wanted;
}

} // namespace tarnvik::platform
