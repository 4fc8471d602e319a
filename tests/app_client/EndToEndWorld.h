#pragma once
// What the application's end-to-end tests share: root makes an ordinary administrator (user ID at
// least 501, passwordless sudo as the osascript stand-in needs), a fresh platform root with one
// listed VPN and an allowing authorization agent, and a small bundle holding the helper; the
// application's side then runs as that user in the test program itself, one phase at a time.

#include "TestBundle.h"
#include "control/RuntimeProcess.h"
#include "support/UserCopies.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tarnvik::test {

inline std::string text(const CommandResult& r) {
    return std::string(r.output.begin(), r.output.end()) + std::string(r.error.begin(), r.error.end());
}

class EndToEndWorld {
public:
    // Call ready() after construction: it holds the set-up's assertions.
    EndToEndWorld(std::string user, std::uint32_t uid, std::string service, std::string program)
        : userName_(std::move(user)), uid_(uid), service_(std::move(service)), program_(std::move(program)) {}

    void ready() {
        // useradd may find the user database locked by a parallel test: try again.
        for (int attempt = 0; attempt < 20 && !(user_ = ::getpwnam(userName_.c_str())); ++attempt) {
            std::system(("useradd -M -N -u " + std::to_string(uid_) + " -G sudo -s /bin/sh " + userName_ +
                         " >/dev/null 2>&1")
                            .c_str());
            if (!(user_ = ::getpwnam(userName_.c_str()))) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(user_, nullptr);
        ASSERT_EQ(user_->pw_uid, uid_);
        const std::string sudoers = "/etc/sudoers.d/" + userName_;
        writeFile(sudoers, userName_ + " ALL=(root) NOPASSWD: ALL\n");
        std::filesystem::permissions(sudoers, std::filesystem::perms(0440));

        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        ASSERT_EQ(RuntimeProcess::run({bin() + "/platformctl", "init", root().string()}).status, 0);
        ASSERT_EQ(asRoot({bin() + "/platformctl", "authorization", "agent", "allow"}).status, 0);
        CommandResult added = asRoot({bin() + "/platformctl", "vpn", "add", service_, "Office"});
        ASSERT_EQ(added.status, 0) << text(added);

        std::filesystem::create_directories(bundle() / "Contents/Library/LaunchServices");
        std::filesystem::create_directories(bundle() / "Contents/Resources");
        std::filesystem::copy_file(bin() + "/tarnix_splitd", bundle() / "Contents/Library/LaunchServices/tarnix_splitd");
        std::filesystem::copy_file(bin() + "/net.morvell.util.tarnvik.splitd.plist",
                                   bundle() / "Contents/Resources/net.morvell.util.tarnvik.splitd.plist");
    }

    ~EndToEndWorld() {
        // Whatever happened, nothing of the helper keeps running.
        if (user_) asRoot({bin() + "/tarnix_splitd", "uninstall"});
    }

    static std::string bin() { return TARNVIK_BIN_DIR; }
    std::filesystem::path root() const { return dir_.path() / "root"; }
    std::filesystem::path bundle() const { return dir_.path() / "Tarnvik.app"; }

    CommandResult asRoot(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"/usr/bin/env", "TARNVIK_PLATFORM_ROOT=" + root().string()});
        return RuntimeProcess::run(arguments, 60);
    }

    // Runs the test `filter` of this program as the user, with the phase in TARNVIK_E2E_PHASE.
    void asTheUser(const std::string& filter, const std::string& phase) const {
        CommandResult half = RuntimeProcess::run(
            {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(user_->pw_gid),
             "--init-groups", "/usr/bin/env", "TARNVIK_PLATFORM_ROOT=" + root().string(),
             "TARNVIK_E2E_BUNDLE=" + bundle().string(), "TARNVIK_E2E_PHASE=" + phase, "HOME=/tmp",
             copies_.copy(bin() + "/" + program_), "--gtest_filter=" + filter},
            240);
        EXPECT_EQ(half.status, 0) << text(half);
        EXPECT_NE(text(half).find("[  PASSED  ] 1 test"), std::string::npos) << text(half);
    }

private:
    std::string userName_;
    std::uint32_t uid_;
    std::string service_;
    std::string program_;
    passwd* user_ = nullptr;
    TempDir dir_;
    // The test program, out of the build tree, for the user.
    testing::UserCopies copies_;
};

} // namespace tarnvik::test
