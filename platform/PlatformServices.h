#pragma once
// The system services (platformd): what an ordinary user's request changes in root-owned places.
//
// One root process per platform root, <root>/usr/libexec/platformd, reached over XPC as the
// service "platform.services" with one method: a request dictionary {"op": ..., ...} answered by
// {"ok": Boolean, ...what the op answers}. A client requires a root peer and the code-directory
// hash of the installed platformd.

#include "platform/PropertyList.h"
#include "platform/Xpc.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnvik::platform::services {

inline constexpr const char* kServiceName = "platform.services";
inline constexpr const char* kSelector = "perform:withReply:";

// The installed program and its pid file.
std::filesystem::path program();
std::filesystem::path pidFile();

xpc::Interface interface();

// Sends a request without waiting; `done` (may be empty) gets the answer, or nullopt when platformd
// could not be reached. Every call shares one connection per process.
void send(const PlistDict& request, std::function<void(std::optional<bool> ok)> done = {});

// Sends and waits at most `seconds`: the answer, or nullopt when platformd is not reachable.
std::optional<bool> request(const PlistDict& request, double seconds = 10);

// The same for an op that answers with values: the whole reply, or nullopt when platformd is not
// reachable (a reply without a Boolean "ok" counts as {"ok": false}).
std::optional<PlistDict> ask(const PlistDict& request, double seconds = 10);

} // namespace tarnvik::platform::services
