#pragma once
// The process: one instance per user, the authorization agent that asks in a dialog, termination
// signals that end the event loop cleanly, the delegate and the event loop.

#include "app/shell/ApplicationDelegate.h"

namespace tarnvik::Application {
// Runs the application with this settings window; returns its exit status.
int main(int argc, char** argv, ApplicationDelegate::SettingsFactory settings = {});
} // namespace tarnvik::Application
