// The default Dock policy: switching keeps the windows' stacking and, when active, the key window.
#include "app/shell/AppSettings.h"
#include "platform/AppBundle.h"
#include "support/TemporaryDirectory.h"

#include <QCoreApplication>
#include <QImage>
#include <QWidget>
#include <gtest/gtest.h>

namespace tarnvik {
namespace {

namespace fs = std::filesystem;

// Two visible windows and a minimised one on a dock that hides windows whenever the policy
// changes. Windows found visible after a switch were therefore put back by the policy code.
class DockPolicy : public testing::TemporaryDirectory {
protected:
    void SetUp() override {
        TemporaryDirectory::SetUp();
        dock.hidesWindowsOnPolicyChange = true;
        dock.add(&front, {true, false, 0, true, true});
        dock.add(&back, {true, false, 0, true, true});
        dock.add(&minimised, {false, true, 0, true, true});
        dock.key = &front;
    }
    void TearDown() override {
        platform::AppBundle::setMainForTesting(std::nullopt);
        TemporaryDirectory::TearDown();
    }
    // The windows that are visible, front to back.
    QList<QWidget*> visible() const {
        QList<QWidget*> shown;
        for (QWidget* w : dock.windows()) {
            if (dock.presentation(w).visible) shown.append(w);
        }
        return shown;
    }

    MemoryDock dock;
    QWidget front, back, minimised;
};

TEST_F(DockPolicy, SwitchingBackAndForthWhileActiveRestoresStackingKeyWindowAndIcon) {
    fs::path bundle = dir_ / "Tarnvik.app";
    fs::create_directories(bundle / "Contents" / "Resources");
    // The format is named when saving because QImage would otherwise choose it by the suffix, here
    // .icns.
    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::blue);
    ASSERT_TRUE(icon.save(QString::fromStdString((bundle / "Contents/Resources/AppIcon.icns").string()), "PNG"));
    platform::AppBundle::setMainForTesting(bundle);
    dock.active = true;

    ASSERT_TRUE(AppSettings::applyDockPolicy(true, dock));
    EXPECT_EQ(dock.activationPolicy(), ActivationPolicy::accessory);
    // Putting the windows back is queued for the event loop, so the stacking can be checked only
    // after a round of events.
    QCoreApplication::processEvents();
    EXPECT_EQ(visible(), (QList<QWidget*>{&front, &back}));
    // Restoring must not open what the user had minimised.
    EXPECT_TRUE(dock.presentation(&minimised).miniaturized);
    EXPECT_EQ(dock.iconsSet, 0);

    dock.key = &front; // still key after the switch
    ASSERT_TRUE(AppSettings::applyDockPolicy(false, dock));
    // Straight after the switch no window is key; the queued step gives the role back to the front
    // window.
    EXPECT_EQ(dock.key, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(visible(), (QList<QWidget*>{&front, &back}));
    EXPECT_EQ(dock.key, &front);
    // Going to accessory set no icon, so this one comes from the return to the regular policy.
    EXPECT_EQ(dock.iconsSet, 1);
    EXPECT_GE(dock.activations, 1);
}

// The dock is not marked active here. The order is still restored, but without an activation,
// which would bring the application forward uninvited.
TEST_F(DockPolicy, AnInactiveApplicationsWindowsGoBackInTheirOrder) {
    ASSERT_TRUE(AppSettings::applyDockPolicy(true, dock));
    QCoreApplication::processEvents();
    EXPECT_EQ(visible(), (QList<QWidget*>{&front, &back}));
    EXPECT_EQ(dock.activations, 0);
}

// Asking for the policy already in force counts as success, a refusal as failure. In both cases
// nothing may be left queued that would touch the windows later.
TEST_F(DockPolicy, AnUnchangedOrRefusedPolicyQueuesNothing) {
    EXPECT_TRUE(AppSettings::applyDockPolicy(false, dock));
    dock.setRefusesChanges(true);
    EXPECT_FALSE(AppSettings::applyDockPolicy(true, dock));
    EXPECT_EQ(dock.activationPolicy(), ActivationPolicy::regular);
    QCoreApplication::processEvents();
    EXPECT_EQ(visible(), (QList<QWidget*>{&front, &back}));
    // Counts cannot be negative, so a sum of zero means that both are zero.
    EXPECT_EQ(dock.activations + dock.iconsSet, 0);
}

} // namespace
} // namespace tarnvik
