#pragma once

#include "store/deliveryrecord.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

// A broadcast's deliveries as CSV (RFC 4180: CR LF line ends, fields with a
// comma, a quote or a line break quoted, quotes doubled), UTF-8, with a
// header line: address, outcome, code, reply, time. The reply's control
// characters are written as visible escapes (VisibleText), and a cell a
// spreadsheet would take for a formula gets a "'" before it (SpreadsheetCell).
namespace DeliveryCsv {

QByteArray build(const QVector<RecordedDelivery> &deliveries);
// build() in two: its header line, and the lines of some rows.
QByteArray header();
QByteArray lines(const QVector<RecordedDelivery> &deliveries);
// Written whole or not at all; empty on success, else why not.
QString save(const QString &path, const QVector<RecordedDelivery> &deliveries);
// The same for a list too long to hold: written a page at a time, each
// asked for in turn until one comes back empty; a page that cannot be read
// leaves nothing written.
using NextPage = std::function<StoreError(QVector<RecordedDelivery> *page)>;
QString savePages(const QString &path, const NextPage &nextPage);

} // namespace DeliveryCsv
