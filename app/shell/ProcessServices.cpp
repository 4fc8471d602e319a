/*
 * Connects the process with its surroundings through three pieces that share no state. A signal
 * travels as one byte from the handler through a socket pair to drain(), which emits it inside the
 * event loop. claim() either takes the lock and listens, or sends its files over the socket, where
 * the holder's accept() turns them into filesOpened() or reopened(). decide() queues a dialog to
 * the main thread and blocks its caller until there is an answer.
 */
#include "app/shell/ProcessServices.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnvik {

namespace {

// The handler writes to [0], the notifier reads from [1]. Globals, because a signal handler is
// given no object; -1 means there is no pipe.
int signalSockets[2] = {-1, -1};

// Can interrupt a thread anywhere, so it calls only write(), which is async-signal-safe, and
// restores errno for the interrupted code. The socket does not block: when it is full the byte is
// dropped and the thread goes on.
extern "C" void onSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(signalSockets[0], &byte, 1);
    errno = saved;
}

sigset_t terminationSignals() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    return held;
}

} // namespace

SignalPipe::SignalPipe(QObject* parent) : QObject(parent) {
    // Sockets, notifier and handlers come before the unblocking, so a signal held back by
    // blockUntilHandled() reaches onSignal() with its socket ready, not the default action that
    // ends the process.
    sigset_t held = terminationSignals();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0) {
        ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr); // no pipe: the default action, as before
        return;
    }
    notifier_ = new QSocketNotifier(signalSockets[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalPipe::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

void SignalPipe::blockUntilHandled() {
    sigset_t held = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

SignalPipe::~SignalPipe() {
    // Without a notifier no handler was installed. Otherwise the default actions return before the
    // sockets close, so no handler writes to a closed descriptor.
    if (!notifier_) return;
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::close(signalSockets[0]);
    ::close(signalSockets[1]);
    signalSockets[0] = signalSockets[1] = -1;
}

void SignalPipe::drain() {
    // The byte is the signal number: SIGTERM arrives as received(15). One activation may cover
    // several bytes; the loop ends when the non-blocking socket is empty.
    unsigned char byte = 0;
    while (::read(signalSockets[1], &byte, 1) == 1) emit received(byte);
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(name.isEmpty() ? standardName() : std::move(name)) {}

SingleInstance::~SingleInstance() { release(); }

QString SingleInstance::standardName() {
    // Qt's runtime location is the user's own 0700 directory ($XDG_RUNTIME_DIR or one it makes).
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(dir).filePath(QStringLiteral("net.morvell.util.tarnvik.instance"));
}

bool SingleInstance::claim(const QStringList& files, int timeout) {
    const QByteArray lockPath = (name_ + QStringLiteral(".lock")).toLocal8Bit();
    // Without a lock the socket alone decides, as well as it can: nobody answering means stale.
    const auto unlocked = [&] {
        if (handOff(files, timeout)) return false;
        QLocalServer::removeServer(name_);
        listen();
        return true;
    };
    // The file stays behind after use, so its existence says nothing; what counts is the flock,
    // which the kernel drops when the process ends, even by a crash. O_CLOEXEC keeps programs
    // started from here from inheriting it.
    lock_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0) return unlocked();
    QDeadlineTimer deadline(timeout);
    // Each round tries the lock before the socket, so this process takes over if the holder ends
    // during the wait.
    while (true) {
        if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
            // Ours alone: a socket left by an ended instance is stale.
            QLocalServer::removeServer(name_);
            // A socket that cannot be made leaves this instance without the hand-off, not unstarted.
            listen();
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(lock_);
            lock_ = -1;
            return unlocked();
        }
        // The holder listens, or is about to.
        if (handOff(files, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) break;
        if (deadline.hasExpired()) break;
        QThread::msleep(20);
    }
    ::close(lock_);
    lock_ = -1;
    return false;
}

bool SingleInstance::listen() {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        server_.reset();
        return false;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

// The server goes first because closing it removes the socket by name: were the lock freed
// earlier, a new instance could already be listening there and would lose its socket.
void SingleInstance::release() {
    // Closing the server removes its socket.
    server_.reset();
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

// True means that a connection was made; no reply is awaited. Files /a and /b go out as one "open"
// line each, and closing the connection ends the message.
bool SingleInstance::handOff(const QStringList& files, int timeout) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeout)) return false;
    QByteArray message;
    if (files.isEmpty())
        message = "reopen\n";
    for (const QString& file : files) message += "open\t" + file.toUtf8() + "\n";
    socket.write(message);
    socket.waitForBytesWritten(timeout);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeout);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        // A message may come in pieces, so each connection has its own buffer, parsed on
        // disconnection. Past the limit, abort() also leads to the disconnected handler, which
        // drops the whole message.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
            *buffer += socket->readAll();
            if (buffer->size() > messageLimit) socket->abort();
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            if (socket->isOpen()) *buffer += socket->readAll();
            socket->deleteLater();
            if (buffer->size() > messageLimit) return;
            QStringList files;
            bool reopen = false;
            for (const QByteArray& line : buffer->split('\n')) {
                if (line == "reopen") reopen = true;
                else if (line.startsWith("open\t")) files << QString::fromUtf8(line.mid(5));
            }
            if (!files.isEmpty()) emit filesOpened(files);
            else if (reopen) emit reopened();
        });
    }
}

platform::AuthorizationDecision DialogAuthorizationAgent::decide(const platform::AuthorizationAgentRequest& request) {
    using platform::AuthorizationDecision;
    auto* app = QCoreApplication::instance();
    if (!app) return AuthorizationDecision::Deny;
    // Closing the box and ending the application can both answer. A second set_value() would
    // throw, so call_once lets the first answer win.
    auto answer = std::make_shared<std::promise<AuthorizationDecision>>();
    auto once = std::make_shared<std::once_flag>();
    auto give = [answer, once](AuthorizationDecision decision) {
        std::call_once(*once, [&] { answer->set_value(decision); });
    };
    auto future = answer->get_future();
    const QString prompt = QString::fromStdString(request.prompt);
    auto ask = [give, prompt] {
        auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Tarnvik"), prompt);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        box->setDefaultButton(ok);
        box->setEscapeButton(cancel);
        box->setWindowModality(Qt::ApplicationModal);
        QObject::connect(box, &QDialog::finished, box, [box, ok, give] {
            // Escape and closing the window give Cancel, since they do not click OK.
            give(box->clickedButton() == ok ? AuthorizationDecision::Allow : AuthorizationDecision::Cancel);
        });
        // An application that ends while asking cancels, so the waiting thread is let go.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, box,
                         [give] { give(AuthorizationDecision::Cancel); });
        box->open();
    };
    // Never on the main thread: it would wait for itself.
    if (QThread::currentThread() == app->thread()) return AuthorizationDecision::Deny;
    // Widgets must be made on the application's thread, so the box is queued there; the wait below
    // has no time limit.
    QMetaObject::invokeMethod(app, ask, Qt::QueuedConnection);
    return future.get();
}

} // namespace tarnvik
