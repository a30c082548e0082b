// The Address List window over a large list, as a user meets it: data.mdb
// with N addresses and five fields each, then the window opened until its
// first rows are painted with their fields (offscreen), until every field is
// in, the process's peak memory, a search that narrows the list to a few,
// and a sort by a field column. Prints each figure beside its goal, then one
// key=value line.
//
//   addresslist_bench --count N      N addresses (default 1,000,000)
//   addresslist_bench --dir DIR      data.mdb kept in DIR: filled only when missing

#include "benchargs.h"
#include "benchclock.h"

#include "store/subscriberstore.h"
#include "windows/addresslistmodel.h"
#include "windows/addresslistwindow.h"
#include "windows/widgets/messageboxes.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// data.mdb made by the store itself, then the addresses and their fields in
// one transaction through SQLite directly: the fill is not what is measured.
bool fillStore(long count)
{
    {
        DataControl control;
        if (control.Refresh().isError())
            return false;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(qPrintable(DataControl::fileName()), &db) != SQLITE_OK)
        return false;
    bool ok = sqlite3_exec(db,
                           "CREATE TABLE IF NOT EXISTS Field (email TEXT COLLATE NOCASE, "
                           "name TEXT COLLATE NOCASE, value TEXT, PRIMARY KEY(email, name));"
                           "BEGIN",
                           nullptr, nullptr, nullptr)
        == SQLITE_OK;
    sqlite3_stmt *address = nullptr;
    sqlite3_stmt *field = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO Notify (email) VALUES (?1)", -1, &address, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_prepare_v2(db, "INSERT INTO Field (email, name, value) VALUES (?1, ?2, ?3)", -1, &field, nullptr) == SQLITE_OK;
    static const char *const names[] = {"name", "member number", "class", "city", "joined"};
    static const char *const classes[] = {"Gold", "Silver", "Bronze"};
    static const char *const cities[] = {"Springfield", "Riverside", "Fairview", "Madison", "Georgetown"};
    char email[64];
    char values[5][64];
    for (long i = 0; ok && i < count; ++i) {
        std::snprintf(email, sizeof email, "person%ld@example.com", i);
        std::snprintf(values[0], sizeof values[0], "Person %ld", i);
        std::snprintf(values[1], sizeof values[1], "M%07ld", i);
        std::snprintf(values[2], sizeof values[2], "%s", classes[i % 3]);
        std::snprintf(values[3], sizeof values[3], "%s", cities[i % 5]);
        std::snprintf(values[4], sizeof values[4], "20%02ld-%02ld-%02ld", 10 + i % 15,
                      1 + i % 12, 1 + i % 28);
        sqlite3_bind_text(address, 1, email, -1, SQLITE_STATIC);
        ok = sqlite3_step(address) == SQLITE_DONE;
        sqlite3_reset(address);
        for (int f = 0; ok && f < 5; ++f) {
            sqlite3_bind_text(field, 1, email, -1, SQLITE_STATIC);
            sqlite3_bind_text(field, 2, names[f], -1, SQLITE_STATIC);
            sqlite3_bind_text(field, 3, values[f], -1, SQLITE_STATIC);
            ok = sqlite3_step(field) == SQLITE_DONE;
            sqlite3_reset(field);
        }
    }
    if (!ok)
        std::fprintf(stderr, "fill: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(address);
    sqlite3_finalize(field);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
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
        m_painted = false;
        m_widget->update();
        while (!m_painted)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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
    bool askYesNo(QWidget *, const QString &) override { return true; }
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
    if (!temporary.isValid() || !QDir::setCurrent(kept ? QString::fromLocal8Bit(kept) : temporary.path()))
        return 1;
    double t = BenchClock::wallNow();
    if (!QFile::exists(DataControl::fileName())) {
        if (!fillStore(count))
            return 1;
        std::fprintf(stderr, "data.mdb of %ld addresses with five fields: %.1f s\n", count,
                     BenchClock::wallNow() - t);
    }
    QuietMessageBoxes boxes;
    MessageBoxes::setResponder(&boxes);
    const long before = BenchClock::peakKb();

    // What the user waits for: the window read and its first rows painted,
    // their fields looked up if need be.
    t = BenchClock::wallNow();
    AddressListWindow window;
    PaintWatch painted(window.addressTable->viewport());
    if (!window.load())
        return 1;
    window.show();
    while (!painted.m_painted)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double open = BenchClock::wallNow() - t;
    const bool shownBeforeFields = window.model->readingFields();
    const int fieldColumn = window.model->columnCount() > 1 ? 1 : 0;
    const QString firstField = window.model->index(0, fieldColumn).data().toString();

    // Then every field, read behind the window.
    while (window.model->readingFields())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double allIn = BenchClock::wallNow() - t;
    const long peak = BenchClock::peakKb();
    if (firstField != window.model->index(0, fieldColumn).data().toString()) {
        std::fprintf(stderr, "the first row's field as painted differs from the one read\n");
        return 1;
    }

    // A search that narrows the list to a few, until they are painted.
    t = BenchClock::wallNow();
    window.searchBox->setText(QStringLiteral("Person 99999"));
    painted.wait();
    const double search = BenchClock::wallNow() - t;
    const int found = window.model->shownCount();
    window.searchBox->clear();
    painted.wait();

    // No goal: a click on a field's header.
    t = BenchClock::wallNow();
    window.addressTable->horizontalHeader()->setSortIndicator(2, Qt::DescendingOrder);
    painted.wait();
    const double sort = BenchClock::wallNow() - t;

    std::printf("| Measure | Figure | Goal | |\n|---|---|---|---|\n");
    std::printf("| Address List opened until its first rows are painted with their fields, "
                "%ld addresses, five fields each%s | %.3f s | < 1 s | %s |\n",
                count, shownBeforeFields ? "" : " (the fields were in first)", open,
                verdict(open < 1.0));
    std::printf("| every field in, from the start | %.3f s | | |\n", allIn);
    std::printf("| peak memory of the process (VmHWM; %ld MB before the window) | %ld MB | "
                "< 150 MB | %s |\n",
                before / 1024, peak / 1024, verdict(peak < 150 * 1024));
    std::printf("| search narrowing %ld to %d (\"Person 99999\"), until painted | %.1f ms | "
                "< 200 ms | %s |\n",
                count, found, search * 1000, verdict(search < 0.2));
    std::printf("| sort by the member number column, descending, until painted | %.3f s | "
                "| |\n",
                sort);
    std::printf("count=%ld open=%.6f fields_in=%.6f hwm_kb=%ld search=%.6f found=%d sort=%.6f\n",
                count, open, allIn, peak, search, found, sort);
    MessageBoxes::setResponder(nullptr);
    return window.model->addressCount() == count ? 0 : 1;
}
