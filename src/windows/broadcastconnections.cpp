// A broadcast over several connections at once: each conversation takes the
// next address not taken yet, in the store's order, and the walk waits for
// any of them in one event loop of its own. The pace, the daily limit and
// the retries are the walk's, so they hold for all connections together.

#include "windows/mainwindow.h"

#include "broadcast/broadcastwalk.h"
#include "store/subscriberaddress.h"

#include <QEventLoop>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// One connection of the walk and the address it carries.
struct Lane
{
    SmtpConversation *conversation = nullptr;
    std::unique_ptr<QObject> steps; // the log connections of its address
    bool busy = false;
    bool mailed = false; // its MAIL FROM went out
    bool retry = false;
    int index = -1;
    int triesDone = 0;
    DeliveryEnd end;
    QStringList block; // its address's lines, logged together when it ends
    DeliveryOutcome outcome = DeliveryOutcome::NotDelivered;
};

} // namespace

void Main::walkSeveralConnections(BroadcastWalk &walk)
{
    DeliveryRecord *const record = walk.record;
    StoreError &recordFailure = walk.recordFailure;
    const int laneCount = walk.paceSettings.connectionsAtOnce;
    // Kept past the walk: a QUIT goes on being answered after it.
    while (int(m_laneConversations.size()) < laneCount) {
        m_laneConversations.push_back(std::make_unique<SmtpConversation>(this));
        m_laneConversations.back()->setObjectName(
            QStringLiteral("Lane") + QString::number(m_laneConversations.size()));
    }
    std::vector<Lane> lanes(static_cast<size_t>(laneCount));
    QList<size_t> ended; // lanes whose address ended, in that order
    QEventLoop wait;
    QObject walkContext; // every connection below ends with the walk
    for (size_t i = 0; i < lanes.size(); ++i) {
        Lane &lane = lanes[i];
        lane.conversation = m_laneConversations[i].get();
        lane.conversation->setTimeouts(m_smtpTimeouts);
        lane.conversation->setExtraCaCertificates(m_extraCaCertificates);
        m_lanes.append(lane.conversation);
        connect(lane.conversation, &SmtpConversation::dataArrived, &walkContext,
                [this](const QByteArray &chunk) { Mail_DataArrival(chunk); });
        connect(lane.conversation, &SmtpConversation::socketError, &walkContext,
                [&lane](QAbstractSocket::SocketError error, const QString &description) {
            // A kept connection that the server closes between addresses
            // hits nobody.
            if (!lane.busy || !lane.conversation->isRunning())
                return;
            lane.end.socketError = description;
            lane.block.append(QString::number(static_cast<int>(error)) + QStringLiteral(" : ")
                              + description);
        });
        connect(lane.conversation, &SmtpConversation::finished, &walkContext,
                [&, i](DeliveryOutcome outcome) {
            lanes[i].outcome = outcome;
            ended.append(i);
            wait.quit();
        });
        connect(lane.conversation, &SmtpConversation::mailStarted, &walkContext, [&] {
            lane.mailed = true;
            walk.pace.mailStarted(m_paceClock->now());
        });
    }
    m_connectionsWait = &wait;

    int underWay = 0;
    bool ending = false; // no more starts: stopped, or the record failed
    while (true) {
        // What ended, in the order it ended: its lines as one block, then
        // the count line as ever.
        while (!ended.isEmpty()) {
            Lane &lane = lanes[ended.takeFirst()];
            lane.busy = false;
            --underWay;
            lane.steps.reset();
            if (lane.outcome == DeliveryOutcome::Delivered)
                lane.block.append(QStringLiteral("Mail Successfully Sent"));
            for (const QString &line : std::as_const(lane.block))
                AddLog(line);
            lane.block.clear();
            if (recordFailure.isError())
                continue; // what was under way ends; nothing more is decided
            if (lane.outcome == DeliveryOutcome::NotDelivered && !whyNoMessageCanGo().isEmpty()) {
                // Never started: back to the resume, unmarked.
                if (!walk.stopped)
                    stopsForUnsendableSettings(walk, lane.index, lane.outcome);
                if (record && lane.retry)
                    recordFailure = record->forgetOutcome(lane.index);
                if (record && !recordFailure.isError())
                    recordFailure = record->markSending(lane.index, false);
                ending = true;
                continue;
            }
            const RecordedDelivery result =
                recordedResult(walk.addresses.at(lane.index), lane.outcome, lane.end);
            afterDelivery(walk, lane.index, lane.triesDone, lane.outcome, lane.end, result);
            // On the disk before another address is marked: no more in doubt
            // than connections.
            if (record)
                recordFailure = record->recordOutcome(lane.index, result);
            if (!walk.stopped && stopsForRefusedSignIn(walk, lane.end))
                ending = true;
        }
        ending = ending || m_stopRequested || walk.stopped || recordFailure.isError();

        // Free connections take the next addresses, as far as the pace lets.
        qint64 wakeAt = -1;
        for (Lane &lane : lanes) {
            if (ending || lane.busy)
                continue;
            const qint64 now = m_paceClock->now();
            const auto soonest = std::min_element(
                walk.retries.begin(), walk.retries.end(),
                [](const PendingRetry &a, const PendingRetry &b) { return a.due < b.due; });
            std::optional<PendingRetry> retry;
            if (soonest != walk.retries.end()
                && (soonest->due <= now || walk.nextFresh >= walk.count)) {
                retry = *soonest;
            } else if (walk.nextFresh >= walk.count) {
                break;
            }
            const int index = retry ? retry->index : walk.nextFresh;
            const QString &address = walk.addresses.at(index);
            if (!retry && !SubscriberAddress::isUsable(address)) {
                ++walk.nextFresh;
                if (record)
                    recordFailure = record->reserve(index);
                if (recordFailure.isError())
                    break;
                AddLog(QStringLiteral("Invalid mail address of the sender"));
                RecordedDelivery skipped;
                skipped.outcome = RecordedOutcome::Skipped;
                skipped.reply = QStringLiteral("not a usable address");
                if (record)
                    recordFailure = record->recordOutcome(index, skipped);
                if (recordFailure.isError())
                    break;
                continue;
            }
            if (!dailyLimitAllows(walk, underWay)) {
                // Those under way may fail: the stop waits for them.
                if (underWay == 0) {
                    logDailyLimitStop(walk);
                    ending = true;
                }
                break;
            }
            const int mailToCome = int(std::count_if(lanes.cbegin(), lanes.cend(), [](const Lane &l) {
                return l.busy && !l.mailed;
            }));
            const qint64 paceStart = walk.pace.nextStart(now, mailToCome);
            if (paceStart == MessagePace::kNotByTheClock)
                break; // the next MAIL FROM, or the end of a conversation, decides
            const qint64 startAt = std::max(paceStart, retry ? retry->due : qint64(0));
            if (startAt > now) {
                wakeAt = startAt;
                break;
            }
            if (retry)
                walk.retries.erase(soonest);
            else
                ++walk.nextFresh;
            // Its row is on the disk and marked before a word is said.
            if (record && !retry)
                recordFailure = record->reserve(index);
            if (record && retry && !recordFailure.isError())
                recordFailure = record->forgetOutcome(index);
            if (record && !recordFailure.isError())
                recordFailure = record->markSending(index, true);
            if (recordFailure.isError()) {
                ending = true;
                break;
            }
            lane.busy = true;
            lane.mailed = false;
            lane.retry = retry.has_value();
            lane.index = index;
            lane.triesDone = (retry ? retry->triesDone : 0) + 1;
            lane.end = DeliveryEnd{lane.conversation, false, {}, {}};
            lane.block.clear();
            ++underWay;
            walk.pace.conversationStarted(now);
            const std::optional<SmtpDelivery> delivery =
                prepareDelivery(address, walk.paceSettings.messagesPerConnection, &lane.end.problem);
            if (!delivery) {
                lane.block.append(lane.end.problem);
                lane.outcome = DeliveryOutcome::NotDelivered;
                ended.append(size_t(&lane - lanes.data()));
                continue;
            }
            if (!lane.conversation->hasConnectionFor(*delivery)) {
                lane.block.append(QStringLiteral("Connecting to the server"));
                lane.block.append(QStringLiteral("Please wait....."));
            }
            lane.steps = std::make_unique<QObject>();
            connectStepLog(lane.conversation, lane.steps.get(), address,
                           [&lane](const QString &line) { lane.block.append(line); },
                           &lane.end.problem);
            lane.end.conversationStarted = true;
            lane.conversation->start(*delivery);
        }
        // Nothing under way and the next address waits for its time: a kill
        // meanwhile leaves it unsent, not in doubt.
        if (record && !recordFailure.isError() && underWay == 0 && wakeAt >= 0
            && walk.nextFresh < walk.count)
            recordFailure = record->markWaiting(walk.nextFresh, true);
        if (recordFailure.isError())
            ending = true;
        logProgress(walk);

        if (underWay == 0 && ended.isEmpty() && (ending || wakeAt < 0)) {
            if (m_stopRequested && !walk.stopped && walk.left() > 0)
                logStopAfter(walk);
            break;
        }
        if (!ended.isEmpty())
            continue;
        if (wakeAt >= 0 && underWay == 0)
            endIdleConnectionsBefore(wakeAt);
        if (wakeAt >= 0)
            m_paceClock->wakeAfter(wakeAt - m_paceClock->now(), [&wait] { wait.quit(); });
        wait.exec();
        m_paceClock->stop();
    }
    m_connectionsWait = nullptr;
    for (Lane &lane : lanes)
        lane.conversation->endConnection();
    m_lanes.clear();
}
