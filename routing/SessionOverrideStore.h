#pragma once
// Temporary per-connection overrides of the split-routing default, kept in "sessions.plist" beside
// "sessions.lock" in the daemon's runtime directory. Every access is one read-modify-write under an
// exclusive lock on the lock file, shared by all queues and processes.

#include "routing/ConnectionSession.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

namespace tarnvik {

struct SessionOverride {
    std::string id;
    ConnectionSession session;
    bool enabled = false;
    bool acknowledged = false;
    std::optional<std::string> error;

    PlistValue toPlist() const;
    static SessionOverride fromPlist(const PlistValue& value);

    bool operator==(const SessionOverride&) const = default;
};

struct SessionOverrides {
    // Keyed by the VPN's binding.
    std::map<std::string, SessionOverride> records;

    // Keeps exactly the records whose binding is live in `active` with an equal session.
    void prune(const std::map<std::string, ConnectionSession>& active);
    // The record's `enabled` when its session equals `session`; otherwise `configured`.
    bool effective(const std::string& binding, const std::optional<ConnectionSession>& session, bool configured) const;

    PlistValue toPlist() const;
    static SessionOverrides fromPlist(const PlistValue& value);

    bool operator==(const SessionOverrides&) const = default;
};

class SessionOverrideStore {
public:
    static constexpr std::size_t kMaxFileBytes = 262144;
    static constexpr std::size_t kMaxRecords = 64;

    // privileged: the files must belong to root; otherwise to the effective user.
    explicit SessionOverrideStore(std::filesystem::path directory, bool privileged = true)
        : directory_(std::move(directory)), privileged_(privileged) {}

    // Whether a directory entry is one of the temporary files a save writes beside the store.
    static bool isTemporaryName(const std::string& name);

    const std::filesystem::path& directory() const { return directory_; }
    bool privileged() const { return privileged_; }

    // Runs body(set) under the lock and returns its result; writes the set back only when body
    // changed it. A failing body writes nothing. body must not use the store itself.
    template <class Body>
    auto update(Body&& body) const {
        using Result = std::invoke_result_t<Body&, SessionOverrides&>;
        if constexpr (std::is_void_v<Result>) {
            transact([&](SessionOverrides& set) { body(set); });
        } else {
            std::optional<Result> result;
            transact([&](SessionOverrides& set) { result.emplace(body(set)); });
            return std::move(*result);
        }
    }

    // The stored set; never writes.
    SessionOverrides read() const;

private:
    void transact(const std::function<void(SessionOverrides&)>& body) const;

    std::filesystem::path directory_;
    bool privileged_;
};

} // namespace tarnvik
