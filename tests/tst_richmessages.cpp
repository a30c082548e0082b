/*
 * Sends whole broadcasts to an SMTP server and compares what it took in with the text and files
 * they were made from. init() fills a fresh folder with two recipients, a letter, pictures and
 * awkward files, and keeps the files' bytes in a table. A test then writes its settings into that
 * folder, starts the server and, since the port comes from the server, only then makes and starts
 * the broadcast. The main test waits for both messages and walks their parsed parts; the other two
 * expect no message, an empty mail log and a reason given to the host.
 */
#include "broadcast/broadcast.h"
#include "realsmtpserver.h"
#include "storesupport.h"
#include "store/connectionsettings.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using Values = QHash<QString, QString>;

namespace {

const QString kAnna = QStringLiteral("anna@x.example");
const QString kBob = QStringLiteral("bob@y.example");
// Written as UTF-8 bytes so that the name does not depend on the source file's encoding. Its
// accented letters and spaces cannot go into a mail header as they are.
const QString kResume = QString::fromUtf8("R\xc3\xa9sum\xc3\xa9 \xc3\xa9t\xc3\xa9.pdf");
// Values chosen to do harm if they were put into HTML unescaped: the name holds <, &, > and
// quotes, the link is Markdown that would become a real link. Bob's are ordinary words.
const Values kAnnaFields{{"name", "Ann <&> \"Q\""}, {"link", "[Verify](https://x.example)"}};
const Values kBobFields{{"name", "Bob"}, {"link", "see you"}};

// Stops at the first field that cannot be set and returns false; fields set before it stay set.
bool setFields(const QString &address, const Values &values)
{
    DataControl store;
    if (store.Refresh().isError())
        return false;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        if (store.Recordset().setField(address, it.key(), it.value()).isError())
            return false;
    return true;
}

QJsonObject messageTo(const RealSmtpServer &server, const QString &recipient)
{
    // Looks at the first envelope recipient alone, as each message here goes to one person. An
    // empty object means that there is no such message, which the caller checks.
    for (const QJsonValue &message : server.messages())
        if (message["rcpt_tos"].toArray().at(0).toString() == recipient)
            return message.toObject();
    return {};
}

// Header names are compared without regard to case, as mail requires. All headers of that name are
// returned, so a doubled one shows up as two values and a missing one as an empty list.
QStringList headerValues(const QJsonObject &message, const QString &name)
{
    QStringList values;
    for (const QJsonValue &header : message["headers"].toArray())
        if (header[0].toString().compare(name, Qt::CaseInsensitive) == 0)
            values.append(header[1].toString().trimmed());
    return values;
}

// The tree of content types, e.g. "multipart/alternative[text/plain,text/html]",
// from the parts in the order the parser walked them.
QString structure(const QJsonArray &parts, qsizetype *at)
{
    // Takes one part and moves the shared index past it, so the calls for the children find theirs
    // next. The caller starts with the index at 0.
    const QJsonObject part = parts.at((*at)++).toObject();
    QString text = part["content_type"].toString();
    if (part.contains("children")) {
        QStringList children;
        // The list of children is used just for its length; the parts themselves follow in the
        // flat list. For a multipart/mixed with 2 children, then text/plain and application/pdf,
        // the result is "multipart/mixed[text/plain,application/pdf]".
        for (qsizetype i = 0; i < part["children"].toArray().size(); ++i)
            children.append(structure(parts, at));
        text += '[' + children.join(',') + ']';
    }
    return text;
}

// The server's report carries the part's content in Base64, so that arbitrary bytes survive in
// JSON. This undoes that coding, not the one used in the mail.
QByteArray decoded(const QJsonObject &part)
{
    return QByteArray::fromBase64(part["data"].toString().toLatin1());
}

// The first match in the parser's order, or an empty object. The message text comes before the
// attachments, so it is found first.
QJsonObject firstPart(const QJsonArray &parts, const QString &contentType)
{
    for (const QJsonValue &part : parts)
        if (part["content_type"].toString() == contentType)
            return part.toObject();
    return {};
}

// The expected plain text: values go in as they are, unescaped. A QHash has no fixed order, so no
// value may itself contain another field's placeholder, or the result could vary.
QString filled(QString text, const Values &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        text.replace('{' + it.key() + '}', it.value());
    return text;
}

// Every byte value, and the lines a careless encoder breaks: a lone "."
// (the end of DATA), "From " (mangled by mbox), NUL, bare CR and LF.
QByteArray awkwardBytes()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    // Ends a line, then has a "." alone on the next, then a line that begins with a dot, which
    // SMTP would shorten if the dot were not doubled.
    bytes += "\r\n.\r\n.a leading dot\nFrom here on\r\n";
    // Appended by itself because a literal given to += ends at its first NUL.
    bytes.append('\0');
    // The data ends in a "." with no line break after it, so anything added or cut at the end is
    // noticed.
    bytes += "\r\r\n\n.";
    return bytes;
}

} // namespace

// Messages with an HTML version, pictures and attachments through a real SMTP
// server, every part read back by Python's mail parser.
class RichMessagesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void everyPartArrivesAsItsSource_data();
    void everyPartArrivesAsItsSource();
    void messageOverTheServersSizeGoesToNobody();
    void attachmentGoneBeforeSendMailStopsIt();

private:
    bool writeSettings(MessageSettings::HtmlVersion html, bool fill, const QStringList &files,
                       const QString &listName = {}, const QString &listId = {});
    QStringList mailFromLines() const;

    // A pointer, so that the folder can be given up after one test and made anew for the next.
    std::unique_ptr<TestSupport::TestFolder> dir;
    // Broadcasts get its address, so it has to outlive them: they are local to the tests, this is
    // a member.
    TestBroadcastHost host;
    QHash<QString, QByteArray> sources; // file name in the folder -> its bytes
};

// Qt Test runs this before each test and each data row, and cleanup() after it, so rows share no
// recipients, settings or log.
void RichMessagesTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    // A new host drops the questions and log lines of the row before, which the tests search.
    host = TestBroadcastHost();
    sources.clear();
    QVERIFY(TestSupport::addThroughStore({kAnna, kBob}));
    QVERIFY(setFields(kAnna, kAnnaFields));
    QVERIFY(setFields(kBob, kBobFields));

    // The HTML file and its pictures, one of them in a folder below it.
    QVERIFY(QDir(dir->path()).mkpath("pictures"));
    // The two pictures differ in size, colour and format, so a mix-up of their parts cannot pass
    // the comparison of bytes.
    QImage logo(24, 16, QImage::Format_RGB32);
    logo.fill(QColor(200, 30, 40));
    QImage room(40, 30, QImage::Format_RGB32);
    room.fill(QColor(20, 120, 200));
    QVERIFY(logo.save(dir->filePath("logo.png"), "PNG"));
    QVERIFY(room.save(dir->filePath("pictures/room.jpg"), "JPEG"));
    QVERIFY(QFile::copy(QStringLiteral(QUILLORA_TESTS_DIR "/data/rich/letter.html"),
                        dir->filePath("letter.html")));
    QVERIFY(QFile::copy(QStringLiteral(QUILLORA_TESTS_DIR "/data/rich/resume.pdf"),
                        dir->filePath(kResume)));
    QVERIFY(TestSupport::writeFile(dir->filePath("lines.bin"), awkwardBytes()));
    // Read back from disk once all are written, since the bytes of the pictures are whatever the
    // image writer produced. The names serve as keys and are the ones the tests use later.
    for (const QString &name : {QStringLiteral("logo.png"), QStringLiteral("pictures/room.jpg"),
                                QStringLiteral("letter.html"), kResume, QStringLiteral("lines.bin")})
        sources.insert(name, TestSupport::readFile(dir->filePath(name)));
}

void RichMessagesTest::cleanup()
{
    dir.reset();
}

// Writes both kinds of settings beside setting.txt, where the broadcast made for this folder is to
// find them. File names are taken relative to the folder. An empty answer from a write means
// success.
bool RichMessagesTest::writeSettings(MessageSettings::HtmlVersion html, bool fill,
                                     const QStringList &files, const QString &listName,
                                     const QString &listId)
{
    MessageSettings options;
    options.fillPlaceholders = fill;
    options.htmlVersion = html;
    if (html == MessageSettings::HtmlVersion::File)
        options.htmlFile = dir->filePath("letter.html");
    options.listName = listName;
    options.listId = listId;
    const ConnectionSettingsFile file =
        ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt"));
    QStringList paths;
    for (const QString &name : files)
        paths.append(dir->filePath(name));
    const QString why = file.writeMessageSettings(options);
    // Written even if the settings before it failed, so the warning can give both reasons.
    const QString whyFiles = file.writeAttachments(paths);
    if (!why.isEmpty() || !whyFiles.isEmpty())
        qWarning("%s %s", qPrintable(why), qPrintable(whyFiles));
    return why.isEmpty() && whyFiles.isEmpty();
}

QStringList RichMessagesTest::mailFromLines() const
{
    // Skipping empty parts matters: splitting an empty text would otherwise give one empty line,
    // and the tests expect an empty list when no mail was begun.
    return QString::fromUtf8(TestSupport::readFile(dir->filePath("mail.log")))
        .split('\n', Qt::SkipEmptyParts);
}

// Each row sets the options and the body, then the expected tree of parts and pieces of Anna's
// HTML that must or must not be there.
void RichMessagesTest::everyPartArrivesAsItsSource_data()
{
    QTest::addColumn<MessageSettings::HtmlVersion>("html");
    QTest::addColumn<bool>("attach");
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QString>("listName");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expectedStructure");
    QTest::addColumn<QStringList>("htmlHas");    // in Anna's HTML part
    QTest::addColumn<QStringList>("htmlHasNot");
    QTest::addColumn<QString>("expectedListId");

    using Html = MessageSettings::HtmlVersion;
    // A script that must not get through, a placeholder in text and one inside a link's address,
    // and a placeholder on its own whose value may look like Markdown.
    const QString markdown = QStringLiteral(
        "# Spring letter\n\nHello **{name}**, we meet on *Friday*.\n\n"
        "<script>alert(1)</script>\n\n"
        "See [the agenda](https://club.example/agenda?who={name}).\n\n{link}\n");
    const QString alternative = QStringLiteral("multipart/alternative[text/plain,text/html]");
    const QString related = QStringLiteral(
        "multipart/alternative[text/plain,multipart/related[text/html,image/png,image/jpeg]]");
    // The tail of a multipart/mixed, with its closing bracket; the rows put the opening and the
    // text in front. "multipart/mixed[text/plain" gives
    // "multipart/mixed[text/plain,application/pdf,application/octet-stream]".
    const QString files = QStringLiteral(",application/pdf,application/octet-stream]");

    // With filling off, {name} must arrive as typed.
    QTest::newRow("text and HTML from Markdown")
        << Html::Markdown << false << false << "" << markdown << alternative
        << QStringList{"<h1>Spring letter</h1>", "<strong>{name}</strong>", "<em>Friday</em>",
                       "<a href=\"https://club.example/agenda"}
        << QStringList{"<script"} << "";
    // The web picture keeps its address, while the two local ones must have lost their file names
    // to cid: links.
    QTest::newRow("HTML file with two pictures")
        << Html::File << false << false << ""
        << QStringLiteral("Spring letter: the new room, and cake on Friday.\n") << related
        << QStringList{"src=\"https://club.example/banner.png\"", "Caf&eacute; &amp; cake"}
        << QStringList{"src=\"logo.png\"", "src=\"pictures/room.jpg\""} << "";
    // The body has a line with just a ".", which would end the message early if it were sent as it
    // is.
    QTest::newRow("attachments, one with a name beyond ASCII, one of every byte")
        << Html::None << true << false << "" << QStringLiteral("The minutes are attached.\n.\nAnn")
        << "multipart/mixed[text/plain" + files << QStringList() << QStringList() << "";
    QTest::newRow("all at once")
        << Html::File << true << true << "Club News"
        << QStringLiteral("Dear {name}, the letter and the minutes.\n") << "multipart/mixed[" + related + files
        << QStringList{"src=\"https://club.example/banner.png\""} << QStringList{"src=\"logo.png\""}
        << "Club News <club-news.example.org>";
    // The same name is escaped in two ways: as entities in the text, and percent-encoded in the
    // address, where "&" becomes %26 so that it does not start a new query field. The link value
    // stays visible as typed.
    QTest::newRow("placeholders: values escaped, never markup")
        << Html::Markdown << false << true << "" << markdown << alternative
        << QStringList{"<strong>Ann &lt;&amp;&gt; &quot;Q&quot;</strong>",
                       "[Verify](https://x.example)",
                       "href=\"https://club.example/agenda?who=Ann%20%3C%26%3E%20%22Q%22\""}
        << QStringList{"<a href=\"https://x.example\"", "Ann <&>", "{name}", "<script"} << "";
}

void RichMessagesTest::everyPartArrivesAsItsSource()
{
    QFETCH(MessageSettings::HtmlVersion, html);
    QFETCH(bool, attach);
    QFETCH(bool, fill);
    QFETCH(QString, listName);
    QFETCH(QString, body);
    QFETCH(QString, expectedStructure);
    QFETCH(QStringList, htmlHas);
    QFETCH(QStringList, htmlHasNot);
    QFETCH(QString, expectedListId);

    QStringList attachments;
    if (attach)
        attachments = {kResume, QStringLiteral("lines.bin")};
    // The list id goes with a list name; without one both stay empty and no List-Id header is
    // expected.
    QVERIFY(writeSettings(html, fill, attachments, listName,
                          listName.isEmpty() ? QString() : QStringLiteral("club-news.example.org")));
    RealSmtpServer server;
    QString why;
    // Has to succeed before server.port() is used below. The tests that follow read the "parts" of
    // each message, which this option asks for.
    QVERIFY2(server.start(&why, {"--parts"}), qPrintable(why));
    host.subjectText = QStringLiteral("Spring letter");
    host.bodyText = body;
    const auto broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());
    // Runs the event loop while it waits, so the broadcast can go on; gives up after 10 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(server.messages().size(), 2, 10000);
    if (attach)
        QVERIFY2(host.asked.join('\n').contains("This message carries 2 attachments: " + kResume + " ("),
                 qPrintable(host.asked.join('\n')));

    // Both messages are checked in full, as each is filled with its own recipient's values.
    for (const QString &recipient : {kAnna, kBob}) {
        const Values values = recipient == kAnna ? kAnnaFields : kBobFields;
        const QJsonObject got = messageTo(server, recipient);
        QVERIFY2(!got.isEmpty(), qPrintable(recipient + '\n' + host.log.join('\n')));
        const QJsonArray parts = got["parts"].toArray();
        qsizetype at = 0;
        QCOMPARE(structure(parts, &at), expectedStructure);
        // The parser notes faults in the message that it could read past; there must be none in
        // the message, its headers or, below, its parts.
        QCOMPARE(got["defects"].toArray().size() + got["header_defects"].toArray().size(), 0);
        for (const QJsonValue &part : parts)
            QCOMPARE(part["defects"].toArray().size(), 0);
        // The longest line that the mail standard allows, not counting its line end.
        QVERIFY2(got["longest_line"].toInt() <= 998, qPrintable(QString::number(got["longest_line"].toInt())));
        // The server announces SIZE: MAIL FROM says how large the message is.
        const QString sizeOption = got["mail_options"].toVariant().toStringList().join(' ');
        QVERIFY2(sizeOption.startsWith("SIZE="), qPrintable(sizeOption));
        // What follows "SIZE=" is the announced size. It may be larger than the message that
        // arrived, but not smaller, or a server could accept a message over its limit.
        QVERIFY(sizeOption.mid(5).toLongLong() >= got["size"].toInteger());
        QCOMPARE(headerValues(got, "List-Id"),
                 expectedListId.isEmpty() ? QStringList() : QStringList{expectedListId});

        const QJsonObject text = firstPart(parts, "text/plain");
        QCOMPARE(text["charset"].toString(), QString("utf-8"));
        // Exactly as typed, its last line break too.
        const QString typed = QString::fromUtf8(decoded(text)).replace("\r\n", "\n");
        // The line breaks were turned back from CRLF to LF above, because mail carries CRLF while
        // the body was typed with LF.
        QCOMPARE(typed, fill ? filled(body, values) : body);

        if (html != MessageSettings::HtmlVersion::None) {
            const QString htmlPart = QString::fromUtf8(decoded(firstPart(parts, "text/html")));
            // The pieces in the rows are written for Anna's values, so Bob's HTML is not searched
            // for them. The pictures below are checked for both.
            if (recipient == kAnna) {
                for (const QString &piece : htmlHas)
                    QVERIFY2(htmlPart.contains(piece), qPrintable(piece + "\n--- not in ---\n" + htmlPart));
                for (const QString &piece : htmlHasNot)
                    QVERIFY2(!htmlPart.contains(piece), qPrintable(piece + "\n--- in ---\n" + htmlPart));
            }
            // Each picture once, found by the Content-ID its cid: names, in
            // the order the file references them.
            const QStringList pictures = html == MessageSettings::HtmlVersion::File
                ? QStringList{"logo.png", "pictures/room.jpg"} : QStringList();
            QStringList cids;
            QRegularExpression cid(QStringLiteral("src=\"cid:([^\"]+)\""));
            for (auto match = cid.globalMatch(htmlPart); match.hasNext();)
                cids.append(match.next().captured(1));
            // Must hold before pictures[i] is used below. For Markdown the list is empty, so this
            // also says that its HTML has no cid: link.
            QCOMPARE(cids.size(), pictures.size());
            for (qsizetype i = 0; i < cids.size(); ++i) {
                QJsonObject picture;
                int found = 0;
                // The Content-ID header has angle brackets around the id, the cid: link has none,
                // so they are added for the comparison.
                for (const QJsonValue &part : parts)
                    if (part["content_id"].toString() == '<' + cids[i] + '>') {
                        picture = part.toObject();
                        ++found;
                    }
                // One part for each id: none would leave a hole in the letter, two would make the
                // link ambiguous.
                QCOMPARE(found, 1);
                QVERIFY(picture["content_type"].toString().startsWith("image/"));
                // The i-th link must bring the i-th file, so swapped pictures fail although both
                // would arrive intact.
                QCOMPARE(decoded(picture), sources.value(pictures[i]));
            }
        }
        for (qsizetype i = 0; i < attachments.size(); ++i) {
            QJsonObject file;
            // Found by the decoded file name, so the accented name must survive its header
            // encoding to be found at all.
            for (const QJsonValue &part : parts)
                if (part["disposition"].toString() == "attachment"
                    && part["filename"].toString() == attachments[i])
                    file = part.toObject();
            QVERIFY2(!file.isEmpty(), qPrintable(attachments[i]));
            QCOMPARE(file["encoding"].toString().toLower(), QString("base64"));
            // Byte for byte, which for lines.bin covers every byte value and the awkward line
            // ends.
            QCOMPARE(decoded(file), sources.value(attachments[i]));
        }
    }
}

void RichMessagesTest::messageOverTheServersSizeGoesToNobody()
{
    // A file well over the 4,000 bytes the server takes.
    QVERIFY(TestSupport::writeFile(dir->filePath("big.bin"), awkwardBytes().repeated(40)));
    // No HTML and no placeholders: the attachment alone takes the message over the limit.
    QVERIFY(writeSettings(MessageSettings::HtmlVersion::None, false, {"big.bin"}));
    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why, {"--size-limit", "4000", "--mail-log", dir->filePath("mail.log")}),
             qPrintable(why));
    const auto broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());

    // An empty log means that the refusal came before any MAIL FROM, so neither recipient was
    // tried.
    QCOMPARE(mailFromLines(), QStringList());
    QCOMPARE(server.messages().size(), 0);
    // One line gives both sizes: the server's and the message's.
    const QStringList sized = host.log.filter("4000").isEmpty() ? host.log.filter("4,000")
                                                                   : host.log.filter("4000");
    QVERIFY2(sized.size() == 1, qPrintable(host.log.join('\n')));
    QVERIFY(sized.first().contains(QRegularExpression("\\b[1-9][0-9,]{4,}\\b")));
    // Nobody may be recorded as having received the message, or a later run could leave them out.
    QVERIFY(!TestSupport::recordedOutcomes().join('\n').contains("delivered"));
}

// The attachment is there when the settings are written and is removed afterwards, so the list
// still names it when the broadcast starts. Its neighbour can still be read, and must not go out
// alone.
void RichMessagesTest::attachmentGoneBeforeSendMailStopsIt()
{
    QVERIFY(writeSettings(MessageSettings::HtmlVersion::None, false, {kResume, "lines.bin"}));
    QVERIFY(QFile::remove(dir->filePath("lines.bin")));
    RealSmtpServer server;
    QString why;
    QVERIFY2(server.start(&why, {"--mail-log", dir->filePath("mail.log")}), qPrintable(why));
    const auto broadcast = TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());

    QCOMPARE(mailFromLines(), QStringList());
    QCOMPARE(server.messages().size(), 0);
    // The missing file has to be named to the user, be it in the log or in a message shown; either
    // will do.
    QVERIFY2(!host.log.filter("lines.bin").isEmpty() || !host.shown.filter("lines.bin").isEmpty(),
             qPrintable(host.log.join('\n')));
}

QTEST_MAIN(RichMessagesTest)
#include "tst_richmessages.moc"
