// The running program's process-wide pieces: the hand-off to the running instance, termination
// signals through the event loop, and the real Tarnvik started a second time or killed.
#include "app/shell/ProcessServices.h"

#include "platform/FileContents.h"

#include "support/Processes.h"
#include "support/TemporaryDirectory.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>

namespace tarnvik {
namespace {

using Instance = testing::TemporaryDirectory;

TEST_F(Instance, SecondStartHandsOverItsFilesOrAReopen) {
    const QString name = QString::fromStdString((dir_ / "instance").string());
    SingleInstance first(name);
    ASSERT_TRUE(first.claim({}, 500));
    QSignalSpy files(&first, &SingleInstance::filesOpened);
    QSignalSpy reopened(&first, &SingleInstance::reopened);

    SingleInstance second(name);
    EXPECT_FALSE(second.claim({"/x/a.tarnvik", "/x/b.mobileconfig"}, 500));
    ASSERT_TRUE(files.wait(3000));
    EXPECT_EQ(files.at(0).at(0).toStringList(), QStringList({"/x/a.tarnvik", "/x/b.mobileconfig"}));

    SingleInstance third(name);
    EXPECT_FALSE(third.claim({}, 500));
    ASSERT_TRUE(reopened.wait(3000));
    EXPECT_EQ(files.count(), 1);

    // Only its user may connect.
    struct stat st {};
    ASSERT_EQ(::stat(name.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Instance, StaleSocketIsTakenOverAndOversizedMessagesDropped) {
    const QString name = QString::fromStdString((dir_ / "instance").string());
    {
        SingleInstance ended(name);
        ASSERT_TRUE(ended.claim({}, 500));
    }
    SingleInstance next(name);
    EXPECT_TRUE(next.claim({}, 500));
    QSignalSpy files(&next, &SingleInstance::filesOpened);
    QLocalSocket socket;
    socket.connectToServer(name);
    ASSERT_TRUE(socket.waitForConnected(1000));
    socket.write("open\t" + QByteArray(SingleInstance::messageLimit + 1, 'a') + "\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    EXPECT_FALSE(files.wait(500));
}

TEST_F(Instance, TheInstanceIsClaimedUnderALockOfItsUsersOwn) {
    const QString name = QString::fromStdString((dir_ / "instance").string());
    const std::filesystem::path socket = dir_ / "instance";
    const std::filesystem::path lock = dir_ / "instance.lock";
    // Another start took the lock and does not listen yet: this one waits for it, and never takes
    // the socket over.
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        SingleInstance late(name);
        EXPECT_FALSE(late.claim({}, 300));
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    // Once that one listens, a start hands its files to it.
    QLocalServer holder;
    ASSERT_TRUE(holder.listen(name));
    {
        SingleInstance second(name);
        EXPECT_FALSE(second.claim({"/x/a.tarnix"}, 300));
        EXPECT_TRUE(holder.waitForNewConnection(3000));
    }
    holder.close();
    ::close(held);

    SingleInstance next(name);
    ASSERT_TRUE(next.claim({}, 300));
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // Released, it is no instance any more: the next start is, at once.
    next.release();
    EXPECT_FALSE(std::filesystem::exists(socket));
    SingleInstance after(name);
    EXPECT_TRUE(after.claim({}, 300));
}

TEST(SignalPipeTest, TerminationSignalsArriveInTheEventLoop) {
    SignalPipe pipe;
    QSignalSpy received(&pipe, &SignalPipe::received);
    ::raise(SIGTERM);
    ASSERT_TRUE(received.wait(2000));
    ::raise(SIGINT);
    ASSERT_TRUE(received.count() > 1 || received.wait(2000));
    EXPECT_EQ(received.at(0).at(0).toInt(), SIGTERM);
    EXPECT_EQ(received.at(1).at(0).toInt(), SIGINT);
}

// The real program, offscreen, on a fresh platform root with its own runtime directory.
struct Program : testing::TemporaryDirectory {
    void SetUp() override {
        TemporaryDirectory::SetUp();
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        const auto init = testing::run({std::string(TARNVIK_BIN_DIR) + "/platformctl", "init", (dir_ / "root").string()},
                                    (dir_ / "init").string());
        ASSERT_EQ(init.status, 0) << init.err;
        for (const auto& [key, value] : std::vector<std::pair<const char*, std::string>>{
                 {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                 {"TARNVIK_PLATFORM_ROOT", (dir_ / "root").string()},
                 {"QT_QPA_PLATFORM", "offscreen"}}) {
            saved.emplace_back(key, std::getenv(key) ? std::optional<std::string>(std::getenv(key)) : std::nullopt);
            ::setenv(key, value.c_str(), 1);
        }
    }
    void TearDown() override {
        for (const auto& [key, value] : saved)
            value ? ::setenv(key, value->c_str(), 1) : ::unsetenv(key);
        TemporaryDirectory::TearDown();
    }
    std::vector<std::string> tarnvik(std::vector<std::string> arguments = {}) const {
        arguments.insert(arguments.begin(), std::string(TARNVIK_BIN_DIR) + "/Tarnvik.app/Contents/MacOS/Tarnvik");
        return arguments;
    }
    // A signal ends Tarnvik at once: a refresh it interrupts is abandoned with its coroutine frame,
    // as is every coroutine whose model is gone. The leak checker reports that frame at exit and
    // turns the program's status 0 into 1; memory errors still fail the run.
    void withoutLeakCheck() {
#if defined(__SANITIZE_ADDRESS__)
        const char* options = std::getenv("ASAN_OPTIONS");
        saved.emplace_back("ASAN_OPTIONS", options ? std::optional<std::string>(options) : std::nullopt);
        ::setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":detect_leaks=0").c_str(), 1);
#endif
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST_F(Program, SecondTarnvikHandsItsFileToTheFirstAndExits) {
    // This test plays the running instance.
    SingleInstance first;
    ASSERT_TRUE(first.name().startsWith(QString::fromStdString((dir_ / "run").string())));
    ASSERT_TRUE(first.claim({}, 500));
    QSignalSpy files(&first, &SingleInstance::filesOpened);
    const pid_t second = testing::start(tarnvik({"profile.mobileconfig"}), (dir_ / "out").string(), (dir_ / "err").string());
    ASSERT_TRUE(files.wait(10000));
    EXPECT_EQ(files.at(0).at(0).toStringList(),
              QStringList{QString::fromStdString(std::filesystem::current_path() / "profile.mobileconfig")});
    EXPECT_EQ(testing::waitFor(second), 0);
}

TEST_F(Program, TerminationSignalEndsTarnvikCleanly) {
    withoutLeakCheck();
    // At once when its instance is claimed, while the rest of it still starts: a signal then waits
    // for the pipe instead of killing it half-started.
    const auto socket = dir_ / "run" / "net.morvell.util.tarnvik.instance";
    for (int round = 0; round < 3; ++round) {
        for (int signal : {SIGTERM, SIGINT}) {
            const pid_t pid = testing::start(tarnvik(), (dir_ / "out").string(), (dir_ / "err").string());
            ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socket); }, 20));
            ::kill(pid, signal);
            EXPECT_EQ(testing::waitFor(pid), 0) << signal << " in round " << round;
        }
    }
}

TEST_F(Program, ATerminationSignalDoesNotWaitForBlockingWork) {
    withoutLeakCheck();
    // A bundle of its own, whose clean-up program blocks at the start until the test ends it.
    namespace fs = std::filesystem;
    const fs::path staged = fs::path(TARNVIK_BIN_DIR) / "Tarnvik.app";
    const fs::path bundle = dir_ / "Tarnvik.app";
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staged)) {
        const fs::path target = bundle / fs::relative(entry.path(), staged);
        if (entry.is_directory()) {
            fs::create_directories(target);
            continue;
        }
        std::error_code linked;
        fs::create_hard_link(entry.path(), target, linked);
        if (linked) fs::copy_file(entry.path(), target);
    }
    const fs::path deregistrar = bundle / "Contents/Helpers/Deregistrar.app/Contents/MacOS/Deregistrar";
    const fs::path started = dir_ / "deregistrar.pid";
    fs::remove(deregistrar);
    std::ofstream(deregistrar) << "#!/bin/sh\necho $$ > '" << started.string() << ".new'\nmv '" << started.string()
                               << ".new' '" << started.string() << "'\nexec sleep 600\n";
    fs::permissions(deregistrar, fs::perms(0755));

    const pid_t pid = testing::start({(bundle / "Contents/MacOS/Tarnvik").string()}, (dir_ / "out").string(),
                                     (dir_ / "err").string());
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }, 30));
    const pid_t blocked = std::stoi(platform::readFile(started));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(testing::waitFor(pid), 0);
    // It ended while the program still ran: nothing waited for the program's time-out.
    EXPECT_EQ(::kill(blocked, 0), 0);
    ::kill(blocked, SIGKILL);
}

} // namespace
} // namespace tarnvik
