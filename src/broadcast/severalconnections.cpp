#include "broadcast/severalconnections.h"

#include "broadcast/broadcast.h"
#include "broadcast/broadcastwalk.h"
#include "store/visibletext.h"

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
    int paceAtStart = 0; // the walk's pace changes when it started
    DeliveryEnd end;
    QStringList block; // its address's lines, logged together when it ends
    DeliveryOutcome outcome = DeliveryOutcome::NotDelivered;
};

} // namespace

void SeveralConnections::run()
{
    BroadcastWalk &walk = m_walk;
    Broadcast &broadcast = walk.m_broadcast;
    PaceClock &clock = walk.m_clock;
    DeliveryRecord *const record = walk.m_record;
    StoreError &recordFailure = walk.m_recordFailure;
    const int laneCount = walk.m_paceSettings.connectionsAtOnce;
    const std::vector<SmtpConversation *> conversations = broadcast.laneConversations(laneCount);
    std::vector<Lane> lanes(static_cast<size_t>(laneCount));
    QList<size_t> ended; // lanes whose address ended, in that order
    QEventLoop wait;
    QObject walkContext; // every connection below ends with the walk
    for (size_t i = 0; i < lanes.size(); ++i) {
        Lane &lane = lanes[i];
        lane.conversation = conversations[i];
        broadcast.m_lanes.append(lane.conversation);
        QObject::connect(lane.conversation, &SmtpConversation::dataArrived, &walkContext,
                         [&broadcast](const QByteArray &chunk) { broadcast.m_host->showReceived(chunk); });
        QObject::connect(lane.conversation, &SmtpConversation::socketError, &walkContext,
                         [&lane](QAbstractSocket::SocketError error, const QString &description) {
            // A kept connection that the server closes between addresses
            // hits nobody.
            if (!lane.busy || !lane.conversation->isRunning())
                return;
            lane.end.socketError = description;
            lane.block.append(QString::number(static_cast<int>(error)) + QStringLiteral(" : ")
                              + description);
        });
        QObject::connect(lane.conversation, &SmtpConversation::finished, &walkContext,
                         [&, i](DeliveryOutcome outcome) {
            lanes[i].outcome = outcome;
            ended.append(i);
            wait.quit();
        });
        QObject::connect(lane.conversation, &SmtpConversation::mailStarted, &walkContext, [&] {
            lane.mailed = true;
            walk.m_pace.mailStarted(clock.now());
        });
    }
    broadcast.m_connectionsWait = &wait;

    int underWay = 0;
    bool ending = false; // no more starts: stopped, or the record failed
    bool tooLargeSaid = false;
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
            const bool tooLarge = lane.outcome == DeliveryOutcome::NotDelivered
                && lane.end.conversationStarted && lane.conversation->messageTooLarge();
            // A message too large for the server is said once: the lanes
            // refused with it after the first repeat the same sizes.
            const bool sizeSaid = tooLarge && tooLargeSaid;
            for (const QString &line : std::as_const(lane.block))
                if (!sizeSaid || line != VisibleText::escaped(lane.end.problem))
                    walk.log(line);
            tooLargeSaid = tooLargeSaid || tooLarge;
            lane.block.clear();
            if (recordFailure.isError())
                continue; // what was under way ends; nothing more is decided
            const bool unsendable = lane.outcome == DeliveryOutcome::NotDelivered
                && !broadcast.whyNoMessageCanGo().isEmpty();
            if (unsendable || tooLarge) {
                // Never sent: back to the resume, unmarked, as every address
                // after it.
                if (!walk.m_stopped) {
                    if (unsendable)
                        walk.stopsForUnsendableSettings(lane.index, lane.outcome);
                    else
                        walk.stopsForTooLarge(lane.index, lane.end);
                }
                if (record && lane.retry)
                    recordFailure = record->forgetOutcome(lane.index);
                if (record && !recordFailure.isError())
                    recordFailure = record->markSending(lane.index, false);
                ending = true;
                continue;
            }
            RecordedDelivery result =
                lane.end.recorded(walk.m_addresses.at(lane.index), lane.outcome);
            walk.afterDelivery(lane.index, lane.triesDone, lane.outcome, lane.end, result,
                               lane.paceAtStart);
            result.retryPending = walk.retryQueued(lane.index);
            // On the disk before another address is marked: no more in doubt
            // than connections.
            if (record)
                recordFailure = record->recordOutcome(lane.index, result);
            if (!walk.m_stopped && walk.stopsForRefusedSignIn(lane.end))
                ending = true;
        }
        ending = ending || broadcast.m_stopRequested || walk.m_stopped || recordFailure.isError();

        // Free connections take the next addresses, as far as the pace lets.
        // Once a server refused a connection, fewer run: those with a
        // connection kept go first, and the rest rest, their kept
        // connections ended, so that the server never sees more at once.
        std::vector<Lane *> order;
        for (Lane &lane : lanes)
            order.push_back(&lane);
        const int connections = walk.m_connectionsAtOnce;
        if (connections < laneCount)
            std::stable_partition(order.begin(), order.end(), [](const Lane *lane) {
                return lane->conversation->hasKeptConnection();
            });
        qint64 wakeAt = -1;
        for (Lane *next : order) {
            Lane &lane = *next;
            if (ending || lane.busy)
                continue;
            const int open = int(std::count_if(lanes.cbegin(), lanes.cend(), [](const Lane &l) {
                return l.busy || l.conversation->hasKeptConnection();
            }));
            if (underWay >= connections
                || (!lane.conversation->hasKeptConnection() && open >= connections)) {
                lane.conversation->endConnection();
                continue;
            }
            const qint64 now = clock.now();
            const auto due = walk.soonestRetryDue(now);
            std::optional<PendingRetry> retry;
            if (due != walk.m_retries.end())
                retry = *due;
            else if (walk.m_nextFresh >= walk.m_count)
                break;
            const int index = retry ? retry->index : walk.m_nextFresh;
            const QString address = walk.m_addresses.at(index);
            if (const std::optional<BroadcastWalk::Skip> skip =
                    retry ? std::nullopt : walk.skipOf(address)) {
                ++walk.m_nextFresh;
                if (record)
                    recordFailure = record->reserve(index);
                if (recordFailure.isError())
                    break;
                walk.log(skip->line);
                if (record)
                    recordFailure = record->recordOutcome(index, skip->result);
                if (recordFailure.isError())
                    break;
                continue;
            }
            if (!walk.dailyLimitAllows(underWay)) {
                // Those under way may fail: the stop waits for them.
                if (underWay == 0) {
                    walk.logDailyLimitStop();
                    ending = true;
                }
                break;
            }
            const int mailToCome = int(std::count_if(lanes.cbegin(), lanes.cend(), [](const Lane &l) {
                return l.busy && !l.mailed;
            }));
            const qint64 paceStart = walk.m_pace.nextStart(now, mailToCome);
            if (paceStart == MessagePace::kNotByTheClock)
                break; // the next MAIL FROM, or the end of a conversation, decides
            const qint64 startAt = std::max(paceStart, retry ? retry->due : qint64(0));
            if (startAt > now) {
                wakeAt = startAt;
                break;
            }
            if (retry)
                walk.m_retries.erase(due);
            else
                ++walk.m_nextFresh;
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
            lane.paceAtStart = walk.m_paceChanges;
            lane.end = DeliveryEnd{lane.conversation, false, {}, {}, 0};
            lane.block.clear();
            ++underWay;
            walk.m_pace.conversationStarted(now);
            const std::optional<SmtpDelivery> delivery =
                broadcast.prepareDelivery(address, walk.m_paceSettings.messagesPerConnection,
                                          laneCount, &lane.end.problem,
                                          record ? std::optional<qint64>(record->seqOf(index))
                                                 : std::nullopt);
            if (!delivery) {
                lane.block.append(lane.end.problem);
                lane.outcome = DeliveryOutcome::NotDelivered;
                ended.append(size_t(&lane - lanes.data()));
                continue;
            }
            if (!walk.noteVersion(*delivery, &lane.end)) {
                // The record failed: nothing more starts, and this one never did.
                record->markSending(index, false);
                lane.outcome = DeliveryOutcome::NotDelivered;
                ended.append(size_t(&lane - lanes.data()));
                ending = true;
                break;
            }
            if (!lane.conversation->hasConnectionFor(*delivery)) {
                lane.block.append(QStringLiteral("Connecting to the server"));
                lane.block.append(QStringLiteral("Please wait....."));
            }
            lane.steps = std::make_unique<QObject>();
            broadcast.connectStepLog(lane.conversation, lane.steps.get(),
                                     [address] { return address; },
                                     [&lane](const QString &line) { lane.block.append(line); },
                                     &lane.end.problem);
            lane.end.conversationStarted = true;
            lane.conversation->start(*delivery);
        }
        // Nothing under way and the next address waits for its time: a kill
        // meanwhile leaves it unsent, not in doubt.
        if (record && !recordFailure.isError() && underWay == 0 && wakeAt >= 0
            && walk.m_nextFresh < walk.m_count)
            recordFailure = record->markWaiting(walk.m_nextFresh, true);
        if (recordFailure.isError())
            ending = true;
        walk.logProgress();

        if (underWay == 0 && ended.isEmpty() && (ending || wakeAt < 0)) {
            if (broadcast.m_stopRequested && !walk.m_stopped && walk.left() > 0)
                walk.logStopAfter();
            break;
        }
        if (!ended.isEmpty())
            continue;
        if (wakeAt >= 0 && underWay == 0)
            broadcast.endIdleConnectionsBefore(wakeAt);
        if (wakeAt >= 0)
            clock.wakeAfter(wakeAt - clock.now(), [&wait] { wait.quit(); });
        wait.exec();
        clock.stop();
    }
    broadcast.m_connectionsWait = nullptr;
    for (Lane &lane : lanes)
        lane.conversation->endConnection();
    broadcast.m_lanes.clear();
}
