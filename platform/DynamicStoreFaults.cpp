/*
 * Wraps a store so that chosen operations fail on demand while the rest reach the inner store. The
 * wrapper and the sessions it opens share one Faults object, so a fault set later also affects
 * sessions already open, and mutations are counted across them. A session asks Faults::shouldFail
 * before forwarding a call and, on an injected failure, leaves the inner session alone and reports
 * the injected error as its last one.
 */
#include "platform/DynamicStoreFaults.h"

#include <mutex>
#include <set>

namespace tarnvik::platform {

// Held jointly by the store and its sessions, so a session can outlive the store. The mutex guards
// all other fields.
struct FaultInjectingDynamicStore::Faults {
    mutable std::mutex mutex;
    std::set<DynamicStoreOp> always;
    // Counts down with each mutation let through and stays at 0, where every further one fails.
    int mutationBudget = -1; // negative: unlimited
    // Counted when let through, before the inner store has given its own result.
    int mutations = 0;
    Rule rule;
    std::string description = "Failed!";
    std::string lastOpenError;

    // Decides one operation; a mutation that goes through is counted.
    bool shouldFail(DynamicStoreOp op, const std::string& key) {
        // The rule is copied and run without the lock, so that it may call back into this store,
        // for example mutations(), without deadlocking.
        Rule r;
        {
            std::lock_guard lock(mutex);
            if (always.count(op)) return true;
            r = rule;
        }
        // A failure by rule uses up no budget.
        if (r && r(op, key)) return true;
        bool mutation = op == DynamicStoreOp::Write || op == DynamicStoreOp::Remove;
        if (!mutation) return false;
        // Test and decrement happen under one lock, so two threads cannot both take the last unit.
        // With a budget of 2, two mutations pass and the third fails.
        std::lock_guard lock(mutex);
        if (mutationBudget == 0) return true;
        if (mutationBudget > 0) --mutationBudget;
        ++mutations;
        return false;
    }

    std::string failure() const {
        std::lock_guard lock(mutex);
        return description;
    }
};

namespace {

class FaultSession final : public DynamicStoreSession {
public:
    FaultSession(std::shared_ptr<DynamicStoreSession> inner, std::shared_ptr<FaultInjectingDynamicStore::Faults> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}

    std::optional<PlistValue> copyValue(const std::string& key) override {
        if (injected(DynamicStoreOp::Read, key)) return std::nullopt;
        return inner_->copyValue(key);
    }
    std::shared_ptr<const PlistValue> sharedValue(const std::string& key) override {
        if (injected(DynamicStoreOp::Read, key)) return nullptr;
        return inner_->sharedValue(key);
    }
    std::optional<std::vector<std::string>> copyKeyList(const std::string& pattern) override {
        if (injected(DynamicStoreOp::List, pattern)) return std::nullopt;
        return inner_->copyKeyList(pattern);
    }
    bool setValue(const std::string& key, const PlistValue& value) override {
        return !injected(DynamicStoreOp::Write, key) && inner_->setValue(key, value);
    }
    bool removeValue(const std::string& key) override {
        return !injected(DynamicStoreOp::Remove, key) && inner_->removeValue(key);
    }
    bool setMultiple(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove) override {
        // All keys are asked about before the inner store is touched, so an injected failure
        // writes nothing. Keys that passed earlier stay counted: with a budget of 1 and two keys,
        // the first uses it, the second fails, and mutations() has risen by 1.
        for (const auto& [key, value] : set)
            if (injected(DynamicStoreOp::Write, key)) return false;
        for (const auto& key : remove)
            if (injected(DynamicStoreOp::Remove, key)) return false;
        return inner_->setMultiple(set, remove);
    }
    bool setNotificationKeys(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) override {
        return !injected(DynamicStoreOp::Subscribe, {}) && inner_->setNotificationKeys(keys, patterns);
    }
    bool setDispatchQueue(std::shared_ptr<DispatchQueue> queue) override {
        // Detaching always works, so that a failing store can still be shut down.
        if (queue && injected(DynamicStoreOp::SetQueue, {})) return false;
        return inner_->setDispatchQueue(std::move(queue));
    }
    std::string lastErrorDescription() const override {
        std::lock_guard lock(mutex_);
        return injectedLast_ ? injectedError_ : inner_->lastErrorDescription();
    }
    int lastErrorStatus() const override {
        std::lock_guard lock(mutex_);
        return injectedLast_ ? kStoreStatusFailed : inner_->lastErrorStatus();
    }

private:
    // Remembers whether the latest checked call failed by injection, which tells the error getters
    // whom to ask; a call that passes switches them back to the inner session. The rule runs
    // before mutex_ is taken.
    bool injected(DynamicStoreOp op, const std::string& key) {
        bool failed = faults_->shouldFail(op, key);
        std::lock_guard lock(mutex_);
        injectedLast_ = failed;
        // Copied now, so a later setFailureDescription does not alter an error already reported.
        if (failed) injectedError_ = faults_->failure();
        return failed;
    }

    std::shared_ptr<DynamicStoreSession> inner_;
    std::shared_ptr<FaultInjectingDynamicStore::Faults> faults_;
    mutable std::mutex mutex_;
    bool injectedLast_ = false;
    std::string injectedError_;
};

} // namespace

FaultInjectingDynamicStore::FaultInjectingDynamicStore(std::shared_ptr<DynamicStore> inner)
    : inner_(std::move(inner)), faults_(std::make_shared<Faults>()) {}

void FaultInjectingDynamicStore::fail(DynamicStoreOp op) {
    std::lock_guard lock(faults_->mutex);
    faults_->always.insert(op);
}

void FaultInjectingDynamicStore::failMutationsAfter(int count) {
    std::lock_guard lock(faults_->mutex);
    // A negative budget means unlimited, so a negative count is raised to 0 and fails the very
    // next mutation.
    faults_->mutationBudget = count < 0 ? 0 : count;
}

void FaultInjectingDynamicStore::setRule(Rule rule) {
    std::lock_guard lock(faults_->mutex);
    faults_->rule = std::move(rule);
}

// Lifts all faults but keeps the mutation count, the failure description and the last open error.
void FaultInjectingDynamicStore::clear() {
    std::lock_guard lock(faults_->mutex);
    faults_->always.clear();
    faults_->mutationBudget = -1;
    faults_->rule = nullptr;
}

int FaultInjectingDynamicStore::mutations() const {
    std::lock_guard lock(faults_->mutex);
    return faults_->mutations;
}

void FaultInjectingDynamicStore::setFailureDescription(std::string description) {
    std::lock_guard lock(faults_->mutex);
    faults_->description = std::move(description);
}

std::shared_ptr<DynamicStoreSession> FaultInjectingDynamicStore::open(const std::string& name,
                                                                      DynamicStoreSession::Callback callback) {
    // A rule sees an empty key for Open; the session's name is not passed on.
    if (faults_->shouldFail(DynamicStoreOp::Open, {})) {
        std::lock_guard lock(faults_->mutex);
        faults_->lastOpenError = faults_->description;
        return nullptr;
    }
    auto inner = inner_->open(name, std::move(callback));
    if (!inner) {
        std::lock_guard lock(faults_->mutex);
        // Kept here so that lastErrorDescription answers alike for injected and real failures. A
        // later successful open does not clear it.
        faults_->lastOpenError = inner_->lastErrorDescription();
        return nullptr;
    }
    return std::make_shared<FaultSession>(std::move(inner), faults_);
}

std::string FaultInjectingDynamicStore::lastErrorDescription() const {
    std::lock_guard lock(faults_->mutex);
    return faults_->lastOpenError;
}

} // namespace tarnvik::platform
