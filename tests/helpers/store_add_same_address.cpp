// Adds one address to data.mdb of the working directory the way the user
// settings window's Add does, at a signal, so that several of these race.
// It reads the store, writes "ready", waits for a line on stdin, then
// refreshes and adds, and writes "added", "registered" or "error <message>".
#include "store/subscriberstore.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void report(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    const QString address = QString::fromUtf8(argv[1]);
    DataControl control; // the window's, loaded before the click
    if (const StoreError error = control.Refresh(); error.isError()) {
        report(QStringLiteral("error ") + error.message());
        return 1;
    }
    report(QStringLiteral("ready"));
    char line[16];
    if (!std::fgets(line, sizeof line, stdin))
        return 1;

    if (const StoreError error = control.Refresh(); error.isError()) {
        report(QStringLiteral("error ") + error.message());
        return 1;
    }
    SubscriberRecordset records = control.Recordset();
    records.AddNew();
    records.Fields(QStringLiteral("email")).setValue(address);
    const StoreError error = records.UpdateUnlessRegistered();
    if (error.kind() == StoreError::AlreadyRegistered)
        report(QStringLiteral("registered"));
    else if (error.isError())
        report(QStringLiteral("error ") + error.message());
    else
        report(QStringLiteral("added"));
    return 0;
}
