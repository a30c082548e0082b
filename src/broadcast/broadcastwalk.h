#pragma once

#include "store/deliveryrecord.h"
#include "broadcast/messagepace.h"
#include "smtp/smtpconversation.h"
#include "store/connectionsettings.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

// An address that failed for now, waiting for its next try.
struct PendingRetry
{
    int index = 0;
    int triesDone = 0; // conversations so far
    qint64 due = 0;    // on the pace clock
};

// What one delivery left behind to decide its address's outcome with.
struct DeliveryEnd
{
    const SmtpConversation *conversation = nullptr;
    bool conversationStarted = false; // else refused before it began
    QString problem;                  // why it ended, as logged
    QString socketError;              // as the socket described it
};

// A broadcast's walk through its addresses, over one connection or several.
struct BroadcastWalk
{
    DeliveryRecord *record = nullptr;
    QStringList addresses;
    int count = 0;
    PaceSettings paceSettings;
    MessagePace pace;
    qint64 sent = 0;
    qint64 walkStarted = 0;
    qint64 lastProgress = 0;
    // The day's deliveries, over every broadcast, from the record.
    QVector<QDateTime> deliveredToday;
    QList<PendingRetry> retries;
    int nextFresh = 0;
    StoreError recordFailure;
    bool stopped = false;

    int left() const { return count - nextFresh + int(retries.size()); }
};
