// Adds and removes addresses in data.mdb of the working directory through
// the store, the way the user settings window does, until it is killed.
// Around each commit it reports "adding X" / "added X" or "removing X" /
// "removed X" on stdout; "added" and "removed" only once the commit returned.
#include "store/subscriberstore.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <cstdio>

namespace {

void report(const char *what, const QString &address)
{
    std::printf("%s %s\n", what, address.toUtf8().constData());
    std::fflush(stdout);
}

bool ok(const StoreError &error)
{
    if (error.isError())
        report("error", error.message());
    return !error.isError();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString tag = QString::fromLocal8Bit(argv[1]); // new addresses never repeat across runs
    QRandomGenerator random(quint32(QByteArray(argv[2]).toUInt()));
    DataControl control;
    for (int i = 0;; ++i) {
        if (!ok(control.Refresh()))
            return 1;
        SubscriberRecordset records = control.Recordset();
        const int count = records.RecordCount();
        // The table grows to a few dozen records and stays about there.
        const bool add = count == 0 || int(random.bounded(100)) < (count < 30 ? 65 : 35);
        if (add) {
            const QString address = QStringLiteral("%1-%2@example.org").arg(tag).arg(i);
            report("adding", address);
            if (!ok(records.Filter(address)))
                return 1;
            if (records.RecordCount() > 0) {
                report("error", QStringLiteral("already registered"));
                return 1;
            }
            records.AddNew();
            records.Fields(QStringLiteral("email")).setValue(address);
            if (!ok(records.Update()))
                return 1;
            report("added", address);
        } else {
            records.MoveFirst();
            for (int skip = int(random.bounded(count)); skip > 0; --skip)
                records.MoveNext();
            const QString address = records.Fields(QStringLiteral("email")).Value();
            report("removing", address);
            if (!ok(records.Filter(address)) || !ok(records.Delete(SubscriberRecordset::AffectCurrent)))
                return 1;
            report("removed", address);
        }
    }
}
