#pragma once
// The process: one instance per user, the authorization agent that asks in a dialog, termination
// signals that end the event loop cleanly, the delegate and the event loop.

namespace tarnvik::Application {
// Runs the application; returns its exit status.
int main(int argc, char** argv);
} // namespace tarnvik::Application
