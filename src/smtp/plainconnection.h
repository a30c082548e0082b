#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

// A plain TCP connection of our own on Qt's event loop: a non-blocking
// socket watched by socket notifiers. It reports what QTcpSocket would, with
// QTcpSocket's error values and texts, for a fraction of its system calls:
// each chunk is one recv, each command one send, and no notifier is turned
// on or off while the conversation just talks.
class PlainConnection : public QObject
{
    Q_OBJECT

public:
    explicit PlainConnection(QObject *parent = nullptr);
    ~PlainConnection() override;

    // Whether the address can be reached this way (IPv4 and IPv6 without a
    // scope).
    static bool canConnectTo(const QHostAddress &address);

    // Starts connecting; connected() or errorOccurred() follows from the
    // event loop, never from inside this call.
    void connectToHost(const QHostAddress &address, quint16 port);
    bool isConnected() const { return m_state == State::Connected; }
    qsizetype bytesToWrite() const { return m_pending.size() - m_pendingAt; }
    const QString &errorString() const { return m_errorString; }

    // What the kernel takes goes at once; the rest waits for the socket to
    // take more. A failed send is reported by flush().
    void write(const QByteArray &bytes);
    // Hands the kernel what waits; a failed send reports its error from here.
    void flush();
    // Closes once what waits has gone out; reads nothing more.
    void disconnectFromHost();
    // Closes at once, without a word.
    void abort();

signals:
    void connected();
    void received(const QByteArray &chunk);
    void errorOccurred(QAbstractSocket::SocketError error);

private:
    enum class State { Unconnected, Connecting, Connected, Closing };

    void onReadable();
    void onWritable();
    void onConnectTimeout();
    void fail(QAbstractSocket::SocketError error, const QString &text);
    // false when the socket failed (and was reported).
    bool sendPending();
    void close();

    int m_fd = -1;
    State m_state = State::Unconnected;
    // Kept for the next connection: one may be closed from inside its own
    // signal.
    QSocketNotifier m_readable;
    QSocketNotifier m_writable;
    QTimer m_connectTimer;
    QTimer m_settledTimer; // the connection came up (or failed) at once
    QByteArray m_pending;
    qsizetype m_pendingAt = 0; // m_pending's bytes before it are sent
    QString m_errorString;
};
