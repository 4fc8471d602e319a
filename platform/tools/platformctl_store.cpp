// platformctl store ...: reads and writes the dynamic store of TARNVIK_PLATFORM_ROOT.

#include "platform/Dispatch.h"
#include "platform/DynamicStore.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "platform/tools/platformctl.h"

#include <csignal>
#include <iostream>
#include <iterator>
#include <mutex>

namespace tarnvik::platformctl {

namespace {

using platform::DynamicStoreSession;

// The one-shot commands pass no callback; only watch does. The error text comes from the store
// because without a session there is none to ask.
std::shared_ptr<DynamicStoreSession> openSession(DynamicStoreSession::Callback callback = {}) {
    auto store = platform::systemDynamicStore();
    auto session = store->open("platformctl", std::move(callback));
    if (!session) throw PlatformError("Cannot open the dynamic store: " + store->lastErrorDescription());
    return session;
}

int list(const Invocation& call, DynamicStoreSession& s) {
    if (call.args.size() > 2) throw UsageError();
    // args[0] is the subcommand itself, so the pattern is the second argument. Without one, ".*"
    // matches every key.
    auto keys = s.copyKeyList(call.args.size() == 2 ? call.args[1] : ".*");
    if (!keys) throw PlatformError(s.lastErrorDescription());
    for (const auto& key : *keys) call.out << key << "\n";
    return 0;
}

int get(const Invocation& call, DynamicStoreSession& s) {
    if (call.args.size() != 2) throw UsageError();
    auto value = s.copyValue(call.args[1]);
    // A key without a value is an error, not empty output, so scripts can tell by the exit.
    if (!value) throw PlatformError(s.lastErrorDescription() + ": " + call.args[1]);
    call.out << plist::toXML(*value);
    return 0;
}

int set(const Invocation& call, DynamicStoreSession& s) {
    if (call.args.size() != 2) throw UsageError();
    // Reads standard input to its end, and the next line parses it before the store is touched.
    std::string bytes(std::istreambuf_iterator<char>(call.in), {});
    auto value = plist::parse(bytes);
    if (!s.setValue(call.args[1], value)) throw PlatformError(s.lastErrorDescription());
    return 0;
}

int remove(const Invocation& call, DynamicStoreSession& s) {
    if (call.args.size() != 2) throw UsageError();
    if (!s.removeValue(call.args[1])) throw PlatformError(s.lastErrorDescription() + ": " + call.args[1]);
    return 0;
}

// Prints every changed key as it is notified, until SIGINT or SIGTERM.
int watch(const Invocation& call) {
    if (call.args.size() > 2) throw UsageError();
    std::string pattern = call.args.size() == 2 ? call.args[1] : ".*";
    // Comes before the queue and the session, because new threads inherit the signal mask. A
    // thread with these signals unblocked could take the default action and end the process before
    // the sources below see them.
    platform::blockSignalsProcessWide({SIGINT, SIGTERM});
    auto queue = platform::SerialQueue::create("platformctl.watch");
    // Declared before the session so that it is destroyed after it: the callback holds a reference
    // to it.
    std::mutex outMutex;
    auto session = openSession([&](const std::vector<std::string>& keys) {
        std::lock_guard lock(outMutex);
        // One batch of keys is written under the lock and then flushed, so a reader on a pipe sees
        // it without delay.
        for (const auto& key : keys) call.out << key << "\n";
        call.out.flush();
    });
    // The first argument lists exact keys, none here; the pattern alone selects. The queue is
    // attached only once the pattern was accepted.
    if (!session->setNotificationKeys({}, {pattern}) || !session->setDispatchQueue(queue))
        throw PlatformError(session->lastErrorDescription());
    // Makes dispatchMain below return, so an interrupted watch still goes through its cleanup and
    // ends with 0.
    auto stop = [] { platform::exitMainLoop(0); };
    auto onInt = platform::SignalSource::create(SIGINT, queue, stop);
    auto onTerm = platform::SignalSource::create(SIGTERM, queue, stop);
    // Goes to err so that out carries nothing but keys.
    call.err << "watching " << pattern << std::endl;
    int status = platform::dispatchMain();
    // Detached while the mutex and the stream the callback refers to still exist.
    session->setDispatchQueue(nullptr);
    return status;
}

int runStore(const Invocation& call) {
    if (call.args.empty()) throw UsageError();
    const auto& sub = call.args[0];
    // Handled before the common session is opened: watch needs one with a callback, and has to
    // block its signals first.
    if (sub == "watch") return watch(call);
    // Opened before the remaining names are compared, so with an unreachable store even an unknown
    // command reports the store.
    auto session = openSession();
    if (sub == "list") return list(call, *session);
    if (sub == "get") return get(call, *session);
    if (sub == "set") return set(call, *session);
    if (sub == "remove") return remove(call, *session);
    throw UsageError("unknown store command \"" + sub + "\"");
}

const VerbRegistration storeVerb{
    "store", "store list [PATTERN] | get KEY | set KEY (XML property list on stdin) | remove KEY | watch [PATTERN]",
    runStore};

} // namespace

} // namespace tarnvik::platformctl
