#include "store/deliveryreply.h"

#include <QStringView>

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

bool isWordCharacter(QChar c)
{
    return isIdCharacter(c) && c != QLatin1Char('-') && c != QLatin1Char('.');
}

// The queue id of a one-line 250 of the usual form, else empty: "250", an
// enhanced status or not, then text ending in "queued as ID", "id=ID" or
// "OK ID" (each marker a word of its own); one line ("250 ... / 250 ..." is
// several). After "OK" only a word with a digit is an id: "Ok: queued"
// names none. By hand, not by a regular expression: it runs for every
// delivery.
QString queueId(const QString &reply)
{
    if (reply.size() < 5 || !reply.startsWith(kDelivered) || reply.at(3) != QLatin1Char(' ')
        || reply.contains(QLatin1String(" / ")))
        return QString();
    qsizetype from = reply.size();
    bool digit = false;
    while (from > 4 && isIdCharacter(reply.at(from - 1))) {
        --from;
        digit = digit || reply.at(from).isDigit();
    }
    const qsizetype length = reply.size() - from;
    if (length == 0 || length > 64)
        return QString();
    const QStringView before = QStringView(reply).left(from);
    const auto marked = [&before](QLatin1String marker) {
        // The marker starts after "250 " and at a word's start.
        const qsizetype at = before.size() - marker.size();
        return at >= 4 && before.endsWith(marker, Qt::CaseInsensitive)
            && !isWordCharacter(before.at(at - 1));
    };
    if (marked(QLatin1String("queued as ")) || marked(QLatin1String("id="))
        || (digit && (marked(QLatin1String("OK ")) || marked(QLatin1String("OK: ")))))
        return reply.mid(from);
    return QString();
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
