// The checks before anything is sent with placeholders on, driven without a
// window: a template that cannot be filled in stops the send; addresses
// short of a value or whose filled header could not go out are asked about
// first, and skipped or sent to as answered; the resume and Send Again to
// Failed check the same way. Placeholders off, nothing of this happens.
#include "broadcast/broadcast.h"
#include "broadcast/connectiondelivery.h"
#include "fakesmtpserver.h"
#include "smtp/placeholders.h"
#include "smtp/smtpmessage.h"
#include "storesupport.h"
#include "store/deliveryrecord.h"
#include "store/subscriberaddress.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QtTest>

using Fake = FakeSmtpServer;

namespace {

// init seeds the store with these in this order. Fields are matched to them by address, and the
// recipients and recorded rows below are compared as ordered lists.
const QStringList kListed{"a@example.net", "b@example.net", "c@example.net"};

// count takes in the addresses that are going to be skipped: with three listed and b skipped, the
// question still says 3.
QString usualQuestion(int count)
{
    return QStringLiteral("Total User %1\r\nAre you sure to send message").arg(count);
}

// A row's choice is an index into the answers offered, so with these 0 sends, 1 skips and 2
// cancels.
const QStringList kThreeAnswers{"Send with empty values", "Skip them", "Cancel"};
// Offered when only unusable Reply-Tos are in question: an empty value could be sent, an unusable
// header could not. The indexes shift, so that 0 now skips and 1 cancels.
const QStringList kTwoAnswers{"Skip them", "Cancel"};

// The fields as an import with its columns ticked gives them to addresses
// on the list: each address's values in the order of the names.
void giveFields(const QStringList &names, const QList<QPair<QString, QStringList>> &values)
{
    FieldImport fields;
    fields.names = names;
    // The addresses are on the list already. This flag has the import give them the values instead
    // of passing them over as known.
    fields.updateListed = true;
    QStringList addresses;
    for (const auto &[address, row] : values) {
        addresses.append(address);
        // Rows are found again by the match key, not by the address as written, so the key has to
        // be made the same way here.
        fields.values.insert(SubscriberAddress::matchKey(address), row);
    }
    DataControl list;
    QVERIFY(!list.Refresh().isError());
    qsizetype added = 0;
    qsizetype updated = 0;
    QVERIFY(!list.Recordset().addAllUnlessRegistered(addresses, &added, fields, &updated).isError());
}

// Those the server was asked to send to, in order.
QStringList recipients(const Fake &server)
{
    QStringList found;
    static const QRegularExpression rcpt("RCPT TO: <([^>]*)>\r\n");
    for (auto match = rcpt.globalMatch(QString::fromLatin1(server.received())); match.hasNext();)
        found.append(match.next().captured(1));
    return found;
}

} // namespace

class PlaceholderCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void templateThatCannotBeFilledStopsIt_data();
    void templateThatCannotBeFilledStopsIt();
    void askedBeforeTheUsualQuestion_data();
    void askedBeforeTheUsualQuestion();
    void questionNamesTenAtMost();
    void resumeAndSendAgainCheckToo_data();
    void resumeAndSendAgainCheckToo();

private:
    void setOptions(bool fillPlaceholders, const QString &replyTo = {});

    // Members are destroyed in reverse order, so the broadcast goes first, then the host it points
    // to, then the folder its files are in.
    std::unique_ptr<TestSupport::TestFolder> dir;
    TestBroadcastHost host;
    std::unique_ptr<Broadcast> broadcast;
};

// Runs before each data row as well as each test, so every row has its own folder and a freshly
// seeded list.
void PlaceholderCheckTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    QVERIFY(TestSupport::seedStore(kListed));
    // The test object lives through all rows. Without a new host, the log, the questions and the
    // prepared answers of one row would be carried into the next.
    host = TestBroadcastHost();
}

// The broadcast was given the folder's path and is ended before the folder is removed.
void PlaceholderCheckTest::cleanup()
{
    broadcast.reset();
    dir.reset();
}

// Writes the settings beside setting.txt in the test's folder, the folder newBroadcast is then
// pointed at. The tests call it before they create the broadcast.
void PlaceholderCheckTest::setOptions(bool fillPlaceholders, const QString &replyTo)
{
    MessageSettings options;
    options.fillPlaceholders = fillPlaceholders;
    options.replyTo = replyTo;
    QVERIFY(ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt"))
                .writeMessageSettings(options)
                .isEmpty());
}

// The logged column is the full text expected, and the only entry in the log. Each row has one
// reason to stop, in the subject, the body or the Reply-To.
void PlaceholderCheckTest::templateThatCannotBeFilledStopsIt_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("replyTo");
    QTest::addColumn<bool>("withFields");
    QTest::addColumn<QString>("logged");

    const QString typo("Not sent: the placeholder %1 names no field of the address list.");
    QTest::newRow("a typo in the message")
        << "News" << "Dear {frist_name}," << "" << true
        << typo.arg("{frist_name}") + " Its fields are: name, member number.";
    // Both names come in one message, the subject's first, so that the user can mend them in one
    // go. The sentence changes to the plural for it.
    QTest::newRow("typos in the subject and the Reply-To")
        << "News for {nmae}" << "Hello" << "{replyto}" << true
        << "Not sent: the placeholders {nmae}, {replyto} name no field of the address list. Its "
           "fields are: name, member number.";
    // The template is the usual one, but no import has run, so there are no field names to list
    // and the message tells how to get some.
    QTest::newRow("a list without fields")
        << "News" << "Dear {name}," << "" << false
        << typo.arg("{name}")
               + " The addresses have no fields yet: import them with Tools > Import "
                 "Addresses..., the columns of the fields ticked.";
    // The reason is taken from the parser itself, so this row fixes only the words in front of it.
    // What the parser says is tested with the parser.
    QTest::newRow("a subject that does not parse")
        << "News {name" << "Hello" << "" << true
        << "Not sent: the subject cannot be filled in. " + Placeholders::parse("News {name").problem;
    // The message options' own check says so, as at their OK.
    MessageSettings options;
    options.fillPlaceholders = true;
    options.replyTo = "news}@example.org";
    QTest::newRow("a Reply-To that does not parse")
        << "News" << "Hello" << options.replyTo << true
        << "Not sent: under Tools > Message Options, " + ConnectionDelivery::whyUnusable(options);
}

void PlaceholderCheckTest::templateThatCannotBeFilledStopsIt()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, replyTo);
    QFETCH(bool, withFields);
    QFETCH(QString, logged);

    // One address with values is enough: the names then exist for the whole list, and this check
    // is about names, not about who lacks a value.
    if (withFields)
        giveFields({"name", "member number"}, {{"a@example.net", {"Ann", "7"}}});
    setOptions(true, replyTo);
    host.subjectText = subject;
    host.bodyText = body;
    Fake server(Fake::Mode{}); // takes whatever would wrongly go out
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());

    // Compared straight after start, without waiting: the stop has to happen inside that call,
    // before any connection is opened.
    QCOMPARE(host.log, QStringList{logged});
    QCOMPARE(server.connectionCount(), 0);
    QCOMPARE(host.asked, QStringList{});
    QCOMPARE(host.choiceQuestions, QStringList{});
    // Not even an empty broadcast may be recorded, or a later start could find something to
    // resume.
    QCOMPARE(TestSupport::recordedOutcomes(), QStringList{"(no record)"});
}

// An empty offered column means that no choice is put to the user, and an empty received column
// that the send is cancelled. The test derives its other expectations from these two.
void PlaceholderCheckTest::askedBeforeTheUsualQuestion_data()
{
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("replyTo");
    QTest::addColumn<int>("choice"); // the index answered
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QStringList>("received");
    QTest::addColumn<QStringList>("recorded");

    // b has no name; c's reply field is no address.
    const QString noName("b@example.net skipped: no value for {name}");
    // The reason is asked of SmtpMessage with the same Reply-To value, so the row follows its
    // wording.
    const QString badReplyTo("c@example.net skipped: its Reply-To would be unusable: "
                             + SmtpMessage::whyOptionsUnusable({}, {}, "cy at example.org", false));
    const QStringList allDelivered{"a@example.net delivered", "b@example.net delivered",
                                   "c@example.net delivered"};

    QTest::newRow("send with empty values")
        << true << "Hello {name}" << "" << 0 << kThreeAnswers << kListed << allDelivered;
    QTest::newRow("skip them")
        << true << "Hello {name}" << "" << 1 << kThreeAnswers
        << QStringList{"a@example.net", "c@example.net"}
        << QStringList{"a@example.net delivered", noName, "c@example.net delivered"};
    QTest::newRow("cancel") << true << "Hello {name}" << "" << 2 << kThreeAnswers << QStringList{}
                            << QStringList{"(no record)"};
    // -1 stands for a question closed without an answer. It must end like Cancel and not fall
    // through to sending.
    QTest::newRow("closed") << true << "Hello {name}" << "" << -1 << kThreeAnswers
                            << QStringList{} << QStringList{"(no record)"};
    // The fallback fills b's gap, so nothing is asked. The 0 prepared as an answer is left unused,
    // and all three addresses are sent to.
    QTest::newRow("a fallback given") << true << "Hello {name|friend}" << "" << 0 << QStringList{}
                                      << kListed << allDelivered;
    QTest::newRow("placeholders off")
        << false << "Hello {name}" << "" << 0 << QStringList{} << kListed << allDelivered;

    // A Reply-To that could not go out is skipped whatever the answer.
    QTest::newRow("an unusable Reply-To, skipped")
        << true << "Hello" << "{reply}" << 0 << kTwoAnswers
        << QStringList{"a@example.net", "b@example.net"}
        << QStringList{"a@example.net delivered", "b@example.net delivered", badReplyTo};
    QTest::newRow("an unusable Reply-To, cancelled")
        << true << "Hello" << "{reply}" << 1 << kTwoAnswers << QStringList{}
        << QStringList{"(no record)"};
    // Answer 0 covers only b, whose missing name is sent empty. c is skipped in spite of it, since
    // its Reply-To is filled with "cy at example.org", which is no address.
    QTest::newRow("no name and an unusable Reply-To, sent with empty values")
        << true << "Hello {name}" << "{reply}" << 0 << kThreeAnswers
        << QStringList{"a@example.net", "b@example.net"}
        << QStringList{"a@example.net delivered", "b@example.net delivered", badReplyTo};
}

void PlaceholderCheckTest::askedBeforeTheUsualQuestion()
{
    QFETCH(bool, fill);
    QFETCH(QString, body);
    QFETCH(QString, replyTo);
    QFETCH(int, choice);
    QFETCH(QStringList, offered);
    QFETCH(QStringList, received);
    QFETCH(QStringList, recorded);

    // b has the name field with an empty value, which counts the same as having none. Its reply
    // address is good, so b is in question only when the body uses {name}.
    giveFields({"name", "reply"}, {{"a@example.net", {"Ann", "ann@example.org"}},
                                   {"b@example.net", {"", "bob@example.org"}},
                                   {"c@example.net", {"Cy", "cy at example.org"}}});
    setOptions(fill, replyTo);
    host.bodyText = body;
    host.choices = {choice};
    Fake server(Fake::Mode{});
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());

    // Delivery runs on the event loop, so the test waits here before it looks at the recipients
    // and the record.
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // There is one inner list per question asked, so this also checks that the question comes once
    // at most.
    QCOMPARE(host.choicesOffered,
             offered.isEmpty() ? QList<QStringList>{} : QList<QStringList>{offered});
    const bool cancelled = received.isEmpty();
    // After Cancel the usual question must not follow. After any other answer it comes once, and
    // still counts all three.
    QCOMPARE(host.asked, cancelled ? QStringList{} : QStringList{usualQuestion(3)});
    QCOMPARE(recipients(server), received);
    QCOMPARE(TestSupport::recordedOutcomes(true), recorded);
    for (const QString &row : recorded) {
        if (row.contains(" skipped: ")) {
            const QString line = "Not sent to " + QString(row).replace(" skipped: ", ": ");
            QVERIFY2(host.log.contains(line), qPrintable(host.log.join('\n')));
        }
    }
    // The wording is compared only where b's missing name is the sole matter. With a Reply-To in
    // play the question has more to say.
    if (offered == kThreeAnswers && replyTo.isEmpty())
        QCOMPARE(host.choiceQuestions,
                 QStringList{"1 address has no value for {name}, and no fallback is given: "
                             "b@example.net.\r\nSend to them with the missing values left "
                             "empty, skip them, or cancel?"});
}

// Of 13 addresses only u00 has a name, which leaves 12 in question: u01 to u10 are named and the
// other two counted as "2 more".
void PlaceholderCheckTest::questionNamesTenAtMost()
{
    QStringList listed;
    // Padded to two digits, u00 to u12, so that the order by name and the order of insertion
    // agree.
    for (int i = 0; i < 13; ++i)
        listed << QStringLiteral("u%1@example.net").arg(i, 2, 10, QLatin1Char('0'));
    {
        // Replaces the three addresses from init over a connection of its own, which the block
        // closes before the import below opens the list.
        TestSupport::OtherProgram list;
        QVERIFY(list.exec("DELETE FROM Notify"));
        for (const QString &address : std::as_const(listed))
            QVERIFY(list.exec("INSERT INTO Notify (email) VALUES (?)", {address}));
    }
    giveFields({"name"}, {{"u00@example.net", {"Ann"}}});
    setOptions(true);
    host.bodyText = "Hello {name}";
    Fake server(Fake::Mode{}); // takes whatever would wrongly go out
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    // No answer is prepared for this question, and the checks below expect the send to go no
    // further than asking it.
    broadcast->start(TestSupport::listedAddresses());

    QCOMPARE(host.choiceQuestions,
             QStringList{"12 addresses have no value for {name}, and no fallback is given: "
                         + listed.mid(1, 10).join(", ")
                         + " and 2 more.\r\nSend to them with the missing values left empty, "
                           "skip them, or cancel?"});
    QCOMPARE(server.connectionCount(), 0);
    QCOMPARE(host.asked, QStringList{});
}

void PlaceholderCheckTest::resumeAndSendAgainCheckToo_data()
{
    QTest::addColumn<QString>("send"); // resume or send again
    QTest::addColumn<QStringList>("asked");

    // One delivered of three leaves b and c. The resume question takes the place of the usual one,
    // and its 2 still counts b, who is about to be skipped.
    QTest::newRow("resume")
        << "resume"
        << QStringList{"The last broadcast of this message stopped after 1 of 3 addresses.\r\nSend "
                       "it only to the 2 addresses that have not had it?"};
    QTest::newRow("send again") << "send again" << QStringList{usualQuestion(2)};
}

void PlaceholderCheckTest::resumeAndSendAgainCheckToo()
{
    QFETCH(QString, send);
    QFETCH(QStringList, asked);

    // b is left out of the import altogether, unlike the other test, where it has an empty value.
    // Both must read as no value.
    giveFields({"name"}, {{"a@example.net", {"Ann"}}, {"c@example.net", {"Cy"}}});
    setOptions(true);
    host.bodyText = "Hello {name}";
    qint64 earlier = 0;
    {
        // a delivered; then stopped, or b and c failed for now.
        DeliveryRecord record;
        // The block closes this record before the broadcast under test works with the same store.
        QVERIFY(!record.open().isError());
        // The body recorded is the one the host gives below, as the resume is offered for "this
        // message" and not for any stopped broadcast.
        QVERIFY(!record.startBroadcast("News", "Hello {name}", kListed, true).isError());
        // For a resume only index 0 is walked, leaving b and c untried. For Send Again all three
        // are, with b and c failed for now.
        const int walked = send == "resume" ? 1 : 3;
        for (int i = 0; i < walked; ++i) {
            RecordedDelivery result;
            result.outcome = i == 0 ? RecordedOutcome::Delivered : RecordedOutcome::FailedForNow;
            // Each address is reserved before its outcome is written, in list order, as a
            // broadcast walks them. The index is the position in kListed.
            QVERIFY(!record.reserve(i).isError());
            QVERIFY(!record.recordOutcome(i, result).isError());
        }
        earlier = record.currentBroadcast();
        // True marks the broadcast as stopped early, which the resume needs. False ends it as
        // complete, leaving only the failures to send again.
        QVERIFY(!record.endBroadcast(send == "resume").isError());
    }
    host.choices = {1}; // skip them
    Fake server(Fake::Mode{});
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    // The two entry points differ in what they are given: start gets the whole list and finds the
    // stopped broadcast itself, sendAgainToFailed is told which one.
    if (send == "resume")
        broadcast->start(TestSupport::listedAddresses());
    else
        broadcast->sendAgainToFailed(earlier);

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(host.choiceQuestions,
             QStringList{"1 address has no value for {name}, and no fallback is given: "
                         "b@example.net.\r\nSend to them with the missing values left empty, "
                         "skip them, or cancel?"});
    QCOMPARE(host.asked, asked);
    // a had the message earlier and b is skipped, so c alone may be named to the server. A second
    // copy to a would show up here.
    QCOMPARE(recipients(server), QStringList{"c@example.net"});
    const QStringList rows = TestSupport::recordedOutcomes(true);
    QVERIFY2(rows.contains("b@example.net skipped: no value for {name}"), qPrintable(rows.join('\n')));
    QVERIFY(rows.contains("c@example.net delivered"));
}

QTEST_MAIN(PlaceholderCheckTest)
#include "tst_placeholdercheck.moc"
