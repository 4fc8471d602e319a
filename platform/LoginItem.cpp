/*
 * Keeps a login item as a desktop-entry file in an autostart directory. registerItem() builds the
 * text with desktopValue() and desktopExec() and renames it into place; status() goes the opposite
 * way through readEntry(), desktopEntry() and parseDesktopExec(), then checks that the program
 * exists. The file is the registration itself, with no copy in memory, so edits by other programs
 * show at the next status(). registerItem() asks status() before it writes, to carry over an entry
 * that was switched off.
 */
#include "platform/LoginItem.h"

#include "platform/PlatformError.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>

namespace tarnvik::platform {
namespace {

namespace fs = std::filesystem;

// An entry of exactly this size is still read; one byte more makes readEntry() return empty
// content, which status() reports as notFound.
constexpr std::size_t maxEntryBytes = 64 * 1024;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw PlatformError(what + " \"" + path.string() + "\": " + std::strerror(error));
}

// The entry's bytes; nullopt when there is none. An entry that cannot be read counts as present
// without content.
std::optional<std::string> readEntry(const fs::path& entry) {
    int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::string();
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The error test comes first so that a negative count is not cast to a huge size. Content
        // is dropped rather than cut short, so half an entry is not parsed.
        if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > maxEntryBytes) {
            bytes.clear();
            break;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The keys of the "[Desktop Entry]" group, values with the format's escapes resolved.
std::map<std::string, std::string> desktopEntry(const std::string& bytes) {
    std::map<std::string, std::string> keys;
    std::istringstream in(bytes);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inGroup || equals == std::string::npos) continue;
        std::string value;
        // Trimmed before the escapes are resolved, so a space written as \s at the start of a
        // value survives.
        const std::string raw = trim(line.substr(equals + 1));
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\' || i + 1 == raw.size()) {
                value += raw[i];
                continue;
            }
            switch (raw[++i]) {
            case 's': value += ' '; break;
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            default: value += raw[i]; break;
            }
        }
        // emplace keeps the first of duplicate keys.
        keys.emplace(trim(line.substr(0, equals)), value);
    }
    return keys;
}

bool programExists(const std::string& program) {
    if (program.empty()) return false;
    // A name with a slash must merely exist, and a relative one is taken from the working
    // directory. A bare name needs an executable match in PATH.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), F_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string randomSuffix() {
    std::random_device device;
    std::ostringstream out;
    out << std::hex << device() << device();
    return out.str();
}

// A value of the desktop-entry format, with the format's own escapes.
std::string desktopValue(std::string_view text) {
    std::string value;
    for (char c : text) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default:
            // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and be
            // refused as a control character.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                throw PlatformError("A login item's entry cannot hold control characters.");
            value += c;
        }
    }
    return value;
}

} // namespace

fs::path userConfigDirectory() {
    // A relative or empty variable is passed over and the next source is tried.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') return config;
    if (const char* home = std::getenv("HOME"); home && *home == '/') return fs::path(home) / ".config";
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir) / ".config";
    throw PlatformError("The user's configuration directory is unknown.");
}

// Returns text ready for the file, with both layers of escaping applied; passing it through
// desktopValue() as well would escape it twice. A quote in a word is written as two backslashes
// and the quote: desktopEntry() leaves one backslash, and parseDesktopExec() removes that. A
// backslash becomes four, then two, then one. A percent sign is doubled, and an empty word stays
// as a pair of quotes.
std::string desktopExec(const std::vector<std::string>& command) {
    std::string exec;
    for (const std::string& word : command) {
        for (unsigned char c : word) {
            if (c < 0x20 || c == 0x7f) throw PlatformError("A login item's command cannot hold control characters.");
        }
        if (!exec.empty()) exec += ' ';
        // Quoted for the Exec line, then escaped once more as any value of the file format.
        exec += '"';
        for (char c : word) {
            if (c == '"' || c == '`' || c == '$') exec += "\\\\";
            if (c == '\\') exec += "\\\\\\";
            if (c == '%') exec += '%';
            exec += c;
        }
        exec += '"';
    }
    return exec;
}

// Expects a value whose file escapes desktopEntry() has already resolved. Quoted and bare parts
// that touch form one word: a"b c" gives the single word "ab c". Outside quotes a backslash is an
// ordinary character.
std::vector<std::string> parseDesktopExec(const std::string& exec) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '%' && i + 1 < exec.size()) {
            // "%%" is a percent sign; any other field code stands for files the desktop fills in.
            if (exec[++i] == '%') word += '%';
            // Also set for a dropped field code, so a %U standing alone yields an empty word.
            inWord = true;
        } else if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // An unclosed quote makes the whole line unusable, which status() reports as notFound.
    if (quoted) return {};
    if (inWord) words.push_back(word);
    return words;
}

AutostartLoginItem::AutostartLoginItem(std::string identity, fs::path program, std::vector<std::string> arguments,
                                       fs::path directory)
    : identity_(std::move(identity)), program_(std::move(program)), arguments_(std::move(arguments)),
      directory_(std::move(directory)), entry_(directory_ / (identity_ + ".desktop")) {}

LoginItemStatus AutostartLoginItem::status() const {
    const std::optional<std::string> bytes = readEntry(entry_);
    if (!bytes) return LoginItemStatus::notRegistered;
    const auto keys = desktopEntry(*bytes);
    const auto exec = keys.find("Exec");
    const std::vector<std::string> command =
        exec == keys.end() ? std::vector<std::string>() : parseDesktopExec(exec->second);
    // Tested before the switch, so an entry that is switched off and whose program is gone counts
    // as notFound, not requiresApproval.
    if (command.empty() || !programExists(command.front())) return LoginItemStatus::notFound;
    const auto enabled = keys.find("X-GNOME-Autostart-enabled");
    if (enabled != keys.end() && enabled->second == "false") return LoginItemStatus::requiresApproval;
    return LoginItemStatus::enabled;
}

void AutostartLoginItem::registerItem() {
    struct stat st {};
    if (!program_.is_absolute() || ::stat(program_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw PlatformError("The login item's program \"" + program_.string() + "\" does not exist.");
    }
    std::vector<std::string> command{program_.string()};
    command.insert(command.end(), arguments_.begin(), arguments_.end());
    // Read before the file is replaced, since the old entry is where the user's choice is kept.
    // Registering again therefore leaves a switched-off item off.
    bool switchedOff = status() == LoginItemStatus::requiresApproval;

    const std::string& name = presentation_.name.empty() ? identity_ : presentation_.name;
    std::string text = "[Desktop Entry]\nType=Application\nName=" + desktopValue(name) + "\n";
    if (!presentation_.comment.empty()) text += "Comment=" + desktopValue(presentation_.comment) + "\n";
    if (!presentation_.icon.empty()) text += "Icon=" + desktopValue(presentation_.icon.string()) + "\n";
    text += "Exec=" + desktopExec(command) + "\nX-GNOME-Autostart-enabled=" + (switchedOff ? "false" : "true") + "\n";
    std::error_code ec;
    if (!fs::is_directory(directory_)) {
        fs::create_directories(directory_, ec);
        if (ec) fail("Could not create", directory_, ec.value());
    }
    // In the same directory as the entry, so the rename stays within one file system and replaces
    // the entry in one step. Without the .desktop ending it is not taken for an entry itself.
    const fs::path temporary = directory_ / ("." + identity_ + "-" + randomSuffix());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail("Could not write", entry_, errno);
    int error = 0;
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO stands in; going on would risk an
            // endless loop.
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // close() can report a write that failed late. An earlier error is kept, and the rename
    // happens only without one, so a failed registration leaves the old entry as it was.
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), entry_.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        fail("Could not write", entry_, error);
    }
}

void AutostartLoginItem::unregisterItem() {
    if (::unlink(entry_.c_str()) != 0) {
        if (errno == ENOENT) throw PlatformError("The login item \"" + identity_ + "\" is not registered.");
        fail("Could not remove", entry_, errno);
    }
}

std::shared_ptr<LoginItemService> mainAppService(const std::string& identity, std::vector<std::string> arguments,
                                                 LoginItemPresentation presentation) {
    std::error_code ec;
    // If the link cannot be read, self stays empty and nothing is reported here; registerItem()
    // later refuses it because it is not an absolute path.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    auto item = std::make_shared<AutostartLoginItem>(identity, self, std::move(arguments));
    item->setPresentation(std::move(presentation));
    return item;
}

LoginItemStatus MemoryLoginItem::status() const {
    ++statusReads;
    return current;
}

void MemoryLoginItem::registerItem() {
    ++registers;
    // The attempt is counted before this, and a failure leaves current unchanged.
    if (!registerFailure.empty()) throw PlatformError(registerFailure);
    current = afterRegister;
}

void MemoryLoginItem::unregisterItem() {
    ++unregisters;
    if (!unregisterFailure.empty()) throw PlatformError(unregisterFailure);
    current = afterUnregister;
}

} // namespace tarnvik::platform
