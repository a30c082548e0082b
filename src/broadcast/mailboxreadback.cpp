/*
 * Waits for one sent message to turn up in an IMAP folder, then turns what the receiving server
 * recorded about it into plain sentences. The session's signals drive it: ready leads to EXAMINE,
 * examined to a search, and an empty answer to a pause and another EXAMINE, until a UID is found
 * and fetched or the deadline passes. Search answers, fetch ends and failures that come while
 * m_running is false are ignored, and m_fetching keeps the deadline and further searches out once
 * the message is found.
 */
#include "broadcast/mailboxreadback.h"

#include "mailbox/authenticationresults.h"

MailboxReadBack::MailboxReadBack(QObject *parent) : QObject(parent), m_session(this)
{
    m_deadline.setSingleShot(true);
    m_again.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &MailboxReadBack::onDeadline);
    // EXAMINE again: a folder opened once may not show what arrived since.
    connect(&m_again, &QTimer::timeout, this, [this] { m_session.examine(m_folder); });
    connect(&m_session, &ImapSession::ready, this, [this] { m_session.examine(m_folder); });
    connect(&m_session, &ImapSession::examined, this, [this] { search(); });
    connect(&m_session, &ImapSession::uidsFound, this, &MailboxReadBack::onUids);
    connect(&m_session, &ImapSession::messageFetched, this, &MailboxReadBack::onFetched);
    connect(&m_session, &ImapSession::fetchDone, this, &MailboxReadBack::onFetchDone);
    connect(&m_session, &ImapSession::failed, this, &MailboxReadBack::onFailed);
}

// m_session is declared first and so destroyed last, after the timers and strings its handlers
// use; aborting here ends it while they still exist.
MailboxReadBack::~MailboxReadBack()
{
    m_session.abort();
}

void MailboxReadBack::setWaits(int waitMs, int everyMs)
{
    m_waitMs = waitMs;
    m_everyMs = everyMs;
}

void MailboxReadBack::setImapTimeouts(const ImapTimeouts &timeouts)
{
    m_session.setTimeouts(timeouts);
}

void MailboxReadBack::setExtraCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_session.setExtraCaCertificates(certificates);
}

void MailboxReadBack::start(const MailboxSettings &mailbox, const QString &password,
                            const QByteArray &messageId, const QString &fromDomain,
                            const QString &organizationalDomain)
{
    m_session.abort(); // the last one's LOGOUT, if it is still out
    m_running = true;
    m_fetching = false;
    m_sentences.clear();
    m_raw.clear();
    m_folder = mailbox.folder;
    m_messageId = messageId;
    // Trimmed because onFetchDone() tests it for emptiness: a name of blanks counts as none set.
    m_authservId = mailbox.authservId.trimmed();
    m_fromDomain = fromDomain;
    m_organizationalDomain = organizationalDomain;

    ImapAccount account;
    account.server = mailbox.server.trimmed();
    account.port = mailbox.port;
    account.security = mailbox.security == MailboxSettings::Security::Tls
        ? ImapAccount::Security::Tls
        : ImapAccount::Security::StartTls;
    account.userName = mailbox.userName;
    account.password = password;
    // Asked with the trimmed server name that is connected to; if the pin does not hold for it and
    // the port, the account keeps its defaults.
    if (mailbox.pinHoldsFor(account.server, account.port)) {
        account.pinnedCertificate = mailbox.pinnedCertificate;
        account.pinnedExpiredAccepted = mailbox.pinnedExpiredAccepted;
    }
    // Runs from before the connection is opened, so connecting and signing in use up the same wait
    // as the searches.
    m_deadline.start(m_waitMs);
    m_session.open(account);
}

// Does nothing when no run is under way, so a late cancel brings no second finished().
void MailboxReadBack::cancel()
{
    if (!m_running)
        return;
    m_session.abort();
    m_deadline.stop();
    m_again.stop();
    m_running = false;
    emit finished();
}

void MailboxReadBack::search()
{
    if (m_running && !m_fetching)
        m_session.searchHeader("Message-ID", QString::fromLatin1(m_messageId));
}

void MailboxReadBack::onUids(const QVector<quint32> &uids)
{
    if (!m_running)
        return;
    if (uids.isEmpty()) {
        // Started only after an empty answer, so searches do not overlap. With the defaults at
        // most 20 pauses of 3,000 ms fit in the 60,000 ms.
        m_again.start(m_everyMs);
        return;
    }
    // Found: the fetch is bounded by the session's own silence.
    m_deadline.stop();
    m_fetching = true;
    // If several messages match, only the last UID of the answer is fetched, with kMaxBytes as its
    // limit.
    m_session.fetch({uids.last()}, kMaxBytes);
}

void MailboxReadBack::onFetched(quint32, const QByteArray &raw, qint64)
{
    m_raw = raw;
}

void MailboxReadBack::onFetchDone()
{
    if (!m_running)
        return;
    m_sentences.append(QStringLiteral("The test message arrived in the mailbox."));
    QString authservId = m_authservId;
    // With no name set, the topmost header's server is used, and a sentence says so, since the
    // findings then rest on that assumption.
    const bool taken = authservId.isEmpty();
    if (taken) {
        authservId = AuthenticationResults::topmostAuthservId(m_raw);
        if (authservId.isEmpty()) {
            m_sentences.append(QStringLiteral(
                "The mailbox's server added no Authentication-Results header to it, so what it "
                "found of SPF, DKIM and DMARC cannot be told."));
            end();
            return;
        }
        m_sentences.append(QStringLiteral("The mailbox's server is taken to be %1; set it in "
                                          "Tools > Mailbox... if it is another.")
                               .arg(authservId));
    }
    m_sentences += AuthenticationResults::read(m_raw, authservId, m_fromDomain,
                                               m_organizationalDomain)
                       .sentences();
    end();
}

// Ends the run without end(): the session has already reported its failure, so there is no LOGOUT
// to send.
void MailboxReadBack::onFailed(const QString &why)
{
    if (!m_running)
        return;
    m_sentences.append(QStringLiteral("The test message could not be looked for in the mailbox: ")
                       + why);
    m_deadline.stop();
    m_again.stop();
    m_running = false;
    emit finished();
}

void MailboxReadBack::onDeadline()
{
    if (!m_running || m_fetching)
        return;
    m_sentences.append(QStringLiteral(
        "The test message did not arrive in the mailbox within a minute: check that it is in no "
        "other folder (such as spam) than the one under Tools > Mailbox..., and the log for "
        "whether the server took it; then send the test again."));
    end();
}

void MailboxReadBack::end()
{
    m_deadline.stop();
    m_again.stop();
    // Cleared before the session is closed, so a failure it reports while closing adds no
    // sentence. finished() comes last, when a new start() finds the state settled.
    m_running = false;
    // Between operations the session says LOGOUT and closes by itself;
    // nothing waits for it. In one, the connection is dropped.
    if (m_session.state() == ImapSession::State::Ready)
        m_session.logout();
    else
        m_session.abort();
    emit finished();
}
