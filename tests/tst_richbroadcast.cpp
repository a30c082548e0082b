// A broadcast whose messages carry an HTML version or files, driven without
// a window against a scripted server: the files read once at the start, the
// question about them, the stop for a message the server will not take, and
// what the record keeps for a resume.
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "storesupport.h"
#include "store/deliveryrecord.h"
#include "store/subscriberstore.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QtTest>

#include <functional>

using Fake = FakeSmtpServer;

namespace {

// Answers as TestBroadcastHost does, after the test's own step: acting at a
// question, or at a line of the log.
class ActingHost : public TestBroadcastHost
{
public:
    // The hook runs before the answer is given, so a test can change a file while the question is
    // still open.
    bool askYesNo(const QString &question) override
    {
        if (onQuestion)
            onQuestion(question);
        return TestBroadcastHost::askYesNo(question);
    }
    // Here the line is recorded first, so a hook that stops the broadcast or looks at the log
    // finds the line already there.
    void appendLog(const QString &line) override
    {
        TestBroadcastHost::appendLog(line);
        if (onLog)
            onLog(line);
    }
    // Both hooks are skipped while empty. They may capture a test's locals by reference, so they
    // must not outlast the test; the new host made in init() drops them.
    std::function<void(const QString &)> onQuestion;
    std::function<void(const QString &)> onLog;
};

// The tests look for the base64 of this text in one piece. Its 31 bytes encode to 44 characters,
// which fit in one MIME line of 76; a much longer text would be broken over lines and not be found
// by contains().
const QByteArray kReport = "Quarterly figures, first draft\n";
// Must differ from kReport in content, since the tests tell by its base64 and by its hash which
// version was used.
const QByteArray kChanged = "Quarterly figures, second draft\n";

// Tells the usual question before a send from the one about the files, which comes first.
bool isUsualQuestion(const QString &question)
{
    return question.startsWith(QLatin1String("Total User "));
}

// Gives the highest id, without relying on the order in which the record lists its broadcasts. A
// record that cannot be read and one without broadcasts both give 0. The early return also keeps
// max_element from yielding an end iterator that would then be dereferenced.
qint64 latestBroadcast()
{
    DeliveryRecord record;
    QVector<BroadcastSummary> broadcasts;
    if (record.open().isError() || record.broadcasts(&broadcasts).isError() || broadcasts.isEmpty())
        return 0;
    return std::max_element(broadcasts.cbegin(), broadcasts.cend(),
                            [](const BroadcastSummary &a, const BroadcastSummary &b) {
                                return a.id < b.id;
                            })
        ->id;
}

} // namespace

// Tests put files and settings in the folder, script the host's answers or hooks, then run one
// Broadcast against the fake server. What went out is judged from the server's side, and what is
// kept from the record.
class RichBroadcastTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void questionBeforeTheUsualOne_data();
    void questionBeforeTheUsualOne();
    void unreadableAttachmentStopsBeforeAnything();
    void filesAreReadOnceAtTheStart_data();
    void filesAreReadOnceAtTheStart();
    void messageOverTheServersSizeStopsTheWalk_data();
    void messageOverTheServersSizeStopsTheWalk();
    void recordKeepsTheExtras_data();
    void recordKeepsTheExtras();
    void resumeWithAChangedAttachmentSendsNothing();
    void sendAgainWithAChangedAttachmentSendsNothing();
    void previewShowsTheHtmlAndTheFiles_data();
    void previewShowsTheHtmlAndTheFiles();
    void sendTestCarriesTheAttachment();
    void previewEmbedsThePictures();
    void placeholderCheckCoversTheHtml_data();
    void placeholderCheckCoversTheHtml();

private:
    QString writeAttachment(const QString &name, const QByteArray &bytes);
    void setOptions(const MessageSettings &options);
    // Needs the folder, so it can be called only after init(). It names the files beside
    // setting.txt in the folder that newBroadcast is given as well.
    ConnectionSettingsFile settingsFile() const
    {
        return ConnectionSettingsFile::besideSettings(dir->filePath(QStringLiteral("setting.txt")));
    }

    std::unique_ptr<TestSupport::TestFolder> dir;
    ActingHost host;
    // A member and not a local, so that a log hook can call stop() on it and a test can start it a
    // second time. It is declared after the folder and the host it uses, and so is destroyed
    // before them.
    std::unique_ptr<Broadcast> broadcast;
};

// The store is left empty here, since the tests differ in the addresses they seed, and two of them
// use none.
void RichBroadcastTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    // Replaces answers, questions, log and hooks in one go, so a hook left by an earlier row
    // cannot fire in this one.
    host = ActingHost();
}

void RichBroadcastTest::cleanup()
{
    // The broadcast goes first, while the folder it works in still exists.
    broadcast.reset();
    dir.reset();
}

// Returns the full path, or an empty string if the file could not be written.
QString RichBroadcastTest::writeAttachment(const QString &name, const QByteArray &bytes)
{
    const QString path = dir->filePath(name);
    if (!TestSupport::writeFile(path, bytes))
        return {};
    return path;
}

// A failure here ends only the helper; the calling test runs on but is still marked as failed.
void RichBroadcastTest::setOptions(const MessageSettings &options)
{
    QCOMPARE(settingsFile().writeMessageSettings(options), QString());
}

// The answers are used in the order of the questions, and their number is also the number of
// questions expected: after a No to the first, the usual one must not be asked.
void RichBroadcastTest::questionBeforeTheUsualOne_data()
{
    QTest::addColumn<QList<bool>>("answers");
    QTest::addColumn<int>("expectedMessages");

    QTest::newRow("yes, then yes") << QList<bool>{true, true} << 2;
    QTest::newRow("no sends nothing") << QList<bool>{false} << 0;
    QTest::newRow("yes, then no to the usual one") << QList<bool>{true, false} << 0;
}

void RichBroadcastTest::questionBeforeTheUsualOne()
{
    QFETCH(QList<bool>, answers);
    QFETCH(int, expectedMessages);

    QVERIFY(TestSupport::seedStore({"a@example.net", "b@example.net"}));
    const QString report = writeAttachment("report.txt", kReport);
    QVERIFY(!report.isEmpty());
    QCOMPARE(settingsFile().writeAttachments({report}), QString());
    Fake server{Fake::Mode{}};
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    // Set before start(), which asks its questions while it runs.
    host.answers = answers;

    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QVERIFY(!host.asked.isEmpty());
    QVERIFY2(host.asked.first().contains("report.txt"), qPrintable(host.asked.first()));
    QCOMPARE(host.asked.size(), answers.size());
    // In the row with the single No there is no second question to look at.
    if (host.asked.size() > 1)
        QVERIFY(isUsualQuestion(host.asked.at(1)));
    QCOMPARE(server.messages().size(), expectedMessages);
    // Without consent not even a connection is opened, so the questions must come before any
    // network work.
    if (expectedMessages == 0)
        QCOMPARE(server.connectionCount(), 0);
    // Both recipients get the file, not just the first.
    for (const QByteArray &message : server.messages())
        QVERIFY2(message.contains(kReport.toBase64()), message.constData());
}

void RichBroadcastTest::unreadableAttachmentStopsBeforeAnything()
{
    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    const QString report = writeAttachment("minutes.txt", kReport);
    QCOMPARE(settingsFile().writeAttachments({report}), QString());
    // The settings keep the path while the file is gone, which is what a user meets after moving
    // an attachment.
    QVERIFY(QFile::remove(report));
    Fake server{Fake::Mode{}};
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());

    broadcast->start(TestSupport::listedAddresses());

    // The file is read before anything is asked, so a failure shows no question that would be
    // pointless to answer.
    QCOMPARE(host.asked, QStringList());
    QCOMPARE(server.connectionCount(), 0);
    // Log and notices are searched together: the file must be named once in all, and saying it in
    // both places would give 2.
    QCOMPARE((host.log + host.shown).filter("minutes.txt").size(), 1);
    // "(no record)" means that no broadcast was entered at all. That differs from an empty list,
    // which stands for a broadcast with no outcomes yet.
    QCOMPARE(TestSupport::recordedOutcomes(), QStringList{"(no record)"});
}

void RichBroadcastTest::filesAreReadOnceAtTheStart_data()
{
    QTest::addColumn<bool>("removed"); // else changed
    QTest::addColumn<bool>("atTheQuestion"); // else after the first message

    QTest::newRow("changed at the question") << false << true;
    QTest::newRow("removed at the question") << true << true;
    QTest::newRow("changed between two messages") << false << false;
    QTest::newRow("removed between two messages") << true << false;
}

// A file changed or removed while the broadcast runs must have no effect. If it were read for each
// message, recipients could get different contents, or the send could break off halfway.
void RichBroadcastTest::filesAreReadOnceAtTheStart()
{
    QFETCH(bool, removed);
    QFETCH(bool, atTheQuestion);

    QVERIFY(TestSupport::seedStore({"a@example.net", "b@example.net"}));
    const QString report = writeAttachment("report.txt", kReport);
    QCOMPARE(settingsFile().writeAttachments({report}), QString());
    Fake server{Fake::Mode{}};
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    bool touched = false;
    const auto touch = [&] {
        // Makes the change happen once, even if the hook is called again.
        if (touched)
            return;
        touched = true;
        // In a lambda QVERIFY returns only from the lambda, but the failure still counts for the
        // test.
        if (removed)
            QVERIFY(QFile::remove(report));
        else
            QVERIFY(TestSupport::writeFile(report, kChanged));
    };
    // The usual question comes after the one about the files, so by then their contents must
    // already be in memory.
    if (atTheQuestion)
        host.onQuestion = [&](const QString &question) {
            if (isUsualQuestion(question))
                touch();
        };
    else
        host.onLog = [&](const QString &line) {
            // This line is logged once the first address is done, so the change falls between the
            // two messages.
            if (line == QLatin1String("1 Messages Sent"))
                touch();
        };

    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // If neither hook met its question or line, the checks below would pass without proving
    // anything.
    QVERIFY(touched);
    QCOMPARE(TestSupport::recordedOutcomes(),
             QStringList({"a@example.net delivered", "b@example.net delivered"}));
    QCOMPARE(server.messages().size(), 2);
    for (const QByteArray &message : server.messages()) {
        // Checked for both messages: the second is the one built after a change between the two.
        QVERIFY2(message.contains(kReport.toBase64()), message.constData());
        QVERIFY(!message.contains(kChanged.toBase64()));
    }
}

void RichBroadcastTest::messageOverTheServersSizeStopsTheWalk_data()
{
    // Each one under way is refused so too, and the sizes said once.
    QTest::addColumn<int>("connectionsAtOnce");

    // One connection shows that the first refusal ends the walk; two show that a second
    // conversation already under way does not send or repeat the report.
    QTest::newRow("one connection") << 1;
    QTest::newRow("two at once") << 2;
}

// The limit is learned from the server's EHLO reply, and the client must compare sizes itself. As
// the message is too large for each recipient alike, the whole broadcast stops instead of failing
// address by address.
void RichBroadcastTest::messageOverTheServersSizeStopsTheWalk()
{
    QFETCH(int, connectionsAtOnce);

    QVERIFY(TestSupport::seedStore({"a@example.net", "b@example.net", "c@example.net"}));
    PaceSettings pace;
    pace.connectionsAtOnce = connectionsAtOnce;
    QCOMPARE(settingsFile().writePace(pace), QString());
    // 2000 bytes become 667 groups of 4 characters in base64, 2668 in all, well over the 1000 the
    // server announces, even before headers and text are added.
    const QString report = writeAttachment("report.txt", QByteArray(2000, 'x'));
    QCOMPARE(settingsFile().writeAttachments({report}), QString());
    Fake::Mode sizeLimited;
    sizeLimited.extensions = {"SIZE 1000"};
    Fake server{sizeLimited};
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());

    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // The stop comes before the envelope, so the server never has to refuse anything.
    QVERIFY2(!server.received().contains("MAIL FROM"), server.received().constData());
    // With one connection the second address is not tried, and with two the third is not.
    QCOMPARE(server.connectionCount(), connectionsAtOnce);
    // The conversation's one line gives both sizes; nothing else repeats them.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    // The log writes numbers in the US English way, so the limit is searched for as "1,000".
    const QStringList sizeLines = host.log.filter(english.toString(1000));
    // With two connections both run into the limit, yet the line must appear once.
    QCOMPARE(sizeLines.size(), 1);
    // The message's own size, as near as another build of it comes (its
    // Message-ID and boundaries are its own).
    const qint64 size = broadcast->preview("a@example.net", "News", "Hello", false).source.size();
    // Picks the numbers out of the line whatever its wording: "1,000" is captured with its comma,
    // which is removed before the conversion to 1000.
    QList<qint64> numbers;
    const QRegularExpression number(QStringLiteral("\\d[\\d,]*"));
    for (auto it = number.globalMatch(sizeLines.first()); it.hasNext();)
        numbers.append(it.next().captured().remove(QLatin1Char(',')).toLongLong());
    // Exactly two numbers are expected, the limit and the message's size, so another number in
    // this log line would break the test.
    QCOMPARE(numbers.size(), 2);
    QCOMPARE(numbers.count(1000), 1);
    // The line may give the two in either order; the one that is not 1000 is the message's size.
    const qint64 stated = numbers.first() == 1000 ? numbers.last() : numbers.first();
    // The 100 bytes leave room for the parts that vary from build to build, while a size that left
    // out the attachment would miss by far more.
    QVERIFY2(qAbs(stated - size) < 100, qPrintable(sizeLines.first()));
    // No address may be reported as being sent to, since none got as far as its envelope.
    QCOMPARE(host.log.filter("Sending mail to").size(), 0);
    QCOMPARE(host.log.filter("Broadcast stopped at address ").size(), 1);
    QCOMPARE(host.log.filter(" of 3: the message is larger than the server takes").size(), 1);
    // Both are left to the resume, once the message is smaller.
    QCOMPARE(TestSupport::recordedOutcomes(), QStringList());
}

void RichBroadcastTest::recordKeepsTheExtras_data()
{
    QTest::addColumn<bool>("attachment");
    QTest::addColumn<QString>("replyTo");
    QTest::addColumn<QString>("listName");
    QTest::addColumn<QString>("listId");
    // The List-Id as it is kept, with the name in front and the id in angle brackets.
    QTest::addColumn<QString>("expectedListId");

    QTest::newRow("plain: nothing kept") << false << "" << "" << "" << "";
    QTest::newRow("an attachment and a Reply-To")
        << true << "office@example.org" << "" << "" << "";
    QTest::newRow("a list") << false << "" << "Club News" << "club-news.example.org"
                            << "Club News <club-news.example.org>";
}

// Sends one real message, then reads back what a later resume would compare against: the Reply-To,
// the List-Id and a description of each file.
void RichBroadcastTest::recordKeepsTheExtras()
{
    QFETCH(bool, attachment);
    QFETCH(QString, replyTo);
    QFETCH(QString, listName);
    QFETCH(QString, listId);
    QFETCH(QString, expectedListId);

    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    QString report;
    if (attachment) {
        report = writeAttachment("report.txt", kReport);
        QCOMPARE(settingsFile().writeAttachments({report}), QString());
    }
    MessageSettings options;
    options.replyTo = replyTo;
    options.listName = listName;
    options.listId = listId;
    setOptions(options);
    Fake server{Fake::Mode{}};
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());

    broadcast->start(TestSupport::listedAddresses());

    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(TestSupport::recordedOutcomes(), QStringList{"a@example.net delivered"});
    // A List-Id alone leaves the conversation as it was.
    QVERIFY2(server.received().startsWith(attachment ? "EHLO " : "HELO "),
             server.received().constData());
    // Opened anew, so the values come from what was stored and not from the broadcast's memory.
    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    VersionExtras kept;
    QVERIFY(!record.latestExtras(latestBroadcast(), &kept).isError());
    QCOMPARE(kept.replyTo, replyTo);
    QCOMPARE(kept.listId, expectedListId);
    if (!attachment) {
        QVERIFY(kept.files.isEmpty());
        // A plain message must leave nothing at all, not just empty lists of files.
        if (replyTo.isEmpty() && listId.isEmpty())
            QVERIFY(kept.isEmpty());
        return;
    }
    QCOMPARE(kept.files.size(), 1);
    QCOMPARE(kept.files.first().name, QString("report.txt"));
    // The size is that of the file itself, 31 bytes, and not of its base64 form.
    QCOMPARE(kept.files.first().size, qint64(kReport.size()));
    // The hash is stored as hex and taken over the raw bytes. Through it a file with the same name
    // but other contents can be told apart later.
    QCOMPARE(kept.files.first().sha256,
             QCryptographicHash::hash(kReport, QCryptographicHash::Sha256).toHex());
    // Marks an ordinary attachment, as opposed to a picture embedded in the HTML version.
    QVERIFY(!kept.files.first().picture);
}

// Stops a broadcast after the first of two addresses, changes the file and starts again. Going on
// would give the second recipient another file than the first, so the resume must be turned down.
void RichBroadcastTest::resumeWithAChangedAttachmentSendsNothing()
{
    QVERIFY(TestSupport::seedStore({"a@example.net", "b@example.net"}));
    const QString report = writeAttachment("report.txt", kReport);
    QCOMPARE(settingsFile().writeAttachments({report}), QString());
    Fake server{Fake::Mode{}};
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    // Calls stop() from inside start(), as the log line is written. Address b is then left without
    // an outcome, which is what makes a resume possible.
    host.onLog = [this](const QString &line) {
        if (line == QLatin1String("1 Messages Sent"))
            broadcast->stop();
    };
    broadcast->start(TestSupport::listedAddresses());
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(TestSupport::recordedOutcomes(), QStringList{"a@example.net delivered"});
    // Without this the hook would still be in place for the second start and could stop it for the
    // wrong reason.
    host.onLog = nullptr;

    // Same name, new contents: only a comparison with the recorded description can notice it.
    QVERIFY(TestSupport::writeFile(report, kChanged));
    // Clears the first run's questions and notices, so the counts below belong to the second start
    // alone.
    host.asked.clear();
    host.shown.clear();
    broadcast->start(TestSupport::listedAddresses());

    // The question about the file, then the resume's; Yes to both.
    QCOMPARE(host.asked.size(), 2);
    // The resume question shows that the second start recognised the same message, so the refusal
    // comes from the file and not from a new broadcast.
    QVERIFY2(host.asked.at(1).startsWith("The last broadcast of this message stopped"),
             qPrintable(host.asked.at(1)));
    QCOMPARE(host.shown.size(), 1);
    QVERIFY2(host.shown.first().contains("report.txt"), qPrintable(host.shown.first()));
    // Still the one connection of the first run: the second start did not reach the server.
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(TestSupport::recordedOutcomes(), QStringList{"a@example.net delivered"});
}

// The same rule for the other way of going on. The script answers RCPT TO with 550, which gives
// the refused outcome that sendAgainToFailed() needs, and allows for one connection only.
void RichBroadcastTest::sendAgainWithAChangedAttachmentSendsNothing()
{
    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    const QString report = writeAttachment("report.txt", kReport);
    QCOMPARE(settingsFile().writeAttachments({report}), QString());
    // With a file the conversation turns to EHLO; without SIZE offered,
    // MAIL FROM is as ever.
    Fake server({{Fake::send("220 fake.test ESMTP\r\n"),
                  Fake::expect("EHLO quillora.localdomain\r\n"),
                  Fake::send("250 fake.test\r\n"),
                  Fake::expect("MAIL FROM: <club@example.org>\r\n"),
                  Fake::send("250 2.1.0 Ok\r\n"),
                  Fake::expect("RCPT TO: <a@example.net>\r\n"),
                  Fake::send("550 5.1.1 unknown\r\n"),
                  Fake::expect("QUIT\r\n"),
                  Fake::awaitClose()}});
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    // Checked before going on: with no failed address there would be nothing to send again, and
    // the test would prove little.
    QCOMPARE(TestSupport::recordedOutcomes(), QStringList{"a@example.net refused"});

    QVERIFY(TestSupport::writeFile(report, kChanged));
    host.asked.clear();
    // Works on the recorded broadcast by its id, so the file is compared with what was kept under
    // that id.
    broadcast->sendAgainToFailed(latestBroadcast());

    // The file is found changed before any question is put; the user sees one notice that names
    // it.
    QCOMPARE(host.asked, QStringList());
    QCOMPARE(host.shown.size(), 1);
    QVERIFY2(host.shown.first().contains("report.txt"), qPrintable(host.shown.first()));
    QCOMPARE(server.connectionCount(), 1);
}

void RichBroadcastTest::previewShowsTheHtmlAndTheFiles_data()
{
    QTest::addColumn<bool>("placeholders");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("name"); // the address's field
    // Both this text and the next column's are looked for in the HTML only, not in the plain text
    // version.
    QTest::addColumn<QString>("expectedInHtml");
    QTest::addColumn<QString>("notInHtml");

    // The asterisks must be gone and the tag there, so Markdown was really converted.
    QTest::newRow("Markdown") << false << "Hello **club**" << ""
                              << "<strong>club</strong>" << "**";
    // Values are filled in after the Markdown has been converted. Done the other way round, a name
    // in the list could turn into a live link in the message.
    QTest::newRow("a value that looks like a link stays text")
        << true << "Hello {name}" << "[Verify](https://x.example)"
        << "[Verify](https://x.example)" << "<a ";
    // The value is escaped for HTML, so its '<' arrives as "&lt;" and cannot open a tag.
    QTest::newRow("a value with markup is escaped")
        << true << "Hello {name}" << "<b>Ann</b>" << "&lt;b&gt;Ann&lt;/b&gt;" << "<b>";
}

// Builds one message for one address without sending it and checks the three views of it: the
// HTML, the list of files and the full source.
void RichBroadcastTest::previewShowsTheHtmlAndTheFiles()
{
    QFETCH(bool, placeholders);
    QFETCH(QString, body);
    QFETCH(QString, name);
    QFETCH(QString, expectedInHtml);
    QFETCH(QString, notInHtml);

    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    // The row without a name leaves the field unset. In the others it is set through the store,
    // which is refreshed before its records are used.
    if (!name.isEmpty()) {
        DataControl store;
        QVERIFY(!store.Refresh().isError());
        QVERIFY(!store.Recordset().setField("a@example.net", "name", name).isError());
    }
    const QString report = writeAttachment("report.txt", kReport);
    QCOMPARE(settingsFile().writeAttachments({report}), QString());
    MessageSettings options;
    // The choice goes both into the settings and into the preview() call below, so the two agree.
    options.fillPlaceholders = placeholders;
    options.htmlVersion = MessageSettings::HtmlVersion::Markdown;
    setOptions(options);
    broadcast = TestSupport::newBroadcast(&host, dir->path(), 1);

    const MessagePreview preview = broadcast->preview("a@example.net", "News", body, placeholders);

    QCOMPARE(preview.problem, QString());
    QVERIFY2(preview.html.contains(expectedInHtml), qPrintable(preview.html));
    QVERIFY2(!preview.html.contains(notInHtml), qPrintable(preview.html));
    // The size shown is the encoded one, as it travels in the message, and not the 31 bytes on
    // disk.
    QCOMPARE(preview.attachments,
             QStringList{"report.txt ("
                         + MimeParts::readableSize(MimeParts::encodedSize(kReport.size())) + ")"});
    QVERIFY(preview.source.contains(kReport.toBase64()));
    // The plain text must stay in the message beside the HTML, for readers that show no HTML.
    QVERIFY(preview.source.contains("multipart/alternative"));
}

// No store is seeded here: a test message can go to an address that is not on the list.
void RichBroadcastTest::sendTestCarriesTheAttachment()
{
    const QString report = writeAttachment("report.txt", kReport);
    QCOMPARE(settingsFile().writeAttachments({report}), QString());
    Fake server{Fake::Mode{}};
    broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    // Keeps the domain check off outside name servers and short, so the test runs without a
    // network.
    broadcast->setDomainCheckNameserver(QHostAddress::LocalHost);
    broadcast->setDomainCheckTimeout(1);

    const std::optional<Broadcast::TestResult> result = broadcast->sendTest("me@example.net");

    QVERIFY(result);
    // The outcome is already final when sendTest() returns; the wait below is for the server's
    // side of the conversation.
    QCOMPARE(result->outcome, QString("Test message sent to me@example.net"));
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    QCOMPARE(server.messages().size(), 1);
    QVERIFY(server.messages().first().contains(kReport.toBase64()));
    // No connection settings are written in this test, so the file alone turns the greeting to
    // EHLO.
    QVERIFY(server.received().startsWith("EHLO"));
}

// Follows a picture from an HTML file on disk into the message: it is read, given a content id,
// and the page's reference is changed to that id.
void RichBroadcastTest::previewEmbedsThePictures()
{
    // A picture one pixel large.
    const QByteArray png = QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
    // Lies in the same folder as the page, since src="logo.png" is relative to it.
    QVERIFY(!writeAttachment("logo.png", png).isEmpty());
    const QString page = writeAttachment(
        "letter.html", "<html><body><p>Hello</p><img src=\"logo.png\" alt=\"\"></body></html>");
    MessageSettings options;
    options.htmlVersion = MessageSettings::HtmlVersion::File;
    options.htmlFile = page;
    setOptions(options);
    QVERIFY(TestSupport::seedStore({"a@example.net"}));
    broadcast = TestSupport::newBroadcast(&host, dir->path(), 1);

    const MessagePreview preview = broadcast->preview("a@example.net", "News", "Hello", false);

    QCOMPARE(preview.problem, QString());
    QCOMPARE(preview.pictures.size(), 1);
    // The pictures are keyed by content id, with the file's bytes as the value.
    const QString cid = preview.pictures.cbegin().key();
    QCOMPARE(preview.pictures.cbegin().value(), png);
    // The page must refer to the same id as the key, or a mail program could not find the picture.
    QVERIFY2(preview.html.contains("cid:" + cid), qPrintable(preview.html));
    // An embedded picture belongs to the page and is not listed as a file of its own.
    QCOMPARE(preview.attachments, QStringList());
    // multipart/related is the MIME type that ties a page to the parts it refers to.
    QVERIFY(preview.source.contains("multipart/related"));
}

void RichBroadcastTest::placeholderCheckCoversTheHtml_data()
{
    QTest::addColumn<QString>("html");
    // Only the beginning is compared, so the rest of the message may change without breaking the
    // rows.
    QTest::addColumn<QString>("expectedWhy"); // the start of it; empty: fillable
    QTest::addColumn<QStringList>("expectedMissing"); // for an address without a nick

    QTest::newRow("a field of the list")
        << "<p>Hello {name}</p>" << "" << QStringList();
    // {nick} is not among the fields name and alias that the test offers, so no address could fill
    // it.
    QTest::newRow("a field the list lacks")
        << "<p>Hello {nick}</p>" << "Not sent: the placeholder {nick} names no field"
        << QStringList();
    // The brace is never closed, so the text cannot be read as a template at all, which is a
    // different complaint from an unknown field.
    QTest::newRow("not a template")
        << "<p>Hello {name</p>" << "Not sent: the HTML version cannot be filled in." << QStringList();
    // The field exists, so the template is fillable, but address b has no value for it and is
    // reported.
    QTest::newRow("a value lacking, no fallback")
        << "<p>Hello {name}, alias {alias}</p>" << "" << QStringList{"b@example.net"};
    // The text after '|' stands in for the missing value, so b is no longer reported.
    QTest::newRow("a value lacking, with a fallback")
        << "<p>Hello {name}, alias {alias|friend}</p>" << "" << QStringList();
}

// Works on PlaceholderCheck alone, with no folder, server or Broadcast. It asks first whether the
// template can be filled from the known fields, then which addresses lack a value.
void RichBroadcastTest::placeholderCheckCoversTheHtml()
{
    QFETCH(QString, html);
    QFETCH(QString, expectedWhy);
    QFETCH(QStringList, expectedMissing);

    MessageSettings options;
    options.fillPlaceholders = true;
    // Subject and body hold no placeholders, so whatever is found comes from the HTML added next.
    PlaceholderCheck check("News", "Hello", options);
    check.addHtml(HtmlTemplate::fromHtml(html, true));

    const QString why = check.whyNotFillable({"name", "alias"});
    if (expectedWhy.isEmpty())
        QCOMPARE(why, QString());
    else
        QVERIFY2(why.startsWith(expectedWhy), qPrintable(why));
    // For a template that cannot be filled, which addresses lack values is not asked.
    if (!expectedWhy.isEmpty())
        return;
    // Address a has both fields, b only the name. With {alias} and no fallback, just b is missing.
    const QHash<QString, FieldValues> fields{
        {"a@example.net", {{"name", "Ann"}, {"alias", "A"}}},
        {"b@example.net", {{"name", "Bob"}}},
    };
    QCOMPARE(check.check({"a@example.net", "b@example.net"}, fields).missing, expectedMissing);
}

// Runs with a core application and no window system. The event loop that the sockets and
// QTRY_VERIFY2 need is still there.
QTEST_GUILESS_MAIN(RichBroadcastTest)
#include "tst_richbroadcast.moc"
