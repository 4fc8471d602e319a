#pragma once
// A dynamic store that fails chosen operations of the store it wraps, for testing failure paths.

#include "platform/DynamicStore.h"

#include <functional>
#include <memory>
#include <string>

namespace tarnvik::platform {

enum class DynamicStoreOp { Open, Read, List, Write, Remove, Subscribe, SetQueue };

class FaultInjectingDynamicStore final : public DynamicStore {
public:
    // Whether an operation (with its key, empty for Open, Subscribe and SetQueue) should fail.
    using Rule = std::function<bool(DynamicStoreOp op, const std::string& key)>;

    explicit FaultInjectingDynamicStore(std::shared_ptr<DynamicStore> inner);

    // Every later `op` fails, in sessions opened before and after.
    void fail(DynamicStoreOp op);
    // The next `count` writes and removes, taken together, succeed; every later one fails (a crash of
    // the writer at that point, as far as the store can tell).
    void failMutationsAfter(int count);
    // Fails what the rule selects, in addition to the settings above.
    void setRule(Rule rule);
    // Forgets every fault.
    void clear();
    // Writes and removes that went through to the wrapped store.
    int mutations() const;
    // The error description a failed operation reports.
    void setFailureDescription(std::string description);

    std::shared_ptr<DynamicStoreSession> open(const std::string& name,
                                              DynamicStoreSession::Callback callback = {}) override;
    std::string lastErrorDescription() const override;

    struct Faults;

private:
    std::shared_ptr<DynamicStore> inner_;
    std::shared_ptr<Faults> faults_;
};

} // namespace tarnvik::platform
