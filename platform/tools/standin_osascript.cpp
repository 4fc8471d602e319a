// Stand-in for /usr/bin/osascript: runs exactly one script form,
//     do shell script "<command>" with administrator privileges
// after the authorization agent of the platform root has allowed it. The command runs as root
// through /bin/sh: directly when this program is root, otherwise through "sudo -n". Errors are
// reported as the real program reports them: "0:<n>: execution error: <text> (<number>)".

#include "platform/AuthorizationAgent.h"
#include "platform/AuthorizationAuthority.h"
#include "platform/ChildProcess.h"
#include "platform/PlatformRoot.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace tarnvik;

constexpr std::string_view opening = "do shell script \"";
constexpr std::string_view closing = "\" with administrator privileges";

// The command inside the script's string literal; nullopt when the script has another form.
std::optional<std::string> command(std::string_view script) {
    if (script.substr(0, opening.size()) != opening) return std::nullopt;
    std::string out;
    std::size_t i = opening.size();
    for (; i < script.size(); ++i) {
        char c = script[i];
        if (c == '"') break;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == script.size()) return std::nullopt;
        switch (script[i]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return std::nullopt;
        }
    }
    if (script.substr(i) != closing) return std::nullopt;
    return out;
}

// Without the white space and line breaks at either end.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const auto begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

int fail(const std::string& script, const std::string& text, long number) {
    std::cerr << "0:" << script.size() << ": execution error: " << text << " (" << number << ")\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "-e") {
        std::cerr << "usage: osascript -e \"do shell script \\\"...\\\" with administrator privileges\"\n";
        return 1;
    }
    const std::string script = argv[2];
    std::optional<std::string> shell = command(script);
    if (!shell) {
        std::cerr << "0:" << script.size() << ": syntax error: This script form is not supported. (-2741)\n";
        return 1;
    }
    try {
        const std::uint32_t user = ::getuid();
        platform::ProgramAuthorizationAgent agent(platform::authorizationAgentProgram(platform::root()));
        platform::AuthorizationDecision decision =
            agent.decide({"system.privilege.admin", "osascript wants to make changes.", user});
        if (decision == platform::AuthorizationDecision::Cancel) return fail(script, "User canceled.", -128);
        if (decision != platform::AuthorizationDecision::Allow || !platform::isSystemAdministrator(user))
            return fail(script, "The administrator user name or password was incorrect.", -60007);

        std::vector<std::string> arguments;
        if (::geteuid() != 0) {
            // sudo drops the environment; the platform root must reach the command.
            arguments = {"/usr/bin/sudo", "-n", "/usr/bin/env",
                         "TARNVIK_PLATFORM_ROOT=" + platform::root().string()};
        }
        arguments.insert(arguments.end(), {"/bin/sh", "-c", *shell});
        const platform::ChildProcess::Result result = platform::ChildProcess::run(arguments);
        if (!result.output.empty()) std::fwrite(result.output.data(), 1, result.output.size(), stdout);
        if (result.status != 0) {
            std::string detail = trimmed(result.error);
            if (detail.empty()) detail = "The command exited with a non-zero status.";
            return fail(script, detail, result.status);
        }
        return 0;
    } catch (const std::exception& e) {
        return fail(script, e.what(), -1);
    }
}
