#include "store/addressimport.h"

#include "store/bulkjob.h"
#include "store/foldeddigest.h"
#include "store/spreadsheetcell.h"
#include "store/subscriberaddress.h"
#include "store/windows1252.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <vector>

namespace AddressImport {

namespace {

struct DecodedText
{
    QString text;
    Encoding encoding = Encoding::Utf8;
};

DecodedText decode(const QByteArray &bytes)
{
    // The byte-order mark is passed over in place: a copy of the rest would
    // be another whole file in memory.
    const QByteArrayView all(bytes);
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return {QString::fromUtf8(all.sliced(3)), Encoding::Utf8WithByteOrderMark};
    if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder decoder(QStringConverter::Utf16LE);
        return {decoder(all.sliced(2)), Encoding::Utf16LittleEndian};
    }
    if (bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(QStringConverter::Utf16BE);
        return {decoder(all.sliced(2)), Encoding::Utf16BigEndian};
    }
    // Text that is not valid UTF-8 throughout is an older program's, and
    // on the desktops that write such files that is Windows-1252.
    QStringDecoder utf8(QStringConverter::Utf8);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return {text, Encoding::Utf8};
    return {Windows1252::decode(bytes), Encoding::Windows1252};
}

} // namespace

// A spreadsheet's own format, a picture, an archive.
bool looksBinary(const QString &text)
{
    qsizetype controls = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0)
            return true;
        if ((u < 0x20 && u != u'\t' && u != u'\r' && u != u'\n' && u != u'\f') || u == 0x7F)
            ++controls;
    }
    return controls * 20 > text.size();
}

QString decodedText(const QByteArray &bytes)
{
    return decode(bytes).text;
}

namespace {

// Records of delimited text as RFC 4180 has them, read leniently: a quote
// inside an unquoted cell is a character like any other, text after a
// closing quote belongs to the cell, and CR LF, LF and CR each end a record.
class RecordReader
{
public:
    RecordReader(const QString &text, QChar delimiter)
        : m_pos(text.constData()), m_end(text.constData() + text.size()), m_delimiter(delimiter)
    {
    }

    // The next record's cells; false at the end of the text.
    bool next(QStringList *cells, bool *anyQuoted)
    {
        cells->clear();
        *anyQuoted = false;
        if (m_pos >= m_end)
            return false;
        for (;;) {
            bool quoted = false;
            cells->append(readCell(&quoted));
            *anyQuoted = *anyQuoted || quoted;
            if (m_pos >= m_end)
                return true;
            const QChar c = *m_pos++;
            if (c == u'\r' && m_pos < m_end && *m_pos == u'\n')
                ++m_pos;
            if (c != m_delimiter || m_delimiter.isNull())
                return true; // a line end
        }
    }

private:
    bool endsCell(QChar c) const
    {
        return c == u'\n' || c == u'\r' || (!m_delimiter.isNull() && c == m_delimiter);
    }

    QString readCell(bool *quoted)
    {
        const QChar *start = m_pos;
        const QChar *p = m_pos;
        while (p < m_end && *p == u' ')
            ++p;
        // After one quote that never closes, no later one opens a cell: the
        // rest is read as plain cells, not searched to its end at each one.
        if (p < m_end && *p == u'"' && !m_unclosedQuote) {
            QString cell;
            for (const QChar *q = p + 1; q < m_end; ++q) {
                if (*q != u'"') {
                    cell += *q;
                    continue;
                }
                if (q + 1 < m_end && q[1] == u'"') {
                    cell += u'"';
                    ++q;
                    continue;
                }
                // Closed; whatever follows up to the cell's end is kept.
                const QChar *rest = q + 1;
                while (rest < m_end && !endsCell(*rest))
                    ++rest;
                cell.append(q + 1, rest - (q + 1));
                m_pos = rest;
                *quoted = true;
                return cell;
            }
            // A quote that opens nothing is a stray one: it goes.
            m_unclosedQuote = true;
            start = p + 1;
        }
        const QChar *q = start;
        while (q < m_end && !endsCell(*q))
            ++q;
        m_pos = q;
        return QString(start, q - start);
    }

    const QChar *m_pos;
    const QChar *m_end;
    QChar m_delimiter;
    bool m_unclosedQuote = false;
};

bool isEmptyRecord(const QStringList &cells, bool anyQuoted)
{
    if (anyQuoted)
        return false; // "" is an empty address someone wrote down
    for (const QString &cell : cells) {
        if (!cell.trimmed().isEmpty())
            return false;
    }
    return true;
}

// The delimiter that splits the first records into the same number of
// cells most often; on a tie tab before semicolon before comma, the rarer
// a character is inside an address list's cells.
QChar findDelimiter(const QString &text)
{
    constexpr int kSampledRecords = 100;
    const QChar candidates[] = {u'\t', u';', u','};
    QChar best;
    qsizetype bestScore = 0;
    for (const QChar candidate : candidates) {
        RecordReader reader(text, candidate);
        QStringList cells;
        bool anyQuoted = false;
        QVector<qsizetype> counts;
        while (counts.size() < kSampledRecords && reader.next(&cells, &anyQuoted)) {
            if (!isEmptyRecord(cells, anyQuoted))
                counts.append(cells.size());
        }
        QHash<qsizetype, qsizetype> often;
        for (const qsizetype count : counts)
            ++often[count];
        qsizetype score = 0;
        for (auto it = often.cbegin(); it != often.cend(); ++it) {
            if (it.key() > 1 && it.value() > score)
                score = it.value();
        }
        if (score > bestScore) {
            best = candidate;
            bestScore = score;
        }
    }
    return best;
}

bool isAddressHeader(const QString &cell)
{
    const QString name = cell.trimmed();
    for (const char *header : {"email", "e-mail", "mail"}) {
        if (name.compare(QLatin1String(header), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Surrounding spaces go, and quotes around the whole of it (a file of one
// quoted address a line, or quotes inside a cell), then the "'" a CSV writer
// put before what a spreadsheet would take for a formula.
QString cleaned(const QString &cell)
{
    QString value = cell.trimmed();
    while (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
        value = value.mid(1, value.size() - 2).trimmed();
    return SpreadsheetCell::unguarded(value);
}

} // namespace

QString nameOf(Encoding encoding)
{
    switch (encoding) {
    case Encoding::Utf8:
        return QStringLiteral("UTF-8");
    case Encoding::Utf8WithByteOrderMark:
        return QStringLiteral("UTF-8 with a byte-order mark");
    case Encoding::Utf16LittleEndian:
        return QStringLiteral("UTF-16, little-endian");
    case Encoding::Utf16BigEndian:
        return QStringLiteral("UTF-16, big-endian");
    case Encoding::Windows1252:
        return QStringLiteral("Windows-1252");
    }
    return {};
}

FileContents readFile(const QString &path)
{
    const QFileInfo info(path);
    // Only a regular file: a named pipe would never end.
    if (!info.exists())
        return {{}, QStringLiteral("there is no such file")};
    if (!info.isFile())
        return {{}, QStringLiteral("it is not a regular file")};
    if (info.size() > kMaxFileSize)
        return {{}, QStringLiteral("it is larger than %1 MiB, far more than any address list")
                        .arg(kMaxFileSize / (1024 * 1024))};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, file.errorString()};
    FileContents contents;
    contents.bytes = file.read(kMaxFileSize + 1);
    if (file.error() != QFileDevice::NoError)
        return {{}, file.errorString()};
    if (contents.bytes.size() > kMaxFileSize)
        return {{}, QStringLiteral("it is larger than %1 MiB, far more than any address list")
                        .arg(kMaxFileSize / (1024 * 1024))};
    return contents;
}

Preview preview(QByteArray bytes, const AddressArray &registered, const QStringList &doNotMail,
                const QHash<QString, FieldValues> &fields, BulkJob *job)
{
    Preview result;
    const DecodedText decoded = decode(bytes);
    // Only the text is read from here on: bytes handed over are let go,
    // not kept beside it for the whole preview.
    bytes = QByteArray();
    result.encoding = decoded.encoding;
    const QString &text = decoded.text;
    if (looksBinary(text)) {
        result.problem = QStringLiteral(
            "It is not a text file: it holds zero bytes or other control characters, as a "
            "spreadsheet's own format or a picture does. Save the list as CSV or as text "
            "(one address a line) in the program that made it, then import that file.");
        return result;
    }

    result.delimiter = findDelimiter(text);
    // Each record with its row number, read as often as needed rather than
    // kept: a large file's cells would cost far more memory than its text.
    const auto forEachRow = [&text, delimiter = result.delimiter](auto &&visit) {
        RecordReader reader(text, delimiter);
        QStringList cells;
        bool anyQuoted = false;
        qsizetype number = 0;
        while (reader.next(&cells, &anyQuoted)) {
            ++number;
            if (!visit(number, isEmptyRecord(cells, anyQuoted), cells))
                return;
        }
    };

    // A header names the column; without one, the column with an "@" in
    // the most rows is the one (the leftmost of equals).
    qsizetype headerRow = 0;
    QStringList header;
    forEachRow([&](qsizetype number, bool empty, const QStringList &cells) {
        if (empty)
            return true;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (isAddressHeader(cells.at(i))) {
                result.column = i;
                result.columnHeader = cells.at(i).trimmed();
                headerRow = number;
                header = cells;
                break;
            }
        }
        return false; // only the first row can be the header
    });
    if (headerRow == 0) {
        QVector<qsizetype> withAt;
        forEachRow([&](qsizetype, bool empty, const QStringList &cells) {
            if (empty)
                return true;
            if (withAt.size() < cells.size())
                withAt.resize(cells.size());
            for (qsizetype i = 0; i < cells.size(); ++i) {
                if (cells.at(i).contains(u'@'))
                    ++withAt[i];
            }
            return true;
        });
        for (qsizetype i = 0; i < withAt.size(); ++i) {
            if (withAt.at(i) > withAt.at(result.column))
                result.column = i;
        }
    }

    // The list by digest, each with one of its entries to confirm a match
    // on: a million QString keys cost several times the list's own text,
    // and a hash of digests still half again what a sorted array does.
    struct ListedDigest
    {
        quint64 digest;
        quint32 entry;
        bool operator<(const ListedDigest &other) const { return digest < other.digest; }
    };
    std::vector<ListedDigest> listedDigests;
    listedDigests.reserve(size_t(registered.size()));
    for (qsizetype i = 0; i < registered.size(); ++i)
        listedDigests.push_back({FoldedDigest::of(registered.utf8(i)), quint32(i)});
    std::sort(listedDigests.begin(), listedDigests.end());
    const auto isListed = [&](const QByteArray &utf8, quint64 digest) {
        const auto found = std::lower_bound(listedDigests.cbegin(), listedDigests.cend(),
                                            ListedDigest{digest, 0});
        if (found == listedDigests.cend() || found->digest != digest)
            return false;
        if (FoldedDigest::sameFolded(registered.utf8(found->entry), utf8))
            return true;
        // Another address with the same digest: this one may be listed still.
        for (qsizetype i = 0; i < registered.size(); ++i) {
            if (FoldedDigest::sameFolded(registered.utf8(i), utf8))
                return true;
        }
        return false;
    };
    QSet<QString> unsubscribed;
    unsubscribed.reserve(doNotMail.size());
    for (const QString &address : doNotMail)
        unsubscribed.insert(SubscriberAddress::matchKey(address));
    // The row that brought each address first, by the digest of its key;
    // the key itself is the entry's address in toAdd or unsubscribed. The
    // rare key whose digest an earlier, other key has goes by its text.
    struct Seen
    {
        qsizetype row = 0;
        qsizetype entry = 0; // index into toAdd, or -1 - index into unsubscribed
    };
    QHash<quint64, Seen> seenDigests;
    QHash<QString, qsizetype> seenByText;
    const auto entryKey = [&result](qsizetype entry) {
        return SubscriberAddress::matchKey(entry >= 0 ? result.toAdd.at(entry)
                                                      : result.unsubscribed.at(-1 - entry).address);
    };
    // The row of an earlier row's same address; 0: none.
    const auto earlierRow = [&](const QString &key, quint64 digest) -> qsizetype {
        const auto found = seenDigests.constFind(digest);
        if (found == seenDigests.cend())
            return 0;
        if (entryKey(found->entry) == key)
            return found->row;
        return seenByText.value(key);
    };
    const auto markSeen = [&](const QString &key, quint64 digest, qsizetype row, qsizetype entry) {
        const auto found = seenDigests.constFind(digest);
        if (found == seenDigests.cend())
            seenDigests.insert(digest, Seen{row, entry});
        else
            seenByText.insert(key, row);
    };
    // A value many rows hold (a year, a town, a country) kept once, shared;
    // the first values met are the ones looked for.
    constexpr qsizetype kCommonValues = 4096;
    QSet<QString> common;
    const auto shared = [&common](const QString &value) {
        if (value.isEmpty())
            return value;
        if (const auto found = common.constFind(value); found != common.cend())
            return *found;
        if (common.size() < kCommonValues)
            common.insert(value);
        return value;
    };
    qsizetype columns = header.size();
    QVector<bool> filled; // whether a column holds anything below the header
    const auto keepValues = [&](const QString &key, const QStringList &cells) {
        if (cells.size() > columns)
            columns = cells.size();
        if (filled.size() < cells.size())
            filled.resize(cells.size());
        QStringList values;
        // As many as are kept: a row of a million with room to spare costs
        // a slot's worth each.
        values.reserve(cells.size() - (result.column < cells.size() ? 1 : 0));
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i == result.column)
                continue;
            values.append(shared(cleaned(cells.at(i))));
            if (!values.back().isEmpty())
                filled[i] = true;
        }
        result.fieldValues.insert(key, values);
    };
    if (job)
        job->begin(QStringLiteral("Working out the import"), QStringLiteral("rows"));
    forEachRow([&](qsizetype number, bool empty, const QStringList &cells) {
        if (job && !job->advance(number))
            return false;
        if (empty) {
            ++result.emptyRows;
            return true;
        }
        if (number == headerRow)
            return true;
        ++result.rows;
        const QString address =
            result.column < cells.size() ? cleaned(cells.at(result.column)) : QString();
        if (address.isEmpty() || !SubscriberAddress::isUsable(address)) {
            const InvalidReason reason = address.isEmpty() ? InvalidReason::Empty
                : address.contains(u'@')                   ? InvalidReason::ControlCharacter
                                                           : InvalidReason::NoAt;
            result.invalid.append(InvalidRow{number, address, reason});
            return true;
        }
        const QString key = SubscriberAddress::matchKey(address);
        if (!result.fieldValues.contains(key))
            keepValues(key, cells);
        const QByteArray keyUtf8 = key.toUtf8();
        const quint64 digest = FoldedDigest::of(keyUtf8);
        if (isListed(keyUtf8, digest)) {
            ++result.alreadyListed;
            result.duplicates.append(DuplicateRow{number, address, 0});
            result.listedFields.insert(key, fields.value(key));
        } else if (const qsizetype earlier = earlierRow(key, digest); earlier != 0) {
            ++result.repeated;
            result.duplicates.append(DuplicateRow{number, address, earlier});
        } else if (unsubscribed.contains(key)) {
            markSeen(key, digest, number, -1 - result.unsubscribed.size());
            result.unsubscribed.append(UnsubscribedRow{number, address, result.toAdd.size()});
        } else {
            markSeen(key, digest, number, result.toAdd.size());
            result.toAdd.append(address);
        }
        return true;
    });
    if (result.rows == 0) {
        const QString problem = headerRow != 0
            ? QStringLiteral("It holds a header row and no addresses under it: there is nothing "
                             "to import.")
            : QStringLiteral("It is empty: there is nothing to import. Choose the file that "
                             "holds the addresses.");
        result = Preview();
        result.problem = problem;
        return result;
    }

    // The columns beside the address's; a blank header over a column that
    // holds nothing is a trailing delimiter, not a column.
    QSet<QString> names;
    for (qsizetype i = 0; i < columns; ++i) {
        if (i == result.column)
            continue;
        const QString headerName = i < header.size() ? cleaned(header.at(i)) : QString();
        const bool holdsValues = i < filled.size() && filled.at(i);
        if (headerName.isEmpty() && !holdsValues)
            continue;
        FieldColumn column;
        column.position = i;
        column.name = headerName.isEmpty() ? QStringLiteral("Column %1").arg(i + 1) : headerName;
        column.unusable = AddressFields::whyNameUnusable(column.name);
        const QString key = AddressFields::nameKey(column.name);
        if (column.unusable.isEmpty() && names.contains(key))
            column.unusable = QStringLiteral("An earlier column is named \"%1\" too: only the "
                                             "first can be the field. Rename one of them in the "
                                             "file to bring both.")
                                  .arg(column.name);
        names.insert(key);
        result.fieldColumns.append(column);
    }
    if (result.fieldColumns.isEmpty()) {
        result.fieldValues.clear();
        return result;
    }
    // The values in the order of fieldColumns. They were kept by position,
    // the address's left out: a row with a cell in each of those columns is
    // in that order already, and stays as it is rather than copied.
    const auto slot = [&result](qsizetype position) {
        return position < result.column ? position : position - 1;
    };
    bool inPlace = true;
    for (qsizetype k = 0; inPlace && k < result.fieldColumns.size(); ++k)
        inPlace = slot(result.fieldColumns.at(k).position) == k;
    for (auto it = result.fieldValues.begin(); it != result.fieldValues.end(); ++it) {
        if (inPlace && it->size() == result.fieldColumns.size())
            continue;
        QStringList values;
        values.reserve(result.fieldColumns.size());
        for (const FieldColumn &column : std::as_const(result.fieldColumns)) {
            const qsizetype at = slot(column.position);
            values.append(at < it->size() ? it->at(at) : QString());
        }
        *it = values;
    }
    return result;
}

qsizetype listedChangedBy(const Preview &preview, const QVector<qsizetype> &columns)
{
    qsizetype changed = 0;
    for (auto it = preview.listedFields.cbegin(); it != preview.listedFields.cend(); ++it) {
        const QStringList values = preview.fieldValues.value(it.key());
        for (const qsizetype i : columns) {
            if (i < 0 || i >= preview.fieldColumns.size() || i >= values.size()
                || !preview.fieldColumns.at(i).unusable.isEmpty() || values.at(i).isEmpty())
                continue;
            const QString nameKey = AddressFields::nameKey(preview.fieldColumns.at(i).name);
            const auto current = it->constFind(nameKey);
            if (current == it->cend() || *current != values.at(i)) {
                ++changed;
                break;
            }
        }
    }
    return changed;
}

FieldImport fieldImport(const Preview &preview, const QVector<qsizetype> &columns,
                        bool updateListed)
{
    FieldImport fields;
    fields.updateListed = updateListed;
    QVector<qsizetype> taken;
    for (const qsizetype i : columns) {
        if (i >= 0 && i < preview.fieldColumns.size() && preview.fieldColumns.at(i).unusable.isEmpty()
            && !taken.contains(i)) {
            taken.append(i);
            fields.names.append(preview.fieldColumns.at(i).name);
        }
    }
    if (taken.isEmpty())
        return fields;
    // Every column in its order, as an import of a file's fields mostly is:
    // the preview's values themselves, shared, not a second copy of them.
    bool everyColumn = taken.size() == preview.fieldColumns.size();
    for (qsizetype i = 0; everyColumn && i < taken.size(); ++i)
        everyColumn = taken.at(i) == i;
    if (everyColumn) {
        fields.values = preview.fieldValues;
        return fields;
    }
    fields.values.reserve(preview.fieldValues.size());
    for (auto it = preview.fieldValues.cbegin(); it != preview.fieldValues.cend(); ++it) {
        QStringList values;
        values.reserve(taken.size());
        for (const qsizetype i : std::as_const(taken))
            values.append(i < it->size() ? it->at(i) : QString());
        fields.values.insert(it.key(), values);
    }
    return fields;
}

QStringList addressesToAdd(const Preview &preview, bool includeUnsubscribed)
{
    if (!includeUnsubscribed || preview.unsubscribed.isEmpty())
        return preview.toAdd;
    QStringList addresses;
    addresses.reserve(preview.toAdd.size() + preview.unsubscribed.size());
    qsizetype next = 0;
    for (const UnsubscribedRow &row : preview.unsubscribed) {
        for (; next < row.before; ++next)
            addresses.append(preview.toAdd.at(next));
        addresses.append(row.address);
    }
    for (; next < preview.toAdd.size(); ++next)
        addresses.append(preview.toAdd.at(next));
    return addresses;
}

} // namespace AddressImport
