/*
 * Runs one set of contract tests on both the memory store and the file store, then tests what is
 * particular to each, down to several processes sharing one file. A typical test opens sessions on
 * a store, gives the watching one its keys and patterns and then a queue, writes through another
 * session and looks at what the callback collected. A SerialQueue delivers by itself, so those
 * tests wait on an Inbox; a ManualQueue holds notifications back until the test runs them. Child
 * processes report only through their exit status.
 */
#include "platform/DynamicStore.h"
#include "platform/DynamicStoreFaults.h"
#include "platform/PlistCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnvik;
using namespace tarnvik::platform;

namespace {

using Keys = std::vector<std::string>;

// Collects notifications; waits (bounded) when they come from another thread.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Keys> batches;
    // The returned function points at this Inbox, which therefore has to outlive the last call of
    // it.
    DynamicStoreSession::Callback callback() {
        return [this](const Keys& keys) {
            { std::lock_guard l(m); batches.push_back(keys); }
            cv.notify_all();
        };
    }
    // Joins the batches in order of arrival, so a test can compare the keys told without depending
    // on how they were grouped into calls.
    Keys all() {
        std::lock_guard l(m);
        Keys out;
        for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
        return out;
    }
    // Until `key` has been notified `times` times in all.
    bool waitFor(const std::string& key, int times = 1) {
        std::unique_lock l(m);
        // Counts from the start at every wake, so notifications from before this call are
        // included. To wait for the second change of a key, pass 2 and not 1.
        return cv.wait_for(l, std::chrono::seconds(10), [&] {
            int n = 0;
            for (const auto& b : batches) n += static_cast<int>(std::count(b.begin(), b.end(), key));
            return n >= times;
        });
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/tarnvik-store-XXXXXX";
        // mkdtemp writes the name it chose into tmpl and returns that pointer, so tmpl has to be a
        // writable array.
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Both implementations keep the same contract; only how notifications travel differs.
struct StoreKind {
    const char* name;
    bool file;
};

class StoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    // Declared first because the store's initialiser uses its path. Members are destroyed in
    // reverse order, so the directory is removed after the fixture has let go of the queue and the
    // store.
    TempDir dir;
    // The subdirectories do not exist yet, so the file store has to create the whole path itself.
    std::shared_ptr<DynamicStore> store =
        GetParam().file ? makeFileDynamicStore(dir.path / "var/run/platform") : makeMemoryDynamicStore();
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.store");

    static PlistDict ipv4(const std::string& address) {
        return PlistDict{{"Addresses", PlistArray{address}}, {"InterfaceName", "utun4"}};
    }
};

TEST_P(StoreContract, ValuesKeepTheirTypesAndRemoveOfAnAbsentKeyFails) {
    auto s = store->open("writer");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->copyValue("State:/Network/Global/IPv4"));
    // The status tells an absent key from a read that failed; the copy is empty in both cases.
    EXPECT_EQ(s->lastErrorStatus(), kStoreStatusNoKey);
    ASSERT_TRUE(s->setValue("State:/Network/Global/IPv4", ipv4("10.0.0.2")));
    ASSERT_TRUE(s->setValue("Setup:/Flag", true));
    ASSERT_TRUE(s->setValue("Setup:/Count", std::int64_t{-7}));
    auto v = s->copyValue("State:/Network/Global/IPv4");
    ASSERT_TRUE(v && v->isDictionary());
    EXPECT_EQ(*v, PlistValue(ipv4("10.0.0.2")));
    // A flag must come back as a boolean and not as the number 1, whatever form the store keeps it
    // in.
    EXPECT_TRUE(s->copyValue("Setup:/Flag")->isBoolean());
    EXPECT_EQ(*s->copyValue("Setup:/Count")->asInteger(), -7);

    EXPECT_TRUE(s->removeValue("Setup:/Flag"));
    EXPECT_FALSE(s->copyValue("Setup:/Flag"));
    // The key is already gone, and removing it alone is an error. In setMultiple an absent key to
    // remove is no error.
    EXPECT_FALSE(s->removeValue("Setup:/Flag"));
    EXPECT_EQ(s->lastErrorDescription(), "No such key");
    EXPECT_FALSE(s->setValue("", 1));
    EXPECT_EQ(s->lastErrorDescription(), "Invalid argument");
}

// Several keys as one change: what another session reads is either all of it or none of it, an
// absent key to remove is passed over, and an invalid key refuses the whole change.
TEST_P(StoreContract, SeveralKeysChangeAtOnce) {
    auto s = store->open("writer");
    ASSERT_TRUE(s->setValue("State:/A", 1));
    ASSERT_TRUE(s->setValue("State:/B", 2));
    // The empty key stands beside a valid write and a valid removal. That A is still there and C
    // is not shows that neither was carried out.
    EXPECT_FALSE(s->setMultiple({{"State:/C", 3}, {"", 4}}, {"State:/A"}));
    EXPECT_EQ(s->lastErrorDescription(), "Invalid argument");
    EXPECT_TRUE(s->copyValue("State:/A"));
    EXPECT_FALSE(s->copyValue("State:/C"));

    ASSERT_TRUE(s->setMultiple({{"State:/B", 20}, {"State:/C", 30}}, {"State:/A", "State:/Absent"}));
    auto reader = store->open("reader");
    // The comparison includes the order, so a key list has to come back sorted.
    EXPECT_EQ(reader->copyKeyList("^State:/"), (std::vector<std::string>{"State:/B", "State:/C"}));
    EXPECT_EQ(*reader->copyValue("State:/B")->asInteger(), 20);
    EXPECT_EQ(*reader->copyValue("State:/C")->asInteger(), 30);
    // Nothing to change is no change.
    EXPECT_TRUE(s->setMultiple({{"State:/B", 20}}, {"State:/Absent"}));
}

// A shared value is the value as it was read: later writes, by this session or another, leave it
// as it was, and the next read gives the new one.
TEST_P(StoreContract, ASharedValueIsTheValueAsRead) {
    auto s = store->open("writer");
    auto other = store->open("other");
    EXPECT_FALSE(s->sharedValue("State:/K"));
    EXPECT_EQ(s->lastErrorStatus(), kStoreStatusNoKey);
    EXPECT_FALSE(s->sharedValue(""));
    EXPECT_EQ(s->lastErrorStatus(), kStoreStatusInvalidArgument);
    ASSERT_TRUE(s->setValue("State:/K", ipv4("10.0.0.2")));
    const auto first = s->sharedValue("State:/K");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, PlistValue(ipv4("10.0.0.2")));
    // The first round writes through s itself, the second through the other session. Both sessions
    // must read the new value after each, so a value remembered from an earlier read may not be
    // handed out again.
    for (const auto& [writer, address] : {std::pair{s, "10.0.0.3"}, std::pair{other, "10.0.0.4"}}) {
        SCOPED_TRACE(address);
        ASSERT_TRUE(writer->setValue("State:/K", ipv4(address)));
        const auto now = s->sharedValue("State:/K");
        ASSERT_TRUE(now);
        EXPECT_EQ(*now, PlistValue(ipv4(address)));
        EXPECT_EQ(*other->sharedValue("State:/K"), PlistValue(ipv4(address)));
    }
    EXPECT_EQ(*first, PlistValue(ipv4("10.0.0.2")));
    ASSERT_TRUE(other->removeValue("State:/K"));
    EXPECT_FALSE(s->sharedValue("State:/K"));
}

TEST_P(StoreContract, KeyListsUseExtendedRegularExpressions) {
    auto s = store->open("lister");
    for (const char* key : {"State:/Network/Service/A1/IPv4", "State:/Network/Service/B2/IPv4",
                            "State:/Network/Service/B2/DNS", "State:/Network/Service/B2/IPv4/Extra",
                            "State:/Network/Global/IPv4", "Setup:/Network/Service/A1/com.apple.payload/PayloadRoot"})
        ASSERT_TRUE(s->setValue(key, PlistDict{}));
    struct Case {
        const char* pattern;
        Keys expected;
    };
    // A literal part taken from a pattern to narrow the search must not include a character that a
    // quantifier makes optional: DNSX* matches DNS without an X, and IPv4/? matches without the
    // slash. In ^Setup:/|Global/IPv4$ each anchor belongs to its own branch, so neither holds for
    // the whole pattern. The last pattern asks for a real dollar sign after IPv4, which no key
    // has.
    const Case cases[] = {
        {"^State:/Network/Service/[^/]+/IPv4$", {"State:/Network/Service/A1/IPv4", "State:/Network/Service/B2/IPv4"}},
        {"^State:/Network/Service/B2/(IPv4|DNS)$", {"State:/Network/Service/B2/DNS", "State:/Network/Service/B2/IPv4"}},
        {"^Setup:/Network/Service/[^/]+/com\\.apple\\.payload/PayloadRoot$",
         {"Setup:/Network/Service/A1/com.apple.payload/PayloadRoot"}},
        {"Global", {"State:/Network/Global/IPv4"}}, // unanchored: matches anywhere
        {"^Nothing", {}},
        // Where the literal beginning or end of a pattern is not all a match must hold.
        {"^State:/Network/Service/B2/DNSX*$", {"State:/Network/Service/B2/DNS"}},
        {"^State:/Network/Service/B2/IPv4/?$", {"State:/Network/Service/B2/IPv4"}},
        {"^Setup:/|Global/IPv4$", {"Setup:/Network/Service/A1/com.apple.payload/PayloadRoot", "State:/Network/Global/IPv4"}},
        {"IPv4/Extra$", {"State:/Network/Service/B2/IPv4/Extra"}},
        {"^State:/Network/Service/B2/IPv4\\/Extra$", {"State:/Network/Service/B2/IPv4/Extra"}},
        {"^State:/Network/Global/IPv\\w$", {"State:/Network/Global/IPv4"}}, // an escape for a class
        {"^State:/Network/Global/IPv4\\$", {}},
    };
    for (const auto& c : cases) {
        auto keys = s->copyKeyList(c.pattern);
        // ^Nothing gives an empty list, which is a success. The unclosed group after the loop
        // gives no list at all.
        ASSERT_TRUE(keys) << c.pattern;
        EXPECT_EQ(*keys, c.expected) << c.pattern;
    }
    EXPECT_FALSE(s->copyKeyList("^State:/(unclosed"));
    EXPECT_NE(s->lastErrorDescription().find("Invalid regular expression"), std::string::npos);
}

TEST_P(StoreContract, SessionsSeeEachOthersWritesAndOnlyWatchedChanges) {
    auto writer = store->open("writer");
    Inbox inbox;
    auto watcher = store->open("watcher", inbox.callback());
    // The first list holds exact keys, the second patterns; a change that fits either one is told.
    ASSERT_TRUE(watcher->setNotificationKeys({"State:/Network/Global/IPv4"}, {"^State:/Network/Service/[^/]+/DNS$"}));
    ASSERT_TRUE(watcher->setDispatchQueue(queue));
    // An invalid pattern is refused and the subscription stays as it was.
    EXPECT_FALSE(watcher->setNotificationKeys({"State:/Network/Other"}, {"(unclosed"}));

    // Had the refused call still taken over its key, this write would appear in the list compared
    // at the end.
    ASSERT_TRUE(writer->setValue("State:/Network/Other", 1));                 // not watched
    ASSERT_TRUE(writer->setValue("State:/Network/Global/IPv4", ipv4("10.0.0.1")));
    // Each change is awaited before the next one, so that two of them cannot merge into one
    // notification and the final order is fixed.
    ASSERT_TRUE(inbox.waitFor("State:/Network/Global/IPv4"));
    EXPECT_EQ(watcher->copyValue("State:/Network/Global/IPv4"), PlistValue(ipv4("10.0.0.1")));

    // Writing the same value again is no change; the next real change is.
    ASSERT_TRUE(writer->setValue("State:/Network/Global/IPv4", ipv4("10.0.0.1")));
    // A notification for the repeated write would have to show up beside this one, and the
    // comparison at the end would find it.
    ASSERT_TRUE(writer->setValue("State:/Network/Service/S1/DNS", PlistDict{{"ServerAddresses", PlistArray{"10.1.1.1"}}}));
    ASSERT_TRUE(inbox.waitFor("State:/Network/Service/S1/DNS"));
    ASSERT_TRUE(writer->removeValue("State:/Network/Global/IPv4"));
    ASSERT_TRUE(inbox.waitFor("State:/Network/Global/IPv4", 2));
    // Lets callbacks that are already queued finish, so that a surplus one would be counted as
    // well.
    queue->sync([] {});
    EXPECT_EQ(inbox.all(), (Keys{"State:/Network/Global/IPv4", "State:/Network/Service/S1/DNS", "State:/Network/Global/IPv4"}));
}

TEST_P(StoreContract, NoCallbackAfterDetachOrDestroy) {
    auto writer = store->open("writer");
    // Holds the callbacks back, so that sessions can be detached and destroyed while their
    // notifications are already queued.
    auto manual = ManualQueue::create();
    std::atomic<int> detachedCalls{0}, destroyedCalls{0}, liveCalls{0};
    auto detached = store->open("detached", [&](const Keys&) { ++detachedCalls; });
    auto destroyed = store->open("destroyed", [&](const Keys&) { ++destroyedCalls; });
    Inbox inbox;
    auto live = store->open("live", [&, cb = inbox.callback()](const Keys& k) { ++liveCalls; cb(k); });
    // Goes through pointers to the shared_ptrs, which adds no references, so destroyed.reset()
    // later drops the test's last one.
    for (auto* s : {&detached, &destroyed, &live}) {
        ASSERT_TRUE((*s)->setNotificationKeys({"K"}, {}));
        ASSERT_TRUE((*s)->setDispatchQueue(manual));
    }
    ASSERT_TRUE(writer->setValue("K", 1));
    // Wait until the notification is queued for all three (the file store delivers from its watcher).
    for (int i = 0; i < 1000 && manual->pendingCount() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One item for each session. Without this check, zero calls at the end could just mean that
    // nothing had been queued.
    ASSERT_EQ(manual->pendingCount(), 3u);

    // A null queue detaches the session. The item queued for it must now come to nothing, as must
    // the one for the session destroyed next.
    ASSERT_TRUE(detached->setDispatchQueue(nullptr));
    destroyed.reset();
    manual->runPending();
    EXPECT_EQ(detachedCalls.load(), 0);
    EXPECT_EQ(destroyedCalls.load(), 0);
    EXPECT_EQ(liveCalls.load(), 1);
}

TEST_P(StoreContract, ASessionMayDestroyItselfFromItsCallback) {
    auto writer = store->open("writer");
    std::shared_ptr<DynamicStoreSession> self;
    Inbox inbox;
    auto cb = inbox.callback();
    self = store->open("self", [&](const Keys& k) {
        // Drops the test's reference to the session whose callback is running. The captures are
        // used again after this, so the function has to stay alive until it returns, even if its
        // session is gone.
        self.reset();
        cb(k);
    });
    ASSERT_TRUE(self->setNotificationKeys({"K"}, {}));
    ASSERT_TRUE(self->setDispatchQueue(queue));
    ASSERT_TRUE(writer->setValue("K", 2));
    ASSERT_TRUE(inbox.waitFor("K"));
    // Waits until the callback has returned, so that self, which was reset on the queue's thread,
    // can be read here.
    queue->sync([] {});
    EXPECT_FALSE(self);
}

// The name ends the test's name, as in Kinds/StoreContract.NoCallbackAfterDetachOrDestroy/Memory,
// so it may hold only characters that are valid there.
INSTANTIATE_TEST_SUITE_P(Kinds, StoreContract,
                         ::testing::Values(StoreKind{"Memory", false}, StoreKind{"File", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes made while a callback is queued and has not started join its key list: a session holds
// one undelivered notification at most. A change after it started gets a callback of its own.
TEST(MemoryStore, NotificationsArriveOnTheSessionsQueueInWriteOrderOneWhileQueued) {
    auto store = makeMemoryDynamicStore();
    auto manual = ManualQueue::create();
    auto writer = store->open("writer");
    std::vector<Keys> seen;
    bool onQueue = true;
    auto watcher = store->open("watcher", [&](const Keys& k) {
        // Combined with the earlier result, so a single call off the queue leaves it false for
        // good.
        onQueue = onQueue && manual->isCurrent();
        seen.push_back(k);
    });
    watcher->setNotificationKeys({}, {"^State:/"});
    watcher->setDispatchQueue(manual);
    writer->setValue("State:/A", 1);
    writer->setValue("State:/B", 1);
    writer->setValue("Setup:/C", 1);
    // A is already in the waiting list and is not added twice. The four writes, one of them to a
    // key that is not watched, give one call with A and B.
    writer->setValue("State:/A", 2);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(manual->pendingCount(), 1u);
    manual->runPending();
    EXPECT_EQ(seen, (std::vector<Keys>{{"State:/A", "State:/B"}}));
    // The earlier notification has been delivered, so this change needs a new one, with B alone.
    writer->setValue("State:/B", 2);
    manual->runPending();
    EXPECT_EQ(seen, (std::vector<Keys>{{"State:/A", "State:/B"}, {"State:/B"}}));
    EXPECT_TRUE(onQueue);

    // A callback that changes a watched key is called again for it.
    std::vector<Keys> seenAgain;
    auto again = store->open("again", [&](const Keys& k) {
        seenAgain.push_back(k);
        // Only the first call writes. The write happens inside the callback, so the store may not
        // hold a lock here that a write needs. The notification for D is queued during runPending
        // and is still run by it.
        if (seenAgain.size() == 1) writer->setValue("State:/D", 1);
    });
    again->setNotificationKeys({}, {"^State:/"});
    again->setDispatchQueue(manual);
    writer->setValue("State:/C", 1);
    manual->runPending();
    EXPECT_EQ(seenAgain, (std::vector<Keys>{{"State:/C"}, {"State:/D"}}));
}

TEST(FaultInjection, ChosenOperationsFailWithADescription) {
    auto inner = makeMemoryDynamicStore();
    // Sessions opened through the wrapper can be made to fail, while inner stays reachable without
    // faults.
    auto faults = std::make_shared<FaultInjectingDynamicStore>(inner);
    auto s = faults->open("s");
    ASSERT_TRUE(s->setValue("K", 1));

    faults->setFailureDescription("Permission denied");
    struct Case {
        DynamicStoreOp op;
        std::function<bool()> attempt;
    };
    auto q = ManualQueue::create();
    const Case cases[] = {
        {DynamicStoreOp::Write, [&] { return s->setValue("K", 2); }},
        {DynamicStoreOp::Remove, [&] { return s->removeValue("K"); }},
        {DynamicStoreOp::Read, [&] { return s->copyValue("K").has_value(); }},
        {DynamicStoreOp::List, [&] { return s->copyKeyList(".*").has_value(); }},
        {DynamicStoreOp::Subscribe, [&] { return s->setNotificationKeys({"K"}, {}); }},
        {DynamicStoreOp::SetQueue, [&] { return s->setDispatchQueue(q); }},
        {DynamicStoreOp::Open, [&] { return faults->open("t") != nullptr; }},
    };
    for (const auto& c : cases) {
        // Ends the failures but keeps the description set before the loop, which the later
        // comparison relies on.
        faults->clear();
        // Puts K back for each case, because the Remove case really deletes it in its second
        // attempt and Read needs it.
        ASSERT_TRUE(s->setValue("K", 1));
        faults->fail(c.op);
        EXPECT_FALSE(c.attempt()) << static_cast<int>(c.op);
        // A failed open leaves no session to ask, so there the description comes from the store.
        auto description = c.op == DynamicStoreOp::Open ? faults->lastErrorDescription() : s->lastErrorDescription();
        EXPECT_EQ(description, "Permission denied") << static_cast<int>(c.op);
        if (c.op != DynamicStoreOp::Open) {
            EXPECT_EQ(s->lastErrorStatus(), kStoreStatusFailed) << static_cast<int>(c.op);
        }
        faults->clear();
        // The same attempt has to succeed once the fault is cleared, which shows that nothing but
        // the fault made it fail.
        EXPECT_TRUE(c.attempt()) << static_cast<int>(c.op);
    }
}

TEST(FaultInjection, MutationsAfterTheBudgetFailLikeACrash) {
    auto inner = makeMemoryDynamicStore();
    FaultInjectingDynamicStore faults(inner);
    auto s = faults.open("s");
    // A and B use up the two mutations. The removal and the third write are then refused, and the
    // count stays at 2 because refused ones are not counted.
    faults.failMutationsAfter(2);
    EXPECT_TRUE(s->setValue("A", 1));
    EXPECT_TRUE(s->setValue("B", 1));
    EXPECT_FALSE(s->removeValue("A"));
    EXPECT_FALSE(s->setValue("C", 1));
    EXPECT_TRUE(s->copyValue("A")); // reads still work
    EXPECT_EQ(faults.mutations(), 2);
    // Looks at the inner store directly, past the faults: the refused removal must have left A,
    // and the refused write must not have left C.
    auto keys = inner->open("check")->copyKeyList(".*");
    EXPECT_EQ(*keys, (Keys{"A", "B"}));
}

// ---- the store shared between processes

// Runs `body` in a child process; returns its exit status. The child never returns into the test.
template <typename Body>
pid_t spawn(Body body, int startFd = -1, int startWriteFd = -1) {
    // The child leaves through _exit, which runs no destructors and no exit handlers. Otherwise
    // its copy of a TempDir could remove the directory the parent is still using, and output
    // buffered before the fork could be written twice.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (startFd >= 0) {
            ::close(startWriteFd); // or the read below never sees the end
            // Nothing is ever written into the pipe. The read ends when every copy of the write
            // end is closed, including those that other children inherited, which is why each
            // child closes its own first.
            char c;
            [[maybe_unused]] auto n = ::read(startFd, &c, 1); // returns when the parent closes its end
        }
        ::_exit(body() ? 0 : 1);
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal's number, for example 139 for signal
    // 11, so a crash differs from the 0 and 1 that spawn produces.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FileStore, AValueWrittenByOneProcessIsReadAndNotifiedInAnother) {
    TempDir dir;
    auto storeDir = dir.path / "var/run/platform";
    auto store = makeFileDynamicStore(storeDir);
    Inbox inbox;
    auto queue = SerialQueue::create("test.cross");
    auto watcher = store->open("watcher", inbox.callback());
    ASSERT_TRUE(watcher->setNotificationKeys({}, {"^State:/Network/Service/[^/]+/IPv4$"}));
    ASSERT_TRUE(watcher->setDispatchQueue(queue));

    const std::string key = "State:/Network/Service/0A1B/IPv4";
    pid_t child = spawn([&] {
        // Makes a store of its own from the path, so the two processes have only the files in
        // common.
        auto s = makeFileDynamicStore(storeDir)->open("child");
        return s && s->setValue(key, PlistDict{{"Router", "10.9.0.1"}});
    });
    ASSERT_EQ(waitExit(child), 0);
    // The write was made in another process, so the notification can only come from watching the
    // files.
    ASSERT_TRUE(inbox.waitFor(key));
    auto value = watcher->copyValue(key);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->find("Router")->asString(), "10.9.0.1");

    struct stat st {};
    ASSERT_EQ(::stat((storeDir / "dynamic-store.plist").c_str(), &st), 0);
    // The mask removes the file type from st_mode. What remains lets the owner write and everyone
    // read.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(fs::exists(storeDir / "dynamic-store.lock"));
}

// Watchers decode only the values whose encoding changed: another process's change of one key
// among many is still told as exactly that key, also when the file comes from the general writer.
TEST(FileStore, AChangeAmongManyKeysIsToldAsExactlyTheKeysItChanged) {
    TempDir dir;
    auto storeDir = dir.path / "var/run/platform";
    auto store = makeFileDynamicStore(storeDir);
    auto writer = store->open("writer");
    std::map<std::string, PlistValue> many;
    for (int i = 0; i < 40; ++i)
        many.emplace("State:/Network/Service/" + std::to_string(i) + "/IPv4", PlistDict{{"Router", "10.9.0." + std::to_string(i)}});
    ASSERT_TRUE(writer->setMultiple(many, {}));

    // The writer is forked before this process starts any thread, and waits to be let go.
    const std::string changed = "State:/Network/Service/7/IPv4", removed = "State:/Network/Service/30/IPv4";
    // Holds the child back until the parent closes start[1]. By then the watcher has its patterns
    // and its queue; a change made earlier might not be told.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t child = spawn(
        [&] {
            auto s = makeFileDynamicStore(storeDir)->open("child");
            return s && s->setMultiple({{changed, PlistDict{{"Router", "10.9.9.9"}}}, {"State:/New", 1}}, {removed});
        },
        start[0], start[1]);
    ::close(start[0]);

    Inbox inbox;
    auto queue = SerialQueue::create("test.many");
    auto watcher = store->open("watcher", inbox.callback());
    ASSERT_TRUE(watcher->setNotificationKeys({}, {"^State:/"}));
    ASSERT_TRUE(watcher->setDispatchQueue(queue));
    ::close(start[1]);
    ASSERT_EQ(waitExit(child), 0);
    ASSERT_TRUE(inbox.waitFor("State:/New"));
    // The three keys may come in one batch or in several, so they are joined and sorted before the
    // comparison.
    Keys told = inbox.all();
    std::sort(told.begin(), told.end());
    // In text order 30 comes before 7, and Network before New, so the removed key is first.
    EXPECT_EQ(told, (Keys{removed, changed, "State:/New"}));
    auto value = watcher->copyValue(changed);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->find("Router")->asString(), "10.9.9.9");
    EXPECT_FALSE(watcher->copyValue(removed));

    // The same contents from the general writer, one value changed, replacing the file as a writer does.
    PlistDict contents;
    // A single dot matches any key that has at least one character, so this lists the whole store.
    const auto keys = watcher->copyKeyList(".");
    ASSERT_TRUE(keys);
    for (const auto& key : *keys) contents.emplace(key, *watcher->copyValue(key));
    contents["State:/New"] = 2;
    // Written under another name in the same directory and then renamed over the store, so a
    // reader finds either the old file or the complete new one. The braces close the stream before
    // the rename, which puts all bytes into the file first.
    const fs::path tmp = storeDir / ".dynamic-store.plist.general";
    { std::ofstream(tmp, std::ios::binary) << plist::toBinary(PlistValue(contents)); }
    fs::rename(tmp, storeDir / "dynamic-store.plist");
    ASSERT_TRUE(inbox.waitFor("State:/New", 2));
    // Three keys from the first change and State:/New once more. The other 39 keys were written in
    // a different layout but have the same values, so they may not be told.
    EXPECT_EQ(inbox.all().size(), 4u);
    EXPECT_EQ(*watcher->copyValue("State:/New")->asInteger(), 2);
    EXPECT_EQ(*watcher->copyValue(changed)->find("Router")->asString(), "10.9.9.9");
}

TEST(FileStore, TwoProcessesWritingAtOnceLoseNoKey) {
    TempDir dir;
    auto storeDir = dir.path / "var/run/platform";
    ASSERT_TRUE(makeFileDynamicStore(storeDir)->open("init")); // creates the directory
    // Both children wait on this pipe, so that their writes overlap. Without it the first could be
    // done before the second is forked.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        children.push_back(spawn(
            [&, writer] {
                auto s = makeFileDynamicStore(storeDir)->open("writer");
                // Each writer has 500 keys of its own. A write based on contents read before the
                // other's latest change would drop that key, and the total would fall below 2 *
                // 500 = 1000.
                for (int i = 0; i < 500; ++i)
                    if (!s->setValue("State:/Test/" + std::to_string(writer) + "/" + std::to_string(i), i)) return false;
                return true;
            },
            start[0], start[1]));
    }
    ::close(start[0]);
    ::close(start[1]); // both start now
    for (pid_t c : children) EXPECT_EQ(waitExit(c), 0);
    // Uses a new store, so the keys are counted from what is in the file and not from anything
    // kept in memory.
    auto keys = makeFileDynamicStore(storeDir)->open("reader")->copyKeyList("^State:/Test/");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 1000u);
}

// While a session watches, reads are answered from the cache until the watcher has seen an event:
// bytes written into the file and not yet closed are no event it looks for, so they are not read.
TEST(FileStore, AWatchingStoreReadsTheFileOnlyAfterAnEvent) {
    TempDir dir;
    auto storeDir = dir.path / "var/run/platform";
    auto store = makeFileDynamicStore(storeDir);
    auto queue = SerialQueue::create("test.cache");
    Inbox inbox;
    auto s = store->open("watcher", inbox.callback());
    ASSERT_TRUE(s->setNotificationKeys({}, {"^State:/"}));
    ASSERT_TRUE(s->setDispatchQueue(queue));
    ASSERT_TRUE(s->setValue("State:/K", 1));
    ASSERT_TRUE(inbox.waitFor("State:/K")); // the watcher has looked after that write

    const int fd = ::open((storeDir / "dynamic-store.plist").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // These bytes are no property list, so a read of the file has to fail. That is how a cached
    // answer and a fresh one can be told apart here.
    ASSERT_EQ(::write(fd, "damaged", 7), 7);
    auto cached = s->copyValue("State:/K");
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached->asInteger(), 1);
    // Without a watcher there is no cache to trust.
    EXPECT_FALSE(makeFileDynamicStore(storeDir)->open("plain")->copyValue("State:/K"));

    // Closing it is an event: the damaged file is read from then on.
    ::close(fd);
    // The close is noticed on another thread at some later moment, so the read is repeated until
    // it fails or ten seconds are over. The checks after the loop give the verdict in both cases.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->copyValue("State:/K") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(s->copyValue("State:/K"));
    // Once the file has been found damaged, the session must report a failure, and neither return
    // the old value nor call the key absent.
    EXPECT_EQ(s->lastErrorStatus(), kStoreStatusFailed);
}

TEST(FileStore, ACorruptFileIsAReadErrorNotACrash) {
    TempDir dir;
    auto storeDir = dir.path / "var/run/platform";
    // The damaged file is put in place before any store exists, so the directory has to be made
    // here.
    fs::create_directories(storeDir);
    { std::ofstream(storeDir / "dynamic-store.plist") << "bplist00 garbage"; }
    auto s = makeFileDynamicStore(storeDir)->open("reader");
    // Opening succeeds in spite of the damage; the error belongs to the operations that need the
    // contents.
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->copyValue("K"));
    EXPECT_FALSE(s->lastErrorDescription().empty());
    // Reported as an absent key, the damage could pass for an empty store, and a caller might go
    // on to fill it with defaults.
    EXPECT_NE(s->lastErrorDescription(), "No such key");
    EXPECT_EQ(s->lastErrorStatus(), kStoreStatusFailed);
    EXPECT_FALSE(s->copyKeyList(".*"));
    EXPECT_FALSE(s->setValue("K", 1)); // never replaces what it could not read
}

} // namespace
