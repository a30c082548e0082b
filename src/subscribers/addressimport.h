#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>
#include <QVector>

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
    QVector<InvalidRow> invalid;
};

// The file's bytes, or why they could not be read (a sentence for the user).
struct FileContents
{
    QByteArray bytes;
    QString error;
};
FileContents readFile(const QString &path);

// What importing these bytes into a list holding `registered` would do.
Preview preview(const QByteArray &bytes, const QStringList &registered);

} // namespace AddressImport
