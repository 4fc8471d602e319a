#pragma once
// The descriptors a program was started with, as `ls -l /proc/self/fd/` in it lists them.

#include <set>
#include <sstream>
#include <string>

namespace tarnvik::testing {

// The shell command that lists them into `file`.
inline std::string listDescriptorsInto(const std::string& file) { return "ls -l /proc/self/fd/ > " + file; }

// The descriptor numbers of that listing, without the directory that ls itself opened to list them.
inline std::set<int> listedDescriptors(const std::string& listing) {
    std::set<int> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.compare(target.size() - 3, 3, "/fd") == 0)
            continue;
        const auto space = line.rfind(' ', arrow - 1);
        out.insert(std::stoi(line.substr(space + 1, arrow - space - 1)));
    }
    return out;
}

inline const std::set<int> kStandardDescriptors{0, 1, 2};

} // namespace tarnvik::testing
