// What a broadcast's messages carry beyond the text, prepared once: the
// HTML version from the typed Markdown or an HTML file with its pictures,
// the attachments, the checks of a recorded version's files, and the
// question before sending.
#include "broadcast/richcontent.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <utility>

namespace {

// Enough of each format for its content to be recognised.
const QByteArray kPng = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29);
// The length is given because the bytes hold NULs: without it the array would end before the first
// one and keep 4 bytes of the 20.
const QByteArray kJpeg = QByteArray("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0", 20);
// No NUL in this one, so its length can come from the literal. The byte at index 9 is the "%" that
// opens the second line; prepareRecorded_data() changes it.
const QByteArray kPdf = QByteArray("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n");
const QByteArray kSvg = QByteArray("<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                   "width=\"1\" height=\"1\"></svg>\n");

// Lower-case hex digits, the form in which the recorded files keep their hash, so both can be
// compared as they are.
QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Makes the missing folders above the file first, so a test can name a path such as
// pics/small/photo.jpg outright. False if either step fails; the file is not tried when its folder
// could not be made.
bool put(const QString &path, const QByteArray &bytes)
{
    return QDir().mkpath(QFileInfo(path).absolutePath()) && TestSupport::writeFile(path, bytes);
}

// The rest of the settings keep their defaults, so the HTML file is what sets a result apart from
// that of plain MessageSettings().
MessageSettings htmlFileOptions(const QString &path)
{
    MessageSettings options;
    options.htmlVersion = MessageSettings::HtmlVersion::File;
    options.htmlFile = path;
    return options;
}

} // namespace

// Calls RichContent directly, with no server or broadcast. Each test builds its files in a
// QTemporaryDir of its own and leaves nothing for the next, so they can run alone or in another
// order.
class RichContentTest : public QObject
{
    Q_OBJECT

private slots:
    void markdown();
    // Qt Test calls the _data slot first and then the slot of the same name once per row, so the
    // names must match apart from that ending.
    void htmlFile_data();
    void htmlFile();
    void htmlFileItself_data();
    void htmlFileItself();
    void attachmentsReadOnce();
    void attachmentContentType_data();
    void attachmentContentType();
    void prepareRecorded_data();
    void prepareRecorded();
    void question_data();
    void question();
};

// One prepared content is asked for HTML three times, with the body, an edit and the body again,
// to show that the result follows the text handed in and not the text given to prepare().
void RichContentTest::markdown()
{
    MessageSettings options;
    options.htmlVersion = MessageSettings::HtmlVersion::Markdown;
    const QString body = QStringLiteral("Dear friends,\n\nthe *club* meets on Friday.");
    const RichContent content = RichContent::prepare(options, {}, body);
    QCOMPARE(content.problem(), QString());
    QVERIFY(content.hasHtml());
    QVERIFY(!content.isPlain());
    // With neither pictures nor attachments files() is null, so it has to be tested before it is
    // followed.
    QVERIFY(!content.files());
    QCOMPARE(content.extras().html, VersionExtras::Html::Markdown);
    // The typed Markdown is what gets recorded, not the HTML made from it.
    QCOMPARE(content.extras().htmlSource, body);
    QVERIFY(content.htmlFor(body, false).text().contains("<em>club</em>"));
    // An edit during the broadcast is rendered anew; raw HTML stays out.
    const QString edited = QStringLiteral("The **hall** is <b>closed</b>.");
    const QString html = content.htmlFor(edited, false).text();
    QVERIFY2(html.contains("<strong>hall</strong>") && !html.contains("<b>"), qPrintable(html));
    // Asking for the first text again must not bring back anything of the edit.
    QVERIFY(!content.htmlFor(body, false).text().contains("hall"));

    // A link with a javascript: address makes the whole HTML version unusable, with a reason,
    // where the raw <b> above was merely left out.
    QVERIFY(!RichContent::whyHtmlUnusable(options, "[Win](javascript:alert(1))").isEmpty());
    QCOMPARE(RichContent::whyHtmlUnusable(options, body), QString());
    // Default settings and no attachments: nothing goes beyond the text.
    QVERIFY(RichContent::prepare(MessageSettings(), {}, body).isPlain());
}

// Each row is the whole content of news.html; htmlFile() puts the files it names around it. FOLDER
// stands for that folder, whose path is known only when the test runs.
void RichContentTest::htmlFile_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("problem"); // empty: it goes
    QTest::addColumn<int>("pictures");    // parts embedded
    QTest::addColumn<int>("cids");        // "cid:" in the HTML sent

    // "logo.png" and "./logo.png" are the same file, so three img tags need two embedded parts: 2
    // pictures, but 3 "cid:" links.
    QTest::newRow("two pictures, one used twice")
        << "<p><img src=\"logo.png\"> <img src=\"photo.jpg\"> <img src=\"./logo.png\"></p>" << QString()
        << 2 << 3;
    // "pics/../logo.png" climbs, yet ends inside the folder. What counts is where the path leads,
    // not whether it contains "..".
    QTest::newRow("a picture in a subfolder")
        << "<img src=\"pics/small/photo.jpg\"><img src=\"pics/../logo.png\">" << QString() << 2 << 2;
    QTest::newRow("a web picture stays a link")
        << "<img src=\"https://club.example/logo.png\">" << QString() << 0 << 0;
    // outside.png does exist, one level above the HTML file, so the reason must be its place and
    // not that it is missing.
    QTest::newRow("outside the folder by ../")
        << "<img src=\"../outside.png\">"
        << "The picture \"../outside.png\" lies outside the HTML file's folder: put it in that "
           "folder or below it and name it by a path from there."
        << 0 << 0;
    // The path looks harmless here, but out.png is a symbolic link to ../outside.png. The check
    // has to follow links before it compares folders.
    QTest::newRow("a link in the folder that leads out")
        << "<img src=\"out.png\">"
        << "The picture \"out.png\" lies outside the HTML file's folder: put it in that folder or "
           "below it and name it by a path from there."
        << 0 << 0;
    // The content decides, not the extension.
    QTest::newRow("a text file named .png") << "<img src=\"notes.png\">"
                                            << "\"notes.png\" is not a picture." << 0 << 0;
    QTest::newRow("an SVG drawing")
        << "<img src=\"drawing.svg\">"
        << "\"drawing.svg\" is an SVG drawing, which many mail programs do not show: use a PNG or "
           "JPEG picture instead."
        << 0 << 0;
    QTest::newRow("a picture not there")
        << "<img src=\"gone.png\">"
        << "The picture \"gone.png\" is not there (FOLDER/gone.png): put it there or mend the HTML file."
        << 0 << 0;
    // Both pictures are reported in one go, in the order the HTML names them, so the user can mend
    // them together.
    QTest::newRow("every reason, one per line")
        << "<img src=\"notes.png\">\n<img src=\"../outside.png\">"
        << "\"notes.png\" is not a picture.\nThe picture \"../outside.png\" lies outside the HTML "
           "file's folder: put it in that folder or below it and name it by a path from there."
        << 0 << 0;
}

void RichContentTest::htmlFile()
{
    QFETCH(QString, html);
    QFETCH(QString, problem);
    QFETCH(int, pictures);
    QFETCH(int, cids);

    QTemporaryDir dir;
    // The HTML file sits in a subfolder so that outside.png can lie outside its folder and still
    // be in the temporary one, removed with it.
    const QString folder = dir.filePath("news");
    QVERIFY(put(folder + "/logo.png", kPng));
    QVERIFY(put(folder + "/photo.jpg", kJpeg));
    // Extra bytes make this differ from the other photo.jpg, which has the same name but another
    // folder.
    QVERIFY(put(folder + "/pics/small/photo.jpg", kJpeg + "other"));
    QVERIFY(put(folder + "/notes.png", "not a picture at all\n"));
    QVERIFY(put(folder + "/drawing.svg", kSvg));
    QVERIFY(put(dir.filePath("outside.png"), kPng));
    QVERIFY(QFile::link(dir.filePath("outside.png"), folder + "/out.png"));
    const QString path = folder + "/news.html";
    QVERIFY(put(path, html.toUtf8()));

    const QString body = QStringLiteral("The news, as plain text.");
    const RichContent content = RichContent::prepare(htmlFileOptions(path), {}, body);
    // A copy is filled in because replace() changes the string it is called on. In the rows
    // without FOLDER it changes nothing.
    QCOMPARE(content.problem(), QString(problem).replace("FOLDER", folder));
    // The check made without preparing anything must give the very same words as prepare().
    QCOMPARE(RichContent::whyHtmlUnusable(htmlFileOptions(path), body), content.problem());
    // Content with a problem is not sent, so the row ends here and its two counts are not
    // compared.
    if (!problem.isEmpty())
        return;
    // files() is null when nothing is embedded, as in the row with the web picture; that counts as
    // 0.
    QCOMPARE(content.files() ? int(content.files()->pictures.size()) : 0, pictures);
    const QString sent = content.htmlFor(body, false).text();
    QCOMPARE(int(sent.count("src=\"cid:")), cids);
    QCOMPARE(content.extras().html, VersionExtras::Html::File);
    QCOMPARE(content.extras().htmlSource, html); // as read, not as sent
    QCOMPARE(content.extras().htmlFile, path);
    QCOMPARE(content.extras().files.size(), pictures);
    // No attachments were given, so the recorded files are the pictures alone and the same index
    // is in range for both lists.
    for (int i = 0; i < pictures; ++i) {
        const MimeParts::EncodedFile &part = content.files()->pictures.at(i);
        // Each embedded part must be named by the HTML; together with the count above, no picture
        // travels without a use.
        QVERIFY2(sent.contains("cid:" + QString::fromLatin1(part.contentId)), qPrintable(sent));
        QVERIFY(part.contentId.endsWith("@quillora"));
        QVERIFY(part.contentType.startsWith("image/"));
        QVERIFY(content.extras().files.at(i).picture);
        // The hash is worked out again from the file at the recorded path, which has not been
        // touched since prepare() read it.
        QCOMPARE(content.extras().files.at(i).sha256,
                 sha256(TestSupport::readFile(content.extras().files.at(i).path)));
    }
}

// A null array means that no file is written at all. The problem is a part of the expected text,
// since the reasons for a script or an onclick are longer than what is given here.
void RichContentTest::htmlFileItself_data()
{
    QTest::addColumn<QByteArray>("file"); // null: none there
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("problem"); // a part of it; empty: it goes

    QTest::newRow("fine") << QByteArray("<p>Hello</p>") << "Hello" << QString();
    // A body of a space and a line break counts as no text.
    QTest::newRow("no typed text beside it")
        << QByteArray("<p>Hello</p>") << " \n"
        << "An HTML file goes with the typed message as its plain version: type the message first.";
    QTest::newRow("not there")
        << QByteArray() << "Hello"
        << "The HTML file \"news.html\" (FOLDER/news.html) cannot be read: there is no file by "
           "that name. Put it back or choose another under Tools > Message Options.";
    // The literal is split after \xdf because a hex escape takes in all hex digits that follow:
    // "\xdfe" would be read as one value too large for a byte.
    QTest::newRow("not UTF-8")
        << QByteArray("<p>Gr\xfc\xdf" "e</p>") << "Hello"
        << "The HTML file \"news.html\" (FOLDER/news.html) is not UTF-8 text: save it as UTF-8, "
           "then choose it again.";
    QTest::newRow("a script") << QByteArray("<p>Hi</p>\n<script>alert(1)</script>") << "Hello"
                              << "<script>";
    QTest::newRow("an onclick") << QByteArray("<p onclick=\"steal()\">Hi</p>") << "Hello" << "onclick";
}

void RichContentTest::htmlFileItself()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, body);
    QFETCH(QString, problem);

    QTemporaryDir dir;
    const QString path = dir.filePath("news.html");
    if (!file.isNull())
        QVERIFY(put(path, file));
    const RichContent content = RichContent::prepare(htmlFileOptions(path), {}, body);
    // An empty problem needs its own comparison: contains() with an empty string is true for
    // whatever text, so a wrong problem would pass.
    if (problem.isEmpty())
        QCOMPARE(content.problem(), QString());
    else
        QVERIFY2(content.problem().contains(QString(problem).replace("FOLDER", dir.path())),
                 qPrintable(content.problem()));
    QCOMPARE(RichContent::whyHtmlUnusable(htmlFileOptions(path), body), content.problem());
}

void RichContentTest::attachmentsReadOnce()
{
    QTemporaryDir dir;
    const QString report = dir.filePath("report.pdf");
    QVERIFY(put(report, kPdf));
    const QString missing = dir.filePath("missing.pdf");

    // One file that can be read does not hide one that cannot, and the problem names just the
    // missing one.
    const RichContent failed = RichContent::prepare(MessageSettings(), {report, missing}, "Hello");
    QCOMPARE(failed.problem(),
             "The attachment \"missing.pdf\" (" + missing
                 + ") cannot be read: there is no file by that name. Put it back or remove it "
                   "under Tools > Attachments.");
    // The temporary folder's own path serves as the attachment. It exists, so it needs a reason
    // other than "no file by that name".
    const RichContent folder = RichContent::prepare(MessageSettings(), {dir.path()}, "Hello");
    QVERIFY2(folder.problem().contains("it is a folder, not a file"), qPrintable(folder.problem()));

    const RichContent content = RichContent::prepare(MessageSettings(), {report}, "Hello");
    QCOMPARE(content.problem(), QString());
    QVERIFY(!content.isPlain());
    QVERIFY(!content.hasHtml());
    QCOMPARE(content.files()->attachments.size(), 1);
    const MimeParts::EncodedFile part = content.files()->attachments.first();
    QCOMPARE(part.name, QString("report.pdf"));
    QCOMPARE(part.contentType, QByteArray("application/pdf"));
    QCOMPARE(part.base64, MimeParts::base64Lines(kPdf));
    // The whole record is compared: not a picture, full path, name shown, size in bytes before
    // encoding, and hash.
    const VersionExtras::File recorded{false, report, "report.pdf", kPdf.size(), sha256(kPdf)};
    QCOMPARE(content.extras().files, QVector<VersionExtras::File>{recorded});
    // Changed after the start: what goes out is what was read then.
    QVERIFY(put(report, "changed"));
    QCOMPARE(content.files()->attachments.first().base64, MimeParts::base64Lines(kPdf));
}

// Rows pair a file name with bytes that support or contradict it. Recognisable bytes win over the
// name; the name helps where the bytes alone show no more than text, as with the CSV file.
void RichContentTest::attachmentContentType_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("contentType");

    QTest::newRow("by content, whatever the name") << "scan.txt" << kPng << QByteArray("image/png");
    QTest::newRow("a PDF without an extension") << "report" << kPdf << QByteArray("application/pdf");
    QTest::newRow("text by its name") << "members.csv" << QByteArray("name,email\nAnn,a@x.example\n")
                                      << QByteArray("text/csv");
    QTest::newRow("plain text") << "notes" << QByteArray("just words\n") << QByteArray("text/plain");
    // The length 6 keeps the final NUL.
    QTest::newRow("bytes nothing knows") << "blob.qqq" << QByteArray("\x01\x02\x03\xfe\xff\x00", 6)
                                         << QByteArray("application/octet-stream");
}

void RichContentTest::attachmentContentType()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, contentType);

    QTemporaryDir dir;
    QVERIFY(put(dir.filePath(name), bytes));
    const RichContent content = RichContent::prepare(MessageSettings(), {dir.filePath(name)}, "Hi");
    QCOMPARE(content.problem(), QString());
    QCOMPARE(content.files()->attachments.first().contentType, contentType);
}

// Each row gives the three files' bytes as they are when the broadcast is resumed;
// prepareRecorded() starts with kPdf, kJpeg and kPng.
void RichContentTest::prepareRecorded_data()
{
    QTest::addColumn<QByteArray>("report"); // null: removed
    QTest::addColumn<QByteArray>("photo");
    QTest::addColumn<QByteArray>("logo");   // the HTML file's picture
    QTest::addColumn<QStringList>("problems");

    const QString reportChanged =
        "The attachment \"report.pdf\" has changed since the broadcast started (its content "
        "differs): nothing was sent. Put back the file as it was, or send the message as a new "
        "broadcast.";
    const QString photoGone =
        "The attachment \"photo.jpg\" (FOLDER/photo.jpg) cannot be read since the broadcast "
        "started: there is no file by that name. Nothing was sent. Put back the file as it was, "
        "or send the message as a new broadcast.";
    // One byte changes and the length stays, so the size check finds nothing and only the
    // comparison of content can tell.
    QByteArray samePdfSize = kPdf;
    samePdfSize[9] = 'X';

    QTest::newRow("all as they were") << kPdf << kJpeg << kPng << QStringList();
    // The null photo means removed. Both problems are expected, in the order in which the
    // attachments were given.
    QTest::newRow("one changed, one removed")
        << samePdfSize << QByteArray() << kPng << QStringList{reportChanged, photoGone};
    QTest::newRow("grown")
        << kPdf + "more" << kJpeg << kPng
        << QStringList{"The attachment \"report.pdf\" has changed since the broadcast started (its "
                       "size differs): nothing was sent. Put back the file as it was, or send the "
                       "message as a new broadcast."};
    // 30 bytes instead of 29, so the size gives it away. The HTML file's pictures are held to the
    // same rule as attachments, with "picture" in the message.
    QTest::newRow("the HTML file's picture changed")
        << kPdf << kJpeg << kPng + "x"
        << QStringList{"The picture \"logo.png\" has changed since the broadcast started (its size "
                       "differs): nothing was sent. Put back the file as it was, or send the "
                       "message as a new broadcast."};
    QTest::newRow("the HTML file's picture removed")
        << kPdf << kJpeg << QByteArray()
        << QStringList{"The picture \"logo.png\" (FOLDER/news/logo.png) cannot be read since the "
                       "broadcast started: there is no file by that name. Nothing was sent. Put "
                       "back the file as it was, or send the message as a new broadcast."};
}

// Plays a start and a later resume: prepare() with the original files, change them on disk, then
// prepareRecorded() with nothing but the recorded extras and the body.
void RichContentTest::prepareRecorded()
{
    QFETCH(QByteArray, report);
    QFETCH(QByteArray, photo);
    QFETCH(QByteArray, logo);
    QFETCH(QStringList, problems);

    QTemporaryDir dir;
    const QString html = dir.filePath("news/news.html");
    const QString htmlText = "<p>News</p><img src=\"logo.png\">";
    QVERIFY(put(html, htmlText.toUtf8()));
    QVERIFY(put(dir.filePath("news/logo.png"), kPng));
    const QStringList attachments{dir.filePath("report.pdf"), dir.filePath("photo.jpg")};
    QVERIFY(put(attachments.at(0), kPdf));
    QVERIFY(put(attachments.at(1), kJpeg));
    const RichContent started = RichContent::prepare(htmlFileOptions(html), attachments, "News");
    QCOMPARE(started.problem(), QString());
    const VersionExtras recorded = started.extras();
    // The picture from the HTML file and the two attachments.
    QCOMPARE(recorded.files.size(), 3);

    // The HTML file itself changed since: the recorded text is what goes.
    QVERIFY(put(html, "<p>Something else</p>"));
    for (const auto &[path, bytes] : {std::pair{attachments.at(0), report},
                                      std::pair{attachments.at(1), photo},
                                      std::pair{dir.filePath("news/logo.png"), logo}}) {
        // Files that stay the same are removed and written anew too, so a row passes on equal
        // content and not because the file was left alone. With null bytes it stays removed.
        QFile::remove(path);
        if (!bytes.isNull())
            QVERIFY(put(path, bytes));
    }

    const RichContent resumed = RichContent::prepareRecorded(recorded, "News", false);
    QCOMPARE(resumed.problem(), problems.join('\n').replace("FOLDER", dir.path()));
    if (!problems.isEmpty())
        return;
    // The record must come through a resume unchanged, so that a second resume would start from
    // the same one.
    QCOMPARE(resumed.extras(), recorded);
    QVERIFY(resumed.htmlFor("News", false).text().contains("<p>News</p>"));
    QCOMPARE(resumed.files()->pictures.size(), 1);
    QCOMPARE(resumed.files()->attachments.size(), 2);
    QCOMPARE(resumed.files()->attachments.at(0).base64, started.files()->attachments.at(0).base64);
}

// The expected sizes are those of the files as sent, in Base64 with line breaks. 250,000 bytes
// become 333,336 characters in 4,386 lines of 76; two more bytes per line make 342,108, shown as
// 342 KB.
void RichContentTest::question_data()
{
    QTest::addColumn<QVector<int>>("attachmentSizes"); // report.pdf, photo.jpg
    QTest::addColumn<qint64>("messageSize");
    QTest::addColumn<qint64>("htmlSize");
    QTest::addColumn<QString>("question");

    // Exactly 10,000,000 bytes of message and 100,000 of HTML are still within bounds, so there is
    // no question.
    QTest::newRow("none applies") << QVector<int>{} << qint64(10'000'000) << qint64(100'000) << QString();
    QTest::newRow("one attachment")
        << QVector<int>{900'000} << qint64(1'300'000) << qint64(0)
        << "This message carries 1 attachment: report.pdf (1.2 MB). Send it?";
    // With more than one attachment the question ends in "them".
    QTest::newRow("two attachments")
        << QVector<int>{900'000, 250'000} << qint64(1'600'000) << qint64(0)
        << "This message carries 2 attachments: report.pdf (1.2 MB), photo.jpg (342 KB). Send them?";
    QTest::newRow("a large message")
        << QVector<int>{900'000} << qint64(14'300'000) << qint64(0)
        << "This message carries 1 attachment: report.pdf (1.2 MB). The whole message is 14.3 MB: "
           "most providers refuse messages over 20 to 25 MB, and a large file to many people is "
           "better sent as a link. Send it?";
    QTest::newRow("a large HTML version without attachments")
        << QVector<int>{} << qint64(200'000) << qint64(130'000)
        << "Its HTML version is 130 KB: Gmail shows only the start of a message whose HTML is over "
           "about 100 KB. Send it?";
    // One byte over each bound is enough for the warning, though rounding shows 10.0 MB and 100
    // KB. Without attachments the question starts with the first warning.
    QTest::newRow("both warnings")
        << QVector<int>{} << qint64(10'000'001) << qint64(100'001)
        << "The whole message is 10.0 MB: most providers refuse messages over 20 to 25 MB, and a "
           "large file to many people is better sent as a link. Its HTML version is 100 KB: Gmail "
           "shows only the start of a message whose HTML is over about 100 KB. Send it?";
}

void RichContentTest::question()
{
    QFETCH(QVector<int>, attachmentSizes);
    QFETCH(qint64, messageSize);
    QFETCH(qint64, htmlSize);
    QFETCH(QString, question);

    QTemporaryDir dir;
    const QStringList names{"report.pdf", "photo.jpg"};
    QStringList paths;
    for (int i = 0; i < attachmentSizes.size(); ++i) {
        paths << dir.filePath(names.at(i));
        // The size alone matters here, so the content is one letter repeated.
        QVERIFY(put(paths.last(), QByteArray(attachmentSizes.at(i), 'x')));
    }
    const RichContent content = RichContent::prepare(MessageSettings(), paths, "Hello");
    QCOMPARE(content.problem(), QString());
    // Both sizes are passed in, not measured, so a 14.3 MB message can be asked about without
    // building one.
    QCOMPARE(content.question(messageSize, htmlSize), question);
}

// A QCoreApplication is enough here, so the tests need no display.
QTEST_GUILESS_MAIN(RichContentTest)
#include "tst_richcontent.moc"
