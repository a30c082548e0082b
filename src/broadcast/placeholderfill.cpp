/*
 * Turns a delivery's template texts into the texts for one address, or says why that message
 * cannot go. apply parses the four texts, each through its own cached slot, refuses at the first
 * template problem, fills them, checks the filled header values and then writes to the delivery.
 * whyOptionsUnusable puts the settings to the same header rule with no field values at all. The
 * slots carry over from one apply to the next and hold the texts last seen.
 */
#include "broadcast/placeholderfill.h"

#include "smtp/smtpmessage.h"

using Placeholders::Target;

namespace {

// "The ..." as the second half of a sentence.
QString continuing(const QString &sentence)
{
    // at(0) needs a first character, so an empty sentence goes back as it came.
    if (sentence.isEmpty())
        return sentence;
    return sentence.at(0).toLower() + sentence.mid(1);
}

void addMissing(QStringList *missing, const QStringList &names)
{
    // The first spelling stays: "City" followed by "city" leaves just "City" in the list.
    for (const QString &name : names)
        if (!missing->contains(name, Qt::CaseInsensitive))
            missing->append(name);
}

} // namespace

QString PlaceholderFill::whyOptionsUnusable(const MessageSettings &options)
{
    const Placeholders::Template replyTo = Placeholders::parse(options.replyTo);
    if (!replyTo.problem.isEmpty())
        return QStringLiteral("In the Reply-To address, ") + continuing(replyTo.problem);
    const Placeholders::Template link = Placeholders::parse(options.unsubscribeLink);
    if (!link.problem.isEmpty())
        return QStringLiteral("In the unsubscribe link, ") + continuing(link.problem);
    // No address and no values stand for an address with none of the fields, so the check sees
    // what the templates give without them.
    const FieldValues none;
    return SmtpMessage::whyOptionsUnusable(
        options.unsubscribeAddress,
        Placeholders::fill(link, QString(), none, Target::Link).text,
        Placeholders::fill(replyTo, QString(), none, Target::Address).text,
        options.unsubscribeLine);
}

const Placeholders::Template &PlaceholderFill::parsed(Parsed *slot, const QString &text)
{
    // known matters for an empty text: a fresh slot's text is empty too and would pass for already
    // parsed.
    if (!slot->known || slot->text != text) {
        slot->known = true;
        slot->text = text;
        slot->parsed = Placeholders::parse(text);
    }
    return slot->parsed;
}

QString PlaceholderFill::apply(SmtpDelivery *delivery, const QString &fieldsOf,
                               const FieldValues &values, QStringList *missing,
                               const HtmlTemplate *html)
{
    // These references point into four separate slots, not into the delivery, so they stay good
    // when its texts are overwritten below.
    const Placeholders::Template &subject = parsed(&m_subject, delivery->subject);
    const Placeholders::Template &body = parsed(&m_body, delivery->body);
    const Placeholders::Template &replyTo = parsed(&m_replyTo, delivery->replyTo);
    const Placeholders::Template &link = parsed(&m_link, delivery->unsubscribeLink);
    if (!subject.problem.isEmpty())
        return QStringLiteral("Not sent: in the subject, ") + continuing(subject.problem);
    if (!body.problem.isEmpty())
        return QStringLiteral("Not sent: in the message text, ") + continuing(body.problem);
    if (!replyTo.problem.isEmpty() || !link.problem.isEmpty())
        return QStringLiteral("Not sent: under Tools > Message Options, ")
            + continuing(!replyTo.problem.isEmpty()
                             ? QStringLiteral("In the Reply-To address, ") + continuing(replyTo.problem)
                             : QStringLiteral("In the unsubscribe link, ") + continuing(link.problem));
    if (html && !html->problem().isEmpty())
        return QStringLiteral("Not sent: in the HTML version, ") + continuing(html->problem());

    // Filled into locals first, so that a refusal below leaves the delivery's templates as they
    // were.
    const Placeholders::Filled filledSubject =
        Placeholders::fill(subject, fieldsOf, values, Target::Text);
    const Placeholders::Filled filledBody = Placeholders::fill(body, fieldsOf, values, Target::Text);
    const Placeholders::Filled filledReplyTo =
        Placeholders::fill(replyTo, fieldsOf, values, Target::Address);
    const Placeholders::Filled filledLink = Placeholders::fill(link, fieldsOf, values, Target::Link);
    // The filled header values go by the rule Message Options applies at OK.
    if (const QString why = SmtpMessage::whyOptionsUnusable(
            delivery->unsubscribeAddress, filledLink.text, filledReplyTo.text,
            delivery->unsubscribeLine);
        !why.isEmpty())
        return QStringLiteral("Not sent to this address: filled in from its fields, ")
            + continuing(why);

    QStringList htmlMissing;
    if (html)
        delivery->html = html->fill(fieldsOf, values, &htmlMissing);

    delivery->subject = filledSubject.text;
    delivery->body = filledBody.text;
    delivery->replyTo = filledReplyTo.text;
    delivery->unsubscribeLink = filledLink.text;
    // Reached on success only: after a refusal the caller's list still holds what it held before.
    if (missing) {
        missing->clear();
        for (const Placeholders::Filled *f : {&filledSubject, &filledBody, &filledReplyTo, &filledLink})
            addMissing(missing, f->missing);
        addMissing(missing, htmlMissing);
    }
    return {};
}
