/*
 * Checks how VPN states, split settings and mouse input turn into the icon, captions, row order,
 * row heights and highlights of the menu bar panel. Many of the tests loop over a table of cases,
 * where each row pairs an input with the expected result, so a new rule usually means a new row.
 * The list tests build their records with one helper and compare names or heights. The icon tests
 * render to an image and read single pixels back through the fixture's helpers, which convert
 * drawing coordinates to device pixels.
 */
#include "app/shell/MenuBarState.h"
#include "app/shell/MenuRowButton.h"
#include "app/shell/VPNListPresentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace tarnvik {
namespace {

VPNRecord vpn(std::string name, std::string serviceID, bool supported = true) {
    VPNRecord r;
    // Built before serviceID is moved from below. The two strings are not interchangeable: the
    // tests key states and the pending VPN by the bare service ID ("SA"), but notices by this id
    // ("service:SA").
    r.id = "service:" + serviceID;
    r.name = std::move(name);
    r.serviceID = std::move(serviceID);
    r.supported = supported;
    return r;
}

std::vector<std::string> names(const std::vector<VPNRecord>& vpns) {
    std::vector<std::string> out;
    for (const VPNRecord& v : vpns) out.push_back(v.name);
    return out;
}

TEST(MenuBarStateTest, StateFromConnectedAndActiveSets) {
    struct Case {
        std::set<std::string> connected, active;
        MenuBarState expected;
    };
    // An empty connected set gives disconnected whatever is active. The split state needs an ID
    // that is in both sets: {A, B} and {B, C} share B, while {A} and {B} share nothing and stay a
    // full tunnel.
    for (const Case& c : std::vector<Case>{
             {{}, {}, MenuBarState::disconnected},
             {{}, {"A"}, MenuBarState::disconnected},
             {{"A"}, {}, MenuBarState::fullTunnel},
             {{"A"}, {"B"}, MenuBarState::fullTunnel},
             {{"A", "B"}, {"B", "C"}, MenuBarState::splitTunnel},
         })
        EXPECT_EQ(MenuBarStates::current(c.connected, c.active), c.expected);
}

TEST(SplitCaptionTest, TemporaryOnlyWhenAnAppliedOverrideDiffersFromTheDefault) {
    struct Case {
        bool applied, configured;
        std::optional<bool> override;
        std::string key;
    };
    // The active or not active part follows the applied value alone. "Temporarily" is added in the
    // rows where an override is set, equals the applied value and differs from the configured one.
    // Without an override a difference between applied and configured gets no such prefix.
    for (const Case& c : std::vector<Case>{
             {true, true, true, "active"},              // override equal to the default
             {false, true, false, "temporarily not active"},
             {true, true, false, "active"},             // the helper has not applied the override yet
             {true, false, true, "temporarily active"},
             {false, false, true, "not active"},        // override on, not in effect yet
             {true, false, std::nullopt, "active"},
             {false, true, std::nullopt, "not active"},
         }) {
        EXPECT_EQ(SplitCaption::key(c.applied, c.configured, c.override), c.key)
            << c.applied << c.configured << (c.override ? int(*c.override) : -1);
        // The flag and the caption text must agree in every row, so changing the rule in one of
        // the two functions fails here.
        EXPECT_EQ(SplitCaption::isTemporary(c.applied, c.configured, c.override), c.key.starts_with("temporarily"));
    }
}

TEST(PanelHitTestTest, OnlyClicksOutsideIconAndPanelDismiss) {
    // The icon covers x 100 to 127 and y 0 to 20, the panel x 50 to 370 and y 26 to 226. A strip 6
    // high lies between them and belongs to neither.
    QRectF icon(100, 0, 27, 20), panel(50, 26, 320, 200);
    EXPECT_FALSE(PanelHitTest::dismisses({110, 10}, icon, panel)); // on the icon, outside the panel
    EXPECT_FALSE(PanelHitTest::dismisses({60, 100}, icon, panel)); // in the panel
    EXPECT_TRUE(PanelHitTest::dismisses({10, 10}, icon, panel));
    EXPECT_TRUE(PanelHitTest::dismisses({370, 100}, icon, panel)); // the maximum edge lies outside
    EXPECT_FALSE(PanelHitTest::dismisses({50, 26}, icon, panel));  // the minimum edge lies inside
}

TEST(VPNListPresentationTest, ConnectedFirstThenNamesAsPeopleSortThem) {
    // Only S3 is connected, so Zulu leads although its name sorts last. S4 is merely connecting
    // and keeps its place by name, and the VPNs with no state sort the same way. The expected
    // order also needs case to be ignored (beta before VPN) and digits compared as numbers (9
    // before 10).
    std::map<std::string, VPNConnectionState> states = {
        {"S3", {VPNPhase::connected, 5.0}},
        {"S4", {VPNPhase::connecting, std::nullopt}},
    };
    std::vector<VPNRecord> list = {vpn("VPN 10", "S1"), vpn("VPN 9", "S2"), vpn("Zulu", "S3"),
                                   vpn("beta", "S4"), vpn("Alpha", "S5")};
    EXPECT_EQ(names(VPNListPresentation::ordered(list, states)),
              (std::vector<std::string>{"Zulu", "Alpha", "beta", "VPN 9", "VPN 10"}));

    // Equal names keep their input order.
    std::vector<VPNRecord> same = {vpn("Office", "A"), vpn("Office", "B"), vpn("Office", "C")};
    // With no states and equal names nothing separates the three, so this holds only with a stable
    // sort.
    std::vector<VPNRecord> sorted = VPNListPresentation::ordered(same, {});
    EXPECT_EQ(sorted[0].serviceID, "A");
    EXPECT_EQ(sorted[1].serviceID, "B");
    EXPECT_EQ(sorted[2].serviceID, "C");
}

TEST(VPNListPresentationTest, HeightsOfRowsAndTheirDetails) {
    const VPNConnectionState disconnected{VPNPhase::disconnected, std::nullopt};
    const VPNConnectionState connected{VPNPhase::connected, 10.0};
    const VPNConnectionState disconnecting{VPNPhase::disconnecting, std::nullopt};
    struct Case {
        const char* what;
        std::vector<VPNRecord> vpns;
        std::map<std::string, VPNConnectionState> states;
        std::optional<std::string> pending;
        double limit;
        std::set<std::string> notices;
        double expected;
    };
    VPNRecord a = vpn("A", "SA"), b = vpn("B", "SB"), c = vpn("C", "SC"), other = vpn("O", "SO", false);
    // The sums come from three parts: 28 for a row, 20 more for a status or switch line, and 32
    // more for a notice under a connected, supported VPN. So three plain rows give 84, one
    // connected row 48, and with its notice 80, which a limit of 60 cuts to 60. A missing state is
    // not the same as a disconnected one, since it gets the status line. An unsupported or
    // disconnected VPN stays at 28 even with a notice.
    for (const Case& k : std::vector<Case>{
             {"empty", {}, {}, std::nullopt, 360, {}, 0},
             {"three disconnected", {a, b, c}, {{"SA", disconnected}, {"SB", disconnected}, {"SC", disconnected}},
              std::nullopt, 360, {}, 84},
             {"no state: its status line", {a}, {}, std::nullopt, 360, {}, 48},
             {"pending", {a}, {{"SA", disconnected}}, "SA", 360, {}, 48},
             {"changing", {a}, {{"SA", disconnecting}}, std::nullopt, 360, {}, 48},
             {"connected, switch line", {a}, {{"SA", connected}}, std::nullopt, 360, {}, 48},
             {"connected with a reason", {a}, {{"SA", connected}}, std::nullopt, 360, {a.id}, 80},
             {"capped", {a}, {{"SA", connected}}, std::nullopt, 60, {a.id}, 60},
             {"connected, unsupported", {other}, {{"SO", connected}}, std::nullopt, 360, {other.id}, 28},
             {"notice of a disconnected VPN", {a}, {{"SA", disconnected}}, std::nullopt, 360, {a.id}, 28},
         })
        EXPECT_EQ(VPNListPresentation::height(k.vpns, k.states, k.pending, k.limit, k.notices), k.expected) << k.what;
}

TEST(MenuRowButtonStyleTest, BackgroundOpacity) {
    struct Case {
        bool enabled, hovering, pressed;
        double opacity;
    };
    // Disabled wins over everything, then pressed over hovering: a pressed row gets 0.12 whether
    // or not the pointer is over it, and 0.07 is left for hovering alone.
    for (const Case& c : std::vector<Case>{{false, true, true, 0}, {true, false, false, 0},
                                           {true, true, false, 0.07}, {true, true, true, 0.12},
                                           {true, false, true, 0.12}})
        EXPECT_EQ((MenuRowButtonStyle{c.enabled, c.hovering}.opacity(c.pressed)), c.opacity)
            << c.enabled << c.hovering << c.pressed;
}

// Icon probes at 4 device pixels per point; points are given with y growing upwards, as drawn.
class MenuBarImageTest : public testing::Test {
protected:
    static constexpr double scale = 4;
    // Image rows count downwards, so y is flipped before scaling: with a height of 20, the point
    // (14, 18) reads pixel (56, 8). The cast truncates, and a yUp of 0 would fall one row below
    // the image.
    static QColor probe(const QImage& image, double x, double yUp) {
        return image.pixelColor(int(x * scale), int((MenuBarImage::height - yUp) * scale));
    }
    // A point of the arrows, which are drawn at 0.83 about (13, 8).
    static QColor arrow(const QImage& image, double x, double yUp) {
        // Callers pass arrow points in unscaled coordinates. The tip (24, 3.3) becomes about
        // (22.13, 4.10), which is pixel (88, 63).
        return probe(image, 13 + (x - 13) * 0.83, 8 + (yUp - 8) * 0.83);
    }
    const QColor text{200, 30, 30};
};

// Colours compared after premultiplied storage, which may round a faint pixel by a step.
MATCHER_P(RGBNear, expected, "") {
    // Alpha is left out, so a faint pixel still matches its full colour. For example, 200 stored
    // at alpha 77 becomes 60 and reads back as about 199.
    return std::abs(arg.red() - expected.red()) <= 2 && std::abs(arg.green() - expected.green()) <= 2 &&
           std::abs(arg.blue() - expected.blue()) <= 2;
}

TEST_F(MenuBarImageTest, ArrowsOfEachState) {
    struct Case {
        MenuBarState state;
        bool bypass, tunnel;
    };
    for (const Case& c : std::vector<Case>{{MenuBarState::disconnected, true, false},
                                           {MenuBarState::fullTunnel, false, true},
                                           {MenuBarState::splitTunnel, true, true}}) {
        QImage image = MenuBarImage(c.state, false).render(text, scale);
        // Fatal on a mismatch, because the probes below assume these dimensions and would read the
        // wrong pixels.
        ASSERT_EQ(image.size(), QSize(27 * 4, 20 * 4));
        // Comparing two booleans checks presence and absence in one line. Absent here means an
        // alpha of 200 or less, not necessarily 0.
        EXPECT_EQ(arrow(image, 24, 3.3).alpha() > 200, c.bypass) << int(c.state);  // bypass head tip
        EXPECT_EQ(arrow(image, 19, 3.3).alpha() > 200, c.bypass) << int(c.state);  // bypass shaft
        EXPECT_EQ(arrow(image, 14, 12.5).alpha() > 200, c.tunnel) << int(c.state); // tunnel head tip
        EXPECT_EQ(arrow(image, 14, 8).alpha() > 200, c.tunnel) << int(c.state);    // rising tunnel shaft
    }
}

TEST_F(MenuBarImageTest, ArchLegAndAlphaFollowTheState) {
    QImage off = MenuBarImage(MenuBarState::disconnected, false).render(text, scale);
    QImage full = MenuBarImage(MenuBarState::fullTunnel, false).render(text, scale);
    // The top of the arch: faint when disconnected.
    EXPECT_NEAR(probe(off, 14, 18).alphaF(), 0.3, 0.04);
    EXPECT_EQ(probe(full, 14, 18).alpha(), 255);
    // The right leg reaches down to 7 only in the full tunnel.
    EXPECT_EQ(probe(full, 20, 7.6).alpha(), 255);
    // This pixel row covers heights 7 to 7.25, so the leg must have ended above it when
    // disconnected. The full tunnel is probed slightly higher, at 7.6, inside its leg.
    EXPECT_EQ(probe(off, 20, 7.2).alpha(), 0);
}

TEST_F(MenuBarImageTest, ColourIconHasGreenArrowsAndPlainIconsTheTextColour) {
    QImage colour = MenuBarImage(MenuBarState::splitTunnel, false).render(text, scale);
    EXPECT_FALSE(MenuBarImage(MenuBarState::splitTunnel, false).isTemplate());
    // rgb() ignores alpha, so this compares the colour alone, and exactly, without the tolerance
    // used for the plain icons.
    EXPECT_EQ(arrow(colour, 14, 12.5).rgb(), MenuBarImage::green().rgb());
    EXPECT_EQ(probe(colour, 14, 18).rgb(), text.rgb()); // the arch in the label colour

    // The second argument asks for the plain icon, yet the disconnected state is a template even
    // with false. Only the two tunnel states need it set to true.
    for (const MenuBarImage& plain : {MenuBarImage(MenuBarState::splitTunnel, true),
                                      MenuBarImage(MenuBarState::fullTunnel, true),
                                      MenuBarImage(MenuBarState::disconnected, false)}) {
        EXPECT_TRUE(plain.isTemplate());
        QImage image = plain.render(text, scale);
        // The disconnected icon has no tunnel arrow, so its bypass arrow is probed instead.
        QColor head = plain.state() == MenuBarState::disconnected ? arrow(image, 24, 3.3) : arrow(image, 14, 12.5);
        EXPECT_THAT(head, RGBNear(text)) << int(plain.state());
        EXPECT_THAT(probe(image, 14, 18), RGBNear(text)) << int(plain.state());
    }
}

} // namespace
} // namespace tarnvik
