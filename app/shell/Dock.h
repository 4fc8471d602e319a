#pragma once
// The Dock and the activation policy. The stand-in holds the policy (regular: a Dock icon and menu
// bar; accessory: neither) and reads the windows' presentation from Qt; a policy change touches no
// window flag. QtDock is the application's, MemoryDock the tests'. Main thread only.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <map>

class QIcon;

namespace tarnvik {

enum class ActivationPolicy { regular = 0, accessory = 1 };

// The nine notifications the Dock's presentation follows.
enum class DockNotification {
    applicationDidBecomeActive,
    applicationDidResignActive,
    applicationDidHide,
    applicationDidUnhide,
    windowDidBecomeKey,
    windowDidResignKey,
    windowWillClose,
    windowDidMiniaturize,
    windowDidDeminiaturize,
};

struct WindowPresentation {
    bool visible = false;
    bool miniaturized = false;
    int level = 0; // 0: the normal level
    bool canBecomeMain = false;
    bool titled = false;
};

class Dock : public QObject {
    Q_OBJECT
public:
    // The application's, created on first use (after the QApplication).
    static Dock& shared();

    ActivationPolicy activationPolicy() const { return policy_; }
    // False when the change is refused (then nothing changes).
    bool setActivationPolicy(ActivationPolicy policy);
    // Fault injection: every later change is refused.
    void setRefusesChanges(bool refuses) { refuses_ = refuses; }

    virtual bool isActive() const = 0;
    virtual bool isHidden() const = 0;
    // The cooperative activation.
    virtual void activate() = 0;
    // The application's windows, front to back.
    virtual QList<QWidget*> windows() const = 0;
    virtual WindowPresentation presentation(QWidget* window) const = 0;
    virtual QWidget* keyWindow() const = 0;
    virtual void makeKeyAndOrderFront(QWidget* window) = 0;
    virtual void orderFront(QWidget* window) = 0;
    virtual void orderBack(QWidget* window) = 0;
    virtual void deminiaturize(QWidget* window) = 0;
    virtual void setApplicationIcon(const QIcon& icon) = 0;

signals:
    // window: the window the notification is about, null for the application's.
    void notified(tarnvik::DockNotification notification, QWidget* window);

protected:
    virtual void policyChanged() {}

private:
    ActivationPolicy policy_ = ActivationPolicy::regular;
    bool refuses_ = false;
};

// Qt's windows and application state; the application is never hidden on Linux.
class QtDock final : public Dock {
    Q_OBJECT
public:
    QtDock();

    bool isActive() const override;
    bool isHidden() const override { return false; }
    void activate() override;
    QList<QWidget*> windows() const override;
    WindowPresentation presentation(QWidget* window) const override;
    QWidget* keyWindow() const override;
    void makeKeyAndOrderFront(QWidget* window) override;
    void orderFront(QWidget* window) override;
    void orderBack(QWidget* window) override;
    void deminiaturize(QWidget* window) override;
    void setApplicationIcon(const QIcon& icon) override;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void raised(QWidget* window, bool front);
    // Qt cannot tell the stacking order: the order in which windows were ordered, front first.
    QList<QPointer<QWidget>> stacking_;
};

// The double: windows, their presentation, the active and hidden flags and the key window are the
// test's; ordering keeps a stacking list. With hidesWindowsOnPolicyChange a policy change makes the
// windows invisible, as a desktop may.
class MemoryDock final : public Dock {
    Q_OBJECT
public:
    void add(QWidget* window, WindowPresentation presentation);
    void set(QWidget* window, WindowPresentation presentation);
    void post(DockNotification notification, QWidget* window = nullptr) { emit notified(notification, window); }

    bool active = false;
    bool hidden = false;
    QPointer<QWidget> key;
    bool hidesWindowsOnPolicyChange = false;
    int activations = 0;
    int iconsSet = 0;

    bool isActive() const override { return active; }
    bool isHidden() const override { return hidden; }
    void activate() override;
    QList<QWidget*> windows() const override;
    WindowPresentation presentation(QWidget* window) const override;
    QWidget* keyWindow() const override { return key; }
    void makeKeyAndOrderFront(QWidget* window) override;
    void orderFront(QWidget* window) override;
    void orderBack(QWidget* window) override;
    void deminiaturize(QWidget* window) override;
    void setApplicationIcon(const QIcon& icon) override;

protected:
    void policyChanged() override;

private:
    QList<QPointer<QWidget>> stacking_;
    std::map<QWidget*, WindowPresentation> presentations_;
};

} // namespace tarnvik
