/*
 * Exercises the VPN file format from both ends: encoding a definition to compact JSON or a
 * password-sealed container, decoding either of these or a mobileconfig profile, and reading and
 * writing files. exportable supplies the definition, and most checks alter encoded bytes or JSON
 * and compare the exact failure sentence. A Python script opens a sealed export on its own, which
 * pins the byte layout independently of the C++ decoder. Signing creates certificates and CMS
 * messages at run time, so signature trust is tested without stored keys.
 */
#include "AuthoringTesting.h"
#include "app/authoring/VPNExchange.h"
#include "platform/PlistCodec.h"
#include "routing/HelperError.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

using testing::failure;

// Carries no profile but does include routing, so encoding has to generate the profile itself. The
// DNS, split and probe values are set so that losing any of them shows up in a round trip.
VPNDefinition exportable() {
    VPNCreationDraft draft = testing::officeDraft();
    draft.domains = "corp.example";
    draft.dnsServers = "10.0.0.53";
    draft.subnet = "10.0.0.0/16";
    draft.splitEnabled = true;
    draft.setExclusionProbeURL("https://probe.example/ok");
    return VPNDefinition{draft, std::nullopt, true};
}

nlohmann::json parsed(const std::string& bytes) { return nlohmann::json::parse(bytes); }

TEST(ExchangePlain, LayoutTemplateAndImport) {
    const std::string bytes = VPNExchange::encode(exportable(), false, std::nullopt);
    // rfind with position 0 can match only at the start, which makes this a prefix test. It also
    // pins key order, as "definition" and "draft" must come first.
    EXPECT_EQ(bytes.rfind("{\"definition\":{\"draft\":{", 0), 0u) << bytes.substr(0, 40);
    // Slashes are written escaped as \/, which is valid JSON and part of the expected byte layout.
    EXPECT_NE(bytes.find("\"probeURL\":\"https:\\/\\/probe.example\\/ok\""), std::string::npos);
    // Holds for the entire document because the embedded profile is base64 text, so the spaces in
    // its XML do not appear.
    EXPECT_EQ(bytes.find(' '), std::string::npos);
    const std::string ending = ",\"format\":\"Tarnvik\",\"template\":false,\"version\":1}";
    EXPECT_EQ(bytes.substr(bytes.size() - ending.size()), ending);
    const nlohmann::json json = parsed(bytes);
    EXPECT_EQ(json["definition"]["includesRouting"], true);
    const VPNDefinition stored = json["definition"].get<VPNDefinition>();
    // The input had no profile, so one being present shows that encode generated and stored it.
    ASSERT_TRUE(stored.profile);
    EXPECT_EQ(*VPNDefinition::dictionary(*stored.profile).at("PayloadType").asString(), "Configuration");

    const auto [definitions, notices] = VPNExchange::decode(bytes, std::nullopt);
    ASSERT_EQ(definitions.size(), 1u);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(definitions[0].draft, exportable().draft);

    // In a template the four credential fields stay in the draft as empty strings; dropping the
    // keys would fail this check.
    const nlohmann::json plate = parsed(VPNExchange::encode(exportable(), true, std::nullopt));
    EXPECT_EQ(plate["template"], true);
    for (const char* key : {"group", "username", "sharedSecret", "password"})
        EXPECT_EQ(plate["definition"]["draft"][key], "") << key;
}

TEST(ExchangePlain, ImportFillsEmptyFieldsFromTheProfileAndRegeneratesTemplates) {
    nlohmann::json json = parsed(VPNExchange::encode(exportable(), false, std::nullopt));
    // A reference into json, so the edits below change the document that is dumped and decoded
    // later.
    nlohmann::json& draft = json["definition"]["draft"];
    draft["domains"] = "";
    draft["dnsServers"] = "";
    draft.erase("onDemandExclusions");
    // Differs from the group in the embedded profile, to show that a filled draft field wins and
    // only empty or absent ones are taken from the profile.
    draft["group"] = "kept";
    const VPNCreationDraft filled = VPNExchange::decode(json.dump(), std::nullopt).first.at(0).draft;
    EXPECT_EQ(filled.domains, "corp.example");
    EXPECT_EQ(filled.dnsServers, "10.0.0.53");
    EXPECT_EQ(filled.onDemandExclusions, (OnDemandExclusions{false, "https://probe.example/ok"}));
    EXPECT_EQ(filled.group, "kept");

    // The file now claims to be a template while its draft and profile still hold credentials.
    // Decoding must strip both, so the flag decides and not the content.
    json["template"] = true;
    const VPNDefinition plate = VPNExchange::decode(json.dump(), std::nullopt).first.at(0);
    EXPECT_EQ(plate.draft.group, "");
    EXPECT_EQ(plate.draft.sharedSecret, "");
    // The profile is XML text, so searching for the key elements shows they are gone, not merely
    // emptied.
    EXPECT_EQ(plate.profile->find("<key>SharedSecret</key>"), std::string::npos);
    EXPECT_EQ(plate.profile->find("<key>XAuthName</key>"), std::string::npos);

    json["version"] = 2;
    EXPECT_EQ(failure([&] { VPNExchange::decode(json.dump(), std::nullopt); }), "This VPN file version is not supported.");
    // Without a version the file is not recognised at all, which is a different answer from a
    // version that is known to be unsupported.
    EXPECT_EQ(failure([] { VPNExchange::decode("{\"format\":\"Tarnvik\"}", std::nullopt); }), "This is not a supported VPN file.");
}

// Separates two outcomes: an integer other than 1 is an unsupported version, while anything not
// written as a signed 64-bit integer means the file is not recognised. 1.0 falls in the second
// group although it equals 1.
TEST(ExchangePlain, TheVersionIsAnIntegerAsWritten) {
    const std::string written = VPNExchange::encode(exportable(), false, std::nullopt);
    const std::string one = "\"version\":1}";
    ASSERT_EQ(written.substr(written.size() - one.size()), one);
    const std::string notOurs = "This is not a supported VPN file.";
    // Versions are kept as source text because passing them through a number would lose the
    // spelling under test. The value 18446744073709551617 is 2^64 + 1, which would wrap to an
    // acceptable 1 if it were cut to 64 bits.
    struct Case {
        const char* version;
        std::string outcome;
    } cases[] = {
        {"1", ""},
        {"2", "This VPN file version is not supported."},
        {"-1", "This VPN file version is not supported."},
        {"1.5", notOurs},
        {"1.0", notOurs},
        {"1e300", notOurs},
        {"-1e300", notOurs},
        {"18446744073709551615", notOurs}, // beyond a signed 64-bit number
        {"18446744073709551617", notOurs}, // beyond any 64-bit number
        {"\"1\"", notOurs},
    };
    for (const Case& c : cases) {
        // Replaces the tail of the written text directly, leaving every other byte as encode
        // produced it. The assertion above guarantees that the tail is where this expects it.
        const std::string document = written.substr(0, written.size() - one.size()) + "\"version\":" + c.version + "}";
        EXPECT_EQ(failure([&] { VPNExchange::decode(document, std::nullopt); }), c.outcome) << c.version;
    }
}

TEST(ExchangeEncrypted, SealedExportsAndTheirFailures) {
    const std::string password = "correct horse";
    const std::string plain = VPNExchange::encode(exportable(), false, std::nullopt);
    const std::string first = VPNExchange::encode(exportable(), false, password);
    const std::string second = VPNExchange::encode(exportable(), false, password);
    EXPECT_EQ(first.substr(0, 14), std::string("TARNVIK-ENC-1\n"));
    EXPECT_TRUE(VPNExchange::isEncrypted(first));
    // The overhead is fixed: 14 bytes of header line, 16 of salt, 12 of nonce and 16 of tag make
    // 58, and the ciphertext is as long as the plain text.
    EXPECT_EQ(first.size(), plain.size() + 58);
    // Same content and password, yet different bytes after the header, because salt and nonce must
    // be new for each export. Reusing a nonce under one key would break AES-GCM.
    EXPECT_NE(first.substr(14), second.substr(14));
    EXPECT_EQ(VPNExchange::decode(first, password).first.at(0).draft, exportable().draft);

    const std::string wrong = "Wrong file password or damaged VPN file.";
    EXPECT_EQ(failure([&] { VPNExchange::decode(first, std::string("other")); }), wrong);
    // One byte of the salt, the nonce, the ciphertext and the tag.
    for (std::size_t offset : {std::size_t{14}, std::size_t{35}, first.size() / 2, first.size() - 1}) {
        std::string changed = first;
        // Flipping one bit guarantees that the byte differs, which writing a fixed value would
        // not.
        changed[offset] = static_cast<char>(changed[offset] ^ 0x01);
        EXPECT_EQ(failure([&] { VPNExchange::decode(changed, password); }), wrong) << offset;
    }
    // Bytes 12 and 13 are the "1" and the newline ending the header line. Damage there reads as
    // another version, while damage to byte 0 means the format is not recognised.
    for (std::size_t offset : {std::size_t{12}, std::size_t{13}}) {
        std::string changed = first;
        changed[offset] = 'x';
        EXPECT_EQ(failure([&] { VPNExchange::decode(changed, password); }), "This VPN file version is not supported.");
    }
    std::string unsigned_ = first;
    unsigned_[0] = 'X';
    EXPECT_EQ(failure([&] { VPNExchange::decode(unsigned_, password); }), "This is not a supported VPN file.");
    // 57 bytes is one less than an export with empty content would need, so a cut file must be
    // refused before its parts are sliced out.
    EXPECT_EQ(failure([&] { VPNExchange::decode(first.substr(0, 57), password); }), wrong);
}

TEST(ExchangeEncrypted, PasswordLimits) {
    // 74 bytes with a valid header, long enough that the password is what gets refused and not the
    // length.
    const std::string encrypted = VPNExchange::magic() + std::string(60, 'x');
    for (const std::optional<std::string>& refused : {std::optional<std::string>(), std::optional<std::string>(""),
                                                     std::optional<std::string>(std::string(4097, 'p'))})
        EXPECT_EQ(failure([&] { VPNExchange::decode(encrypted, refused); }), "Enter the password for this VPN file.");
    // An empty string is an error here, unlike std::nullopt, which asks for an unencrypted export.
    for (const std::string& refused : {std::string(), std::string(4097, 'p')})
        EXPECT_EQ(failure([&] { VPNExchange::encode(exportable(), false, refused); }),
                  "Enter a file password with at most 4096 UTF-8 bytes.");
    // The longest password is accepted on both sides (one derivation each).
    const std::string longest(4096, 'p');
    // The wrong-password sentence shows that 4,096 bytes passed the length check and decryption
    // was really tried.
    EXPECT_EQ(failure([&] { VPNExchange::decode(encrypted, longest); }), "Wrong file password or damaged VPN file.");
}

using ExchangeFiles = testing::TemporaryDirectory;

// Recomputes key and plain text with Python's hashlib and cryptography packages, so a matching
// mistake in encode and decode cannot hide. It fixes PBKDF2-HMAC-SHA256 with 600,000 rounds and a
// 32-byte key, and header plus salt (the first 30 bytes) as authenticated data. python3 with that
// package must be installed.
TEST_F(ExchangeFiles, IndependentDecryption) {
    const std::string password = "p\xc3\xa4ss/word";
    const fs::path file = dir_ / "office.tarnix";
    VPNExchange::write(VPNExchange::encode(exportable(), false, password), file);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file. In the raw string, \n reaches Python as an escape sequence.
    std::ofstream(dir_ / "open.py") << R"(
import hashlib, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = open(sys.argv[1], 'rb').read()
password = open(sys.argv[2], 'rb').read()
assert data[:14] == b'TARNVIK-ENC-1\n'
key = hashlib.pbkdf2_hmac('sha256', password, data[14:30], 600000, 32)
plain = AESGCM(key).decrypt(data[30:42], data[42:], data[:30])
document = json.loads(plain)
print(document['format'], document['version'], document['definition']['draft']['name'], len(plain) + 58 == len(data))
)";
    // Handing the password over in a file keeps its non-ASCII bytes and slash away from shell
    // quoting. No newline may be added, since it would become part of the key derivation.
    std::ofstream(dir_ / "password", std::ios::binary) << password;
    const std::string command =
        "python3 " + (dir_ / "open.py").string() + " " + file.string() + " " + (dir_ / "password").string() + " 2>&1";
    // Also collects error output, because the command redirects it. A Python failure then appears
    // in the comparison below.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    EXPECT_EQ(out, "Tarnvik 1 Office True\n");
}

TEST_F(ExchangeFiles, ReadBoundsAndFIFO) {
    const fs::path largest = dir_ / "largest";
    // Exactly maxSize bytes is still allowed, and the single byte appended below crosses the
    // limit. decode applies the same bound itself, for bytes that did not come through read.
    std::ofstream(largest, std::ios::binary) << std::string(VPNExchange::maxSize, ' ');
    EXPECT_EQ(VPNExchange::read(largest).size(), VPNExchange::maxSize);
    EXPECT_EQ(failure([] { VPNExchange::decode(std::string(VPNExchange::maxSize, ' '), std::nullopt); }),
              "This is not a supported VPN file.");
    std::ofstream(largest, std::ios::binary | std::ios::app) << ' ';
    EXPECT_EQ(failure([&] { VPNExchange::read(largest); }), "The VPN file is too large.");
    EXPECT_EQ(failure([] { VPNExchange::decode(std::string(VPNExchange::maxSize + 1, ' '), std::nullopt); }),
              "The VPN file is too large.");

    // A FIFO has no size and opening it would wait for a writer.
    const fs::path fifo = dir_ / "fifo.tarnix";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { VPNExchange::read(fifo); }), "The VPN file is too large.");
    // A read that waited on the pipe would hang without a writer; this also catches one that gives
    // up only after a long delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Only requires that some message is given.
    EXPECT_NE(failure([&] { VPNExchange::read(dir_ / "missing"); }), "");
    // A folder is no file of any size.
    fs::create_directory(dir_ / "Exports");
    // Read errors name just the last path component, while the write errors in the next test give
    // the full path.
    EXPECT_EQ(failure([&] { VPNExchange::read(dir_ / "Exports"); }),
              "The file \"Exports\" couldn't be read: Is a directory");
}

TEST_F(ExchangeFiles, WriteReplacesAndLeavesNoTemporaryFile) {
    const fs::path file = dir_ / "out.tarnix";
    // The old file exists with mode 0644, so the later 0600 check shows that permissions are not
    // inherited from the file being replaced.
    std::ofstream(file) << "old";
    ::chmod(file.c_str(), 0644);
    VPNExchange::write("new", file);
    EXPECT_EQ(VPNExchange::read(file), "new");
    struct stat st {};
    ::stat(file.c_str(), &st);
    // The mask drops the file type bits and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Counting directory entries finds a leftover temporary file whatever its name is.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    // Each says which file, and why.
    EXPECT_EQ(failure([&] { VPNExchange::write("x", dir_ / "missing" / "out.tarnix"); }),
              "The VPN export file \"" + (dir_ / "missing" / "out.tarnix").string() +
                  "\" could not be written: No such file or directory");
    // A rename onto a directory fails after the temporary file was made.
    fs::create_directory(dir_ / "taken");
    std::ofstream(dir_ / "taken" / "inside") << "x";
    EXPECT_EQ(failure([&] { VPNExchange::write("x", dir_ / "taken"); }),
              "The VPN export file \"" + (dir_ / "taken").string() + "\" could not be written: Is a directory");
    // The two entries are out.tarnix and taken. The iterator does not descend, so "inside" is not
    // counted, and neither failed write left anything behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// A CA, a signer it certifies, and CMS messages made from them.
class Signing {
public:
    // Order matters: the signer's certificate takes its issuer name from ca_ and is signed with
    // caKey_, so both must exist first. The CA gets no issuer and signs itself.
    Signing() {
        caKey_ = key();
        ca_ = certificate("Test CA", caKey_.get(), nullptr, caKey_.get(), true);
        signerKey_ = key();
        signer_ = certificate("Profile Signer", signerKey_.get(), ca_.get(), caKey_.get(), false);
    }

    // With false the store is empty, and the same signature must then be rejected. Adding a
    // certificate makes the store take its own reference, so ca_ stays owned by this object.
    VPNExchange::TrustStore trusting(bool withCA) const {
        VPNExchange::TrustStore store(X509_STORE_new(), X509_STORE_free);
        if (withCA) X509_STORE_add_cert(store.get(), ca_.get());
        return store;
    }

    // The content is embedded and the signer's certificate is included by default. The CA is not
    // passed along, so the chain can be completed only from the trust store. CMS_BINARY stops
    // OpenSSL from converting line endings.
    std::string sign(const std::string& content) const {
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            CMS_sign(signer_.get(), signerKey_.get(), nullptr, in.get(), CMS_BINARY), CMS_ContentInfo_free);
        return der(cms.get());
    }

    std::string envelope(const std::string& content) const {
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())), BIO_free);
        // The stack borrows the certificate without taking a reference. It must be released with
        // sk_X509_free, which frees just the stack; freeing its elements too would destroy signer_
        // early.
        STACK_OF(X509)* recipients = sk_X509_new_null();
        sk_X509_push(recipients, signer_.get());
        std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
            CMS_encrypt(recipients, in.get(), EVP_aes_256_cbc(), CMS_BINARY), CMS_ContentInfo_free);
        sk_X509_free(recipients);
        return der(cms.get());
    }

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

    static Key key() { return Key(EVP_RSA_gen(2048), EVP_PKEY_free); }

    static Certificate certificate(const char* name, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
        Certificate cert(X509_new(), X509_free);
        // Versions count from zero, so 2 means X.509 v3, the version that permits the extensions
        // added below.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
        // Valid from an hour ago until an hour from now, which tolerates small clock differences
        // and never goes stale because certificates are made on each run.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        // Points into the certificate and is not owned here, so adding the common name changes the
        // certificate directly.
        X509_NAME* subject = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
        X509_set_pubkey(cert.get(), subjectKey);
        if (ca) {
            X509V3_CTX context;
            X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
            // Chain verification accepts an issuer only if it is marked as a CA and its key usage
            // permits signing certificates.
            for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_key_usage, "keyCertSign"}}) {
                X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
                X509_add_ext(cert.get(), extension, -1);
                // X509_add_ext stores a copy, so the original still has to be freed.
                X509_EXTENSION_free(extension);
            }
        }
        // Must come last, because the signature covers every field and extension set above.
        X509_sign(cert.get(), issuerKey, EVP_sha256());
        return cert;
    }

    static std::string der(CMS_ContentInfo* cms) {
        // Starting from null makes OpenSSL allocate the buffer, which then has to be released with
        // OPENSSL_free after the bytes are copied.
        unsigned char* out = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &out);
        std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
        OPENSSL_free(out);
        return bytes;
    }

    // The deleters are function pointers without a usable default, so even the empty members must
    // name theirs; the constructor body then moves the real objects in.
    Key caKey_{nullptr, EVP_PKEY_free}, signerKey_{nullptr, EVP_PKEY_free};
    Certificate ca_{nullptr, X509_free}, signer_{nullptr, X509_free};
};

TEST(ExchangeSignedProfiles, TrustedUntrustedEnvelopedGarbage) {
    const Signing signing;
    const std::string profile = VPNExchange::encode(exportable(), false, std::nullopt);
    // Takes the generated mobileconfig out of a plain export, so the signed content is known to be
    // importable and any failure below comes from the CMS layer.
    const std::string mobileconfig = *parsed(profile)["definition"].get<VPNDefinition>().profile;
    const std::string signedBytes = signing.sign(mobileconfig);

    const auto [definitions, notices] = VPNExchange::decode(signedBytes, std::nullopt, signing.trusting(true));
    ASSERT_EQ(definitions.size(), 1u);
    EXPECT_EQ(definitions[0].draft.name, "Office");
    ASSERT_FALSE(notices.empty());
    // The signature notice comes first, ahead of whatever the import itself reports.
    EXPECT_EQ(notices[0], "The source signature was verified. Installation generates a VPN profile without the original signature.");

    EXPECT_EQ(failure([&] { VPNExchange::decode(signedBytes, std::nullopt, signing.trusting(false)); }),
              "The profile signature could not be verified.");
    EXPECT_EQ(failure([&] { VPNExchange::decode(signing.envelope(mobileconfig), std::nullopt, signing.trusting(true)); }),
              "Certificate-encrypted mobileconfig profiles are not supported. Import a decrypted profile instead.");
    EXPECT_EQ(failure([] { VPNExchange::decode("garbage that is no VPN file", std::nullopt); }),
              "This is not a supported VPN file.");
    // 0x30 opens a DER sequence and 0x85 announces a five-byte length, which the x characters turn
    // into a size far beyond the data. It resembles CMS at first and must still get the ordinary
    // sentence. The explicit 2 sets the prefix length.
    EXPECT_EQ(failure([] { VPNExchange::decode(std::string("\x30\x85", 2) + std::string(40, 'x'), std::nullopt); }),
              "This is not a supported VPN file.");

    // A plain profile goes straight to the import.
    EXPECT_EQ(VPNExchange::decode(mobileconfig, std::nullopt).first.at(0).draft.name, "Office");
}

} // namespace
} // namespace tarnvik
