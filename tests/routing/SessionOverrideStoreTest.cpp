/*
 * Exercises the on-disk store for temporary session overrides and the rules for using its records.
 * Each store object works on a run directory holding a lock and a binary property list; read()
 * returns the records, and update() lets a body change them under the lock and writes the file if
 * they changed. The tests alter ownership, modes, file types and content between calls, then check
 * both the reported sentence and the bytes left behind. Forked children cover another user and
 * competing processes. The last test needs no files and checks effective() and prune().
 */
#include "routing/SessionOverrideStore.h"

#include "platform/PlistCodec.h"
#include "routing/Outcome.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnvik;
using namespace std::string_literals;
using tarnvik::testing::kPlatformFailure;
using tarnvik::testing::outcome;
namespace fs = std::filesystem;

namespace {

const std::string kBoot = "0F0E0D0C-0B0A-4909-8807-060504030201";

std::string uuid(unsigned n) {
    char text[37];
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
    return text;
}

// The interface index is n + 1 because 0 is refused as an invalid session, so session(0) is still
// valid. Calling it twice with the same n gives equal sessions, which the comparisons below depend
// on.
ConnectionSession session(unsigned n) {
    return {uuid(n), "utun" + std::to_string(n), n + 1, {"10.8.0.2"}, "10.8.0.2", "203.0.113.7", std::nullopt, kBoot};
}

// The identifier comes from 1000 + n, so it differs from the UUID in the binding and in the
// session. record(0) starts with 000003E8.
SessionOverride record(unsigned n, bool enabled = false) { return {uuid(1000 + n), session(n), enabled, false, std::nullopt}; }

std::string binding(unsigned n) { return "service:" + uuid(n); }

// Counting starts at 0: many(3) holds the bindings 0, 1 and 2.
SessionOverrides many(unsigned count) {
    SessionOverrides set;
    for (unsigned i = 0; i < count; ++i) set.records[binding(i)] = record(i);
    return set;
}

// Returns an empty string if the file cannot be opened.
std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// drops the file type and keeps the permission and special bits.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class Store : public tarnvik::testing::TemporaryDirectory {
public:
    fs::path base() const { return dir_; }
    fs::path run() const { return dir_ / "run"; }
    fs::path file() const { return run() / "sessions.plist"; }
    fs::path lock() const { return run() / "sessions.lock"; }
    // Builds a new object for each call, so whatever one call sees of another has passed through
    // the files.
    SessionOverrideStore store() const { return SessionOverrideStore(run()); }

    // Stores `value` as the file's content, bypassing the store's own checks.
    void plant(const PlistValue& value) const {
        // The run directory must exist already, so callers go through the store once beforehand.
        // The stream closes at the end of the statement, and chmod then sets the exact mode
        // whatever the umask.
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << plist::toBinary(value);
        ::chmod(file().c_str(), 0600);
    }
    void addOne() const {
        store().update([](SessionOverrides& set) { set.records[binding(1)] = record(1); });
    }
};

TEST_F(Store, FirstUseCreatesDirectoryAndLockOnly) {
    // Reading creates the directory and the lock it needs, but absent data is reported as an empty
    // set without writing a file for it.
    EXPECT_EQ(store().read(), SessionOverrides{});
    EXPECT_EQ(modeOf(run()), 0700u);
    EXPECT_EQ(modeOf(lock()), 0600u);
    EXPECT_EQ(fs::file_size(lock()), 0u);
    EXPECT_FALSE(fs::exists(file()));

    // Only the last part of the path is created; a missing parent is an error. A NUL in the path
    // is an error as well, rather than the end of the name.
    EXPECT_EQ(outcome([&] { SessionOverrideStore(dir_ / "missing" / "run").read(); }), kPlatformFailure);
    EXPECT_EQ(outcome([&] { SessionOverrideStore(run().string() + "\0x"s).read(); }), kPlatformFailure);
}

TEST_F(Store, WritesOnlyWhatChanged) {
    // With no umask to strip bits, the mode seen afterwards is the one the store itself asked for.
    // The old mask is put back before the checks.
    const auto old = ::umask(0);
    addOne();
    ::umask(old);
    EXPECT_EQ(modeOf(file()), 0600u) << "even under umask 0";
    // Finding the marker at position 0 means the file starts with it, as binary property lists do.
    EXPECT_EQ(bytesOf(file()).rfind("bplist00", 0), 0u);
    EXPECT_EQ(store().read().records.at(binding(1)), record(1));

    struct stat before {}, after {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    // The value returned by the body is passed on to the caller of update().
    const auto result = store().update([](SessionOverrides& set) {
        set.records[binding(1)] = record(1);  // equal value, no change
        return 7;
    });
    EXPECT_EQ(result, 7);
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    // Writing through a new file and a rename would give another inode, and writing in place would
    // move the modification time, so both are compared.
    EXPECT_EQ(after.st_ino, before.st_ino) << "a no-op update must not replace the file";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // The body has already cleared its set when it throws. The exception reaches the caller with
    // its own type, and the file still holds the one record.
    EXPECT_THROW(store().update([](SessionOverrides& set) {
        set.records.clear();
        throw std::runtime_error("body failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(store().read().records.size(), 1u) << "a failing body writes nothing";

    // Removing the last record keeps the file, with an empty records dictionary in it.
    store().update([](SessionOverrides& set) { set.records.clear(); });
    EXPECT_EQ(plist::parse(bytesOf(file())), PlistValue(PlistDict{{"records", PlistDict{}}}));

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(run())) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sessions.lock", "sessions.plist"})) << "no temporary file left";
}

TEST_F(Store, DescriptorsAreCloseOnExec) {
    store().read();
    int checked = 0;
    // Looks from inside the body, because the lock is held there and its descriptor is certain to
    // be open.
    store().update([&](SessionOverrides&) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = fs::read_symlink(entry.path(), ec);
            // Keeps only the descriptors that lead into the run directory. Links that cannot be
            // read, for instance because the descriptor is gone, are passed over.
            if (ec || target.parent_path() != run()) continue;
            const int fd = std::stoi(entry.path().filename());
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
            ++checked;
        }
    });
    // Without this count the test would pass even if the loop had examined nothing.
    EXPECT_GE(checked, 1) << "the lock descriptor was not found";
}

// A valid file of exactly `size` bytes: one record and an ignored padding key.
std::string fileOfSize(std::size_t size) {
    PlistDict root = *many(1).toPlist().asDictionary();
    std::size_t padding = 0;
    // Corrects the padding by the remaining difference until the size fits. A longer string also
    // needs a longer length field and wider offsets, so the first correction can overshoot. The
    // subtraction is unsigned and wraps, but so does the addition: at 10 bytes too many the
    // padding shrinks by 10.
    for (int i = 0; i < 20; ++i) {
        root["padding"] = std::string(padding, 'p');
        const auto bytes = plist::toBinary(root);
        if (bytes.size() == size) return bytes;
        padding += size - bytes.size();
    }
    ADD_FAILURE() << "cannot build a file of " << size << " bytes";
    return {};
}

TEST_F(Store, RefusesWhatItCannotTrust) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The reference points into the local value, so the change shows in what is returned. The set
    // has a single record, which makes begin() the one to alter.
    auto withRecord = [](auto change) {
        auto plist = many(1).toPlist();
        auto& entry = *plist.asDictionary()->at("records").asDictionary()->begin()->second.asDictionary();
        change(entry);
        return plist;
    };
    auto withBinding = [](std::string key) {
        SessionOverrides set;
        set.records[key] = record(1);
        return set.toPlist();
    };
    // The content is captured by copy, because the returned function runs later, in the loop over
    // the cases.
    auto bytes = [](const std::string& content) {
        return [content](const Store& s) {
            std::ofstream(s.file(), std::ios::binary | std::ios::trunc) << content;
            ::chmod(s.file().c_str(), 0600);
        };
    };
    auto value = [](PlistValue v) { return [v](const Store& s) { s.plant(v); }; };
    using Setup = std::function<void(const Store&)>;
    struct Case {
        const char* what;
        Setup setup;
        std::string sentence;
    };
    // The limits are inclusive: 262,144 bytes and 64 records pass, one more of either fails. Each
    // symbolic link leads to an object that was accepted before it was moved, so the link itself
    // is what gets refused. A record without its error key is valid, while one without
    // acknowledged is not.
    const Case cases[] = {
        {"directory 0710", [](const Store& s) { ::chmod(s.run().c_str(), 0710); }, "Unsafe runtime directory"},
        {"directory of another owner", [](const Store& s) { ::chown(s.run().c_str(), 501, 0); }, "Unsafe runtime directory"},
        {"directory as a symbolic link",
         [](const Store& s) {
             fs::rename(s.run(), s.base() / "real");
             fs::create_directory_symlink(s.base() / "real", s.run());
         },
         "Unsafe runtime directory"},
        {"directory is a file",
         [](const Store& s) {
             fs::remove_all(s.run());
             std::ofstream(s.run()) << "x";
             ::chmod(s.run().c_str(), 0600);
         },
         "Unsafe runtime directory"},
        {"lock as a symbolic link",
         [](const Store& s) {
             fs::rename(s.lock(), s.run() / "other.lock");
             fs::create_symlink(s.run() / "other.lock", s.lock());
         },
         "Cannot open runtime lock"},
        {"lock 0640", [](const Store& s) { ::chmod(s.lock().c_str(), 0640); }, "Unsafe runtime lock"},
        {"lock of another owner", [](const Store& s) { ::chown(s.lock().c_str(), 501, 0); }, "Unsafe runtime lock"},
        {"file as a symbolic link",
         [](const Store& s) {
             fs::rename(s.file(), s.run() / "other.plist");
             fs::create_symlink(s.run() / "other.plist", s.file());
         },
         "Unsafe runtime state"},
        {"file 0640", [](const Store& s) { ::chmod(s.file().c_str(), 0640); }, "Unsafe runtime state"},
        {"file of another owner", [](const Store& s) { ::chown(s.file().c_str(), 501, 0); }, "Unsafe runtime state"},
        {"file is a directory",
         [](const Store& s) {
             fs::remove(s.file());
             fs::create_directory(s.file());
             ::chmod(s.file().c_str(), 0700);
         },
         "Unsafe runtime state"},
        {"262,144 bytes", bytes(fileOfSize(262144)), ""},
        {"262,145 bytes", bytes(fileOfSize(262145)), "Unsafe runtime state"},
        {"64 records", value(many(64).toPlist()), ""},
        {"65 records", value(many(65).toPlist()), "Too many temporary overrides"},
        {"id not a UUID", value(withRecord([](PlistDict& r) { r["id"] = "request-1"; })), "Invalid runtime request identifier"},
        {"empty binding", value(withBinding("")), "Invalid temporary VPN binding"},
        {"binding with a tab", value(withBinding("service:\tA")), "Invalid temporary VPN binding"},
        {"binding of 2049 bytes", value(withBinding(std::string(2049, 'b'))), "Invalid temporary VPN binding"},
        {"invalid session", value(withRecord([](PlistDict& r) {
             auto bad = session(0);
             bad.interfaceIndex = 0;
             r["session"] = bad.toPlist();
         })),
         "Invalid VPN session"},
        {"record without error", value(withRecord([](PlistDict& r) { r.erase("error"); })), ""},
        {"record without acknowledged", value(withRecord([](PlistDict& r) { r.erase("acknowledged"); })), kPlatformFailure},
        {"no records key", value(PlistDict{{"other", PlistDict{}}}), kPlatformFailure},
        {"not a property list", bytes("garbage"), kPlatformFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the run directory when it is a symbolic link deletes the link alone, so the
        // directory behind it has to be removed separately.
        fs::remove_all(dir_ / "real");
        fs::remove_all(run());
        // Creates the directory, lock and file in a good state first, so that the setup spoils one
        // thing only.
        addOne();
        c.setup(*this);
        const auto before = fs::is_regular_file(file()) ? bytesOf(file()) : "";
        EXPECT_EQ(outcome([&] { store().read(); }), c.sentence);
        // Erases one record and adds another, a real change, so an update that wrongly accepted
        // the state would have to write and the byte comparison would notice.
        EXPECT_EQ(outcome([&] { store().update([](SessionOverrides& set) { set.records.erase(binding(1)); set.records[binding(9)] = record(9); }); }),
                  c.sentence);
        if (!c.sentence.empty() && fs::is_regular_file(file())) {
            EXPECT_EQ(bytesOf(file()), before) << "left untouched";
        }
        // Restore ownership so that removal works.
        ::chown(run().c_str(), 0, 0);
        ::chmod(run().c_str(), 0700);
    }
}

TEST_F(Store, RefusesToWriteWhatItWouldRefuseToRead) {
    addOne();
    const auto before = bytesOf(file());
    struct Case {
        const char* what;
        std::function<void(SessionOverrides&)> body;
        std::string sentence;
    };
    // The stored state is good in each case; only what the body leaves behind breaks a rule. The
    // same sentences appear as when reading, so a set that could not be read back never reaches
    // the disk. The long error text of 270,000 bytes exceeds the 262,144 limit by itself.
    const Case cases[] = {
        {"65 records", [](SessionOverrides& set) { set = many(65); }, "Too many temporary overrides"},
        {"more than 262,144 bytes",
         [](SessionOverrides& set) { set.records[binding(1)].error = std::string(270000, 'e'); }, "Unsafe runtime state"},
        {"id not a UUID", [](SessionOverrides& set) { set.records[binding(1)].id = "x"; }, "Invalid runtime request identifier"},
        {"control character in a binding", [](SessionOverrides& set) { set.records["a\nb"] = record(2); },
         "Invalid temporary VPN binding"},
        {"invalid session", [](SessionOverrides& set) { set.records[binding(1)].session.interfaceIndex = 0; }, "Invalid VPN session"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { store().update(c.body); }), c.sentence) << c.what;
        // The file must be unchanged after each refusal, which also gives the next case the same
        // starting point.
        EXPECT_EQ(bytesOf(file()), before) << c.what;
    }
    // A full but permitted set still goes through, so the earlier refusals have not left the store
    // locked or unusable.
    EXPECT_EQ(outcome([&] { store().update([](SessionOverrides& set) { set = many(64); }); }), "");
    EXPECT_EQ(store().read().records.size(), 64u);
}

TEST_F(Store, UnprivilegedStoreBelongsToTheEffectiveUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    constexpr uid_t user = 60501;
    // Lets the other user pass through the temporary directory to reach the home directory below
    // it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const auto home = dir_ / "user";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), user, user), 0);
    const auto own = home / "run";
    // A child takes on the other identity because the step cannot be undone, and the parent needs
    // root again for the chown further down.
    const auto pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit; returning would let it run on through the test framework
    // as a second copy. Codes 10 to 13 tell which step failed.
    if (pid == 0) {
        // The group is changed first, since a process that has given up user 0 may no longer
        // change it.
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(10);
        const SessionOverrideStore mine(own, false);
        if (!outcome([&] { mine.update([](SessionOverrides& set) { set.records[binding(1)] = record(1); }); }).empty()) ::_exit(11);
        if (mine.read().records.size() != 1) ::_exit(12);
        // With the flag set, root must be the owner, so the directory that the user just created
        // is refused.
        if (outcome([&] { SessionOverrideStore(own, true).read(); }) != "Unsafe runtime directory") ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the child ended normally and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The same files, now owned by root, are not the user's.
    for (const auto& p : {own, own / "sessions.lock", own / "sessions.plist"}) ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
    const auto pid2 = ::fork();
    ASSERT_GE(pid2, 0);
    if (pid2 == 0) {
        if (::setresuid(user, user, user) != 0) ::_exit(10);
        ::_exit(outcome([&] { SessionOverrideStore(own, false).read(); }) == "Unsafe runtime directory" ? 0 : 14);
    }
    ASSERT_EQ(::waitpid(pid2, &status, 0), pid2);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two processes with two threads each: every increment runs under the lock, so none is lost.
TEST_F(Store, LockedIncrementsAcrossProcessesAndThreads) {
    constexpr int kIncrements = 200;
    // Puts the counter in place before the fork, so both processes find the record that at()
    // needs.
    store().update([](SessionOverrides& set) { set.records["counter"] = record(1); });
    auto work = [this] {
        // Both threads share one store object, so the lock has to keep out threads of the same
        // process as well as the other process.
        const auto s = store();
        auto increment = [&s] {
            for (int i = 0; i < kIncrements; ++i)
                s.update([](SessionOverrides& set) { ++set.records.at("counter").session.interfaceIndex; });
        };
        std::thread a(increment), b(increment);
        a.join();
        b.join();
    };
    // Forks while this test has no threads of its own yet; a child receives only the thread that
    // called fork.
    const auto pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    // The parent works before it waits, so the two processes compete for the lock.
    work();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // record(1) starts with index 2, and four threads add 200 each, so 802 is expected. A lost
    // update would leave it lower.
    EXPECT_EQ(store().read().records.at("counter").session.interfaceIndex, record(1).session.interfaceIndex + 4 * kIncrements);
}

TEST(SessionOverrides, EffectiveAndPrune) {
    SessionOverrides set;
    set.records[binding(1)] = record(1, true);
    // Equal to the stored session except for the connect time, which is enough to make it another
    // connection.
    auto timed = session(1);
    timed.connectTime = 5;
    struct Case {
        const char* what;
        std::string binding;
        std::optional<ConnectionSession> live;
        bool configured, effective;
    };
    // While configured is off, the result is on only if the record's session equals the live one
    // in full. A missing record, a missing live session or a single differing field leaves it off.
    const Case cases[] = {
        {"no record", binding(2), session(2), false, false},
        {"equal session", binding(1), session(1), false, true},
        {"equal session, configured on", binding(1), session(1), true, true},
        {"session differs only in connect time", binding(1), timed, false, false},
        {"no live session", binding(1), std::nullopt, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(set.effective(c.binding, c.live, c.configured), c.effective) << c.what;

    auto all = many(3);
    auto reconnected = session(1);
    reconnected.router = reconnected.addresses.front() = "10.8.0.3";
    // Only binding 0 survives. Binding 1 is live with another address and router, binding 2 has no
    // live session, and binding 5 is live without a record, which must not create one.
    all.prune({{binding(0), session(0)}, {binding(1), reconnected}, {binding(5), session(5)}});
    ASSERT_EQ(all.records.size(), 1u);
    EXPECT_TRUE(all.records.count(binding(0)));
    // With nothing connected, no record can match, so all are removed.
    all.prune({});
    EXPECT_TRUE(all.records.empty());
}

} // namespace
