#pragma once

#include "store/deliveryrecord.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// A broadcast's deliveries as CSV (RFC 4180: CR LF line ends, fields with a
// comma, a quote or a line break quoted, quotes doubled), UTF-8, with a
// header line: address, outcome, code, reply, time. The reply's control
// characters are written as visible escapes (VisibleText), and a cell a
// spreadsheet would take for a formula gets a "'" before it (SpreadsheetCell).
namespace DeliveryCsv {

QByteArray build(const QVector<RecordedDelivery> &deliveries);
// Written whole or not at all; empty on success, else why not.
QString save(const QString &path, const QVector<RecordedDelivery> &deliveries);

} // namespace DeliveryCsv
