#pragma once

#include "store/addressarray.h"
#include "store/addressfields.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class BulkJob;

// The address list as a CSV file that spreadsheets and Import Addresses read
// back: a header "email" (then each field's name), one address a row (then
// its fields' values, empty where it has none), UTF-8 without a byte-order
// mark, CR LF line ends, quotes where RFC 4180 needs them, a "'" before a
// cell a spreadsheet would take for a formula (SpreadsheetCell).
namespace AddressExport {

QByteArray csv(const QStringList &addresses);
// With a column for each of these fields; fields by the address's match key,
// each address's by name key (DataControl::allFields). Without names, as csv()
// of the addresses alone.
QByteArray csv(const QStringList &addresses, const QStringList &fieldNames,
               const QHash<QString, FieldValues> &fields);

struct WriteResult
{
    bool ok = false;
    QString error; // what failed, for the user; empty when ok
};

// Writes the file whole or not at all: a file there before keeps its old
// contents when anything fails.
WriteResult writeFile(const QString &path, const AddressArray &addresses);
// With a job, the rows are counted to it as they go out, a piece at a time;
// a cancel leaves the file as it was, as a failure does (ok false, no error).
WriteResult writeFile(const QString &path, const AddressArray &addresses,
                      const QStringList &fieldNames, const QHash<QString, FieldValues> &fields,
                      BulkJob *job = nullptr);

} // namespace AddressExport
