// The programs the platform starts get only their standard descriptors, whatever the starting
// process had open without close-on-exec at that moment (a child run as another user must not be
// able to take a descriptor of root's).

#include "platform/AuthorizationAgent.h"
#include "platform/ChildProcess.h"
#include "platform/FileContents.h"
#include "support/Descriptors.h"
#include "support/Processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace tarnvik::testing {
namespace {

namespace fs = std::filesystem;

TEST(ChildDescriptors, AStartedProgramGetsOnlyItsStandardDescriptors) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const Account user = account("tv-pd-alice", 1721, false);
    char pattern[] = "/tmp/tvfd-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const fs::path dir = pattern;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
    const fs::path agent = dir / "agent";
    std::ofstream(agent) << "#!/bin/sh\n" << listDescriptorsInto((out / "listing").string()) << "\n";
    ASSERT_EQ(::chmod(agent.c_str(), 0755), 0);

    // What another thread might hold open at the moment of the start.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);

    struct Case {
        const char* runner;
        std::function<std::string()> listing;
    };
    auto agentListing = [&](std::optional<std::uint32_t> as) {
        fs::remove(out / "listing");
        const auto status = platform::runAgentProgram(agent, {}, 10, as);
        EXPECT_EQ(status, 0);
        return platform::readFile(out / "listing");
    };
    const std::vector<Case> cases{
        {"ChildProcess::run", [] { return platform::ChildProcess::run({"/bin/ls", "-l", "/proc/self/fd/"}).output; }},
        {"runAgentProgram", [&] { return agentListing(std::nullopt); }},
        {"runAgentProgram as a user", [&] { return agentListing(user.uid); }},
    };
    for (const auto& c : cases) {
        const std::string listing = c.listing();
        EXPECT_EQ(listedDescriptors(listing), kStandardDescriptors) << c.runner << ":\n" << listing;
    }
    ::close(stray);
    fs::remove_all(dir);
}

} // namespace
} // namespace tarnvik::testing
