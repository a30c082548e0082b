#pragma once

#include "store/addressarray.h"
#include "store/addressfields.h"

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>
#include <QVector>

class BulkJob;

// Reading an address list someone else wrote (a spreadsheet's CSV, another
// program's export, a text file of one address a line) and working out what
// importing it would do, before anything is written. Pure: bytes in, a
// preview out.
namespace AddressImport {

// The largest file read: far beyond any address list, small enough that
// reading it never strains the machine.
constexpr qint64 kMaxFileSize = 64 * 1024 * 1024;

enum class Encoding { Utf8, Utf8WithByteOrderMark, Utf16LittleEndian, Utf16BigEndian, Windows1252 };
QString nameOf(Encoding encoding);

enum class InvalidReason {
    Empty,            // the address column holds nothing in this row
    NoAt,             // no "@"
    ControlCharacter, // a line break, a tab or another control character
};

struct InvalidRow
{
    qsizetype row = 0; // 1 for the file's first row, the header too
    QString cell;      // as read, spaces and quotes taken off
    InvalidReason reason = InvalidReason::Empty;
};

// A usable address that is not added, because an earlier row or the list
// has it already.
struct DuplicateRow
{
    qsizetype row = 0;
    QString address;
    qsizetype earlierRow = 0; // the file's row that has it; 0: the list has it
};

// A usable address left out because it is on the do-not-mail list: it was
// removed from the list at its owner's request.
struct UnsubscribedRow
{
    qsizetype row = 0;
    QString address;
    qsizetype before = 0; // how many of toAdd come before it in the file
};

// A column beside the address column: what it would be as a field.
struct FieldColumn
{
    qsizetype position = 0; // in the file, counted from 0
    QString name;           // its header; without one "Column 2", "Column 3"...
    QString unusable;       // why it cannot be a field, for the user; empty: it can
};

struct Preview
{
    // Set when the file cannot be imported at all (empty, not text): for
    // the user, one sentence that says why and what to do. The rest is
    // then empty.
    QString problem;

    Encoding encoding = Encoding::Utf8;
    QChar delimiter;           // comma, semicolon or tab; null: one column
    qsizetype column = 0;      // counted from 0
    QString columnHeader;      // the header that chose the column; empty: none
    qsizetype rows = 0;        // rows that hold anything, the header not counted
    qsizetype emptyRows = 0;   // rows with nothing in any cell, skipped

    QStringList toAdd;         // in the file's order, as they will be stored
    qsizetype alreadyListed = 0; // on the list already, letter case aside
    qsizetype repeated = 0;    // the same as an earlier row of the file
    QVector<DuplicateRow> duplicates; // both kinds, in the file's order
    QVector<UnsubscribedRow> unsubscribed; // in the file's order, each address once
    QVector<InvalidRow> invalid;

    // Every other column, in the file's order, and each usable address's
    // cells of them in that order (the first row of a repeated address), by
    // match key.
    QVector<FieldColumn> fieldColumns;
    QHash<QString, QStringList> fieldValues;
    // The file's addresses that are on the list already, with the fields
    // they hold there, by match key.
    QHash<QString, FieldValues> listedFields;
};

// The file's bytes, or why they could not be read (a sentence for the user).
struct FileContents
{
    QByteArray bytes;
    QString error;
};
FileContents readFile(const QString &path);

// What importing these bytes into a list holding `registered` would do;
// addresses on `doNotMail` are left out as unsubscribed. `fields` are the
// list's fields now, by match key (DataControl::allFields).
// With a job, the rows are counted to it and a cancel ends the preview
// early (what it holds then is of no use). Bytes moved in are let go
// once decoded.
Preview preview(QByteArray bytes, const AddressArray &registered,
                const QStringList &doNotMail = {},
                const QHash<QString, FieldValues> &fields = {}, BulkJob *job = nullptr);

// How many addresses already on the list would get a value changed when
// the fields of these columns (indexes into fieldColumns) update them. An
// empty cell changes nothing, as the store writes them.
qsizetype listedChangedBy(const Preview &preview, const QVector<qsizetype> &columns);

// What the store writes for these columns (indexes into fieldColumns; those
// that cannot be fields are passed over).
FieldImport fieldImport(const Preview &preview, const QVector<qsizetype> &columns,
                        bool updateListed);

// What the import writes: toAdd, or toAdd with the unsubscribed ones put
// back in their places of the file.
QStringList addressesToAdd(const Preview &preview, bool includeUnsubscribed);

// A file's text as the import reads it: the encoding found by its
// byte-order mark, else UTF-8, else Windows-1252.
QString decodedText(const QByteArray &bytes);
// Zero bytes, or control characters where text has next to none.
bool looksBinary(const QString &text);

} // namespace AddressImport
