// A process that drives one VPN service through the application's connection controller, over the
// system's connection layer (the session library of the platform root), as the application does.
//
//   vpn-controller-client SERVICE connect|disconnect [TIMEOUT]
//
// Prints the service's phase and the controller's message when the request has ended; exit 0 when
// it ended without a message in the phase asked for, 1 otherwise, 2 for bad arguments.

#include "app/model/VPNConnectionController.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tarnvik;

namespace {

const char* phaseName(VPNPhase phase) {
    switch (phase) {
    case VPNPhase::unavailable: return "unavailable";
    case VPNPhase::disconnected: return "disconnected";
    case VPNPhase::connecting: return "connecting";
    case VPNPhase::connected: return "connected";
    case VPNPhase::disconnecting: return "disconnecting";
    }
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3 || (std::string(argv[2]) != "connect" && std::string(argv[2]) != "disconnect")) {
        std::fprintf(stderr, "usage: vpn-controller-client SERVICE connect|disconnect [TIMEOUT]\n");
        return 2;
    }
    const std::string service = argv[1];
    const bool connect = std::string(argv[2]) == "connect";
    const double timeout = argc > 3 ? std::atof(argv[3]) : VPNConnectionController::defaultTimeout;

    VPNConnectionController controller(std::make_shared<SystemVPNConnections>(), timeout);
    bool accepted = false;
    int status = 1;
    // Read once the change has settled: the request ends before its message is set.
    auto report = [&] {
        auto it = controller.states().find(service);
        VPNPhase phase = it == controller.states().end() ? VPNPhase::unavailable : it->second.phase;
        std::printf("phase %s\nmessage %s\n", phaseName(phase), controller.error().value_or("none").c_str());
        std::fflush(stdout);
        bool reached = phase == (connect ? VPNPhase::connected : VPNPhase::disconnected);
        status = reached && !controller.error() ? 0 : 1;
        app.quit();
    };
    QObject::connect(&controller, &VPNConnectionController::changed, &app, [&] {
        if (controller.request()) {
            accepted = true;
        } else if (accepted) {
            accepted = false;
            QTimer::singleShot(0, &app, report);
        }
    });
    controller.refresh({service}, [&] {
        controller.setConnected(connect, service);
        // Not accepted: the service is not listed, or a message came at once.
        if (!controller.request()) {
            std::printf("message %s\n", controller.error().value_or("none").c_str());
            app.quit();
        }
    });
    app.exec();
    return status;
}
