// platformctl profiles ...: installs and removes configuration profiles in the store that the
// profiles stand-in lists (<root>/var/db/platform/profiles/<owner>/<identifier>.plist).
//
// A profile file (.mobileconfig, a property list) is kept in the form the listing prints: its
// "Payload..." keys become "Profile..." keys, each payload becomes one "ProfileItems" entry whose
// "Payload..." keys stay and whose other keys move into its "PayloadContent". Without --user the
// profile belongs to the computer ("_computerlevel", readable by root only); a user's profiles are
// that user's alone. Each is recorded with its owner and VPN PayloadUUID, as platformd records the
// profiles it installs, so that no other user's profile takes them. "--verified" marks it as signed and verified. "agent approve|
// decline|ignore" installs the profile agent that answers for the user when platformd asks about a
// profile the user opened.

#include "platform/FileContents.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/ProfileInstallation.h"
#include "platform/ProfileStore.h"
#include "platform/VPNSimulation.h"
#include "platform/tools/platformctl.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace tarnvik;
using tarnvik::platformctl::Invocation;
using tarnvik::platformctl::UsageError;
namespace store = tarnvik::platform::ProfileStore;

int runProfiles(const Invocation& call) {
    const auto& args = call.args;
    if (args.size() == 2 && args[0] == "agent") {
        // What the user answers when platformd asks about a profile they opened.
        static const std::map<std::string, int> answers{{"approve", 0}, {"decline", 1}, {"ignore", 2}};
        auto it = answers.find(args[1]);
        if (it == answers.end()) throw UsageError();
        if (::geteuid() != 0) throw PlatformError("The profile agent is installed by root only");
        platformctl::installAnswerProgram(platform::ProfileInstallation::agentProgram(), it->first, it->second);
        return 0;
    }
    if (args.size() < 2 || (args[0] != "install" && args[0] != "remove")) throw UsageError();
    std::optional<std::string> user;
    bool verified = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--user" && i + 1 < args.size()) {
            user = args[++i];
        } else if (args[i] == "--verified" && args[0] == "install") {
            verified = true;
        } else {
            throw UsageError();
        }
    }
    if (::geteuid() != 0) throw PlatformError("The profile store is changed by root only");
    const store::Owner owner = store::ownerNamed(user);

    namespace install = platform::ProfileInstallation;
    if (args[0] == "remove") {
        platform::VPNSimulation::Lock lock;
        if (!install::removeListed(owner, args[1])) throw PlatformError("No such profile: " + args[1]);
        call.out << "removed " << args[1] << "\n";
        return 0;
    }

    const PlistValue profile = plist::parse(platform::readFile(args[1]));
    if (!profile.asDictionary()) throw PlatformError("Not a configuration profile: " + args[1]);
    const PlistDict listed = store::listingForm(*profile.asDictionary(), verified);
    const std::string identifier = *listed.at("ProfileIdentifier").asString();
    platform::VPNSimulation::Lock lock;
    install::installListed(owner, listed);
    call.out << "installed " << identifier << " for " << owner.name << "\n";
    return 0;
}

const tarnvik::platformctl::VerbRegistration profilesVerb{
    "profiles", "profiles install FILE [--user NAME] [--verified] | remove IDENTIFIER [--user NAME] | agent approve|decline|ignore", runProfiles};

} // namespace
