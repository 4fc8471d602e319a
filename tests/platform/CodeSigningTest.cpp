/*
 * Tests code identity built from file content: a program's hash is the start of its SHA-256, and a
 * requirement is a text that names one such hash. The tests follow the order a caller uses, from a
 * path or the running process to static code, then to a validity check or the signing information.
 * Results come back through optional output arguments next to a status, so the tests look at both.
 */
#include "platform/CodeSigning.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnvik;
using namespace tarnvik::platform;

namespace {

struct CodeFiles : ::testing::Test {
    // The process id keeps test processes that run at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("tarnvik-codesign-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // The mode matters as much as the bytes, because a file that is not executable counts as
    // unsigned.
    fs::path write(const std::string& name, const std::string& bytes, mode_t mode = 0755) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), mode);
        return p;
    }
};

TEST_F(CodeFiles, HashIsTheFirstTwentyBytesOfTheSha256AndSurvivesACopy) {
    const std::string bytes = "#!/bin/sh\necho hello\n";
    auto original = write("tool", bytes);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);

    auto hash = codeDirectoryHash(original);
    ASSERT_TRUE(hash);
    // The digest has 32 bytes, of which the first 20 are the hash.
    EXPECT_EQ(*hash, PlistData(digest, digest + 20));

    fs::copy_file(original, dir / "copy");
    // The hash depends on the content and not on the path; one added space below is enough to
    // change it.
    EXPECT_EQ(codeDirectoryHash(dir / "copy"), hash);
    auto changed = write("changed", bytes + " ");
    EXPECT_NE(codeDirectoryHash(changed), hash);

    const std::string text = requirementText(*hash);
    // Twenty bytes give 40 hex digits, so with the nine characters before them and the closing
    // quote the text is 50 long.
    EXPECT_EQ(text.size(), std::string("cdhash H\"\"").size() + 40);
    EXPECT_EQ(text.rfind("cdhash H\"", 0), 0u);
    EXPECT_TRUE(satisfiesRequirement(dir / "copy", text));
    EXPECT_FALSE(satisfiesRequirement(changed, text));
}

TEST_F(CodeFiles, RequirementsAreParsedStrictly) {
    auto tool = write("tool", "binary");
    // Skips the nine characters of the prefix and takes the 40 digits, leaving out the closing
    // quote.
    const std::string hex = requirementText(*codeDirectoryHash(tool)).substr(9, 40);
    std::string upper = hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    struct Case {
        std::string text;
        OSStatus status;
    };
    // Digits of either case are accepted, but the count must be exactly 40: the cases with 39 and
    // 41 fail, as does a further clause after a valid hash.
    const Case cases[] = {
        {"cdhash H\"" + hex + "\"", errSecSuccess},
        {"cdhash H\"" + upper + "\"", errSecSuccess},
        {"cdhash H\"" + hex.substr(1) + "\"", errSecCSReqInvalid},
        {"cdhash H\"" + hex + "0\"", errSecCSReqInvalid},
        {"cdhash H\"" + hex + "\" or anchor apple", errSecCSReqInvalid},
        {"identifier \"x\"", errSecCSReqInvalid},
        {"", errSecCSReqInvalid},
    };
    for (const auto& c : cases) {
        std::optional<SecRequirement> req;
        EXPECT_EQ(CodeSigning::system().createRequirementWithString(c.text, 0, req), c.status) << c.text;
        // A refused text must leave the output empty, so a caller cannot go on with a half-made
        // requirement.
        EXPECT_EQ(req.has_value(), c.status == errSecSuccess) << c.text;
    }
}

TEST_F(CodeFiles, StaticCodeStatuses) {
    auto& cs = CodeSigning::system();
    std::optional<SecStaticCode> code;
    EXPECT_EQ(cs.createStaticCodeWithPath(dir / "missing", 0, code), errSecCSStaticCodeNotFound);
    EXPECT_FALSE(code);

    ASSERT_EQ(cs.createStaticCodeWithPath(write("data", "not a program", 0644), 0, code), errSecSuccess);
    // Neither file here is a real binary; this one has mode 0644 and the next 0755, and only the
    // executable one counts as signed.
    EXPECT_EQ(cs.checkValidity(*code, 0, nullptr), errSecCSUnsigned);

    auto tool = write("tool", "program");
    ASSERT_EQ(cs.createStaticCodeWithPath(tool, 0, code), errSecSuccess);
    EXPECT_EQ(cs.checkValidity(*code, 0, nullptr), errSecSuccess);
    std::optional<SecRequirement> other;
    // Twenty bytes of 0xab make a well-formed requirement for a different hash, so the check
    // reports a failed requirement and not an invalid one.
    ASSERT_EQ(cs.createRequirementWithString(requirementText(PlistData(20, 0xab)), 0, other), errSecSuccess);
    EXPECT_EQ(cs.checkValidity(*code, 0, &*other), errSecCSReqFailed);

    std::optional<PlistDict> info;
    ASSERT_EQ(cs.copySigningInformation(*code, 0, info), errSecSuccess);
    // The hash is included only when the signing information is asked for by its flag.
    EXPECT_FALSE(info->count(kSecCodeInfoUnique));
    ASSERT_EQ(cs.copySigningInformation(*code, kSecCSSigningInformation, info), errSecSuccess);
    const auto* unique = info->at(kSecCodeInfoUnique).asData();
    ASSERT_TRUE(unique);
    EXPECT_EQ(*unique, *codeDirectoryHash(tool));
}

TEST(CodeSigningSelf, RunningCodeIsTheProcessExecutable) {
    auto& cs = CodeSigning::system();
    std::optional<SecCode> self;
    ASSERT_EQ(cs.copySelf(0, self), errSecSuccess);
    std::optional<SecStaticCode> staticCode;
    ASSERT_EQ(cs.copyStaticCode(*self, 0, staticCode), errSecSuccess);
    std::optional<PlistDict> info;
    ASSERT_EQ(cs.copySigningInformation(*staticCode, kSecCSSigningInformation, info), errSecSuccess);
    // The link in /proc leads to the file this process was started from, which gives the expected
    // hash independently of copySelf.
    EXPECT_EQ(*info->at(kSecCodeInfoUnique).asData(), *codeDirectoryHash(fs::read_symlink("/proc/self/exe")));

    std::optional<SecCode> none;
    // Process id 0 names no process that could be looked up.
    EXPECT_EQ(cs.copyGuestWithPid(0, none), errSecCSNoSuchCode);
}

} // namespace
