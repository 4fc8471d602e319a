#pragma once
// Code signing on the simulated platform. A static code is an executable file; its code-directory
// hash is the first 20 bytes of the SHA-256 of the file's bytes, so a byte-for-byte copy keeps it.
// A running process's code is its /proc/<pid>/exe. A requirement is the text cdhash H"<40 hex>".

#include "platform/PropertyList.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tarnvik::platform {

using OSStatus = std::int32_t;

// Statuses as the platform numbers them.
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSInvalidObjectRef = -67071;

// Flag of copySigningInformation that asks for the signing details, among them the unique hash.
inline constexpr std::uint32_t kSecCSSigningInformation = 2;
// Key of the code-directory hash (20 bytes of data) in the signing information.
inline constexpr const char* kSecCodeInfoUnique = "unique";

inline constexpr std::size_t kCodeDirectoryHashSize = 20;

// A running process's code.
struct SecCode {
    pid_t pid = 0;
    std::filesystem::path executable; // /proc/<pid>/exe
};

// The code of a file.
struct SecStaticCode {
    std::filesystem::path path;
};

// A parsed requirement: one exact code-directory hash.
struct SecRequirement {
    PlistData cdhash;
    std::string text;
};

// The platform's code-signing service. system() is the Linux implementation; tests may derive
// their own double.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;

    static CodeSigning& system();

    virtual OSStatus copySelf(std::uint32_t flags, std::optional<SecCode>& code) = 0;
    virtual OSStatus copyGuestWithPid(pid_t pid, std::optional<SecCode>& code) = 0;
    virtual OSStatus copyStaticCode(const SecCode& code, std::uint32_t flags,
                                    std::optional<SecStaticCode>& staticCode) = 0;
    virtual OSStatus createStaticCodeWithPath(const std::filesystem::path& path, std::uint32_t flags,
                                              std::optional<SecStaticCode>& staticCode) = 0;
    // Valid when the file is a readable, executable regular file; with a requirement, also when its
    // hash satisfies it (errSecCSReqFailed otherwise).
    virtual OSStatus checkValidity(const SecStaticCode& code, std::uint32_t flags,
                                   const SecRequirement* requirement) = 0;
    // With kSecCSSigningInformation the dictionary carries kSecCodeInfoUnique.
    virtual OSStatus copySigningInformation(const SecStaticCode& code, std::uint32_t flags,
                                            std::optional<PlistDict>& information) = 0;
    virtual OSStatus createRequirementWithString(const std::string& text, std::uint32_t flags,
                                                 std::optional<SecRequirement>& requirement) = 0;
};

// The code-directory hash of a file; nullopt when it cannot be read.
std::optional<PlistData> codeDirectoryHash(const std::filesystem::path& file);
// The same, of the bytes an open descriptor reads from its current offset to the end.
std::optional<PlistData> codeDirectoryHashOfDescriptor(int fd);

// The requirement text that pins exactly this hash: cdhash H"<40 lower-case hex digits>".
std::string requirementText(const PlistData& cdhash);

// Whether the executable file satisfies the requirement text (false for a malformed requirement).
bool satisfiesRequirement(const std::filesystem::path& file, const std::string& requirement);

} // namespace tarnvik::platform
