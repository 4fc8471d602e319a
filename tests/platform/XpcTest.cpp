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
#include <filesystem>
#include <fstream>
#include <mutex>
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

constexpr uid_t kOtherUser = 501;
const std::string kService = "net.example.echo";

xpc::Interface echoInterface() {
    return xpc::Interface{{xpc::Method{"echo:withReply:", {PlistValue::Type::String}, {PlistValue::Type::String}}}};
}

std::string selfRequirement() { return requirementText(*codeDirectoryHash("/proc/self/exe")); }
std::string otherRequirement() { return requirementText(PlistData(20, 0x5a)); }

// What happened on one side, in order, for the test to wait on.
class Events {
public:
    void add(std::string e) {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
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
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m_);
        return events_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

struct Echo : xpc::ExportedObject {
    std::shared_ptr<Events> calls;
    explicit Echo(std::shared_ptr<Events> e) : calls(std::move(e)) {}
    void invoke(const std::string&, xpc::Values args, xpc::ReplyBlock reply) override {
        calls->add("call:" + *args[0]->asString());
        reply({args[0]});
    }
};

struct Delegate : xpc::ListenerDelegate {
    Events asked;
    std::shared_ptr<Events> callLog = std::make_shared<Events>();
    Events& calls = *callLog;
    bool accept = true;
    int gateFd = -1; // when set, waits for one byte before deciding
    std::vector<std::shared_ptr<xpc::Connection>> accepted;
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& c) override {
        if (gateFd >= 0) {
            char b;
            (void)::read(gateFd, &b, 1);
        }
        asked.add("peer:" + std::to_string(c->effectiveUserIdentifier()));
        if (!accept) return false;
        c->setExportedInterface(echoInterface());
        c->setExportedObject(std::make_shared<Echo>(callLog));
        accepted.push_back(c);
        c->resume();
        return true;
    }
};

struct Client {
    // Shared with the handlers, which may run after the client is gone.
    std::shared_ptr<Events> log = std::make_shared<Events>();
    Events& events = *log;
    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<xpc::RemoteProxy> proxy;

    explicit Client(const std::string& requirement, std::uint64_t options = xpc::kConnectionPrivileged) {
        connection = xpc::Connection::machService(kService, options);
        if (!requirement.empty()) connection->setCodeSigningRequirement(requirement);
        connection->setRemoteObjectInterface(echoInterface());
        connection->setInterruptionHandler([log = log] { log->add("interrupted"); });
        connection->setInvalidationHandler([log = log] { log->add("invalidated"); });
        proxy = connection->remoteObjectProxyWithErrorHandler(
            [log = log](const xpc::Error& e) { log->add("error:" + std::to_string(e.code)); });
        connection->resume();
    }
    ~Client() { connection->invalidate(); }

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
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until the peer closes: 0 when it closed without sending anything, 1 when bytes came.
int drainUntilClosed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return 3;
    char b;
    ssize_t n = ::read(fd, &b, 1);
    // A peer that closes with our bytes unread resets the connection.
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1;
}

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
    std::strcpy(addr.sun_path, xpc::servicePath(kService).c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    return fd;
}

struct XpcRoot : ::testing::Test {
    fs::path root;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::unique_ptr<xpc::Listener> listener;

    void SetUp() override {
        static int counter = 0;
        root = "/tmp/tvx-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fs::create_directories(root);
        ::chmod(root.c_str(), 0755);
        ::setenv("TARNVIK_PLATFORM_ROOT", root.c_str(), 1);
        resetRootForTesting();
    }
    void TearDown() override {
        listener.reset();
        ::unsetenv("TARNVIK_PLATFORM_ROOT");
        resetRootForTesting();
        fs::remove_all(root);
    }

    void listen(const std::string& requirement) {
        listener = std::make_unique<xpc::Listener>(kService);
        if (!requirement.empty()) listener->setConnectionCodeSigningRequirement(requirement);
        listener->setDelegate(delegate);
        listener->resume();
    }
};

TEST_F(XpcRoot, CallAndReplyBetweenAdmittedPeers) {
    listen(selfRequirement());
    Client client(selfRequirement());
    client.echo("hello");
    client.echo("again");
    EXPECT_EQ(client.events.waitFor(2), (std::vector<std::string>{"reply:hello", "reply:again"}));
    EXPECT_EQ(delegate->asked.snapshot(), std::vector<std::string>{"peer:0"});
    ASSERT_EQ(delegate->accepted.size(), 1u);
    EXPECT_EQ(delegate->accepted[0]->processIdentifier(), ::getpid());
    EXPECT_EQ(client.connection->processIdentifier(), ::getpid());

    struct stat st {};
    ASSERT_EQ(::stat(xpc::serviceDirectory().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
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
    const Case cases[] = {
        {"client of another build", otherRequirement(), "", true, 0},
        {"refused by the delegate", selfRequirement(), "", false, 1},
        {"service of another build", "", otherRequirement(), true, 1},
    };
    for (const auto& c : cases) {
        delegate = std::make_shared<Delegate>();
        delegate->accept = c.delegateAccepts;
        listener.reset();
        listen(c.listenerRequirement);
        Client client(c.clientRequirement);
        client.echo("secret");
        // A call made after the invalidation also reaches the error handler.
        EXPECT_EQ(client.events.first(), "invalidated") << c.name;
        EXPECT_EQ(delegate->asked.snapshot().size(), c.delegateAsked) << c.name;
        EXPECT_TRUE(delegate->calls.snapshot().empty()) << c.name;
    }
}

TEST_F(XpcRoot, ClientRefusesAnUntrustedOrMissingService) {
    Client missing(selfRequirement());
    EXPECT_EQ(missing.events.waitFor(1), std::vector<std::string>{"invalidated"});

    listen("");
    ::chmod(xpc::serviceDirectory().c_str(), 0777);
    Client untrusted("");
    EXPECT_EQ(untrusted.events.waitFor(1), std::vector<std::string>{"invalidated"});
    ::chmod(xpc::serviceDirectory().c_str(), 0755);

    Client userDomain("", 0);
    EXPECT_EQ(userDomain.events.waitFor(1), std::vector<std::string>{"invalidated"});
    EXPECT_TRUE(delegate->calls.snapshot().empty());
}

TEST_F(XpcRoot, ClientRefusesAServiceThatDoesNotRunAsRoot) {
    int fd = xpc::bindServiceSocket(kService);
    const std::string hello = rawFrame(PlistDict{{"type", PlistValue("accept")}});
    pid_t pid = ::fork();
    if (pid == 0) {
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
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client sent something to an unadmitted service";
}

TEST_F(XpcRoot, ServerReportsThePeerUserAndRefusesBytesSentBeforeAdmission) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    delegate->gateFd = gate[0];
    listen(selfRequirement());
    const std::string call = rawFrame(PlistDict{{"type", PlistValue("call")},
                                                {"id", PlistValue(1)},
                                                {"selector", PlistValue("echo:withReply:")},
                                                {"arguments", PlistValue(PlistArray{PlistDict{{"value", PlistValue("early")}}})}});
    int status = inChild([&] {
        if (::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) != 0) return 2;
        int fd = rawConnect();
        if (fd < 0 || ::write(fd, call.data(), call.size()) != ssize_t(call.size())) return 2;
        (void)::write(gate[1], "x", 1);
        return drainUntilClosed(fd);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(delegate->asked.waitFor(1), std::vector<std::string>{"peer:" + std::to_string(kOtherUser)});
    EXPECT_TRUE(delegate->calls.snapshot().empty());
    ::close(gate[0]);
    ::close(gate[1]);
}

TEST_F(XpcRoot, MessagesBeyondTheCapAreNeitherSentNorRead) {
    listen(selfRequirement());
    Client client(selfRequirement());
    client.echo(std::string(xpc::kMaxMessageSize + 1, 'x'));
    client.echo("small");
    EXPECT_EQ(client.events.waitFor(2),
              (std::vector<std::string>{"error:" + std::to_string(xpc::kErrorMessageTooLarge), "reply:small"}));

    // A peer announcing a longer message is dropped without it being read.
    const std::uint32_t n = xpc::kMaxMessageSize + 1;
    const char header[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    int status = inChild([&] {
        int fd = rawConnect();
        if (fd < 0) return 2;
        char hello[256];
        if (::read(fd, hello, sizeof hello) <= 0) return 2; // admitted first
        if (::write(fd, header, 4) != 4) return 2;
        return drainUntilClosed(fd);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(XpcRoot, CallsThatDoNotFitTheInterfaceGoToTheErrorHandler) {
    listen(selfRequirement());
    Client client(selfRequirement());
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
    EXPECT_EQ(client.events.waitFor(2), (std::vector<std::string>{"reply:one", "interrupted"}));
    client.echo("two");
    EXPECT_EQ(client.events.waitFor(3), (std::vector<std::string>{"reply:one", "interrupted", "reply:two"}));

    // Invalidated by its owner: the invalidation handler, and later calls fail.
    client.connection->invalidate();
    EXPECT_EQ(client.events.waitFor(4).back(), "invalidated");
    client.echo("three");
    EXPECT_EQ(client.events.waitFor(5).back(), "error:" + std::to_string(xpc::kErrorInvalid));
    EXPECT_EQ(delegate->calls.snapshot(), (std::vector<std::string>{"call:one", "call:two"}));
}

TEST_F(XpcRoot, ActivatedListenerServesTheSocketLaunchdBound) {
    int fd = xpc::bindServiceSocket(kService);
    for (const auto& kv : xpc::activationEnvironment(kService, fd)) {
        auto eq = kv.find('=');
        ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    listen("");
    EXPECT_EQ(std::getenv("TARNVIK_XPC_LISTEN_FD"), nullptr);
    Client client(selfRequirement());
    client.echo("activated");
    EXPECT_EQ(client.events.waitFor(1), std::vector<std::string>{"reply:activated"});

    // A second registration of a served name fails.
    EXPECT_THROW(xpc::Listener second(kService), PlatformError);
}

TEST_F(XpcRoot, InstalledProgramComesFromATrustedJobFile) {
    const fs::path jobs = root / "Library/LaunchDaemons";
    const fs::path program = root / "Library/Application Support/svc/daemon";
    fs::create_directories(jobs);
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "program";
    ::chmod(program.c_str(), 0755);
    PlistDict job{{"Label", PlistValue(kService)},
                  {"ProgramArguments", PlistValue(PlistArray{PlistValue("/Library/Application Support/svc/daemon"),
                                                             PlistValue("run")})},
                  {"MachServices", PlistValue(PlistDict{{kService, PlistValue(true)}})}};
    const fs::path file = jobs / "job.plist";
    std::ofstream(file) << plist::toXML(job);
    ::chmod(file.c_str(), 0644);

    EXPECT_EQ(xpc::installedProgram(kService), program);
    EXPECT_EQ(xpc::installedProgram("net.example.other"), std::nullopt);
    ::chmod(file.c_str(), 0666);
    EXPECT_EQ(xpc::installedProgram(kService), std::nullopt);
}

} // namespace
