// The Delivery Report's rows read a page at a time: far rows, rows after
// gaps and hidden rows, rows without an outcome, and the export, each as
// the whole list read at once shows it.
#include "store/deliverycsv.h"
#include "store/deliveryrecord.h"
#include "store/visibletext.h"
#include "windows/deliveryreportwindow.h"
#include "windows/deliverytablemodel.h"
#include "storesupport.h"
#include "testsupport.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

namespace {

// Reads the id Linux gives the current boot, without its trailing newline, so that broadcastOf can
// mark a broadcast as made since the last restart. Where the file cannot be opened it gives
// "unknown".
QString bootId()
{
    QFile file("/proc/sys/kernel/random/boot_id");
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().trimmed())
                                          : QString("unknown");
}

// A broadcast made by the record, its rows then replaced by these:
// "address outcome step retry", "-" for none.
qint64 broadcastOf(const QStringList &rows, bool otherBoot = false)
{
    // 0 stands for failure all the way up: each early return gives it, and the tests check the id
    // with QVERIFY before they use it.
    qint64 broadcast = 0;
    {
        // The record lives in a block of its own, so it is destroyed before the other program
        // writes to the same tables.
        DeliveryRecord record;
        if (record.open().isError()
            || record.startBroadcast("News", "Hello", {"first@example.net"}).isError())
            return 0;
        broadcast = record.currentBroadcast();
        // Ended as a stopped broadcast, so the record no longer treats it as the current one when
        // its rows are swapped.
        if (record.endBroadcast(true).isError())
            return 0;
    }
    TestSupport::OtherProgram other;
    if (!other.exec("DELETE FROM Delivery WHERE broadcast = ?", {broadcast})
        || !other.exec("UPDATE Broadcast SET total = ?, boot = ? WHERE ID = ?",
                       {rows.size(), otherBoot ? QString("elsewhere") : bootId(), broadcast}))
        return 0;
    for (int i = 0; i < rows.size(); ++i) {
        // Each row needs all four fields with single spaces between them, since f.at(3) is read
        // without a length check.
        const QStringList f = rows.at(i).split(' ');
        // An empty QVariant is bound as SQL NULL, which differs from an empty text: NULL in
        // outcome is what makes a row one without an outcome.
        const auto value = [&f](int at) { return f.at(at) == "-" ? QVariant() : QVariant(f.at(at)); };
        // A row without an outcome gets no code, reply or time either. With one, the reply is a
        // 250 whatever the outcome says, so "c failed RCPT -" also carries "250 2.0.0 ok c"; the
        // tests compare texts and do not weigh the code against the outcome.
        if (!other.exec("INSERT INTO Delivery (broadcast, seq, email, outcome, step, code, reply, "
                        "time, version, retry) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
                        {broadcast, i + 1, f.at(0), value(1), value(2),
                         f.at(1) == "-" ? QVariant() : QVariant("250"),
                         f.at(1) == "-" ? QVariant() : QVariant("250 2.0.0 ok " + f.at(0)),
                         f.at(1) == "-" ? QVariant() : QVariant("2026-12-01T10:00:00.000Z"),
                         value(3)}))
            return 0;
    }
    return broadcast;
}

// count rows made in SQL at once: outcomes in turn (the delivered without
// their step, as the record keeps them), every 7th seq missing, every 11th
// a retry its walk did not reach, the first a row in doubt.
qint64 largeBroadcast(int count)
{
    // Starts from a broadcast with no rows, total 0 and the current boot id; the total is set once
    // the rows are in.
    const qint64 broadcast = broadcastOf({});
    TestSupport::OtherProgram other;
    // The test for 5 comes before the one for 3, so 15 is refused at RCPT with 550, while 9 fails
    // with 451 and 8 is delivered. 11 is delivered and marked as a retry, 55 is refused and
    // therefore not marked, and 7 is never inserted. A count of 3000 leaves out 428 multiples of 7
    // and makes 2572 rows, though total still says 3000.
    const bool ok = broadcast
        && other.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                      "INSERT INTO Delivery (broadcast, seq, email, outcome, step, code, reply, "
                      "time, version, retry) SELECT ?, i, 'person' || i || '@example.net', "
                      "CASE WHEN i = 1 THEN NULL WHEN i % 5 = 0 THEN 'refused' WHEN i % 3 = 0 "
                      "THEN 'failed' ELSE 'delivered' END, CASE WHEN i = 1 THEN NULL WHEN "
                      "i % 5 = 0 THEN 'RCPT' WHEN i % 3 = 0 THEN 'message' END, CASE WHEN i = 1 "
                      "THEN NULL WHEN "
                      "i % 5 = 0 THEN '550' WHEN i % 3 = 0 THEN '451' ELSE '250' END, "
                      "'250 2.0.0 reply ' || i, '2026-12-01T10:00:00.000Z', 1, CASE WHEN i % 11 = 0 AND "
                      "i % 5 <> 0 THEN 1 END FROM n WHERE i % 7 <> 0",
                      {count, broadcast})
        && other.exec("UPDATE Broadcast SET total = ? WHERE ID = ?", {count, broadcast});
    return ok ? broadcast : 0;
}

// What the report showed for a row when it held the whole list.
QStringList textsOf(const RecordedDelivery &row)
{
    // The order here is that of the model's columns, because the result is compared with textsAt
    // as a whole list. A missing outcome or time becomes an empty text, the reply is escaped, and
    // the stored UTC time is turned into local time without its milliseconds.
    return {row.address, row.outcome ? RecordedOutcomes::name(*row.outcome) : QString(), row.step,
            row.code, VisibleText::escaped(row.reply),
            row.time.isValid() ? row.time.toLocalTime().toString("yyyy-MM-dd HH:mm:ss")
                               : QString()};
}

// Goes by the model's own column count, so a column too many or too few makes the lists differ in
// length and the comparison fail.
QStringList textsAt(const QAbstractItemModel *model, int row)
{
    QStringList texts;
    for (int column = 0; column < model->columnCount(); ++column)
        texts << model->index(row, column).data().toString();
    return texts;
}

// The yardstick for the paged model: the same rows read by the record in one go. running is the id
// of a broadcast still being sent, 0 for none, and is set before the rows are read. A failed read
// gives an empty list.
QVector<RecordedDelivery> wholeList(qint64 broadcast, qint64 running = 0)
{
    DeliveryRecord record;
    record.setRunningBroadcast(running);
    QVector<RecordedDelivery> rows;
    if (record.open().isError() || record.deliveries(broadcast, &rows).isError())
        return {};
    return rows;
}

} // namespace

// Compares the paged model, the window and the export with wholeList. Each test, and each data row
// of a test, works on a store of its own in a fresh temporary folder.
class DeliveryTableModelTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void farRowsReadAsTheWholeList_data();
    void farRowsReadAsTheWholeList();
    void scrolledToTheEndShowsTheLastRow();
    void rowsWithoutAnOutcomeSettledAsBefore_data();
    void rowsWithoutAnOutcomeSettledAsBefore();
    void exportWritesEveryPageAsTheWholeList();

private:
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

// The folder becomes the current one before the store is seeded, since seedStore and the record's
// open are given no path.
void DeliveryTableModelTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir->path());
    QVERIFY(TestSupport::seedStore({"a@example.net"}));
}

// Goes back to the earlier folder first, because QTemporaryDir deletes its folder when destroyed
// and some systems refuse to delete the current one.
void DeliveryTableModelTest::cleanup()
{
    QDir::setCurrent(previousDir);
    delete dir;
}

void DeliveryTableModelTest::farRowsReadAsTheWholeList_data()
{
    QTest::addColumn<int>("count");
    // Rows read in this order: far ones first, then back, so that pages are
    // read, dropped and read again.
    QTest::addColumn<QList<int>>("order");

    // Negative rows count back from the end, so -1 is the last row and -2 the one before it. The
    // number of listed rows is smaller than count and is known only once the list is read.
    QTest::newRow("the last row first") << 3000 << QList<int>{-1, 0, 1, -2};
    // 255 to 257, 511, 2047 and 2048 lie next to multiples of 256. The largest must stay below the
    // number of listed rows, which is why count is well above it.
    QTest::newRow("across every page and back")
        << 3000 << QList<int>{-1, 1200, 255, 256, 257, 2047, 2048, 511, 0, -1};
    // 40 numbers lose 7, 14, 21, 28 and 35, so 35 rows are inserted.
    QTest::newRow("a list of one page") << 40 << QList<int>{-1, 0, 17};
}

void DeliveryTableModelTest::farRowsReadAsTheWholeList()
{
    QFETCH(int, count);
    QFETCH(QList<int>, order);

    const qint64 broadcast = largeBroadcast(count);
    QVERIFY(broadcast);
    const QVector<RecordedDelivery> whole = wholeList(broadcast);
    // Catches a failed read, which gives an empty list, before whole.at() is called on it.
    QVERIFY(whole.size() > count / 2);

    DeliveryTableModel model;
    QVERIFY(!model.load(broadcast, 0, false, {}).isError());
    QCOMPARE(model.rowCount(), int(whole.size()));
    for (int row : std::as_const(order)) {
        // row is a copy, so changing it leaves the fetched order alone.
        if (row < 0)
            row += int(whole.size());
        QCOMPARE(textsAt(&model, row), textsOf(whole.at(row)));
        // Row and seq drift apart at the gaps: 7 is missing, so row 6 holds seq 8. A model that
        // took seq to be the row plus one would fail here.
        QCOMPARE(model.delivery(row).seq, whole.at(row).seq);
    }
    // Every row, in a walk through the whole list.
    for (int row = 0; row < whole.size(); ++row)
        QCOMPARE(model.index(row, 0).data().toString(), whole.at(row).address);
    // One past the last row there must be no data, or the view would have a row that the record
    // lacks.
    QVERIFY(!model.index(int(whole.size()), 0).data().isValid());
}

void DeliveryTableModelTest::scrolledToTheEndShowsTheLastRow()
{
    // 5000 is no multiple of 7 or 11 but is one of 5, so the last row exists, is no retry and is
    // refused at RCPT with 550. The check on Remove Refused at the end rests on this; another
    // count may end on another outcome.
    const qint64 broadcast = largeBroadcast(5000);
    QVERIFY(broadcast);
    const QVector<RecordedDelivery> whole = wholeList(broadcast);

    DeliveryReportWindow report(0);
    report.show();
    // The viewport has its final size only once the window is exposed, and both the scrolling and
    // the point looked up depend on it.
    QVERIFY(QTest::qWaitForWindowExposed(&report));
    report.Deliveries->scrollToBottom();
    // Asks the view which row lies just inside its lower left corner, so the test sees what is
    // really shown there. Blank space below the rows would give an invalid index with row -1.
    const QModelIndex last =
        report.Deliveries->indexAt(report.Deliveries->viewport()->rect().bottomLeft()
                                   + QPoint(2, -2));
    QCOMPARE(last.row(), int(whole.size()) - 1);
    QCOMPARE(textsAt(report.Deliveries->model(), last.row()), textsOf(whole.constLast()));
    // Preview takes the row chosen there.
    report.Deliveries->setCurrentIndex(last);
    QVERIFY(report.cmdPreview->isEnabled());
    // The spy has to exist before the click, as it records only signals sent after it was made.
    QSignalSpy asked(&report, &DeliveryReportWindow::previewRequested);
    report.cmdPreview->click();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.at(0).at(0).toString(), whole.constLast().address);
    // Refused at RCPT with a 5xx: what Remove Refused would offer.
    QVERIFY(report.cmdRemoveRefused->isEnabled());
}

void DeliveryTableModelTest::rowsWithoutAnOutcomeSettledAsBefore_data()
{
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<bool>("otherBoot");
    QTest::addColumn<bool>("running");
    // "address outcome" of each row listed.
    QTest::addColumn<QStringList>("expected");

    // Each row is written as broadcastOf takes it: address, outcome, step, retry. Here c has no
    // outcome either but is not listed, since only the first such row can have been in flight.
    QTest::newRow("one at a time: the first without an outcome was in flight")
        << QStringList{"a delivered message -", "b - - -", "c - - -"} << false << false
        << QStringList{"a delivered", "b unconfirmed"};
    QTest::newRow("the first waited for the pace: none in doubt")
        << QStringList{"a delivered message -", "b - waiting -", "c - - -"} << false << false
        << QStringList{"a delivered"};
    QTest::newRow("several at once: the rows marked as started")
        << QStringList{"a delivered message -", "b - sending -", "c - - -", "d - sending -"}
        << false << false << QStringList{"a delivered", "b unconfirmed", "d unconfirmed"};
    // The same rows as in the waiting case above, with only the boot changed: now b and c are both
    // listed as unconfirmed.
    QTest::newRow("after a restart: every row without an outcome")
        << QStringList{"a delivered message -", "b - waiting -", "c - - -"} << true << false
        << QStringList{"a delivered", "b unconfirmed", "c unconfirmed"};
    QTest::newRow("a retry its walk did not reach: not listed")
        << QStringList{"a failed RCPT 1", "b delivered message -", "c failed RCPT -"} << false
        << false << QStringList{"b delivered", "c failed"};
    // The retry row a is the same as in the case before but is listed this time, while b, without
    // an outcome, is not.
    QTest::newRow("the broadcast being sent: none in doubt, its retry listed")
        << QStringList{"a failed RCPT 1", "b - - -", "c delivered message -"} << false << true
        << QStringList{"a failed", "c delivered"};
}

void DeliveryTableModelTest::rowsWithoutAnOutcomeSettledAsBefore()
{
    QFETCH(QStringList, rows);
    QFETCH(bool, otherBoot);
    QFETCH(bool, running);
    QFETCH(QStringList, expected);

    const qint64 broadcast = broadcastOf(rows, otherBoot);
    QVERIFY(broadcast);
    // The record and the model get the same running id, so both settle the rows under the same
    // condition.
    const QVector<RecordedDelivery> whole = wholeList(broadcast, running ? broadcast : 0);
    DeliveryTableModel model;
    QVERIFY(!model.load(broadcast, running ? broadcast : 0, false, {}).isError());
    QStringList shown;
    for (int row = 0; row < model.rowCount(); ++row) {
        shown << model.index(row, 0).data().toString() + ' '
                + model.index(row, 1).data().toString();
        // Compared both with the whole list and, below, with the written expectation, so a change
        // that altered both readings alike would still be noticed.
        QCOMPARE(textsAt(&model, row), textsOf(whole.at(row)));
    }
    QCOMPARE(shown, expected);
    QCOMPARE(model.rowCount(), int(whole.size()));
}

void DeliveryTableModelTest::exportWritesEveryPageAsTheWholeList()
{
    // Several pages of the export, with gaps, hidden rows and a row in doubt.
    const qint64 broadcast = largeBroadcast(9000);
    QVERIFY(broadcast);
    const QString exported = dir->filePath("report.csv");
    // The chooser answers in place of a file dialog, which would block the test. It is shared by
    // all report windows and holds a reference to the local path, so it is cleared right after the
    // click, before a failing comparison could leave the function.
    DeliveryReportWindow::setSaveFileChooser([&](QWidget *, const QString &) { return exported; });
    DeliveryReportWindow report(0);
    report.cmdExport->click();
    DeliveryReportWindow::setSaveFileChooser({});
    // Compares the whole file with the CSV built from the full list, so a row lost, doubled or
    // moved at the edge of a page shows up.
    QCOMPARE(TestSupport::readFile(exported), DeliveryCsv::build(wholeList(broadcast)));
}

QTEST_MAIN(DeliveryTableModelTest)
#include "tst_deliverytablemodel.moc"
