// The delivery record at a million addresses: one broadcast of N delivered
// addresses written through DeliveryRecord's own calls, as a broadcast
// writes them (start, reserve, recordOutcome with a Postfix-like reply), in
// a data.mdb of a temporary folder; then what the file grew by for each
// delivered address. With --forget, the broadcast is then forgotten (its
// deliveries moved two days back first, so that the daily limit lets it go)
// and forget() timed with the bytes it gave back. Prints one key=value line.
//
//   record_bench --count N [--forget] [--old-file] [--page-size B]
//
// --old-file makes data.mdb as an earlier Quillora did, without
// auto_vacuum: forget() then gives nothing back to the file.

#include "benchargs.h"
#include "benchclock.h"

#include "store/deliveryrecord.h"
#include "store/subscriberstore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

bool run(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "%s: %s\n", sql, message ? message : "?");
    sqlite3_free(message);
    return false;
}

// data.mdb with its address list, as the store makes it.
bool makeStore(const QString &path, bool oldFile, long pageSize)
{
    sqlite3 *db = nullptr;
    const QByteArray size = "PRAGMA page_size=" + QByteArray::number(qlonglong(pageSize));
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && run(db, size.constData())
        && (oldFile || run(db, "PRAGMA auto_vacuum=INCREMENTAL"))
        && run(db, "CREATE TABLE Notify (ID INTEGER PRIMARY KEY, email TEXT)");
    sqlite3_close(db);
    return ok;
}

bool moveDeliveriesBack(const QString &path)
{
    sqlite3 *db = nullptr;
    const QByteArray sql = "UPDATE Delivery SET time = '"
        + QDateTime::currentDateTimeUtc().addDays(-2).toString(Qt::ISODateWithMs).toLatin1() + "'";
    const bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && run(db, sql.constData());
    sqlite3_close(db);
    return ok;
}

QString address(long i)
{
    return QStringLiteral("user%1@example.com").arg(i, 7, 10, QLatin1Char('0'));
}

// A queue id of Postfix's long form: 13 characters, a new one for each.
QString queueId(long i)
{
    static const char digits[] = "0123456789BCDFGHJKLMNPQRSTVWXYZbcdfghjklmnpqrstvwxyz";
    char id[14];
    quint64 n = quint64(i) * 2654435761ull + 1234567ull;
    for (int k = 12; k >= 0; --k) {
        id[k] = digits[n % 51];
        n /= 51;
    }
    id[13] = 0;
    return QString::fromLatin1(id);
}

qint64 fileBytes(const QString &path)
{
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long count = argLong(argc, argv, "--count", 100000);
    const bool forget = hasFlag(argc, argv, "--forget");
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    const QString path = dir.filePath(DataControl::fileName());
    if (!makeStore(path, hasFlag(argc, argv, "--old-file"), argLong(argc, argv, "--page-size", 4096)))
        return 1;
    const qint64 before = QFileInfo(path).size();

    QStringList walk;
    walk.reserve(count);
    for (long i = 0; i < count; ++i)
        walk.append(address(i));
    qint64 broadcast = 0;
    const BenchClock::Sample begin = BenchClock::now();
    {
        DeliveryRecord record;
        if (record.open().isError()
            || record.startBroadcast(QStringLiteral("News"), QStringLiteral("Hello"), walk)
                   .isError())
            return 1;
        broadcast = record.currentBroadcast();
        RecordedDelivery result;
        result.outcome = RecordedOutcome::Delivered;
        result.step = QStringLiteral("message");
        result.code = QStringLiteral("250");
        result.version = 1;
        for (long i = 0; i < count; ++i) {
            result.reply = QStringLiteral("250 2.0.0 Ok: queued as ") + queueId(i);
            if (const StoreError e = record.reserve(int(i)); e.isError()) {
                std::fprintf(stderr, "%s\n", qPrintable(e.message()));
                return 1;
            }
            if (const StoreError e = record.recordOutcome(int(i), result); e.isError()) {
                std::fprintf(stderr, "%s\n", qPrintable(e.message()));
                return 1;
            }
        }
        if (record.endBroadcast(false).isError())
            return 1;
    }
    const BenchClock::Sample end = BenchClock::now();
    // The last connection closed: the WAL is folded into the file.
    const qint64 after = fileBytes(path);
    std::printf("count=%ld bytes_per_delivered=%.1f file_bytes=%lld wall=%.3f cpu=%.3f hwm_kb=%ld",
                count, double(after - before) / double(count), (long long)after,
                end.wall - begin.wall, end.cpu - begin.cpu, BenchClock::peakKb());
    if (forget) {
        if (!moveDeliveriesBack(path))
            return 1;
        auto record = std::make_unique<DeliveryRecord>();
        if (record->open().isError())
            return 1;
        ForgetChoice choice;
        choice.chosen = {broadcast};
        ForgetPlan plan;
        const BenchClock::Sample from = BenchClock::now();
        const StoreError e = record->forget(choice, &plan);
        const BenchClock::Sample to = BenchClock::now();
        record.reset(); // the last connection: the WAL folded in
        if (e.isError()) {
            std::fprintf(stderr, "\n%s\n", qPrintable(e.message()));
            return 1;
        }
        std::printf(" forget_wall=%.3f forgotten=%lld deliveries=%lld bytes_freed=%lld "
                    "file_bytes_after=%lld",
                    to.wall - from.wall, (long long)plan.forgotten.size(),
                    (long long)plan.deliveries, (long long)plan.bytesFreed,
                    (long long)fileBytes(path));
    }
    std::printf("\n");
    return 0;
}
