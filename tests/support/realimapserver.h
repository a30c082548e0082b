#pragma once

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's Dovecot on two free loopback ports (IMAP with STARTTLS, and
// IMAP over TLS), with a configuration, state, log and mail folder of its
// own under a temporary folder; never the system's instance. Users and
// their passwords are the test's, kept in Dovecot's passwd-file only as
// SHA-256 digests. Each user's mail is a Maildir the test delivers into.
class RealImapServer
{
public:
    RealImapServer();
    ~RealImapServer(); // stops the server

    // Before start(): the certificate and key Dovecot presents.
    void setTlsIdentity(const QString &certificatePath, const QString &keyPath);
    // Before start(): a user who can sign in.
    void addUser(const QString &user, const QString &password);

    bool start(QString *why);
    void stop();
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    quint16 imapPort() const { return m_imapPort; }
    quint16 imapsPort() const { return m_imapsPort; }

    // Puts one message into the user's INBOX as a mail delivery agent
    // would (written into Maildir/tmp, then renamed into Maildir/new), for
    // Dovecot to see at the next EXAMINE or SEARCH.
    bool deliver(const QString &user, const QByteArray &raw);
    // The INBOX gets a new UIDVALIDITY: with Dovecot stopped, its UID list
    // and indexes go, and it starts again on the same ports.
    bool resetUidValidity(const QString &user, QString *why);
    // The names of the files in the user's INBOX (new/ and cur/), for
    // checking the flags Dovecot keeps in them (":2,S" once seen).
    QStringList messageFiles(const QString &user) const;
    // Dovecot's log so far, for a failing test to show.
    QByteArray log() const;

private:
    QString maildir(const QString &user) const;
    bool writeConfiguration(QString *why);
    bool makeMaildir(const QString &user, QString *why);
    bool launch(QString *why);
    bool waitForPort(quint16 port);

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_certificatePath;
    QString m_keyPath;
    QHash<QString, QByteArray> m_digests; // user -> base64 SHA-256 of the password
    quint16 m_imapPort = 0;
    quint16 m_imapsPort = 0;
    int m_delivered = 0;
};
