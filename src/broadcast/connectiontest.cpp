/*
 * Runs one SMTP conversation in probe mode and gathers what it says into a report. The handlers
 * connected in the constructor fill the report: problems and the sign-in as they happen, the rest
 * copied over at the end, just before finished() is emitted. start() builds the delivery, so a
 * report read earlier is incomplete.
 */
#include "broadcast/connectiontest.h"

#include "broadcast/connectiondelivery.h"
#include "smtp/certificatetrust.h"

ConnectionTest::ConnectionTest(QObject *parent) : QObject(parent), m_conversation(this)
{
    connect(&m_conversation, &SmtpConversation::problem, this,
            [this](const QString &text) { m_report.problems.append(text); });
    connect(&m_conversation, &SmtpConversation::socketError, this,
            [this](QAbstractSocket::SocketError, const QString &text) {
        m_report.problems.append(text);
    });
    connect(&m_conversation, &SmtpConversation::signedIn, this, [this] { m_report.signedIn = true; });
    connect(&m_conversation, &SmtpConversation::finished, this, [this](DeliveryOutcome outcome) {
        m_report.outcome = outcome;
        m_report.greeting = m_conversation.greeting();
        m_report.extensions = m_conversation.extensions();
        m_report.tls = m_conversation.tlsDescription();
        m_report.certificate = m_conversation.peerCertificate();
        m_report.certificateRefused = m_conversation.certificateRefused();
        // Both verdicts need the certificate errors of a refusal; without one they keep the false
        // that start() reset them to.
        if (m_report.certificateRefused) {
            const QList<QSslError> &errors = m_conversation.certificateErrors();
            m_report.certificateTrustable = CertificateTrust::canBeTrusted(errors, m_report.certificate);
            m_report.certificateExpired = CertificateTrust::hasExpired(errors, m_report.certificate);
        }
        emit finished();
    });
}

ConnectionTest::~ConnectionTest()
{
    m_conversation.abort();
}

void ConnectionTest::start(const QString &server, const ConnectionSettings &connection,
                           const QString &password)
{
    SmtpDelivery delivery;
    delivery.server = server;
    // The server goes in first, as apply() compares it with the pinned certificate's; extended
    // comes after, as apply() turns it off for default settings.
    ConnectionDelivery::apply(connection, &delivery);
    delivery.extended = true; // the test wants to see what the server offers
    delivery.probeOnly = true;
    if (connection.signIn)
        delivery.password = password;
    // Emptied before the conversation starts, so that problems of an earlier test don't stay in
    // this one's report.
    m_report = Report();
    m_conversation.start(delivery);
}
