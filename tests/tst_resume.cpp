// A broadcast and its delivery record: the resume of one that did not reach
// its end, what it offers and what it sends, the texts it keeps when the
// message is edited under way, a record that cannot be written, another
// copy of the program sending from the same list, and what a kill during a
// retry's wait leaves. The broadcast alone, against a real server (and
// scripted ones for a child process's broadcast and for the waits).
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "store/broadcastlock.h"
#include "store/connectionsettings.h"
#include "store/deliveryrecord.h"
#include "testbroadcasthost.h"
#include "testdnsserver.h"
#include "testsupport.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <unistd.h>

using Fake = FakeSmtpServer;
using Cut = FakeSmtpServer::Cut;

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

const QString kAnotherCopy = QStringLiteral("Another copy of Quillora is sending from this address "
                                            "list. Wait until it has finished, or stop it there.");

Fake::Script deliveredTo(const QString &recipient)
{
    return Fake::standardScript("club@example.org", recipient.toLatin1(),
                                "FROM: Club <club@example.org>\r\nTO:  <" + recipient.toLatin1()
                                    + ">\r\nSUBJECT: News\r\nDate: *\r\nMessage-ID: *\r\n\r\n"
                                      "Hello\r\n.\r\n");
}

Fake::Script refusedAtRcpt(const QString &recipient, const QByteArray &reply)
{
    return Fake::upTo(deliveredTo(recipient), Cut::RcptCommand)
        + Fake::Script{Fake::send(reply + "\r\n"), Fake::expect("QUIT\r\n"), Fake::awaitClose()};
}

// The conversation with that address held after its HELO, the test cued.
Fake::Script heldAfterHelo(const QString &recipient)
{
    return Fake::upTo(deliveredTo(recipient), Cut::HeloCommand) + Fake::Script{Fake::cue()};
}

// What a kill at this moment would leave: the files as they are now, read
// in a folder of their own, where no copy of the program runs.
std::optional<ResumeOffer> offerAfterAKillNow(const QStringList &listNow)
{
    QTemporaryDir copy;
    for (const QString name : {"data.mdb", "data.mdb-wal"}) {
        if (QFile::exists(name) && !QFile::copy(name, copy.filePath(name)))
            return std::nullopt;
    }
    const QString previous = QDir::currentPath();
    QDir::setCurrent(copy.path());
    std::optional<ResumeOffer> offer;
    {
        DeliveryRecord record;
        if (record.open().isError() || record.resumeOffer("News", "Hello", listNow, &offer).isError())
            offer.reset();
    }
    QDir::setCurrent(previous);
    return offer;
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
    void anotherCopysBroadcastIsLeftAlone_data();
    void anotherCopysBroadcastIsLeftAlone();
    void listThatCannotBeLockedSendsNothing_data();
    void listThatCannotBeLockedSendsNothing();
    void killDuringAWaitStrandsNobody_data();
    void killDuringAWaitStrandsNobody();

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
    TestDnsServer dns; // for Send Test's look-ups, answering nothing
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
    QVERIFY2(dns.start(QJsonObject(), &why), qPrintable(why));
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


void ResumeTest::anotherCopysBroadcastIsLeftAlone_data()
{
    QTest::addColumn<QList<Fake::Script>>("childScripts"); // the last holds b's conversation
    QTest::addColumn<QString>("askedAfterTheKill");
    QTest::addColumn<QStringList>("resumed");

    QTest::newRow("killed while the next address is sent")
        << QList<Fake::Script>{deliveredTo("a@example.net"), heldAfterHelo("b@example.net")}
        << resumeQuestion(2, 3) + "\r\n1 addresses are unconfirmed and will not be sent again."
        << kListed.mid(2);
    // a's retry was still to come: it goes with the resume.
    QTest::newRow("killed while a retry waits")
        << QList<Fake::Script>{refusedAtRcpt("a@example.net", "451 4.7.1 try later"),
                               heldAfterHelo("b@example.net")}
        << resumeQuestion(1, 4) + "\r\n1 addresses are unconfirmed and will not be sent again."
        << QStringList{"a@example.net", "c@example.net", "d@example.net", "e@example.net"};
}

void ResumeTest::anotherCopysBroadcastIsLeftAlone()
{
    QFETCH(QList<Fake::Script>, childScripts);
    QFETCH(QString, askedAfterTheKill);
    QFETCH(QStringList, resumed);

    // Another copy of the program sends from the same list, held in b's
    // conversation.
    Fake childServer(childScripts);
    QEventLoop cued;
    bool held = false;
    childServer.onCue = [&] {
        held = true;
        cued.quit();
    };
    QProcess child;
    child.setWorkingDirectory(dir->path());
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(QUILLORA_HELPERS_DIR "/broadcast_to_the_end/broadcast_to_the_end"),
                {QString::number(childServer.port())});
    QVERIFY(child.waitForStarted(10000));
    QTimer::singleShot(30000, &cued, &QEventLoop::quit); // a child that never gets there
    cued.exec();
    QVERIFY2(held, qPrintable(childServer.failure()));
    QVector<BroadcastSummary> broadcasts;
    {
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.broadcasts(&broadcasts).isError());
    }
    QCOMPARE(broadcasts.size(), 1);
    QCOMPARE(broadcasts.first().state, BroadcastSummary::State::Running);

    // Neither a resume nor a new broadcast, nor Send Again to Failed: a
    // message, no question, no connection. Send Test records nothing: it goes.
    broadcast->setDomainCheckNameserver(dns.address());
    broadcast->setDomainCheckTimeout(1500);
    sendMail();
    broadcast->sendAgainToFailed(broadcasts.first().id);
    QCOMPARE(host.shown, QStringList({kAnotherCopy, kAnotherCopy}));
    QCOMPARE(host.asked, QStringList{});
    QVERIFY(!host.log.contains("Connecting to the server"));
    const std::optional<Broadcast::TestResult> test = broadcast->sendTest("test@example.net");
    QVERIFY(test);
    QCOMPARE(test->outcome, QString("Test message sent to test@example.net"));
    QCOMPARE(receivedSince(), QStringList{"test@example.net"});

    // Killed: its lock goes with it at once, and its broadcast is nobody's.
    child.kill();
    QVERIFY(child.waitForFinished(10000));
    QVERIFY2(childServer.scriptsUsedUp(), qPrintable(childServer.failure()));
    {
        BroadcastLock lock;
        QCOMPARE(lock.take(dir->filePath("data.mdb")), BroadcastLock::Result::Taken);
        DeliveryRecord record;
        QVERIFY(!record.open().isError());
        QVERIFY(!record.broadcasts(&broadcasts).isError());
        QCOMPARE(broadcasts.first().state, BroadcastSummary::State::Stopped);
    }
    host.shown.clear();
    sendMail();
    QCOMPARE(host.asked, QStringList{askedAfterTheKill});
    QCOMPARE(receivedSince(), resumed);
    QCOMPARE(host.shown, QStringList{});
}

void ResumeTest::listThatCannotBeLockedSendsNothing_data()
{
    QTest::addColumn<QString>("inItsPlace");
    QTest::addColumn<QString>("shown"); // <lock> standing for the lock file's path

    const QString lockFile = "<lock>";
    const QString nothingSent = " Nothing was sent: without that mark another copy of Quillora "
                                "could send the same broadcast at once.";
    QTest::newRow("a folder")
        << "folder"
        << "Quillora could not start the broadcast: " + lockFile
            + " is a folder, and Quillora needs a file of that name to mark a broadcast under "
              "way. Move or rename that folder, then try again."
            + nothingSent;
    const QString cannotBeMade = "Quillora could not start the broadcast: the file " + lockFile
        + ", which marks a broadcast under way, cannot be made or opened (%1). Make the folder "
          "of data.mdb writable, then try again."
        + nothingSent;
    QTest::newRow("a link to a missing folder")
        << "link" << cannotBeMade.arg("No such file or directory");
    QTest::newRow("a read-only folder") << "read-only" << cannotBeMade.arg("Permission denied");
}

void ResumeTest::listThatCannotBeLockedSendsNothing()
{
    QFETCH(QString, inItsPlace);
    QFETCH(QString, shown);
    const QString lockFile = dir->filePath("data.mdb-broadcast");
    if (inItsPlace == "folder") {
        QVERIFY(QDir().mkdir(lockFile));
    } else if (inItsPlace == "link") {
        QVERIFY(QFile::link(dir->filePath("missing/lock"), lockFile));
    } else {
        if (::geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QVERIFY(QFile::setPermissions(dir->path(), QFile::ReadOwner | QFile::ExeOwner));
    }
    sendMail();
    QFile::setPermissions(dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(host.shown, QStringList{QString(shown).replace("<lock>", lockFile)});
    QCOMPARE(host.asked, QStringList{});
    QCOMPARE(receivedSince(), QStringList{});
}

void ResumeTest::killDuringAWaitStrandsNobody_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<int>("perMinute");
    QTest::addColumn<int>("firstRetrySeconds");
    QTest::addColumn<QList<Fake::Script>>("scripts");
    QTest::addColumn<int>("killedInWait"); // the nth wait of the walk
    QTest::addColumn<QStringList>("offered"); // by the resume after that kill

    // Nothing is in flight in a wait: a retry still to come and a reserved
    // address not yet started both go to the resume, and nobody is in doubt.
    const QString a = "a@example.net", b = "b@example.net", c = "c@example.net";
    const Fake::Script busy = refusedAtRcpt(a, "451 4.7.1 try later");
    QTest::newRow("the retry's own wait, at the list's end")
        << QStringList{a, b} << 0 << 30 << QList<Fake::Script>{busy, deliveredTo(b), deliveredTo(a)}
        << 1 << QStringList{a};
    QTest::newRow("a retry waiting for the pace, the next address reserved")
        << QStringList{a, b, c} << 60 << 1
        << QList<Fake::Script>{busy, deliveredTo(b), deliveredTo(a), deliveredTo(c)} << 2
        << QStringList{a, c};
}

void ResumeTest::killDuringAWaitStrandsNobody()
{
    QFETCH(QStringList, listed);
    QFETCH(int, perMinute);
    QFETCH(int, firstRetrySeconds);
    QFETCH(QList<Fake::Script>, scripts);
    QFETCH(int, killedInWait);
    QFETCH(QStringList, offered);

    {
        TestSupport::OtherProgram other;
        QVERIFY(other.exec("DELETE FROM Notify"));
        for (const QString &address : listed)
            QVERIFY(other.exec("INSERT INTO Notify (email) VALUES (?)", {address}));
    }
    TestPaceClock *clock = nullptr;
    broadcast = TestSupport::newBroadcast(&host, dir->path(), 0, &clock);
    PaceSettings pace;
    pace.perMinute = perMinute;
    pace.firstRetrySeconds = firstRetrySeconds;
    QCOMPARE(broadcast->connectionSettingsFile().writePace(pace), QString());
    Fake fake(scripts);
    broadcast->setSmtpPort(fake.port());
    int waits = 0;
    std::optional<ResumeOffer> offer;
    clock->onWait = [&] {
        if (++waits == killedInWait)
            offer = offerAfterAKillNow(listed);
    };

    sendMail();

    QTRY_VERIFY2(fake.scriptsUsedUp(), qPrintable(fake.failure()));
    QVERIFY(offer);
    QCOMPARE(offer->remaining, offered);
    QCOMPARE(offer->broadcast.unconfirmed, 0);
    QCOMPARE(offer->broadcast.state, BroadcastSummary::State::Stopped);
}

QTEST_MAIN(ResumeTest)
#include "tst_resume.moc"
