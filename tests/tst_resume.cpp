// A broadcast and its delivery record: the resume of one that did not reach
// its end, what it offers and what it sends, the texts it keeps when the
// message is edited under way, and a record that cannot be written. The
// broadcast alone, against a real server.
#include "broadcast/broadcast.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "store/deliveryrecord.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QStringList kListed{"a@example.net", "b@example.net", "c@example.net", "d@example.net",
                          "e@example.net"};

QString usualQuestion(int count)
{
    return QStringLiteral("Total User %1\r\nAre you sure to send message").arg(count);
}

QString resumeQuestion(int had, int left)
{
    return QStringLiteral("The last broadcast of this message stopped after %1 of 5 addresses.\r\n"
                          "Send it only to the %2 addresses that have not had it?")
        .arg(had)
        .arg(left);
}

} // namespace

class ResumeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resumeAfterStop_data();
    void resumeAfterStop();
    void changedBodyIsAnotherMessage();
    void unconfirmedAreNotSentAgain();
    void unwritableRecordStopsTheBroadcast();
    void editsUnderWayAreKeptAndResumed();
    void recordOfAnEarlierVersionIsResumed();

private:
    void sendMail() { broadcast->start(TestSupport::listedAddresses()); }
    // The addresses the real server received since the last call.
    QStringList receivedSince();
    // Stop Broadcast, as the user would, while that delivery ends; then
    // whatever else is to happen then.
    void stopAfter(int deliveries, const std::function<void(int)> &also = {});
    // The text each delivery of the newest broadcast was sent, by version.
    QStringList sentVersions();

    RealSmtpServer server;
    qsizetype seen = 0;
    std::unique_ptr<TestSupport::TestFolder> dir;
    TestBroadcastHost host;
    std::unique_ptr<Broadcast> broadcast;
    QMetaObject::Connection stopper;
};

void ResumeTest::initTestCase()
{
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
}

void ResumeTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    QVERIFY(TestSupport::seedStore(kListed));
    host = TestBroadcastHost();
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    receivedSince();
}

void ResumeTest::cleanup()
{
    broadcast.reset();
    dir.reset();
}

QStringList ResumeTest::receivedSince()
{
    return server.recipientsSince(&seen);
}

void ResumeTest::stopAfter(int deliveries, const std::function<void(int)> &also)
{
    auto finished = std::make_shared<int>(0);
    stopper = connect(broadcast->conversation(), &SmtpConversation::finished, this,
                      [this, deliveries, also, finished] {
        ++*finished;
        if (also)
            also(*finished);
        if (*finished == deliveries)
            broadcast->stop();
    });
}

QStringList ResumeTest::sentVersions()
{
    DeliveryRecord record;
    QVector<BroadcastSummary> broadcasts;
    QVector<MessageVersion> versions;
    QVector<RecordedDelivery> rows;
    if (record.open().isError() || record.broadcasts(&broadcasts).isError() || broadcasts.isEmpty()
        || record.versions(broadcasts.first().id, &versions).isError()
        || record.deliveries(broadcasts.first().id, &rows).isError())
        return {"(no record)"};
    QStringList sent;
    for (const RecordedDelivery &row : rows) {
        const auto version = std::find_if(versions.cbegin(), versions.cend(),
                                          [&](const MessageVersion &v) { return v.version == row.version; });
        sent << row.address + ": "
                + (version == versions.cend() ? QStringLiteral("none")
                                              : QString::number(version->version) + " "
                           + version->subject + "/" + version->body);
    }
    return sent;
}

void ResumeTest::resumeAfterStop_data()
{
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<bool>("resume"); // the answer to the resume question
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<QStringList>("sentThen");

    QTest::newRow("Yes sends to the rest") << QStringList{} << QStringList{} << true
                                           << QStringList{resumeQuestion(2, 3)} << kListed.mid(2);
    QTest::newRow("the list as it is now")
        << QStringList{"f@example.net"} << QStringList{"d@example.net"} << true
        << QStringList{resumeQuestion(2, 3)}
        << QStringList{"c@example.net", "e@example.net", "f@example.net"};
    QTest::newRow("No starts afresh") << QStringList{} << QStringList{} << false
                                      << QStringList{resumeQuestion(2, 3), usualQuestion(5)}
                                      << kListed;
}

void ResumeTest::resumeAfterStop()
{
    QFETCH(QStringList, added);
    QFETCH(QStringList, removed);
    QFETCH(bool, resume);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, sentThen);

    stopAfter(2);
    sendMail();
    QCOMPARE(receivedSince(), kListed.mid(0, 2));
    QCOMPARE(host.runningChanges, QList<bool>({true, false}));
    QVERIFY(host.log.contains("Broadcast stopped after address 2 of 5; Send Mail continues it."));

    TestSupport::OtherProgram other;
    for (const QString &address : added)
        QVERIFY(other.exec("INSERT INTO Notify (email) VALUES (?)", {address}));
    for (const QString &address : removed)
        QVERIFY(other.exec("DELETE FROM Notify WHERE email = ?", {address}));
    disconnect(stopper);

    host.asked.clear();
    host.answers = {resume, true};
    sendMail();
    QCOMPARE(host.asked, asked);
    QCOMPARE(receivedSince(), sentThen);
    QVERIFY(host.shown.isEmpty());

    // Whatever was chosen, that message has reached its end: no question.
    host.asked.clear();
    host.answers = {false};
    sendMail();
    QCOMPARE(host.asked, QStringList{usualQuestion(int(TestSupport::listedAddresses().size()))});
}

void ResumeTest::changedBodyIsAnotherMessage()
{
    stopAfter(2);
    sendMail();
    QCOMPARE(receivedSince().size(), 2);
    disconnect(stopper);
    host.bodyText = "Hello again";
    host.asked.clear();
    host.answers = {false};
    sendMail();
    QCOMPARE(host.asked, QStringList{usualQuestion(5)});
}

void ResumeTest::unconfirmedAreNotSentAgain()
{
    // What a program killed during the third address leaves.
    {
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.startBroadcast("News", "Hello", kListed).isError());
        RecordedDelivery delivered;
        delivered.outcome = RecordedOutcome::Delivered;
        for (int i = 0; i < 2; ++i) {
            QVERIFY(!record.reserve(i).isError());
            QVERIFY(!record.recordOutcome(i, delivered).isError());
        }
        QVERIFY(!record.reserve(2).isError());
    }
    sendMail();
    QCOMPARE(host.asked,
             QStringList{"The last broadcast of this message stopped after 3 of 5 addresses.\r\n"
                         "Send it only to the 2 addresses that have not had it?\r\n"
                         "1 addresses are unconfirmed and will not be sent again."});
    QCOMPARE(receivedSince(), kListed.mid(3));
}

void ResumeTest::unwritableRecordStopsTheBroadcast()
{
    // Another program holds the write lock past the wait: the broadcast
    // stops before the next address rather than send without a trace.
    auto *other = new TestSupport::OtherProgram;
    connect(broadcast->conversation(), &SmtpConversation::finished, this, [other] {
        if (!other->db().transaction()) // deferred: the first write takes the lock
            return;
        QVERIFY(other->exec("CREATE TABLE IF NOT EXISTS Holder (x)"));
        QVERIFY(other->exec("INSERT INTO Holder VALUES (1)"));
    }, Qt::SingleShotConnection);
    sendMail();
    other->db().rollback();
    delete other;
    QCOMPARE(host.shown.size(), 1);
    QVERIFY2(host.shown.first().contains("could not write the delivery record"),
             qPrintable(host.shown.first()));
    QVERIFY(host.shown.first().contains("click Send Mail to continue"));
    QCOMPARE(host.log.last(), QString("Broadcast stopped: the delivery record cannot be written."));
    QCOMPARE(receivedSince(), kListed.mid(0, 1));

    // And Send Mail continues it, the first address in doubt.
    host.shown.clear();
    host.asked.clear();
    sendMail();
    QCOMPARE(host.asked.size(), 1);
    QVERIFY2(host.asked.first().startsWith("The last broadcast of this message stopped after 1 "
                                           "of 5 addresses."),
             qPrintable(host.asked.first()));
    QCOMPARE(receivedSince(), kListed.mid(1));
}

void ResumeTest::editsUnderWayAreKeptAndResumed()
{
    // The body is edited once the first message has gone; each delivery
    // reads it anew, and the record holds what each address was sent.
    stopAfter(3, [this](int finished) {
        if (finished == 1)
            host.bodyText = "Hello again";
    });
    sendMail();
    QCOMPARE(receivedSince(), kListed.mid(0, 3));
    QCOMPARE(sentVersions(), QStringList({"a@example.net: 1 News/Hello",
                                          "b@example.net: 2 News/Hello again",
                                          "c@example.net: 2 News/Hello again"}));
    disconnect(stopper);

    // The boxes hold what it sent last: that is the message to resume.
    host.asked.clear();
    sendMail();
    QCOMPARE(host.asked, QStringList{resumeQuestion(3, 2)});
    QCOMPARE(receivedSince(), kListed.mid(3));
    QCOMPARE(sentVersions().mid(3), QStringList({"d@example.net: 2 News/Hello again",
                                                 "e@example.net: 2 News/Hello again"}));
    const QJsonArray messages = server.messages();
    QVERIFY(messages.last().toObject().value("body").toString().startsWith("Hello again"));
}

void ResumeTest::recordOfAnEarlierVersionIsResumed()
{
    // A record as an earlier Quillora left it: no versions table, no
    // version column; a broadcast stopped after two addresses.
    {
        TestSupport::OtherProgram earlier;
        QVERIFY(earlier.exec("CREATE TABLE Broadcast (ID INTEGER PRIMARY KEY, started TEXT NOT "
                             "NULL, subject TEXT NOT NULL, body TEXT NOT NULL, total INTEGER NOT "
                             "NULL, state TEXT NOT NULL, boot TEXT NOT NULL)"));
        QVERIFY(earlier.exec("CREATE TABLE Delivery (broadcast INTEGER NOT NULL, seq INTEGER NOT "
                             "NULL, email TEXT NOT NULL, outcome TEXT, step TEXT, code TEXT, reply "
                             "TEXT, time TEXT, PRIMARY KEY (broadcast, seq)) WITHOUT ROWID"));
        QVERIFY(earlier.exec("INSERT INTO Broadcast VALUES (1, '2026-12-01T10:00:00.000Z', "
                             "'News', 'Hello', 5, 'stopped', 'boot')"));
        for (int i = 0; i < 2; ++i)
            QVERIFY(earlier.exec("INSERT INTO Delivery (broadcast, seq, email, outcome, time) "
                                 "VALUES (1, ?, ?, 'delivered', '2026-12-01T10:00:01.000Z')",
                                 {i, kListed.at(i)}));
    }
    {
        // Reading it writes nothing: it is as it was.
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVector<MessageVersion> versions;
        QVERIFY(!record.versions(1, &versions).isError());
        QCOMPARE(versions.size(), 1);
        QCOMPARE(versions.first().body, QString("Hello"));
    }
    QVERIFY(TestSupport::OtherProgram().exec("SELECT version FROM Delivery") == false);

    sendMail();
    QCOMPARE(host.asked, QStringList{resumeQuestion(2, 3)});
    QCOMPARE(receivedSince(), kListed.mid(2));
    QCOMPARE(sentVersions(), QStringList({"a@example.net: none", "b@example.net: none",
                                          "c@example.net: 1 News/Hello",
                                          "d@example.net: 1 News/Hello",
                                          "e@example.net: 1 News/Hello"}));
}

QTEST_MAIN(ResumeTest)
#include "tst_resume.moc"
