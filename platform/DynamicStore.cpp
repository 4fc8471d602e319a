/*
 * Implements the change detection, key matching and session logic that a storage backend plugs
 * into. A write goes from a session to its backend; publish() then hands the changed keys to the
 * registered sessions, and each keeps the ones it watches and queues at most one pending callback
 * for them. The Delivery block of a session is shared with its queued closures, so a closure can
 * still run after the session is gone. A generation counter in it marks closures queued before a
 * queue change as stale. Callbacks need watched keys or patterns and a dispatch queue, set in
 * either order.
 */
#include "platform/DynamicStore.h"

#include "platform/DynamicStoreBackend.h"

#include <algorithm>

namespace tarnvik::platform::store_detail {

// Types are compared first, so each accessor below is dereferenced only on a value of its own
// type. Containers recurse and stop at the first difference. A real holding NaN differs even from
// itself, so writing it again counts as a change.
bool sameValue(const PlistValue& a, const PlistValue& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case PlistValue::Type::String: return *a.asString() == *b.asString();
    case PlistValue::Type::Integer: return *a.asInteger() == *b.asInteger();
    case PlistValue::Type::Real: return *a.asReal() == *b.asReal();
    case PlistValue::Type::Boolean: return *a.asBoolean() == *b.asBoolean();
    case PlistValue::Type::Date: return *a.asDate() == *b.asDate();
    case PlistValue::Type::Data: return *a.asData() == *b.asData();
    case PlistValue::Type::UID: return *a.asUID() == *b.asUID();
    case PlistValue::Type::Array: {
        const auto& x = *a.asArray();
        const auto& y = *b.asArray();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), sameValue);
    }
    case PlistValue::Type::Dictionary: {
        const auto& x = *a.asDictionary();
        const auto& y = *b.asDictionary();
        return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                          [](const auto& p, const auto& q) { return p.first == q.first && sameValue(p.second, q.second); });
    }
    }
    return false;
}

std::vector<std::string> applyBatch(Contents& contents, const std::map<std::string, PlistValue>& set,
                                    const std::vector<std::string>& remove) {
    std::vector<std::string> changed;
    // A key in both `set` and `remove` is skipped here, so the set wins and the key is reported
    // once at most. A key listed twice in `remove` is also reported once, because the second erase
    // finds nothing.
    for (const auto& key : remove)
        if (!set.count(key) && contents.erase(key)) changed.push_back(key);
    for (const auto& [key, value] : set) {
        auto it = contents.find(key);
        if (it != contents.end() && sameValue(*it->second, value)) continue;
        // A new object replaces the old one instead of being modified in place, so values already
        // handed out by sharedValue() keep their content.
        contents[key] = std::make_shared<const PlistValue>(value);
        changed.push_back(key);
    }
    return changed;
}

// Walks both sorted maps in step, like a merge. With told {a, b, c} and now {b with a new value,
// c, d}, it erases a, replaces b, passes c and inserts d, returning a, b, d.
std::vector<std::string> catchUp(Contents& told, const Contents& now) {
    std::vector<std::string> changed;
    auto b = told.begin();
    auto a = now.begin();
    while (b != told.end() || a != now.end()) {
        if (a == now.end() || (b != told.end() && b->first < a->first)) {
            changed.push_back(b->first);
            b = told.erase(b);
        } else if (b == told.end() || a->first < b->first) {
            changed.push_back(a->first);
            // The new entry goes in just before `b`, which stays valid and still points at the
            // next old entry to compare.
            told.emplace_hint(b, a->first, a->second);
            ++a;
        } else {
            if (b->second != a->second) {
                if (!sameValue(*b->second, *a->second)) changed.push_back(a->first);
                // The pointer is taken over even when the values are equal, so the next pass
                // settles this key by comparing pointers alone.
                b->second = a->second;
            }
            ++a;
            ++b;
        }
    }
    return changed;
}

std::unique_ptr<KeyPattern> KeyPattern::compile(const std::string& pattern, std::string& error) {
    // regcomp reads a C string and would silently compile only the part before an embedded null
    // character.
    if (pattern.find('\0') != std::string::npos) {
        error = kInvalidArgument;
        return nullptr;
    }
    std::unique_ptr<KeyPattern> p(new KeyPattern());
    int rc = regcomp(&p->regex_, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char text[256];
        regerror(rc, &p->regex_, text, sizeof text);
        error = std::string("Invalid regular expression: ") + text;
        return nullptr;
    }
    // Set only once regcomp has succeeded, since the destructor must not free an expression that
    // was never compiled.
    p->compiled_ = true;
    p->source_ = pattern;
    // The literal text an anchored pattern's every match begins or ends with turns most keys down
    // without the regular expression. Alternation can make any text match, so it has none; an
    // escape or any other special character ends the literal part.
    constexpr std::string_view special = ".[]()*+?{}|\\^$";
    if (pattern.find('|') == std::string::npos) {
        if (pattern.size() > 1 && pattern[0] == '^') {
            std::size_t end = 1;
            while (end < pattern.size() && special.find(pattern[end]) == std::string_view::npos) ++end;
            // A character that may be absent is not part of it.
            if (end < pattern.size() && end > 1 && std::string_view("*?{").find(pattern[end]) != std::string_view::npos) --end;
            // "^State:/Network/Interface/[^/]+/Link$" gives "State:/Network/Interface/", stopping
            // at the bracket. "^ab*" gives just "a", because the b may occur zero times.
            p->prefix_ = pattern.substr(1, end - 1);
        }
        const std::size_t n = pattern.size();
        // A dollar sign after a backslash is taken as a literal character rather than an anchor,
        // so no suffix is derived.
        if (n > 1 && pattern[n - 1] == '$' && pattern[n - 2] != '\\') {
            std::size_t begin = n - 1;
            while (begin > 0 && special.find(pattern[begin - 1]) == std::string_view::npos) --begin;
            // An escaped character may stand for a class of them.
            if (begin > 0 && begin < n - 1 && pattern[begin - 1] == '\\') ++begin;
            // The scan runs backwards from the final dollar sign: "[^/]+/Link$" stops at the plus
            // sign and gives "/Link". For "\wabc$" it stops at the backslash, and the step above
            // drops the w, leaving "abc".
            p->suffix_ = pattern.substr(begin, n - 1 - begin);
        }
    }
    return p;
}

KeyPattern::~KeyPattern() {
    if (compiled_) regfree(&regex_);
}

bool KeyPattern::matches(const std::string& key) const {
    if (key.size() < prefix_.size() + suffix_.size() || key.compare(0, prefix_.size(), prefix_) != 0 ||
        key.compare(key.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
        return false;
    return regexec(&regex_, key.c_str(), 0, nullptr, 0) == 0;
}

// ---- Backend

void Backend::addSession(Session* session) {
    std::lock_guard lock(sessionsMutex_);
    sessions_.insert(session);
}

void Backend::removeSession(Session* session) {
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(session);
}

// The lock is held through all deliveries, so removeSession() cannot return while a session is
// still being used here. Callbacks are only queued, not called directly by deliver(). The memo is
// indexed by position in `changed`, so it must not outlive this call.
void Backend::publish(const std::vector<std::string>& changed) {
    if (changed.empty()) return;
    MatchMemo memo;
    std::lock_guard lock(sessionsMutex_);
    for (Session* s : sessions_) s->deliver(changed, memo);
}

// Success is remembered, while a failed start is tried again at the next call. The mutex keeps two
// sessions from starting the watch at the same time.
bool Backend::listen(std::string& error) {
    std::lock_guard lock(listenMutex_);
    if (listened_) return true;
    listened_ = startWatching(error);
    return listened_;
}

// ---- Session

Session::Session(std::shared_ptr<Backend> backend, std::string name, Callback callback)
    : backend_(std::move(backend)), name_(std::move(name)), delivery_(std::make_shared<Delivery>()) {
    delivery_->callback = std::move(callback);
    // Registration comes last because another thread may call deliver() on this session as soon as
    // the backend knows it.
    backend_->addSession(this);
}

// detach() runs before the backend's session lock is taken, so a running callback that publishes a
// change can finish while it is waited for. A delivery arriving between the two steps finds no
// queue and is dropped.
Session::~Session() {
    detach();
    backend_->removeSession(this);
}

// Returns false so that callers can fail and return in one expression. The status is chosen by
// comparing texts, so a backend must report exactly kNoKey or kInvalidArgument to get those
// numbers. It locks mutex_ and must not be called with that mutex held.
bool Session::fail(const std::string& error) const {
    std::lock_guard lock(mutex_);
    lastError_ = error;
    lastStatus_ = error == kNoKey ? kStoreStatusNoKey : error == kInvalidArgument ? kStoreStatusInvalidArgument
                                                                                  : kStoreStatusFailed;
    return false;
}

bool Session::validKey(const std::string& key) const {
    if (!key.empty() && key.find('\0') == std::string::npos) return true;
    return fail(kInvalidArgument);
}

std::optional<PlistValue> Session::copyValue(const std::string& key) {
    if (!validKey(key)) return std::nullopt;
    std::optional<PlistValue> value;
    std::string error;
    if (!backend_->read(
            [&](const Contents& contents) {
                // The copy is made inside the visit, while the backend's lock protects the
                // contents.
                auto it = contents.find(key);
                if (it != contents.end()) value = *it->second;
            },
            error)) {
        fail(error);
        return std::nullopt;
    }
    if (!value) fail(kNoKey);
    return value;
}

std::shared_ptr<const PlistValue> Session::sharedValue(const std::string& key) {
    if (!validKey(key)) return nullptr;
    std::shared_ptr<const PlistValue> value;
    std::string error;
    if (!backend_->readShared(key, value, error)) {
        fail(error);
        return nullptr;
    }
    // A successful read that leaves the pointer null means the key is absent, which is reported
    // differently from a failed read.
    if (!value) fail(kNoKey);
    return value;
}

std::optional<std::vector<std::string>> Session::copyKeyList(const std::string& pattern) {
    std::string error;
    auto compiled = KeyPattern::compile(pattern, error);
    if (!compiled) {
        fail(error);
        return std::nullopt;
    }
    std::vector<std::string> keys;
    if (!backend_->read(
            [&](const Contents& contents) {
                for (const auto& [key, value] : contents)
                    if (compiled->matches(key)) keys.push_back(key);
            },
            error)) {
        fail(error);
        return std::nullopt;
    }
    return keys;
}

bool Session::setValue(const std::string& key, const PlistValue& value) {
    if (!validKey(key)) return false;
    std::string error;
    return backend_->write(key, &value, error) || fail(error);
}

bool Session::removeValue(const std::string& key) {
    if (!validKey(key)) return false;
    std::string error;
    // A null value pointer asks the backend to remove the key.
    return backend_->write(key, nullptr, error) || fail(error);
}

bool Session::setMultiple(const std::map<std::string, PlistValue>& set, const std::vector<std::string>& remove) {
    // All keys are checked before the backend is called, so one invalid key leaves the store
    // untouched.
    for (const auto& [key, value] : set)
        if (!validKey(key)) return false;
    for (const auto& key : remove)
        if (!validKey(key)) return false;
    std::string error;
    return backend_->writeMany(set, remove, error) || fail(error);
}

bool Session::setNotificationKeys(const std::vector<std::string>& keys, const std::vector<std::string>& patterns) {
    // Patterns are compiled into a local list first: an invalid one returns with the old watch
    // list intact, and fail() can take mutex_ because it is not yet locked.
    std::vector<std::unique_ptr<KeyPattern>> compiled;
    for (const auto& p : patterns) {
        std::string error;
        auto c = KeyPattern::compile(p, error);
        if (!c) return fail(error);
        compiled.push_back(std::move(c));
    }
    std::lock_guard lock(mutex_);
    keys_ = std::set<std::string>(keys.begin(), keys.end());
    patterns_ = std::move(compiled);
    return true;
}

bool Session::setDispatchQueue(std::shared_ptr<DispatchQueue> queue) {
    if (!queue) {
        detach();
        return true;
    }
    std::string error;
    // Watching starts before the delivery state is touched, so on failure the previous queue stays
    // attached.
    if (!backend_->listen(error)) return fail(error);
    std::lock_guard lock(delivery_->mutex);
    delivery_->queue = std::move(queue);
    // Closures waiting on the previous queue now carry an old generation and return without
    // calling back. Their keys are dropped, and clearing `queued` makes the next change start a
    // new batch instead of joining a dead one.
    ++delivery_->generation;
    delivery_->queued.reset();
    return true;
}

void Session::detach() {
    std::unique_lock lock(delivery_->mutex);
    delivery_->queue = nullptr;
    ++delivery_->generation;
    delivery_->queued.reset();
    // Waiting on the thread that runs the callback would block the very call being waited for.
    if (delivery_->runner == std::this_thread::get_id()) return; // detaching from inside the callback
    delivery_->idle.wait(lock, [this] { return delivery_->running == 0; });
}

std::string Session::lastErrorDescription() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

int Session::lastErrorStatus() const {
    std::lock_guard lock(mutex_);
    return lastStatus_;
}

void Session::deliver(const std::vector<std::string>& changed, MatchMemo& memo) {
    std::vector<std::string> watched;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < changed.size(); ++i) {
            const std::string& key = changed[i];
            bool wanted = keys_.count(key) != 0 || std::any_of(patterns_.begin(), patterns_.end(), [&](const auto& p) {
                auto& row = memo[p->source()];
                if (row.empty()) row.assign(changed.size(), -1);
                // The memo is keyed by pattern text, so another session with the same pattern
                // reuses the result instead of running the expression again.
                if (row[i] < 0) row[i] = p->matches(key) ? 1 : 0;
                return row[i] == 1;
            });
            if (wanted) watched.push_back(key);
        }
    }
    if (watched.empty()) return;
    std::lock_guard lock(delivery_->mutex);
    if (!delivery_->queue || !delivery_->callback) return;
    // One undelivered callback at most: a burst of changes costs the subscriber one call, not one per
    // change, and the call is never held back to wait for more.
    if (auto& batch = delivery_->queued) {
        for (auto& key : watched)
            if (std::find(batch->keys.begin(), batch->keys.end(), key) == batch->keys.end())
                batch->keys.push_back(std::move(key));
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->keys = std::move(watched);
    delivery_->queued = batch;
    // The closure holds the delivery state, not the session, so it may outlive the session.
    delivery_->queue->async([d = delivery_, generation = delivery_->generation, batch] {
        std::vector<std::string> keys;
        {
            std::lock_guard lock(d->mutex);
            // After this, later changes start a new batch instead of joining one already being
            // consumed. The comparison leaves alone a newer batch queued after a queue change.
            if (d->queued == batch) d->queued.reset();
            keys = std::move(batch->keys);
            if (!d->queue || d->generation != generation) return;
            // Counted under the same lock as the generation check, so detach() either makes this
            // closure return early or sees it as running and waits.
            ++d->running;
            d->runner = std::this_thread::get_id();
        }
        // A destructor does the bookkeeping so that the count also drops when the callback throws;
        // otherwise detach() could wait forever.
        struct Done {
            Delivery& d;
            ~Done() {
                {
                    std::lock_guard lock(d.mutex);
                    if (--d.running == 0) d.runner = {};
                }
                d.idle.notify_all();
            }
        } done{*d};
        // Called without the delivery lock, so the callback may use the session, including
        // changing or clearing its queue.
        d->callback(keys);
    });
}

// ---- BackendStore

std::shared_ptr<DynamicStoreSession> BackendStore::open(const std::string& name, DynamicStoreSession::Callback callback) {
    std::string error;
    // A refusal is recorded on the store, since there is no session yet to hold the error.
    if (!backend_->canOpen(error)) {
        std::lock_guard lock(mutex_);
        lastError_ = error;
        return nullptr;
    }
    return std::make_shared<Session>(backend_, name, std::move(callback));
}

std::string BackendStore::lastErrorDescription() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

} // namespace tarnvik::platform::store_detail
