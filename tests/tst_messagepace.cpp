/*
 * Checks the sending pace kept by MessagePace and the two functions that read an SMTP reply for a
 * sign of sending too fast. The pace tests pass in all times as milliseconds, so none waits on a
 * real clock: conversationStarted() and then mailStarted() feed in each message, and nextStart()
 * or slowDown() is asked at a chosen moment. The reply tests are tables of code, text and expected
 * answer.
 */
#include "broadcast/messagepace.h"

#include <QtTest>

class MessagePaceTest : public QObject
{
    Q_OBJECT

private slots:
    void nextStart_data();
    void nextStart();
    void minuteCountsMailFromNotTheStart();
    void slowDown_data();
    void slowDown();
    void asksToSlowDown_data();
    void asksToSlowDown();
    void refusesConnection_data();
    void refusesConnection();
};

void MessagePaceTest::nextStart_data()
{
    QTest::addColumn<int>("perMinute");
    QTest::addColumn<QList<qint64>>("starts"); // when each message did start
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("mailStillToCome"); // of conversations under way
    QTest::addColumn<qint64>("expectedNext");

    QTest::newRow("no limit") << 0 << QList<qint64>{0, 0, 0} << qint64(5) << 0 << qint64(5);
    QTest::newRow("the first at once") << 600 << QList<qint64>{} << qint64(7) << 0 << qint64(7);
    // 600 a minute is one every 100 ms, so after the start at 100 the next is due at 200.
    QTest::newRow("evenly spread") << 600 << QList<qint64>{0, 100} << qint64(100) << 0
                                   << qint64(200);
    // The start due at 100 came at 102, yet the next stays due at 200, counted from the due time.
    // The row after this one shows the bound: of a longer delay only 5 ms count, so 1000 - 5 + 100
    // gives 1095.
    QTest::newRow("a timer's lateness is made up") << 600 << QList<qint64>{0, 102} << qint64(102)
                                                   << 0 << qint64(200);
    // Only a timer's few milliseconds are made up, not a slow conversation.
    QTest::newRow("a slow conversation brings no burst") << 600 << QList<qint64>{0, 1000}
                                                         << qint64(1000) << 0 << qint64(1095);
    // Spacing of 20000 alone would allow 80000, but the messages of 20003, 40000 and 60000 still
    // fill that minute. The next waits until the one of 20003 is a full 60000 old.
    QTest::newRow("no minute holds one too many")
        << 3 << QList<qint64>{0, 20003, 40000, 60000} << qint64(60000) << 0 << qint64(80003);
    // The next was due at 1000, which is past, so the answer is now and not a time gone by.
    QTest::newRow("a wait already over") << 60 << QList<qint64>{0} << qint64(5000) << 0
                                         << qint64(5000);
    // Other connections' MAIL FROMs may still fall into this minute.
    QTest::newRow("a MAIL FROM to come takes a place")
        << 3 << QList<qint64>{0, 20000} << qint64(40000) << 1 << qint64(60000);
    // Three conversations yet to send MAIL FROM use up the limit of 3 by themselves. Waiting frees
    // no place, so no time can be given.
    QTest::newRow("MAIL FROMs to come fill the minute")
        << 3 << QList<qint64>{0} << qint64(20000) << 3 << MessagePace::kNotByTheClock;
}

void MessagePaceTest::nextStart()
{
    QFETCH(int, perMinute);
    QFETCH(QList<qint64>, starts);
    QFETCH(qint64, now);
    QFETCH(int, mailStillToCome);
    QFETCH(qint64, expectedNext);
    MessagePace pace(perMinute);
    for (qint64 at : starts) {
        QVERIFY(pace.nextStart(at) <= at); // the starts given keep the pace
        pace.conversationStarted(at);
        pace.mailStarted(at);
    }
    QCOMPARE(pace.nextStart(now, mailStillToCome), expectedNext);
}

void MessagePaceTest::minuteCountsMailFromNotTheStart()
{
    // The greeting and HELO took 40 ms: the third conversation waits for
    // them too, so that its MAIL FROM falls outside the first one's minute.
    MessagePace pace(2);
    pace.conversationStarted(0);
    pace.mailStarted(40);
    // Spacing runs from the start at 0, not from the MAIL FROM at 40.
    QCOMPARE(pace.nextStart(40), qint64(30000));
    pace.conversationStarted(30000);
    pace.mailStarted(30001);
    // Spacing alone would allow 60000, but the MAIL FROM of 40 counts until 60040.
    QCOMPARE(pace.nextStart(30001), qint64(60040));
}

void MessagePaceTest::slowDown_data()
{
    QTest::addColumn<int>("perMinute");
    QTest::addColumn<QList<qint64>>("mailTimes"); // each message's start and MAIL FROM
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("expectedPerMinute");
    QTest::addColumn<qint64>("expectedNext");

    QTest::newRow("a limit halved") << 60 << QList<qint64>{} << qint64(0) << 30 << qint64(0);
    // Half of 7 would fall under the floor of 6.
    QTest::newRow("a limit not below 6") << 7 << QList<qint64>{} << qint64(0) << 6 << qint64(0);
    // The floor does not raise a limit that is lower already.
    QTest::newRow("a limit below 6 stays") << 4 << QList<qint64>{} << qint64(0) << 4 << qint64(0);
    QTest::newRow("no limit, nothing started: none still") << 0 << QList<qint64>{} << qint64(0)
                                                           << 0 << qint64(0);
    // Four in the first 9 seconds: over 10 seconds, 24 a minute.
    QTest::newRow("no limit: the first seconds count as 10")
        << 0 << QList<qint64>{0, 1000, 2000, 3000} << qint64(9000) << 12 << qint64(9000);
    // 90 messages in 89 seconds make about 60.7 a minute, halved to 30. At 120000 only the 29
    // messages of 61000 to 89000 are younger than a minute, which leaves one place.
    QList<qint64> ninety; // 90 over 89 seconds, 60 in the last minute
    for (qint64 at = 0; at < 90000; at += 1000)
        ninety.append(at);
    // The next waits until the last minute holds fewer than the new limit.
    QTest::newRow("no limit: the rate over the run") << 0 << ninety << qint64(89000) << 30
                                                     << qint64(60000 + 60000);
    // One message over the least span of 10 seconds makes 6 a minute. Its half is lifted back to
    // 6, one every 10000 ms.
    QTest::newRow("no limit: not below 6") << 0 << QList<qint64>{0} << qint64(0) << 6
                                           << qint64(10000);
}

void MessagePaceTest::slowDown()
{
    QFETCH(int, perMinute);
    QFETCH(QList<qint64>, mailTimes);
    QFETCH(qint64, now);
    QFETCH(int, expectedPerMinute);
    QFETCH(qint64, expectedNext);
    MessagePace pace(perMinute);
    for (qint64 at : mailTimes) {
        pace.conversationStarted(at);
        pace.mailStarted(at);
    }
    // slowDown() changes the limit as well as returning it, so it must run before the two checks
    // below.
    QCOMPARE(pace.slowDown(now), expectedPerMinute);
    QCOMPARE(pace.perMinute(), expectedPerMinute);
    QCOMPARE(pace.nextStart(now), expectedNext);
}

void MessagePaceTest::asksToSlowDown_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::newRow("421 whatever it says") << "421" << "421 4.3.2 shutting down" << true;
    QTest::newRow("451 rate") << "451" << "451 4.7.1 Rate limit exceeded" << true;
    QTest::newRow("450 too many connections") << "450" << "450 Too many connections from you" << true;
    QTest::newRow("452 too many messages") << "452" << "452 4.5.3 too many messages" << true;
    QTest::newRow("451 greylisted") << "451" << "451 4.7.1 greylisted, try later" << false;
    QTest::newRow("550 rate is final") << "550" << "550 rate limit, go away" << false;
    // "separate" contains the letters "rate", so the word must be matched as a whole.
    QTest::newRow("a word that holds rate") << "451" << "451 temporary separate failure" << false;
}

void MessagePaceTest::asksToSlowDown()
{
    QFETCH(QString, code);
    QFETCH(QString, text);
    QFETCH(bool, expected);
    // The :: reaches the free function; without it the test method of the same name would hide it.
    QCOMPARE(::asksToSlowDown(code, text), expected);
}

void MessagePaceTest::refusesConnection_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("atGreeting");
    QTest::addColumn<bool>("expected");
    QTest::newRow("421 to the greeting") << "421" << "421 4.7.0 busy" << true << true;
    QTest::newRow("421 later refuses a message") << "421" << "421 4.7.0 busy" << false << false;
    QTest::newRow("too many connections at any step")
        << "451" << "451 4.7.0 Too many concurrent SMTP connections" << false << true;
    // The same reply counts as a request to slow down in asksToSlowDown_data(), but it speaks of
    // messages, not of the connection.
    QTest::newRow("too many messages") << "452" << "452 4.5.3 too many messages" << false << false;
    QTest::newRow("a 5xx is final") << "554" << "554 too many connections" << true << false;
}

void MessagePaceTest::refusesConnection()
{
    QFETCH(QString, code);
    QFETCH(QString, text);
    QFETCH(bool, atGreeting);
    QFETCH(bool, expected);
    QCOMPARE(::refusesConnection(code, text, atGreeting), expected);
}

QTEST_GUILESS_MAIN(MessagePaceTest)
#include "tst_messagepace.moc"
