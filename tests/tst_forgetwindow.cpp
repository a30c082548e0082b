// Forget...: the question that says what goes and what stays, the dialog's
// list and date, and the report's record after No, Yes and a failure.
#include "store/deliveryrecord.h"
#include "windows/deliveryreportwindow.h"
#include "windows/forgetwindow.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windows/widgets/messageboxes.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <functional>

namespace {

// Answers the questions in turn and keeps what it was told and asked.
class Answers : public MessageBoxResponder
{
public:
    // The responder is shared by the whole program and the destructor resets it to null, so two of
    // these must not overlap.
    Answers() { MessageBoxes::setResponder(this); }
    ~Answers() override { MessageBoxes::setResponder(nullptr); }
    void inform(QWidget *, const QString &text) override { shown.append(text); }
    bool askYesNo(QWidget *, const QString &text) override
    {
        // The prefix makes a question with Yes as its default differ from the expected text, so a
        // test notices if forgetting is ever offered that way.
        asked.append("(Yes by default) " + text);
        return true;
    }
    bool askNoYes(QWidget *, const QString &text) override
    {
        asked.append(text);
        // Runs after the question is noted and before the answer goes back, which lets a test
        // change the world between the two.
        if (whileAsked)
            whileAsked();
        return answer;
    }
    bool answer = false;
    std::function<void()> whileAsked;
    QStringList shown;
    QStringList asked;
};

// A broadcast to be put on record: its subject, its start in UTC and the number of delivered
// addresses to store for it.
struct Recorded
{
    const char *subject;
    QDateTime started;
    int addresses;
};

// Three broadcasts, oldest first: one of a season ago, one of ten days
// ago, one of an hour ago (a delivery within the daily limit's 24 hours).
const QVector<Recorded> &fixture()
{
    // Static, so the time is taken once. The data functions build expected texts from these dates
    // and the tests record them later; a fresh clock reading would make the two differ.
    static const QDateTime now = QDateTime::currentDateTimeUtc();
    static const QVector<Recorded> broadcasts{{"Old", now.addDays(-200), 3},
                                              {"Month", now.addDays(-10), 2},
                                              {"Recent", now.addSecs(-3600), 1}};
    return broadcasts;
}

// Builds the name the question uses for a broadcast, in local time and whole seconds, although the
// start is kept in UTC with milliseconds.
QString nameOf(const Recorded &broadcast)
{
    return QString("\"%1\" of %2")
        .arg(broadcast.subject,
             broadcast.started.toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
}

// Lets DeliveryRecord create a finished broadcast, then rewrites its rows through a second
// connection, because the start has to lie in the past. Returns false as soon as one step fails.
bool record(const Recorded &broadcast)
{
    qint64 id = 0;
    {
        // The inner block destroys this record before the other connection starts writing to the
        // same file.
        DeliveryRecord record;
        if (record.open().isError()
            || record.startBroadcast(broadcast.subject, "Hello", {"first@example.net"}).isError())
            return false;
        id = record.currentBroadcast();
        if (record.endBroadcast(false).isError())
            return false;
    }
    TestSupport::OtherProgram other;
    const QString started = broadcast.started.toString(Qt::ISODateWithMs);
    // Clears whatever rows startBroadcast() left for its one address, so the numbering below can
    // start at 1 without a clash, and sets the start and total to those of the fixture.
    if (!other.exec("DELETE FROM Delivery WHERE broadcast = ?", {id})
        || !other.exec("UPDATE Broadcast SET started = ?, total = ? WHERE ID = ?",
                       {started, broadcast.addresses, id}))
        return false;
    // For "Old" this writes p0, p1 and p2 with seq 1 to 3. Deliveries carry the broadcast's own
    // start time, so the one of "Recent" is an hour old and falls within the last 24 hours.
    for (int i = 0; i < broadcast.addresses; ++i) {
        if (!other.exec("INSERT INTO Delivery (broadcast, seq, email, outcome, step, code, reply, "
                        "time, version) VALUES (?, ?, ?, 'delivered', 'message', '250', "
                        "'250 2.0.0 Ok', ?, 1)",
                        {id, i + 1, QString("p%1@example.net").arg(i), started}))
            return false;
    }
    return true;
}

// Reads the subjects from column 1 as the report shows them; recordedSubjects() reads the file,
// and the tests compare both.
QStringList subjectsOf(const QTreeWidget *broadcasts)
{
    QStringList subjects;
    for (int i = 0; i < broadcasts->topLevelItemCount(); ++i)
        subjects << broadcasts->topLevelItem(i)->text(1);
    return subjects;
}

// Opens the record anew so that the answer comes from the file and not from a window's copy. A
// read error gives a text that matches no expected list.
QStringList recordedSubjects()
{
    DeliveryRecord record;
    QVector<BroadcastSummary> list;
    QStringList subjects;
    if (record.open().isError() || record.broadcasts(&list).isError())
        return {"(cannot be read)"};
    for (const BroadcastSummary &broadcast : std::as_const(list))
        subjects << broadcast.subject;
    return subjects;
}

// Ticks the broadcasts of these subjects in the dialog, and unticks the rest.
void tick(ForgetWindow *window, const QStringList &subjects)
{
    for (int i = 0; i < window->Broadcasts->count(); ++i) {
        QListWidgetItem *item = window->Broadcasts->item(i);
        // An item reads like "2026-12-01 09:30:00  Two". The date has a single space, so
        // everything after the first double space is the subject. A subject that matches no item
        // leaves the whole list unticked.
        const bool ticked = subjects.contains(item->text().section("  ", 1));
        item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }
}

// Fills in the id, subject and start; the other fields keep their defaults.
BroadcastSummary summary(qint64 id, const char *subject, const QDateTime &started)
{
    BroadcastSummary broadcast;
    broadcast.id = id;
    broadcast.subject = subject;
    broadcast.started = started;
    return broadcast;
}

// The 3 addresses are those of "Old" in fixture(), so the two have to change together.
const QString kForgetOne = "Forget 1 broadcast and the 3 addresses recorded for it? What was sent "
                           "to them and what came back can then no longer be shown or exported; "
                           "this cannot be undone.";
// Starts with a line break because it is appended to the question; the broadcasts' names and a
// full stop follow it.
const QString kForLimit = "\r\nKept, as the daily limit still counts a delivery of the last 24 "
                          "hours: ";
const QString kForReturns = "\r\nKept, as returned mail is still matched to a broadcast of the "
                            "last 30 days (tick it by name to forget it all the same): ";

} // namespace

class ForgetWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void questionSaysWhatGoesAndWhatStays_data();
    void questionSaysWhatGoesAndWhatStays();
    void listAndDateChoices_data();
    void listAndDateChoices();
    void okAsksThenForgetsOnYes_data();
    void okAsksThenForgetsOnYes();
    void aFailureIsShownAndNothingGoes();

private:
    QTemporaryDir *dir = nullptr;
    QString previousDir;
    Answers *boxes = nullptr;
};

// Runs before each data row. The current directory is changed before the store is seeded, so the
// store made for one row is not seen by the next.
void ForgetWindowTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QDir::setCurrent(dir->path());
    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    boxes = new Answers;
}

void ForgetWindowTest::cleanup()
{
    delete boxes;
    // Leaves the directory before deleting it, since Windows does not remove a directory that is
    // some program's current one.
    QDir::setCurrent(previousDir);
    delete dir;
}

// The ids stand for the six broadcasts built in the test: 1 is "One" of 1 December 2026, 6 is
// "Six" of 6 December.
void ForgetWindowTest::questionSaysWhatGoesAndWhatStays_data()
{
    QTest::addColumn<QVector<qint64>>("forgotten");
    QTest::addColumn<qint64>("deliveries");
    QTest::addColumn<QVector<qint64>>("forLimit");
    QTest::addColumn<QVector<qint64>>("forReturns");
    QTest::addColumn<QVector<qint64>>("running");
    QTest::addColumn<QString>("expected");

    const QString forgetTwo = "Forget 2 broadcasts and the 1 address recorded for them? What was "
                              "sent to them and what came back can then no longer be shown or "
                              "exported; this cannot be undone.";
    QTest::newRow("one broadcast, nothing kept")
        << QVector<qint64>{1} << qint64(3) << QVector<qint64>() << QVector<qint64>()
        << QVector<qint64>() << kForgetOne;
    // Two broadcasts with one address show that singular and plural are picked separately for each
    // count. Ids 4 and 3 come out as "Four", "Three": names follow the plan's order, not the
    // list's. The reasons come as limit, returned mail, running.
    QTest::newRow("a reason a line, each broadcast named")
        << QVector<qint64>{1, 2} << qint64(1) << QVector<qint64>{5} << QVector<qint64>{4, 3}
        << QVector<qint64>{6}
        << forgetTwo + kForLimit + "\"Five\" of 2026-12-05 10:00:00." + kForReturns
               + "\"Four\" of 2026-12-04 10:00:00, \"Three\" of 2026-12-03 10:00:00."
               + "\r\nKept, as it is being sent now: \"Six\" of 2026-12-06 10:00:00.";
    // Of five kept, three are named and the rest are counted. Id 9 belongs to no broadcast in the
    // list but still counts, so 6 and 9 make up the "2 more".
    QTest::newRow("more kept than are named, one unknown")
        << QVector<qint64>{1, 2} << qint64(1) << QVector<qint64>{3, 4, 5, 6, 9}
        << QVector<qint64>() << QVector<qint64>()
        << forgetTwo + kForLimit
               + "\"Three\" of 2026-12-03 10:00:00, \"Four\" of 2026-12-04 10:00:00, \"Five\" of "
                 "2026-12-05 10:00:00, and 2 more.";
}

void ForgetWindowTest::questionSaysWhatGoesAndWhatStays()
{
    QFETCH(QVector<qint64>, forgotten);
    QFETCH(qint64, deliveries);
    QFETCH(QVector<qint64>, forLimit);
    QFETCH(QVector<qint64>, forReturns);
    QFETCH(QVector<qint64>, running);
    QFETCH(QString, expected);

    QVector<BroadcastSummary> broadcasts;
    const char *const names[] = {"One", "Two", "Three", "Four", "Five", "Six"};
    for (int i = 0; i < 6; ++i)
        broadcasts << summary(i + 1, names[i],
                              QDateTime(QDate(2026, 12, i + 1), QTime(10, 0)));
    ForgetPlan plan;
    plan.forgotten = forgotten;
    plan.deliveries = deliveries;
    plan.keptForLimit = forLimit;
    plan.keptForReturns = forReturns;
    plan.keptRunning = running;
    // The text depends on the plan and the list alone, so this test needs neither a dialog nor
    // recorded broadcasts.
    QCOMPARE(ForgetWindow::question(plan, broadcasts), expected);
}

void ForgetWindowTest::listAndDateChoices_data()
{
    QTest::addColumn<QStringList>("ticked"); // empty: as it opens
    QTest::addColumn<QDate>("olderThan");    // invalid: the date left unticked
    QTest::addColumn<QVector<qint64>>("expectedChosen");

    // The dialog is opened for id 2, and with nothing changed that is the one chosen.
    QTest::newRow("as it opens: the report's broadcast alone")
        << QStringList() << QDate() << QVector<qint64>{2};
    // The ids come back in the order of the dialog's list, which is Three, Two, One.
    QTest::newRow("another ticked beside it")
        << QStringList{"Two", "One"} << QDate() << QVector<qint64>{2, 1};
    // "none" is no broadcast's subject, so tick() clears the list. An empty list here would leave
    // the dialog as it opened.
    QTest::newRow("none ticked, every one before a date")
        << QStringList{"none"} << QDate(2026, 3, 1) << QVector<qint64>();
}

void ForgetWindowTest::listAndDateChoices()
{
    QFETCH(QStringList, ticked);
    QFETCH(QDate, olderThan);
    QFETCH(QVector<qint64>, expectedChosen);

    const QDateTime started(QDate(2026, 12, 1), QTime(9, 30));
    // The three share one start time, so nothing but the order given here decides their order in
    // the dialog.
    ForgetWindow window({summary(3, "Three", started), summary(2, "Two", started),
                         summary(1, "One", started)},
                        2, 0);
    QCOMPARE(window.objectName(), QString("Forget"));
    QCOMPARE(window.Broadcasts->count(), 3);
    QCOMPARE(window.Broadcasts->item(1)->text(),
             started.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") + "  Two");
    QVERIFY(window.Broadcasts->item(0)->flags() & Qt::ItemIsUserCheckable);
    // The date is preset to 90 days back but has no effect until its box is ticked, which also
    // enables the field.
    QCOMPARE(window.dtOlder->date(), QDate::currentDate().addDays(-90));
    QVERIFY(!window.chkOlder->isChecked());
    QVERIFY(!window.dtOlder->isEnabled());

    if (!ticked.isEmpty())
        tick(&window, ticked);
    if (olderThan.isValid()) {
        window.chkOlder->setChecked(true);
        QVERIFY(window.dtOlder->isEnabled());
        window.dtOlder->setDate(olderThan);
    }
    const ForgetChoice choice = window.choice();
    QCOMPARE(choice.chosen, expectedChosen);
    // The chosen day counts from its first moment: 1 March 2026 gives midnight at its start, so
    // broadcasts of 1 March itself are not older. With the box unticked the date is invalid.
    QCOMPARE(choice.olderThan, olderThan.isValid() ? olderThan.startOfDay() : QDateTime());
}

void ForgetWindowTest::okAsksThenForgetsOnYes_data()
{
    QTest::addColumn<QStringList>("ticked");
    // Every broadcast started before today and these days (none: not asked).
    QTest::addColumn<QVariant>("olderThanDays");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("expectedQuestion");
    QTest::addColumn<QStringList>("expectedLeft");

    const QVector<Recorded> &b = fixture();
    // What is left is listed newest first, the reverse of fixture(). After No it has to be the
    // full list.
    QTest::newRow("chosen by name, No: nothing goes")
        << QStringList{"Old"} << QVariant() << false << kForgetOne
        << QStringList{"Recent", "Month", "Old"};
    QTest::newRow("chosen by name, Yes: it goes and the report reloads")
        << QStringList{"Old"} << QVariant() << true << kForgetOne
        << QStringList{"Recent", "Month"};
    // Five days back takes in "Old" at 200 days and "Month" at 10. "Month" is under 30 days and
    // was not ticked by name, so it stays and the question says why.
    QTest::newRow("before a date: the month's kept for returned mail")
        << QStringList() << QVariant(-5) << true << kForgetOne + kForReturns + nameOf(b.at(1)) + "."
        << QStringList{"Recent", "Month"};
    // The cut-off is the start of tomorrow, so all three fall before it. Ticking by name overrides
    // the returned mail rule but not the daily limit, which is why "Recent" stays.
    QTest::newRow("before tomorrow: the hour's kept for the limit although ticked")
        << QStringList{"Recent"} << QVariant(1) << true
        << kForgetOne + kForLimit + nameOf(b.at(2)) + "." + kForReturns + nameOf(b.at(1)) + "."
        << QStringList{"Recent", "Month"};
}

void ForgetWindowTest::okAsksThenForgetsOnYes()
{
    QFETCH(QStringList, ticked);
    QFETCH(QVariant, olderThanDays);
    QFETCH(bool, answer);
    QFETCH(QString, expectedQuestion);
    QFETCH(QStringList, expectedLeft);

    for (const Recorded &broadcast : fixture())
        QVERIFY(record(broadcast));
    boxes->answer = answer;
    DeliveryReportWindow report(0);
    QCOMPARE(subjectsOf(report.Broadcasts), (QStringList{"Recent", "Month", "Old"}));
    QVERIFY(report.cmdForget->isEnabled());
    QCOMPARE(report.cmdForget->text(), QString("&Forget..."));
    bool closed = false;
    // Queued before the click, because the click does not return until the modal dialog closes.
    // The dialog's own event loop then runs this.
    QTimer::singleShot(0, &report, [&] {
        auto *window = qobject_cast<ForgetWindow *>(QApplication::activeModalWidget());
        QVERIFY(window);
        // An empty list unticks everything here, including what the dialog had ticked on opening,
        // so the date alone chooses.
        tick(window, ticked);
        if (olderThanDays.isValid()) {
            window->chkOlder->setChecked(true);
            window->dtOlder->setDate(QDate::currentDate().addDays(olderThanDays.toInt()));
        }
        window->cmdOk->click();
        // After No the dialog stays open and has to be cancelled, or the click on cmdForget would
        // not return. The state is noted first, so the cancel does not count as closing.
        closed = !window->isVisible();
        if (!closed)
            window->cmdCancel->click();
    });
    report.cmdForget->click();
    QCOMPARE(boxes->asked, QStringList{expectedQuestion});
    QVERIFY(boxes->shown.isEmpty());
    QCOMPARE(closed, answer);
    // The window's list and the file must agree: after Yes the report has reloaded, after No
    // neither has changed.
    QCOMPARE(subjectsOf(report.Broadcasts), expectedLeft);
    QCOMPARE(recordedSubjects(), expectedLeft);
}

void ForgetWindowTest::aFailureIsShownAndNothingGoes()
{
    for (const Recorded &broadcast : fixture())
        QVERIFY(record(broadcast));
    // Another program takes the file between the question and the answer.
    TestSupport::OtherProgram other;
    boxes->answer = true;
    // The lock is taken only once the question is up, so working out what to forget still succeeds
    // and the deletion is what fails.
    boxes->whileAsked = [&] { QVERIFY(other.exec("BEGIN EXCLUSIVE")); };
    DeliveryReportWindow report(0);
    bool stayed = false;
    QTimer::singleShot(0, &report, [&] {
        auto *window = qobject_cast<ForgetWindow *>(QApplication::activeModalWidget());
        QVERIFY(window);
        tick(window, {"Old"});
        window->cmdOk->click();
        // Noted before the cancel below hides the dialog.
        stayed = window->isVisible();
        window->cmdCancel->click();
    });
    report.cmdForget->click();
    // Lifts the lock before the checks; recordedSubjects() opens the same file and could not read
    // it otherwise.
    QVERIFY(other.exec("ROLLBACK"));
    QCOMPARE(boxes->asked, QStringList{kForgetOne});
    QCOMPARE(boxes->shown.size(), 1);
    // The message has to name the file, so the user can tell what could not be written.
    QVERIFY2(boxes->shown.at(0).contains("data.mdb"), qPrintable(boxes->shown.at(0)));
    QVERIFY(stayed);
    QCOMPARE(subjectsOf(report.Broadcasts), (QStringList{"Recent", "Month", "Old"}));
    QCOMPARE(recordedSubjects(), (QStringList{"Recent", "Month", "Old"}));
}

QTEST_MAIN(ForgetWindowTest)
#include "tst_forgetwindow.moc"
