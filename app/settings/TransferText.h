#pragma once
// Shared by the import and export: the user's sentence for a failed step, and typed passwords that
// are overwritten before they are dropped.

#include "app/client/L10n.h"
#include "app/support/Executor.h"

#include <openssl/crypto.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarnvik::TransferText {

// The sentence for the exception a step threw.
inline std::string failure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return L10n::error(e);
    } catch (...) {
        return L10n::error(std::runtime_error("Unknown error"));
    }
}

inline void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// A copy of a secret for detached work, overwritten when the last holder lets go.
inline std::shared_ptr<std::string> sealed(std::string text) {
    return std::shared_ptr<std::string>(new std::string(std::move(text)), [](std::string* held) {
        wipe(*held);
        delete held;
    });
}

} // namespace tarnvik::TransferText
