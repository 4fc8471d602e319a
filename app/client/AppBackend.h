#pragma once
// The application's entry to the helper as an installed program: the bundle's resources, running
// system programs, the inventory, and "apply" (install or update), "configure" and "uninstall".
// Every operation blocks its thread.

#include "app/client/Inventory.h"
#include "control/ControlRequest.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik::AppBackend {

// The bundle's resource directory.
std::filesystem::path resources();
// The helper executable inside the bundle: Contents/Library/LaunchServices/tarnix_splitd.
std::filesystem::path daemon();

// RuntimeProcess::checked: standard output, or the program's error as HelperError (cancellation
// of a system prompt as CancellationError).
std::vector<std::uint8_t> process(const std::vector<std::string>& arguments, double timeout = 20);

// Reads, decodes and validates the inventory.
Inventory inventory();

// One shell word in single quotes.
std::string shellQuote(const std::string& text);

// What operate works with; standard() is the application's, tests replace parts.
struct Environment {
    std::function<Inventory()> inventory;
    std::function<void(const ControlRequest&)> execute;
    std::function<std::vector<std::uint8_t>(const std::vector<std::string>&, double)> process;
    std::function<std::string()> requirement;
    std::filesystem::path daemon;
    std::filesystem::path jobFile;
    std::filesystem::path temporaryDirectory; // parent of the staging directory
    std::filesystem::path osascript;
    uid_t user = 0;
    double administratorTimeout = 300;

    static Environment standard();
};

// "apply", "configure" or "uninstall"; throws HelperError "Unknown operation" for anything else.
void operate(const std::string& operation, const std::optional<Preferences>& config,
             const Environment& environment = Environment::standard());

} // namespace tarnvik::AppBackend
