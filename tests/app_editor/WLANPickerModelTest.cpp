// The picker model with a manual executor and a location double: reads, stale outcomes, the
// authorization states, filtering and what is chosen.

#include "app/client/L10n.h"
#include "app/editor/WLANPickerModel.h"
#include "routing/HelperError.h"

#include <gtest/gtest.h>

using namespace tarnvik;
namespace location = platform::location;

namespace {

const std::string kWithheld =
    "macOS requires Location Services permission to show saved WLAN names. Tarnvik does not request position updates.";
const std::string kRefused =
    "Allow Tarnvik in System Settings \u2192 Privacy & Security \u2192 Location Services, or enter a WLAN using Other\u2026.";

// Fixture that builds the model over closures into its own fields. `read` and `managerStatus` are
// looked up when the closures run, so a test can change them after make(), even while a read is
// queued. `reads` counts the reads that really ran, not those asked for.
class WLANPicker : public ::testing::Test {
protected:
    ManualExecutor executor;
    std::function<std::vector<std::string>()> read = [] { return std::vector<std::string>{"Office", "Home", "Caf\xC3\xA9"}; };
    int reads = 0;
    location::MemoryManager* manager = nullptr; // owned by the model once made
    int managerStatus = location::notDetermined;
    // The status the double takes on when permission is requested; without a value the request
    // stays unanswered.
    std::optional<int> onRequest;

    std::unique_ptr<WLANPickerModel> make() {
        return std::make_unique<WLANPickerModel>(
            executor,
            [this] {
                ++reads;
                return read();
            },
            [this] {
                auto made = std::make_unique<location::MemoryManager>(managerStatus, onRequest);
                // The plain pointer is taken before ownership passes to the model, so that tests
                // can still steer the double. It must not be used once the model has dropped its
                // manager.
                manager = made.get();
                return made;
            });
    }

    static std::vector<std::string> names(const std::vector<WLANName>& list) {
        std::vector<std::string> out;
        for (const auto& n : list) out.push_back(n.name);
        return out;
    }
};

} // namespace

TEST_F(WLANPicker, LoadOffersTheSavedNamesWithoutTheExcludedOnes) {
    auto model = make();
    // Exclusion compares exact names: "Home" is removed, while "office" does not remove "Office".
    model->load({"Home", "office"});
    EXPECT_TRUE(model->busy());
    EXPECT_TRUE(model->names().empty());
    // Had these names been taken over, the result would hold "Home" and lack "Office".
    model->load({"Office"}); // ignored while busy, the names too
    executor.runAll();
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(names(model->names()), (std::vector<std::string>{"Caf\xC3\xA9", "Office"}))
        << "a name differing from an excluded one only in case is offered";

    // A reload keeps the excluded names of the accepted load.
    managerStatus = location::authorizedWhenInUse;
    // Setting the status after the load still works, because the manager is made only when access
    // is requested. As permission is already granted, the request leads straight to a reload.
    model->requestAccess();
    executor.runAll();
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(names(model->names()), (std::vector<std::string>{"Caf\xC3\xA9", "Office"}));
}

TEST_F(WLANPicker, FailuresOfTheReadAreShownAndLeaveTheListEmpty) {
    // A default WLANReadError stands for withheld names, which is the failure that permission can
    // cure.
    read = []() -> std::vector<std::string> { throw WLANReadError(); };
    auto model = make();
    model->load({});
    executor.runAll();
    EXPECT_TRUE(model->needsPermission());
    EXPECT_EQ(model->error(), kWithheld);
    EXPECT_FALSE(model->busy());

    const HelperError unreadable("Saved WLANs could not be read. Use Other\u2026 to enter a name.");
    read = [&]() -> std::vector<std::string> { throw unreadable; };
    // A second model, so that the permission state of the first cannot show through.
    auto other = make();
    other->load({});
    executor.runAll();
    EXPECT_FALSE(other->needsPermission());
    EXPECT_EQ(other->error(), L10n::error(unreadable));
    EXPECT_TRUE(other->names().empty());
}

TEST_F(WLANPicker, DiscardDuringAReadDropsItsOutcome) {
    auto model = make();
    model->setManualName("Typed");
    model->load({});
    model->discard();
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(model->manualName().empty());
    // Swapped while the read is queued, so the queued read throws. It still runs, as the count of
    // 1 shows: discarding does not cancel the work but ignores its outcome, be it names or an
    // error.
    read = []() -> std::vector<std::string> { throw HelperError("late"); };
    executor.runAll();
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(model->names().empty());
    EXPECT_FALSE(model->error());
}

TEST_F(WLANPicker, AuthorizationStatesDecideBetweenAskingRefusingAndReloading) {
    // `reads` includes the first load, so 2 means that the request led to a reload and 1 that it
    // did not. `requests` is 0 where the status is already decided, because only an undecided one
    // is worth asking about.
    const struct {
        int status;
        std::optional<int> onRequest;
        int requests;
        bool denied;
        int reads;
    } cases[] = {
        {location::notDetermined, std::nullopt, 1, false, 1}, // only asks
        {location::notDetermined, location::authorizedWhenInUse, 1, false, 2},
        {location::notDetermined, location::denied, 1, true, 1},
        {location::restricted, std::nullopt, 0, true, 1},
        {location::denied, std::nullopt, 0, true, 1},
        {location::authorizedAlways, std::nullopt, 0, false, 2},
    };
    for (const auto& c : cases) {
        reads = 0;
        managerStatus = c.status;
        onRequest = c.onRequest;
        // Reads keep failing even after a grant, so a reload ends in an error again. That is why
        // the message is compared only in the refused cases.
        read = []() -> std::vector<std::string> { throw WLANReadError(); };
        auto model = make();
        model->load({});
        executor.runAll();
        model->requestAccess();
        executor.runAll();
        EXPECT_EQ(manager->requests(), c.requests) << c.status;
        EXPECT_EQ(model->permissionDenied(), c.denied) << c.status;
        EXPECT_EQ(reads, c.reads) << c.status;
        if (c.denied) {
            EXPECT_EQ(model->error(), kRefused) << c.status;
        }
    }
}

TEST_F(WLANPicker, ALaterGrantClearsTheRefusalAndReloadsAndDiscardStopsListening) {
    managerStatus = location::denied;
    auto model = make();
    model->load({});
    executor.runAll();
    model->requestAccess();
    executor.runAll();
    ASSERT_TRUE(model->permissionDenied());

    // Nobody calls requestAccess() again: the model listens to its manager and reloads by itself,
    // which takes the count from 1 to 2.
    manager->setStatus(location::authorizedWhenInUse); // changed in the settings while the sheet is open
    EXPECT_EQ(reads, 1) << "the change is acted on later, on the main thread";
    executor.runAll();
    EXPECT_FALSE(model->permissionDenied());
    EXPECT_EQ(reads, 2);

    location::MemoryManager* old = manager;
    model->discard();
    EXPECT_FALSE(model->hasLocationManager());
    (void)old; // destroyed with the discard; nothing of it is called again
    // Runs whatever might still be queued; an unchanged count shows that the discard left no
    // reload behind.
    executor.runAll();
    EXPECT_EQ(reads, 2);
}

TEST_F(WLANPicker, FilteringCanAddAndChosen) {
    auto model = make();
    model->load({});
    executor.runAll();
    EXPECT_EQ(names(model->filtered()), (std::vector<std::string>{"Caf\xC3\xA9", "Home", "Office"}));
    // The search stays set for the checks that follow, so "Office" is selected below while the
    // filter hides it.
    model->setSearch("cafe");
    EXPECT_EQ(names(model->filtered()), (std::vector<std::string>{"Caf\xC3\xA9"}));

    EXPECT_FALSE(model->canAdd());
    model->setSelected({"Gone"});
    EXPECT_FALSE(model->canAdd()) << "a selected id that matches no name does not count";
    model->setSelected({"Office", "Caf\xC3\xA9", "Gone"});
    EXPECT_TRUE(model->canAdd());
    EXPECT_EQ(model->chosen(), (std::vector<std::string>{"Caf\xC3\xA9", "Office"})) << "hidden by the search, still chosen";

    // From here the typed name alone counts, although "Office" and "Café" are still selected.
    model->setManual(true);
    // A name that is already in the list may be typed, 33 bytes are one too many, and outer spaces
    // are kept rather than trimmed.
    const struct {
        std::string name;
        bool canAdd;
    } typed[] = {{"", false}, {"Office", true}, {std::string(33, 'x'), false}, {" spaced ", true}};
    for (const auto& t : typed) {
        model->setManualName(t.name);
        EXPECT_EQ(model->canAdd(), t.canAdd) << t.name;
        // chosen() hands back the typed name even when it is empty or too long, so canAdd() has to
        // be asked before the result is used.
        EXPECT_EQ(model->chosen(), std::vector<std::string>{t.name});
    }
}
