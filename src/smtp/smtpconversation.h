#pragma once

#include "smtp/localclock.h"
#include "smtp/plainconnection.h"
#include "smtp/smtpmessage.h"
#include "smtp/smtpreplyreader.h"

#include <QAbstractSocket>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QSslSocket>
#include <QTimer>

#include <optional>

// How long the server may stay silent at each step: RFC 5321, 4.5.3.2, and a
// minute for the connection to come up; and how long a cancelled
// conversation's connection stays open for the answer to its QUIT; and how
// long a kept connection waits idle before it ends itself with QUIT: well
// within the five minutes a server must wait, as long as the broadcast's
// longest pace wait over a kept one. Tests shorten them.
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
    int idleMs = 60 * 1000;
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

    // The connection beyond today's plain one. With none of it (extended
    // off) the conversation is exactly the plain HELO one.
    enum class Security { None, StartTls, Tls };
    bool extended = false; // EHLO, and what the server offers through it
    Security security = Security::None;
    bool signIn = false;
    QString userName;
    QString password;
    // SHA-256 (lower-case hex) of the one certificate trusted without a
    // chain, as the user chose for this server and port; empty for none. It
    // sets aside only that no authority vouches for it, and its expiry when
    // the user accepted that (CertificateTrust).
    QByteArray pinnedCertificate;
    bool pinnedExpiredAccepted = false;
    // A trial run: up to and including the sign-in, then QUIT; no mail.
    bool probeOnly = false;

    // Where unsubscribe requests and replies go; empty for none.
    QString unsubscribeAddress;
    QString unsubscribeLink; // https; "{email}" stands for the recipient
    QString replyTo;
    bool unsubscribeLine = false; // the body ends with the link, or the address
    // What lets a message that comes back be matched to this delivery, each
    // empty for none, and then nothing of the message or the envelope
    // changes: the Message-ID's left part (else a fresh one); the DSN
    // envelope id, which asks for notices (RET, ENVID, NOTIFY, ORCPT) where
    // the server offers DSN after EHLO; the token of the unsubscribe
    // mailto's subject.
    QByteArray messageIdPart;
    QByteArray envelopeId;
    QByteArray unsubscribeToken;
    // The subject and body as typed, before any placeholder was filled in:
    // the record keeps the text, not each address's copy.
    QString typedSubject;
    QString typedBody;
    // Whether this delivery was built with its placeholders filled in.
    bool typedFillPlaceholders = false;

    // Beyond the plain text, each empty for none (SmtpMessage::Content
    // says how they shape the message). With an HTML version or files the
    // conversation uses EHLO (extended), and where the server announces
    // SIZE (RFC 1870) MAIL FROM carries the message's size, and a message
    // larger than the server takes is refused before MAIL FROM.
    QString html;
    std::shared_ptr<const MimeParts::Files> files;
    QString listName;
    QString listId;

    // Several messages over one connection: up to this many transactions
    // (each MAIL FROM, accepted or not) before QUIT. With 1 the connection
    // ends after its message as it always has: no QUIT after a delivered one.
    int messagesPerConnection = 1;
    // BDAT (RFC 3030) in place of DATA where the server offers CHUNKING and
    // PIPELINING: the transaction in one write.
    bool chunking = false;
};

enum class DeliveryOutcome {
    Delivered,    // the server accepted the message
    NotDelivered, // refused, failed, timed out
    Cancelled,    // the user cancelled it
    Unconfirmed,  // the message went out but its acceptance never came back
};

// SMTP conversations over a socket it owns (its own plain one for plain text
// to an address, QSslSocket otherwise): it connects, reads, writes
// each command in one write, and closes or drops the connection. It reports
// every chunk that arrives, every socket error, each step and the outcome
// through signals. One conversation runs at a time.
class SmtpConversation : public QObject
{
    Q_OBJECT

public:
    enum class State {
        Idle, Connecting, Greeting, Helo, MailFrom, RcptTo, Data, Message,
        Ehlo, StartTls, TlsHandshake, Auth, Rset,
    };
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

    // The server refused the sign-in itself (535, 534 and the like): every
    // further conversation with these settings would be refused the same way.
    bool signInRefused() const { return m_signInRefused; }
    // The last conversation ended before MAIL FROM because the message is
    // larger than the SIZE the server announced: every message as large
    // would be refused the same way.
    bool messageTooLarge() const { return m_messageTooLarge; }
    // The last conversation ended because the server kept silent too long.
    bool timedOut() const { return m_timedOut; }
    // The last conversation ended on a certificate that was not trusted.
    bool certificateRefused() const { return !m_tlsProblem.isEmpty(); }
    // What the last conversation learnt of the server, for a trial run.
    const std::optional<SmtpReply> &greeting() const { return m_greeting; }
    const QStringList &extensions() const { return m_extensions; }
    // The certificate the server showed, null if none came.
    const QSslCertificate &peerCertificate() const { return m_peerCertificate; }
    // What the last handshake found wrong with it; empty when nothing was.
    const QList<QSslError> &certificateErrors() const { return m_certificateErrors; }
    // "TLS 1.3, TLS_AES_256_GCM_SHA384"; empty without TLS.
    const QString &tlsDescription() const { return m_tlsDescription; }

    // Certificate authorities trusted besides the system's (tests).
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates)
    {
        m_extraCaCertificates = certificates;
    }

    static QByteArray sha256Fingerprint(const QSslCertificate &certificate);

    // Empty when the delivery can go out; else why not, for the log.
    static QString whyUnsendable(const SmtpDelivery &delivery);
    // The same for the message options alone.
    static QString whyUnsendableOptions(const SmtpDelivery &delivery);
    // What the message of a sendable delivery is built from (the addresses
    // encoded, dated so): the one source of both the wire and a preview.
    static SmtpMessage::Content messageContentFor(const SmtpDelivery &delivery,
                                                  const QDateTime &date);

    // Starts a delivery; the outcome comes through finished(). Over the
    // connection kept from the last one where it suits this delivery.
    void start(const SmtpDelivery &delivery);
    // A connection kept open by the last delivery, that this one would use:
    // the same server, port and connection settings.
    bool hasConnectionFor(const SmtpDelivery &delivery) const;
    bool hasKeptConnection() const;
    // QUIT on a kept connection; it closes on the answer or after
    // SmtpTimeouts::quitMs. Nothing without one. A kept connection idle for
    // SmtpTimeouts::idleMs ends so by itself.
    void endConnection();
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
    // MAIL FROM went out: a message starts, as a sending limit counts them.
    void mailStarted();
    // Why the delivery is ending, for the log.
    void problem(const QString &text);
    void finished(DeliveryOutcome outcome);
    // TLS is up: its protocol version and cipher.
    void tlsStarted(const QString &description);
    void signedIn(const QString &userName);

private:
    void onReadyRead();
    void onChunk(const QByteArray &chunk);
    void onConnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onReply(const SmtpReply &reply);
    void onExtendedHello(const SmtpReply &reply);
    void onAuthReply(const SmtpReply &reply);
    void onSslErrors(const QList<QSslError> &errors);
    void onEncrypted();
    void beginMail();
    SmtpMessage::Content messageContent();
    // An HTML version or files: EHLO whatever extended says, and SIZE.
    static bool isRich(const SmtpDelivery &delivery);
    static bool usesEhlo(const SmtpDelivery &delivery);
    void sendMailFrom();
    QByteArray mailFromCommand() const;
    QByteArray rcptToCommand() const;
    void openConnection();
    void forgetConnectionFacts();
    // "server:port" of the delivery under way.
    QString serverAndPort() const;
    void connectAgain(bool sayQuit);
    void forgetKept();
    void quitAndWait();
    bool keepsConnections() const;
    bool chunkWentOut() const { return m_chunkOut && !m_refusal; }
    State nextInGroup(State step) const;
    void refuseTransaction(const SmtpReply &reply);
    void onOwedReply(const SmtpReply &reply);
    void endTransaction(DeliveryOutcome outcome, bool failed);
    void giveUp(const QString &why);
    void onTimeout();
    void onQuitReply(const SmtpReply &reply);
    void closeAfterQuit(bool answered);
    void send(const QByteArray &bytes, State next);
    void writeOut(const QByteArray &bytes);
    bool repliedEarly(State next);
    void refuse(const SmtpReply &reply);
    void hangUp(bool sayQuit);
    void drop();
    bool socketConnected() const;
    qsizetype bytesToWrite() const;
    void queueOut(const QByteArray &bytes);
    void flushOut();
    void finish(DeliveryOutcome outcome);
    int timeoutFor(State state) const;
    static QString stepName(State state);
    static QString signInNeedsTls();

    QSslSocket m_socket; // TLS, and names to look up
    PlainConnection m_plain; // plain text to an address
    bool m_usePlain = false; // which of the two this delivery uses
    QTimer m_silence;
    QTimer m_quitWait;
    QTimer m_idle; // of a kept connection
    int m_quitRepliesOwed = 0;
    SmtpReplyReader m_reader;
    QList<SmtpReply> m_unread; // of the chunk being read
    SmtpTimeouts m_timeouts;
    LocalClock m_clock; // for the Date line
    State m_state = State::Idle;
    State m_endedAt = State::Idle;
    std::optional<SmtpReply> m_lastReply;
    bool m_hangingUp = false;
    QByteArray m_sender;
    QByteArray m_recipient;
    QByteArray m_unsubscribeAddress;
    QByteArray m_replyTo;
    SmtpDelivery m_delivery;
    // Of the extended conversation.
    enum class AuthStep { Plain, LoginUser, LoginPassword, LoginDone };
    AuthStep m_authStep = AuthStep::Plain;
    bool m_encrypted = false;
    bool m_pipelining = false;
    bool m_dsn = false; // the server offers DSN
    bool m_sizeOffered = false; // the server announces SIZE
    qint64 m_sizeLimit = 0;     // and the largest it takes; 0 for no fixed one
    // The transaction's message as it goes out, built once in beginMail,
    // and its size as SIZE counts it.
    QByteArray m_message;
    qint64 m_messageSize = 0;
    bool m_signInRefused = false;
    bool m_timedOut = false;
    bool m_messageTooLarge = false;
    QString m_tlsProblem; // why the certificate was not taken
    std::optional<SmtpReply> m_greeting;
    QStringList m_extensions;
    QSslCertificate m_peerCertificate;
    QList<QSslError> m_certificateErrors;
    QString m_tlsDescription;
    QList<QSslCertificate> m_extraCaCertificates;
    // Several messages over one connection.
    SmtpDelivery m_connection;    // the delivery that opened the connection
    bool m_chunking = false;      // the server offers CHUNKING
    bool m_kept = false;          // open and idle, for the next delivery
    int m_transactions = 0;       // MAIL FROMs sent over this connection
    bool m_needsRset = false;     // its last transaction was refused or failed
    bool m_reused = false;        // this delivery runs over a kept connection
    bool m_awaitingFirstReply = false; // over a reused one, nothing answered yet
    bool m_reconnected = false;   // this delivery connected again once already
    bool m_reconnectPending = false;
    bool m_localRefusal = false;  // ends without a word to the server
    bool m_chunked = false;       // this transaction goes by BDAT
    bool m_chunkOut = false;      // and its message is written
    QString m_refusesBdat;        // "server:port" that refused BDAT, for good
    // The first refusal of a pipelined group whose other replies are still
    // being read, and its step.
    std::optional<SmtpReply> m_refusal;
    State m_refusedAt = State::Idle;
};
