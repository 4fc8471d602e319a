/*
 * Looks up one generic password by its persistent reference, and reads or replaces the plist file
 * that holds a user's items. A query first passes referenceOf, then the items come from the file
 * or from memory, and find and answer settle the result, so both keychains make the same checks in
 * the same order. The file is read afresh for each query with a usable reference, so a replaced
 * file counts from the next query on. Writing goes through a temporary file and a rename, so a
 * reader meets the old contents or the new.
 */
#include "platform/Keychain.h"

#include "platform/AuthorizationAgent.h"
#include "platform/PlatformError.h"
#include "platform/PlatformRoot.h"
#include "platform/PlistCodec.h"
#include "platform/PlistFile.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tarnvik::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& file) {
    throw PlatformError("Keychain file " + file.filename().string() + ": " + what);
}

// Closes the descriptor on every way out, the exceptions of fail included. A copy would close the
// same number twice; setting fd to -1 takes the descriptor out of its hands, as write does before
// its own close.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

const PlistData* dataOf(const PlistDict& item, const char* key) {
    const PlistValue* value = item.count(key) ? &item.at(key) : nullptr;
    return value ? value->asData() : nullptr;
}

const std::string* textOf(const PlistDict& item, const char* key) {
    const PlistValue* value = item.count(key) ? &item.at(key) : nullptr;
    return value ? value->asString() : nullptr;
}

std::optional<KeychainItem> find(const std::vector<KeychainItem>& items, const PlistData& reference) {
    for (const KeychainItem& item : items)
        if (item.reference == reference) return item;
    return std::nullopt;
}

// The steps of a read that the file and memory keychains share once the items are known.
KeychainResult answer(const std::optional<KeychainItem>& item, const KeychainQuery& query, std::uint32_t user,
                      const std::function<std::optional<AuthorizationDecision>(const AuthorizationAgentRequest&)>& ask) {
    // A missing item is reported before consent is asked, so the user gets no prompt for a
    // reference that leads nowhere.
    if (!item) return {errSecItemNotFound, std::nullopt};
    if (query.context) {
        if (query.context->interactionNotAllowed) return {errSecInteractionNotAllowed, std::nullopt};
        const std::optional<AuthorizationDecision> decision =
            ask(AuthorizationAgentRequest{keychainReadRight, query.context->localizedReason, user});
        // No decision means that no agent could be asked, which gives the same status as a context
        // that forbids interaction.
        if (!decision) return {errSecInteractionNotAllowed, std::nullopt};
        if (*decision == AuthorizationDecision::Cancel) return {errSecUserCanceled, std::nullopt};
        if (*decision == AuthorizationDecision::Deny) return {errSecAuthFailed, std::nullopt};
    }
    // Data is handed out only for a return-data entry that is a boolean true. Otherwise the answer
    // is success with no value, which still tells the caller that the item exists and that any
    // consent needed was given.
    const PlistValue* returnData = query.attributes.count(kSecReturnData) ? &query.attributes.at(kSecReturnData) : nullptr;
    if (!returnData || !returnData->asBoolean() || !*returnData->asBoolean()) return {errSecSuccess, std::nullopt};
    return {errSecSuccess, PlistValue(item->data)};
}

// The query's item class and reference, when it asks for one generic password by reference.
std::optional<PlistData> referenceOf(const KeychainQuery& query) {
    // A missing or mistyped class or reference gives nullopt, which both keychains turn into
    // errSecItemNotFound. Other attributes, the match limit among them, are not looked at.
    auto cls = query.attributes.find(kSecClass);
    auto ref = query.attributes.find(kSecValuePersistentRef);
    if (cls == query.attributes.end() || !cls->second.asString() || *cls->second.asString() != kSecClassGenericPassword)
        return std::nullopt;
    if (ref == query.attributes.end() || !ref->second.asData()) return std::nullopt;
    return *ref->second.asData();
}

class FileKeychain : public Keychain {
public:
    FileKeychain(fs::path file, std::uint32_t user, std::function<std::shared_ptr<AuthorizationAgent>()> agent)
        : file_(std::move(file)), user_(user), agent_(std::move(agent)) {}

    KeychainResult copyMatching(const KeychainQuery& query) override {
        const std::optional<PlistData> reference = referenceOf(query);
        if (!reference) return {errSecItemNotFound, std::nullopt};
        std::vector<KeychainItem> items;
        try {
            items = KeychainFile::read(file_, user_);
        } catch (const PlatformError&) {
            // A file with the wrong owner, size or layout ends here. A missing file does not: it
            // yields no items and so errSecItemNotFound.
            return {errSecDecode, std::nullopt};
        }
        return answer(find(items, *reference), query, user_,
                      [&](const AuthorizationAgentRequest& request) -> std::optional<AuthorizationDecision> {
                          // The agent is fetched only when a query carries a context that allows a
                          // prompt, so reads without a context work with no agent.
                          std::shared_ptr<AuthorizationAgent> agent = agent_ ? agent_() : nullptr;
                          if (!agent) return std::nullopt;
                          return agent->decide(request);
                      });
    }

private:
    fs::path file_;
    std::uint32_t user_;
    std::function<std::shared_ptr<AuthorizationAgent>()> agent_;
};

} // namespace

KeychainResult MemoryKeychain::copyMatching(const KeychainQuery& query) {
    queries.push_back(query);
    const std::optional<PlistData> reference = referenceOf(query);
    if (!reference) return {errSecItemNotFound, std::nullopt};
    KeychainResult result = answer(find(items, *reference), query, 501,
                                   [&](const AuthorizationAgentRequest& request) -> std::optional<AuthorizationDecision> {
                                       if (!decide) return std::nullopt;
                                       return decide(request);
                                   });
    // Replaces the value of a success only, even if the query asked for no data; an error keeps
    // its empty value.
    if (result.status == errSecSuccess && resultOverride) result.value = resultOverride;
    return result;
}

std::shared_ptr<Keychain> makeFileKeychain(fs::path file, std::uint32_t user,
                                           std::function<std::shared_ptr<AuthorizationAgent>()> agent) {
    return std::make_shared<FileKeychain>(std::move(file), user, std::move(agent));
}

Keychain& keychain() {
    // Built at the first call and kept for the life of the process, with the real user id of that
    // moment. C++ lets just one thread run the initializer while others wait.
    static const std::shared_ptr<Keychain> instance = [] {
        const auto uid = static_cast<std::uint32_t>(::getuid());
        return makeFileKeychain(KeychainFile::path(root(), userName(uid)), uid, [] { return processAuthorizationAgent(); });
    }();
    return *instance;
}

fs::path KeychainFile::path(const fs::path& root, const std::string& user) {
    return root / "var/db/platform/keychain" / (user + ".plist");
}

std::vector<KeychainItem> KeychainFile::read(const fs::path& file, std::uint32_t owner) {
    // O_NONBLOCK: a FIFO in place of the file must not stall the reader.
    Descriptor in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) {
        if (errno == ENOENT) return {};
        fail(std::strerror(errno), file);
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) fail("not a regular file", file);
    if (st.st_uid != owner) fail("owned by another user", file);
    // Refuses a large file before reading it; the loop checks again because the file may grow
    // meanwhile.
    if (static_cast<std::size_t>(st.st_size) > keychainFileLimit) fail("too large", file);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(std::strerror(errno), file);
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > keychainFileLimit) fail("too large", file);
    }
    const PlistValue root = plist::parse(bytes, file.string());
    const PlistValue* list = root.find("Items");
    if (!list || !list->asArray()) fail("damaged", file);
    std::vector<KeychainItem> items;
    for (const PlistValue& entry : *list->asArray()) {
        const PlistDict* item = entry.asDictionary();
        if (!item) fail("damaged", file);
        const PlistData* reference = dataOf(*item, "PersistentReference");
        const PlistData* data = dataOf(*item, "Data");
        const std::string* service = textOf(*item, "Service");
        const std::string* account = textOf(*item, "Account");
        // One incomplete entry refuses the whole file, so a list read here and written back loses
        // no item.
        if (!reference || !data || !service || !account) fail("damaged", file);
        items.push_back({*reference, *service, *account, *data});
    }
    return items;
}

void KeychainFile::write(const fs::path& file, std::uint32_t owner, std::uint32_t group,
                         const std::vector<KeychainItem>& items) {
    PlistArray list;
    for (const KeychainItem& item : items)
        list.emplace_back(PlistDict{{"PersistentReference", item.reference},
                                    {"Service", item.service},
                                    {"Account", item.account},
                                    {"Data", item.data}});
    const std::string bytes = plist::toBinary(PlistDict{{"Items", std::move(list)}});
    if (bytes.size() > keychainFileLimit) fail("too large", file);
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) fail("no random bytes", file);
    char suffix[17];
    // Each byte takes two hex digits and a NUL that the next one overwrites: the last byte fills
    // positions 14 and 15 and ends at 16, hence 17 characters.
    for (std::size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    // In the same directory, since rename cannot cross file systems. O_EXCL makes open fail rather
    // than take over an existing file of that name.
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + "." + suffix);
    Descriptor out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) fail(std::strerror(errno), temporary);
    bool written = ::fchown(out.fd, owner, group) == 0 && ::fchmod(out.fd, 0600) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<std::size_t>(n);
    }
    written = written && ::fsync(out.fd) == 0;
    // The member is cleared first so that the destructor does not close the number again. A
    // failing close counts as a failed write, because some file systems report write errors only
    // there; it stands left of written so that it runs even after an earlier failure.
    const int fd = out.fd;
    out.fd = -1;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail("could not be written", file);
    }
}

} // namespace tarnvik::platform
