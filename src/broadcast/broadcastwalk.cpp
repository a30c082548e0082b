#include "broadcast/broadcastwalk.h"

#include "broadcast/broadcast.h"
#include "broadcast/severalconnections.h"
#include "store/subscriberaddress.h"
#include "store/visibletext.h"

#include <QEventLoop>

#include <algorithm>
#include <utility>

namespace {

constexpr qint64 kDay = 24 * 3600 * 1000;

QString minutesText(qint64 milliseconds)
{
    const qint64 minutes = (milliseconds + 59999) / 60000;
    return minutes == 1 ? QStringLiteral("about 1 minute")
                        : QStringLiteral("about %1 minutes").arg(minutes);
}

} // namespace

BroadcastWalk::BroadcastWalk(Broadcast &broadcast, DeliveryRecord *record,
                             const AddressArray &addresses)
    : m_broadcast(broadcast), m_clock(*broadcast.m_paceClock), m_record(record),
      m_addresses(addresses), m_count(int(addresses.size())),
      // Read at the start of each broadcast, as the connection is.
      m_paceSettings(broadcast.connectionSettingsFile().readPace()),
      m_pace(m_paceSettings.perMinute), m_connectionsAtOnce(m_paceSettings.connectionsAtOnce)
{
    m_walkStarted = m_clock.now();
    m_lastProgress = m_walkStarted;
    if (m_record && m_paceSettings.perDay > 0) {
        const QDateTime now = m_clock.wallNow();
        QVector<QDateTime> recorded;
        m_recordFailure = m_record->deliveredSince(now.addMSecs(-kDay), now, &recorded);
        for (const QDateTime &at : std::as_const(recorded))
            m_deliveredToday.append(m_walkStarted - at.msecsTo(now));
    }
}

void BroadcastWalk::log(const QString &line)
{
    m_broadcast.log(line);
}

std::optional<BroadcastWalk::Skip> BroadcastWalk::skipOf(const QString &address) const
{
    Skip skip;
    skip.result.outcome = RecordedOutcome::Skipped;
    if (!SubscriberAddress::isUsable(address)) {
        skip.line = QStringLiteral("Invalid mail address of the sender");
        skip.result.reply = QStringLiteral("not a usable address");
        return skip;
    }
    // Someone who asked to be taken off, back on the list through Add,
    // another program or a restored backup.
    const QString key = SubscriberAddress::matchKey(address);
    if (m_doNotMail.contains(key)) {
        skip.line = QStringLiteral("Not sent to %1: it is on the do-not-mail list").arg(address);
        skip.result.reply = QStringLiteral("on the do-not-mail list");
        return skip;
    }
    if (const auto reason = m_skips.constFind(key); reason != m_skips.cend()) {
        skip.line = QStringLiteral("Not sent to %1: %2").arg(address, *reason);
        skip.result.reply = *reason;
        return skip;
    }
    return std::nullopt;
}

void BroadcastWalk::run()
{
    if (m_paceSettings.connectionsAtOnce > 1)
        SeveralConnections(*this).run();
    else
        walkOneConnection();
    // A stop leaves the retries still waiting to the resume: their rows say
    // so, and the record's end hands them over.
}

bool BroadcastWalk::retryQueued(int index) const
{
    return std::any_of(m_retries.cbegin(), m_retries.cend(),
                       [index](const PendingRetry &retry) { return retry.index == index; });
}

QList<PendingRetry>::iterator BroadcastWalk::soonestRetryDue(qint64 now)
{
    const auto soonest = std::min_element(
        m_retries.begin(), m_retries.end(),
        [](const PendingRetry &a, const PendingRetry &b) { return a.due < b.due; });
    if (soonest != m_retries.end() && (soonest->due <= now || m_nextFresh >= m_count))
        return soonest;
    return m_retries.end();
}

bool BroadcastWalk::dailyLimitAllows(int underWay)
{
    if (m_paceSettings.perDay <= 0)
        return true;
    const qint64 dayAgo = m_clock.now() - kDay;
    while (!m_deliveredToday.isEmpty() && m_deliveredToday.first() < dayAgo)
        m_deliveredToday.removeFirst();
    // The messages under way may all be delivered.
    return m_deliveredToday.size() + underWay < m_paceSettings.perDay;
}

void BroadcastWalk::logDailyLimitStop()
{
    const int perDay = m_paceSettings.perDay;
    const QDateTime allowed = m_clock.wallNow().addMSecs(
        m_deliveredToday.at(m_deliveredToday.size() - perDay) + kDay - m_clock.now());
    log(QStringLiteral("Broadcast stopped: the limit of %1 messages a day is reached. %2 "
                       "addresses are left; more are allowed from %3, when Send Mail "
                       "continues it.")
            .arg(perDay)
            .arg(left())
            .arg(allowed.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
    m_stopped = true;
}

void BroadcastWalk::logStopAfter()
{
    log(QStringLiteral("Broadcast stopped after address ") + QString::number(m_nextFresh)
        + QStringLiteral(" of ") + QString::number(m_count)
        + QStringLiteral("; Send Mail continues it."));
    m_stopped = true;
}

bool BroadcastWalk::stopsForUnsendableSettings(int index, DeliveryOutcome outcome)
{
    // Each delivery reads the settings again. A sender's address lost
    // meanwhile, or message options broken, would fail every address left,
    // each with its line. Nothing went out: the resume sends to this one too.
    if (outcome != DeliveryOutcome::NotDelivered || m_broadcast.whyNoMessageCanGo().isEmpty())
        return false;
    log(QStringLiteral("Broadcast stopped at address ") + QString::number(index + 1)
        + QStringLiteral(" of ") + QString::number(m_count) + QStringLiteral(" (")
        + m_addresses.at(index)
        + QStringLiteral("); it and the addresses after it were not sent to."));
    m_stopped = true;
    return true;
}

void BroadcastWalk::slowDown(const SmtpReply &reply, bool atGreeting)
{
    if (m_connectionsAtOnce > 1 && refusesConnection(reply.code, reply.text(), atGreeting)) {
        --m_connectionsAtOnce;
        ++m_paceChanges;
        log(QStringLiteral("The server refused a connection (")
            + VisibleText::escaped(reply.text())
            + (m_connectionsAtOnce == 1
                   ? QStringLiteral("): 1 connection at once from now on.")
                   : QStringLiteral("): %1 connections at once from now on.").arg(m_connectionsAtOnce)));
        return;
    }
    const int before = m_pace.perMinute();
    const int after = m_pace.slowDown(m_clock.now());
    if (after == before)
        return;
    ++m_paceChanges;
    log(QStringLiteral("The server asked to slow down (") + VisibleText::escaped(reply.text())
        + QStringLiteral("): at most %1 messages a minute from now on.").arg(after));
}

void BroadcastWalk::afterDelivery(int index, int triesDone, DeliveryOutcome outcome,
                                  const DeliveryEnd &end, const RecordedDelivery &result,
                                  int paceAtStart)
{
    const QString address = m_addresses.at(index);
    switch (outcome) {
    case DeliveryOutcome::Delivered:
        ++m_sent;
        // Kept only for a limit to count: a million of them would be memory
        // that grows to the last address.
        if (m_paceSettings.perDay > 0)
            m_deliveredToday.append(m_clock.now());
        log(QString::number(m_sent) + QStringLiteral(" Messages Sent"));
        break;
    case DeliveryOutcome::Unconfirmed:
        log(QStringLiteral("Delivery not confirmed for ") + address);
        break;
    case DeliveryOutcome::NotDelivered:
    case DeliveryOutcome::Cancelled:
        log(QStringLiteral("Message not sent to ") + address);
        break;
    }
    const std::optional<SmtpReply> reply = end.reply();
    // The server asked to go slower: for the rest of this broadcast. The
    // conversations under way when it changed heard the same, most likely.
    if (outcome == DeliveryOutcome::NotDelivered && reply && paceAtStart == m_paceChanges) {
        const bool atGreeting = end.conversation->endedAt() == SmtpConversation::State::Greeting;
        if (asksToSlowDown(reply->code, reply->text())
            || refusesConnection(reply->code, reply->text(), atGreeting))
            slowDown(*reply, atGreeting);
    }
    // Failed for now: tried again later, with a wait that doubles each time.
    if (end.failedForNow(outcome, result) && triesDone <= m_paceSettings.retries) {
        const qint64 waitSeconds =
            qint64(m_paceSettings.firstRetrySeconds) << std::min(triesDone - 1, 30);
        m_retries.append({index, triesDone, m_clock.now() + waitSeconds * 1000});
        // The server's 4xx, else why the conversation ended.
        const QString reason = reply && reply->kind() == QLatin1Char('4') ? reply->text()
            : !end.problem.isEmpty()                                      ? end.problem
                                                                          : end.socketError;
        log(QStringLiteral("Trying %1 again in %2 seconds: %3")
                .arg(address)
                .arg(waitSeconds)
                .arg(VisibleText::escaped(reason)));
    }
}

bool BroadcastWalk::stopsForRefusedSignIn(const DeliveryEnd &end)
{
    // Every address after it would be refused the same way, and providers
    // lock an account after repeated failed sign-ins.
    if (!end.conversationStarted || !end.conversation->signInRefused())
        return false;
    m_broadcast.m_passwords.clear(); // asked for again next time
    log(QStringLiteral("Broadcast stopped: the server refused the sign-in. Check the user name "
                       "and the password under Tools > Connection."));
    m_stopped = true;
    return true;
}

bool BroadcastWalk::stopsForTooLarge(int index, const DeliveryEnd &end)
{
    // The conversation's own line gave both sizes.
    if (!end.conversationStarted || !end.conversation->messageTooLarge())
        return false;
    log(QStringLiteral("Broadcast stopped at address ") + QString::number(index + 1)
        + QStringLiteral(" of ") + QString::number(m_count)
        + QStringLiteral(": the message is larger than the server takes, so nobody was sent it. "
                         "Make it smaller (fewer or smaller attachments), then click Send Mail "
                         "to continue."));
    m_stopped = true;
    return true;
}

void BroadcastWalk::logProgress()
{
    // How far a paced broadcast is, twice a minute at most.
    const qint64 now = m_clock.now();
    if (m_pace.perMinute() > 0 && now - m_walkStarted > 60000 && now - m_lastProgress >= 30000) {
        m_lastProgress = now;
        log(QStringLiteral("%1 of %2 delivered; %3 left at %4 messages a minute.")
                .arg(m_sent)
                .arg(m_count)
                .arg(minutesText(left() * m_pace.interval()))
                .arg(m_pace.perMinute()));
    }
}

bool BroadcastWalk::noteVersion(const SmtpDelivery &delivery, DeliveryEnd *end)
{
    // The boxes are read at every delivery: an edit during the broadcast is
    // a version of its own in the record, before it goes out.
    if (!m_record)
        return true;
    // The message as typed, placeholders and all, with the setting it was
    // built under.
    m_recordFailure = m_record->useVersion(delivery.typedSubject, delivery.typedBody,
                                           delivery.typedFillPlaceholders, &end->version);
    return !m_recordFailure.isError();
}

void BroadcastWalk::walkOneConnection()
{
    SmtpConversation *const mail = m_broadcast.m_mail;
    // An outcome is written as soon as the next conversation has asked for
    // its connection, in the time the server takes to answer; before that
    // conversation reads a reply, so that at most one address is in doubt at
    // any moment.
    std::optional<std::pair<int, RecordedDelivery>> unwritten;
    const auto writeOutcome = [&] {
        if (m_record && unwritten && !m_recordFailure.isError())
            m_recordFailure = m_record->recordOutcome(unwritten->first, unwritten->second);
        unwritten.reset();
        return !m_recordFailure.isError();
    };
    Broadcast::DeliverySteps steps;
    steps.messagesPerConnection = m_paceSettings.messagesPerConnection;
    steps.whileConnecting = writeOutcome;
    steps.beforeStart = [this](const SmtpDelivery &delivery, DeliveryEnd *end) {
        return noteVersion(delivery, end);
    };
    while (!m_recordFailure.isError()) {
        std::optional<PendingRetry> retry;
        if (const auto due = soonestRetryDue(m_clock.now()); due != m_retries.end()) {
            retry = *due;
            m_retries.erase(due);
        } else if (m_nextFresh >= m_count) {
            break;
        }
        const int index = retry ? retry->index : m_nextFresh++;
        const QString address = m_addresses.at(index);

        if (!dailyLimitAllows(0)) {
            if (retry)
                m_retries.append(*retry);
            else
                --m_nextFresh;
            logDailyLimitStop();
            break;
        }

        RecordedDelivery result;
        DeliveryEnd end;
        int triesDone = retry ? retry->triesDone : 0;
        const std::optional<Skip> skip = retry ? std::nullopt : skipOf(address);
        if (skip) {
            if (m_record)
                m_recordFailure = m_record->reserve(index);
            if (m_recordFailure.isError())
                break;
            log(skip->line);
            result = skip->result;
        } else {
            const qint64 startAt =
                std::max(m_pace.nextStart(m_clock.now()), retry ? retry->due : qint64(0));
            bool cancelledWhileWaiting = false;
            bool waited = false;
            if (startAt > m_clock.now()) {
                waited = true;
                // What is decided goes on the disk before the wait, and the
                // waiting address is marked: a kill during the wait leaves
                // it unsent rather than in doubt. A retry's row has its
                // failure; the next fresh one, reserved, was not started.
                if (!writeOutcome())
                    break;
                if (m_record)
                    m_recordFailure = m_record->markWaiting(retry ? m_nextFresh : index, true);
                if (m_recordFailure.isError())
                    break;
                m_broadcast.endIdleConnectionsBefore(startAt);
                cancelledWhileWaiting = !m_broadcast.waitUntil(startAt);
                if (cancelledWhileWaiting && m_broadcast.m_stopRequested) {
                    if (retry)
                        m_retries.append(*retry);
                    else
                        --m_nextFresh;
                    logStopAfter();
                    break;
                }
            }
            // The trace comes before the conversation, durably; a retry's
            // row is in flight again.
            if (m_record && !retry)
                m_recordFailure = m_record->reserve(index);
            if (m_record && !retry && waited && !cancelledWhileWaiting
                && !m_recordFailure.isError())
                m_recordFailure = m_record->markWaiting(index, false);
            if (m_record && retry && waited && !m_recordFailure.isError())
                m_recordFailure = m_record->markWaiting(m_nextFresh, false);
            if (m_record && retry && writeOutcome())
                m_recordFailure = m_record->forgetOutcome(index);
            if (m_recordFailure.isError())
                break;
            DeliveryOutcome outcome = DeliveryOutcome::Cancelled;
            int paceAtStart = m_paceChanges;
            if (cancelledWhileWaiting) {
                // Cancel during the wait: this address, without a conversation.
                m_broadcast.m_lastEnd.conversationStarted = false;
            } else {
                m_pace.conversationStarted(m_clock.now());
                ++triesDone;
                const QMetaObject::Connection mailStarted =
                    QObject::connect(mail, &SmtpConversation::mailStarted, &m_broadcast,
                                     [&] { m_pace.mailStarted(m_clock.now()); });
                steps.seq = m_record ? std::optional<qint64>(m_record->seqOf(index))
                                     : std::nullopt;
                outcome = m_broadcast.deliver(address, steps);
                QObject::disconnect(mailStarted);
            }
            if (m_recordFailure.isError())
                break; // this conversation ended before a word was said
            if (stopsForUnsendableSettings(index, outcome)) {
                if (m_record && retry)
                    m_recordFailure = m_record->forgetOutcome(index);
                break;
            }
            if (!cancelledWhileWaiting && stopsForTooLarge(index, m_broadcast.m_lastEnd)) {
                if (m_record && retry)
                    m_recordFailure = m_record->forgetOutcome(index);
                break;
            }
            end = m_broadcast.m_lastEnd;
            if (!cancelledWhileWaiting) {
                result = end.recorded(address, outcome);
            } else {
                result.outcome = RecordedOutcome::Cancelled;
                result.reply = QStringLiteral("cancelled while waiting");
            }
            afterDelivery(index, triesDone, outcome, end, result, paceAtStart);
            result.retryPending = retryQueued(index);
        }
        // No conversation took the one before (an unusable address, a
        // delivery refused before it started): it goes now.
        if (!writeOutcome())
            break;
        unwritten.emplace(index, result);
        if (stopsForRefusedSignIn(end))
            break;
        if (m_broadcast.m_stopRequested && (m_nextFresh < m_count || !m_retries.isEmpty())) {
            logStopAfter();
            break;
        }
        logProgress();
    }
    if (!m_recordFailure.isError())
        writeOutcome();
    mail->endConnection();
}
