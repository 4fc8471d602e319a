// platformctl authorization agent ...: installs the authorization agent program of the platform
// root, which answers every interactive authorization request (there is no password prompt on
// Linux). "allow", "deny" and "cancel" install a program that always answers so; "remove" leaves
// no agent, so that every request is denied.

#include "platform/AtomicFile.h"
#include "platform/AuthorizationAgent.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/tools/platformctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

namespace tarnvik::platformctl {

void installAnswerProgram(const std::filesystem::path& program, const std::string& answer, int status) {
    if (answer.empty()) {
        if (::unlink(program.c_str()) != 0 && errno != ENOENT) throw PlatformError("Cannot remove " + program.string());
        return;
    }
    if (::mkdir(program.parent_path().c_str(), 0755) != 0 && errno != EEXIST) {
        throw PlatformError("Cannot create " + program.parent_path().string());
    }
    platform::writeFileAtomically(
        program, "#!/bin/sh\n# Answers every request: " + answer + "\nexit " + std::to_string(status) + "\n", 0755);
}

} // namespace tarnvik::platformctl

namespace {

using namespace tarnvik;

int runAuthorization(const platformctl::Invocation& call) {
    static const std::map<std::string, int> answers{{"allow", 0}, {"deny", 1}, {"cancel", 2}};
    if (call.args.size() != 2 || call.args[0] != "agent") throw platformctl::UsageError();
    if (::geteuid() != 0) throw PlatformError("The authorization agent is installed by root only");
    const auto program = platform::authorizationAgentProgram(platform::root());
    const std::string& answer = call.args[1];
    if (answer == "remove") {
        platformctl::installAnswerProgram(program, "", 0);
        return 0;
    }
    auto it = answers.find(answer);
    if (it == answers.end()) throw platformctl::UsageError();
    platformctl::installAnswerProgram(program, answer, it->second);
    return 0;
}

const platformctl::VerbRegistration authorizationVerb{
    "authorization", "authorization agent allow|deny|cancel|remove", runAuthorization};

} // namespace
