#include "control/RuntimeProcess.h"

#include "platform/PlatformError.h"
#include "routing/HelperError.h"
#include "support/Descriptors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>

using namespace tarnvik;

namespace {

std::string str(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

CommandResult sh(const std::string& script, double timeout = 20) {
    return RuntimeProcess::run({"/bin/sh", "-c", script}, timeout);
}

std::string numbers(int count) {
    std::string s;
    for (int i = 1; i <= count; ++i) s += std::to_string(i) + "\n";
    return s;
}

} // namespace

TEST(RuntimeProcessTest, EmptyArgumentListIsUnknownOperation) {
    for (auto* op : {+[] { RuntimeProcess::run({}); }, +[] { RuntimeProcess::checked({}); }}) {
        try {
            op();
            FAIL() << "no error";
        } catch (const HelperError& e) {
            EXPECT_STREQ(e.what(), "Unknown operation");
        }
    }
}

TEST(RuntimeProcessTest, LaunchFailurePassesPlatformError) {
    EXPECT_THROW(RuntimeProcess::run({"/nonexistent/program"}), PlatformError);
    EXPECT_THROW(RuntimeProcess::run({"/etc/hostname"}), PlatformError); // not executable
    // No search path: a bare name is not looked up.
    EXPECT_THROW(RuntimeProcess::run({"sh", "-c", "true"}), PlatformError);
}

TEST(RuntimeProcessTest, ArgumentsPassUnchangedWithoutShell) {
    const auto r = RuntimeProcess::run({"/bin/echo", "$HOME", "a b", "*"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(str(r.output), "$HOME a b *\n");
    EXPECT_TRUE(r.error.empty());
}

TEST(RuntimeProcessTest, StatusAndStandardInput) {
    EXPECT_EQ(sh("exit 7").status, 7);
    // Standard input is the null device: cat ends at once with nothing read.
    const auto r = RuntimeProcess::run({"/bin/cat"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output.empty());
}

// Writing everything to standard error first would block on a full pipe if the streams were
// read one after the other.
TEST(RuntimeProcessTest, DrainsBothStreamsBeyondPipeBuffers) {
    const auto r = sh("seq 1 400000 >&2; seq 1 400000; seq 1 400000 >&2");
    const std::string expected = numbers(400000);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(str(r.output), expected);
    EXPECT_EQ(str(r.error), expected + expected);
}

TEST(RuntimeProcessTest, TimeoutTerminatesThenKills) {
    struct Case {
        const char* script;
        std::int32_t status;
        double minSeconds;
    };
    const Case cases[] = {
        {"exec sleep 30", SIGTERM, 0.2},
        {"trap '' TERM; exec sleep 30", SIGKILL, 2.2},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = sh(c.script, 0.2);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_GE(elapsed, c.minSeconds) << c.script;
        EXPECT_LT(elapsed, 10.0) << c.script; // far below the program's own 30 s
    }
}

// The caller's blocked and ignored signals are its own business, never the child's.
TEST(RuntimeProcessTest, ChildStartsWithCleanSignalState) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct sigaction ignore {}, oldInt {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);

    const auto r = RuntimeProcess::run({"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    const auto t = sh("exec sleep 30", 0.2);

    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // glibc keeps its two reserved signals (32, 33) to itself; no program can use them.
    const std::uint64_t reserved = (1ULL << 31) | (1ULL << 32);
    const std::string out = str(r.output);
    ASSERT_EQ(out.rfind("SigBlk:\t", 0), 0u) << out;
    const auto ign = out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << out;
    EXPECT_EQ(std::stoull(out.substr(8, 16), nullptr, 16), 0u) << out;
    EXPECT_EQ(std::stoull(out.substr(ign + 8, 16), nullptr, 16) & ~reserved, 0u) << out;
    EXPECT_EQ(t.status, SIGTERM);
}

// With SIGCHLD ignored the kernel reaps the child itself; the call must still end, output complete.
TEST(RuntimeProcessTest, CallerIgnoringChildSignalsDoesNotHang) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    const auto r = sh("echo out");
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(str(r.output), "out\n");
    EXPECT_EQ(r.status, -1);
}

TEST(RuntimeProcessTest, GrandchildHoldingPipesDoesNotHangTheCall) {
    // The run's own time-out is longer than the grandchild lives: only the elapsed time tells a
    // runner that ends with the shell from one that waits for the pipes to close.
    const auto start = std::chrono::steady_clock::now();
    const auto r = sh("sleep 30 & echo $!; echo done >&2", 60);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 10.0) << "the call waited for the grandchild";
    EXPECT_EQ(r.status, 0);
    const std::string out = str(r.output);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(str(r.error), "done\n");
    ::kill(std::stoi(out), SIGKILL);
}

TEST(RuntimeProcessTest, CheckedTurnsFailuresIntoSentences) {
    struct Case {
        const char* script;
        const char* sentence; // nullptr: cancellation
    };
    const Case cases[] = {
        {"printf ' oops \\n' >&2; exit 1", "oops"},
        {"exit 1", "The operation did not complete."},
        {"printf ' \\n\\t' >&2; exit 3", "The operation did not complete."},
        {"echo 'execution error: User canceled. (-128)' >&2; exit 1", nullptr},
        {"echo 'USER CANCELED the prompt' >&2; exit 1", nullptr},
        {"echo 'failed (-128)' >&2; exit 1", nullptr},
        {"echo 'failed (-1280)' >&2; exit 1", "failed (-1280)"},
    };
    for (const auto& c : cases) {
        try {
            RuntimeProcess::checked({"/bin/sh", "-c", c.script});
            ADD_FAILURE() << c.script << ": no error";
        } catch (const CancellationError&) {
            EXPECT_EQ(c.sentence, nullptr) << c.script;
        } catch (const HelperError& e) {
            ASSERT_NE(c.sentence, nullptr) << c.script << ": " << e.what();
            EXPECT_STREQ(e.what(), c.sentence);
        }
    }
}

TEST(RuntimeProcessTest, CheckedReturnsOutputDespiteErrorText) {
    EXPECT_EQ(str(RuntimeProcess::checked({"/bin/sh", "-c", "echo out; echo warn >&2"})), "out\n");
}

TEST(RuntimeProcessTest, TextRepairsInvalidUTF8) {
    const CommandResult r(0, {'a', 0xFF, 'b', 0xE2, 0x82, 'c', 0xF0, 0x9F, 0x98, 0x80});
    EXPECT_EQ(r.text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
    EXPECT_EQ(CommandResult(0, {0xED, 0xA0, 0x80}).text(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RuntimeProcessTest, TrimWhitespaceBothEnds) {
    EXPECT_EQ(trimWhitespace(" \t\r\n word \xC2\xA0\n"), "word");
    EXPECT_EQ(trimWhitespace("a b"), "a b");
    EXPECT_EQ(trimWhitespace(" \n "), "");
}

// A descriptor another thread holds without close-on-exec stays out of the program.
TEST(RuntimeProcessTest, ChildGetsOnlyItsStandardDescriptors) {
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 3);
    const auto r = RuntimeProcess::run({"/bin/ls", "-l", "/proc/self/fd/"});
    ::close(stray);
    EXPECT_EQ(tarnvik::testing::listedDescriptors(str(r.output)), tarnvik::testing::kStandardDescriptors) << str(r.output);
}
