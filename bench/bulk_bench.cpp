// The bulk tools at a large list, as a user runs them on the offscreen
// platform: Import Addresses (window loaded and shown, then Import until
// written), Export Addresses from the main window's Tools menu, and Remove
// Addresses (window loaded, addresses pasted and previewed, then Remove).
// data.mdb is filled through SQLite directly, in one transaction. Prints one
// key=value line.
//
//   bulk_bench import --list N --rows M     a file of M new addresses into N
//   bulk_bench export --list N              N addresses to a CSV file
//   bulk_bench remove --list N --remove M   M pasted addresses, all listed, from N

#include "benchargs.h"
#include "benchclock.h"
#include "benchstore.h"

#include "store/subscriberstore.h"
#include "windows/importaddresseswindow.h"
#include "windows/mainwindow.h"
#include "windows/removeaddresseswindow.h"
#include "windows/widgets/filedialogs.h"
#include "windows/widgets/messageboxes.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool fillStore(long count)
{
    return fillAddresses(count, "listed%ld@example.com");
}

// A spreadsheet's export: byte-order mark, semicolons, a header, the
// address in the second column.
bool writeSpreadsheet(const QString &path, long rows)
{
    QByteArray bytes("\xEF\xBB\xBFName;Email;Since\r\n");
    for (long i = 0; i < rows; ++i)
        bytes += QStringLiteral("Person %1;new%1@example.org;2024\r\n").arg(i).toUtf8();
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

int listedCount()
{
    DataControl after;
    return after.Refresh().isError() ? -1 : after.Recordset().RecordCount();
}

struct QuietMessageBoxes : MessageBoxResponder
{
    QString last;
    void inform(QWidget *, const QString &text) override { last = text; }
    bool askYesNo(QWidget *, const QString &) override { return true; }
};

struct NamedFile : FileDialogResponder
{
    QString path;
    QString openFileName(QWidget *, const QString &, const QString &) override { return path; }
    QString saveFileName(QWidget *, const QString &, const QString &, const QString &) override
    {
        return path;
    }
};

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

int importRun(long listed, long rows, const QString &path)
{
    if (!writeSpreadsheet(path, rows))
        return 1;
    QElapsedTimer timer;
    timer.start();
    ImportAddressesWindow window(path);
    if (!window.load())
        return 1;
    window.show();
    QCoreApplication::processEvents();
    const double load = seconds(timer);
    timer.restart();
    window.importButton->click();
    const double write = seconds(timer);
    const int total = listedCount();
    std::printf("mode=import list=%ld rows=%ld total=%d load=%.3f write=%.3f wall=%.3f "
                "hwm_kb=%ld\n",
                listed, rows, total, load, write, load + write, BenchClock::peakKb());
    return total == listed + rows ? 0 : 1;
}

int exportRun(long listed, const QString &path, NamedFile *files)
{
    Main window;
    window.setEndsProgramOnClose(false);
    window.show();
    QCoreApplication::processEvents();
    files->path = path;
    QElapsedTimer timer;
    timer.start();
    window.ExportAddresses->trigger();
    const double wall = seconds(timer);
    QFile file(path);
    const qint64 size = file.size();
    std::printf("mode=export list=%ld bytes=%lld wall=%.3f hwm_kb=%ld\n", listed,
                static_cast<long long>(size), wall, BenchClock::peakKb());
    return size > listed * 20 ? 0 : 1;
}

int removeRun(long listed, long removing)
{
    QStringList pasted;
    pasted.reserve(removing);
    // Spread over the list, as requests come.
    const long step = removing > 0 ? qMax(1L, listed / removing) : 1;
    for (long i = 0; i < removing; ++i)
        pasted.append(QStringLiteral("listed%1@example.com").arg((i * step) % listed));
    QElapsedTimer timer;
    timer.start();
    RemoveAddressesWindow window;
    if (!window.load())
        return 1;
    window.show();
    QCoreApplication::processEvents();
    const double load = seconds(timer);
    timer.restart();
    window.setAddresses(pasted);
    QCoreApplication::processEvents();
    const double preview = seconds(timer);
    timer.restart();
    window.removeButton->click();
    const double remove = seconds(timer);
    const int total = listedCount();
    std::printf("mode=remove list=%ld remove=%ld total=%d load=%.3f preview=%.3f write=%.3f "
                "wall=%.3f hwm_kb=%ld\n",
                listed, removing, total, load, preview, remove, load + preview + remove,
                BenchClock::peakKb());
    return total == listed - removing ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("import");
    const long listed = argLong(argc, argv, "--list", 100000);
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    if (!fillStore(listed))
        return 1;
    QuietMessageBoxes boxes;
    MessageBoxes::setResponder(&boxes);
    NamedFile files;
    FileDialogs::setResponder(&files);
    int result = 2;
    if (mode == QLatin1String("import"))
        result = importRun(listed, argLong(argc, argv, "--rows", listed),
                           dir.filePath(QStringLiteral("list.csv")));
    else if (mode == QLatin1String("export"))
        result = exportRun(listed, dir.filePath(QStringLiteral("export.csv")), &files);
    else if (mode == QLatin1String("remove"))
        result = removeRun(listed, argLong(argc, argv, "--remove", listed / 10));
    if (result != 0)
        std::fprintf(stderr, "bulk_bench %s failed; last message: %s\n", qPrintable(mode),
                     qPrintable(boxes.last));
    FileDialogs::setResponder(nullptr);
    MessageBoxes::setResponder(nullptr);
    return result;
}
