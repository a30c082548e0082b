// Where Import Addresses' memory goes at a large list: the stages of its
// load (the file read, the list read, the preview) run on a thread of their
// own as the window runs them, the resident memory after each. Prints one
// key=value line.
//
//   import_memory_bench --list N --rows M

#include "benchargs.h"
#include "benchclock.h"
#include "benchstore.h"

#include "store/addressimport.h"
#include "store/subscriberstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool fillStore(long count)
{
    return fillAddresses(count, "listed%ld@example.com");
}

// The same file as bulk_bench's: a spreadsheet's export with a field column
// either side of the address.
bool writeSpreadsheet(const QString &path, long rows)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("\xEF\xBB\xBFName;Email;Since\r\n");
    for (long i = 0; i < rows; ++i)
        file.write(QStringLiteral("Person %1;new%1@example.org;2024\r\n").arg(i).toUtf8());
    return file.error() == QFileDevice::NoError;
}

long rssKb()
{
    return BenchClock::statusKb("VmRSS");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long listed = argLong(argc, argv, "--list", 100000);
    const long rows = argLong(argc, argv, "--rows", listed);
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    const QString path = dir.filePath(QStringLiteral("import.csv"));
    if (!fillStore(listed) || !writeSpreadsheet(path, rows))
        return 1;
    const long start = rssKb();
    long afterFile = 0, afterList = 0, afterPreview = 0;
    double fileSeconds = 0, listSeconds = 0, previewSeconds = 0;
    qsizetype toAdd = 0;
    QThread *thread = QThread::create([&] {
        QElapsedTimer timer;
        timer.start();
        AddressImport::FileContents contents = AddressImport::readFile(path);
        fileSeconds = double(timer.nsecsElapsed()) / 1e9;
        afterFile = rssKb();
        timer.restart();
        DataControl list;
        if (list.Refresh().isError())
            return;
        AddressArray registered = list.Recordset().addresses();
        QStringList doNotMail;
        list.Recordset().readDoNotMail(&doNotMail);
        listSeconds = double(timer.nsecsElapsed()) / 1e9;
        afterList = rssKb();
        timer.restart();
        const AddressImport::Preview preview =
            AddressImport::preview(std::move(contents.bytes), registered, doNotMail);
        previewSeconds = double(timer.nsecsElapsed()) / 1e9;
        afterPreview = rssKb();
        toAdd = preview.toAdd.size();
    });
    thread->start();
    thread->wait();
    delete thread;
    std::printf("list=%ld rows=%ld to_add=%lld rss_start_kb=%ld rss_file_kb=%ld "
                "rss_list_kb=%ld rss_preview_kb=%ld file=%.3f list_read=%.3f preview=%.3f "
                "hwm_kb=%ld\n",
                listed, rows, static_cast<long long>(toAdd), start, afterFile, afterList,
                afterPreview, fileSeconds, listSeconds, previewSeconds, BenchClock::peakKb());
    return toAdd == rows ? 0 : 1;
}
