#pragma once

#include "store/subscriberstore.h"

#include <QBitArray>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

struct sqlite3;

// Every address of data.mdb once, with its fields, for the Address List
// window: read through a read-only connection of its own, and held compact
// enough for a million addresses (their text packed as UTF-8, cells as
// offsets into it, no string object per cell). Rows are the addresses in the
// store's order, each once (letter case aside, as the store compares them),
// spelt as first stored; column 0 is the address, then one per field name in
// the order the names first came.
//
// The fields take most of the reading, so they come in two steps: read()
// takes the addresses and the names the first fields carry, fieldReader()'s
// job reads every field on another thread, and takeFields() puts them in.
// Meanwhile a field's cell is looked up in data.mdb when asked for, and an
// edit is kept and laid over the fields when they come. A write by another
// program between the two reads shows only once the list is read anew.
class AddressTable
{
public:
    // Every field, as the reading thread hands it over.
    struct Fields
    {
        StoreError error;
        QStringList names; // in the order they first came
        QVector<QVector<quint32>> cells;
        QVector<QByteArray> chunks;
    };

    // Reads data.mdb in the working directory anew: the addresses, and the
    // names of the first fields as columns. No file, no table Notify or no
    // table Field reads as an empty list or as no fields, and nothing is
    // created. A failure leaves the table empty.
    StoreError read();
    // Between read() and takeFields(): the fields' cells are looked up.
    bool fieldsPending() const { return m_pending; }
    // A job for another thread, with a connection of its own: every field of
    // the addresses read. Gives nothing once *cancel is set.
    std::function<std::shared_ptr<Fields>()>
    fieldReader(std::shared_ptr<std::atomic<bool>> cancel);
    // The fields in, the edits made meanwhile laid over them, the search text
    // made anew. A failed reading leaves the cells looked up as before.
    void takeFields(const Fields &fields);
    // For tests: run by the reading thread once it has read, before it
    // hands the fields over.
    static void setBeforeFieldRead(std::function<void()> hook);

    int rowCount() const { return m_rows; }
    int columnCount() const { return m_columns; }
    // "email", then the field names each as first given.
    QString columnName(int column) const { return m_columnNames.value(column); }
    QStringList fieldNames() const { return m_columnNames.mid(1); }

    QString text(int row, int column) const { return QString::fromUtf8(cell(row, column)); }
    // The cell's bytes, valid until the next change.
    const char *cell(int row, int column) const;
    // After the store took it: the value as the list shows it from now on.
    void setText(int row, int column, const QString &value);

    // The rows in order of that column: ASCII letters compared without their
    // case and runs of digits by their value; equal cells keep the store's
    // order.
    QVector<int> sortedBy(int column, bool descending) const;
    // Whether each row holds the query in its address or any field, ignoring
    // letter case; an empty query matches every row.
    QVector<bool> matching(const QString &query) const;

    // As the search compares text.
    static QByteArray folded(const QString &text);

private:
    struct Column;
    class RowIndex;
    struct LookUp;

    void clear();
    const char *text(quint32 ref) const
    {
        return m_chunks[ref >> kChunkBits].constData() + (ref & kOffsetMask);
    }
    static void readFields(const QString &path, const QByteArray &addressBytes,
                           const QVector<quint32> &addresses,
                           std::shared_ptr<const RowIndex> index,
                           const std::atomic<bool> &cancel, Fields *out);
    StoreError readFirstNames(sqlite3 *db, const QString &path, const RowIndex &index);
    const char *lookedUp(int row, int column) const;
    void buildSearchText();
    bool isAsciiRow(int row) const;
    void addSegment(int row);
    int segmentOf(int row) const;
    int segmentLength(int row) const;
    char *writeSearchText(int row, char *out) const;

    // A cell names its text by chunk (the top bits) and offset: chunk 0 holds
    // the addresses and the edits, each reading thread a chunk of its own.
    static constexpr int kChunkBits = 28;
    static constexpr quint32 kOffsetMask = (1u << kChunkBits) - 1;

    int m_rows = 0;
    int m_columns = 1;
    QStringList m_columnNames{AddressFields::reservedName()};
    // Every cell's text, each ended by a NUL; 0 names the empty text.
    QVector<QByteArray> m_chunks{QByteArray(1, '\0')};
    // A column at a time, the address first: the text of each row's cell.
    QVector<QVector<quint32>> m_cells;
    // The folded text of the rows that are not all ASCII, its cells ended by
    // NULs, a segment a row; an edited row's segment is dropped and, if it
    // still needs one, a new one goes at the end. The other rows, most of
    // any list, are searched in their cells as they are: a folded copy of
    // them all took 80 MB at a million.
    QByteArray m_search;
    QVector<quint32> m_segmentStart{0}; // sorted, with the end as the last entry
    QVector<int> m_segmentRow;          // -1: dropped
    QVector<int> m_firstSegmentRows;    // the rows of the segments first made, in order
    QHash<int, int> m_editedSegment;    // row -> its segment, when made by an edit
    QBitArray m_hasSegment;             // by row

    // Until the fields are in (or when they could not be read).
    bool m_pending = false;
    bool m_lookingUp = false;
    QString m_path;
    std::shared_ptr<const RowIndex> m_index;
    std::shared_ptr<LookUp> m_lookUp;
    // (row, column) -> the value saved meanwhile
    QHash<QPair<int, int>, QByteArray> m_editedMeanwhile;
};
