#pragma once
// A temporary installation tree with the in-memory launchd, a fake clock and a recording runner.

#include "control/NativeInstallation.h"
#include "platform/Launchd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnvik::testing {

namespace fs = std::filesystem;

inline std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    ::chmod(path.c_str(), mode);
}

// The text of what f throws; empty when it returns.
inline std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every entry below a directory with its kind, mode and content: equal snapshots mean equal trees.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(root)) return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        const std::string mode = std::to_string(modeOf(it->path()));
        if (it->is_symlink()) tree[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) tree[rel] = "dir " + mode;
        else tree[rel] = "file " + mode + " " + readFile(it->path());
    }
    return tree;
}

class InstallationTest : public ::testing::Test {
public:
    using Handler = std::function<CommandResult(const std::vector<std::string>&)>;

    void SetUp() override {
        // Cases that run SetUp again on the same object start afresh.
        clearLog();
        programs.clear();
        clock = 1000;
        uuid = nullptr;
        uuids = 0;
        runningExecutable = "/proc/self/exe";
        beforeWrite = nullptr;
        char templ[] = "/tmp/tarnvik-install-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root = templ;
        ::chmod(root.c_str(), 0755);
        paths = InstallationPaths::under(root);
        for (const auto& dir : {paths.jobs, paths.temporary, paths.runtime.parent_path(), paths.destination.parent_path()}) {
            fs::create_directories(dir);
        }
        launchd = std::make_unique<platform::MemoryLaunchd>(root);
    }

    void TearDown() override { fs::remove_all(root); }

    NativeInstallation installation() {
        NativeInstallation::Environment env;
        env.uptime = [this] { return clock; };
        env.sleep = [this](double s) { clock += s; };
        env.makeUUID = [this] { return uuid ? uuid() : std::string("00000000-0000-4000-8000-") + std::to_string(++uuids); };
        env.runningExecutable = runningExecutable;
        env.beforeWrite = [this](const fs::path& target) {
            log.push_back({"write", target.string()});
            names.push_back("write");
            if (beforeWrite) beforeWrite(target);
        };
        return NativeInstallation(paths, [this](const std::vector<std::string>& args) { return runCommand(args); },
                                  &NativeInstallation::trusted, env);
    }

    CommandResult runCommand(const std::vector<std::string>& args) {
        log.push_back(args);
        names.push_back(programName(args[0]));
        if (auto outcome = launchd->command(args)) {
            return CommandResult(outcome->status, bytes(outcome->output), bytes(outcome->error));
        }
        const std::string verb = args.size() > 1 ? args[1] : "";
        if (auto it = programs.find(programName(args[0]) + " " + verb); it != programs.end()) {
            return it->second(args);
        }
        return CommandResult(0);
    }

    void clearLog() {
        log.clear();
        names.clear();
    }

    // A program's file name; a backup copy (a number) is known by its content, "old <name>".
    static std::string programName(const fs::path& program) {
        const std::string name = program.filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return name;
        const std::string content = readFile(program);
        return content.rfind("old ", 0) == 0 ? content.substr(4) : name;
    }

    // The command lines run so far whose program has this name, each joined by blanks.
    std::vector<std::string> ran(const std::string& program) const {
        std::vector<std::string> lines;
        for (std::size_t n = 0; n < log.size(); ++n) {
            const auto& args = log[n];
            if (names[n] != program) continue;
            std::string line;
            for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
            lines.push_back(line);
        }
        return lines;
    }

    // A complete installation of the current generation with its job loaded and running.
    void installCurrent(bool load = true) {
        writeFile(paths.destination / "tarnix_splitd", "#!program v1", 0755);
        writeFile(paths.destination / "config.plist", "settings v1");
        writeFile(paths.destination / "control.plist", "control v1");
        writeFile(paths.job(), jobFile());
        fs::create_directories(paths.runtime);
        ::chmod(paths.runtime.c_str(), 0700);
        writeFile(paths.runtime / "sessions.plist", "sessions", 0600);
        writeFile(paths.runtime / "sessions.lock", "", 0600);
        if (load) {
            ASSERT_EQ(launchd->command({"/bin/launchctl", "bootstrap", "system", paths.job().string()})->status, 0);
        }
    }

    // The job file this system ships, as the build places it beside the programs.
    static std::string jobFile() { return readFile(fs::path(TARNVIK_BIN_DIR) / "net.morvell.util.tarnvik.splitd.plist"); }

    fs::path root;
    InstallationPaths paths;
    std::unique_ptr<platform::MemoryLaunchd> launchd;
    std::map<std::string, Handler> programs; // "<file name> <first argument>" -> behaviour
    std::vector<std::vector<std::string>> log;
    std::vector<std::string> names; // the program of each log entry, known when it ran
    double clock = 1000;
    std::function<std::string()> uuid;
    int uuids = 0;
    fs::path runningExecutable = "/proc/self/exe";
    std::function<void(const fs::path&)> beforeWrite; // throw to inject a failed write
};

} // namespace tarnvik::testing
