#pragma once
// A temporary directory, and a small application bundle in it made the main bundle.

#include "platform/AppBundle.h"
#include "platform/AuthorizationAgent.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace tarnvik::test {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnvik-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// The sentence of the HelperError that call throws, or "no HelperError".
inline std::string helperError(const std::function<void()>& call) {
    try {
        call();
    } catch (const HelperError& e) {
        return e.what();
    }
    return "no HelperError";
}

// An authorization agent in the platform root that answers with the number in decisionFile
// (0 allow, 1 deny, 2 cancel).
inline void installAgent(const std::filesystem::path& root, const std::filesystem::path& decisionFile) {
    std::filesystem::path agent = platform::authorizationAgentProgram(root);
    std::filesystem::create_directories(agent.parent_path());
    std::filesystem::permissions(agent.parent_path(), std::filesystem::perms(0755));
    writeFile(agent, "#!/bin/sh\nexit $(cat " + decisionFile.string() + ")\n");
    std::filesystem::permissions(agent, std::filesystem::perms(0755));
}

// Tarnvik.app with the given information list and English table, made the main bundle for the
// lifetime of the object.
class TestBundle {
public:
    TestBundle(const PlistDict& info, const PlistDict& table) {
        writeFile(contents() / "Info.plist", plist::toXML(info));
        writeFile(contents() / "Resources" / "en.lproj" / "Localizable.strings", plist::toBinary(table));
        platform::AppBundle::setMainForTesting(location());
    }
    ~TestBundle() { platform::AppBundle::setMainForTesting(std::nullopt); }
    std::filesystem::path location() const { return dir_.path() / "Tarnvik.app"; }
    std::filesystem::path contents() const { return location() / "Contents"; }

private:
    TempDir dir_;
};

} // namespace tarnvik::test
