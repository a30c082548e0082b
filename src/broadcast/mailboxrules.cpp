/*
 * Decides what one returned message means for the mailing list and leaves the carrying out to the
 * caller: the decision holds the tally, the event to record, whether to remove the address and the
 * words for the user. decide() picks a branch by the message's kind. Reports and complaints start
 * from the delivery they name, whose address comes from the facts; an address in the message is
 * only compared with it. Unsubscribe requests go by token or sender instead. A lookup that finds
 * nothing ends a branch before it marks or removes an address.
 */
#include "broadcast/mailboxrules.h"

namespace {

// Ignores case and surrounding blanks. An empty first address matches nothing, not even another
// empty one, so two missing addresses do not count as the same.
bool sameAddress(const QString &a, const QString &b)
{
    return !a.isEmpty() && a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

MailboxDecision unrecognised(const QString &why, const QString &address = {})
{
    MailboxDecision decision;
    decision.tally = MailboxDecision::Tally::Unrecognised;
    decision.listed = true;
    decision.address = address;
    decision.outcome = QStringLiteral("Unrecognised: ") + why;
    return decision;
}

// Counted as Other but still listed, unlike a plain reply to the sender, which has the same tally
// and leaves listed unset.
MailboxDecision notOnList(const QString &address)
{
    MailboxDecision decision;
    decision.tally = MailboxDecision::Tally::Other;
    decision.listed = true;
    decision.address = address;
    decision.outcome = QStringLiteral("Left alone: %1 is not on the list").arg(address);
    return decision;
}

// Without a delivery the event keeps its default broadcast and seq. That can happen only for
// unsubscribe requests, since reports and complaints without one have returned before they get
// here.
ReturnedEvent eventFor(const ReturnedMessage &message, const QString &address, ReturnedKind kind,
                       const QString &status = {}, const QString &diagnostic = {})
{
    ReturnedEvent event;
    if (message.delivery) {
        event.broadcast = message.delivery->broadcast;
        event.seq = message.delivery->seq;
    }
    event.address = address;
    event.kind = kind;
    event.status = status;
    event.diagnostic = diagnostic;
    return event;
}

MailboxDecision deliveryReport(const ReturnedMessage &message, const MailboxFacts &facts)
{
    if (!message.delivery)
        return unrecognised(QStringLiteral("The report names no message of ours"));
    const QString delivered = facts.deliveredAddress(*message.delivery);
    if (delivered.isEmpty())
        return unrecognised(QStringLiteral("The report names a message that is not in the "
                                           "delivery record"));
    // A report may cover several recipients; the first that matches the address the message went
    // to supplies status, action and diagnostic. If none matches, the report changes nothing on
    // the list.
    const ReturnedRecipient *recipient = nullptr;
    for (const ReturnedRecipient &r : message.recipients) {
        if (sameAddress(r.address, delivered)) {
            recipient = &r;
            break;
        }
    }
    if (!recipient)
        return unrecognised(QStringLiteral("The report names another address than the one the "
                                           "message went to"),
                            delivered);
    const QString status = recipient->status.trimmed();
    const QString action = recipient->action.trimmed().toLower();
    // Either sign is enough, the action or the first digit of the status. Both flags can be true:
    // action "failed" with status 4.4.7 sets temporary and failed, and since temporary is tested
    // first below, it is marked as delayed and not counted as a bounce.
    const bool temporary = action == QLatin1String("delayed") || status.startsWith(QLatin1Char('4'));
    const bool failed = action == QLatin1String("failed") || status.startsWith(QLatin1Char('5'));
    if (!temporary && !failed) {
        MailboxDecision decision; // delivered, relayed, expanded: nothing to do
        decision.address = delivered;
        return decision;
    }
    // From here on the address as listed() returns it is used, for the event and for the failure
    // count; an empty one means the address has left the list since the message went out.
    const QString address = facts.listed(delivered);
    if (address.isEmpty())
        return notOnList(delivered);

    MailboxDecision decision;
    decision.listed = true;
    decision.address = address;
    // Holds its own leading space, so a report without a status ends cleanly: "Marked: delayed
    // (4.2.2)" or just "Marked: delayed".
    const QString shown = status.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(status);
    if (temporary) {
        decision.tally = MailboxDecision::Tally::Delayed;
        decision.event = eventFor(message, address, ReturnedKind::Delayed, status,
                                  recipient->diagnostic);
        decision.outcome = QStringLiteral("Marked: delayed") + shown;
        return decision;
    }
    decision.tally = MailboxDecision::Tally::Bounced;
    decision.event = eventFor(message, address, ReturnedKind::Bounced, status,
                              recipient->diagnostic);
    const QString meaning = MailboxRules::statusMeaning(status);
    // Only an address that does not exist can be removed for bouncing; a full mailbox, say, is
    // marked however often it fails. With removeAfterFailures at 0 nothing is removed here, and
    // the outcome below shows no count.
    if (ReturnedMessage::saysAddressUnknown(status) && facts.removeAfterFailures > 0) {
        const int failures = facts.unknownAddressFailures(address, *message.delivery);
        // With removeAfterFailures at 3, a count of 2 gives "failure 2 of 3" and the address
        // stays; a count of 3 removes it.
        if (failures >= facts.removeAfterFailures) {
            decision.remove = true;
            decision.outcome = QStringLiteral("Removed from the list: ") + meaning + shown;
        } else {
            decision.outcome = QStringLiteral("Marked: %1%2, failure %3 of %4")
                                   .arg(meaning, shown)
                                   .arg(failures)
                                   .arg(facts.removeAfterFailures);
        }
        return decision;
    }
    decision.outcome = QStringLiteral("Marked: ") + meaning + shown;
    return decision;
}

// One complaint is enough to remove the address, with no count of failures. An empty
// complainedAddress is accepted and the delivery's address used; one that is given must match it.
MailboxDecision complaint(const ReturnedMessage &message, const MailboxFacts &facts)
{
    if (!message.delivery)
        return unrecognised(QStringLiteral("The complaint names no message of ours"));
    const QString delivered = facts.deliveredAddress(*message.delivery);
    if (delivered.isEmpty())
        return unrecognised(QStringLiteral("The complaint names a message that is not in the "
                                           "delivery record"));
    // Many providers redact the complaining address: the delivery names it.
    if (!message.complainedAddress.trimmed().isEmpty()
        && !sameAddress(message.complainedAddress, delivered))
        return unrecognised(QStringLiteral("The complaint names another address than the one "
                                           "the message went to"),
                            delivered);
    const QString address = facts.listed(delivered);
    if (address.isEmpty())
        return notOnList(delivered);
    MailboxDecision decision;
    decision.tally = MailboxDecision::Tally::Complained;
    decision.listed = true;
    decision.address = address;
    decision.event = eventFor(message, address, ReturnedKind::Complained);
    decision.remove = true;
    decision.outcome = QStringLiteral("Removed from the list: spam complaint");
    return decision;
}

MailboxDecision unsubscribeRequest(const ReturnedMessage &message, const MailboxFacts &facts)
{
    // The request counts only if one of its recipients is the unsubscribe address, because the
    // removal below takes effect without a person reading the message.
    bool toUnsubscribeAddress = false;
    for (const QString &to : message.to)
        toUnsubscribeAddress = toUnsubscribeAddress || sameAddress(to, facts.unsubscribeAddress);
    if (!toUnsubscribeAddress) {
        // A reply that says "unsubscribe" to the sender is for a person to read.
        MailboxDecision decision;
        decision.tally = MailboxDecision::Tally::Other;
        return decision;
    }
    QString address;
    // A token decides alone: if it has no owner, the sender's address is not tried instead, since
    // it may differ from the one the token was made for. From is used only when there is no token.
    if (!message.unsubscribeToken.isEmpty()) {
        address = facts.tokenOwner(message.unsubscribeToken);
        if (address.isEmpty())
            return unrecognised(QStringLiteral("The unsubscribe request's token matches no "
                                               "address on the list"));
    } else {
        address = facts.listed(message.from);
        if (address.isEmpty())
            return notOnList(message.from.trimmed());
    }
    MailboxDecision decision;
    decision.tally = MailboxDecision::Tally::Unsubscribed;
    decision.listed = true;
    decision.address = address;
    decision.event = eventFor(message, address, ReturnedKind::Unsubscribed);
    decision.remove = true;
    decision.outcome = QStringLiteral("Removed from the list: unsubscribe request");
    return decision;
}

} // namespace

// Gives the words for a permanent failure's status, to stand after "Marked: " or "Removed from the
// list: ". Unknown addresses are tested first, so the table needs no entry for them.
QString MailboxRules::statusMeaning(const QString &status)
{
    if (ReturnedMessage::saysAddressUnknown(status))
        return QStringLiteral("the address does not exist");
    struct Meaning
    {
        const char *prefix;
        const char *words;
    };
    // The first prefix that fits wins, so full codes must stand before their class: 5.2.2 gives
    // "mailbox full", while 5.2.9 falls through to "5.2." and gives "mailbox problem". With "5.2."
    // first, the full codes would never be reached.
    static const Meaning meanings[] = {
        {"5.2.2", "mailbox full"},          {"5.2.1", "mailbox disabled"},
        {"5.2.3", "message too big"},       {"5.3.4", "message too big"},
        {"5.2.", "mailbox problem"},        {"5.3.", "the receiving system failed"},
        {"5.4.", "the message could not be routed"},
        {"5.5.", "the receiving server refused the conversation"},
        {"5.6.", "the message's content was not accepted"},
        {"5.7.", "refused by the receiving server's policy"},
    };
    for (const Meaning &m : meanings) {
        if (status.startsWith(QLatin1String(m.prefix)))
            return QString::fromLatin1(m.words);
    }
    // Reached by statuses that no prefix fits, and by an empty one when only the action said
    // "failed".
    return QStringLiteral("permanent failure");
}

// Needs every lookup in facts that the chosen branch uses; automatic replies, unrecognised
// messages and other mail are decided without them.
MailboxDecision MailboxRules::decide(const ReturnedMessage &message, const MailboxFacts &facts)
{
    switch (message.kind) {
    case ReturnedMessage::Kind::DeliveryReport:
        return deliveryReport(message, facts);
    case ReturnedMessage::Kind::Complaint:
        return complaint(message, facts);
    case ReturnedMessage::Kind::UnsubscribeRequest:
        return unsubscribeRequest(message, facts);
    case ReturnedMessage::Kind::AutoReply: {
        MailboxDecision decision;
        decision.tally = MailboxDecision::Tally::AutoReply;
        decision.outcome = QStringLiteral("Left alone: an out-of-office reply");
        return decision;
    }
    case ReturnedMessage::Kind::Unrecognised:
        // The parser's own reason is shown if it gave one, so the user does not see an empty
        // explanation.
        return unrecognised(message.why.isEmpty() ? QStringLiteral("The report could not be read")
                                                  : message.why);
    case ReturnedMessage::Kind::Other:
        break;
    }
    // Other mail gets a default decision, with no event or removal set here.
    return {};
}
