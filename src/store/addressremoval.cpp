/*
 * Picks email addresses out of free text and works out, without changing the list, which of them
 * match its records. Text from a file is read and decoded by AddressImport, then searched just
 * like text passed in directly. Nearly all comparisons go through SubscriberAddress::matchKey, so
 * the key decides what counts as the same address while results keep the spelling they came with.
 * Apart from the compiled pattern, nothing is kept between calls.
 */
#include "store/addressremoval.h"

#include "store/addressimport.h"
#include "store/subscriberaddress.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

namespace AddressRemoval {

namespace {

// What mailbox addresses look like in practice rather than all RFC 5322
// allows: an atom's "/", "=", "?" or quotes would pull parts of a link or
// a header around the address into it.
const QRegularExpression &addressPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("[\\p{L}\\p{N}._%+-]+@[\\p{L}\\p{N}](?:[\\p{L}\\p{N}-]*[\\p{L}\\p{N}])?"
                       "(?:\\.[\\p{L}\\p{N}](?:[\\p{L}\\p{N}-]*[\\p{L}\\p{N}])?)*"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

} // namespace

QStringList findAddresses(const QString &text)
{
    QStringList found;
    QSet<QString> seen;
    QRegularExpressionMatchIterator matches = addressPattern().globalMatch(text);
    while (matches.hasNext()) {
        QString address = matches.next().captured();
        // A local part has no two dots in a row and none first: an
        // ellipsis or a sentence's end before it belongs to the text.
        const qsizetype at = address.indexOf(u'@');
        qsizetype start = address.lastIndexOf(QLatin1String(".."), at);
        start = start < 0 ? 0 : start + 2;
        while (start < at && address.at(start) == u'.')
            ++start;
        if (start == at)
            continue;
        address.remove(0, start);
        const QString key = SubscriberAddress::matchKey(address);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        found.append(address);
    }
    return found;
}

FileAddresses readFile(const QString &path)
{
    const AddressImport::FileContents contents = AddressImport::readFile(path);
    if (!contents.error.isEmpty())
        return {{}, contents.error};
    const QString text = AddressImport::decodedText(contents.bytes);
    if (AddressImport::looksBinary(text))
        return {{}, QStringLiteral("it is not a text file: save it as CSV or as text in the "
                                   "program that made it")};
    return {findAddresses(text), {}};
}

ListIndex indexOf(const QStringList &registered)
{
    ListIndex index;
    index.records.reserve(registered.size());
    index.spelledSo.reserve(registered.size());
    for (const QString &address : registered) {
        ++index.records[SubscriberAddress::matchKey(address)];
        ++index.spelledSo[address];
    }
    return index;
}

Preview preview(const QStringList &addresses, const QStringList &registered)
{
    return preview(addresses, indexOf(registered));
}

Preview preview(const QStringList &addresses, const ListIndex &index)
{
    Preview result;
    QSet<QString> seen;
    for (const QString &address : addresses) {
        const QString key = SubscriberAddress::matchKey(address);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        // A key that is not in the index gives 0, which means not on the list.
        const qsizetype count = index.records.value(key);
        if (count > 0) {
            result.onList.append(address);
            result.records += count;
            if (index.spelledSo.value(address) < count)
                result.otherLetterCase = true;
        } else {
            result.notOnList.append(address);
        }
    }
    return result;
}

QStringList onDoNotMail(const QStringList &addresses, const QStringList &doNotMail)
{
    QSet<QString> keys;
    for (const QString &address : doNotMail)
        keys.insert(SubscriberAddress::matchKey(address));
    // Unlike in preview, an address given twice comes back twice.
    QStringList found;
    for (const QString &address : addresses) {
        if (keys.contains(SubscriberAddress::matchKey(address)))
            found.append(address);
    }
    return found;
}

QStringList refusedAtRecipient(const QVector<RecordedDelivery> &deliveries)
{
    QStringList refused;
    QSet<QString> seen;
    for (const RecordedDelivery &delivery : deliveries) {
        // A 4xx reply is temporary, and a refusal at another step need not concern this address,
        // so neither counts.
        if (delivery.outcome != RecordedOutcome::Refused || delivery.step != u"RCPT"
            || !delivery.code.startsWith(u'5'))
            continue;
        const QString key = SubscriberAddress::matchKey(delivery.address);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        refused.append(delivery.address);
    }
    return refused;
}

} // namespace AddressRemoval
