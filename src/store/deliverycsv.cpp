/*
 * Turns delivery rows into CSV bytes and saves them through QSaveFile, which replaces the target
 * only on commit. Both ways of saving share the header and row formatting, so paged output matches
 * a single build of the same rows.
 */
#include "store/deliverycsv.h"

#include "store/spreadsheetcell.h"
#include "store/visibletext.h"

#include <QSaveFile>

namespace {

QByteArray field(const QString &text)
{
    QByteArray bytes = SpreadsheetCell::guarded(text).toUtf8();
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\r')
        && !bytes.contains('\n'))
        return bytes;
    // Inner quotes are doubled before the outer pair goes on, or that pair would be doubled too:
    // a"b,c becomes "a""b,c".
    bytes.replace('"', "\"\"");
    return '"' + bytes + '"';
}

} // namespace

QByteArray DeliveryCsv::header()
{
    return QByteArrayLiteral("address,outcome,code,reply,time\r\n");
}

QByteArray DeliveryCsv::lines(const QVector<RecordedDelivery> &deliveries)
{
    QByteArray csv;
    for (const RecordedDelivery &row : deliveries) {
        // An absent outcome or invalid time leaves an empty cell, so the row keeps its five
        // columns.
        csv += field(row.address) + ','
            + field(row.outcome ? RecordedOutcomes::name(*row.outcome) : QString()) + ','
            + field(row.code) + ',' + field(VisibleText::escaped(row.reply)) + ','
            + field(row.time.isValid() ? row.time.toUTC().toString(Qt::ISODate) : QString())
            + "\r\n";
    }
    return csv;
}

QByteArray DeliveryCsv::build(const QVector<RecordedDelivery> &deliveries)
{
    return header() + lines(deliveries);
}

QString DeliveryCsv::save(const QString &path, const QVector<RecordedDelivery> &deliveries)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(build(deliveries));
    // Also fails if an earlier write did, so write results need no check of their own.
    if (!file.commit())
        return file.errorString();
    return {};
}

QString DeliveryCsv::savePages(const QString &path, const NextPage &nextPage)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(header());
    QVector<RecordedDelivery> page;
    for (;;) {
        // The same vector is passed each time, uncleared: the callback must replace its rows, and
        // empty it to end the loop.
        if (const StoreError e = nextPage(&page); e.isError()) {
            file.cancelWriting();
            return e.message();
        }
        if (page.isEmpty())
            break;
        file.write(lines(page));
    }
    if (!file.commit())
        return file.errorString();
    return {};
}
