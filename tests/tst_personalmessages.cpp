/*
 * Sends messages to SMTP servers run by the tests and compares what arrives with the text expected
 * once an address's stored fields are filled in. Before each test and each data row a new folder,
 * two addresses and a new host are set up; the test then writes fields to the store and options to
 * the settings, and puts the subject in the host. Results come back two ways: the message as the
 * server received it, looked up by recipient, and the lines the host logged. One test compares a
 * preview with the message sent after it.
 */
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "store/connectionsettings.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QJsonObject>
#include <QtTest>

#include <functional>

using Values = QHash<QString, QString>;

namespace {

const QString kAnna = QStringLiteral("anna@x.example");
const QString kBob = QStringLiteral("bob@y.example");

// Fields written as the Address List window writes them.
bool setFields(const QString &address, const Values &values)
{
    // Stops at the first error, and fields written before it stay. An empty map writes nothing and
    // succeeds, as the rows without values need.
    DataControl store;
    if (store.Refresh().isError())
        return false;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        if (store.Recordset().setField(address, it.key(), it.value()).isError())
            return false;
    return true;
}

QStringList headerValues(const QJsonObject &message, const QString &name)
{
    // Each header is a pair of name and value. All matches are returned in order, so a caller can
    // tell an absent header, which gives an empty list, from one that is empty or there twice.
    QStringList values;
    for (const QJsonValue &header : message["headers"].toArray())
        if (header[0].toString().compare(name, Qt::CaseInsensitive) == 0)
            values.append(header[1].toString().trimmed());
    return values;
}

QJsonObject messageTo(const RealSmtpServer &server, const QString &recipient)
{
    // Looks at the first recipient alone and returns the first match. No match gives an empty
    // object, which callers test with isEmpty().
    for (const QJsonValue &message : server.messages())
        if (message["rcpt_tos"].toArray().at(0).toString() == recipient)
            return message.toObject();
    return {};
}

// A host that acts once a log line comes that starts so.
class ActingHost : public TestBroadcastHost
{
public:
    void appendLog(const QString &line) override
    {
        TestBroadcastHost::appendLog(line);
        if (action && line.startsWith(onLine)) {
            // Moved out and cleared before the call, so it runs once even if the action itself, or
            // a later step, logs a line with the same start. The cleared action also tells the
            // test that it ran.
            const auto act = std::move(action);
            action = nullptr;
            act();
        }
    }
    QString onLine;
    std::function<void()> action;
};

} // namespace

// Placeholders filled into each message from its address's fields: the
// broadcast alone, no window; what arrives read back by Python's mail parser.
class PersonalMessagesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void broadcast_data();
    void broadcast();
    void fieldsAreReadAtEachDelivery();
    void previewIsWhatGoesOut_data();
    void previewIsWhatGoesOut();
    void sendTestFillsFromTheChosenAddress();

private:
    void writeOptions(bool fill, const QString &replyTo = {}, const QString &link = {});

    std::unique_ptr<TestSupport::TestFolder> dir;
    ActingHost host;
};

void PersonalMessagesTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    host = ActingHost();
    QVERIFY(TestSupport::addThroughStore({kAnna, kBob}));
}

void PersonalMessagesTest::cleanup()
{
    dir.reset();
}

void PersonalMessagesTest::writeOptions(bool fill, const QString &replyTo, const QString &link)
{
    // Options not set here keep the defaults of MessageSettings. An empty string from the writer
    // counts as success. A failed check returns from this helper alone: the calling test goes on,
    // marked as failed.
    MessageSettings options;
    options.fillPlaceholders = fill;
    options.replyTo = replyTo;
    options.unsubscribeLink = link;
    QCOMPARE(ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt"))
                 .writeMessageSettings(options),
             QString());
}

void PersonalMessagesTest::broadcast_data()
{
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("replyTo");
    QTest::addColumn<Values>("fields"); // Anna's; Bob is "Bob", replies to office@y.example
    QTest::addColumn<QString>("expectedSubject"); // "(not sent)": Anna gets no message
    QTest::addColumn<QString>("expectedBody");
    QTest::addColumn<QString>("expectedReplyTo");

    // In {name|friend} the text after the bar is used when the field is missing, empty or made of
    // spaces; a placeholder without a bar, like {name}, is left empty when its field is missing.
    // {Member No} finds the field "member no", as letter case does not count.
    const QString hi = QStringLiteral("Hi {name|friend}!");
    const QString dear = QStringLiteral("Dear {name},\nyour number is {Member No}.");
    QTest::newRow("values") << true << hi << dear << "" << Values{{"name", "Anna"}, {"member no", "7"}}
                            << "Hi Anna!" << "Dear Anna,\nyour number is 7." << "";
    QTest::newRow("missing: fallback, or left empty")
        << true << hi << dear << "" << Values() << "Hi friend!" << "Dear ,\nyour number is ." << "";
    QTest::newRow("empty value") << true << hi << "{name|you}" << "" << Values{{"name", ""}}
                                 << "Hi friend!" << "you" << "";
    QTest::newRow("spaces only") << true << hi << "{name|you}" << "" << Values{{"name", "   "}}
                                 << "Hi friend!" << "you" << "";
    QTest::newRow("accented name in the subject")
        << true << hi << dear << "" << Values{{"name", "Zoë Ångström-Ŵ"}, {"member no", "1"}}
        << "Hi Zoë Ångström-Ŵ!" << "Dear Zoë Ångström-Ŵ,\nyour number is 1." << "";
    // The CR LF pair becomes one space, in the subject and in the body. Kept as it is, it would
    // end the Subject line and start a Bcc header.
    QTest::newRow("a name with a line break adds no header nor line")
        << true << hi << dear << "" << Values{{"name", "Anna\r\nBcc: eve@z.example"}, {"member no", "2"}}
        << "Hi Anna Bcc: eve@z.example!" << "Dear Anna Bcc: eve@z.example,\nyour number is 2." << "";
    // A filled-in value is not scanned again, so its braces come out as they are.
    QTest::newRow("a value with braces") << true << hi << "{name}" << "" << Values{{"name", "{x} }"}}
                                         << "Hi {x} }!" << "{x} }" << "";
    // A doubled brace stands for a single one. In the body, }}{{ gives }{, and {{{name}}} reads as
    // {{, {name} and }} and gives {Anna}.
    QTest::newRow("braces typed twice") << true << "{{name}} is {name}" << "}}{{ {{{name}}}" << ""
                                        << Values{{"name", "Anna"}} << "{name} is Anna"
                                        << "}{ {Anna}" << "";
    QTest::newRow("a field name in another letter case")
        << true << "Hi {NAME}" << "{mEmBeR nO}" << "" << Values{{"name", "Anna"}, {"member no", "3"}}
        << "Hi Anna" << "3" << "";
    QTest::newRow("Reply-To from a field") << true << "News" << "Hello" << "{reply|news@club.example}"
                                           << Values{{"reply", "anna.office@x.example"}} << "News"
                                           << "Hello" << "anna.office@x.example";
    QTest::newRow("Reply-To fallback") << true << "News" << "Hello" << "{reply|news@club.example}"
                                       << Values() << "News" << "Hello" << "news@club.example";
    // Set between angle brackets, this value would close them and open a second address. The
    // message is withheld rather than sent with the fallback.
    QTest::newRow("a Reply-To field that would add an address")
        << true << "News" << "Hello" << "{reply|news@club.example}"
        << Values{{"reply", "a@x.example>, <b@y.example"}} << "(not sent)" << "" << "";
    QTest::newRow("placeholders off: braces as typed")
        << false << hi << dear << "" << Values{{"name", "Anna"}} << hi
        << "Dear {name},\nyour number is {Member No}." << "";
}

void PersonalMessagesTest::broadcast()
{
    QFETCH(bool, fill);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, replyTo);
    QFETCH(Values, fields);
    QFETCH(QString, expectedSubject);
    QFETCH(QString, expectedBody);
    QFETCH(QString, expectedReplyTo);

    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    QVERIFY(setFields(kAnna, fields));
    QVERIFY(setFields(kBob, {{"name", "Bob"}, {"reply", "office@y.example"}, {"member no", "9"}}));
    writeOptions(fill, replyTo);
    host.subjectText = subject;
    host.bodyText = body;
    // Asked first about Anna's missing values or header: the first answer
    // sends with the values left empty, or skips an unusable header.
    host.choices = {0};
    const auto broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    // The whole broadcast has to be over when start() returns: the messages are looked up next
    // without a wait.
    broadcast->start(TestSupport::listedAddresses());

    const QJsonObject anna = messageTo(server, kAnna);
    if (expectedSubject == QLatin1String("(not sent)")) {
        QVERIFY(anna.isEmpty());
        QVERIFY2(host.log.contains("Not sent to " + kAnna + ": its Reply-To would be unusable: The "
                                   "Reply-To address holds a space or an angle bracket: type the "
                                   "address alone, such as news@example.org."),
                 qPrintable(host.log.join('\n')));
    } else {
        QVERIFY2(!anna.isEmpty(), qPrintable(host.log.join('\n')));
        QCOMPARE(anna["subject"].toString(), expectedSubject);
        // The body arrives with CR LF line ends and a closing line break that the rows leave out.
        QCOMPARE(anna["body"].toString().replace("\r\n", "\n"), expectedBody + "\n");
        // An empty expectation means no Reply-To header at all, not one with an empty value.
        QCOMPARE(headerValues(anna, "Reply-To"),
                 expectedReplyTo.isEmpty() ? QStringList() : QStringList{expectedReplyTo});
        QCOMPARE(headerValues(anna, "Bcc"), QStringList());
        QCOMPARE(anna["defects"].toArray().size() + anna["header_defects"].toArray().size(), 0);
    }
    // Bob's message is his own whatever Anna's fields hold.
    const QJsonObject bob = messageTo(server, kBob);
    QVERIFY(!bob.isEmpty());
    if (fill) {
        // A brace left in Bob's subject would mean an unfilled placeholder, except where the
        // template doubles one: "{{name}} is {name}" rightly becomes "{name} is Bob".
        QVERIFY2(!bob["subject"].toString().contains('{') || subject.contains("{{"),
                 qPrintable(bob["subject"].toString()));
        if (!replyTo.isEmpty())
            QCOMPARE(headerValues(bob, "Reply-To"), QStringList{"office@y.example"});
    } else {
        QCOMPARE(bob["subject"].toString(), subject);
    }
}

void PersonalMessagesTest::fieldsAreReadAtEachDelivery()
{
    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    QVERIFY(setFields(kAnna, {{"name", "Anna"}}));
    QVERIFY(setFields(kBob, {{"name", "Bob"}}));
    writeOptions(true);
    host.subjectText = QStringLiteral("Hi {name}");
    // Bob's name edited while Anna's message goes out.
    host.onLine = QStringLiteral("Sending mail to ") + kAnna;
    host.action = [] { QVERIFY(setFields(kBob, {{"name", "Robert"}})); };
    const auto broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());

    // An empty action means that the line came and the edit was tried; without this check, a wrong
    // subject for Bob could not tell a missed edit from fields read too early.
    QVERIFY(!host.action);
    QCOMPARE(messageTo(server, kAnna)["subject"].toString(), QStringLiteral("Hi Anna"));
    QCOMPARE(messageTo(server, kBob)["subject"].toString(), QStringLiteral("Hi Robert"));
    // The record keeps the text as typed: one version for both.
    QCOMPARE(TestSupport::recordedOutcomes(), (QStringList{kAnna + " delivered", kBob + " delivered"}));
}

void PersonalMessagesTest::previewIsWhatGoesOut_data()
{
    QTest::addColumn<bool>("fill");
    QTest::addColumn<Values>("fields");
    QTest::addColumn<QString>("subject"); // as the preview shows it
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("replyTo");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QStringList>("missing");

    // Values are percent-encoded in the link: the id "a b" becomes a%20b, and the @ of the address
    // becomes %40.
    QTest::newRow("ASCII values")
        << true << Values{{"name", "Anna"}, {"reply", "office@x.example"}, {"id", "a b"}}
        << "Hi Anna" << "Dear Anna,\nbye\n\nTo unsubscribe, open https://club.example/u/a%20b?e=anna%40x.example"
        << "office@x.example" << "<https://club.example/u/a%20b?e=anna%40x.example>" << QStringList();
    // id has no fallback, so it is listed as missing and leaves u/?e= in the link. reply is
    // missing too but has a fallback, so it is not listed.
    QTest::newRow("accented name, missing fields")
        << true << Values{{"name", "Zoë \"Z\" Ångström, a name long enough to fold the subject line"}}
        << "Hi Zoë \"Z\" Ångström, a name long enough to fold the subject line"
        << "Dear Zoë \"Z\" Ångström, a name long enough to fold the subject line,\nbye\n\nTo "
           "unsubscribe, open https://club.example/u/?e=anna%40x.example"
        << "news@club.example" << "<https://club.example/u/?e=anna%40x.example>"
        << QStringList{"id"};
    // {email} in the unsubscribe link is still filled in when placeholders are off, while {name}
    // stays as typed.
    QTest::newRow("placeholders off in the preview")
        << false << Values{{"name", "Anna"}} << "Hi {name}"
        << "Dear {name},\nbye\n\nTo unsubscribe, open https://club.example/u?e=anna%40x.example"
        << "news@club.example" << "<https://club.example/u?e=anna%40x.example>" << QStringList();
}

void PersonalMessagesTest::previewIsWhatGoesOut()
{
    QFETCH(bool, fill);
    QFETCH(Values, fields);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, replyTo);
    QFETCH(QString, link);
    QFETCH(QStringList, missing);

    QVERIFY(setFields(kAnna, fields));
    MessageSettings options;
    options.fillPlaceholders = fill;
    options.replyTo = fill ? QStringLiteral("{reply|news@club.example}") : "news@club.example";
    options.unsubscribeLink = fill ? QStringLiteral("https://club.example/u/{id}?e={email}")
                                   : QStringLiteral("https://club.example/u?e={email}");
    options.unsubscribeLine = true;
    QCOMPARE(ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt"))
                 .writeMessageSettings(options),
             QString());
    host.subjectText = QStringLiteral("Hi {name}");
    host.bodyText = QStringLiteral("Dear {name},\nbye");
    TestBroadcastHost *const h = &host;
    // Port 0 for now: the server's script is made from the preview, so the server cannot be set up
    // until the preview is there.
    const auto broadcast = TestSupport::newBroadcast(h, dir->path(), 0);

    // fill is handed over apart from the stored option; the two must agree here, or the preview
    // and the sent message would differ.
    const MessagePreview preview =
        broadcast->preview(kAnna, host.subjectText, host.bodyText, fill);
    QVERIFY2(preview.problem.isEmpty(), qPrintable(preview.problem));
    QCOMPARE(preview.address, kAnna);
    QCOMPARE(preview.from, QStringLiteral("Club <club@example.org>"));
    QCOMPARE(preview.to, kAnna);
    QCOMPARE(preview.subject, subject);
    QCOMPARE(preview.body, body);
    QCOMPARE(preview.replyTo, replyTo);
    QCOMPARE(preview.listUnsubscribe.section(", ", 0, 0), link);
    QCOMPARE(preview.missing, missing);

    // The same message goes on the wire, Date and Message-ID aside.
    FakeSmtpServer server({FakeSmtpServer::standardScript(
        "club@example.org", kAnna.toLatin1(),
        FakeSmtpServer::normalizeMessage(preview.source + ".\r\n"))});
    // The server expects the preview's source followed by the lone dot that ends the data in SMTP.
    // It now exists, so the broadcast can be pointed at its port.
    broadcast->setSmtpPort(server.port());
    broadcast->sendOne(kAnna);
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QVERIFY(host.log.contains("Mail Successfully Sent"));
}

void PersonalMessagesTest::sendTestFillsFromTheChosenAddress()
{
    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why), qPrintable(why));
    QVERIFY(setFields(kAnna, {{"name", "Anna"}}));
    writeOptions(true);
    // {email} has to name Anna, whose fields are used, not the address the test message goes to.
    host.subjectText = QStringLiteral("Hi {name|friend}, for {email}");
    const auto broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    // The domain check asks this machine and is given 200 ms, so the test neither depends on
    // outside DNS nor waits long.
    broadcast->setDomainCheckNameserver(QHostAddress::LocalHost);
    broadcast->setDomainCheckTimeout(200);

    broadcast->setTestFieldsFrom(kAnna);
    QVERIFY(broadcast->sendTest(QStringLiteral("me@test.example")));
    QVERIFY(host.log.contains("Placeholders filled in from the fields of anna@x.example"));
    QCOMPARE(messageTo(server, "me@test.example")["subject"].toString(),
             QStringLiteral("Hi Anna, for anna@x.example"));

    // Off: no line, the braces as typed.
    writeOptions(false);
    // Emptied so that the line logged for the first test message does not count below. The
    // broadcast is still the same object, so the changed option has to be picked up at the next
    // sendTest.
    host.log.clear();
    QVERIFY(broadcast->sendTest(QStringLiteral("me2@test.example")));
    // Joined because contains() on the list would look for a whole line, not for a part of one.
    QVERIFY(!host.log.join('\n').contains("Placeholders"));
    QCOMPARE(messageTo(server, "me2@test.example")["subject"].toString(), host.subjectText);
}

QTEST_GUILESS_MAIN(PersonalMessagesTest)
#include "tst_personalmessages.moc"
