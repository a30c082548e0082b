#include "store/addressexport.h"

#include "store/bulkjob.h"
#include "store/spreadsheetcell.h"
#include "store/subscriberaddress.h"

#include <QSaveFile>

namespace AddressExport {

namespace {

// RFC 4180 quotes a cell holding the delimiter, a quote or a line break.
// Semicolons and tabs are quoted too, so that no reader takes them for the
// delimiter, and so are surrounding spaces, which readers drop otherwise.
bool needsQuotes(const QString &cell)
{
    if (cell.isEmpty())
        return true; // an empty address is a row, not a blank line
    if (cell.front().isSpace() || cell.back().isSpace())
        return true;
    for (const QChar c : cell) {
        if (c == u',' || c == u'"' || c == u'\r' || c == u'\n' || c == u';' || c == u'\t')
            return true;
    }
    return false;
}

void appendCell(QByteArray *out, const QString &address)
{
    const QString cell = SpreadsheetCell::guarded(address);
    if (!needsQuotes(cell)) {
        out->append(cell.toUtf8());
        return;
    }
    QString quoted = cell;
    quoted.replace(u'"', QLatin1String("\"\""));
    out->append('"');
    out->append(quoted.toUtf8());
    out->append('"');
}

} // namespace

QByteArray csv(const QStringList &addresses)
{
    return csv(addresses, {}, {});
}

namespace {

QByteArray header(const QStringList &fieldNames, QStringList *nameKeys)
{
    QByteArray out("email");
    for (const QString &name : fieldNames) {
        out.append(',');
        appendCell(&out, name);
        nameKeys->append(AddressFields::nameKey(name));
    }
    out.append("\r\n");
    return out;
}

void appendRow(QByteArray *out, const QString &address, const QStringList &nameKeys,
               const QHash<QString, FieldValues> &fields)
{
    appendCell(out, address);
    if (!nameKeys.isEmpty()) {
        const FieldValues values = fields.value(SubscriberAddress::matchKey(address));
        for (const QString &key : nameKeys) {
            out->append(',');
            const QString value = values.value(key);
            // A cell without a value is left empty rather than quoted:
            // only the address column tells an empty cell from none.
            if (!value.isEmpty())
                appendCell(out, value);
        }
    }
    out->append("\r\n");
}

} // namespace

QByteArray csv(const QStringList &addresses, const QStringList &fieldNames,
               const QHash<QString, FieldValues> &fields)
{
    QStringList nameKeys;
    QByteArray out = header(fieldNames, &nameKeys);
    out.reserve(out.size() + addresses.size() * 32 * (1 + fieldNames.size()));
    for (const QString &address : addresses)
        appendRow(&out, address, nameKeys, fields);
    return out;
}

WriteResult writeFile(const QString &path, const AddressArray &addresses)
{
    return writeFile(path, addresses, {}, {});
}

WriteResult writeFile(const QString &path, const AddressArray &addresses,
                      const QStringList &fieldNames, const QHash<QString, FieldValues> &fields,
                      BulkJob *job)
{
    // A file of its own beside the target, put in its place at the end:
    // a failure or a cancel leaves no part of a list there.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {false, file.errorString()};
    constexpr qsizetype kPiece = 1 << 20;
    QStringList nameKeys;
    QByteArray piece = header(fieldNames, &nameKeys);
    piece.reserve(kPiece + 4096);
    if (job)
        job->begin(QStringLiteral("Exporting"), QStringLiteral("addresses"), addresses.size());
    const auto flush = [&file, &piece] {
        const bool written = file.write(piece) == piece.size();
        piece.clear();
        return written;
    };
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        appendRow(&piece, addresses.at(i), nameKeys, fields);
        if (piece.size() >= kPiece && !flush()) {
            const QString error = file.errorString();
            file.cancelWriting();
            return {false, error};
        }
        if (job && !job->advance(i + 1)) {
            file.cancelWriting();
            return {false, {}};
        }
    }
    if (!flush()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return {false, error};
    }
    if (!file.commit())
        return {false, file.errorString()};
    return {true, {}};
}

} // namespace AddressExport
