#pragma once
// The file operations behind the routing journal, behind one interface so that tests can inject
// failures (a crash at any save) around the real file system.

#include <memory>
#include <string>

namespace tarnvik {

class JournalFileSystem {
public:
    virtual ~JournalFileSystem() = default;

    // Whether anything exists at the path (a symbolic link counts; it is not followed).
    virtual bool exists(const std::string& path) = 0;
    // The whole file, after the ownership check of privileged state on the very file read.
    virtual std::string readTrusted(const std::string& path) = 0;
    // The ownership check of privileged state on the item itself.
    virtual void requireTrusted(const std::string& path) = 0;
    // Replaces the file atomically by one of mode 0600 holding `bytes`.
    virtual void replace(const std::string& path, const std::string& bytes) = 0;
    virtual void remove(const std::string& path) = 0;

    // The machine's file system.
    static std::shared_ptr<JournalFileSystem> real();

    // Whether a directory entry is one of the temporary files replace() writes ("<journal>.tmp.<process>.<n>").
    static bool isTemporaryName(const std::string& name);
};

} // namespace tarnvik
