/*
 * Turns bytes into padded base64 and back through OpenSSL's block functions, checking alphabet and
 * padding itself before it decodes.
 */
#include "app/authoring/Base64.h"

#include "platform/PlatformError.h"

#include <openssl/evp.h>

namespace tarnvik::Base64 {

std::string encode(std::string_view bytes) {
    // Each started group of 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a NUL: 4
    // bytes need 8 + 1, cut back to 8 below.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string decode(std::string_view text) {
    const auto invalid = [] { return PlatformError("The data couldn't be read because it isn't in the correct format."); };
    if (text.size() % 4 != 0) throw invalid();
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // An "=" before the last two places fails here, and so does white space, which EVP_DecodeBlock
    // would skip at the ends.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        const bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!valid) throw invalid();
    }
    std::string out(3 * (text.size() / 4), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0) throw invalid();
    // EVP_DecodeBlock counts padding as zero bytes: "TQ==" yields 3, and less 2 for padding leaves
    // the single byte "M".
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

} // namespace tarnvik::Base64
