/*
 * Tries out a mailbox's settings over one IMAP session and gathers what it learns in m_report. The
 * handlers connected in the constructor form a chain: each stores its part and asks for the next
 * step, from sign-in through the folder list and the opened folder to the head of the newest
 * message and the logout. start() sets a run going with a fresh report, and finish() ends it once,
 * whether the session closed or failed.
 */
#include "broadcast/mailboxtest.h"

#include "mailbox/authenticationresults.h"
#include "smtp/certificatetrust.h"

namespace {
// Enough of the newest message for its header.
constexpr qint64 kHeaderBytes = 65536;
} // namespace

MailboxTest::MailboxTest(QObject *parent) : QObject(parent)
{
    connect(&m_session, &ImapSession::ready, this, [this] {
        m_report.signedIn = true;
        m_report.tls = m_session.tlsDescription();
        m_report.certificate = m_session.peerCertificate();
        m_session.listFolders();
    });
    connect(&m_session, &ImapSession::foldersListed, this, [this](const QStringList &folders) {
        m_report.folders = folders;
        m_session.examine(m_folder);
    });
    connect(&m_session, &ImapSession::examined, this, [this](const ImapFolderStatus &status) {
        // The goal is reached here: the steps after it only look for the authserv-id to propose,
        // so a later failure sets problem but leaves ok true.
        m_report.ok = true;
        m_report.messages = status.exists;
        if (status.exists == 0) {
            m_session.logout();
            return;
        }
        // The newest message: the highest UID there is ("*" names it).
        m_session.searchFrom(status.uidNext > 1 ? status.uidNext - 1 : 1);
    });
    connect(&m_session, &ImapSession::uidsFound, this, [this](const QVector<quint32> &uids) {
        if (uids.isEmpty()) {
            m_session.logout();
            return;
        }
        // The byte limit keeps a message with large attachments from being downloaded whole just
        // for its header.
        m_session.fetch({uids.last()}, kHeaderBytes);
    });
    connect(&m_session, &ImapSession::messageFetched, this,
            [this](quint32, const QByteArray &raw, qint64) {
        m_report.proposedAuthservId = AuthenticationResults::topmostAuthservId(raw);
    });
    connect(&m_session, &ImapSession::fetchDone, this, [this] { m_session.logout(); });
    connect(&m_session, &ImapSession::closed, this, [this] { finish(); });
    connect(&m_session, &ImapSession::failed, this, [this](const QString &why) {
        m_report.problem = why;
        // Read here too because a failure may come before ready, the other place that stores it.
        m_report.certificate = m_session.peerCertificate();
        m_report.certificateRefused = m_session.certificateRefused();
        if (m_report.certificateRefused) {
            const QList<QSslError> &errors = m_session.certificateErrors();
            m_report.certificateTrustable = CertificateTrust::canBeTrusted(errors, m_report.certificate);
            m_report.certificateExpired = CertificateTrust::hasExpired(errors, m_report.certificate);
        }
        // Signed in and the folder open: a failure after that still leaves
        // the settings good.
        finish();
    });
}

MailboxTest::~MailboxTest()
{
    // m_session is the first member declared and so the last destroyed: it is ended here while
    // m_report, which its handlers write to, still exists.
    m_session.abort();
}

void MailboxTest::start(const MailboxSettings &mailbox, const QString &password)
{
    m_session.abort();
    m_report = Report();
    m_folder = mailbox.folder.isEmpty() ? QStringLiteral("INBOX") : mailbox.folder;
    ImapAccount account;
    account.server = mailbox.server.trimmed();
    account.port = mailbox.port;
    account.security = mailbox.security == MailboxSettings::Security::Tls
        ? ImapAccount::Security::Tls : ImapAccount::Security::StartTls;
    account.userName = mailbox.userName;
    account.password = password;
    if (mailbox.pinHoldsFor(account.server, account.port)) {
        account.pinnedCertificate = mailbox.pinnedCertificate;
        account.pinnedExpiredAccepted = mailbox.pinnedExpiredAccepted;
    }
    // Set before open(), so that a failure reported from within that call would still get through
    // finish().
    m_running = true;
    m_session.open(account);
}

void MailboxTest::cancel()
{
    if (!m_running)
        return;
    m_session.abort();
    m_running = false;
}

void MailboxTest::finish()
{
    if (!m_running)
        return;
    m_running = false;
    emit finished();
}
