// Child processes killed with SIGKILL at random moments, again and again:
// whatever was saved before the kill is there afterwards, whole.
#include "helpers/settingsversions.h"
#include "subscribers/settingsfile.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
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
                             QRandomGenerator &random, int maxDelayMicroseconds)
{
    QProcess child;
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

} // namespace

class KillTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void settingsFileIsOneWholeVersion();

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
    const QStringList first = settingsVersion(0);
    QVERIFY(file.WriteSettingsFile(first[0], first[1], first[2]).ok);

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

QTEST_MAIN(KillTest)
#include "tst_kills.moc"
