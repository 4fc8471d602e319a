#include "routing/JournalFileSystem.h"

#include "platform/AtomicFile.h"
#include "platform/PlatformError.h"
#include "routing/Preferences.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik {

namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
    throw PlatformError("Cannot " + std::string(what) + " \"" + path + "\": " + std::strerror(error));
}

class RealJournalFileSystem final : public JournalFileSystem {
public:
    bool exists(const std::string& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) return true;
        if (errno != ENOENT) fail("examine", path, errno);
        return false;
    }

    std::string readTrusted(const std::string& path) override { return readFileChecked(path, true); }

    void requireTrusted(const std::string& path) override { requireRootOwned(path); }

    void replace(const std::string& path, const std::string& bytes) override {
        // No fsync: the journal must outlive a crash of the process, not of the machine, since the
        // dynamic store it mirrors does not survive a reboot either (nor need its replacement).
        // Created 0600 and exclusive from the start: no moment where the state is readable by
        // others, and nothing planted at the temporary name is followed or reused.
        static std::atomic<unsigned> counter{0};
        const std::string temporary =
            path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) fail("create", temporary, errno);
        auto abandon = [&](const char* what, int error) {
            ::close(fd);
            ::unlink(temporary.c_str());
            fail(what, temporary, error);
        };
        if (::fchmod(fd, 0600) != 0) abandon("protect", errno);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                abandon("write", errno);
            }
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            fail("write", temporary, error);
        }
        if (platform::replaceRuntimeFile(temporary.c_str(), path.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            fail("replace", path, error);
        }
    }

    void remove(const std::string& path) override {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail("delete", path, errno);
    }
};

} // namespace

std::shared_ptr<JournalFileSystem> JournalFileSystem::real() {
    static const auto instance = std::make_shared<RealJournalFileSystem>();
    return instance;
}

bool JournalFileSystem::isTemporaryName(const std::string& name) {
    static const std::regex pattern("^.+\\.tmp\\.[0-9]+\\.[0-9]+$");
    return std::regex_match(name, pattern);
}

} // namespace tarnvik
