#include "app/model/TWKNativeSession.h"
#include "app/model/VPNConnection.h"
#include "platform/PlatformRoot.h"

#include "FakeSession.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tarnvik {
namespace {

const std::string serviceA = "0F2B6A4E-7C1D-4E55-9A10-3B8C2D4E5F60";

class NativeSessionTest : public ::testing::Test {
protected:
    test::FakeSessionLibrary fake;
    NativeSessionLoader loader{FAKE_SESSION_LIBRARY};
};

TEST_F(NativeSessionTest, TheLoaderRunsOnceFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> complete{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { complete += loader.loadAPI().complete() ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(complete.load(), 8);
    EXPECT_EQ(loader.loads(), 1);
}

using MissingLibraryTest = testing::TemporaryDirectory;

// No retry: a library that appears after the first attempt is not loaded.
TEST_F(MissingLibraryTest, EveryCreationFailsAlsoAfterTheLibraryAppears) {
    std::filesystem::path library = dir_ / "libsystem_networkextension.dylib";
    NativeSessionLoader loader(library);
    EXPECT_EQ(TWKNativeSession::create(serviceA, loader), nullptr);
    std::filesystem::copy_file(FAKE_SESSION_LIBRARY, library);
    EXPECT_EQ(TWKNativeSession::create(serviceA, loader), nullptr);
    EXPECT_EQ(loader.loads(), 1);
}

TEST(IncompleteLibraryTest, ALibraryLackingOneFunctionMakesEveryCreationFail) {
    test::FakeSessionLibrary incomplete(FAKE_SESSION_WITHOUT_STOP_LIBRARY);
    NativeSessionLoader loader(FAKE_SESSION_WITHOUT_STOP_LIBRARY);
    EXPECT_EQ(TWKNativeSession::create(serviceA, loader), nullptr);
    EXPECT_EQ(TWKNativeSession::create(serviceA, loader), nullptr);
    EXPECT_FALSE(loader.loadAPI().complete());
    EXPECT_NE(loader.loadAPI().start, nullptr);
    EXPECT_TRUE(incomplete.calls().empty());
}

TEST_F(NativeSessionTest, ANonUUIDLoadsNothingAndCreatesNothing) {
    for (const std::string& id : {std::string(), std::string("VPN"), serviceA.substr(1), "{" + serviceA + "}",
                                  serviceA + " ", std::string("0F2B6A4E7C1D4E559A103B8C2D4E5F60AB12"),
                                  std::string("0F2B6A4E-7C1D-4E55-9A10-3B8C2D4E5F6G")}) {
        EXPECT_EQ(TWKNativeSession::create(id, loader), nullptr) << id;
    }
    EXPECT_EQ(loader.loads(), 0);
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(NativeSessionTest, CreatesWithTheUUIDBytesAndTypeOneUnlessTheSystemRefuses) {
    auto session = TWKNativeSession::create("0f2b6a4e-7c1d-4e55-9a10-3b8c2d4e5f60", loader);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(fake.calls("create"), std::vector<std::string>{"create " + serviceA + " 1"});
    fake.script(1, false, true);
    EXPECT_EQ(TWKNativeSession::create(serviceA, loader), nullptr);
}

TEST_F(NativeSessionTest, StatusAnswersAndStartStopRequests) {
    auto session = TWKNativeSession::create(serviceA, loader);
    ASSERT_NE(session, nullptr);
    for (int32_t status : {0, 1, 2, 3, 4, 5, -2}) {
        fake.script(status);
        EXPECT_EQ(session->readStatus(), status);
    }
    EXPECT_TRUE(session->requestConnected(true));
    EXPECT_TRUE(session->requestConnected(false));
    EXPECT_EQ(fake.calls("st"), (std::vector<std::string>{"start " + serviceA, "stop " + serviceA}));
}

// The reader gives up; the answer that comes later writes into storage the callback still owns
// (run under the address sanitizer to see the difference).
TEST_F(NativeSessionTest, AStatusThatNeverArrivesGivesMinusOneAndALateAnswerIsHarmless) {
    auto session = TWKNativeSession::create(serviceA, loader);
    ASSERT_NE(session, nullptr);
    fake.script(3, true);
    const int before = fake.answered();
    EXPECT_EQ(session->readStatus(0.05), -1);
    session.reset();
    EXPECT_EQ(fake.answerHeld(3), 1);
    EXPECT_TRUE(test::eventually([&] { return fake.answered() == before + 1; }));
}

TEST_F(NativeSessionTest, DestructionRemovesTheHandlerThenCancelsThenReleases) {
    for (bool observing : {false, true}) {
        fake.script(1);
        auto session = TWKNativeSession::create(serviceA, loader);
        ASSERT_NE(session, nullptr);
        if (observing) session->observeChanges([] {});
        session.reset();
        std::vector<std::string> calls = fake.calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                  (std::vector<std::string>{"handler- " + serviceA, "cancel " + serviceA, "release " + serviceA}))
            << "observing " << observing;
    }
}

TEST_F(NativeSessionTest, EventsReachTheHandlerOnlyWhileItIsInstalledAndTheSessionLives) {
    auto session = TWKNativeSession::create(serviceA, loader);
    ASSERT_NE(session, nullptr);
    std::atomic<int> changes{0};
    session->observeChanges([&] { ++changes; });
    ASSERT_EQ(fake.emit(), 1);
    ASSERT_TRUE(test::eventually([&] { return changes == 1; }));

    // Queued before the handler is removed: it runs, finds no callback and does nothing.
    ASSERT_EQ(fake.emit(0.05), 1);
    session->observeChanges(nullptr);
    EXPECT_FALSE(session->changeHandler());
    EXPECT_EQ(changes, 1);

    // Queued before destruction began: the session is not reached any more.
    session->observeChanges([&] { ++changes; });
    ASSERT_EQ(fake.emit(0.05), 1);
    session.reset();
    EXPECT_EQ(changes, 1);
}

// An event call keeps no reference once it returned, so the last owner's release destroys the
// session at once, however busy the other queues are: a late destruction let a delayed event run
// the handler after its owner was gone.
TEST_F(NativeSessionTest, TheLastOwnersReleaseDestroysTheSessionAlsoRightAfterEvents) {
    auto session = TWKNativeSession::create(serviceA, loader);
    ASSERT_NE(session, nullptr);
    std::atomic<int> changes{0};
    session->observeChanges([&] { ++changes; });
    fake.stallAnswers(true);
    EXPECT_EQ(session->readStatus(0.01), -1); // its answer now blocks the status queue
    ASSERT_EQ(fake.emit(), 1);
    ASSERT_TRUE(test::eventually([&] { return changes == 1; }));
    session->observeChanges([&] { ++changes; }); // returns once the event call has returned
    ASSERT_EQ(fake.emit(0.05), 1);
    std::weak_ptr<TWKNativeSession> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(fake.calls("release"), std::vector<std::string>{"release " + serviceA});
    EXPECT_EQ(changes, 1);
    fake.stallAnswers(false);
}

// The handler lets go of the last owner: the session ends after that call, in the usual order,
// without waiting for the call it runs in.
TEST_F(NativeSessionTest, AHandlerMayDropTheLastOwner) {
    auto owner = TWKNativeSession::create(serviceA, loader);
    ASSERT_NE(owner, nullptr);
    std::weak_ptr<TWKNativeSession> weak = owner;
    owner->observeChanges([&] { owner.reset(); });
    ASSERT_EQ(fake.emit(), 1);
    ASSERT_TRUE(test::eventually([&] { return !fake.calls("release").empty(); }));
    EXPECT_TRUE(weak.expired());
    std::vector<std::string> calls = fake.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"handler- " + serviceA, "cancel " + serviceA, "release " + serviceA}));
}

TEST_F(NativeSessionTest, AnInstalledHandlerDoesNotKeepItsSessionAlive) {
    auto session = TWKNativeSession::create(serviceA, loader);
    ASSERT_NE(session, nullptr);
    session->observeChanges([] {});
    std::weak_ptr<TWKNativeSession> weak = session;
    session.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(fake.calls("release"), std::vector<std::string>{"release " + serviceA});
}

} // namespace
} // namespace tarnvik

namespace tarnvik {
namespace {

class SystemLibraryTest : public testing::TemporaryDirectory {
protected:
    void SetUp() override {
        TemporaryDirectory::SetUp();
        ::setenv("TARNVIK_PLATFORM_ROOT", dir_.c_str(), 1);
        platform::resetRootForTesting();
    }
    void TearDown() override {
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        platform::resetRootForTesting();
        TemporaryDirectory::TearDown();
    }
};

// The system's library path, under the platform root, is what a default session and the default
// connection layer use.
TEST_F(SystemLibraryTest, TheDefaultLoaderOpensTheLibraryUnderThePlatformRoot) {
    std::filesystem::path library = dir_ / "usr/lib/system/libsystem_networkextension.dylib";
    std::filesystem::create_directories(library.parent_path());
    std::filesystem::copy_file(FAKE_SESSION_LIBRARY, library);
    test::FakeSessionLibrary fake(library.c_str());
    SystemVPNConnections system;
    system.setConnected(true, serviceA);
    EXPECT_EQ(fake.calls("start"), std::vector<std::string>{"start " + serviceA});
    EXPECT_EQ(NativeSessionLoader::system().loads(), 1);
}

} // namespace
} // namespace tarnvik
