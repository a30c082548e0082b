#pragma once

#include "mail/smtpreplyreader.h"

#include <QAbstractSocket>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

// How long the server may stay silent at each step: RFC 5321, 4.5.3.2, and a
// minute for the connection to come up; and how long a cancelled
// conversation's connection stays open for the answer to its QUIT. Tests
// shorten them.
struct SmtpTimeouts
{
    int connectMs = 60 * 1000;
    int greetingMs = 5 * 60 * 1000;
    int heloMs = 5 * 60 * 1000;
    int mailMs = 5 * 60 * 1000;
    int rcptMs = 5 * 60 * 1000;
    int dataMs = 2 * 60 * 1000;
    int messageMs = 10 * 60 * 1000;
    int quitMs = 3 * 1000;
};

// Everything one delivery needs, handed in by the caller.
struct SmtpDelivery
{
    QString server;
    quint16 port = 25;
    QString senderName;
    QString senderAddress;
    QString recipient;
    QString subject;
    QString body;
};

enum class DeliveryOutcome {
    Delivered,    // the server accepted the message
    NotDelivered, // refused, failed, timed out
    Cancelled,    // the user cancelled it
    Unconfirmed,  // the message went out but its acceptance never came back
};

// SMTP conversations over the one socket it owns: it connects, reads, writes
// each command in one write, and closes or drops the connection. It reports
// every chunk that arrives, every socket error, each step and the outcome
// through signals. One conversation runs at a time.
class SmtpConversation : public QObject
{
    Q_OBJECT

public:
    enum class State { Idle, Connecting, Greeting, Helo, MailFrom, RcptTo, Data, Message };
    Q_ENUM(State)

    explicit SmtpConversation(QObject *parent = nullptr);
    ~SmtpConversation() override;

    void setTimeouts(const SmtpTimeouts &timeouts) { m_timeouts = timeouts; }
    State state() const { return m_state; }
    bool isRunning() const { return m_state != State::Idle; }

    // Where the last conversation ended: the step in progress when it ended
    // (Message once the whole message had been written, Connecting when no
    // connection came up), and the last reply it read, none if no reply came.
    State endedAt() const { return m_endedAt; }
    const std::optional<SmtpReply> &lastReply() const { return m_lastReply; }

    // Empty when the delivery can go out; else why not, for the log.
    static QString whyUnsendable(const SmtpDelivery &delivery);

    // Starts a delivery; the outcome comes through finished().
    void start(const SmtpDelivery &delivery);
    // The user gave up: QUIT goes out if a connection is up, and the
    // conversation ends at once, Unconfirmed if the whole message had been
    // written. The connection closes on the answer to QUIT or after
    // SmtpTimeouts::quitMs, unless the next delivery drops it first.
    void cancel();
    // Drops the connection at once, without a word and without an outcome:
    // the program is ending.
    void abort();

signals:
    // Every chunk as it was read, before its replies are taken.
    void dataArrived(const QByteArray &chunk);
    // The socket's error, with the socket's own description of it.
    void socketError(QAbstractSocket::SocketError error, const QString &description);
    void connected();
    // A command went out and its reply is awaited.
    void awaitingReply();
    void replyReceived(const SmtpReply &reply);
    // The server took the command of this state.
    void accepted(SmtpConversation::State step);
    void messageSent();
    // Why the delivery is ending, for the log.
    void problem(const QString &text);
    void finished(DeliveryOutcome outcome);

private:
    void onReadyRead();
    void onConnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onReply(const SmtpReply &reply);
    void onTimeout();
    void onQuitReply(const SmtpReply &reply);
    void closeAfterQuit(bool answered);
    void send(const QByteArray &bytes, State next);
    bool repliedEarly(State next);
    void refuse(const SmtpReply &reply);
    void hangUp(bool sayQuit);
    void drop();
    void finish(DeliveryOutcome outcome);
    int timeoutFor(State state) const;
    static QString stepName(State state);

    QTcpSocket m_socket;
    QTimer m_silence;
    QTimer m_quitWait;
    int m_quitRepliesOwed = 0;
    SmtpReplyReader m_reader;
    QList<SmtpReply> m_unread; // of the chunk being read
    SmtpTimeouts m_timeouts;
    State m_state = State::Idle;
    State m_endedAt = State::Idle;
    std::optional<SmtpReply> m_lastReply;
    bool m_hangingUp = false;
    QByteArray m_sender;
    QByteArray m_recipient;
    SmtpDelivery m_delivery;
};
