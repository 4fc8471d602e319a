/*
 * Runs one import as a chain of background jobs whose results come back as completions: the
 * constructor reads the file, and decode() then turns its bytes into definitions, at once for a
 * plain file or through unlock() for a protected one. The read and decode completions compare the
 * generation token they were started with to the current one, and discard() renews the generation
 * so that a late result stores nothing. busy_ spans the running chain, and changed() tells
 * listeners to read the state again.
 */
#include "app/settings/VPNImportController.h"

#include "app/authoring/VPNExchange.h"
#include "app/settings/TransferText.h"

#include <memory>
#include <utility>

namespace tarnvik {

using Decoded = std::pair<std::vector<VPNDefinition>, std::vector<std::string>>;

VPNImportController::VPNImportController(Executor& executor, const std::filesystem::path& url, QObject* parent)
    : QObject(parent), executor_(executor), fileName_(url.filename().string()) {
    busy_ = true;
    const Generation::Token stamp = generation_.token();
    executor_.run(this, [url] { return VPNExchange::read(url); }, [this, stamp](Outcome<std::string> read) {
        if (!read.ok()) {
            if (generation_.isCurrent(stamp)) error_ = TransferText::failure(read.error());
            if (generation_.isCurrent(stamp)) busy_ = false;
            emit changed();
            return;
        }
        if (!generation_.isCurrent(stamp)) return;
        input_ = read.value();
        encrypted_ = VPNExchange::isEncrypted(input_);
        emit changed();
        // decode() calls this even when its own result was dropped, so the token is tested again
        // before busy_ changes.
        auto finish = [this, stamp] {
            if (generation_.isCurrent(stamp)) busy_ = false;
            emit changed();
        };
        if (encrypted_) finish();
        else decode(finish);
    });
}

VPNImportController::~VPNImportController() {
    TransferText::wipe(password_);
    TransferText::wipe(input_);
}

void VPNImportController::setPassword(std::string password) {
    // Wiped first, because the move would replace the old text without passing it through wipe().
    TransferText::wipe(password_);
    password_ = std::move(password);
    emit changed();
}

void VPNImportController::setSelected(int index) {
    selected_ = index;
    emit changed();
}

void VPNImportController::decode(std::function<void()> then) {
    // The detached decode works on copies, overwritten when it is done.
    std::shared_ptr<std::string> bytes = TransferText::sealed(input_);
    std::shared_ptr<std::string> password = TransferText::sealed(password_);
    const Generation::Token stamp = generation_.token();
    executor_.run(
        this,
        [bytes, password] { return VPNExchange::decode(*bytes, *password); },
        [this, stamp, then = std::move(then)](Outcome<Decoded> outcome) {
            if (generation_.isCurrent(stamp)) {
                if (outcome.ok()) {
                    definitions_ = outcome.value().first;
                    notices_ = outcome.value().second;
                    error_.reset();
                    TransferText::wipe(password_);
                    TransferText::wipe(input_);
                    encrypted_ = false;
                } else {
                    error_ = TransferText::failure(outcome.error());
                    // input_ and encrypted_ stay as they are, so unlock() can try the same bytes
                    // again with another password.
                    TransferText::wipe(password_);
                }
                emit changed();
            }
            then();
        });
}

void VPNImportController::unlock() {
    if (busy_) return;
    busy_ = true;
    emit changed();
    decode([this] {
        busy_ = false;
        emit changed();
    });
}

void VPNImportController::discard() {
    // Pending completions hold the old token; without this, a decode that ends later would fill
    // the cleared definitions again.
    generation_.renew();
    TransferText::wipe(password_);
    TransferText::wipe(input_);
    definitions_.clear();
    notices_.clear();
    busy_ = false;
    emit changed();
}

} // namespace tarnvik
