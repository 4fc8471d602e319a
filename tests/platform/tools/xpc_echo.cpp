// A launchd job and its client for the tests of jobs started on demand.
//   xpc-echo serve SERVICE         serves SERVICE: "ping" answers "pong <pid>"
//   xpc-echo exit                  prints "started" and ends at once
//   xpc-echo call SERVICE SECONDS  calls "ping" as the user running it; prints the answer (status 0),
//                                  "invalidated" (3) or "no answer" (4) when none came in SECONDS

#include "platform/Dispatch.h"
#include "platform/Xpc.h"

#include <csignal>
#include <future>
#include <iostream>
#include <string>
#include <unistd.h>

namespace xpc = tarnvik::platform::xpc;
using tarnvik::PlistValue;

namespace {

xpc::Interface echo() { return {{{"ping", {}, {PlistValue::Type::String}}}}; }

class Echo final : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    void invoke(const std::string&, xpc::Values, xpc::ReplyBlock reply) override {
        reply({PlistValue("pong " + std::to_string(::getpid()))});
    }
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        connection->setExportedInterface(echo());
        connection->setExportedObject(self.lock());
        connection->resume();
        return true;
    }
    std::weak_ptr<Echo> self;
};

int serve(const std::string& service) {
    tarnvik::platform::blockSignalsProcessWide({SIGTERM});
    auto object = std::make_shared<Echo>();
    object->self = object;
    xpc::Listener listener(service);
    listener.setDelegate(object);
    listener.resume();
    // Ends on SIGTERM without removing its socket, as a killed job leaves it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int signal = 0;
    sigwait(&term, &signal);
    ::_exit(0);
}

int call(const std::string& service, double seconds) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    auto finish = [answer, once](std::string text) { std::call_once(*once, [&] { answer->set_value(text); }); };
    auto connection = xpc::Connection::machService(service, xpc::kConnectionPrivileged);
    connection->setRemoteObjectInterface(echo());
    connection->setInvalidationHandler([finish] { finish("invalidated"); });
    connection->resume();
    connection->remoteObjectProxyWithErrorHandler([finish](const xpc::Error& e) { finish(e.description); })
        ->call("ping", {}, [finish](xpc::Values values) {
            finish(values.size() == 1 && values[0] && values[0]->asString() ? *values[0]->asString() : "bad reply");
        });
    auto future = answer->get_future();
    const bool came = future.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
    const std::string text = came ? future.get() : "no answer";
    connection->invalidate();
    std::cout << text << std::endl;
    if (!came) return 4;
    return text == "invalidated" ? 3 : text.rfind("pong ", 0) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "exit" && argc == 2) {
        std::cout << "started" << std::endl;
        return 0;
    }
    if (mode == "call" && argc == 4) return call(argv[2], std::stod(argv[3]));
    std::cerr << "usage: xpc-echo serve SERVICE | exit | call SERVICE SECONDS\n";
    return 2;
}
