#pragma once
// How the application was started: the launch event (as the system's open-application event with
// its property data) and whether that start shows the main window. On Linux the login item starts
// "Tarnvik --login-item"; other arguments are files to open.

#include <QStringList>

#include <cstdint>
#include <optional>

namespace tarnvik {

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

struct LaunchEvent {
    std::uint32_t eventClass = fourCharCode("aevt");
    std::uint32_t eventID = fourCharCode("oapp");
    // The enumeration of the 'prdt' parameter, when the event has one.
    std::optional<std::uint32_t> propertyData;
};

namespace ApplicationLaunch {
inline constexpr const char* loginItemArgument = "--login-item";

// Only an open-application event whose property data is 'lgit' (a login-item start) hides it.
bool showsMainWindow(const std::optional<LaunchEvent>& event);

struct Arguments {
    LaunchEvent event;
    QStringList files; // absolute paths
};
// The program's arguments (without the program itself).
Arguments parse(const QStringList& arguments);
} // namespace ApplicationLaunch

} // namespace tarnvik
