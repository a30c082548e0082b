#pragma once

#include "store/addressfields.h"
#include "store/subscriberstore.h"

#include <QString>
#include <QStringList>

class BulkJob;

// The writes of the bulk tools, each on the thread that calls it with a
// connection of its own to the data.mdb at `path` (SQLite's own interface on
// the handle of Qt's driver: a million rows through QSqlQuery cost seconds).
// Each is one transaction under the write lock: all of it is in the file, or
// none, a cancel through the job included.
namespace BulkWrites {

// As SubscriberRecordset::addAllUnlessRegistered writes them: each address
// not registered yet (ASCII case aside), in their order, with the fields of
// the import's ticked columns; listed ones updated with fields.updateListed.
StoreError importAddresses(const QString &path, const QStringList &addresses,
                           const FieldImport &fields, BulkJob *job, qsizetype *added,
                           qsizetype *updated);

// As SubscriberRecordset::removeAll removes them: every record equal to one
// of the addresses (ASCII case aside), the addresses removed onto the
// do-not-mail list, their fields gone.
StoreError removeAddresses(const QString &path, const QStringList &addresses, BulkJob *job,
                           qsizetype *removed);

// As SubscriberRecordset::allowAgain takes them: every address of the
// do-not-mail list equal to one of these (ASCII case aside) off it again.
StoreError allowAgain(const QString &path, const QStringList &addresses, BulkJob *job,
                      qsizetype *allowed);

} // namespace BulkWrites
