#pragma once
// The process-wide pieces of the running application: termination signals brought into the event
// loop, the one instance per user, and the authorization agent that asks in a dialog.

#include "platform/Authorization.h"

#include <QObject>
#include <QStringList>

#include <memory>

class QLocalServer;
class QSocketNotifier;

namespace tarnvik {

// SIGTERM and SIGINT arrive as received() on the main thread (a socket pair written by the handler,
// read by a notifier). One per process.
class SignalPipe final : public QObject {
    Q_OBJECT

public:
    explicit SignalPipe(QObject* parent = nullptr);
    ~SignalPipe() override;

    // Holds SIGTERM and SIGINT back in the calling thread (and the threads it starts) until a
    // SignalPipe takes them.
    static void blockUntilHandled();

signals:
    void received(int signal);

private:
    void drain();
    QSocketNotifier* notifier_ = nullptr;
};

// One running application per user: the first start takes a lock file beside a local socket in the
// user's runtime directory (both open to that user alone) and listens on the socket; a later start
// finds the lock taken and hands its files, or a reopen, to the holder, and exits.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 messageLimit = 64 * 1024;

    // name: the socket's path; empty for the standard one.
    explicit SingleInstance(QString name = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    static QString standardName();
    const QString& name() const { return name_; }

    // True when this process is now the instance; false when another one runs and took the
    // hand-off (no files: a reopen), or holds the instance without answering. Blocking for at most
    // about `timeout` milliseconds.
    bool claim(const QStringList& files, int timeout = 3000);
    // Stops being the instance: the socket goes, then the lock, so a new start takes over at once.
    void release();

signals:
    void filesOpened(const QStringList& files);
    void reopened();

private:
    bool handOff(const QStringList& files, int timeout);
    bool listen();
    void accept();

    QString name_;
    std::unique_ptr<QLocalServer> server_;
    // The lock file, held for as long as this process is the instance.
    int lock_ = -1;
};

// Asks the user in a modal dialog with the prompt, "Cancel" and "OK". Called from detached threads;
// the dialog runs on the main thread.
class DialogAuthorizationAgent final : public platform::AuthorizationAgent {
public:
    platform::AuthorizationDecision decide(const platform::AuthorizationAgentRequest& request) override;
};

} // namespace tarnvik
