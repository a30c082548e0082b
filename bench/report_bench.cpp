// The Delivery Report over a large broadcast, as a user meets it: data.mdb
// with one broadcast of N delivered addresses (rows as the record writes
// them), then the report opened until its summary is set and its first rows
// are painted (offscreen), the process's peak memory, a scroll to the last
// row until painted, and the export of every row. Prints each figure beside
// its goal, then one key=value line.
//
//   report_bench --count N      N addresses (default 1,000,000)
//   report_bench --dir DIR      data.mdb kept in DIR: filled only when missing
//   report_bench --grab DIR     also the report and its Forget dialog as
//                               report.png and forget.png in DIR

#include "benchargs.h"
#include "benchclock.h"

#include "store/deliveryrecord.h"
#include "store/deliveryreply.h"
#include "store/subscriberstore.h"
#include "windows/deliveryreportwindow.h"
#include "windows/forgetwindow.h"
#include "windows/widgets/messageboxes.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void addressOf(long i, char *email, size_t size)
{
    std::snprintf(email, size, "person%ld@example.com", i);
}

// The record makes its tables and one broadcast as a Send Mail does; its
// rows are then N deliveries written through SQLite directly, in one
// transaction: the fill is not what is measured.
bool fillStore(long count)
{
    {
        DataControl control;
        if (control.Refresh().isError())
            return false;
        DeliveryRecord record;
        if (record.open().isError()
            || record.startBroadcast(QStringLiteral("News"), QStringLiteral("Hello"),
                                     {QStringLiteral("person0@example.com")})
                   .isError()
            || record.endBroadcast(false).isError())
            return false;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(qPrintable(DataControl::fileName()), &db) != SQLITE_OK)
        return false;
    char total[64];
    std::snprintf(total, sizeof total, "UPDATE Broadcast SET total = %ld;", count);
    bool ok = sqlite3_exec(db, "BEGIN; DELETE FROM Delivery;", nullptr, nullptr, nullptr)
            == SQLITE_OK
        && sqlite3_exec(db, total, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *row = nullptr;
    ok = ok
        && sqlite3_prepare_v2(db,
                              "INSERT INTO Delivery (broadcast, seq, email, outcome, step, code, "
                              "reply, time, version) SELECT ID, ?1, ?2, 'delivered', NULL, '250', "
                              "?3, ?4, 1 FROM Broadcast",
                              -1, &row, nullptr)
            == SQLITE_OK;
    char email[64];
    char queueId[32];
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - 86400000;
    for (long i = 0; ok && i < count; ++i) {
        addressOf(i, email, sizeof email);
        std::snprintf(queueId, sizeof queueId, "4Q%08lX", i);
        const QByteArray reply =
            DeliveryReply::stored(QStringLiteral("250"),
                                  QStringLiteral("250 2.0.0 Ok: queued as %1")
                                      .arg(QLatin1String(queueId)))
                .toUtf8();
        sqlite3_bind_int64(row, 1, i + 1);
        sqlite3_bind_text(row, 2, email, -1, SQLITE_STATIC);
        sqlite3_bind_text(row, 3, reply.constData(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(row, 4, start + i); // as the record keeps it: milliseconds
        ok = sqlite3_step(row) == SQLITE_DONE;
        sqlite3_reset(row);
    }
    if (!ok)
        std::fprintf(stderr, "fill: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(row);
    // Into the file itself, as the record's small commits leave it: a reader
    // of a WAL file of a million rows measures the WAL.
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr)
            == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Runs the event loop until the widget has painted.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *widget) : m_widget(widget) { widget->installEventFilter(this); }
    void wait()
    {
        while (!m_painted)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        m_painted = false;
    }
    bool m_painted = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::Paint)
            m_painted = true;
        return false;
    }

private:
    QWidget *m_widget;
};

struct QuietMessageBoxes : MessageBoxResponder
{
    QString last;
    void inform(QWidget *, const QString &text) override { last = text; }
    bool askYesNo(QWidget *, const QString &) override { return false; }
};

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const long count = argLong(argc, argv, "--count", 1000000);
    QTemporaryDir temporary;
    const char *kept = argText(argc, argv, "--dir");
    if (!temporary.isValid()
        || !QDir::setCurrent(kept ? QString::fromLocal8Bit(kept) : temporary.path()))
        return 1;
    double t = BenchClock::wallNow();
    if (!QFile::exists(DataControl::fileName())) {
        if (!fillStore(count))
            return 1;
        std::fprintf(stderr, "data.mdb of one broadcast of %ld deliveries: %.1f s, %lld MB\n",
                     count, BenchClock::wallNow() - t,
                     QFileInfo(DataControl::fileName()).size() / (1024 * 1024));
    }
    QuietMessageBoxes boxes;
    MessageBoxes::setResponder(&boxes);
    const long before = BenchClock::peakKb();

    // What the user waits for: the report read, its summary set and its
    // first rows painted.
    t = BenchClock::wallNow();
    DeliveryReportWindow window(0);
    PaintWatch painted(window.Deliveries->viewport());
    window.show();
    painted.wait();
    const double open = BenchClock::wallNow() - t;
    const long openPeak = BenchClock::peakKb();
    QAbstractItemModel *model = window.Deliveries->model();
    const bool summed = window.Summary->text().startsWith(QStringLiteral("%1 delivered").arg(count));

    // As it opened, for the README.
    if (const char *grab = argText(argc, argv, "--grab")) {
        const QDir into(QString::fromLocal8Bit(grab));
        QVector<BroadcastSummary> broadcasts;
        DeliveryRecord record;
        if (!window.grab().save(into.filePath(QStringLiteral("report.png")))
            || record.open().isError() || record.broadcasts(&broadcasts).isError())
            return 1;
        ForgetWindow forget(broadcasts, window.chosenBroadcast(), 0, &window);
        forget.show();
        QCoreApplication::processEvents();
        if (!forget.grab().save(into.filePath(QStringLiteral("forget.png"))))
            return 1;
    }

    // To the last row, until painted.
    t = BenchClock::wallNow();
    window.Deliveries->scrollToBottom();
    painted.wait();
    const double toEnd = BenchClock::wallNow() - t;
    char last[64];
    addressOf(count - 1, last, sizeof last);
    const bool lastShown = model->rowCount() == count
        && model->index(int(count - 1), 0).data().toString() == QLatin1String(last)
        && window.Deliveries->indexAt(window.Deliveries->viewport()->rect().bottomLeft()
                                      + QPoint(1, -2))
                   .row()
            == int(count - 1);

    // Every row to a file, streamed.
    const QString exported = QDir::current().filePath(QStringLiteral("report.csv"));
    DeliveryReportWindow::setSaveFileChooser([&](QWidget *, const QString &) { return exported; });
    t = BenchClock::wallNow();
    window.cmdExport->click();
    const double exportTime = BenchClock::wallNow() - t;
    const qint64 exportedBytes = QFileInfo(exported).size();
    const long peak = BenchClock::peakKb();

    std::printf("| Measure | Figure | Goal | |\n|---|---|---|---|\n");
    std::printf("| Delivery Report opened until its summary is set and its first rows are "
                "painted, one broadcast of %ld addresses | %.3f s | < 1 s | %s |\n",
                count, open, verdict(open < 1.0 && summed));
    std::printf("| peak memory of the process once open (VmHWM; %ld MB before the window) | "
                "%ld MB | small | |\n",
                before / 1024, openPeak / 1024);
    std::printf("| scroll to the last row, until painted | %.1f ms | | %s |\n", toEnd * 1000,
                lastShown ? "" : "WRONG ROW");
    std::printf("| export of every row (%lld MB of CSV) | %.3f s | | %s |\n",
                exportedBytes / (1024 * 1024), exportTime, boxes.last.isEmpty() ? "" : "FAILED");
    std::printf("| peak memory after the export (VmHWM) | %ld MB | | |\n", peak / 1024);
    std::printf("count=%ld open=%.6f open_hwm_kb=%ld before_kb=%ld scroll_end=%.6f export=%.6f "
                "export_bytes=%lld hwm_kb=%ld\n",
                count, open, openPeak, before, toEnd, exportTime, exportedBytes, peak);
    MessageBoxes::setResponder(nullptr);
    DeliveryReportWindow::setSaveFileChooser({});
    return summed && lastShown && boxes.last.isEmpty() ? 0 : 1;
}
