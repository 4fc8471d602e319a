/*
 * Runs the XPC listener and client connection against each other over real Unix sockets, with a
 * fresh platform root for each test. A test sets up the delegate, calls `listen`, then connects
 * either through `Client`, which uses the library, or through raw sockets and forked children that
 * write frames by hand or act as another user. Handlers and delegate calls record strings in
 * `Events`, where the test waits for them. The tests have to run as root: they expect peer id 0
 * and children that can switch to another id. The same executable, started with a special
 * argument, also serves as a peer program.
 */
#include "platform/CodeSigning.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/Xpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <atomic>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnvik;
using namespace tarnvik::platform;

namespace {

// Started as "<program> --xpc-peer SOCKET", this program connects and exits: 0 when the service
// closed the connection without a word, 1 when it was admitted, 2 when it could not connect.
const bool actingAsPeer = [] {
    // This runs while globals are initialised, before `main` has any arguments to hand over, so
    // they are read from the kernel, which separates them with NUL bytes.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // "prog\0--xpc-peer\0/s\0" gives three entries. A last piece without a NUL is still taken,
    // because `substr` clamps the length when `end` is npos.
    for (std::size_t at = 0; at < cmdline.size();) {
        const auto end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end - at));
        at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    // A normal test run leaves here and goes on to the tests. The paths below end in `_Exit`, so a
    // peer process never reaches them.
    if (args.size() != 3 || args[1] != "--xpc-peer") return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, args[2].c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::_Exit(2);
    pollfd p{fd, POLLIN, 0};
    // Status 3 means neither data nor a close came within ten seconds, which keeps a silent
    // service apart from a refusal.
    if (::poll(&p, 1, 10000) != 1) std::_Exit(3);
    char b;
    // The service speaks first on admission, so a single byte is proof enough. End of file and a
    // read error both count as closed.
    std::_Exit(::read(fd, &b, 1) > 0 ? 1 : 0);
}();

// Children switch to this id to appear as a user other than root.
constexpr uid_t kOtherUser = 501;
const std::string kService = "net.example.echo";

// Both sides use this one description: a string in, a string out. Calls of another shape end in
// the client's error handler.
xpc::Interface echoInterface() {
    return xpc::Interface{{xpc::Method{"echo:withReply:", {PlistValue::Type::String}, {PlistValue::Type::String}}}};
}

// Listener, client and forked children all run this executable, so each of them meets this
// requirement.
std::string selfRequirement() { return requirementText(*codeDirectoryHash("/proc/self/exe")); }
// Twenty bytes of 0x5a stand in for the hash of a different build, so this process does not meet
// the requirement.
std::string otherRequirement() { return requirementText(PlistData(20, 0x5a)); }

// What happened on one side, in order, for the test to wait on.
class Events {
public:
    // Handlers add from other threads than the one the test waits on, hence the lock and the
    // wake-up.
    void add(std::string e) {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Returns everything recorded so far, which can be more than `n`. After ten seconds it returns
    // what there is, so a missing event shows up as a shorter list in the comparison instead of a
    // hang.
    std::vector<std::string> waitFor(std::size_t n) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
        return events_;
    }
    // The first event; a readable failure rather than a crash when none came in time.
    std::string first() {
        auto e = waitFor(1);
        return e.empty() ? std::string("(nothing within 10 s)") : e.front();
    }
    // Does not wait. Tests use it to show that something has not happened, usually after another
    // event has proved that the exchange is over.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m_);
        return events_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// Shares ownership of its log, so a call that is still running can record even if the delegate
// that created the object is gone.
struct Echo : xpc::ExportedObject {
    std::shared_ptr<Events> calls;
    explicit Echo(std::shared_ptr<Events> e) : calls(std::move(e)) {}
    void invoke(const std::string&, xpc::Values args, xpc::ReplyBlock reply) override {
        // Recorded before the reply goes out: once a client has seen "reply:x", "call:x" is
        // already in the log. The argument must be present and hold a string, as `echoInterface`
        // declares.
        calls->add("call:" + *args[0]->asString());
        reply({args[0]});
    }
};

// Plays the service's side of admission. Tests set its fields before `listen`, then read back who
// asked and which calls ran.
struct Delegate : xpc::ListenerDelegate {
    Events asked;
    std::shared_ptr<Events> callLog = std::make_shared<Events>();
    // An alias of `callLog`, so it has to be declared after it, and `callLog` must not be pointed
    // at another log later.
    Events& calls = *callLog;
    bool accept = true;
    int gateFd = -1; // when set, waits for one byte before deciding
    std::shared_ptr<xpc::ExportedObject> object; // the Echo when unset
    // Keeps the service's ends of the connections, so that a test can inspect one or invalidate it
    // from that side.
    std::vector<std::shared_ptr<xpc::Connection>> accepted;
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& c) override {
        // Holding the decision back lets a test put bytes into the socket while the peer is still
        // waiting for admission.
        if (gateFd >= 0) {
            char b;
            (void)::read(gateFd, &b, 1);
        }
        // Recorded before the decision, so a refused peer also counts as asked.
        asked.add("peer:" + std::to_string(c->effectiveUserIdentifier()));
        if (!accept) return false;
        // Interface and object are set before `resume`, so that both are in place by the time
        // calls can arrive.
        c->setExportedInterface(echoInterface());
        c->setExportedObject(object ? object : std::make_shared<Echo>(callLog));
        // Stored before `resume`: a test that has seen a reply can rely on finding the connection
        // here.
        accepted.push_back(c);
        c->resume();
        return true;
    }
};

// A library connection whose outcomes all become strings in one log: "reply:", "error:",
// "interrupted" and "invalidated". That lets a test compare their order as well as their content.
struct Client {
    // Shared with the handlers, which may run after the client is gone.
    std::shared_ptr<Events> log = std::make_shared<Events>();
    Events& events = *log;
    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteProxy> proxy;

    // An empty requirement sets none, so the client then places no demand on the service's code.
    // Everything is configured before `resume`.
    explicit Client(const std::string& requirement, std::uint64_t options = xpc::kConnectionPrivileged) {
        connection = xpc::Connection::machService(kService, options);
        if (!requirement.empty()) connection->setCodeSigningRequirement(requirement);
        connection->setRemoteObjectInterface(echoInterface());
        // The handlers capture a copy of the shared pointer and not `this`, which may be gone when
        // they run.
        connection->setInterruptionHandler([log = log] { log->add("interrupted"); });
        connection->setInvalidationHandler([log = log] { log->add("invalidated"); });
        proxy = connection->remoteObjectProxyWithErrorHandler(
            [log = log](const xpc::Error& e) { log->add("error:" + std::to_string(e.code)); });
        connection->resume();
    }
    // Ends the connection together with the test's scope; the "invalidated" event this causes may
    // still reach the shared log afterwards.
    ~Client() { connection->invalidate(); }

    // Returns at once; the result has to be awaited through `events`. A missing reply value is
    // logged as "reply:nil".
    void echo(const PlistValue& text) {
        proxy->call("echo:withReply:", {text}, [log = log](xpc::Values v) {
            log->add("reply:" + (v[0] ? *v[0]->asString() : std::string("nil")));
        });
    }
};

// Runs `body` in a child process (raw system calls only) and returns its exit status.
template <class F>
int inChild(F body) {
    pid_t pid = ::fork();
    // `_exit` keeps the child from running the exit handlers and flushing the buffered output it
    // copied from the test process. The child has only the thread that forked.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no expected status equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until the peer closes: 0 when it closed without sending anything, 1 when bytes came.
int drainUntilClosed(int fd) {
    // Looks at one byte at most, so an admitted caller must have read the service's hello already,
    // or that hello would count as an answer.
    pollfd p{fd, POLLIN, 0};
    // Status 3 tells a connection left open for five seconds from one that was closed (0) or
    // answered (1).
    if (::poll(&p, 1, 5000) != 1) return 3;
    char b;
    ssize_t n = ::read(fd, &b, 1);
    // A peer that closes with our bytes unread resets the connection.
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1;
}

// Builds one frame: the body's length as four bytes, highest first, then the binary property list.
// A body of 300 bytes, 0x12C, starts with 00 00 01 2C; the length does not count the header
// itself.
std::string rawFrame(const PlistDict& message) {
    std::string body = plist::toBinary(message);
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
    return out + body;
}

int rawConnect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit `sun_path` with its terminator, 108 bytes on Linux, which the fixture's
    // short root under /tmp leaves room for.
    std::strcpy(addr.sun_path, xpc::servicePath(kService).c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    return fd;
}

// Gives each test its own platform root, so that sockets, job files and modes changed by one test
// are not seen by the next.
struct XpcRoot : ::testing::Test {
    fs::path root;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::unique_ptr<xpc::Listener> listener;

    void SetUp() override {
        static int counter = 0;
        // The process id separates test programs running side by side, the counter separates tests
        // within one process.
        root = "/tmp/tvx-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fs::create_directories(root);
        ::chmod(root.c_str(), 0755);
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        // Has to follow the change of the environment variable so that the new root is the one in
        // use; `TearDown` keeps the same order.
        resetRootForTesting();
    }
    void TearDown() override {
        // The listener goes first, while the directory that holds its socket still exists.
        listener.reset();
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        resetRootForTesting();
        fs::remove_all(root);
    }

    // Starts the service with the current `delegate`, so a test has to adjust or replace the
    // delegate before this call. Arguments left empty leave the listener's own defaults in place.
    void listen(const std::string& requirement, std::optional<xpc::ListenerLimits> limits = std::nullopt,
                std::function<bool(uid_t)> admitted = nullptr) {
        listener = std::make_unique<xpc::Listener>(kService);
        if (!requirement.empty()) listener->setConnectionCodeSigningRequirement(requirement);
        if (limits) listener->setLimits(*limits);
        if (admitted) listener->setAdmittedUserFilter(std::move(admitted));
        listener->setDelegate(delegate);
        // Last, so that no connection is taken before the requirement, limits, filter and delegate
        // are set.
        listener->resume();
    }
};

TEST_F(XpcRoot, CallAndReplyBetweenAdmittedPeers) {
    listen(selfRequirement());
    Client client(selfRequirement());
    client.echo("hello");
    client.echo("again");
    // Also checks order: replies arrive in the order of the calls.
    EXPECT_EQ(client.events.waitFor(2), (std::vector<std::string>{"reply:hello", "reply:again"}));
    // A single question for two calls shows that both went over one connection.
    EXPECT_EQ(delegate->asked.snapshot(), std::vector<std::string>{"peer:0"});
    ASSERT_EQ(delegate->accepted.size(), 1u);
    // Listener and client live in this process, so each side must report the same process id for
    // the other.
    EXPECT_EQ(delegate->accepted[0]->processIdentifier(), ::getpid());
    EXPECT_EQ(client.connection->processIdentifier(), ::getpid());

    struct stat st {};
    ASSERT_EQ(::stat(xpc::serviceDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The mask drops the file type bits and leaves the permissions: writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(XpcRoot, RefusedPeersSeeTheConnectionInvalidatedAndNothingIsRead) {
    struct Case {
        const char* name;
        std::string listenerRequirement;
        std::string clientRequirement;
        bool delegateAccepts;
        std::size_t delegateAsked;
    };
    // The last column tells who refused. A listener requirement that fails stops the peer before
    // the delegate is asked (0). In the third row the client turns the service down, after the
    // delegate has already been asked (1).
    const Case cases[] = {
        {"client of another build", otherRequirement(), "", true, 0},
        {"refused by the delegate", selfRequirement(), "", false, 1},
        {"service of another build", "", otherRequirement(), true, 1},
    };
    for (const auto& c : cases) {
        // A new delegate starts each row with empty logs.
        delegate = std::make_shared<Delegate>();
        delegate->accept = c.delegateAccepts;
        // The old listener has to give up the name first, since a name that is being served cannot
        // be registered again.
        listener.reset();
        listen(c.listenerRequirement);
        Client client(c.clientRequirement);
        client.echo("secret");
        // A call made after the invalidation also reaches the error handler.
        EXPECT_EQ(client.events.first(), "invalidated") << c.name;
        EXPECT_EQ(delegate->asked.snapshot().size(), c.delegateAsked) << c.name;
        // The "secret" call must not have run in any row, whichever side refused.
        EXPECT_TRUE(delegate->calls.snapshot().empty()) << c.name;
    }
}

TEST_F(XpcRoot, ClientRefusesAnUntrustedOrMissingService) {
    // Nothing is listening yet. A service that was never reached gives "invalidated", not
    // "interrupted".
    Client missing(selfRequirement());
    EXPECT_EQ(missing.events.waitFor(1), std::vector<std::string>{"invalidated"});

    listen("");
    ::chmod(xpc::serviceDirectory().c_str(), 0777);
    // With mode 0777 any user could put a socket of their own in the directory, so the client must
    // turn down even the genuine listener there.
    Client untrusted("");
    EXPECT_EQ(untrusted.events.waitFor(1), std::vector<std::string>{"invalidated"});
    ::chmod(xpc::serviceDirectory().c_str(), 0755);

    // Options of 0 leave out `kConnectionPrivileged`. The directory has its proper mode again, so
    // that cannot be the reason for this refusal.
    Client userDomain("", 0);
    EXPECT_EQ(userDomain.events.waitFor(1), std::vector<std::string>{"invalidated"});
    EXPECT_TRUE(delegate->calls.snapshot().empty());
}

TEST_F(XpcRoot, ClientRefusesAServiceThatDoesNotRunAsRoot) {
    // Bound by root, so the socket's path and directory give the client nothing to object to. Only
    // the process that answers runs as another user.
    int fd = xpc::bindServiceSocket(kService);
    // The child sends the admission message a real service would, so a client that skipped the
    // user check would go on to send its call.
    const std::string hello = rawFrame(PlistDict{{"type", PlistValue("accept")}});
    pid_t pid = ::fork();
    if (pid == 0) {
        // Real, effective and saved ids all change, so the child cannot return to root. The raw
        // system call affects the calling thread, the only one the child has.
        if (::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) ::_exit(2);
        int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0 || ::write(peer, hello.data(), hello.size()) != ssize_t(hello.size())) ::_exit(2);
        ::_exit(drainUntilClosed(peer));
    }
    ::close(fd);
    Client client("");
    client.echo("secret");
    EXPECT_EQ(client.events.first(), "invalidated");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 0 means the client closed without sending a byte; 1 would mean the call had leaked.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client sent something to an unadmitted service";
}

TEST_F(XpcRoot, ServerReportsThePeerUserAndRefusesBytesSentBeforeAdmission) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    // The delegate now blocks on the pipe until the child writes to it, which fixes the order:
    // call bytes first, decision second.
    delegate->gateFd = gate[0];
    listen(selfRequirement());
    // A well-formed call, so only its early arrival can be the reason for refusing it.
    const std::string call = rawFrame(PlistDict{{"type", PlistValue("call")},
                                                {"id", PlistValue(1)},
                                                {"selector", PlistValue("echo:withReply:")},
                                                {"arguments", PlistValue(PlistArray{PlistDict{{"value", PlistValue("early")}}})}});
    int status = inChild([&] {
        if (::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) return 2;
        int fd = rawConnect();
        // The call is in the socket before the gate byte is written, so it is already waiting when
        // the delegate answers.
        if (fd < 0 || ::write(fd, call.data(), call.size()) != ssize_t(call.size())) return 2;
        (void)::write(gate[1], "x", 1);
        return drainUntilClosed(fd);
    });
    EXPECT_EQ(status, 0);
    // The delegate was asked and accepted, and must have been told the child's id, 501. The
    // refusal therefore comes from the early bytes.
    EXPECT_EQ(delegate->asked.waitFor(1), std::vector<std::string>{"peer:" + std::to_string(kOtherUser)});
    EXPECT_TRUE(delegate->calls.snapshot().empty());
    ::close(gate[0]);
    ::close(gate[1]);
}

TEST_F(XpcRoot, MessagesBeyondTheCapAreNeitherSentNorRead) {
    listen(selfRequirement());
    Client client(selfRequirement());
    // The text alone is one byte over the cap, so the whole message is larger still. It fails in
    // the client, and "small" then shows the connection remains usable.
    client.echo(std::string(xpc::kMaxMessageSize + 1, 'x'));
    client.echo("small");
    EXPECT_EQ(client.events.waitFor(2),
              (std::vector<std::string>{"error:" + std::to_string(xpc::kErrorMessageTooLarge), "reply:small"}));

    // A peer announcing a longer message is dropped without it being read.
    const std::uint32_t n = xpc::kMaxMessageSize + 1;
    // Only these four bytes are sent. The announced body never follows, so a close has to be a
    // reaction to the length.
    const char header[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    int status = inChild([&] {
        int fd = rawConnect();
        if (fd < 0) return 2;
        char hello[256];
        // Takes the hello out of the socket, so that `drainUntilClosed` sees only what the service
        // does after the header.
        if (::read(fd, hello, sizeof hello) <= 0) return 2; // admitted first
        if (::write(fd, header, 4) != 4) return 2;
        return drainUntilClosed(fd);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(XpcRoot, CallsThatDoNotFitTheInterfaceGoToTheErrorHandler) {
    listen(selfRequirement());
    Client client(selfRequirement());
    // Three ways to miss the interface: a number where a string is declared, a selector that is
    // not declared, and a missing value. Each reports the same encoding error, and none reaches
    // the service.
    client.proxy->call("echo:withReply:", {PlistValue(42)}, [](xpc::Values) {});
    client.proxy->call("unknown:", {}, [](xpc::Values) {});
    client.proxy->call("echo:withReply:", {std::nullopt}, [](xpc::Values) {});
    const std::string code = "error:" + std::to_string(xpc::kErrorEncoding);
    EXPECT_EQ(client.events.waitFor(3), (std::vector<std::string>{code, code, code}));
    EXPECT_TRUE(delegate->calls.snapshot().empty());
}

TEST_F(XpcRoot, InterruptedAndInvalidatedAreKeptApart) {
    listen(selfRequirement());
    Client client(selfRequirement());
    client.echo("one");
    ASSERT_EQ(client.events.waitFor(1), std::vector<std::string>{"reply:one"});

    // The service goes away after the connection was established: interrupted, and the next
    // message reconnects.
    delegate->accepted.at(0)->invalidate();
    // Waiting for the interruption before the next call keeps that call from racing with the close
    // of the old connection.
    EXPECT_EQ(client.events.waitFor(2), (std::vector<std::string>{"reply:one", "interrupted"}));
    client.echo("two");
    EXPECT_EQ(client.events.waitFor(3), (std::vector<std::string>{"reply:one", "interrupted", "reply:two"}));

    // Invalidated by its owner: the invalidation handler, and later calls fail.
    client.connection->invalidate();
    EXPECT_EQ(client.events.waitFor(4).back(), "invalidated");
    client.echo("three");
    EXPECT_EQ(client.events.waitFor(5).back(), "error:" + std::to_string(xpc::kErrorInvalid));
    // "three" is absent: after the owner's invalidation the call fails without reaching the
    // service.
    EXPECT_EQ(delegate->calls.snapshot(), (std::vector<std::string>{"call:one", "call:two"}));
}

TEST_F(XpcRoot, ActivatedListenerServesTheSocketLaunchdBound) {
    int fd = xpc::bindServiceSocket(kService);
    // Entries have the form NAME=value. Splitting at the first '=' keeps any later '=' in the
    // value.
    for (const auto& kv : xpc::activationEnvironment(kService, fd)) {
        auto eq = kv.find('=');
        ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    // Takes over the descriptor named in the environment. Binding anew would collide with the
    // socket bound above.
    listen("");
    // The listener removes the variable once it has used it, so a later listener or child process
    // does not try to claim the same descriptor.
    EXPECT_EQ(std::getenv("TARNVIK_XPC_LISTEN_FD"), nullptr);
    Client client(selfRequirement());
    client.echo("activated");
    EXPECT_EQ(client.events.waitFor(1), std::vector<std::string>{"reply:activated"});

    // A second registration of a served name fails.
    EXPECT_THROW(xpc::Listener second(kService), PlatformError);
}

TEST_F(XpcRoot, AClientWaitsForRoomInAFullConnectionQueue) {
    struct Case {
        const char* name;
        bool serviceTakesConnections;
        const char* outcome;
    };
    for (const Case& c : {Case{"room comes", true, "reply:queued"}, Case{"the queue stays full", false, "invalidated"}}) {
        SCOPED_TRACE(c.name);
        // A bound socket nobody accepts on yet, its queue of one filled.
        int fd = xpc::bindServiceSocket(kService);
        // On Linux a backlog of 0 still lets one connection wait, so the loop below can queue one
        // before it meets a full queue.
        ASSERT_EQ(::listen(fd, 0), 0);
        std::vector<int> queued;
        for (;;) {
            int q = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strcpy(addr.sun_path, xpc::servicePath(kService).c_str());
            if (::connect(q, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                // A non-blocking connect to a full Unix socket queue fails with EAGAIN. Any other
                // error would mean the setup itself is broken.
                ASSERT_EQ(errno, EAGAIN);
                ::close(q);
                break;
            }
            queued.push_back(q);
        }
        ASSERT_FALSE(queued.empty());
        {
            Client client(selfRequirement());
            client.echo("queued");
            // Long enough for a client that took the full queue for a refusal to have reported it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(client.events.snapshot(), std::vector<std::string>{}) << "a full queue is not a refusal";
            // Closing these ends makes no room: on Linux the connections stay queued until someone
            // accepts them. Only a service that starts accepting helps the client, and without one
            // the queue stays full.
            for (int q : queued) ::close(q);
            if (c.serviceTakesConnections) {
                for (const auto& kv : xpc::activationEnvironment(kService, fd)) {
                    auto eq = kv.find('=');
                    ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
                }
                listen(selfRequirement());
            }
            // In the second case the client has to give up by itself within the ten seconds that
            // `first` waits.
            EXPECT_EQ(client.events.first(), c.outcome);
        }
        listener.reset();
        // An activated listener has taken over the descriptor, so the test closes it only when no
        // listener was started. Unlinking the path afterwards lets the next round bind again.
        if (!c.serviceTakesConnections) ::close(fd);
        ::unlink(xpc::servicePath(kService).c_str());
    }
}

TEST_F(XpcRoot, InstalledProgramComesFromATrustedJobFile) {
    const fs::path jobs = root / "Library/LaunchDaemons";
    const fs::path program = root / "Library/Application Support/svc/daemon";
    fs::create_directories(jobs);
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "program";
    ::chmod(program.c_str(), 0755);
    // The job names its program by an absolute path without the test's root; the lookup has to put
    // the root in front, so "/Library/..." becomes root / "Library/...".
    PlistDict job{{"Label", PlistValue(kService)},
                  {"ProgramArguments", PlistValue(PlistArray{PlistValue("/Library/Application Support/svc/daemon"),
                                                             PlistValue("run")})},
                  {"MachServices", PlistValue(PlistDict{{kService, PlistValue(true)}})}};
    const fs::path file = jobs / "job.plist";
    std::ofstream(file) << plist::toXML(job);
    ::chmod(file.c_str(), 0644);

    EXPECT_EQ(xpc::installedProgram(kService), program);
    // A job file counts only for the names in its `MachServices`.
    EXPECT_EQ(xpc::installedProgram("net.example.other"), std::nullopt);
    ::chmod(file.c_str(), 0666);
    // With mode 0666 others could rewrite the job and name a different program, so the unchanged
    // file is now ignored.
    EXPECT_EQ(xpc::installedProgram(kService), std::nullopt);
}

// ---- Hostile and careless peers ----------------------------------------------------------------

std::string callFrame(std::int64_t id, const std::string& text) {
    return rawFrame(PlistDict{{"type", PlistValue("call")},
                              {"id", PlistValue(id)},
                              {"selector", PlistValue("echo:withReply:")},
                              {"arguments", PlistValue(PlistArray{PlistDict{{"value", PlistValue(text)}}})}});
}

// One whole frame within `seconds`; nullopt when none came or the peer closed.
std::optional<std::string> readFrame(int fd, double seconds) {
    // One deadline for the whole frame, so a sender that trickles bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string bytes;
    // Starts with the header alone and grows once its four bytes are in: 00 00 00 0A raises it
    // from 4 to 14, and ten bytes are returned. An empty body gives an empty string, which still
    // counts as a frame.
    std::size_t want = 4;
    while (bytes.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        char buffer[65536];
        // Never asks for more than this frame still lacks, so a following frame stays in the
        // socket for the next call.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, want - bytes.size()));
        if (n <= 0) return std::nullopt;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (want == 4 && bytes.size() == 4) {
            const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
            want += (std::size_t(b[0]) << 24) | (std::size_t(b[1]) << 16) | (std::size_t(b[2]) << 8) | b[3];
        }
    }
    return bytes.substr(4);
}

// A peer that writes the wire format itself, to misbehave on purpose. It waits for the service's
// hello before it sends anything, as bytes sent earlier are refused.
struct RawPeer {
    // Has to stay ahead of `admitted`, whose initialiser reads from it.
    int fd = rawConnect();
    bool admitted = fd >= 0 && readFrame(fd, 10).has_value();
    ~RawPeer() {
        if (fd >= 0) ::close(fd);
    }

    // What the socket takes within `seconds`: the number of bytes sent.
    std::size_t send(const std::string& bytes, double seconds = 2) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::size_t sent = 0;
        while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            // `MSG_DONTWAIT` makes a full socket visible as a short count instead of blocking the
            // test, and `MSG_NOSIGNAL` turns a closed peer into an error instead of a SIGPIPE that
            // would end the process.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Waits in steps of 50 ms, so the deadline is checked again soon even if no room
                // appears.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 50);
            } else {
                break;
            }
        }
        return sent;
    }

    // Whether the service closed the connection within `seconds`; what it sent is read and dropped.
    bool closedWithin(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            char buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // Data falls through to another round, and an open connection ends in the poll's
            // timeout above.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
    }

    // The same, leaving what the service sent unread (reading would drain its replies).
    bool hungUpWithin(double seconds) {
        pollfd p{fd, POLLRDHUP, 0};
        // `POLLHUP` and `POLLERR` are reported without being requested. With 0 seconds this only
        // looks at the present state.
        return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
};

// Keeps every call unanswered until released.
struct Held : xpc::ExportedObject {
    std::shared_ptr<Events> calls = std::make_shared<Events>();
    std::mutex mutex;
    std::vector<std::pair<xpc::ReplyBlock, xpc::Values>> pending;
    std::atomic<int> answered{0};

    void invoke(const std::string&, xpc::Values args, xpc::ReplyBlock reply) override {
        calls->add("call");
        std::lock_guard lock(mutex);
        pending.emplace_back(std::move(reply), std::move(args));
    }
    void release() {
        // The replies are taken out under the lock but sent without it: an answer lets the next
        // call in, and `invoke` needs the same mutex.
        decltype(pending) now;
        {
            std::lock_guard lock(mutex);
            now.swap(pending);
        }
        for (auto& [reply, args] : now) {
            reply(std::move(args));
            // Counted after the reply block has returned, so the total also shows that answering a
            // departed peer does not fail.
            ++answered;
        }
    }
};

TEST_F(XpcRoot, AConnectionHasAtMostEightCallsInFlight) {
    auto held = std::make_shared<Held>();
    delegate->object = held;
    listen(selfRequirement());
    RawPeer peer;
    ASSERT_TRUE(peer.admitted);
    std::string calls;
    for (int i = 0; i < 20; ++i) calls += callFrame(i, "c");
    ASSERT_EQ(peer.send(calls), calls.size());
    ASSERT_EQ(held->calls->waitFor(8).size(), 8u);
    // Time enough for a ninth call, were it let in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(held->calls->snapshot().size(), 8u);

    // Each answer lets the next call in; all twenty are answered in order of their arrival.
    int replies = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (replies < 20 && std::chrono::steady_clock::now() < deadline) {
        // Answers at most the eight calls held at this moment, so twenty calls need several
        // rounds. Each round then reads replies until 50 ms pass without one.
        held->release();
        while (readFrame(peer.fd, 0.05)) ++replies;
    }
    EXPECT_EQ(replies, 20);
    EXPECT_EQ(held->calls->snapshot().size(), 20u);

    // A peer that leaves with calls in flight: the service still finishes that work, and only
    // the replies nobody will read are dropped.
    auto second = std::make_unique<RawPeer>();
    ASSERT_TRUE(second->admitted);
    ASSERT_GT(second->send(callFrame(1, "a") + callFrame(2, "b")), 0u);
    // Twenty calls from the first peer and two from this one. Waiting makes sure both are in
    // flight before the peer leaves.
    ASSERT_EQ(held->calls->waitFor(22).size(), 22u);
    second.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->release();
    EXPECT_EQ(held->answered, 22);
}

TEST_F(XpcRoot, RepliesThePeerDoesNotReadStopItsCallsAndThenDropIt) {
    xpc::ListenerLimits limits;
    // Short enough for the drop to fall well within the five seconds allowed at the end.
    limits.drainSeconds = 1;
    listen(selfRequirement(), limits);
    RawPeer peer;
    ASSERT_TRUE(peer.admitted);
    // Forty calls of 256 KiB each: 10 MiB of replies were they all answered.
    const std::string text(256 * 1024, 'r');
    for (int i = 0; i < 40; ++i) {
        const std::string frame = callFrame(i, text);
        // A frame that does not fit within half a second means the service has stopped reading
        // from this peer, so there is no use in sending more.
        if (peer.send(frame, 0.5) < frame.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 4 MiB of queued replies, what the socket buffers hold and the call in hand.
    const auto answered = delegate->calls.snapshot().size();
    EXPECT_GT(answered, 0u);
    // 4 MiB at 256 KiB each makes 16 queued replies; the other eight allow for the socket buffers
    // and the call being worked on.
    EXPECT_LE(answered, 24u);
    // Checked without reading, since taking the replies out would give the service the room it is
    // waiting for.
    EXPECT_TRUE(peer.hungUpWithin(5)) << "a peer that reads nothing is still served";
}

TEST_F(XpcRoot, AMessageLeftIncompleteDropsThePeer) {
    xpc::ListenerLimits limits;
    limits.partialFrameSeconds = 1;
    listen(selfRequirement(), limits);
    const std::string frame = callFrame(1, "slow");

    // Completed within the limit: answered.
    RawPeer slow;
    ASSERT_TRUE(slow.admitted);
    // Ten bytes are the header and six bytes of the body: the service knows the length but does
    // not have the message. The 300 ms pause stays below the limit of one second.
    ASSERT_EQ(slow.send(frame.substr(0, 10)), 10u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(slow.send(frame.substr(10)), frame.size() - 10);
    EXPECT_TRUE(readFrame(slow.fd, 5));

    RawPeer stalled;
    ASSERT_TRUE(stalled.admitted);
    ASSERT_EQ(stalled.send(frame.substr(0, 10)), 10u);
    EXPECT_TRUE(stalled.closedWithin(5)) << "an incomplete message is kept for good";
    // Only the peer that finished its message had its call run.
    EXPECT_EQ(delegate->calls.snapshot(), std::vector<std::string>{"call:slow"});
}

TEST_F(XpcRoot, OneUserHoldsAtMostSixteenIncompleteConnections) {
    listen(selfRequirement());
    // The four header bytes and two of the body, enough to begin a message without completing it.
    const std::string part = callFrame(1, "never").substr(0, 6);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 16; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->admitted) << i;
        ASSERT_EQ(peers.back()->send(part), part.size());
    }
    // Each incomplete message holds its slot once the service has read it; then the next
    // connections are not even admitted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 4; ++i) {
        RawPeer refused;
        EXPECT_FALSE(refused.admitted) << i;
    }
    // Turning away the extra connections must not cost the earlier ones their place.
    for (auto& p : peers) EXPECT_FALSE(p->hungUpWithin(0)) << "a connection within the limit was dropped";

    // One that completes its message gives its slot back.
    const std::string rest = callFrame(1, "never").substr(6);
    ASSERT_EQ(peers[0]->send(rest), rest.size());
    // The reply proves that the service has read the whole message, so the slot is free before the
    // next connection is tried.
    ASSERT_TRUE(readFrame(peers[0]->fd, 5));
    RawPeer next;
    EXPECT_TRUE(next.admitted);

    // Another user's connections are not counted with these.
    const int other = inChild([&] {
        if (::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) return 2;
        RawPeer peer;
        return peer.admitted ? 0 : 1;
    });
    EXPECT_EQ(other, 0);
}

TEST_F(XpcRoot, AUserTheFilterRefusesIsDroppedBeforeTheDelegateIsAsked) {
    std::mutex m;
    std::vector<uid_t> filtered;
    listen(selfRequirement(), std::nullopt, [&](uid_t user) {
        // The filter runs on the listener's side, not on the test's thread, so the list needs a
        // lock.
        std::lock_guard lock(m);
        filtered.push_back(user);
        return user == 0;
    });
    const int status = inChild([&] {
        if (::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) return 2;
        const int fd = rawConnect();
        return fd < 0 ? 2 : drainUntilClosed(fd);
    });
    EXPECT_EQ(status, 0) << "the refused user was admitted";
    EXPECT_TRUE(delegate->asked.snapshot().empty());

    Client client(selfRequirement());
    client.echo("root");
    EXPECT_EQ(client.events.first(), "reply:root");
    std::lock_guard lock(m);
    // One question per connection, in order: 501 was refused, then 0 was let in.
    EXPECT_EQ(filtered, (std::vector<uid_t>{kOtherUser, 0}));
}

TEST_F(XpcRoot, APeerWhoseUserChangesIsDroppedBeforeItsCallRuns) {
    listen(selfRequirement());
    const std::string call = callFrame(1, "as another user");
    const int status = inChild([&] {
        const int fd = rawConnect();
        // Reading the hello first makes sure the admission was decided while the peer was still
        // root.
        if (fd < 0 || !readFrame(fd, 10)) return 2; // admitted as root
        // The connection stays open while its owner's id changes, so what was learned on
        // connecting no longer describes the sender of the call.
        if (::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) return 2;
        if (::write(fd, call.data(), call.size()) != ssize_t(call.size())) return 2;
        return drainUntilClosed(fd);
    });
    EXPECT_EQ(status, 0) << "the call was answered";
    // The delegate saw only the root peer and is not asked again for the new id; the service drops
    // the connection by itself.
    EXPECT_EQ(delegate->asked.snapshot(), std::vector<std::string>{"peer:0"});
    EXPECT_TRUE(delegate->calls.snapshot().empty());
}

// Runs a copy of this program as a peer of the service; its exit status (see actingAsPeer).
int runPeer(const fs::path& program) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The copy has to be executed and not merely forked, so that the service finds the copy's
        // file behind the peer. Status 4 means it could not be started.
        const std::string socket = xpc::servicePath(kService).string();
        ::execl(program.c_str(), program.c_str(), "--xpc-peer", socket.c_str(), static_cast<char*>(nullptr));
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(XpcRoot, AnExecutableAboveTheSizeLimitFailsTheRequirement) {
    ASSERT_FALSE(actingAsPeer);
    const fs::path program = root / "peer";
    // The second value is the expected exit status: exactly at the limit the peer is admitted (1),
    // one byte above it is refused (0).
    for (const auto& [size, admitted] : {std::pair{xpc::kMaxExecutableSize, 1}, {xpc::kMaxExecutableSize + 1, 0}}) {
        fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
        // Sparse: the bytes past the program are zeros the loader never looks at.
        fs::resize_file(program, size);
        listener.reset();
        // Computed after the resize, so the hash belongs to the very file that runs and only the
        // size separates the two rows.
        listen(requirementText(*codeDirectoryHash(program)));
        EXPECT_EQ(runPeer(program), admitted) << size << " bytes";
    }
}

TEST_F(XpcRoot, AnExecutableChangedInPlaceIsCheckedAgain) {
    const fs::path program = root / "peer";
    fs::copy_file("/proc/self/exe", program);
    ::chmod(program.c_str(), 0755);
    listen(requirementText(*codeDirectoryHash(program)));
    ASSERT_EQ(runPeer(program), 1);

    // Same file, same size, one byte of its section table changed: only its times tell.
    const auto flipLastByte = [&] {
        // The earlier peer has already been waited for; Linux refuses to open a program for
        // writing while it is running.
        const int fd = ::open(program.c_str(), O_RDWR);
        char b = 0;
        const off_t at = static_cast<off_t>(fs::file_size(program)) - 1;
        ASSERT_EQ(::pread(fd, &b, 1, at), 1);
        // Toggling one bit changes the hash, and a second call restores the original bytes
        // exactly.
        b = static_cast<char>(b ^ 0x01);
        ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
        ::close(fd);
    };
    // File times advance in coarse steps, so without a pause the change could carry the same time
    // as the earlier check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flipLastByte();
    EXPECT_EQ(runPeer(program), 0) << "a hash of the earlier bytes was reused";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flipLastByte();
    // With the original bytes back the requirement is met again, so the earlier refusal must not
    // be remembered for this file either.
    EXPECT_EQ(runPeer(program), 1);
}

} // namespace
