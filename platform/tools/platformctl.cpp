// platformctl: sets up a platform root and plays the parts of macOS that the programs observe.

#include "platform/tools/platformctl.h"

#include <algorithm>
#include <iostream>
#include <unistd.h>

namespace tarnvik::platformctl {

namespace {
// Built on first use, so the static registration objects of other source files can add to it
// during start-up, in whatever order those files are initialized.
std::vector<Verb>& registry() {
    static std::vector<Verb> all;
    return all;
}

// The /proc link gives the real executable even when it was started through PATH or a symbolic
// link; argv[0] serves only if that link cannot be read.
std::filesystem::path programDir(const char* argv0) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) self = std::filesystem::absolute(argv0);
    return self.parent_path();
}

int usage(std::ostream& err) {
    err << "usage: platformctl VERB [ARGUMENTS]\n";
    for (const auto& v : verbs()) err << "  platformctl " << v.usage << "\n";
    return 2;
}
} // namespace

VerbRegistration::VerbRegistration(std::string name, std::string usage, VerbHandler handler) {
    registry().push_back({std::move(name), std::move(usage), std::move(handler)});
    // Sorting after each insertion keeps the list ordered by name, however the registrations
    // arrive.
    std::sort(registry().begin(), registry().end(), [](const Verb& a, const Verb& b) { return a.name < b.name; });
}

const std::vector<Verb>& verbs() { return registry(); }

} // namespace tarnvik::platformctl

int main(int argc, char** argv) {
    using namespace tarnvik::platformctl;
    if (argc < 2) return usage(std::cerr);
    std::string name = argv[1];
    auto it = std::find_if(verbs().begin(), verbs().end(), [&](const Verb& v) { return v.name == name; });
    if (it == verbs().end()) {
        std::cerr << "platformctl: unknown verb \"" << name << "\"\n";
        return usage(std::cerr);
    }
    // Skips the program and the verb: "platformctl init /tmp/r" leaves args = {"/tmp/r"}.
    Invocation call{{argv + 2, argv + argc}, std::cin, std::cout, std::cerr, programDir(argv[0])};
    try {
        int status = it->handler(call);
        std::cout.flush();
        return status;
    } catch (const UsageError& e) {
        // UsageError is itself a std::exception, so its handler must come first, or usage mistakes
        // would exit with 1.
        std::cerr << "platformctl: " << e.what() << "\nusage: platformctl " << it->usage << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "platformctl: " << e.what() << "\n";
        return 1;
    }
}
