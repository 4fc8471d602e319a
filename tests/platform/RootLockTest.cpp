// The locks of the platform's shared files are root's alone: an ordinary user can neither open one
// nor keep a writer waiting for longer than the lock's wait.
#include "platform/DynamicStore.h"
#include "platform/InterfaceIndex.h"
#include "platform/PlatformError.h"
#include "platform/RootLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnvik;
using namespace tarnvik::platform;

namespace {

constexpr uid_t kOrdinaryUser = 1719;

// One shared file with its lock, and a write that takes the lock; "" when the write succeeded.
struct Locked {
    const char* what;
    const char* lockName;
    std::function<std::string(const fs::path& dir)> write;
};

void PrintTo(const Locked& locked, std::ostream* out) { *out << locked.what; }

const Locked kLocked[] = {
    {"dynamic store", "dynamic-store.lock",
     [](const fs::path& dir) {
         auto session = makeFileDynamicStore(dir)->open("writer");
         if (!session) return std::string("no session");
         return session->setValue("State:/Test/Key", 1) ? std::string() : session->lastErrorDescription();
     }},
    {"interface table", "interfaces.plist.lock",
     [](const fs::path& dir) {
         try {
             SystemInterfaceIndex::addSimulated("utun4", 42, dir / "interfaces.plist");
             return std::string();
         } catch (const PlatformError& e) {
             return std::string(e.what());
         }
     }},
};

class RootLocks : public ::testing::TestWithParam<Locked> {
protected:
    fs::path dir;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        char tmpl[] = "/tmp/tarnvik-lock-XXXXXX";
        dir = ::mkdtemp(tmpl);
        ::chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }
    fs::path lock() const { return dir / GetParam().lockName; }

    // The write on a thread of its own, given up after `seconds`: a writer that waits for ever
    // fails the test instead of holding it.
    std::optional<std::string> writeWithin(double seconds) {
        auto result = std::make_shared<std::promise<std::string>>();
        auto future = result->get_future();
        std::thread([result, write = GetParam().write, d = dir] { result->set_value(write(d)); }).detach();
        if (future.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
};

// Whether an ordinary user can open the file for reading (all an exclusive flock needs).
bool ordinaryUserOpens(const fs::path& file) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0 ||
            ::setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0)
            ::_exit(2);
        const int fd = ::open(file.c_str(), O_RDONLY);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become the ordinary user";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void expectRootOnly(const fs::path& file) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
}

TEST_P(RootLocks, AWriterCreatesTheLockForRootAlone) {
    ASSERT_EQ(writeWithin(10), std::string());
    expectRootOnly(lock());
    EXPECT_FALSE(ordinaryUserOpens(lock()));
}

TEST_P(RootLocks, AnExistingLockOthersCouldOpenIsMendedByTheNextWriter) {
    for (mode_t mode : {0644, 0666, 0604, 04600}) {
        ASSERT_EQ(::close(::open(lock().c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        ASSERT_EQ(::chown(lock().c_str(), kOrdinaryUser, kOrdinaryUser), 0);
        ASSERT_EQ(::chmod(lock().c_str(), mode), 0);
        ASSERT_EQ(writeWithin(10), std::string()) << std::oct << mode;
        expectRootOnly(lock());
        EXPECT_FALSE(ordinaryUserOpens(lock())) << std::oct << mode;
        fs::remove(lock());
    }
}

TEST_P(RootLocks, ALockThatIsNoRegularFileIsRefused) {
    ASSERT_EQ(::mkfifo(lock().c_str(), 0600), 0);
    auto error = writeWithin(10);
    ASSERT_TRUE(error) << "the writer hung on a FIFO";
    EXPECT_NE(*error, "");
    fs::remove(lock());
    fs::create_symlink(dir / "elsewhere", lock());
    error = writeWithin(10);
    ASSERT_TRUE(error);
    EXPECT_NE(*error, "");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_P(RootLocks, AWriterGivesUpOnAHeldLockWithTheWriteError) {
    // A descriptor opened before the lock was mended keeps working: the writer's wait is bounded.
    ASSERT_EQ(writeWithin(10), std::string());
    const int held = ::open(lock().c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const auto started = std::chrono::steady_clock::now();
    auto error = writeWithin(20);
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(held);
    ASSERT_TRUE(error) << "the writer still waits after 20 s";
    EXPECT_NE(error->find("Cannot "), std::string::npos) << *error;
    EXPECT_NE(error->find("held by another process"), std::string::npos) << *error;
    EXPECT_GE(waited, RootLock::kWait);
    // Once the holder lets go, writing works again.
    EXPECT_EQ(writeWithin(10), std::string());
}

INSTANTIATE_TEST_SUITE_P(Files, RootLocks, ::testing::ValuesIn(kLocked),
                         [](const auto& info) { return std::string(info.param.lockName[0] == 'd' ? "Store" : "Interfaces"); });

} // namespace
