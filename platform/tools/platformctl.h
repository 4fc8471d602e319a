#pragma once
// The verbs of platformctl.
//
// To add a verb, create platform/tools/platformctl_<topic>.cpp (the build picks it up) with a
// handler and one static registration object:
//
//     namespace {
//     int runVpn(const tarnvik::platformctl::Invocation& call) { ...; return 0; }
//     const tarnvik::platformctl::VerbRegistration vpnVerb{
//         "vpn", "vpn connect SERVICE | disconnect SERVICE", runVpn};
//     }
//
// A handler returns the exit status; it may throw (PlatformError, HelperError, std::exception): main
// prints "platformctl: " and the error's text and exits with status 1. Usage mistakes should throw
// UsageError, which exits with status 2 and prints the verb's usage.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnvik::platformctl {

struct Invocation {
    std::vector<std::string> args;    // the arguments after the verb
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    std::filesystem::path programDir; // the directory of the platformctl executable
};

using VerbHandler = std::function<int(const Invocation&)>;

class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& what = "wrong arguments") : std::runtime_error(what) {}
};

class VerbRegistration {
public:
    VerbRegistration(std::string name, std::string usage, VerbHandler handler);
};

struct Verb {
    std::string name;
    std::string usage;
    VerbHandler handler;
};

// Root only: installs at `program` a root-owned script that answers every request with `status`
// (`answer` names it in a comment); an empty answer removes the program.
void installAnswerProgram(const std::filesystem::path& program, const std::string& answer, int status);

// Every registered verb, by name.
const std::vector<Verb>& verbs();

} // namespace tarnvik::platformctl
