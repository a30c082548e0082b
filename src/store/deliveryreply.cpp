#include "store/deliveryreply.h"

#include <QRegularExpression>

namespace {

// A kept queue id is stored behind this mark. Every reply Quillora keeps in
// full starts with its code (or comes without one), so rows of earlier
// versions never start with it; a reply kept in full that does is stored
// with the mark doubled.
constexpr QChar kMark = QLatin1Char('@');

const QString kDelivered = QStringLiteral("250");

bool isIdCharacter(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('-')
        || c == QLatin1Char('.') || c == QLatin1Char('_');
}

// The queue id of a one-line 250 of the usual form, else empty.
QString queueId(const QString &reply)
{
    // "250", an enhanced status or not, then text ending in "queued as ID",
    // "id=ID" or "OK ID"; one line ("250 ... / 250 ..." is several). After
    // "OK" only a word with a digit is an id: "Ok: queued" names none.
    static const QRegularExpression usual(
        QStringLiteral("^250(?: [245]\\.\\d{1,3}\\.\\d{1,3})?(?: (?!.* / ).*)?"
                       "(?:\\b(?:queued as |id=)([0-9A-Za-z._-]+)"
                       "|\\bOK:? ([0-9A-Za-z._-]*[0-9][0-9A-Za-z._-]*))$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = usual.match(reply);
    if (!match.hasMatch())
        return QString();
    const QString id = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    return id.size() <= 64 ? id : QString();
}

} // namespace

namespace DeliveryReply {

QString stored(const QString &code, const QString &reply)
{
    if (code != kDelivered)
        return reply;
    if (const QString id = queueId(reply); !id.isEmpty())
        return kMark + id;
    return reply.startsWith(kMark) ? kMark + reply : reply;
}

QString shown(const QString &code, const QString &stored)
{
    if (code != kDelivered || !stored.startsWith(kMark))
        return stored;
    if (stored.size() > 1 && stored.at(1) == kMark)
        return stored.mid(1);
    for (qsizetype i = 1; i < stored.size(); ++i) {
        if (!isIdCharacter(stored.at(i)))
            return stored;
    }
    return stored.size() > 1 ? QStringLiteral("250 queued as ") + stored.mid(1) : stored;
}

} // namespace DeliveryReply
