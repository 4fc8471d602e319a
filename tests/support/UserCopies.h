#pragma once
// What a test runs as an ordinary user (programs, a bundle, a library, scripts), copied out of the
// build tree into a folder of its own that every user can enter: the checkout may lie in a folder
// no other user can enter, as root's home is. The folder goes with the object.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarnvik::testing {

class UserCopies {
public:
    UserCopies() {
        char name[] = "/tmp/tarnvik-user-XXXXXX";
        if (!::mkdtemp(name)) throw std::runtime_error("no folder for the user's copies");
        dir_ = name;
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    }
    ~UserCopies() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    UserCopies(const UserCopies&) = delete;
    UserCopies& operator=(const UserCopies&) = delete;

    // The copy of `from` (a file, or a folder with all it holds), named `as` or as the original;
    // a name copied before is not copied again. Modes are kept, so a program stays runnable.
    std::string copy(const std::filesystem::path& from, const std::string& as = {}) const {
        namespace fs = std::filesystem;
        const fs::path to = dir_ / (as.empty() ? from.filename().string() : as);
        if (fs::exists(fs::symlink_status(to))) return to.string();
        fs::create_directories(to.parent_path());
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return to.string();
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

} // namespace tarnvik::testing
