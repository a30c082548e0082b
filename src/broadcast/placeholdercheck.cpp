/*
 * Works out, before a broadcast is sent, whether its templates can be filled in from the address
 * list and which addresses would come out badly. The constructor and addHtml() parse the templates
 * and collect the fields they use; whyNotFillable() then compares these with the list's fields,
 * and check() walks the addresses and returns Findings. The static functions turn Findings into a
 * question, its answers and at last the addresses to skip. addHtml() has to come before the
 * checks, or the HTML version's fields go unnoticed.
 */
#include "broadcast/placeholdercheck.h"

#include "smtp/smtpmessage.h"
#include "store/subscriberaddress.h"

#include <QSet>

#include <algorithm>

namespace {

constexpr int kAddressesNamed = 10;

// An empty value counts as blank too, since the loop then finds nothing to object to.
bool isBlank(const QString &value)
{
    for (const QChar c : value) {
        if (!c.isSpace())
            return false;
    }
    return true;
}

// A field with a fallback counts as well: the filled text still differs from address to address
// and has to be checked for each.
bool hasField(const Placeholders::Template &parsed)
{
    for (const Placeholders::Part &part : parsed.parts) {
        if (part.isField)
            return true;
    }
    return false;
}

// "a@example.net, b@example.net and 3 more"
QString someOf(const QStringList &addresses)
{
    // With 12 addresses the first 10 are named, followed by "and 2 more"; with 10 or fewer,
    // nothing is added.
    QString text = addresses.mid(0, kAddressesNamed).join(QStringLiteral(", "));
    if (addresses.size() > kAddressesNamed)
        text += QStringLiteral(" and %1 more").arg(addresses.size() - kAddressesNamed);
    return text;
}

// The verb comes along with the number, so the caller's sentence has to go on with what the
// addresses have.
QString countOf(qsizetype count)
{
    return count == 1 ? QStringLiteral("1 address has") : QStringLiteral("%1 addresses have").arg(count);
}

} // namespace

PlaceholderCheck::PlaceholderCheck(const QString &subject, const QString &body,
                                   const MessageSettings &options)
    : m_options(options)
{
    // The order of these appends matters: the index arithmetic below relies on the subject at 0,
    // the message at 1 and the options after them.
    m_templates.append({QStringLiteral("subject"), Placeholders::parse(subject)});
    m_templates.append({QStringLiteral("message"), Placeholders::parse(body)});
    if (!options.replyTo.isEmpty())
        m_templates.append({QStringLiteral("Reply-To under Tools > Message Options"),
                            Placeholders::parse(options.replyTo)});
    if (!options.unsubscribeLink.isEmpty())
        m_templates.append({QStringLiteral("unsubscribe link under Tools > Message Options"),
                            Placeholders::parse(options.unsubscribeLink)});
    for (const Checked &checked : std::as_const(m_templates))
        noteFields(checked.parsed);
    if (!options.replyTo.isEmpty() && hasField(m_templates.at(2).parsed))
        m_replyToAt = 2;
    // The link moves up when there is no Reply-To: it sits at 3 after one and at 2 without.
    const int linkAt = options.replyTo.isEmpty() ? 2 : 3;
    if (!options.unsubscribeLink.isEmpty() && hasField(m_templates.at(linkAt).parsed))
        m_linkAt = linkAt;
}

// Adds a template's fields to the lists shared by all templates. m_nameKeys and m_fieldsAsTyped
// grow together, so one index serves both; a field typed in several ways keeps its first spelling.
void PlaceholderCheck::noteFields(const Placeholders::Template &parsed)
{
    for (const Placeholders::Part &part : parsed.parts) {
        if (!part.isField)
            continue;
        const QString key = AddressFields::nameKey(part.text.trimmed());
        if (key == AddressFields::reservedName())
            continue; // the address itself: never without a value
        if (!m_nameKeys.contains(key)) {
            m_nameKeys.append(key);
            m_fieldsAsTyped.append(part.text.trimmed());
        }
        // One use without a fallback is enough: a field with a fallback in the subject but none in
        // the message still lands here.
        if (!part.hasFallback && !m_keysWithoutFallback.contains(key))
            m_keysWithoutFallback.append(key);
    }
}

void PlaceholderCheck::addHtml(const HtmlTemplate &html)
{
    // Its fields as a template of their own: those an address without
    // values leaves missing are the ones without a fallback.
    Checked checked{QStringLiteral("HTML version"), {}};
    // With a problem the parts stay empty, so noteFields() adds nothing and whyNotFillable()
    // reports the problem.
    checked.parsed.problem = html.problem();
    if (checked.parsed.problem.isEmpty()) {
        QStringList withoutFallback;
        html.fill(QString(), {}, &withoutFallback);
        for (const QString &name : html.fieldsUsed()) {
            Placeholders::Part part;
            part.isField = true;
            part.text = name;
            part.hasFallback = !withoutFallback.contains(name, Qt::CaseInsensitive);
            checked.parsed.parts.append(part);
        }
    }
    noteFields(checked.parsed);
    // Appended after the others, so that m_replyToAt and m_linkAt keep pointing at the right
    // templates.
    m_templates.append(checked);
}

QString PlaceholderCheck::whyNotFillable(const QStringList &fieldNames) const
{
    // A template that does not parse is reported before any unknown field, and only the first such
    // template is named.
    for (const Checked &checked : m_templates) {
        if (!checked.parsed.problem.isEmpty())
            return QStringLiteral("Not sent: the %1 cannot be filled in. %2")
                .arg(checked.what, checked.parsed.problem);
    }
    // Both sides are compared as name keys, while the log line shows the names as they were typed.
    QSet<QString> known;
    for (const QString &name : fieldNames)
        known.insert(AddressFields::nameKey(name));
    QStringList unknown;
    for (int i = 0; i < m_nameKeys.size(); ++i) {
        if (!known.contains(m_nameKeys.at(i)))
            unknown.append(QLatin1Char('{') + m_fieldsAsTyped.at(i) + QLatin1Char('}'));
    }
    if (unknown.isEmpty())
        return {};
    const QString which = unknown.size() == 1
        ? QStringLiteral("Not sent: the placeholder %1 names no field of the address list.")
              .arg(unknown.first())
        : QStringLiteral("Not sent: the placeholders %1 name no field of the address list.")
              .arg(unknown.join(QStringLiteral(", ")));
    if (fieldNames.isEmpty())
        return which
            + QStringLiteral(" The addresses have no fields yet: import them with Tools > Import "
                             "Addresses..., the columns of the fields ticked.");
    return which + QStringLiteral(" Its fields are: %1.").arg(fieldNames.join(QStringLiteral(", ")));
}

PlaceholderCheck::Findings PlaceholderCheck::check(const AddressArray &addresses,
                                                   const QHash<QString, FieldValues> &fields) const
{
    Findings findings;
    // When each field has a fallback everywhere and neither header text holds a placeholder, no
    // address can end up in the findings, and the walk is spared.
    if (m_keysWithoutFallback.isEmpty() && m_replyToAt < 0 && m_linkAt < 0)
        return findings;
    // The unsubscribe address, checked before the walk, satisfies the line.
    const bool lineNeedsLink = m_options.unsubscribeLine && m_options.unsubscribeAddress.isEmpty();
    // Stands in for an address without a record; it lives outside the loop because values refers
    // to it.
    const FieldValues none;
    // A million addresses mostly fill in a few header texts and lack the same
    // few fields: each answer is worked out once.
    constexpr qsizetype kKeptAnswers = 4096;
    QHash<QString, QString> replyToWhy;
    QHash<QString, QString> linkWhy;
    const auto whyCached = [&](QHash<QString, QString> *kept, const QString &filled,
                               const auto &work) {
        if (const auto known = kept->constFind(filled); known != kept->cend())
            return *known;
        const QString why = work(filled);
        // Once 4096 answers are kept, further texts are worked out each time, so that a link
        // differing for every address does not fill the memory.
        if (kept->size() < kKeptAnswers)
            kept->insert(filled, why);
        return why;
    };
    QHash<quint64, QString> reasonOf; // by the lacking keys' bits
    quint64 everLacking = 0;
    // Leads from a key without a fallback to its typed name. indexOf() finds it because
    // noteFields() puts each key into m_nameKeys first.
    const auto braced = [this](int i) {
        return QLatin1Char('{') + m_fieldsAsTyped.at(m_nameKeys.indexOf(m_keysWithoutFallback.at(i)))
            + QLatin1Char('}');
    };
    // Key i is bit i of a quint64, so the index has to stay below 64.
    const int keyCount = std::min<int>(int(m_keysWithoutFallback.size()), 64);
    for (const QString &address : addresses) {
        const QString key = SubscriberAddress::matchKey(address);
        const auto found = fields.constFind(key);
        const FieldValues &values = found == fields.cend() ? none : *found;

        QString unusable;
        if (m_replyToAt >= 0) {
            const QString why = whyCached(
                &replyToWhy,
                Placeholders::fill(m_templates.at(m_replyToAt).parsed, address, values,
                                   Placeholders::Target::Address)
                    .text,
                [](const QString &filled) {
                    // Only the Reply-To is passed in, so that the reason given concerns nothing
                    // else.
                    return SmtpMessage::whyOptionsUnusable({}, {}, filled, false);
                });
            if (!why.isEmpty())
                unusable = QStringLiteral("its Reply-To would be unusable: ") + why;
        }
        // The link is looked at only when the Reply-To is usable: an address gets one reason, the
        // first found.
        if (unusable.isEmpty() && m_linkAt >= 0) {
            const QString why = whyCached(
                &linkWhy,
                Placeholders::fill(m_templates.at(m_linkAt).parsed, address, values,
                                   Placeholders::Target::Link)
                    .text,
                [lineNeedsLink](const QString &filled) {
                    return SmtpMessage::whyOptionsUnusable({}, filled, {}, lineNeedsLink);
                });
            if (!why.isEmpty())
                unusable = QStringLiteral("its unsubscribe link would be unusable: ") + why;
        }
        // Several records of one address: asked about and skipped once.
        if (!unusable.isEmpty()) {
            if (!findings.unusableReasons.contains(key)) {
                findings.unusable.append(address);
                findings.unusableReasons.insert(key, unusable);
            }
            // Such an address is skipped whatever the user answers, so its missing values are not
            // looked into.
            continue;
        }
        // If the first and third keys are blank, bits 0 and 2 are set and lacking is 5.
        quint64 lacking = 0;
        for (int i = 0; i < keyCount; ++i) {
            if (isBlank(values.value(m_keysWithoutFallback.at(i))))
                lacking |= quint64(1) << i;
        }
        if (lacking == 0 || findings.missingReasons.contains(key))
            continue;
        // Collects the bits over all addresses for missingFields: 5 from one address and 2 from
        // another make 7.
        everLacking |= lacking;
        auto reason = reasonOf.find(lacking);
        // Addresses lacking the same fields share one text: for 5 it names the first and third
        // field, in that order.
        if (reason == reasonOf.end()) {
            QStringList names;
            for (int i = 0; i < keyCount; ++i) {
                if (lacking & (quint64(1) << i))
                    names.append(braced(i));
            }
            reason = reasonOf.insert(lacking,
                                     QStringLiteral("no value for ") + names.join(QStringLiteral(", ")));
        }
        findings.missing.append(address);
        findings.missingReasons.insert(key, *reason);
    }
    // The fields come in the order the templates first used them without a fallback, not in the
    // order the addresses lacked them.
    for (int i = 0; i < keyCount; ++i) {
        if (everLacking & (quint64(1) << i))
            findings.missingFields.append(braced(i));
    }
    return findings;
}

QString PlaceholderCheck::question(const Findings &findings)
{
    QStringList lines;
    if (!findings.missing.isEmpty())
        lines.append(QStringLiteral("%1 no value for %2, and no fallback is given: %3.")
                         .arg(countOf(findings.missing.size()),
                              findings.missingFields.join(QStringLiteral(", ")),
                              someOf(findings.missing)));
    if (!findings.unusable.isEmpty())
        lines.append(QStringLiteral("%1 a Reply-To or unsubscribe link that could not go out once "
                                    "filled in, and will be skipped: %2.")
                         .arg(countOf(findings.unusable.size()), someOf(findings.unusable)));
    // Sending with empty values is mentioned only when values are missing, matching the buttons
    // from answers().
    lines.append(findings.missing.isEmpty()
                     ? QStringLiteral("Skip them and send to the others, or cancel?")
                     : QStringLiteral("Send to them with the missing values left empty, skip "
                                      "them, or cancel?"));
    return lines.join(QStringLiteral("\r\n"));
}

// answerAt() maps indexes back by this order, so the two have to change together.
QStringList PlaceholderCheck::answers(const Findings &findings)
{
    QStringList answers;
    if (!findings.missing.isEmpty())
        answers.append(QStringLiteral("Send with empty values"));
    answers << QStringLiteral("Skip them") << QStringLiteral("Cancel");
    return answers;
}

// With values missing, 0 is SendEmpty, 1 is Skip and 2 is Cancel; without, 0 is Skip and 1 is
// Cancel. A closed question's -1 matches neither test and cancels too.
PlaceholderCheck::Answer PlaceholderCheck::answerAt(const Findings &findings, int index)
{
    const bool sendEmptyOffered = !findings.missing.isEmpty();
    if (sendEmptyOffered && index == 0)
        return Answer::SendEmpty;
    if (index == (sendEmptyOffered ? 1 : 0))
        return Answer::Skip;
    return Answer::Cancel;
}

QHash<QString, QString> PlaceholderCheck::skips(const Findings &findings, Answer answer)
{
    // Empty here does not mean that everyone gets the message: the caller has to handle Cancel
    // itself.
    if (answer == Answer::Cancel)
        return {};
    // Unusable addresses are left out under both remaining answers; those short of a value join
    // them only for Skip.
    QHash<QString, QString> skipped = findings.unusableReasons;
    if (answer == Answer::Skip)
        skipped.insert(findings.missingReasons);
    return skipped;
}
