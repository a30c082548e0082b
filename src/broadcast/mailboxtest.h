#pragma once

#include "mailbox/imapsession.h"
#include "store/connectionsettings.h"

#include <QObject>
#include <QSslCertificate>
#include <QStringList>

// The Mailbox window's Test: the settings as typed, tried up to opening the
// folder read-only, then LOGOUT. Its report comes with finished().
class MailboxTest : public QObject
{
    Q_OBJECT

public:
    struct Report
    {
        bool ok = false;       // signed in and opened the folder
        QString problem;       // why not, for the user
        bool signedIn = false;
        QStringList folders;   // the server's, to choose from
        quint32 messages = 0;  // in the folder
        QString tls;           // version and cipher
        QSslCertificate certificate;
        bool certificateRefused = false;
        bool certificateTrustable = false; // only no authority vouches for it (perhaps expired)
        bool certificateExpired = false;
        // The authserv-id of the newest message's topmost
        // Authentication-Results: what to propose; empty for none.
        QString proposedAuthservId;
    };

    explicit MailboxTest(QObject *parent = nullptr);
    ~MailboxTest() override;

    void setTimeouts(const ImapTimeouts &timeouts) { m_session.setTimeouts(timeouts); }
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates)
    {
        m_session.setExtraCaCertificates(certificates);
    }
    void start(const MailboxSettings &mailbox, const QString &password);
    void cancel();
    bool isRunning() const { return m_running; }
    const Report &report() const { return m_report; }

signals:
    void finished();

private:
    void finish();

    ImapSession m_session;
    QString m_folder;
    Report m_report;
    bool m_running = false;
};
