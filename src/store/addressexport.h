#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The address list as a CSV file that spreadsheets and Import Addresses read
// back: a header "email", one address a row, UTF-8 without a byte-order
// mark, CR LF line ends, quotes where RFC 4180 needs them, a "'" before a
// cell a spreadsheet would take for a formula (SpreadsheetCell).
namespace AddressExport {

QByteArray csv(const QStringList &addresses);

struct WriteResult
{
    bool ok = false;
    QString error; // what failed, for the user; empty when ok
};

// Writes the file whole or not at all: a file there before keeps its old
// contents when anything fails.
WriteResult writeFile(const QString &path, const QStringList &addresses);

} // namespace AddressExport
