// The Keychain stand-in: files written by platformctl as root, read as the owning user.

#include "platform/Keychain.h"
#include "platform/PlistCodec.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarnvik::platform {
namespace {

namespace fs = std::filesystem;

// Runs the platformctl program against a temporary root and reads the file it leaves through an
// in-process keychain, so the writer and the reader have to agree on path, format and ownership.
// The two sides meet only on disk: SetUp fixes the account and the file path, platformctl changes
// the file, and readItem opens it. Answering plays the person who is asked for permission and
// keeps what it was asked. Creating the account and changing file owners need root, so the tests
// must run as root.
constexpr const char* userName = "tarnvik-keychain";

// The lookup precedes each attempt, so an existing account is used as it is, and a failed useradd
// is retried at 100 ms intervals, up to 50 times. The uid comes from the account entry and need
// not be 1741.
std::uint32_t ensureUser() {
    for (int attempt = 0; attempt < 50 && !getpwnam(userName); ++attempt) {
        if (std::system((std::string("useradd -M -N -u 1741 -s /usr/sbin/nologin ") + userName + " >/dev/null 2>&1").c_str()) == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const passwd* pw = getpwnam(userName);
    if (!pw) throw std::runtime_error("cannot create the test user");
    return pw->pw_uid;
}

// Requests are recorded before the answer is given, so the list also counts denied and cancelled
// asks, and an empty list proves that nobody was asked.
struct Answering : AuthorizationAgent {
    AuthorizationDecision decision = AuthorizationDecision::Allow;
    std::vector<AuthorizationAgentRequest> requests;
    AuthorizationDecision decide(const AuthorizationAgentRequest& request) override {
        requests.push_back(request);
        return decision;
    }
};

class KeychainFileTest : public testing::TemporaryDirectory {
protected:
    void SetUp() override {
        TemporaryDirectory::SetUp();
        uid_ = ensureUser();
        // Built from the same dir_ that platformctl receives as its root; otherwise the two would
        // look at different files.
        file_ = KeychainFile::path(dir_, userName);
    }

    // platformctl's exit status and standard output.
    std::pair<int, std::string> platformctl(const std::string& arguments, const std::string& input = "") {
        const fs::path in = dir_ / "stdin";
        std::ofstream(in, std::ios::binary) << input;
        // The shell splits the arguments at spaces and they are not quoted here, so a value
        // containing spaces or shell characters would change the command.
        const std::string command = "TARNVIK_PLATFORM_ROOT=" + dir_.string() + " " + TARNVIK_BIN_DIR +
                                    "/platformctl keychain " + arguments + " < " + in.string() + " 2>/dev/null";
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        // Called after the output is read to its end; it waits for the program and returns a wait
        // status, from which WEXITSTATUS takes the exit code.
        const int status = ::pclose(pipe);
        return {WEXITSTATUS(status), out};
    }

    KeychainResult readItem(const std::string& hexReference, std::shared_ptr<AuthorizationAgent> agent) {
        PlistData reference;
        // Two digits make one byte, so "0aff" becomes 0x0a, 0xff. Writing i + 1 on the left keeps
        // an empty string from underflowing; an odd last digit is dropped.
        for (std::size_t i = 0; i + 1 < hexReference.size(); i += 2)
            reference.push_back(static_cast<std::uint8_t>(std::stoi(hexReference.substr(i, 2), nullptr, 16)));
        KeychainQuery query;
        query.attributes = {{kSecClass, kSecClassGenericPassword}, {kSecValuePersistentRef, reference},
                            {kSecReturnData, true}, {kSecMatchLimit, kSecMatchLimitOne}};
        query.context = std::make_shared<AuthenticationContext>(AuthenticationContext{"Read it", false});
        // A new keychain is made for each read, and a null agent is passed on as no agent at all.
        return makeFileKeychain(file_, uid_, [agent] { return agent; })->copyMatching(query);
    }

    std::uint32_t uid_ = 0;
    fs::path file_;
};

TEST_F(KeychainFileTest, AddListReadRemove) {
    // The byte 0xff is not valid UTF-8, so the secret must survive as raw data, not as text.
    const auto [added, reference] = platformctl(std::string("add ") + userName + " vpn.example ada", "secret \xff");
    ASSERT_EQ(added, 0);
    // Drops the newline after the reference, leaving 32 hex digits for 16 bytes.
    const std::string hex = reference.substr(0, reference.size() - 1);
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(platformctl(std::string("add ") + userName + " other bob pw").first, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid_);
    ASSERT_EQ(::lstat(file_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    const std::string listed = platformctl(std::string("list ") + userName).second;
    EXPECT_EQ(listed.substr(0, listed.find('\n')), hex + " vpn.example ada");

    auto agent = std::make_shared<Answering>();
    KeychainResult result = readItem(hex, agent);
    EXPECT_EQ(result.status, errSecSuccess);
    ASSERT_TRUE(result.value && result.value->asData());
    EXPECT_EQ(*result.value, PlistValue::data("secret \xff"));
    ASSERT_EQ(agent->requests.size(), 1u);
    EXPECT_EQ(agent->requests[0].right, "keychain.read");
    EXPECT_EQ(agent->requests[0].prompt, "Read it");
    EXPECT_EQ(agent->requests[0].user, uid_);

    agent->decision = AuthorizationDecision::Cancel;
    EXPECT_EQ(readItem(hex, agent).status, errSecUserCanceled);
    agent->decision = AuthorizationDecision::Deny;
    EXPECT_EQ(readItem(hex, agent).status, errSecAuthFailed);
    EXPECT_EQ(readItem(hex, nullptr).status, errSecInteractionNotAllowed);

    EXPECT_EQ(platformctl(std::string("remove ") + userName + " " + hex).first, 0);
    // The agent still denies here, so this status shows that a missing item is reported ahead of
    // any refusal.
    EXPECT_EQ(readItem(hex, agent).status, errSecItemNotFound);
    EXPECT_EQ(platformctl(std::string("remove ") + userName + " " + hex).first, 1);
}

TEST_F(KeychainFileTest, RefusesFilesItCannotTrust) {
    ASSERT_EQ(platformctl(std::string("add ") + userName + " vpn ada pw").first, 0);
    // The listing's first line starts with the 32-digit reference.
    const std::string hex = platformctl(std::string("list ") + userName).second.substr(0, 32);
    auto agent = std::make_shared<Answering>();

    // Owned by another user.
    ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
    EXPECT_EQ(readItem(hex, agent).status, errSecDecode);
    EXPECT_EQ(platformctl(std::string("add ") + userName + " vpn ada pw").first, 1);

    // A link in place of the file.
    const fs::path real = dir_ / "elsewhere.plist";
    fs::rename(file_, real);
    // The target gets its proper owner back, leaving the link as the reason for refusal.
    ASSERT_EQ(::chown(real.c_str(), uid_, 0), 0);
    fs::create_symlink(real, file_);
    EXPECT_EQ(readItem(hex, agent).status, errSecDecode);
    // Removes the link and not its target; mkfifo would fail if the name were still taken.
    fs::remove(file_);

    // A FIFO answers at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    ASSERT_EQ(::chown(file_.c_str(), uid_, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readItem(hex, agent).status, errSecDecode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    fs::remove(file_);

    // A damaged file is neither read nor written over.
    std::ofstream(file_) << "damaged";
    ASSERT_EQ(::chown(file_.c_str(), uid_, 0), 0);
    EXPECT_EQ(readItem(hex, agent).status, errSecDecode);
    EXPECT_EQ(platformctl(std::string("add ") + userName + " vpn ada pw").first, 1);
    // Covers every read above: each file was rejected before permission was asked.
    EXPECT_TRUE(agent->requests.empty());
}

} // namespace
} // namespace tarnvik::platform
