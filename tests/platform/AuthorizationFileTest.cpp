// The file-backed authorization shared between processes: an unprivileged client is granted a
// right, and root checks the grant under its external form.

#include "platform/AuthorizationAgent.h"
#include "platform/AuthorizationAuthority.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnvik;
using namespace tarnvik::platform;

namespace {

// The rule defined in SetUp, the client's request and root's check must all name this same right.
constexpr const char* right = "net.example.configure";
// A client's request needs to prompt and to extend its rights. The check passes the extend flag
// alone, so it can succeed only on a grant made earlier.
constexpr std::uint32_t interactive =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// Both ids are kept because asUser has to switch the group as well as the user.
struct TestUser {
    uid_t uid;
    gid_t gid;
};

// Creates the account once; useradd may find the user database locked by a parallel test.
TestUser ensureUser(const std::string& name, uid_t uid, bool administrator) {
    // Looking the name up on each pass also ends the loop when a parallel test creates the account
    // first. The pauses add up to five seconds at most (50 times 100 ms).
    for (int attempt = 0; attempt < 50 && !getpwnam(name.c_str()); ++attempt) {
        const std::string command = "useradd -M -N -u " + std::to_string(uid) + " -s /usr/sbin/nologin " + name +
                                    " >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The database decides, not the exit status of useradd. An account that already exists is used
    // with the ids it really has, even if they differ from `uid`.
    const passwd* pw = getpwnam(name.c_str());
    if (!pw) throw std::runtime_error("cannot create user " + name);
    const TestUser user{pw->pw_uid, pw->pw_gid};
    // Membership lasts across runs, so usermod is run only for an account that is not yet an
    // administrator.
    if (administrator && !isSystemAdministrator(user.uid)) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (std::system(("usermod -aG sudo " + name + " >/dev/null 2>&1").c_str()) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return user;
}

// Seconds since the epoch, used both as the shifted clock of check() and as the time in the
// hand-written grant.
double wallClock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<AuthorizationItem> rightsOf(const std::string& name) { return {AuthorizationItem{name, {}, 0}}; }

// Travels through a pipe as raw bytes, so its members must stay plain values without pointers or
// owned memory. The parent replaces `status` once the child has ended.
struct Outcome {
    int status = -1;
    OSStatus authorization = 0;
    AuthorizationExternalForm form{};
};

struct FileAuthorization : ::testing::Test {
    fs::path root;
    TestUser admin{}, plain{};

    // The skip returns from SetUp with `root` still empty, which TearDown relies on. The accounts
    // come first because the tests run clients under their ids.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        admin = ensureUser("tv-authadmin", 1701, true);
        plain = ensureUser("tv-authuser", 1702, false);
        // mkdtemp writes the final name into this array and creates the directory with mode 0700.
        // The chmod below opens it, since the unprivileged children must reach the files under it.
        char pattern[] = "/tmp/tarnvik-authorization-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        root = pattern;
        ::chmod(root.c_str(), 0755);
        auto services = makeFileAuthorization(root);
        const PlistDict rule{{"class", "user"}, {"group", "admin"}, {"timeout", 60}};
        // Defining the right works here because the fixture runs as root. The timeout of 60
        // seconds is what the check with an offset of 61 goes past.
        ASSERT_EQ(services->rightSet(services->create().authorization, right, rule, "Change the example"), 0);
        // By default the agent allows; tests that need another answer install their own.
        installAgent("exit 0");
    }

    void TearDown() override {
        // An empty root means that SetUp skipped or failed before there was anything to remove.
        if (!root.empty()) fs::remove_all(root);
    }

    // The agent's exit status is its answer: 0 allows, 1 denies and 2 cancels.
    void installAgent(const std::string& body, mode_t mode = 0755) {
        const fs::path program = authorizationAgentProgram(root);
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before its mode is set and before a client can run it.
        std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
        ::chmod(program.c_str(), mode);
    }

    // Runs `client` in a child process as `user`; the child reports the status and the form.
    Outcome asUser(const TestUser& user, const std::function<Outcome()>& client) {
        // The child writes to fds[1] and the parent reads from fds[0]; each closes the end it does
        // not use.
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // The order matters: after setuid the process is no longer root and could change
            // neither its groups nor its gid.
            if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(99);
            // The child leaves through _exit below, so it does not go on with the parent's tests
            // or run its exit handlers.
            Outcome outcome = client();
            const bool written = ::write(fds[1], &outcome, sizeof outcome) == sizeof outcome;
            ::_exit(written ? 0 : 98);
        }
        ::close(fds[1]);
        Outcome outcome;
        // The parent has closed its own write end, so a child that dies without writing gives end
        // of file here instead of blocking the read.
        const bool read = ::read(fds[0], &outcome, sizeof outcome) == sizeof outcome;
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Success needs both a whole Outcome and a normal exit. A child that could not change its
        // ids exits with 99 but has written nothing, so the short read turns that into -1.
        outcome.status = read && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

    // The application's request: prompt through the agent, then the external form.
    Outcome requestGrant(const TestUser& user, bool ignoresChildren = false) {
        return asUser(user, [&] {
            // The kernel then reaps the agent itself and its answer is lost.
            if (ignoresChildren) ::signal(SIGCHLD, SIG_IGN);
            // Created inside the child, after the switch of ids, so the request is made as `user`
            // and not as root.
            auto services = makeFileAuthorization(root);
            auto created = services->create();
            Outcome outcome;
            outcome.authorization = services->copyRights(created.authorization, rightsOf(right), {}, interactive);
            // Without a grant the form stays all zero; callers look at `authorization` before they
            // use it.
            if (outcome.authorization == 0) outcome.form = services->makeExternalForm(created.authorization).form;
            return outcome;
        });
    }

    // The daemon's check, as root, with no interaction.
    OSStatus check(const AuthorizationExternalForm& form, double clockOffset = 0) {
        // Only the clock of the check is shifted. The grant keeps its real time, so an offset of
        // 61 makes it look at least 61 seconds old without waiting.
        auto services = makeFileAuthorization(root, nullptr, [clockOffset] { return wallClock() + clockOffset; });
        auto received = services->createFromExternalForm(form);
        if (received.status != 0) return received.status;
        return services->copyRights(received.authorization, rightsOf(right), {}, kAuthorizationFlagExtendRights);
    }

    fs::path grantFile(const AuthorizationExternalForm& form) {
        // A grant's file is named after its form in lower-case hex, high digit first: the byte
        // 0x42 gives "42". This has to match the store's own naming, or the tests look for the
        // wrong file.
        static const char* digits = "0123456789abcdef";
        std::string name;
        for (auto b : form) name += {digits[b >> 4], digits[b & 15]};
        return root / "var/run/platform/authorization" / name;
    }
};

TEST_F(FileAuthorization, AnAdministratorsGrantIsCheckedByRootUnderItsExternalForm) {
    const auto outcome = requestGrant(admin);
    ASSERT_EQ(outcome.status, 0);
    ASSERT_EQ(outcome.authorization, 0);

    struct stat st {};
    // lstat does not follow a symbolic link, so the owner and mode are those of the entry itself.
    ASSERT_EQ(::lstat(grantFile(outcome.form).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, admin.uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((root / "var/run/platform/authorization").c_str(), &st), 0);
    // With 01733 others can create files and open them by name but cannot list the directory, and
    // the sticky bit keeps them from removing each other's grants.
    EXPECT_EQ(st.st_mode & 07777, 01733u);

    EXPECT_EQ(check(outcome.form), 0);
    EXPECT_EQ(check(outcome.form, 61), errAuthorizationDenied) << "past the rule's timeout";
    // A form that was never handed out has no grant behind it.
    AuthorizationExternalForm madeUp{};
    madeUp.fill(7);
    EXPECT_EQ(check(madeUp), errAuthorizationDenied);
}

TEST_F(FileAuthorization, NoUnprivilegedUserGetsOrForgesAGrant) {
    const auto refused = requestGrant(plain);
    // The child itself ran well; the refusal is in `authorization`, so the two are checked apart.
    ASSERT_EQ(refused.status, 0);
    EXPECT_EQ(refused.authorization, errAuthorizationDenied);

    // Writing a record by hand proves nothing: its owner is no administrator.
    const auto forged = asUser(plain, [&] {
        // Writing straight to the store skips both the rule and the agent. The right and the time
        // are valid, which leaves the owner as the reason for the refusal.
        FileAuthorizationStore store(root);
        Outcome outcome;
        outcome.form.fill(0x42);
        store.writeGrants(outcome.form, {{right, PlistValue(wallClock())}}, ::geteuid());
        return outcome;
    });
    ASSERT_EQ(forged.status, 0);
    // Without this the check could be denied merely because no file was written.
    ASSERT_TRUE(fs::exists(grantFile(forged.form)));
    EXPECT_EQ(check(forged.form), errAuthorizationDenied);
}

TEST_F(FileAuthorization, TheAgentProgramDecidesAndAnUntrustedOneDenies) {
    struct Case {
        const char* name;
        std::string body;
        mode_t mode;
        OSStatus status;
        bool ignoresChildren = false;
    };
    // The script writable by others would allow if it ran, so its denial comes from the mode. The
    // fourth body ends in a test command, so it exits with 0 only if $1 is the right and $2 the
    // user's name.
    const std::vector<Case> cases{
        {"cancel", "exit 2", 0755, errAuthorizationCanceled},
        {"deny", "exit 1", 0755, errAuthorizationDenied},
        {"writable by others", "exit 0", 0777, errAuthorizationDenied},
        {"answers for the right and user it is told", std::string("[ \"$1\" = ") + right + " ] && [ \"$2\" = tv-authadmin ]",
         0755, 0},
        {"an answer the caller cannot learn denies", "exit 1", 0755, errAuthorizationDenied, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        installAgent(c.body, c.mode);
        const auto outcome = requestGrant(admin, c.ignoresChildren);
        ASSERT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.authorization, c.status);
    }
    // The agent that platformctl installs for a root.
    for (const auto& [answer, status] : std::vector<std::pair<std::string, OSStatus>>{
             {"cancel", errAuthorizationCanceled}, {"allow", 0}, {"remove", errAuthorizationDenied}}) {
        // TARNVIK_BIN_DIR is a string literal joined at compile time. The environment variable
        // points the tool at this test's root and not at the real system.
        const std::string command = "TARNVIK_PLATFORM_ROOT=" + root.string() + " " TARNVIK_BIN_DIR
                                    "/platformctl authorization agent " + answer;
        ASSERT_EQ(std::system(command.c_str()), 0) << answer;
        EXPECT_EQ(requestGrant(admin).authorization, status) << answer;
    }
}

TEST_F(FileAuthorization, AnUntrustedRightsDatabaseDeniesEverything) {
    const fs::path database = root / "var/db/platform/authorization.plist";
    struct stat st {};
    ASSERT_EQ(::stat(database.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto services = makeFileAuthorization(root);
    // Shows that the right is readable at first, so each later denial follows from the one change
    // before it. The modes are put back between the steps for the same reason.
    ASSERT_EQ(services->rightGet(right).status, 0);

    ::chmod(database.c_str(), 0644);
    EXPECT_EQ(services->rightGet(right).status, errAuthorizationDenied);
    ::chmod(database.c_str(), 0600);
    ::chmod(database.parent_path().c_str(), 0777);
    EXPECT_EQ(services->rightGet(right).status, errAuthorizationDenied);
    ::chmod(database.parent_path().c_str(), 0755);
    // Truncating keeps the file's owner and its mode of 0600, so only the content is wrong now.
    std::ofstream(database, std::ios::trunc) << "not a property list";
    EXPECT_EQ(services->rightGet(right).status, errAuthorizationDenied);
}

} // namespace
