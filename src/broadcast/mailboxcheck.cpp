/*
 * Reads the new messages of a mail folder over IMAP, page by page, and turns returned mail into
 * recorded events and removals from the address list. start() queues begin(), which opens the
 * record, loads the list and opens the session. The session's signals then lead through
 * onExamined() and onUidsFound() to fetchNextPage(), onMessage() and onPageFetched(), which
 * commits the page and asks for the next. Working state sits in Private, the outcome in m_result.
 * A check under way ends through end() and finish(); begin()'s early exits use finish() alone.
 */
#include "broadcast/mailboxcheck.h"

#include "broadcast/mailboxrules.h"
#include "smtp/returntokens.h"
#include "store/subscriberaddress.h"
#include "store/subscriberstore.h"

#include <QCryptographicHash>
#include <QHash>
#include <QLocale>
#include <QSet>
#include <QTimer>

namespace {

const QString kNotRead = QStringLiteral("The mailbox was not read: ");

// Reasons come with or without a full stop; one is added where it is missing, so "no password was
// given" ends as a sentence too.
QString notRead(const QString &why)
{
    QString line = kNotRead + why;
    if (!line.endsWith(QLatin1Char('.')))
        line += QLatin1Char('.');
    return line;
}

QString countOf(int count, const char *one, const char *many)
{
    return QStringLiteral("%1 %2").arg(QLocale::c().toString(count),
                                       QLatin1String(count == 1 ? one : many));
}

// Tallies of zero are left out. With 3 read, 1 read before, 2 bounced, 1 other and 1 removed, a
// completed check gives "Mailbox read: 4 new messages; 2 bounced, 1 other, 1 read before; 1
// address taken off the list."
QString summaryLine(const MailboxCheckResult &r, int removed)
{
    QStringList parts;
    const auto add = [&](int count, const char *words) {
        if (count > 0)
            parts << QStringLiteral("%1 %2").arg(QLocale::c().toString(count), QLatin1String(words));
    };
    add(r.bounced, "bounced");
    add(r.delayed, "delayed");
    add(r.complained, "complained");
    add(r.unsubscribed, "unsubscribed");
    add(r.autoReplies, r.autoReplies == 1 ? "automatic reply" : "automatic replies");
    add(r.other, "other");
    add(r.unrecognised, "unrecognised");
    add(r.alreadyRead, "read before");
    QString line = (r.completed ? QStringLiteral("Mailbox read: ")
                                : QStringLiteral("Mailbox read in part (cancelled): "))
        + countOf(r.read + r.alreadyRead, "new message", "new messages");
    if (!parts.isEmpty())
        line += QStringLiteral("; ") + parts.join(QStringLiteral(", "));
    return line + QStringLiteral("; ")
        + countOf(removed, "address taken off the list.", "addresses taken off the list.");
}

// Bounces and delays leave the switch to share the wording made from their status code; the other
// two kinds are named without it.
QString reasonOf(const ReturnedEvent &event)
{
    switch (event.kind) {
    case ReturnedKind::Complained:
        return QStringLiteral("spam complaint");
    case ReturnedKind::Unsubscribed:
        return QStringLiteral("unsubscribe request");
    case ReturnedKind::Bounced:
    case ReturnedKind::Delayed:
        break;
    }
    return MailboxRules::statusMeaning(event.status) + QStringLiteral(", ") + event.status;
}

} // namespace

// Lives as long as the MailboxCheck and is reused by its checks: start() resets the flags, begin()
// the data of a check, fetchNextPage() that of a page.
struct MailboxCheck::Private
{
    MailboxSettings mailbox;
    ImapSession session;
    // Opened anew by each check: data.mdb may have been replaced since.
    std::unique_ptr<ReturnedRecord> record;
    // From the record; needed to read the returned messages and to make the unsubscribe tokens
    // they are matched with.
    QByteArray secret;
    QString key;
    MailboxPosition position;
    // The folder's value as examined now; the one in position is what the record last kept, and
    // UIDs compare only while the two are equal.
    quint32 uidValidity = 0;
    QVector<quint32> uids; // still to fetch
    // An index into uids, not a UID.
    qsizetype nextUid = 0;
    // True from asking for a page until it is about to be committed; cancel() then leaves the
    // session alone.
    bool fetching = false;
    bool cancelRequested = false;
    bool ending = false;
    bool begun = false; // the session was asked to open
    // Raised only once a page's removals are committed, so the summary counts no removal that was
    // not written.
    int removed = 0;
    QVector<QPair<QString, QString>> pageRemoved; // address, why

    // The list, read once: match key to the address as stored.
    QHash<QString, QString> listed;
    QHash<QByteArray, QString> tokens; // made on the first token request
    bool tokensMade = false;
    QString unsubscribeAddress;

    // The page under way.
    CheckPage page;
    QVector<MailboxCheckEntry> pageEntries;
    // Digests the record doesn't have yet, so that a message found twice on one page is recognised
    // too.
    QSet<QByteArray> pageDigests;
    QSet<QString> pageDelayed;
    // Deliveries whose does-not-exist failure this check has counted, and
    // those of the page not yet in the record, by address key.
    QSet<QPair<qint64, qint64>> unknownCounted;
    QHash<QString, int> pageUnknown;
};

MailboxCheck::MailboxCheck(MailboxCheckHost *host, QObject *parent)
    : QObject(parent), d(new Private), m_host(host)
{
    connect(&d->session, &ImapSession::ready, this,
            [this] { d->session.examine(d->mailbox.folder); });
    connect(&d->session, &ImapSession::examined, this, &MailboxCheck::onExamined);
    connect(&d->session, &ImapSession::uidsFound, this, &MailboxCheck::onUidsFound);
    connect(&d->session, &ImapSession::messageFetched, this, &MailboxCheck::onMessage);
    connect(&d->session, &ImapSession::fetchDone, this, &MailboxCheck::onPageFetched);
    connect(&d->session, &ImapSession::closed, this, [this] { end(); });
    connect(&d->session, &ImapSession::failed, this, [this](const QString &why) {
        d->fetching = false;
        fail(why);
    });
}

MailboxCheck::~MailboxCheck()
{
    d->session.abort();
    delete d;
}

// Empty when a check can start. The settings are read afresh on each call, so a change made since
// the last one counts.
QString MailboxCheck::whyCannotCheck() const
{
    if (m_running)
        return QStringLiteral("The mailbox is being read already.");
    const MailboxSettings mailbox = m_file.readMailbox();
    if (!mailbox.isSet())
        return QStringLiteral("No mailbox is set: set one under Tools > Mailbox.");
    return mailbox.whyInvalid();
}

// The flag is set after start(), which clears it; that is in time because start() only queues
// begin(). It keeps end() from logging a failure, which then stands in m_result.problem alone.
void MailboxCheck::startBeforeBroadcast()
{
    if (m_running)
        return;
    start();
    m_beforeBroadcast = true;
}

void MailboxCheck::start()
{
    if (m_running)
        return;
    m_result = MailboxCheckResult();
    m_running = true;
    m_beforeBroadcast = false;
    d->cancelRequested = false;
    d->ending = false;
    d->fetching = false;
    d->begun = false;
    // The rest in the event loop: whoever waits for finished() is listening.
    QTimer::singleShot(0, this, &MailboxCheck::begin);
}

void MailboxCheck::begin()
{
    // A cancel() between start() and this queued call only sets the flag, since no session has
    // begun; it takes effect here, before anything is opened.
    if (d->cancelRequested) {
        m_result.cancelled = true;
        finish();
        return;
    }
    m_running = false; // whyCannotCheck() asks about another check
    const QString why = whyCannotCheck();
    m_running = true;
    if (!why.isEmpty()) {
        m_result.problem = notRead(why);
        finish();
        return;
    }
    d->mailbox = m_file.readMailbox();
    const MailboxSettings &mailbox = d->mailbox;
    // m_port replaces the port for the connection alone: the record's key and the pinned
    // certificate still go by the port in the settings.
    const quint16 port = m_port.value_or(mailbox.port);
    const std::optional<QString> password = m_host->mailboxPassword(mailbox);
    if (!password) {
        m_result.problem = notRead(QStringLiteral("no password was given"));
        finish();
        return;
    }
    // Looked at again because a cancel can arrive while the host gets the password, if it runs an
    // event loop for that.
    if (d->cancelRequested) {
        m_result.cancelled = true;
        finish();
        return;
    }
    d->record = std::make_unique<ReturnedRecord>();
    StoreError failure = d->record->open();
    // Each step runs only if the ones before it succeeded, so failure keeps the first error.
    // beginCheck() comes last: no check is begun in the record when the secret, the position or
    // the list could not be read.
    if (!failure.isError())
        failure = d->record->secret(&d->secret);
    d->key = ReturnedRecord::mailboxKey(mailbox.server.trimmed(), mailbox.port, mailbox.userName,
                                        mailbox.folder);
    if (!failure.isError())
        failure = d->record->position(d->key, &d->position);
    if (!failure.isError())
        failure = readList();
    if (!failure.isError())
        failure = d->record->beginCheck(d->key, &m_result.check);
    if (failure.isError()) {
        m_result.check = 0;
        m_result.problem = notRead(failure.message());
        finish();
        return;
    }
    m_result.lastRead = d->position.lastChecked;
    const MessageSettings options = m_file.readMessageSettings();
    // Without an unsubscribe address in the message settings, requests are expected at the
    // mailbox's own address.
    d->unsubscribeAddress = options.unsubscribeAddress.trimmed().isEmpty()
        ? mailbox.address()
        : options.unsubscribeAddress.trimmed();
    d->removed = 0;
    d->unknownCounted.clear();
    d->tokens.clear();
    d->tokensMade = false;
    d->uids.clear();
    d->nextUid = 0;

    m_host->appendLog(QStringLiteral("Reading the mailbox %1@%2, folder %3 ...")
                          .arg(mailbox.userName, mailbox.server.trimmed(), mailbox.folder));
    emit progress(QStringLiteral("Connecting to %1 ...").arg(mailbox.server.trimmed()), 0, 0);

    ImapAccount account;
    account.server = mailbox.server.trimmed();
    account.port = port;
    account.security = mailbox.security == MailboxSettings::Security::Tls
        ? ImapAccount::Security::Tls
        : ImapAccount::Security::StartTls;
    account.userName = mailbox.userName;
    account.password = *password;
    if (mailbox.pinHoldsFor(mailbox.server.trimmed(), mailbox.port)) {
        account.pinnedCertificate = mailbox.pinnedCertificate;
        account.pinnedExpiredAccepted = mailbox.pinnedExpiredAccepted;
    }
    d->session.setTimeouts(m_timeouts);
    d->session.setExtraCaCertificates(m_extraCaCertificates);
    // Set before open(), so that from here on cancel() ends the session itself instead of leaving
    // the flag to begin().
    d->begun = true;
    d->session.open(account);
}

// Loads the whole list into memory, so that looking up an address for a message needs no store
// access. Of addresses with the same match key the last one read stays, as insert() replaces.
StoreError MailboxCheck::readList()
{
    d->listed.clear();
    DataControl list;
    if (const StoreError e = list.Refresh(); e.isError())
        return e;
    for (const QString &address : list.Recordset().readToTheEnd())
        d->listed.insert(SubscriberAddress::matchKey(address.trimmed()), address);
    return {};
}

void MailboxCheck::onExamined(const ImapFolderStatus &status)
{
    d->uidValidity = status.uidValidity;
    // UIDs keep their meaning only while UIDVALIDITY stays the same. With a stored value of 7 and
    // last UID 120, a folder still at 7 is searched from 121; one now at 8 is searched from 1, and
    // the digests keep messages read before from counting again.
    const bool same = d->position.known && d->position.uidValidity == status.uidValidity;
    if (!same)
        d->position.lastUid = 0; // a new folder by that name: every message again, by digest
    emit progress(QStringLiteral("Looking for new messages ..."), 0, 0);
    d->session.searchFrom(d->position.lastUid + 1);
}

void MailboxCheck::onUidsFound(const QVector<quint32> &uids)
{
    d->uids.clear();
    // "n:*" names the last message even when it is older than n.
    for (quint32 uid : uids) {
        // After UID 120, the search from 121 may still return 120 when nothing newer exists; it is
        // dropped here.
        if (uid > d->position.lastUid)
            d->uids.append(uid);
    }
    // The order matters: the last UID of a committed page becomes the stored position, so no
    // smaller one may be left for a later page.
    std::sort(d->uids.begin(), d->uids.end());
    d->nextUid = 0;
    m_result.total = int(d->uids.size());
    if (d->uids.isEmpty() && (!d->position.known || d->position.uidValidity != d->uidValidity)) {
        // Keep the new UIDVALIDITY even with nothing to read.
        CheckPage empty;
        empty.uidValidity = d->uidValidity;
        empty.lastUid = 0;
        if (const StoreError e = d->record->commitPage(m_result.check, empty); e.isError()) {
            fail(e.message());
            return;
        }
        d->position.known = true;
        d->position.uidValidity = d->uidValidity;
    }
    fetchNextPage();
}

// The cancel is looked at before the end of the list, so a check cancelled during its last page
// ends as cancelled, though that page has been written.
void MailboxCheck::fetchNextPage()
{
    if (d->cancelRequested) {
        m_result.cancelled = true;
        logoutAndEnd();
        return;
    }
    if (d->nextUid >= d->uids.size()) {
        m_result.completed = true;
        logoutAndEnd();
        return;
    }
    // mid() stops at the end of the list: with a page size of 20, say, 45 UIDs would make pages of
    // 20, 20 and 5.
    const QVector<quint32> page = d->uids.mid(d->nextUid, kPageSize);
    d->nextUid += page.size();
    d->page = CheckPage();
    d->page.uidValidity = d->uidValidity;
    // The highest UID asked for, not the highest received: a message deleted from the folder
    // meanwhile does not hold the position back.
    d->page.lastUid = page.last();
    d->pageEntries.clear();
    d->pageDigests.clear();
    d->pageDelayed.clear();
    d->pageUnknown.clear();
    d->pageRemoved.clear();
    d->fetching = true;
    d->session.fetch(page, kMaxMessageBytes);
}

// Handles one message of the page under way. Digests, events and removals gather in d->page and
// reach the record only in onPageFetched(), while the tallies, the changes and d->listed move at
// once.
void MailboxCheck::onMessage(quint32 uid, const QByteArray &raw, qint64 size)
{
    Q_UNUSED(size);
    // Each earlier message went into one of the two counts, so their sum plus one is this
    // message's place.
    const int done = m_result.read + m_result.alreadyRead + 1;
    emit progress(QStringLiteral("Reading message %1 of %2")
                      .arg(QLocale::c().toString(done), QLocale::c().toString(m_result.total)),
                  done, m_result.total);
    // The content identifies a message, not its UID, so one that was copied or got a new UID is
    // still known as read.
    const QByteArray digest = QCryptographicHash::hash(raw, QCryptographicHash::Sha256);
    bool seen = d->pageDigests.contains(digest);
    if (!seen) {
        if (const StoreError e = d->record->wasRead(digest, &seen); e.isError()) {
            d->session.abort();
            d->fetching = false;
            fail(e.message());
            return;
        }
    }
    if (seen) {
        ++m_result.alreadyRead;
        return;
    }
    d->pageDigests.insert(digest);
    d->page.digests.append(digest);
    ++m_result.read;

    const ReturnedMessage message = ReturnedMessage::read(raw, d->secret);
    MailboxFacts facts;
    facts.removeAfterFailures = d->mailbox.removeAfterFailures;
    facts.unsubscribeAddress = d->unsubscribeAddress;
    // A failed lookup doesn't end the check: the rules get an empty address instead.
    facts.deliveredAddress = [this](const ReturnTokens::Delivery &delivery) {
        QString address;
        if (d->record->deliveredAddress(delivery.broadcast, delivery.seq, &address).isError())
            return QString();
        return address;
    };
    // Gives the address as the list spells it, or an empty string. Addresses taken off earlier in
    // this check are gone from d->listed, so a later message about one finds it unlisted.
    facts.listed = [this](const QString &address) {
        return d->listed.value(SubscriberAddress::matchKey(address.trimmed()));
    };
    facts.tokenOwner = [this](const QByteArray &token) {
        // Matching works the other way round: a token is made for each listed address and looked
        // up by value. That passes over the whole list, so it waits for the first message that
        // needs it and serves the rest of the check.
        if (!d->tokensMade) {
            for (const QString &address : std::as_const(d->listed))
                d->tokens.insert(ReturnTokens::unsubscribeToken(d->secret, address), address);
            d->tokensMade = true;
        }
        const QString owner = d->tokens.value(token.toLower());
        // Taken off earlier in this check: no longer on the list.
        return d->listed.contains(SubscriberAddress::matchKey(owner)) ? owner : QString();
    };
    // Adds up the failures in the record, those of this page not yet committed, and this one
    // unless its delivery was counted already. With 1 in the record and none on the page, a new
    // delivery gives 1 + 0 + 1 = 2; a second notice about that same delivery then gives 1 + 1 + 0,
    // again 2.
    facts.unknownAddressFailures = [this](const QString &address,
                                          const ReturnTokens::Delivery &delivery) {
        const QString key = SubscriberAddress::matchKey(address);
        int recorded = 0;
        d->record->unknownAddressFailures(address, &ReturnedMessage::saysAddressUnknown, &recorded);
        const bool counted = d->unknownCounted.contains({delivery.broadcast, delivery.seq});
        return recorded + d->pageUnknown.value(key) + (counted ? 0 : 1);
    };
    const MailboxDecision decision = MailboxRules::decide(message, facts);

    switch (decision.tally) {
    case MailboxDecision::Tally::Bounced: ++m_result.bounced; break;
    case MailboxDecision::Tally::Delayed: ++m_result.delayed; break;
    case MailboxDecision::Tally::Complained: ++m_result.complained; break;
    case MailboxDecision::Tally::Unsubscribed: ++m_result.unsubscribed; break;
    case MailboxDecision::Tally::AutoReply: ++m_result.autoReplies; break;
    case MailboxDecision::Tally::Other: ++m_result.other; break;
    case MailboxDecision::Tally::Unrecognised: ++m_result.unrecognised; break;
    }
    const QString key = SubscriberAddress::matchKey(decision.address);
    if (decision.event) {
        ReturnedEvent event = *decision.event;
        // The time of reading, not a date from the message.
        event.when = QDateTime::currentDateTimeUtc();
        // Ties the event to this check, the number by which undo() is later asked to take it back.
        event.check = m_result.check;
        d->page.events.append(event);
        // Several notices may come back for one delivery; the set lets it count once towards the
        // address's failures. The key must be made by matchKey(), as unknownAddressFailures looks
        // it up that way.
        if (event.kind == ReturnedKind::Bounced && ReturnedMessage::saysAddressUnknown(event.status)
            && !d->unknownCounted.contains({event.broadcast, event.seq})) {
            d->unknownCounted.insert({event.broadcast, event.seq});
            d->pageUnknown[key] += 1;
        }
        // Only noted here: whether to propose a removal depends on the record, which gets this
        // page's events later.
        if (event.kind == ReturnedKind::Delayed)
            d->pageDelayed.insert(decision.address);
        AddressChange change;
        change.address = decision.address;
        change.action = decision.remove ? AddressChange::Action::Removed
                                        : AddressChange::Action::Marked;
        change.why = event.kind;
        change.status = event.status;
        m_result.changes.append(change);
        if (decision.remove) {
            d->page.remove.append(decision.address);
            d->pageRemoved.append({decision.address, reasonOf(event)});
            // Taken out at once, so that later messages of this check see the address as gone.
            // Should the commit fail, the check ends and finish() drops the whole map.
            d->listed.remove(key);
        }
    }
    // Independent of the event: a message can be shown without having one, and its entry then has
    // no status or diagnostic.
    if (decision.listed) {
        MailboxCheckEntry entry;
        entry.uid = uid;
        entry.kind = message.kind;
        entry.from = message.fromDisplay.isEmpty() ? message.from : message.fromDisplay;
        entry.subject = message.subject;
        entry.address = decision.address;
        if (decision.event) {
            entry.status = decision.event->status;
            entry.diagnostic = decision.event->diagnostic;
        }
        entry.outcome = decision.outcome;
        d->pageEntries.append(entry);
    }
}

// The commit comes first; the log lines, proposals and entries follow it, so they tell only of
// what the record has accepted.
void MailboxCheck::onPageFetched()
{
    d->fetching = false;
    if (const StoreError e = d->record->commitPage(m_result.check, d->page); e.isError()) {
        // Nothing of this page counts: the next check reads it again.
        d->session.abort();
        fail(e.message());
        return;
    }
    // Keeps the position in memory level with the one just committed.
    d->position.known = true;
    d->position.uidValidity = d->page.uidValidity;
    d->position.lastUid = d->page.lastUid;
    for (const auto &[address, why] : std::as_const(d->pageRemoved)) {
        ++d->removed;
        m_host->appendLog(QStringLiteral("Taken off the list onto the do-not-mail list: %1 (%2)")
                              .arg(address, why));
    }
    for (const QString &address : std::as_const(d->pageDelayed)) {
        int broadcasts = 0;
        // A failed count costs only the proposal for this address, not the check.
        if (d->record->delayedBroadcasts(address, &broadcasts).isError())
            continue;
        // An address may have been proposed after an earlier page, or be delayed and then removed
        // on this same page; neither gets a proposal now.
        if (broadcasts >= kTemporaryFailuresToPropose && !m_result.proposedRemovals.contains(address)
            && d->listed.contains(SubscriberAddress::matchKey(address))) {
            m_result.proposedRemovals.append(address);
            AddressChange change;
            change.address = address;
            // The address stays on the list: it goes only when removeProposed() is called with it.
            change.action = AddressChange::Action::Proposed;
            change.why = ReturnedKind::Delayed;
            m_result.changes.append(change);
        }
    }
    for (const MailboxCheckEntry &entry : std::as_const(d->pageEntries)) {
        m_result.entries.append(entry);
        emit entryAdded(entry);
    }
    d->pageEntries.clear();
    fetchNextPage();
}

// Where the check stands decides who ends it. During a page, fetchNextPage() sees the flag after
// the commit; before the session was asked to open, begin() does; once logging out, the ending
// already under way goes on. Otherwise the session is waiting for the server with nothing to
// write, and is dropped here.
void MailboxCheck::cancel()
{
    if (!m_running || d->cancelRequested)
        return;
    d->cancelRequested = true;
    // A page under way is written first; otherwise the session goes now.
    if (d->fetching || d->ending || !d->begun)
        return;
    d->session.abort();
    m_result.cancelled = true;
    end();
}

void MailboxCheck::logoutAndEnd()
{
    if (d->ending)
        return;
    d->ending = true;
    // A session that is no longer open has nothing to log out of, so the check ends here instead
    // of waiting for closed().
    if (d->session.isOpen())
        d->session.logout(); // closed() ends it
    else
        end();
}

// Ends the check early; pages committed before stay in the record. A failure after a requested
// cancel is reported as the cancel, without a problem text.
void MailboxCheck::fail(const QString &why)
{
    if (!m_running)
        return;
    d->session.abort();
    // Taken back because the last page may already have set it: a failure while logging out still
    // leaves the check not completed.
    m_result.completed = false;
    if (d->cancelRequested)
        m_result.cancelled = true;
    else
        m_result.problem = notRead(why);
    end();
}

void MailboxCheck::end()
{
    if (!m_running)
        return;
    // The check number is 0 until beginCheck() has given one, and then there is nothing to close
    // in the record.
    if (m_result.check != 0)
        d->record->endCheck(m_result.check, m_result.completed);
    if (m_result.problem.isEmpty())
        m_host->appendLog(summaryLine(m_result, d->removed));
    else if (!m_beforeBroadcast)
        m_host->appendLog(m_result.problem);
    finish();
}

// The guard lets finished() come once for each check, even if a failure and a close both arrive.
void MailboxCheck::finish()
{
    if (!m_running)
        return;
    m_running = false;
    d->ending = false;
    d->fetching = false;
    d->begun = false;
    d->record.reset();
    d->listed.clear();
    d->tokens.clear();
    // Emitted last, with the state already reset, so that a slot may read the result or start the
    // next check at once.
    emit finished();
}

// Returns an empty string on success, else the reason for the user. It opens a record of its own,
// as finish() has dropped the check's.
QString MailboxCheck::undo(qint64 check, qsizetype *restored)
{
    *restored = 0;
    if (m_running)
        return QStringLiteral("Wait until the mailbox has been read, then undo.");
    ReturnedRecord record;
    StoreError e = record.open();
    if (!e.isError())
        e = record.undoCheck(check, restored);
    if (e.isError())
        return e.message();
    return {};
}

// An empty string means success, and an empty selection counts as that without opening the list.
// The log lines are written only after removeAll() has succeeded.
QString MailboxCheck::removeProposed(qint64 check, const QStringList &addresses)
{
    Q_UNUSED(check);
    if (addresses.isEmpty())
        return {};
    DataControl list;
    StoreError e = list.Refresh();
    qsizetype removed = 0;
    if (!e.isError())
        e = list.Recordset().removeAll(addresses, &removed);
    if (e.isError())
        return e.message();
    for (const QString &address : addresses)
        m_host->appendLog(QStringLiteral("Taken off the list onto the do-not-mail list: %1 "
                                         "(delayed in %2 broadcasts or more)")
                              .arg(address)
                              .arg(kTemporaryFailuresToPropose));
    return {};
}
