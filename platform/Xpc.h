#pragma once
// XPC connections on the simulated platform.
//
// A Mach service is a Unix stream socket <root>/var/run/platform/xpc/<service name> in a root-owned
// directory. Messages are length-prefixed binary property lists of at most kMaxMessageSize bytes.
//
// The listener learns a peer's user and process from SO_PEERCRED and checks the peer's executable
// against its code requirement before it reads anything; a peer that fails is dropped unread. Every
// later chunk must come from that same process (SCM_CREDENTIALS), and bytes the peer sent before it
// was admitted are refused. The client admits a service only when its directory is root-owned and not
// writable by others, the process that answers runs as root, and its executable (/proc/<pid>/exe
// where readable, else the program of the installed launchd job of the service) meets the
// connection's requirement.
//
// Admission runs off the XPC thread: a listener may first filter peers by user (nothing else is
// looked at for a refused one), then checks the requirement, whose hash of the peer's executable
// is kept while the file's identity and times stay the same; an executable larger than
// kMaxExecutableSize fails it. Limits (ListenerLimits) keep one peer or user from holding the
// service: calls in flight and queued replies per connection, the time a reply may stay undrained
// and a message may stay incomplete, and the connections of one user that await admission or hold
// an incomplete message.
//
// A client whose service's queue of connections is full dials again for up to five seconds.
//
// Outcomes stay apart: a connection that never got admitted on both ends, or that was invalidated,
// is "invalidated"; one that was established and then lost its peer is "interrupted" (the next
// message reconnects); a message that cannot be sent reaches the proxy's error handler. Handlers,
// exported objects and replies run on the platform's XPC thread.

#include "platform/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnvik::platform::xpc {

inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;
// A peer whose executable is larger fails every code requirement.
inline constexpr std::uint64_t kMaxExecutableSize = 256ull * 1024 * 1024;
// Look the service up among the system's services (the only ones the simulated platform has).
inline constexpr std::uint64_t kConnectionPrivileged = 0x1000;

// The directory of the service sockets and the socket of one service.
std::filesystem::path serviceDirectory();
std::filesystem::path servicePath(const std::string& serviceName);

// The executable of the installed launchd job that declares the Mach service, when the job file
// and its program are root-owned and not writable by others.
std::optional<std::filesystem::path> installedProgram(const std::string& serviceName);

// An error of the proxy: the message could not be sent.
struct Error {
    int code = 0;
    std::string description;
};
inline constexpr int kErrorInvalid = 4099;        // the connection was invalidated
inline constexpr int kErrorEncoding = 4864;       // the message does not fit the interface
inline constexpr int kErrorMessageTooLarge = 4865; // the message exceeds kMaxMessageSize

// A value sent or received; absent is nil.
using Value = std::optional<PlistValue>;
using Values = std::vector<Value>;

// One method of an interface: its arguments (never nil) and the values of its reply (each may be
// nil). Both ends check every call and reply against it.
struct Method {
    std::string selector;
    std::vector<PlistValue::Type> arguments;
    std::vector<PlistValue::Type> reply;
};

struct Interface {
    std::vector<Method> methods;
    const Method* method(const std::string& selector) const;
};

using ReplyBlock = std::function<void(Values)>;

// The object a server exports. `invoke` runs on the XPC thread and should return at once; `reply`
// may be called once, later, from any thread.
class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    virtual void invoke(const std::string& selector, Values arguments, ReplyBlock reply) = 0;
};

class Connection;

// Calls methods of the remote interface over its connection.
class RemoteProxy {
public:
    // Sends the call; `reply` runs at most once, when the reply arrives. A call that cannot be sent
    // goes to the proxy's error handler instead.
    void call(const std::string& selector, Values arguments, ReplyBlock reply);

private:
    friend class Connection;
    RemoteProxy(std::weak_ptr<Connection> connection, std::function<void(const Error&)> errorHandler)
        : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}
    std::weak_ptr<Connection> connection_;
    std::function<void(const Error&)> errorHandler_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // A client connection to a Mach service. Nothing happens before resume().
    static std::shared_ptr<Connection> machService(const std::string& serviceName, std::uint64_t options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The code requirement the peer must meet. Throws PlatformError for a malformed requirement.
    void setCodeSigningRequirement(const std::string& requirement);

    void setRemoteObjectInterface(Interface interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // nullptr when no remote interface was set.
    std::shared_ptr<RemoteProxy> remoteObjectProxyWithErrorHandler(std::function<void(const Error&)> handler);

    // Server side: what the accepted peer may call.
    void setExportedInterface(Interface interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);

    // The peer's identity (server side: from SO_PEERCRED; client side: the admitted service).
    uid_t effectiveUserIdentifier() const;
    pid_t processIdentifier() const;

    void resume();
    // Closes the connection for good; the invalidation handler runs once, then every handler is
    // released.
    void invalidate();

    struct Impl;

private:
    friend class RemoteProxy;
    friend class Listener;
    explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

class Listener;

// What one connection or one user may hold of a listener.
struct ListenerLimits {
    std::size_t callsInFlight = 8;                    // handed to the exported object, not yet answered
    std::size_t queuedReplyBytes = 4 * 1024 * 1024;   // replies the peer has not read yet
    double drainSeconds = 30;                         // replies that make no progress this long drop the peer
    double partialFrameSeconds = 10;                  // a message begun must be complete within this time
    std::size_t pendingPerUser = 16;                  // connections awaiting admission or holding a partial message
    std::size_t connectionsPerUser = 32;              // connections of one user, from accepted until closed
};

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // Asked for each peer that met the listener's requirement; return true after configuring and
    // resuming the connection.
    virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

class Listener {
public:
    // Registers the Mach service. A job that launchd started for the service inherits the bound
    // socket (see activatedSocket); otherwise the listener binds it. Throws PlatformError when the
    // service directory is untrusted or another process already serves the name.
    explicit Listener(const std::string& machServiceName);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Peers whose executable does not meet it are dropped unread. Throws PlatformError when malformed.
    void setConnectionCodeSigningRequirement(const std::string& requirement);
    // Optional: peers whose user it refuses are dropped at once, before their code is checked.
    // Called on the XPC thread; it must return at once.
    void setAdmittedUserFilter(std::function<bool(uid_t)> admitted);
    // The limits of connections accepted from now on.
    void setLimits(ListenerLimits limits);
    // Held weakly: the owner keeps the delegate alive.
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
    void resume();
    void invalidate();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Socket activation, for the launchd stand-in: binds and listens on the service's socket (creating
// the root-owned directory when needed) and returns the descriptor. A job started with the
// descriptor and the environment of activationEnvironment() serves the service on it.
int bindServiceSocket(const std::string& serviceName);
// "TARNVIK_XPC_LISTEN_FD=<fd>" and "TARNVIK_XPC_LISTEN_NAME=<service name>".
std::vector<std::string> activationEnvironment(const std::string& serviceName, int fd);

} // namespace tarnvik::platform::xpc
