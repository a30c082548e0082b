#pragma once

#include <QString>

// What the program holds true of an address on the list, in one place: the
// broadcast, the import and the store's duplicate check agree on it.
namespace SubscriberAddress {

// An address worth a conversation: it has an "@" and nothing that could
// break a command line.
bool isUsable(const QString &address);

// The address as the store's duplicate check compares it: ASCII letters in
// lower case, everything else as it is (SQLite's NOCASE).
QString matchKey(const QString &address);

} // namespace SubscriberAddress
