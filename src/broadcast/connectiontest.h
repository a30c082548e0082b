#pragma once

#include "smtp/smtpconversation.h"
#include "store/connectionsettings.h"

#include <QObject>
#include <QSslCertificate>
#include <QStringList>

#include <optional>

// The Connection window's Test: connection settings as typed, tried up to
// and including the sign-in, then QUIT; no mail goes out. The conversation
// runs in the event loop and its report comes with finished().
class ConnectionTest : public QObject
{
    Q_OBJECT

public:
    struct Report
    {
        DeliveryOutcome outcome = DeliveryOutcome::NotDelivered;
        QStringList problems; // why it failed, as the server and the socket said
        bool signedIn = false;
        std::optional<SmtpReply> greeting;
        QStringList extensions;
        QString tls; // version and cipher; empty without TLS
        QSslCertificate certificate; // the server's, null if none came
        bool certificateRefused = false;
        // The certificate was refused only because no authority vouches for
        // it (and, perhaps, because it expired): the user may trust it.
        bool certificateTrustable = false;
        bool certificateExpired = false;
    };

    explicit ConnectionTest(QObject *parent = nullptr);
    // Drops a test still under way at once.
    ~ConnectionTest() override;

    void setTimeouts(const SmtpTimeouts &timeouts) { m_conversation.setTimeouts(timeouts); }
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates)
    {
        m_conversation.setExtraCaCertificates(certificates);
    }

    // Tries them against that server; the password for a sign-in.
    void start(const QString &server, const ConnectionSettings &connection, const QString &password);
    void cancel() { m_conversation.cancel(); }
    bool isRunning() const { return m_conversation.isRunning(); }
    const Report &report() const { return m_report; }

signals:
    void finished();

private:
    SmtpConversation m_conversation;
    Report m_report;
};
