#pragma once

#include "smtp/smtpconversation.h"
#include "store/deliveryrecord.h"

#include <QString>

// What one delivery left behind, to decide its address's outcome with.
struct DeliveryEnd
{
    const SmtpConversation *conversation = nullptr;
    bool conversationStarted = false; // else refused before it began
    QString problem;                  // why it ended, as logged
    QString socketError;              // as the socket described it
    qint64 version = 0;               // of the message, in the record; 0 for none

    // The outcome as the delivery record keeps it: the step, the server's
    // reply, or why it ended.
    RecordedDelivery recorded(const QString &recipient, DeliveryOutcome outcome) const;
    // The server's reply, if the conversation got one.
    std::optional<SmtpReply> reply() const;
    // Failed for now: a 4xx, a refused or dropped connection, a time-out.
    bool failedForNow(DeliveryOutcome outcome, const RecordedDelivery &result) const;
};
