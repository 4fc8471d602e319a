// The installed session library, opened in this process as the application opens it.

#include "ServicesFixture.h"

#include "platform/Dispatch.h"
#include "platform/NESession.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <array>
#include <set>

using namespace tarnvik;
using namespace tarnvik::testing;

namespace {

const std::set<std::string> kSessionFunctions{"ne_session_create",      "ne_session_start",  "ne_session_stop",
                                              "ne_session_cancel",      "ne_session_release",
                                              "ne_session_get_status",  "ne_session_set_event_handler"};

std::array<std::uint8_t, 16> bytes(const std::string& uuid) {
    std::array<std::uint8_t, 16> out{};
    std::string hex;
    for (char c : uuid)
        if (c != '-') hex += c;
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// A status callback's context: counts its calls, freed by the test only at the end.
struct StatusCount {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
};

void countStatus(void* context, int32_t status) {
    auto* c = static_cast<StatusCount*>(context);
    c->status = status;
    ++c->calls;
}

class NESessionLibrary : public ServicesRoot {
protected:
    platform::NESessionFunctions api;
    std::shared_ptr<platform::SerialQueue> queue = platform::SerialQueue::create("tests.sessions");

    void SetUp() override {
        ServicesRoot::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The library reads the platform root once per process: one such test per process, as ctest
        // runs them.
        static std::string loadedFor;
        if (!loadedFor.empty() && loadedFor != root.string()) GTEST_SKIP() << "the library serves another root here";
        loadedFor = root.string();
        void* handle = ::dlopen(library().c_str(), RTLD_LAZY | RTLD_LOCAL);
        ASSERT_TRUE(handle) << ::dlerror();
        api = platform::NESessionFunctions::resolve(handle);
        ASSERT_TRUE(api.complete());
    }

    void* create(const std::string& service) { return api.create(bytes(service).data(), 1); }

    // What a failed status check needs: the state file as it is now and what platformd logged.
    std::string evidence(const std::string& service) const {
        auto text = [](const fs::path& file) {
            std::ifstream in(file);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        return "\nstate file: " + text(platform::VPNSimulation::stateFile(service)) +
               "\nplatformd log: " + text(root / "var/run/platform/platformd.log");
    }
};

TEST(NESessionLibraryExports, OnlyTheSevenSessionFunctions) {
    const std::string command = "nm -D --defined-only " + std::string(TARNVIK_BIN_DIR) + "/libsystem_networkextension.dylib";
    FILE* nm = ::popen(command.c_str(), "r");
    ASSERT_TRUE(nm);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, nm)) {
        char address[64], kind[8], name[900];
        if (std::sscanf(line, "%63s %7s %899s", address, kind, name) == 3) exported.insert(name);
    }
    ASSERT_EQ(::pclose(nm), 0);
    EXPECT_EQ(exported, kSessionFunctions);
}

TEST_F(NESessionLibrary, StatusCallbackRunsExactlyOnceEvenAfterReleaseOrCancel) {
    startServices();
    ASSERT_EQ(session("start", kOtherVpn, alice, platform::kVPNConnected).status, 0);
    struct Case {
        const char* what;
        std::string service;
        int status;
        bool cancel;
        bool release;
    };
    const Case cases[] = {
        {"unlisted", kUnlistedVpn, platform::kVPNInvalid, false, false},
        {"listed, never started", kVpn, platform::kVPNDisconnected, false, false},
        {"connected", kOtherVpn, platform::kVPNConnected, false, false},
        {"cancelled at once", kVpn, platform::kVPNDisconnected, true, false},
        {"released at once", kOtherVpn, platform::kVPNConnected, false, true},
        {"cancelled and released at once", kVpn, platform::kVPNDisconnected, true, true},
    };
    for (const auto& c : cases) {
        auto* count = new StatusCount;
        void* s = create(c.service);
        ASSERT_TRUE(s) << c.what;
        // The queue waits, so the answer comes after the session is gone.
        std::atomic<bool> hold{true};
        queue->async([&] {
            while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        api.getStatus(s, queue.get(), countStatus, count);
        if (c.cancel) api.cancel(s);
        if (c.release) api.release(s);
        hold = false;
        EXPECT_TRUE(eventually([&] { return count->calls >= 1; }, 5)) << c.what;
        queue->sync([] {});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(count->calls, 1) << c.what;
        EXPECT_EQ(count->status, c.status) << c.what;
        if (!c.release) api.release(s);
        delete count;
    }
}

// The first handler is slow; replacing it returns only once its running call ended, and none of
// its queued calls runs afterwards.
struct Slow {
    std::atomic<int> calls{0};
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    std::atomic<int> callsAfterRemoval{0};
    std::atomic<bool> removed{false};
};

void slowHandler(void* context, int32_t, void*) {
    auto* slow = static_cast<Slow*>(context);
    if (slow->removed) ++slow->callsAfterRemoval;
    ++slow->calls;
    slow->running = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    slow->running = false;
    slow->finished = true;
}

void countEvent(void* context, int32_t, void*) { ++*static_cast<std::atomic<int>*>(context); }

TEST_F(NESessionLibrary, ReplacingAHandlerWaitsForItsRunningCall) {
    void* s = create(kVpn);
    auto* slow = new Slow;
    api.setEventHandler(s, queue.get(), slowHandler, slow);
    // Several changes of the state file: one call runs, others queue behind it.
    for (int status : {2, 1, 2, 1}) {
        writeState(kVpn, status);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(eventually([&] { return slow->running.load(); }, 5));
    std::atomic<int> second{0};
    auto other = platform::SerialQueue::create("tests.other");
    api.setEventHandler(s, other.get(), countEvent, &second);
    slow->removed = true;
    EXPECT_TRUE(slow->finished);
    EXPECT_FALSE(slow->running);
    writeState(kVpn, 3);
    EXPECT_TRUE(eventually([&] { return second >= 1; }, 5));
    queue->sync([] {});
    EXPECT_EQ(slow->callsAfterRemoval, 0);
    delete slow; // no call of it can come any more

    // Removing works the same way; nothing runs afterwards.
    api.setEventHandler(s, nullptr, nullptr, nullptr);
    const int before = second;
    writeState(kVpn, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other->sync([] {});
    EXPECT_EQ(second, before);
    api.cancel(s);
    api.release(s);
}

TEST_F(NESessionLibrary, EventsOfAStartInAnotherProcess) {
    startServices();
    void* s = create(kVpn);
    std::atomic<int> events{0};
    api.setEventHandler(s, queue.get(), countEvent, &events);
    // An ordinary user's process starts the VPN; this process hears of every step.
    Ran started = session("start", kVpn, alice, platform::kVPNConnected);
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    // Changes close together may come as one event.
    EXPECT_TRUE(eventually([&] { return events >= 1; }, 5));
    auto* count = new StatusCount;
    api.getStatus(s, queue.get(), countStatus, count);
    EXPECT_TRUE(eventually([&] { return count->calls == 1; }, 5));
    EXPECT_EQ(count->status, platform::kVPNConnected) << started.out << evidence(kVpn);
    delete count;

    // This process stops it; start and stop return at once and do nothing more.
    api.stop(s);
    EXPECT_TRUE(eventually([&] { return status(kVpn) == platform::kVPNDisconnected; }, 10)) << evidence(kVpn);
    EXPECT_FALSE(hasKeys(kVpn));
    api.setEventHandler(s, nullptr, nullptr, nullptr);
    api.cancel(s);
    api.release(s);

    // With platformd down, a start does nothing.
    ASSERT_EQ(ctl({"stop", root.string()}).status, 0);
    void* later = create(kVpn);
    api.start(later);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(status(kVpn), platform::kVPNDisconnected) << evidence(kVpn);
    api.release(later);
}

} // namespace
