#pragma once

#include "mailbox/returnedmessage.h"
#include "store/returnedrecord.h"

#include <QString>

#include <functional>
#include <optional>

// What the check knows about the list and the record when it decides on one
// message; tests hand in tables.
struct MailboxFacts
{
    // The address the record has for that delivery; empty when none.
    std::function<QString(const ReturnTokens::Delivery &)> deliveredAddress;
    // The address as the list stores it (letter case aside); empty when it
    // is not on the list.
    std::function<QString(const QString &)> listed;
    // The list's address whose unsubscribe token this is; empty for none.
    std::function<QString(const QByteArray &)> tokenOwner;
    // Failures saying that address does not exist, counting distinct
    // deliveries, this one included.
    std::function<int(const QString &, const ReturnTokens::Delivery &)> unknownAddressFailures;
    int removeAfterFailures = 1; // 0 only marks
    // Where unsubscribe requests are sent (the message options', else the
    // mailbox's own address).
    QString unsubscribeAddress;
};

// What becomes of one message: what it is counted as, whether it is listed
// for the user, the event it records and whether its address comes off the
// list. Nothing here reads or writes anything.
struct MailboxDecision
{
    enum class Tally { Bounced, Delayed, Complained, Unsubscribed, AutoReply, Other, Unrecognised };
    Tally tally = Tally::Other;
    bool listed = false;     // an entry for the check's window
    QString address;         // the list's address it concerns, as stored; empty for none
    QString outcome;         // for the user
    std::optional<ReturnedEvent> event;
    bool remove = false;     // off the list and onto the do-not-mail list
};

namespace MailboxRules {
MailboxDecision decide(const ReturnedMessage &message, const MailboxFacts &facts);
// A status's meaning in a few words: "mailbox full" for 5.2.2.
QString statusMeaning(const QString &status);
} // namespace MailboxRules
