// Stopping, starting and removing the helper's launchd jobs and files.

#include "control/NativeInstallation.h"

#include "routing/HelperError.h"

#include <regex>
#include <sstream>

namespace tarnvik {

namespace fs = std::filesystem;

namespace {

// Drives launchctl to stop, start and restore the helper's jobs, and deletes the helper's files.
// Stopping boots the jobs out first and then has the installed program restore the routing, so the
// program and its settings must still exist at that point. Removal therefore comes after the stop,
// and it refuses to drop recovery state it cannot account for. Waiting is done by polling against
// the injected clock, with a time limit.
constexpr double kStopWait = 10;
constexpr double kStartWait = 5;
// In seconds, like the limits above: a 10 second wait allows about 100 polls, fewer when the
// commands themselves take time.
constexpr double kPollInterval = 0.1;

// The first "pid = N" line of launchctl's print output.
std::optional<std::string> processID(const std::string& printed) {
    // The whole line has to match: "  pid = 412" yields 412, while a line such as "last pid = 412"
    // is passed over.
    static const std::regex line(R"(^\s*pid = (\d+)\s*$)");
    std::istringstream in(printed);
    std::string text;
    std::smatch match;
    while (std::getline(in, text)) {
        if (std::regex_match(text, match, line)) return match[1].str();
    }
    return std::nullopt;
}

} // namespace

void NativeInstallation::stopService(const std::string& label, const std::string& binary,
                                     const fs::path& directory) const {
    const auto printed = run({launchctlPath(), "print", system(label)}, false);
    if (printed.status != 0) return; // launchd does not have the job
    // The process ID must be read before the bootout, since launchd no longer describes the job
    // afterwards. Without an ID the job was loaded but not running, and there is nothing to wait
    // for.
    const auto pid = processID(printed.text());
    run({launchctlPath(), "bootout", system(label)});
    if (!pid) return;
    const std::string program = (directory / binary).string();
    const double start = environment_.uptime();
    for (;;) {
        const auto ps = run({psPath(), "-p", *pid, "-o", "comm="}, false);
        // ps fails when no process has this ID, which means the helper has ended.
        if (ps.status != 0) return;
        // Another program now has the ID: ours has gone.
        if (trimWhitespace(ps.text()) != program) return;
        // The limit is tested after looking at the process, so a helper that ends during the last
        // sleep still counts as stopped.
        if (environment_.uptime() - start >= kStopWait) throw HelperError("Helper did not stop; recovery files retained");
        environment_.sleep(kPollInterval);
    }
}

// Directories not given are looked up from the installation in use. The transaction passes them
// explicitly, because during a rollback both generations may be on disk.
void NativeInstallation::stop(std::optional<fs::path> directory, std::optional<fs::path> runtime) const {
    const fs::path dir = directory ? *directory : sourceDirectory();
    const fs::path runtimeDir = runtime ? *runtime : runtimeFor(dir);
    // The jobs are stopped before the restore below, so that no running helper changes the routing
    // at the same time. A label that launchd does not have returns at once.
    stopService(ControlConstants::service(), "tarnix_splitd", dir);
    stopService(InstallationLabels::earlier, "tarnix_splitd", dir);
    stopService(InstallationLabels::oldHelper, "routeward-helper", dir);

    std::optional<fs::path> program;
    for (const char* name : {"tarnix_splitd", "routeward-helper"}) {
        if (exists(dir / name)) {
            program = dir / name;
            break;
        }
    }
    const fs::path settings = dir / "config.plist";
    // The restore command needs the settings as well as the program; with either missing, the
    // check for leftover state below applies.
    if (program && exists(settings)) {
        // Both files are checked first, because the program is about to run with this process's
        // rights.
        trust_(*program, false, false);
        trust_(settings, false, false);
        run({program->string(), "restore", "--config", settings.string(), "--journal",
             (runtimeDir / "state.plist").string()});
        return;
    }
    if (exists(runtimeDir)) {
        for (const auto& entry : children(runtimeDir)) {
            // A remaining property list such as state.plist may describe routing that nobody can
            // restore now, so it is kept and reported. Other entries, such as sessions.lock, do
            // not block the stop.
            if (entry.extension() == ".plist") throw HelperError("Recovery state exists without its helper; files retained");
        }
    }
}

void NativeInstallation::activate(bool enable) const {
    const std::string job = system(ControlConstants::service());
    if (!enable) {
        stop();
        run({launchctlPath(), "disable", job});
        return;
    }
    // Enabling comes before loading, because launchd refuses to load a disabled job.
    run({launchctlPath(), "enable", job});
    // A job that is already loaded is not bootstrapped again; it only needs the kickstart below.
    if (run({launchctlPath(), "print", job}, false).status != 0) {
        run({launchctlPath(), "bootstrap", "system", paths_.job().string()});
    }
    run({launchctlPath(), "kickstart", job});
    const double start = environment_.uptime();
    for (;;) {
        // This print is required to succeed, so a job that disappears while waiting fails at once
        // and does not use up the time limit.
        if (run({launchctlPath(), "print", job}).text().find("state = running") != std::string::npos) return;
        if (environment_.uptime() - start >= kStartWait) throw HelperError("The helper could not be started");
        environment_.sleep(kPollInterval);
    }
}

// Puts back the enabled marks and loads the jobs that were loaded before. The job files must
// already be in place. A job that is loaded now but was not before is not booted out here.
void NativeInstallation::restoreServices(const std::vector<ServiceState>& states) const {
    for (const auto& state : states) {
        run({launchctlPath(), state.enabled ? "enable" : "disable", system(state.label)});
        if (state.loaded && run({launchctlPath(), "print", system(state.label)}, false).status != 0) {
            // launchd refuses to load a disabled job: load it enabled, then put the mark back.
            if (!state.enabled) run({launchctlPath(), "enable", system(state.label)});
            run({launchctlPath(), "bootstrap", "system", state.job.string()});
            if (!state.enabled) run({launchctlPath(), "disable", system(state.label)});
        }
    }
}

// Expects the jobs to be stopped and the routing restored, as uninstall() arranges. The
// authorization right goes first, because the installed program has to remove it before being
// deleted itself.
void NativeInstallation::removeFiles() const {
    const fs::path source = sourceDirectory();
    const fs::path runtimeDir = runtimeFor(source);

    for (const char* name : {"tarnix_splitd", "routeward-control"}) {
        const fs::path program = source / name;
        if (!exists(program)) continue;
        trust_(program, false, false);
        run({program.string(), "remove-right"});
        break;
    }
    for (const auto& service : paths_.services()) {
        // Clears a disabled mark, such as the one activate(false) leaves, so that it does not
        // outlast the helper.
        run({launchctlPath(), "enable", system(service.label)});
        if (exists(service.job)) remove(service.job);
    }
    std::vector<std::string> names = files;
    names.insert(names.end(), oldFiles.begin(), oldFiles.end());
    for (const auto& name : names) {
        if (name == "config.plist" && source == paths_.destination) continue; // survives for the next install
        const fs::path file = source / name;
        if (!exists(file)) continue;
        trust_(file, false, false);
        remove(file);
    }
    // The directory stays when config.plist was kept or when it holds files under unknown names.
    if (exists(source) && children(source).empty()) remove(source);

    if (exists(runtimeDir)) {
        // The session files may be discarded, but anything else left here is treated as recovery
        // state and stops the removal.
        for (const char* name : {"sessions.plist", "sessions.lock"}) {
            const fs::path file = runtimeDir / name;
            if (!exists(file)) continue;
            trust_(file, false, false);
            remove(file);
        }
        if (!children(runtimeDir).empty()) throw HelperError("Recovery state exists without its helper; files retained");
        remove(runtimeDir);
    }
    if (exists(paths_.controlRuntime)) {
        trust_(paths_.controlRuntime, true, true);
        for (const auto& entry : children(paths_.controlRuntime)) {
            trust_(entry, false, false);
            remove(entry);
        }
        remove(paths_.controlRuntime);
    }
}

// The directories are checked before any job is touched, so a failed check leaves the helper as it
// was.
void NativeInstallation::uninstall() const {
    const fs::path source = sourceDirectory();
    if (exists(source)) trust_(source, true, false);
    for (const auto& dir : {paths_.runtime, paths_.oldRuntime, paths_.controlRuntime}) {
        if (exists(dir)) trust_(dir, true, true);
    }
    // The old control job is not among those stop() handles, so it is stopped separately.
    stopService(InstallationLabels::oldControl, "routeward-control", source);
    stop();
    removeFiles();
}

} // namespace tarnvik
