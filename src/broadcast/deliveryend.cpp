#include "broadcast/deliveryend.h"

#include "smtp/smtpmessage.h"

namespace {

// The step an outcome came at, as the report names it.
QString stepName(SmtpConversation::State step)
{
    switch (step) {
    case SmtpConversation::State::Idle:
        return {};
    case SmtpConversation::State::Connecting:
        return QStringLiteral("connect");
    case SmtpConversation::State::Greeting:
        return QStringLiteral("greeting");
    case SmtpConversation::State::Helo:
        return QStringLiteral("HELO");
    case SmtpConversation::State::MailFrom:
        return QStringLiteral("MAIL");
    case SmtpConversation::State::RcptTo:
        return QStringLiteral("RCPT");
    case SmtpConversation::State::Data:
        return QStringLiteral("DATA");
    case SmtpConversation::State::Message:
        return QStringLiteral("message");
    case SmtpConversation::State::Ehlo:
        return QStringLiteral("EHLO");
    case SmtpConversation::State::StartTls:
        return QStringLiteral("STARTTLS");
    case SmtpConversation::State::TlsHandshake:
        return QStringLiteral("TLS");
    case SmtpConversation::State::Auth:
        return QStringLiteral("AUTH");
    case SmtpConversation::State::Rset:
        return QStringLiteral("RSET");
    }
    return {};
}

} // namespace

std::optional<SmtpReply> DeliveryEnd::reply() const
{
    return conversationStarted ? conversation->lastReply() : std::nullopt;
}

RecordedDelivery DeliveryEnd::recorded(const QString &recipient, DeliveryOutcome outcome) const
{
    RecordedDelivery result;
    result.version = version;
    if (!conversationStarted) {
        // Refused before any conversation: the conversation's step and reply
        // are the last address's. An address that cannot be put in a command never
        // will be; anything else may be mended.
        QByteArray encoded;
        QString why;
        result.outcome = SmtpMessage::encodeAddress(recipient, &encoded, &why)
            ? RecordedOutcome::FailedForNow
            : RecordedOutcome::Skipped;
        result.reply = problem;
        return result;
    }
    const std::optional<SmtpReply> &lastReply = conversation->lastReply();
    const bool serverSaidNo = lastReply && (lastReply->kind() == QLatin1Char('4')
                                            || lastReply->kind() == QLatin1Char('5'));
    switch (outcome) {
    case DeliveryOutcome::Delivered:
        result.outcome = RecordedOutcome::Delivered;
        break;
    case DeliveryOutcome::NotDelivered:
        result.outcome = lastReply && lastReply->kind() == QLatin1Char('5')
            ? RecordedOutcome::Refused
            : RecordedOutcome::FailedForNow;
        break;
    case DeliveryOutcome::Cancelled:
        result.outcome = RecordedOutcome::Cancelled;
        break;
    case DeliveryOutcome::Unconfirmed:
        result.outcome = RecordedOutcome::Unconfirmed;
        break;
    }
    result.step = stepName(conversation->endedAt());
    if (lastReply) {
        result.code = lastReply->code;
        result.reply = lastReply->text();
    }
    // A time-out or a lost connection after an accepted step: why it ended
    // says more than the last good reply.
    if (outcome != DeliveryOutcome::Delivered && !serverSaidNo && !problem.isEmpty()) {
        result.code.clear();
        result.reply = problem;
    }
    return result;
}

bool DeliveryEnd::failedForNow(DeliveryOutcome outcome, const RecordedDelivery &result) const
{
    // A certificate or a broken protocol stays as it is.
    const std::optional<SmtpReply> last = reply();
    return outcome == DeliveryOutcome::NotDelivered && conversationStarted
        && !conversation->signInRefused() && result.outcome == RecordedOutcome::FailedForNow
        && ((last && last->kind() == QLatin1Char('4')) || !socketError.isEmpty()
            || conversation->timedOut());
}
