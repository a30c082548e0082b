/*
 * Carries a plain TCP connection over a non-blocking socket, driven by Qt's event loop through a
 * read notifier, a write notifier and two timers. A connection attempt ends in onWritable, which
 * reads the outcome from the socket and either emits connected() or goes to fail(). Once
 * connected, write() sends what the kernel takes at once and leaves the rest in m_pending for
 * sendPending(). Errors pass through fail(), which resets everything with close() before it emits
 * errorOccurred, so a handler finds the object ready for a new connection.
 */
#include "smtp/plainconnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// QTcpSocket tries each address twice, 30 seconds each, before it reports a
// time-out: a connection to one address gives up after a minute.
constexpr int kConnectTimeoutMs = 2 * 30 * 1000;

// One text for both ways of noticing a lost peer, a failed send and a read, so the two report
// alike.
const QString &remoteClosedText()
{
    static const QString text = QStringLiteral("The remote host closed the connection");
    return text;
}

// What QTcpSocket reports for a connection that did not come up.
void connectError(int error, QAbstractSocket::SocketError *kind, QString *text)
{
    // An errno not listed, whether ECONNREFUSED or a failure of socket() itself such as EMFILE, is
    // reported as a refused connection.
    switch (error) {
    case ETIMEDOUT:
        *kind = QAbstractSocket::NetworkError;
        *text = QStringLiteral("Connection timed out");
        return;
    case EHOSTUNREACH:
        *kind = QAbstractSocket::NetworkError;
        *text = QStringLiteral("Host unreachable");
        return;
    case ENETUNREACH:
        *kind = QAbstractSocket::NetworkError;
        *text = QStringLiteral("Network unreachable");
        return;
    case EACCES:
    case EPERM:
        *kind = QAbstractSocket::SocketAccessError;
        *text = QStringLiteral("Permission denied");
        return;
    default:
        *kind = QAbstractSocket::ConnectionRefusedError;
        *text = QStringLiteral("Connection refused");
        return;
    }
}

} // namespace

PlainConnection::PlainConnection(QObject *parent)
    : QObject(parent)
    , m_readable(QSocketNotifier::Read)
    , m_writable(QSocketNotifier::Write)
{
    // No descriptor exists yet: connectToHost sets one on both notifiers, which are then reused
    // for each connection.
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    connect(&m_readable, &QSocketNotifier::activated, this, &PlainConnection::onReadable);
    connect(&m_writable, &QSocketNotifier::activated, this, &PlainConnection::onWritable);
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, &PlainConnection::onConnectTimeout);
    m_settledTimer.setSingleShot(true);
    connect(&m_settledTimer, &QTimer::timeout, this, &PlainConnection::onWritable);
}

PlainConnection::~PlainConnection()
{
    close();
}

// A scoped IPv6 address is turned down because connectToHost fills in no scope id. Ask this first:
// connectToHost treats whatever is not IPv4 as IPv6.
bool PlainConnection::canConnectTo(const QHostAddress &address)
{
    return address.protocol() == QAbstractSocket::IPv4Protocol
        || (address.protocol() == QAbstractSocket::IPv6Protocol && address.scopeId().isEmpty());
}

void PlainConnection::connectToHost(const QHostAddress &address, quint16 port)
{
    // Drops an earlier connection with its unsent bytes and running timers, without a signal.
    close();
    m_errorString.clear();
    sockaddr_storage storage {};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof(bytes.c));
        length = sizeof(sockaddr_in6);
    }
    m_state = State::Connecting;
    m_fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int error = m_fd < 0 ? errno : 0;
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&storage), length) != 0
        && errno != EINPROGRESS)
        error = errno;
    // The state stays Connecting until the queued call runs, so a close() in between, which sets
    // Unconnected, silences the report.
    if (error != 0) {
        // Reported from the event loop, as a connection found refused later is.
        QAbstractSocket::SocketError kind;
        QString text;
        connectError(error, &kind, &text);
        QMetaObject::invokeMethod(this, [this, kind, text] {
            if (m_state == State::Connecting)
                fail(kind, text);
        }, Qt::QueuedConnection);
        return;
    }
    m_readable.setSocket(m_fd);
    m_writable.setSocket(m_fd);
    m_connectTimer.start(kConnectTimeoutMs);
    // On loopback the connection is mostly up already: a timer of no time
    // reports it from the event loop without turning the write notifier on
    // and off, each a wake-up of the loop.
    pollfd settled {m_fd, POLLOUT, 0};
    // A refused connection sets revents too (POLLERR or POLLHUP), so success and failure both go
    // by the timer to onWritable, which tells them apart.
    if (::poll(&settled, 1, 0) == 1 && settled.revents != 0)
        m_settledTimer.start(0);
    else
        m_writable.setEnabled(true); // writable once it is up or has failed
}

// Bytes written before connected() or after disconnectFromHost() are dropped without a signal.
void PlainConnection::write(const QByteArray &bytes)
{
    if (m_state != State::Connected || bytes.isEmpty())
        return;
    qsizetype sent = 0;
    // Sent directly only when nothing waits; otherwise these bytes would overtake the earlier
    // ones.
    if (m_pending.isEmpty()) {
        ssize_t written;
        do {
            written = ::send(m_fd, bytes.constData(), size_t(bytes.size()),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (written < 0 && errno == EINTR);
        // A failed send counts as nothing sent. A real error is not reported from here: the bytes
        // are kept, and sendPending() meets the error when the notifier fires.
        sent = written > 0 ? qsizetype(written) : 0;
    }
    if (sent == bytes.size())
        return;
    if (m_pending.isEmpty()) {
        // The rest shared, not copied: a message with attachments is large.
        m_pending = bytes;
        // Of 100000 bytes with 60000 sent, the whole array is kept and sending resumes at offset
        // 60000.
        m_pendingAt = sent;
    } else {
        m_pending.append(bytes.constData() + sent, bytes.size() - sent);
    }
    m_writable.setEnabled(true);
}

void PlainConnection::flush()
{
    if ((m_state == State::Connected || m_state == State::Closing) && !m_pending.isEmpty())
        sendPending();
}

// Sends until the queue is empty or the kernel's buffer is full. Returns false only when the
// connection failed and was reported.
bool PlainConnection::sendPending()
{
    while (!m_pending.isEmpty()) {
        const ssize_t written = ::send(m_fd, m_pending.constData() + m_pendingAt,
                                       size_t(m_pending.size() - m_pendingAt),
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (written < 0) {
            const bool closed = errno == EPIPE || errno == ECONNRESET;
            fail(closed ? QAbstractSocket::RemoteHostClosedError : QAbstractSocket::NetworkError,
                 closed ? remoteClosedText() : QString::fromLocal8Bit(std::strerror(errno)));
            // No member may be touched after fail(): a handler may already have begun another
            // connection.
            return false;
        }
        // What was sent is skipped, not moved: each move would copy the rest.
        m_pendingAt += qsizetype(written);
        if (m_pendingAt == m_pending.size()) {
            m_pending.clear();
            m_pendingAt = 0;
        }
    }
    // Left on with an empty queue, the notifier would fire without pause, as an idle socket is
    // nearly always writable.
    m_writable.setEnabled(!m_pending.isEmpty());
    if (m_pending.isEmpty() && m_state == State::Closing)
        close();
    return true;
}

// Unsent bytes still go out first: the state becomes Closing, and sendPending() closes once the
// queue is empty. A second call while Closing closes at once and drops what is left.
void PlainConnection::disconnectFromHost()
{
    if (m_state == State::Unconnected)
        return;
    if (m_state != State::Connected || m_pending.isEmpty()) {
        close();
        return;
    }
    m_state = State::Closing;
    // The write notifier needs no change: write() turned it on when it queued the bytes.
    m_readable.setEnabled(false);
}

void PlainConnection::abort()
{
    close();
}

// Takes at most 64 KB per call; if more is waiting, the notifier fires again.
void PlainConnection::onReadable()
{
    char buffer[65536];
    ssize_t got;
    do {
        got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (got > 0) {
        emit received(QByteArray(buffer, qsizetype(got)));
        return;
    }
    // An orderly close and a reset read alike to QTcpSocket.
    if (got == 0 || errno == ECONNRESET)
        fail(QAbstractSocket::RemoteHostClosedError, remoteClosedText());
    else
        fail(QAbstractSocket::NetworkError, QString::fromLocal8Bit(std::strerror(errno)));
}

// Reached from the write notifier and from m_settledTimer. While connecting, it settles the
// attempt; later, it means there is room to send.
void PlainConnection::onWritable()
{
    if (m_state != State::Connecting) {
        sendPending();
        return;
    }
    m_connectTimer.stop();
    m_settledTimer.stop();
    int error = 0;
    socklen_t length = sizeof error;
    // Being writable does not mean being connected: SO_ERROR holds the result of the attempt, 0
    // for success.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        QAbstractSocket::SocketError kind;
        QString text;
        connectError(error, &kind, &text);
        fail(kind, text);
        return;
    }
    // Without it every message in more than one segment waits for a
    // delayed acknowledgement.
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Set before the signal, so that a slot of connected() can call write() at once.
    m_state = State::Connected;
    m_writable.setEnabled(false);
    m_readable.setEnabled(true);
    emit connected();
}

void PlainConnection::onConnectTimeout()
{
    if (m_state == State::Connecting)
        fail(QAbstractSocket::SocketTimeoutError, QStringLiteral("Connection timed out"));
}

void PlainConnection::fail(QAbstractSocket::SocketError error, const QString &text)
{
    // Closed before the report: whoever hears it may start over at once.
    close();
    // Set after close() and before the signal, so a handler can read it; it stays until the next
    // connectToHost().
    m_errorString = text;
    emit errorOccurred(error);
}

// Brings each state back to Unconnected and emits nothing. Calling it again is harmless, since
// m_fd is then -1.
void PlainConnection::close()
{
    m_connectTimer.stop();
    m_settledTimer.stop();
    // A notifier stops watching before its descriptor goes.
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
    m_pendingAt = 0;
    m_state = State::Unconnected;
}
