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
    bytes.replace('"', "\"\"");
    return '"' + bytes + '"';
}

} // namespace

QByteArray DeliveryCsv::build(const QVector<RecordedDelivery> &deliveries)
{
    QByteArray csv = "address,outcome,code,reply,time\r\n";
    for (const RecordedDelivery &row : deliveries) {
        csv += field(row.address) + ','
            + field(row.outcome ? RecordedOutcomes::name(*row.outcome) : QString()) + ','
            + field(row.code) + ',' + field(VisibleText::escaped(row.reply)) + ','
            + field(row.time.isValid() ? row.time.toUTC().toString(Qt::ISODate) : QString())
            + "\r\n";
    }
    return csv;
}

QString DeliveryCsv::save(const QString &path, const QVector<RecordedDelivery> &deliveries)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(build(deliveries));
    if (!file.commit())
        return file.errorString();
    return {};
}
