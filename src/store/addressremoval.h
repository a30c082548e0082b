#pragma once

#include "store/deliveryrecord.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// Working out which addresses to take off the list: found in any text
// (a pasted request, a mail's headers, a file), then compared with the
// list, before anything is removed. Pure apart from reading a file; the
// removal itself is the store's (SubscriberRecordset::removeAll).
namespace AddressRemoval {

// Every address in the text, in its order, each once (ASCII case aside,
// the first spelling kept): inside other words and punctuation too, as in
// "<Ann@X.org>," or "mailto:ann@x.org?subject=unsubscribe".
QStringList findAddresses(const QString &text);

// The addresses in a file, read and decoded as the import reads it, or why
// it could not be read (a sentence for the user).
struct FileAddresses
{
    QStringList addresses;
    QString error;
};
FileAddresses readFile(const QString &path);

struct Preview
{
    QStringList onList;     // the addresses that match records, in their order
    qsizetype records = 0;  // the records they match, duplicates included
    QStringList notOnList;  // the others, in their order
    bool otherLetterCase = false; // a matched record is spelled in other capitals
};
// What removing these addresses from a list holding `registered` would do.
Preview preview(const QStringList &addresses, const QStringList &registered);

// The list's records counted by address, made once for the previews of a
// window: a million records take a moment to count.
struct ListIndex
{
    QHash<QString, qsizetype> records;   // by match key
    QHash<QString, qsizetype> spelledSo; // by the address as stored
};
ListIndex indexOf(const QStringList &registered);
Preview preview(const QStringList &addresses, const ListIndex &index);

// Those of the addresses that are on the do-not-mail list `doNotMail`
// (ASCII case aside), in their order.
QStringList onDoNotMail(const QStringList &addresses, const QStringList &doNotMail);

// The addresses of a broadcast that the server refused for good at RCPT
// (a 5xx reply to it), in the order walked, each once.
QStringList refusedAtRecipient(const QVector<RecordedDelivery> &deliveries);

} // namespace AddressRemoval
