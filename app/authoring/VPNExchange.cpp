/*
 * Writes VPN definitions to portable files and reads them back, plain or sealed with a password.
 * encode prepares the profile, serialises the document to JSON and, given a password, derives a
 * key from a fresh salt and encrypts with AES-256-GCM. decode reverses this and also accepts bare
 * property lists and signed profiles. A sealed file holds magic, salt, nonce, ciphertext and tag
 * in that order, and magic and salt are authenticated together with the content. read and write
 * only move bytes from and to disk and know nothing of the format.
 */
#include "app/authoring/VPNExchange.h"

#include "app/client/L10n.h"
#include "app/client/RandomUUID.h"
#include "platform/PlatformError.h"
#include "routing/HelperError.h"

#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarnvik {

namespace {

constexpr const char* tooLarge = "The VPN file is too large.";
constexpr const char* passwordLimits = "Enter a file password with at most 4096 UTF-8 bytes.";
constexpr const char* needPassword = "Enter the password for this VPN file.";
constexpr const char* wrongPassword = "Wrong file password or damaged VPN file.";
constexpr const char* versionUnsupported = "This VPN file version is not supported.";
constexpr const char* notSupported = "This is not a supported VPN file.";
constexpr const char* enveloped =
    "Certificate-encrypted mobileconfig profiles are not supported. Import a decrypted profile instead.";
constexpr const char* unverified = "The profile signature could not be verified.";
constexpr const char* notWritten = "The VPN export file \"%@\" could not be written: %@";
constexpr const char* signature = "TARNVIK-ENC-";
// The 14 is the length of magic(): 12 characters of signature plus "1\n". A longer signature or a
// two-digit version must change it too, or salt and ciphertext are cut at the wrong place.
constexpr std::size_t headerLength = 14 + VPNExchange::saltLength;
// The size of a sealed file with an empty plaintext. encode also adds it to the JSON length to get
// the exact sealed size in advance.
constexpr std::size_t shortest = headerLength + VPNExchange::nonceLength + VPNExchange::tagLength;

using Definitions = std::pair<std::vector<VPNDefinition>, std::vector<std::string>>;

// Plaintext JSON is overwritten before its memory is released.
struct WipedOnExit {
    std::string& text;
    ~WipedOnExit() { OPENSSL_cleanse(text.data(), text.size()); }
};

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Compact, sorted keys, every "/" escaped: the layout peers read byte for byte. A "/" occurs in
// JSON text only inside strings, where "\/" is its escaped form.
std::string documentJSON(const VPNPortableDocument& document) {
    // nlohmann::json keeps object keys in a std::map, which is where the sorted order comes from;
    // ordered_json would change the bytes. The loop then turns a/b into a\/b.
    const std::string compact = nlohmann::json(document).dump();
    std::string out;
    out.reserve(compact.size() + compact.size() / 8);
    for (char c : compact) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::string seal(std::string_view plaintext, const VPNExchange::SymmetricKey& key, std::string_view header) {
    // The nonce is drawn anew for each call, because GCM loses its protection when a key and nonce
    // pair repeats.
    unsigned char nonce[VPNExchange::nonceLength];
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw HelperError("Secure random data could not be generated.");
    CipherContext cipher;
    std::string out(header);
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
    const std::size_t start = out.size();
    // GCM ciphertext is as long as its plaintext, so 100 bytes of plaintext need 100 plus
    // tagLength here. The string must not be resized again once body points into it.
    out.resize(start + plaintext.size() + VPNExchange::tagLength);
    int length = 0;
    auto* body = reinterpret_cast<unsigned char*>(out.data() + start);
    // The nonce length must be set before key and nonce are given. The update with a null output
    // feeds the header in as authenticated but unencrypted data, which has to come before the
    // plaintext, and the tag can be fetched only after the final call.
    const bool sealed =
        cipher.ctx && EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, VPNExchange::nonceLength, nullptr) == 1 &&
        EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, nullptr, &length, bytesOf(header), static_cast<int>(header.size())) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, body, &length, bytesOf(plaintext), static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(cipher.ctx, body + length, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, VPNExchange::tagLength, body + plaintext.size()) == 1;
    if (!sealed) throw PlatformError("The file could not be encrypted.");
    return out;
}

// The plaintext, or nullopt for a wrong key or changed bytes.
std::optional<std::string> open(std::string_view box, const VPNExchange::SymmetricKey& key, std::string_view header) {
    // Keeps the length subtraction below from wrapping around on a short box.
    if (box.size() < VPNExchange::nonceLength + VPNExchange::tagLength) return std::nullopt;
    const std::string_view nonce = box.substr(0, VPNExchange::nonceLength);
    const std::string_view ciphertext =
        box.substr(VPNExchange::nonceLength, box.size() - VPNExchange::nonceLength - VPNExchange::tagLength);
    std::string tag(box.substr(box.size() - VPNExchange::tagLength));
    CipherContext cipher;
    std::string plaintext(ciphertext.size(), '\0');
    int length = 0;
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    // EVP_DecryptUpdate writes plaintext before anything is verified; only EVP_DecryptFinal_ex
    // compares the tag. The output is therefore returned only when the whole chain succeeds, and
    // wiped otherwise.
    const bool opened =
        cipher.ctx && EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, VPNExchange::nonceLength, nullptr) == 1 &&
        EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes.data(), bytesOf(nonce)) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, nullptr, &length, bytesOf(header), static_cast<int>(header.size())) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, out, &length, bytesOf(ciphertext), static_cast<int>(ciphertext.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, VPNExchange::tagLength, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(cipher.ctx, out + length, &length) == 1;
    if (!opened) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return std::nullopt;
    }
    return plaintext;
}

std::optional<VPNPortableDocument> portableDocument(std::string_view bytes) {
    try {
        // Malformed JSON and JSON without the required fields both give nullopt, so decodeContent
        // goes on to the next format. An integer version other than 1 still parses, which lets
        // decodeDocument report it as unsupported.
        return nlohmann::json::parse(bytes).get<VPNPortableDocument>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Definitions decodeDocument(VPNPortableDocument document) {
    if (document.format != "Tarnvik" || document.version != 1) throw HelperError(versionUnsupported);
    VPNDefinition& definition = document.definition;
    VPNCreationDraft& draft = definition.draft;
    if (definition.profile) {
        const VPNCreationDraft read = VPNDefinition::readProfile(*definition.profile).first.front().draft;
        // The document's own values win; the profile only fills fields left empty or unset.
        if (draft.domains.empty()) draft.domains = read.domains;
        if (draft.dnsServers.empty()) draft.dnsServers = read.dnsServers;
        if (!draft.onDemandExclusions) draft.onDemandExclusions = read.onDemandExclusions;
        if (!draft.disconnectOnSleep) draft.disconnectOnSleep = read.disconnectOnSleep;
    }
    // Runs for ordinary documents too, although only templates use the result, so an exception
    // from prepared ends either import. It has to come before the template branch clears the
    // draft.
    const PreparedVPNProfile prepared = definition.prepared({}, std::nullopt, true);
    if (document.isTemplate) {
        draft.group.clear();
        draft.username.clear();
        draft.clearSecrets();
        definition.profile = prepared.data;
    }
    return {{std::move(definition)}, {}};
}

// Steps shared by plain files and the plaintext of sealed ones.
Definitions decodeContent(std::string_view data, const VPNExchange::TrustStore& trust) {
    if (std::optional<VPNPortableDocument> document = portableDocument(data)) return decodeDocument(std::move(*document));
    bool propertyList = false;
    try {
        // Serves purely as a format test. readProfile is called outside the try so that its errors
        // reach the caller instead of being taken for a sign of another format.
        VPNDefinition::dictionary(data);
        propertyList = true;
    } catch (const std::exception&) {
    }
    if (propertyList) return VPNDefinition::readProfile(data);

    const std::string_view head = data.substr(0, 32);
    if (head.size() < 4 || static_cast<unsigned char>(head[0]) != 0x30) throw HelperError(notSupported);
    // A length byte below 0x80 leaves a two-byte header. From 0x80 up, its low seven bits count
    // further length bytes: 0x82 gives count 2 and header 4, while 0x80 gives count 0 and is
    // refused.
    const auto lengthByte = static_cast<unsigned char>(head[1]);
    std::size_t header = 2;
    if (lengthByte >= 0x80) {
        const std::size_t count = lengthByte & 0x7F;
        if (count < 1 || count > 4) throw HelperError(notSupported);
        header = count + 2;
    }
    static const unsigned char signedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    // The header is at most 6 bytes, so the 11 compared bytes end by offset 17, well inside the
    // 32-byte head; the size test covers shorter input.
    if (head.size() >= header + sizeof signedData && std::memcmp(head.data() + header, signedData, sizeof signedData) == 0) {
        const std::string content = VPNExchange::signedProfile(data, trust);
        Definitions read = VPNDefinition::readProfile(content);
        read.second.insert(read.second.begin(),
                           L10n::text("The source signature was verified. Installation generates a VPN profile "
                                      "without the original signature."));
        return read;
    }
    throw HelperError(enveloped);
}

[[noreturn]] void fileError(const std::filesystem::path& file, int error) {
    throw PlatformError("The file \"" + file.filename().string() + "\" couldn't be read: " + std::strerror(error));
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

void to_json(nlohmann::json& json, const VPNPortableDocument& value) {
    json = nlohmann::json{{"format", value.format},
                          {"version", value.version},
                          {"template", value.isTemplate},
                          {"definition", value.definition}};
}

void from_json(const nlohmann::json& json, VPNPortableDocument& value) {
    value.format = json.at("format").get<std::string>();
    // An integer as written: a fraction or an exponent is no version, nor a number beyond 64 bits.
    const nlohmann::json& version = json.at("version");
    // Without the range test, 9223372036854775808, which the parser holds as unsigned, would turn
    // negative in the conversion to std::int64_t.
    if (!version.is_number_integer() ||
        (version.is_number_unsigned() &&
         version.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        throw std::invalid_argument("The version is not an integer.");
    value.version = version.get<std::int64_t>();
    value.isTemplate = json.at("template").get<bool>();
    value.definition = json.at("definition").get<VPNDefinition>();
}

namespace VPNExchange {

SymmetricKey::~SymmetricKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

const std::string& magic() {
    static const std::string value = std::string(signature) + "1\n";
    return value;
}

TrustStore systemTrustStore() {
    TrustStore store(X509_STORE_new(), X509_STORE_free);
    if (store) X509_STORE_set_default_paths(store.get());
    return store;
}

// substr clamps to the available length, so data shorter than the magic simply compares unequal.
// The version digit is part of the comparison.
bool isEncrypted(std::string_view bytes) { return bytes.substr(0, magic().size()) == magic(); }

SymmetricKey derive(std::string_view password, std::string_view salt) {
    std::string copy(password);
    unsigned char buffer[32];
    const int status = PKCS5_PBKDF2_HMAC(copy.data(), static_cast<int>(copy.size()), bytesOf(salt),
                                         static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof buffer, buffer);
    // The password copy and the raw buffer are both overwritten before the status is acted on, so
    // a failed derivation leaves neither behind.
    OPENSSL_cleanse(copy.data(), copy.size());
    SymmetricKey key;
    if (status == 1) std::memcpy(key.bytes.data(), buffer, sizeof buffer);
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (status != 1) throw HelperError("The file encryption key could not be derived.");
    return key;
}

std::string encode(const VPNDefinition& definition, bool asTemplate, const std::optional<std::string>& password) {
    // Prepared from the caller's definition, before the template branch clears the group, user
    // name and secrets in the stored copy.
    const PreparedVPNProfile prepared = definition.prepared({}, std::nullopt, asTemplate);
    VPNDefinition stored = definition;
    stored.profile = prepared.data;
    stored.includesRouting = true;
    if (asTemplate) {
        stored.draft.group.clear();
        stored.draft.username.clear();
        stored.draft.clearSecrets();
    }
    std::string json = documentJSON(VPNPortableDocument{"Tarnvik", 1, asTemplate, stored});
    if (json.size() > maxSize) throw HelperError(tooLarge);
    if (!password) return json;
    // Placed after the plain return, where json itself is the result and must not be overwritten.
    // From here on it is wiped on each exit, including the throws below, and only after seal has
    // read it.
    const WipedOnExit wipe{json};
    if (json.size() + shortest > maxSize) throw HelperError(tooLarge);
    if (password->empty() || password->size() > maxPasswordLength) throw HelperError(passwordLimits);
    unsigned char salt[saltLength];
    if (RAND_bytes(salt, sizeof salt) != 1) throw HelperError("Secure random data could not be generated.");
    const std::string header = magic() + std::string(reinterpret_cast<const char*>(salt), sizeof salt);
    const SymmetricKey key = derive(*password, std::string_view(header).substr(magic().size()));
    return seal(json, key, header);
}

std::pair<std::vector<VPNDefinition>, std::vector<std::string>>
decode(std::string_view data, const std::optional<std::string>& password, const TrustStore& trust) {
    if (data.size() > maxSize) throw HelperError(tooLarge);
    if (isEncrypted(data)) {
        if (!password || password->empty() || password->size() > maxPasswordLength) throw HelperError(needPassword);
        if (data.size() < shortest) throw HelperError(wrongPassword);
        const std::string_view header = data.substr(0, headerLength);
        std::optional<std::string> plaintext;
        // GCM cannot tell a wrong password from damaged bytes, so both end in the same message, as
        // does an exception on the way. decodeContent stays outside the try so that errors about
        // the content keep their own text.
        try {
            const SymmetricKey key = derive(*password, header.substr(magic().size()));
            plaintext = open(data.substr(headerLength), key, header);
        } catch (const std::exception&) {
        }
        if (!plaintext) throw HelperError(wrongPassword);
        const WipedOnExit wipe{*plaintext};
        return decodeContent(*plaintext, trust);
    }
    // Catches a file with the signature but another version, such as "TARNVIK-ENC-2\n", which
    // would otherwise run through format detection and be reported as unknown.
    if (data.substr(0, std::strlen(signature)) == signature) throw HelperError(versionUnsupported);
    return decodeContent(data, trust);
}

std::string signedProfile(std::string_view bytes, const TrustStore& trust) {
    const TrustStore store = trust ? trust : systemTrustStore();
    const unsigned char* cursor = bytesOf(bytes);
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(bytes.size())), CMS_ContentInfo_free);
    if (!store || !cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) throw HelperError(unverified);
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (!signers || sk_CMS_SignerInfo_num(signers) < 1) throw HelperError(unverified);
    // A basic X.509 policy: the chain to a trusted CA, no key-usage purpose.
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    // No extra certificates and no detached content are supplied, so the signer certificates and
    // the content must both be inside the message. CMS_BINARY prevents text-mode conversion of the
    // bytes.
    if (!out || CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1)
        throw HelperError(unverified);
    // BIO_get_mem_data hands out a pointer into out's memory, so the bytes are copied into a
    // string before the BIO is freed.
    char* content = nullptr;
    const long length = BIO_get_mem_data(out.get(), &content);
    if (length <= 0 || !content) throw HelperError(notSupported);
    return std::string(content, static_cast<std::size_t>(length));
}

std::string read(const std::filesystem::path& file) {
    // O_NONBLOCK: a FIFO would otherwise wait for a writer here; anything but a regular file has
    // no size we can trust and is refused as too large.
    Descriptor in{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) fileError(file, errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) fileError(file, errno);
    if (S_ISDIR(st.st_mode)) fileError(file, EISDIR);
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSize)
        throw HelperError(tooLarge);
    std::string bytes;
    std::string buffer(65536, '\0');
    while (bytes.size() <= maxSize) {
        // The file may grow after fstat, so the loop reads up to one byte past maxSize; that
        // single byte is enough to prove it too large.
        const std::size_t wanted = std::min(buffer.size(), maxSize + 1 - bytes.size());
        const ssize_t n = ::read(in.fd, buffer.data(), wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fileError(file, errno);
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (bytes.size() > maxSize) throw HelperError(tooLarge);
    return bytes;
}

void write(std::string_view bytes, const std::filesystem::path& destination) {
    // The temporary file sits beside the destination, hence normally on the same file system, as
    // rename requires. Others then see either the old file or the complete new one.
    const std::filesystem::path temporary = destination.parent_path() / (".Tarnvik-export-" + randomUUID());
    // Which file, and why: the user has to pick another place or mend this one.
    auto notWrittenTo = [&destination](int error) {
        return PlatformError(L10n::format(notWritten, {destination.string(), std::strerror(error)}));
    };
    // O_EXCL refuses a name that already exists. The 0600 mode survives the rename, so the
    // finished export is open to its owner only.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw notWrittenTo(errno);
    // Declared only after open has succeeded, so a name collision does not delete a file that was
    // already there. After a successful rename the path is gone and unlink has no effect.
    struct Cleanup {
        const std::filesystem::path& path;
        ~Cleanup() { ::unlink(path.c_str()); }
    } cleanup{temporary};
    auto failed = [&](int error) {
        return PlatformError("The file \"" + destination.filename().string() + "\" couldn't be saved: " + std::strerror(error));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            throw failed(error);
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushing before the rename lets a write error surface while the old destination is still
    // untouched.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw failed(error);
    }
    if (::close(fd) != 0) throw failed(errno);
    if (::rename(temporary.c_str(), destination.c_str()) != 0) throw notWrittenTo(errno);
}

} // namespace VPNExchange

} // namespace tarnvik
