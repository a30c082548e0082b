// Importing a spreadsheet's list into a large address list, as a user does
// it: the preview (the file read, the list read, the plan worked out) alone
// and in its window shown offscreen, then Import, which writes the new
// addresses in one transaction. Prints one key=value line.
//
//   import_bench --list N --rows M    a list of N addresses, a file of M new ones

#include "benchargs.h"
#include "benchclock.h"

#include "store/addressimport.h"
#include "windows/importaddresseswindow.h"
#include "store/subscriberstore.h"
#include "windows/widgets/messageboxes.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// data.mdb made by the store itself (its own schema), then N addresses in
// one transaction.
bool fillStore(long count)
{
    {
        DataControl control;
        if (control.Refresh().isError())
            return false;
    }
    bool ok = false;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(QDir::current().filePath(DataControl::fileName()));
        ok = db.open() && db.transaction();
        QSqlQuery insert(db);
        ok = ok && insert.prepare(QStringLiteral("INSERT INTO Notify (email) VALUES (?)"));
        for (long i = 0; ok && i < count; ++i) {
            insert.bindValue(0, QStringLiteral("listed%1@example.com").arg(i));
            ok = insert.exec();
        }
        if (!ok)
            std::fprintf(stderr, "fill: %s\n", qPrintable(insert.lastError().text()));
        ok = ok && db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return ok;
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

struct QuietMessageBoxes : MessageBoxResponder
{
    QString last;
    void inform(QWidget *, const QString &text) override { last = text; }
    bool askYesNo(QWidget *, const QString &) override { return true; }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const long listed = argLong(argc, argv, "--list", 100000);
    const long rows = argLong(argc, argv, "--rows", 100000);
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    const QString path = dir.filePath(QStringLiteral("list.csv"));
    if (!fillStore(listed) || !writeSpreadsheet(path, rows))
        return 1;
    QuietMessageBoxes boxes;
    MessageBoxes::setResponder(&boxes);

    // The plan alone, from a list not read yet.
    double t = BenchClock::wallNow();
    qsizetype planned = 0;
    {
        DataControl control;
        if (control.Refresh().isError())
            return 1;
        QStringList registered;
        SubscriberRecordset records = control.Recordset();
        for (records.MoveFirst(); !records.isEOF(); records.MoveNext())
            registered.append(records.Fields(QStringLiteral("email")).Value());
        const AddressImport::FileContents contents = AddressImport::readFile(path);
        planned = AddressImport::preview(contents.bytes, registered).toAdd.size();
    }
    const double plan = BenchClock::wallNow() - t;

    // What the user waits for: the window loaded and painted, then Import.
    t = BenchClock::wallNow();
    ImportAddressesWindow window(path);
    if (!window.load())
        return 1;
    window.show();
    QCoreApplication::processEvents();
    const double preview = BenchClock::wallNow() - t;
    t = BenchClock::wallNow();
    window.importButton->click();
    const double imported = BenchClock::wallNow() - t;

    DataControl after;
    if (after.Refresh().isError())
        return 1;
    const int total = after.Recordset().RecordCount();
    std::printf("list=%ld rows=%ld planned=%lld total=%d plan=%.6f preview=%.6f import=%.6f "
                "hwm_kb=%ld\n",
                listed, rows, static_cast<long long>(planned), total, plan, preview, imported,
                BenchClock::peakKb());
    MessageBoxes::setResponder(nullptr);
    return total == listed + rows && planned == rows ? 0 : 1;
}
