// The installation and update transaction: checks, backup, stop, install, clean-up, rollback.

#include "control/NativeInstallation.h"

#include "control/ControlConstants.h"
#include "control/ControlInstallation.h"
#include "control/InstallationFiles.h"
#include "control/NativePropertyList.h"
#include "platform/PlatformError.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik {

namespace fs = std::filesystem;

namespace {

// Installs, updates or migrates the helper as one transaction over its files and launchd jobs. The
// request and staged files are checked first, then the disk state is classified and recorded, so a
// refusal there changes nothing. After that come the backup, the stop, the install and the
// clean-up, in that order, with Transaction carrying what one step found to the later ones. A
// failure during backup or stop discards the backup, while a failure from the install onwards
// undoes the work from it. If the undoing fails too, the backup stays on disk and its path goes
// into the error.
constexpr const char* kInvalidRequest = "Invalid installation request";
constexpr const char* kIncomplete = "An incomplete installation needs recovery before it can be replaced";
constexpr const char* kInvalidSettings = "Invalid VPN settings";
constexpr const char* kInvalidEntry = "Invalid VPN entry";
constexpr const char* kInvalidDNS =
    "Invalid split DNS settings; use internal DNS servers within the VPN subnet and domain names without wildcards";

// Equal sizes plus the presence of each wanted key rule out extra keys, provided the wanted keys
// are distinct. With {"connections"} wanted, a dictionary holding "connections" and "x" has size
// 2, not 1, and fails.
bool hasExactly(const PlistDict& dict, std::initializer_list<const char*> keys) {
    if (dict.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (!dict.count(key)) return false;
    }
    return true;
}

std::vector<std::uint8_t> toBytes(const std::string& s) { return {s.begin(), s.end()}; }

// Reads the staged program only when it is the very file this process runs: the same device and
// inode, checked on the descriptor that is read, so nothing can be swapped in between.
std::vector<std::uint8_t> readRunningProgram(const fs::path& staged, const fs::path& running) {
    // stat follows symbolic links, so the running path may be one; the staged path may not,
    // because of O_NOFOLLOW below.
    struct stat self {};
    if (::stat(running.c_str(), &self) != 0) throw HelperError(kInvalidRequest);
    const int fd = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw HelperError(kInvalidRequest);
    // Closes the descriptor on the normal return and on the throws below.
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat st {};
    // A copy with identical contents is refused too, because its inode differs.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != self.st_dev || st.st_ino != self.st_ino) {
        throw HelperError(kInvalidRequest);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        // read may return fewer bytes than asked for, so the loop ends only at 0, the end of the
        // file. An interrupted call is repeated.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        else if (n == 0) break;
        else if (errno != EINTR) throw PlatformError("Could not read " + staged.string() + ": " + std::strerror(errno));
    }
    return bytes;
}

// Reads the staged job file only when it defines exactly the helper's job.
std::vector<std::uint8_t> readJobFile(const fs::path& staged) {
    std::vector<std::uint8_t> bytes;
    PlistValue parsed;
    // A PlatformError from reading or parsing becomes the same refusal as a wrong definition;
    // other exceptions pass through.
    try {
        bytes = installfs::read(staged);
        parsed = plist::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const PlatformError&) {
        throw HelperError(kInvalidRequest);
    }
    const PlistDict* dict = parsed.asDictionary();
    const PlistDict expected = NativeInstallation::jobDefinition();
    // With the sizes equal, finding each expected key below also proves that there is no
    // additional one.
    if (!dict || dict->size() != expected.size()) throw HelperError(kInvalidRequest);
    for (const auto& [key, value] : expected) {
        // Exact: the same types all the way down, not merely numerically equal.
        const auto it = dict->find(key);
        // Comparing the XML text keeps types apart: a KeepAlive of integer 0 is written
        // differently from false and is refused.
        if (it == dict->end() || plist::toXML(it->second) != plist::toXML(value)) throw HelperError(kInvalidRequest);
    }
    // The original bytes are returned, not a re-encoding, and install() writes them unchanged.
    return bytes;
}

} // namespace

// Builds the definition from the default paths, not from an instance's paths. The file names must
// stay in step with install(), which writes the program and config.plist, and with stop(), which
// passes the same state.plist as the journal.
PlistDict NativeInstallation::jobDefinition() {
    const std::string directory = InstallationDefaults::destination;
    const std::string runtime = InstallationDefaults::runtime;
    const std::string service = ControlConstants::service();
    PlistArray arguments;
    for (const std::string& a : {directory + "/tarnix_splitd", std::string("run"), std::string("--config"),
                                 directory + "/config.plist", std::string("--journal"), runtime + "/state.plist"}) {
        arguments.emplace_back(a);
    }
    PlistDict mach;
    mach.emplace(service, true);
    PlistDict job;
    job.emplace("Label", service);
    job.emplace("MachServices", std::move(mach));
    job.emplace("ProgramArguments", std::move(arguments));
    // With KeepAlive and RunAtLoad both false, loading the job does not start it. It runs when a
    // client looks up the Mach service or when activate() kickstarts it.
    job.emplace("KeepAlive", false);
    job.emplace("RunAtLoad", false);
    return job;
}

// Checks the shape against a whitelist before decoding, so unknown keys are refused and not
// silently dropped. decide() applies it to a config.plist left on disk as well, so leftover
// settings must meet the same rules as requested ones.
Preferences NativeInstallation::validatePreferences(const PlistValue& settings) {
    const PlistDict* top = settings.asDictionary();
    if (!top || !hasExactly(*top, {"connections"})) throw HelperError(kInvalidSettings);
    const PlistArray* connections = top->at("connections").asArray();
    // An empty list passes; 64 connections are the most accepted.
    if (!connections || connections->size() > 64) throw HelperError(kInvalidSettings);
    // A separate pass, so that a non-dictionary anywhere in the list gives the settings error
    // before any entry is examined. If entry 0 has a bad key and entry 1 is a string, the settings
    // error is the one reported.
    for (const auto& entry : *connections) {
        if (!entry.asDictionary()) throw HelperError(kInvalidSettings);
    }
    static const std::set<std::string> configurationKeys = {"profileIdentifier", "vpnPayloadUUID", "serviceIdentifier",
                                                            "nativeServiceIdentifier", "protectedSubnets", "dns"};
    for (const auto& entry : *connections) {
        const PlistDict& connection = *entry.asDictionary();
        if (!hasExactly(connection, {"configuration", "enabled"}) || !connection.at("enabled").isBoolean()) {
            throw HelperError(kInvalidEntry);
        }
        const PlistDict* configuration = connection.at("configuration").asDictionary();
        if (!configuration) throw HelperError(kInvalidEntry);
        // This refuses unknown keys but does not demand the known ones. Of those, only
        // protectedSubnets is required by the checks here.
        for (const auto& [key, value] : *configuration) {
            (void)value;
            if (!configurationKeys.count(key)) throw HelperError(kInvalidEntry);
        }
        const auto subnets = configuration->find("protectedSubnets");
        if (subnets == configuration->end() || !subnets->second.asArray()) throw HelperError(kInvalidEntry);
        const PlistArray& list = *subnets->second.asArray();
        // Between 1 and 32 subnets are accepted; an empty list is an error, unlike an empty list
        // of connections.
        if (list.empty() || list.size() > 32) throw HelperError(kInvalidEntry);
        // Only the two keys are checked at this point, not the values behind them.
        for (const auto& subnet : list) {
            if (!subnet.asDictionary() || !hasExactly(*subnet.asDictionary(), {"address", "mask"})) {
                throw HelperError(kInvalidEntry);
            }
        }
        // The dns dictionary may be absent, but when present it needs both of its keys and no
        // others.
        if (const auto dns = configuration->find("dns"); dns != configuration->end()) {
            if (!dns->second.asDictionary() || !hasExactly(*dns->second.asDictionary(), {"serverAddresses", "matchDomains"})) {
                throw HelperError(kInvalidDNS);
            }
        }
    }
    // The bytes a client sent are decoded the way the settings file is read.
    Preferences preferences = Preferences::fromPlist(plist::parse(plist::toBinary(settings)));
    preferences.validate();
    return preferences;
}

// State shared by the steps of one apply() call. It refers to the installation and its paths
// without owning them, so it must not outlive that object. The steps depend on fields filled by
// earlier ones and must run in the order apply() uses.
struct NativeInstallation::Transaction {
    explicit Transaction(const NativeInstallation& installation) : self(installation), paths(installation.paths_) {}

    const NativeInstallation& self;
    const InstallationPaths& paths;

    // Starts as the requested settings; decide() replaces it when it finds settings from an
    // earlier uninstall.
    Preferences settings;
    ControlInstallation control;
    std::vector<std::uint8_t> program, job;

    fs::path source, sourceRuntime;
    bool current = false, wasInstalled = false, keepSettings = false;
    // Recorded before any job is stopped, so that the original loaded and enabled marks can be put
    // back.
    std::vector<ServiceState> states;
    // The candidates are paths that may or may not exist, while the two entry lists come from
    // reading the directories.
    std::vector<fs::path> candidates, runtimeEntries, controlEntries;
    fs::path backup;
    std::vector<SavedFile> saved;
    // Set only when install-right reports that it created the right. A right that was there before
    // this run is thus left alone by the rollback.
    bool rightCreated = false;
    std::optional<fs::path> oldRightRemovedBy; // the program that removed the previous right

    bool migration() const { return !current; }
    // A first install is neither an update nor a migration: current is true and wasInstalled is
    // false.
    bool update() const { return current && wasInstalled; }
    std::vector<std::string> acceptedNames() const {
        std::vector<std::string> names = files;
        names.insert(names.end(), oldFiles.begin(), oldFiles.end());
        return names;
    }

    void checkRequest(const PlistValue& request, const fs::path& bundle) {
        const PlistDict* top = request.asDictionary();
        if (!top || !hasExactly(*top, {"configuration", "control"})) throw HelperError(kInvalidRequest);
        const PlistDict* controlDict = top->at("control").asDictionary();
        if (!top->at("configuration").isDictionary() || !controlDict ||
            !hasExactly(*controlDict, {"clientRequirement", "userID"})) {
            throw HelperError(kInvalidRequest);
        }
        const PlistValue& userID = controlDict->at("userID");
        // The boolean test is separate so that true or false cannot pass as a user ID, even if
        // isNumber() were to accept it.
        if (!userID.isNumber() || userID.isBoolean()) throw HelperError(kInvalidRequest);
        settings = validatePreferences(top->at("configuration"));
        control = ControlInstallation::fromPlist(plist::parse(plist::toBinary(top->at("control"))));
        control.validate();
        // The staged files lie where the user can write; they are read once, here, and checked.
        program = readRunningProgram(bundle / "tarnix_splitd", self.environment_.runningExecutable);
        job = readJobFile(bundle / paths.job().filename());
    }

    // Sorts the disk state into three workable cases. A complete current installation is updated,
    // a complete previous one is migrated, and a current location that is empty or holds nothing
    // but config.plist gets a first install. Other mixtures are refused, because the rollback
    // could not tell leftovers from its own files.
    void decide() {
        source = self.sourceDirectory();
        current = source == paths.destination;
        sourceRuntime = current ? paths.runtime : paths.oldRuntime;
        wasInstalled = self.installed(source);
        // Ownership and permissions are checked before anything inside these directories is read
        // or relied on.
        if (exists(source)) self.trust_(source, true, false);
        if (exists(sourceRuntime)) self.trust_(sourceRuntime, true, true);
        if (exists(paths.controlRuntime)) self.trust_(paths.controlRuntime, true, true);

        if (current) {
            // An update keeps the requested settings, which later replace the config.plist on
            // disk.
            if (wasInstalled) return;
            bool fresh = !exists(source);
            if (!fresh) {
                const auto entries = self.children(source);
                // A lone config.plist is what removeFiles() leaves behind in the current
                // directory. Any other content, even an empty directory, counts as an interrupted
                // installation.
                if (entries.size() != 1 || entries[0].filename() != "config.plist") throw HelperError(kIncomplete);
                // An uninstalled helper's settings are taken over instead of the requested ones.
                self.trust_(entries[0], false, false);
                settings = validatePreferences(PlistValue(NativePropertyList::dictionary(installfs::read(entries[0]))));
                keepSettings = true;
            }
            // A job file or a runtime directory without an installed program is also a leftover,
            // possibly with recovery state in it, so it is not overwritten.
            for (const auto& service : paths.services()) {
                if (exists(service.job)) throw HelperError(kIncomplete);
            }
            if (exists(sourceRuntime)) throw HelperError(kIncomplete);
            return;
        }
        // In a migration the rollback empties the new runtime directory, which is acceptable only
        // if nothing was in it beforehand.
        if (exists(paths.runtime)) throw HelperError("Both runtime directories exist; recovery is required before updating");
        if (!wasInstalled) throw HelperError(kIncomplete);
    }

    void inventory() {
        for (const auto& service : paths.services()) {
            // The command is not required to succeed: a non-zero status is the answer that the job
            // is not loaded.
            const bool loaded = self.run({launchctlPath(), "print", "system/" + service.label}, false).status == 0;
            states.push_back({service.label, service.job, loaded, self.enabled(service.label)});
        }
        for (const auto& name : acceptedNames()) candidates.push_back(source / name);
        for (const auto& service : paths.services()) candidates.push_back(service.job);
        if (exists(sourceRuntime)) runtimeEntries = self.children(sourceRuntime);
        if (exists(paths.controlRuntime)) controlEntries = self.children(paths.controlRuntime);
        // The clean-up of a migration deletes the whole source directory, so an unknown file in it
        // would be lost. An update removes files by name and needs no such check.
        if (migration()) {
            const auto names = acceptedNames();
            for (const auto& entry : self.children(source)) {
                if (std::find(names.begin(), names.end(), entry.filename().string()) == names.end()) {
                    throw HelperError("Unexpected installation files; recovery is required before updating");
                }
            }
        }
    }

    // Copies the existing candidates and runtime files into a private directory, before any job is
    // stopped. The position in the saved list links a copy to its original.
    void makeBackup() {
        backup = paths.temporary / ("tarnvik-daemon-backup-" + self.environment_.makeUUID());
        // Created exclusively: a name someone else prepared in the shared directory is refused.
        if (::mkdir(backup.c_str(), 0700) != 0) {
            const int error = errno;
            // Clearing the path keeps removeBackup() from deleting a directory that this run did
            // not create.
            backup.clear();
            throw PlatformError("Could not create the installation backup: " + std::string(std::strerror(error)));
        }
        // The umask can take bits away from the mode given to mkdir; chmod sets it exactly.
        if (::chmod(backup.c_str(), 0700) != 0) {
            throw PlatformError("Could not create the installation backup: " + std::string(std::strerror(errno)));
        }
        self.trust_(backup, true, true);
        std::vector<fs::path> all = candidates;
        all.insert(all.end(), runtimeEntries.begin(), runtimeEntries.end());
        all.insert(all.end(), controlEntries.begin(), controlEntries.end());
        for (const auto& path : all) {
            // Files that did not exist get no saved entry, so the rollback does not create them.
            if (!exists(path)) continue;
            self.trust_(path, false, false);
            struct stat st {};
            // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755. If
            // lstat fails, the copy is kept private with 0600.
            const std::uint16_t mode = ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint16_t>(st.st_mode & 07777) : 0600;
            // Copies are named "0", "1" and so on, so files of the same name from different
            // directories do not collide.
            const fs::path copy = backup / std::to_string(saved.size());
            const auto bytes = installfs::read(path);
            self.write(copy, bytes, mode);
            // Added only after the copy is written, so a saved entry has a finished copy behind
            // it.
            saved.push_back({path, copy, mode});
        }
    }

    void stopHelpers() {
        // A control job that failed to stop may still run: it is not bootstrapped again.
        self.stopService(InstallationLabels::oldControl, "routeward-control", source);
        try {
            // Besides stopping the jobs, this runs the installed program's restore command, so it
            // has to happen while the old files are still in place.
            self.stop(source, sourceRuntime);
        } catch (...) {
            // Only the previous generation's control job was stopped before: put it back.
            std::vector<ServiceState> control;
            for (const auto& s : states) {
                if (s.label == InstallationLabels::oldControl) control.push_back(s);
            }
            self.restoreServices(control);
            throw;
        }
    }

    // Writes the new files, then defines the right, then starts the job. The later steps need the
    // earlier ones: install-right runs the program just written, and launchd loads the job file
    // just written.
    void install() {
        self.makeDirectory(paths.destination, 0755);
        self.makeDirectory(paths.runtime, 0700);
        // After the old program has restored the routing, only the two session files may remain.
        // Another entry, such as state.plist, ends the migration before the new program is
        // written. The session files are not carried over; cleanUp() deletes them.
        if (migration() && exists(sourceRuntime)) {
            for (const auto& entry : self.children(sourceRuntime)) {
                self.trust_(entry, false, false);
                const auto name = entry.filename();
                if (name != "sessions.plist" && name != "sessions.lock") {
                    throw HelperError("Routing recovery is incomplete; migration stopped");
                }
            }
        }
        const fs::path installed = paths.destination / "tarnix_splitd";
        self.write(installed, program, 0755);
        // Settings kept from an earlier uninstall stay as the file already on disk and are not
        // encoded again.
        if (!keepSettings) {
            const std::string encoded = plist::toBinary(settings.toPlist());
            self.write(paths.destination / "config.plist", toBytes(encoded), 0644);
        }
        self.write(paths.destination / "control.plist", toBytes(plist::toXML(control.toPlist())), 0644);
        self.write(paths.job(), job, 0644);
        const auto right = self.run({installed.string(), "install-right"});
        // Trimming removes a trailing newline, so "created\n" counts as created; any other text
        // leaves the flag false.
        rightCreated = trimWhitespace(right.text()) == "created";
        self.activate(true);
    }

    // Runs once the new helper is known to be running. A failure here still rolls back, which is
    // why the backup outlives this step.
    void cleanUp() {
        const auto services = paths.services();
        if (current) {
            for (const auto& name : oldFiles) removeIfPresent(paths.destination / name);
        } else {
            for (const auto& name : acceptedNames()) removeIfPresent(source / name);
        }
        // Index 0 is skipped, so the list has to begin with the current job, whose file install()
        // has just written.
        for (std::size_t i = 1; i < services.size(); ++i) removeIfPresent(services[i].job);
        if (migration()) {
            // The whole directory can go because inventory() refused the migration if it held any
            // unknown name.
            installfs::removeAll(source);
            if (exists(sourceRuntime)) {
                for (const auto& entry : self.children(sourceRuntime)) installfs::removeAll(entry);
                installfs::removeOne(sourceRuntime);
            }
            // Its directory is gone: the previous right is removed by the program's backup copy.
            for (const auto& file : saved) {
                if (file.path == source / "tarnix_splitd" || file.path == source / "routeward-control") {
                    self.run({file.backup.string(), "remove-right"});
                    oldRightRemovedBy = file.path;
                    break;
                }
            }
        }
        if (exists(paths.controlRuntime)) {
            // Only entries listed by inventory() are deleted here, and one that has vanished since
            // is skipped.
            for (const auto& entry : controlEntries) {
                if (exists(entry)) installfs::removeAll(entry);
            }
            installfs::removeOne(paths.controlRuntime);
        }
    }

    void removeIfPresent(const fs::path& path) const {
        if (exists(path)) installfs::removeAll(path);
    }

    // Undoes install() and cleanUp() from whatever point they reached, so it checks for existence
    // before most removals. An exception from any step leaves the rest undone and makes apply()
    // keep the backup.
    void rollback() {
        // The stop comes first because it uses the new program and settings to restore the
        // routing, and both may be deleted below.
        self.stop(paths.destination, paths.runtime);
        const fs::path installed = paths.destination / "tarnix_splitd";
        // The right must be removed while the program that does it is still on disk.
        if (rightCreated && exists(installed)) self.run({installed.string(), "remove-right"});
        bool restoreFiles = true;
        if (update()) {
            for (const auto& path : candidates) {
                // The config.plist stays in place here; its saved copy, if there is one,
                // overwrites it further down.
                if (path != paths.destination / "config.plist") removeIfPresent(path);
            }
            // The runtime directory is emptied so that state written by the new helper does not
            // mix with the saved files.
            for (const auto& entry : self.children(paths.runtime)) {
                self.trust_(entry, false, false);
                installfs::removeAll(entry);
            }
        } else {
            // For a first install or a migration, the two directories held nothing before except
            // possibly kept settings. Their contents therefore go, and a directory left empty goes
            // too; with a kept config.plist the destination stays.
            for (const auto& dir : {paths.destination, paths.runtime}) {
                if (!exists(dir)) continue;
                for (const auto& entry : self.children(dir)) {
                    // Only settings that were really there before survive.
                    if (keepSettings && entry == paths.destination / "config.plist") continue;
                    self.trust_(entry, false, false);
                    installfs::removeAll(entry);
                }
                if (self.children(dir).empty()) installfs::removeOne(dir);
            }
            // The new job file goes in a migration too; the previous ones come back from the backup.
            for (const auto& service : paths.services()) removeIfPresent(service.job);
            // After a first install there is no earlier helper to bring back, so nothing is copied
            // from the backup.
            restoreFiles = wasInstalled;
        }
        if (restoreFiles) {
            for (const auto& file : saved) {
                const bool runtimeFile = std::find(runtimeEntries.begin(), runtimeEntries.end(), file.path) != runtimeEntries.end() ||
                                         std::find(controlEntries.begin(), controlEntries.end(), file.path) != controlEntries.end();
                // The clean-up may have deleted the parent directory. It is created again with the
                // mode for its kind: private for runtime files, readable for the others.
                self.makeDirectory(file.path.parent_path(), runtimeFile ? 0700 : 0755);
                self.write(file.path, installfs::read(file.backup), file.mode);
            }
            // Only this system's program can define the previous right again. When the previous
            // generation's own program removed it, nothing here can: the rollback is incomplete,
            // and the user must learn that the old helper lost its right.
            if (oldRightRemovedBy) {
                if (oldRightRemovedBy->filename() != "tarnix_splitd") {
                    throw HelperError("The previous helper's authorization right cannot be defined again");
                }
                // This runs the restored program, so it has to follow the loop that writes the
                // saved files back.
                self.run({(source / "tarnix_splitd").string(), "install-right"});
            }
        }
        // The services come last because loading a job needs its job file on disk again.
        self.restoreServices(states);
    }

    // Records where the numbered copies belong, since their names alone do not tell. Modes are
    // stored as plain integers, so 0755 appears as 493.
    void writeManifest() const {
        PlistArray list;
        for (const auto& file : saved) {
            PlistDict entry;
            entry.emplace("path", file.path.string());
            entry.emplace("backup", file.backup.filename().string());
            entry.emplace("mode", static_cast<std::int64_t>(file.mode));
            list.emplace_back(std::move(entry));
        }
        // A failure to write the manifest is swallowed, so that the caller still gets the error
        // naming the retained backup.
        try {
            self.write(backup / "manifest.plist", toBytes(plist::toXML(list)), 0600);
        } catch (...) {
        }
    }

    void removeBackup() const {
        if (backup.empty()) return;
        // With an error code, a failed deletion does not throw, so it can neither turn a finished
        // installation into a failure nor hide the original error.
        std::error_code ec;
        fs::remove_all(backup, ec);
    }
};

void NativeInstallation::apply(const PlistValue& request, const fs::path& bundle) const {
    Transaction t(*this);
    t.checkRequest(request, bundle);
    t.decide();
    t.inventory();
    // Until this block is done, no new file has been written to the installation directories, so
    // dropping the backup is enough and no rollback is run.
    try {
        t.makeBackup();
        t.stopHelpers();
    } catch (...) {
        t.removeBackup();
        throw;
    }
    try {
        t.install();
        t.cleanUp();
    } catch (...) {
        // After a complete rollback the caller sees this first failure. If the rollback fails, the
        // message with the backup's location takes its place.
        const std::exception_ptr remembered = std::current_exception();
        try {
            t.rollback();
        } catch (...) {
            t.writeManifest();
            throw HelperError("Helper recovery incomplete; backup retained at " + t.backup.string());
        }
        t.removeBackup();
        std::rethrow_exception(remembered);
    }
    t.removeBackup();
}

} // namespace tarnvik
