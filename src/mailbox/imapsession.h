#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QVector>

// How long the server may stay silent: a minute for the connection to come
// up, two for any reply (a page of messages included, as long as bytes keep
// coming). Tests shorten them.
struct ImapTimeouts
{
    int connectMs = 60 * 1000;
    int replyMs = 2 * 60 * 1000;
    int logoutMs = 3 * 1000;
};

// Where and as whom: always signed in, over TLS from the start or STARTTLS.
struct ImapAccount
{
    enum class Security { StartTls, Tls };
    QString server;
    quint16 port = 993;
    Security security = Security::Tls;
    QString userName;
    QString password; // goes on the wire and nowhere else
    // As the SMTP side's pin (CertificateTrust): lower-case hex SHA-256.
    QByteArray pinnedCertificate;
    bool pinnedExpiredAccepted = false;
};

// A folder as EXAMINE opened it.
struct ImapFolderStatus
{
    quint32 uidValidity = 0;
    quint32 uidNext = 0;
    quint32 exists = 0;
};

// A small IMAP4rev1 client (RFC 3501) that only reads: CAPABILITY, STARTTLS,
// AUTHENTICATE PLAIN or LOGIN, LIST, EXAMINE (read-only: nothing is ever
// flagged, moved or deleted), UID SEARCH, UID FETCH of BODY.PEEK[] (never
// setting \Seen) and LOGOUT. One operation at a time; each ends with its own
// signal or with failed(). No waiting call: everything comes through the
// event loop, each reply bounded in size and in silence.
class ImapSession : public QObject
{
    Q_OBJECT

public:
    enum class State {
        Idle, Connecting, Greeting, Capability, StartTls, TlsHandshake, Authenticate,
        Ready, List, Examine, Search, Fetch, Logout,
    };
    Q_ENUM(State)

    explicit ImapSession(QObject *parent = nullptr);
    ~ImapSession() override;

    void setTimeouts(const ImapTimeouts &timeouts);
    // Certificate authorities trusted besides the system's (tests).
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);

    State state() const;
    bool isOpen() const; // signed in, between operations or in one

    // Connects, reads the greeting and the capabilities, starts TLS and
    // signs in: ready(), or failed().
    void open(const ImapAccount &account);
    // Every folder's name, decoded from modified UTF-7: foldersListed().
    void listFolders();
    // Opens the folder read-only: examined().
    void examine(const QString &folder);
    // The UIDs from firstUid on, ascending (an empty range gives none, though
    // "n:*" names the last message even past it): uidsFound().
    void searchFrom(quint32 firstUid);
    // The UIDs of messages whose header field holds that text: uidsFound().
    void searchHeader(const QByteArray &field, const QString &text);
    // Each message of these UIDs (one command for them all), at most
    // maxBytes of each: messageFetched() for each, then fetchDone().
    void fetch(const QVector<quint32> &uids, qint64 maxBytes);
    // LOGOUT; closed() on its answer or after ImapTimeouts::logoutMs.
    void logout();
    // Drops the connection at once; nothing more is emitted.
    void abort();

    // What the last handshake showed, for the Test and certificate questions.
    const QSslCertificate &peerCertificate() const;
    const QList<QSslError> &certificateErrors() const;
    bool certificateRefused() const; // the last failure was the certificate's
    QString tlsDescription() const;   // "TLS 1.3, TLS_AES_256_GCM_SHA384"
    QStringList capabilities() const;

signals:
    void ready();
    void foldersListed(const QStringList &folders);
    void examined(const ImapFolderStatus &status);
    void uidsFound(const QVector<quint32> &uids);
    // size: the message's whole size (RFC822.SIZE); raw may be cut at maxBytes.
    void messageFetched(quint32 uid, const QByteArray &raw, qint64 size);
    void fetchDone();
    void closed();
    // Why the session cannot go on, for the user: the server's words or
    // the socket's, never the password. The connection is dropped.
    void failed(const QString &why);
    // Each command as it went out (the sign-in's as "AUTHENTICATE PLAIN ***")
    // and each status reply, for a log.
    void traced(const QString &line);

private:
    struct Private;
    Private *d;
};
