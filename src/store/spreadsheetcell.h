#pragma once

#include <QString>

// A spreadsheet takes a cell that starts with "=", "+", "-" or "@" (or a tab
// or a CR before one) for a formula and works it out when the file is
// opened: an address from a stranger's sign-up could run one. Every CSV file
// this program writes puts a "'" before such a cell, which spreadsheets read
// as "text" and do not show; Import Addresses takes it off again. A cell
// that already starts with apostrophes before one of those characters gets
// one more, so that reading back always gives the cell as it was.
namespace SpreadsheetCell {

// The cell as written to a CSV file, before any quoting.
QString guarded(const QString &cell);
// The cell as read from a CSV file: one "'" fewer where guarded() added one.
QString unguarded(const QString &cell);

} // namespace SpreadsheetCell
