// Child processes killed with SIGKILL at random moments, again and again:
// whatever was saved before the kill is there afterwards, whole.
#include "helpers/settingsversions.h"
#include "store/settingsfile.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// Bounds for each kill test; whichever comes first ends it.
constexpr int kMaxKills = 200;
constexpr qint64 kMaxMilliseconds = 20000;

// The seed is printed so that a failing run can be repeated with
// QUILLORA_KILL_SEED.
quint32 killSeed()
{
    bool given = false;
    const quint32 seed = qEnvironmentVariableIntValue("QUILLORA_KILL_SEED", &given);
    return given ? seed : QRandomGenerator::system()->generate();
}

// Starts a helper, lets it work for a random moment after it first reports,
// kills it with SIGKILL and returns the complete lines it wrote.
QList<QByteArray> runAndKill(const QString &helper, const QStringList &arguments,
                             QRandomGenerator &random, int maxDelayMicroseconds,
                             const QString &workingDirectory = QString())
{
    QProcess child;
    child.setWorkingDirectory(workingDirectory);
    child.start(QStringLiteral(QUILLORA_HELPERS_DIR "/%1/%1").arg(helper), arguments);
    if (!child.waitForStarted(10000) || !child.waitForReadyRead(10000))
        return {"did not start: " + child.errorString().toUtf8()};
    QThread::usleep(random.bounded(maxDelayMicroseconds));
    child.kill();
    child.waitForFinished(10000);
    QByteArray out = child.readAllStandardOutput();
    if (child.exitStatus() != QProcess::CrashExit)
        return {"ended by itself: " + out + child.readAllStandardError()};
    out.truncate(out.lastIndexOf('\n') + 1); // a line cut by the kill is not a report
    QList<QByteArray> lines = out.split('\n');
    lines.removeLast();
    return lines;
}

int numberAfter(const QByteArray &line, const QByteArray &word)
{
    return line.startsWith(word) ? line.mid(word.size()).toInt() : -1;
}

// What the file holds, read as the next program start would (rolling back
// a transaction that a kill cut short): whether it passes SQLite's own
// integrity check, and every address, sorted.
struct StoreContents
{
    QString integrity;
    QStringList emails;
};

StoreContents readStore(const QString &path)
{
    StoreContents contents;
    if (!QFile::exists(path)) {
        contents.integrity = QStringLiteral("ok"); // killed before it was made
        return contents;
    }
    const QString name = QStringLiteral("kill-test-check");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            contents.integrity = QStringLiteral("cannot open");
        } else {
            QSqlQuery query(db);
            query.exec(QStringLiteral("PRAGMA integrity_check"));
            while (query.next())
                contents.integrity += query.value(0).toString();
            // Killed between making the file and making the table: no
            // records, which is what the next start finds too.
            if (query.exec(QStringLiteral("SELECT email FROM Notify"))) {
                while (query.next())
                    contents.emails << query.value(0).toString();
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    contents.emails.sort();
    return contents;
}

QByteArray argumentAfter(const QByteArray &line, const QByteArray &word)
{
    return line.startsWith(word + ' ') ? line.mid(word.size() + 1) : QByteArray();
}

} // namespace

class KillTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void settingsFileIsOneWholeVersion();
    void storeHoldsExactlyTheCommittedRecords();

private:
    quint32 m_seed = 0;
};

void KillTest::initTestCase()
{
    m_seed = killSeed();
    qInfo("QUILLORA_KILL_SEED=%u", m_seed);
}

void KillTest::settingsFileIsOneWholeVersion()
{
    QRandomGenerator random(m_seed);
    QTemporaryDir dir;
    const SettingsFile file(dir.path());
    QVERIFY(file.WriteSettingsFile(settingsVersion(0)).ok);

    int committed = 0; // the last version whose save returned
    int kills = 0;
    int duringSave = 0;
    QElapsedTimer clock;
    clock.start();
    while (kills < kMaxKills && clock.elapsed() < kMaxMilliseconds) {
        const QList<QByteArray> lines = runAndKill(QStringLiteral("save_settings_forever"),
                                                   {dir.path(), QString::number(committed + 1)},
                                                   random, 3000);
        int started = -1;
        for (const QByteArray &line : lines) {
            if (numberAfter(line, "saving ") >= 0)
                started = numberAfter(line, "saving ");
            else if (numberAfter(line, "saved ") >= 0)
                committed = numberAfter(line, "saved ");
            else
                QFAIL(line.constData());
        }
        ++kills;
        const bool inFlight = started > committed;
        duringSave += inFlight;

        // The save under way at the kill may have landed or not; anything
        // else (a mix, a cut file, an empty one) is a fault.
        const QByteArray bytes = TestSupport::readFile(file.path());
        if (inFlight && bytes == settingsVersionBytes(started))
            committed = started;
        QVERIFY2(bytes == settingsVersionBytes(committed),
                 qPrintable(QStringLiteral("kill %1: %2 bytes, not version %3 (%4 bytes)%5")
                                .arg(kills)
                                .arg(bytes.size())
                                .arg(committed)
                                .arg(settingsVersionBytes(committed).size())
                                .arg(inFlight ? QStringLiteral(" nor %1").arg(started) : QString())));
        QCOMPARE(file.ReadSettingsFile(), settingsVersion(committed));
    }
    QVERIFY(kills > 0);
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    qInfo("%d kills survived, %d of them during a save; %d versions committed; files left: %s", kills,
          duringSave, committed, qPrintable(left.join(' ')));
}

void KillTest::storeHoldsExactlyTheCommittedRecords()
{
    QRandomGenerator random(m_seed ^ 0x5eed);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("data.mdb"));

    QSet<QString> committed; // the records of every operation whose commit returned
    int kills = 0;
    int duringCommit = 0;
    int operations = 0;
    qint64 recordsChecked = 0;
    QElapsedTimer clock;
    clock.start();
    while (kills < kMaxKills && clock.elapsed() < kMaxMilliseconds) {
        const QList<QByteArray> lines = runAndKill(
            QStringLiteral("store_add_remove_forever"),
            {QStringLiteral("r%1").arg(kills), QString::number(random.generate())}, random, 20000,
            dir.path());
        QString adding, removing; // the operation under way at the kill, if any
        for (const QByteArray &line : lines) {
            const QString address = QString::fromUtf8(line.mid(line.indexOf(' ') + 1));
            if (!argumentAfter(line, "adding").isEmpty()) {
                adding = address;
            } else if (!argumentAfter(line, "added").isEmpty()) {
                QCOMPARE(address, adding);
                committed.insert(address);
                adding.clear();
                ++operations;
            } else if (!argumentAfter(line, "removing").isEmpty()) {
                QVERIFY2(committed.contains(address), qPrintable("removing an unknown " + address));
                removing = address;
            } else if (!argumentAfter(line, "removed").isEmpty()) {
                QCOMPARE(address, removing);
                committed.remove(address);
                removing.clear();
                ++operations;
            } else {
                QFAIL(line.constData());
            }
        }
        ++kills;

        const StoreContents contents = readStore(path);
        QCOMPARE(contents.integrity, QStringLiteral("ok"));
        // The operation under way may have landed or not; nothing else may
        // differ, and no record may be there twice.
        if (!adding.isEmpty() || !removing.isEmpty())
            ++duringCommit;
        if (!adding.isEmpty() && contents.emails.contains(adding))
            committed.insert(adding);
        if (!removing.isEmpty() && !contents.emails.contains(removing))
            committed.remove(removing);
        QStringList expected(committed.begin(), committed.end());
        expected.sort();
        QVERIFY2(contents.emails == expected,
                 qPrintable(QStringLiteral("kill %1: %2 records in the file, %3 committed")
                                .arg(kills)
                                .arg(contents.emails.size())
                                .arg(expected.size())));
        recordsChecked += contents.emails.size();
    }
    QVERIFY(kills > 0);
    qInfo("%d kills survived, %d of them during an operation; %d operations committed, "
          "%lld records checked",
          kills, duringCommit, operations, recordsChecked);
}

QTEST_MAIN(KillTest)
#include "tst_kills.moc"
