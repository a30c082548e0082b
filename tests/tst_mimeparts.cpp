// GMime first: its GLib headers name members "signals".
#include "mailbox/gmimesupport.h"

#include "smtp/mimeparts.h"
#include "smtp/smtpmessage.h"

#include <QTimeZone>
#include <QtTest>

namespace {

// Quoted-printable undone as a receiver does it (RFC 2045, 6.7).
QByteArray decodedQuotedPrintable(const QByteArray &encoded)
{
    // An "=" before CRLF is a soft break and vanishes; any other "=" takes two hex digits, so
    // "a=3Db" gives "a=b". Each branch skips two characters and the loop's own step skips the
    // third. Bad hex digits turn into a zero byte, which the caller's comparison then shows.
    QByteArray out;
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '=') {
            out += encoded[i];
        } else if (encoded.mid(i + 1, 2) == "\r\n") {
            i += 2;
        } else {
            out += char(encoded.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        }
    }
    return out;
}

QByteArray bytesOf(GMimeObject *part)
{
    // GMime gives null for a part without content, which counts here as no bytes.
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    if (!content)
        return {};
    GMimeSupport::Ref<GMimeStream> stream(g_mime_stream_mem_new());
    // Writing the wrapper out undoes the transfer encoding, so the stream receives the file's own
    // bytes and not their base64 or quoted-printable form.
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    // The array belongs to the stream, so its bytes are copied while the stream is still held.
    // Pointer and length are both passed because the data may contain zero bytes.
    return QByteArray(reinterpret_cast<const char *>(array->data), qsizetype(array->len));
}

// What a reader gets to see of one part that has no children. walk() fills it from GMime's parsed
// view, so the tests compare decoded values and not header text.
struct Leaf
{
    QByteArray type;
    QByteArray bytes; // decoded
    QString filename;
    QByteArray contentId;
    QByteArray disposition;
};

// The tree as "multipart/mixed(text/plain,application/pdf)", the leaves
// in order, and the multiparts' boundaries.
// Each boundary goes with the number of its multipart's children.
using Boundaries = QList<QPair<QByteArray, int>>;

// Goes depth first and appends as it goes, so leaves come in the order they stand in the message
// and an outer multipart's boundary comes before those inside it. Both lists are only added to;
// the caller passes them empty.
QByteArray walk(GMimeObject *object, QList<Leaf> *leaves, Boundaries *boundaries)
{
    GMimeContentType *contentType = g_mime_object_get_content_type(object);
    const QByteArray type = QByteArray(g_mime_content_type_get_media_type(contentType)) + '/'
        + g_mime_content_type_get_media_subtype(contentType);
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        boundaries->append({g_mime_multipart_get_boundary(multipart),
                            g_mime_multipart_get_count(multipart)});
        QByteArrayList children;
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            children.append(walk(g_mime_multipart_get_part(multipart, i), leaves, boundaries));
        return type + '(' + children.join(',') + ')';
    }
    if (GMIME_IS_PART(object)) {
        Leaf leaf;
        leaf.type = type;
        leaf.bytes = bytesOf(object);
        leaf.filename = QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(object)));
        // GMime gives null where the header is absent, and QByteArray turns that into an empty
        // array. An attachment without a Content-ID therefore equals the empty contentId it was
        // made with.
        leaf.contentId = g_mime_object_get_content_id(object);
        leaf.disposition = g_mime_object_get_disposition(object);
        leaves->append(leaf);
    }
    return type;
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. The
// values cover 0 to 255, zero bytes and line break characters included.
QByteArray pseudoRandomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

// Expects lone LFs: a CRLF already in the text would become CR CR LF. Callers normalise the text
// first or pass one written with "\n" alone.
QString crlf(QString text)
{
    return text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
}

} // namespace

// Most tests here work as a round trip: MimeParts or SmtpMessage encodes, and something else
// decodes, be it the small decoder above, Qt's base64 or GMime. Exact expected bytes are given
// where the form itself matters. Qt Test runs each slot once for every row that the slot of the
// same name ending in _data adds.
class MimePartsTest : public QObject
{
    Q_OBJECT

private slots:
    void quotedPrintable_data();
    void quotedPrintable();
    void base64Lines_data();
    void base64Lines();
    void readableSize_data();
    void readableSize();
    void fileHeader_data();
    void fileHeader();
    void wholeMessage_data();
    void wholeMessage();
    void textPartAsTyped_data();
    void textPartAsTyped();
};

void MimePartsTest::quotedPrintable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("encoded");

    // 75 characters and the "=" of a soft break fill a line of 76, so this is the longest run that
    // can stand before a break.
    const QString x75(75, QLatin1Char('x'));
    const QByteArray x75b(75, 'x');
    QTest::newRow("plain ASCII") << "Hello, world" << QByteArray("Hello, world");
    QTest::newRow("equals sign") << "a=b" << QByteArray("a=3Db");
    // A space or tab at a line's end may be stripped on the way, so it is escaped there; the space
    // inside "c d" stays as it is.
    QTest::newRow("spaces at line ends")
        << "a \nb\t\nc d" << QByteArray("a=20\r\nb=09\r\nc d");
    // Only the dot that opens a line is escaped: ".." becomes "=2E." and the dot in "a.b" is left
    // alone.
    QTest::newRow("leading dots") << ".a\n..\na.b" << QByteArray("=2Ea\r\n=2E.\r\na.b");
    // CRLF, a lone CR and a lone LF each count as one line end. "\r\r\n" is a CR followed by a
    // CRLF, so it makes two and leaves an empty line.
    QTest::newRow("line end forms") << "a\r\nb\rc\nd\r\r\ne"
                                    << QByteArray("a\r\nb\r\nc\r\nd\r\n\r\ne");
    QTest::newRow("final line end kept") << "a\n" << QByteArray("a\r\n");
    // The literal is cut before the "e" because "e" is a hex digit and would otherwise be read as
    // part of the \x9f escape.
    QTest::newRow("non-ASCII") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e")
                               << QByteArray("Gr=C3=BC=C3=9Fe");
    // The last line needs no "=" after it, so it may use all 76 places; only a line that goes on
    // has to stop at 75.
    QTest::newRow("76 characters fit") << QString(76, QLatin1Char('x')) << QByteArray(76, 'x');
    QTest::newRow("long line broken softly")
        << QString(80, QLatin1Char('x')) << x75b + "=\r\n" + QByteArray(5, 'x');
    // The break puts the first dot at the start of a line, where it must be escaped just like one
    // after a real line end. The second dot then stands inside the line and stays.
    QTest::newRow("a dot after a soft break")
        << x75 + QStringLiteral("..") << x75b + "=\r\n=2E.";
    // After 74 characters an escape of three would end at 77, so the line breaks early and both
    // escapes move to the next one.
    QTest::newRow("an escape never split")
        << QString(74, QLatin1Char('x')) + QString::fromUtf8("\xc3\xa9")
        << QByteArray(74, 'x') + "=\r\n=C3=A9";
    // The space is the text's last character and so needs its escape. At 78 characters the whole
    // no longer fits, and the escape moves down.
    QTest::newRow("a final space after a soft break") << x75 + QLatin1Char(' ') << x75b + "=\r\n=20";
    // Each line takes 25 escapes, 75 characters and the "=". That parts the two bytes of the 13th
    // letter, which is allowed, as only an escape itself must stay whole. The 60 escapes fall into
    // lines of 25, 25 and 10.
    QTest::newRow("a long line of escapes")
        << QString(30, QChar(0xE9))
        << QByteArray("=C3=A9").repeated(12) + "=C3=\r\n=A9" + QByteArray("=C3=A9").repeated(12)
               + "=\r\n" + QByteArray("=C3=A9").repeated(5);
}

void MimePartsTest::quotedPrintable()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, encoded);
    const QByteArray got = MimeParts::quotedPrintable(text);
    QCOMPARE(got, encoded);
    for (const QByteArray &line : got.split('\n')) {
        QVERIFY2(line.size() <= 77, line); // 76 and the CR
        // SMTP doubles a dot at the start of a line; with none there, the encoded text can go out
        // unchanged.
        QVERIFY2(!line.startsWith('.'), line);
    }
    // CRLF has to be replaced before the lone CR, or each CRLF would turn into two line ends. The
    // encoder makes every line end a CRLF, so the decoded text is compared with the input in that
    // form.
    QString normal = text;
    normal.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QCOMPARE(QString::fromUtf8(decodedQuotedPrintable(got)), crlf(normal));
}

void MimePartsTest::base64Lines_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    // 57 bytes make 76 base64 characters, one full line. The sizes around it cover one and two
    // padding characters and the start of a second line.
    QTest::newRow("one full line") << 57;
    QTest::newRow("a line and a bit") << 58;
    QTest::newRow("a line and two bytes") << 59;
    QTest::newRow("many lines") << 100000;
}

void MimePartsTest::base64Lines()
{
    QFETCH(int, size);
    const QByteArray data = pseudoRandomBytes(size, quint32(size));
    const QByteArray lines = MimeParts::base64Lines(data);
    // encodedSize() must count the line breaks too: 58 bytes make 80 characters on two lines, 84
    // with both CRLFs.
    QCOMPARE(qint64(lines.size()), MimeParts::encodedSize(size));
    if (size > 0)
        QVERIFY(lines.endsWith("\r\n"));
    QList<QByteArray> split = lines.split('\n');
    // The text ends in a line feed, so the split leaves an empty last piece. Empty data gives just
    // that one piece, and the loop below then has nothing to check.
    QVERIFY(split.takeLast().isEmpty());
    for (qsizetype i = 0; i < split.size(); ++i) {
        QVERIFY(split[i].endsWith('\r'));
        // Each line but the last must be full, 76 characters and the CR; a shorter one in the
        // middle would also upset the count of encodedSize().
        if (i + 1 < split.size())
            QCOMPARE(split[i].size(), 77);
        else
            QVERIFY(split[i].size() <= 77);
    }
    // fromBase64() skips characters outside the alphabet, so the line breaks need not be taken out
    // first.
    QCOMPARE(QByteArray::fromBase64(lines), data);

    const MimeParts::EncodedFile file = MimeParts::encodeFile(QStringLiteral("a.bin"),
                                                              "application/octet-stream", data);
    QCOMPARE(file.base64, lines);
    // The size is that of the file before encoding, not of its base64 text.
    QCOMPARE(file.size, qint64(size));
    QCOMPARE(file.sha256, QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

void MimePartsTest::readableSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << qint64(0) << "0 bytes";
    QTest::newRow("bytes") << qint64(512) << "512 bytes";
    QTest::newRow("just under a KB") << qint64(999) << "999 bytes";
    // Units are decimal: a KB is 1000 bytes, not 1024.
    QTest::newRow("one KB") << qint64(1000) << "1 KB";
    QTest::newRow("KB rounded down") << qint64(340499) << "340 KB";
    QTest::newRow("KB rounded up") << qint64(340500) << "341 KB";
    // Rounded as KB this would read "1000 KB", so the unit has to be chosen with the rounding in
    // mind.
    QTest::newRow("rounds up into MB") << qint64(999500) << "1.0 MB";
    QTest::newRow("MB") << qint64(1234567) << "1.2 MB";
    // Exactly half rounds up: 1.25 becomes 1.3, where rounding to the even digit would give 1.2.
    QTest::newRow("MB rounded up") << qint64(1250000) << "1.3 MB";
    QTest::newRow("many MB") << qint64(31457280) << "31.5 MB";
}

void MimePartsTest::readableSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(MimeParts::readableSize(bytes), text);
}

void MimePartsTest::fileHeader_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("contentId");
    QTest::addColumn<QByteArray>("header"); // exact, or empty for the checks alone

    QTest::newRow("plain ASCII attachment")
        << "report.pdf" << QByteArray()
        << QByteArray("Content-Type: application/pdf; name=\"report.pdf\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n");
    // A Content-ID makes the part inline and adds the last header. The type stays application/pdf
    // because the test passes that for every row; the name's ending does not decide it.
    QTest::newRow("picture")
        << "logo.png" << QByteArray("logo.1@quillora")
        << QByteArray("Content-Type: application/pdf; name=\"logo.png\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n"
                      "Content-Disposition: inline; filename=\"logo.png\"\r\n"
                      "Content-ID: <logo.1@quillora>\r\n");
    QTest::newRow("quote and backslash") << "a \"b\" \\c.txt" << QByteArray() << QByteArray();
    QTest::newRow("non-ASCII") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e.pdf") << QByteArray()
                               << QByteArray();
    // Far too long for one header line, so the name must be spread over several and come back
    // whole, with the multi-byte characters intact.
    QTest::newRow("long non-ASCII")
        << QString::fromUtf8("Jahresbericht f\xc3\xbcr die Mitglieder \xe2\x80\x94 ").repeated(6)
               + QString::fromUtf8("\xf0\x9f\x93\x8e.pdf")
        << QByteArray() << QByteArray();
    // The name itself has the form of an encoded-word. It must reach the reader letter for letter
    // and not be decoded into something else.
    QTest::newRow("ASCII that looks encoded") << "=?UTF-8?B?SGk=?=.txt" << QByteArray()
                                              << QByteArray();
    QTest::newRow("long ASCII") << QString(200, QLatin1Char('n')) + QStringLiteral(".txt")
                                << QByteArray() << QByteArray();
}

void MimePartsTest::fileHeader()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, contentId);
    QFETCH(QByteArray, header);

    const QByteArray data = pseudoRandomBytes(300, 7);
    const MimeParts::EncodedFile file =
        MimeParts::encodeFile(name, "application/pdf", data, contentId);
    const QByteArray got = MimeParts::fileHeader(file);
    if (!header.isEmpty())
        QCOMPARE(got, header);
    QVERIFY(got.endsWith("\r\n"));
    for (const QByteArray &line : got.split('\n')) {
        // SMTP allows 998 characters in a line before its CRLF; the CR left by the split makes
        // 999.
        QVERIFY2(line.size() <= 999, line);
        // Only a quoted name too long for a line of its own passes 78.
        QVERIFY2(line.size() <= 79 || (line.contains('"') && !line.contains("=?")), line);
        // Where char is signed, a byte from 0x80 up is negative and would pass the comparison
        // without the cast.
        for (const char c : line)
            QVERIFY(static_cast<unsigned char>(c) < 0x80);
    }

    // The header already ends its last line, so one more CRLF makes the empty line that separates
    // it from the body.
    const QByteArray message = "MIME-Version: 1.0\r\n" + got + "\r\n" + file.base64;
    const auto parsed = GMimeSupport::parseMessage(message);
    QVERIFY(parsed.get());
    GMimeObject *part = g_mime_message_get_mime_part(parsed.get());
    QVERIFY(part && GMIME_IS_PART(part));
    QList<Leaf> leaves;
    Boundaries boundaries;
    // The parsed object is known to be a plain part by now, so walk() adds exactly one leaf and
    // first() below has something to return.
    QCOMPARE(walk(part, &leaves, &boundaries), QByteArray("application/pdf"));
    const Leaf &leaf = leaves.first();
    QCOMPARE(leaf.filename, name);
    QCOMPARE(leaf.bytes, data);
    QCOMPARE(leaf.contentId, contentId);
    QCOMPARE(leaf.disposition, contentId.isEmpty() ? QByteArray("attachment") : QByteArray("inline"));
    // Older readers go by the type's name. GMime decodes encoded-words in
    // it until none is left, so a name that holds one reads back shorter
    // there; the filename above is the one that counts.
    GMimeContentType *type = g_mime_object_get_content_type(part);
    if (!name.contains(QLatin1String("=?")))
        QCOMPARE(QString::fromUtf8(g_mime_content_type_get_parameter(type, "name")), name);
}

void MimePartsTest::wholeMessage_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("pictures");
    QTest::addColumn<int>("attachments");
    QTest::addColumn<QString>("wayOut"); // the unsubscribe line's: "link", "address" or none
    QTest::addColumn<QByteArray>("structure");
    QTest::addColumn<QString>("sentHtml"); // as the reader gets it; empty: html as it is

    // The picture address matches the Content-ID that wholeMessage() gives its first picture. The
    // closing tag is in capitals so that the rows with an unsubscribe line also show that it is
    // found in either case.
    const QString page = QStringLiteral("<html><body>\n<p>Hi</p>\n<img src=\"cid:p0@q\">\n</BODY></html>\n");
    // Without HTML there is no multipart/alternative, and the text stands directly in the mixed
    // part. Each layer appears only when there is something to put in it.
    QTest::newRow("text and attachments")
        << QString() << 0 << 2 << QString()
        << QByteArray("multipart/mixed(text/plain,application/pdf,application/pdf)") << QString();
    QTest::newRow("text and HTML")
        << page << 0 << 0 << QString()
        << QByteArray("multipart/alternative(text/plain,text/html)") << QString();
    QTest::newRow("text, HTML and pictures")
        << page << 2 << 0 << QString()
        << QByteArray("multipart/alternative(text/plain,multipart/related(text/html,image/png,"
                      "image/png))")
        << QString();
    QTest::newRow("all of them")
        << page << 1 << 1 << QString()
        << QByteArray("multipart/mixed(multipart/alternative(text/plain,multipart/related("
                      "text/html,image/png)),application/pdf)")
        << QString();
    // The recipient's address replaces {email} with its "@" percent-encoded, and the "&" of the
    // link is written as "&amp;", both in the attribute and in the visible text.
    QTest::newRow("the way out before </body>")
        << page << 0 << 0 << QStringLiteral("link") << QByteArray("multipart/alternative(text/plain,text/html)")
        << QStringLiteral("<html><body>\n<p>Hi</p>\n<img src=\"cid:p0@q\">\n"
                          "<p>To unsubscribe, open <a href=\"https://x.example/u?a=bob%40example.net&amp;b\">"
                          "https://x.example/u?a=bob%40example.net&amp;b</a></p>\n</BODY></html>\n");
    // With no closing tag to go before, the paragraph is added at the end, after a line break of
    // its own.
    QTest::newRow("the way out at the end without </body>")
        << QStringLiteral("<p>Hi</p>") << 0 << 0 << QStringLiteral("link")
        << QByteArray("multipart/alternative(text/plain,text/html)")
        << QStringLiteral("<p>Hi</p>\n<p>To unsubscribe, open <a href=\"https://x.example/u?a=bob%40example.net&amp;b\">"
                          "https://x.example/u?a=bob%40example.net&amp;b</a></p>\n");
    QTest::newRow("the way out by mail")
        << page << 0 << 0 << QStringLiteral("address")
        << QByteArray("multipart/alternative(text/plain,text/html)")
        << QStringLiteral("<html><body>\n<p>Hi</p>\n<img src=\"cid:p0@q\">\n"
                          "<p>To unsubscribe, send a message with the subject &quot;unsubscribe&quot; "
                          "to <a href=\"mailto:leave@example.org?subject=unsubscribe\">"
                          "leave@example.org</a></p>\n</BODY></html>\n");
}

void MimePartsTest::wholeMessage()
{
    QFETCH(QString, html);
    QFETCH(int, pictures);
    QFETCH(int, attachments);
    QFETCH(QString, wayOut);
    QFETCH(QByteArray, structure);
    QFETCH(QString, sentHtml);

    SmtpMessage::Content content;
    content.senderName = QStringLiteral("Ann");
    content.sender = "ann@example.org";
    content.recipient = "bob@example.net";
    content.subject = QStringLiteral("News");
    // Dots at line starts, an end-of-data line, a long line, non-ASCII.
    content.body = QString::fromUtf8(".\n.x\nGr\xc3\xbc\xc3\x9f" "e =\n") + QString(2000, QLatin1Char('y'));
    // A set date and offset keep the message the same on any machine and at any hour.
    content.date = QDateTime(QDate(2026, 12, 22), QTime(5, 6, 7), QTimeZone(3600));
    content.uniquePart = "u1";
    content.html = html;
    if (wayOut == QLatin1String("link"))
        content.unsubscribeLink = QStringLiteral("https://x.example/u?a={email}&b");
    if (wayOut == QLatin1String("address"))
        content.unsubscribeAddress = "leave@example.org";
    content.unsubscribeLine = !wayOut.isEmpty();
    // Filled first and handed to the content afterwards. The test keeps its own pointer to compare
    // the parsed parts with the same encoded files.
    auto files = std::make_shared<MimeParts::Files>();
    QList<QByteArray> sources;
    for (int i = 0; i < pictures; ++i) {
        sources.append(pseudoRandomBytes(5000 + i, quint32(i)));
        files->pictures.append(MimeParts::encodeFile(QStringLiteral("p%1.png").arg(i), "image/png",
                                                     sources.last(),
                                                     "p" + QByteArray::number(i) + "@q"));
    }
    for (int i = 0; i < attachments; ++i) {
        // The first attachment is empty, so a file of no bytes must still come through as a part.
        // Seeds from 100 up keep the attachments' bytes different from the pictures'.
        sources.append(pseudoRandomBytes(i == 0 ? 0 : 100000, quint32(100 + i)));
        files->attachments.append(MimeParts::encodeFile(
            QString::fromUtf8("Bericht \xe2\x80\x94 %1.pdf").arg(i), "application/pdf",
            sources.last()));
    }
    content.files = files;

    const QByteArray chunk = SmtpMessage::buildChunk(content);
    // Nothing of it needs a dot doubled: DATA adds only the end mark.
    QCOMPARE(SmtpMessage::buildMessage(content), chunk + ".\r\n");
    QVERIFY(chunk.contains("\r\nMIME-Version: 1.0\r\n"));
    // The body's 2000 letters in a row would break this limit if they were sent unencoded. A
    // failure shows only the first 80 bytes of the line.
    for (const QByteArray &line : chunk.split('\n'))
        QVERIFY2(line.size() <= 999, line.left(80));

    const auto parsed = GMimeSupport::parseMessage(chunk);
    QVERIFY(parsed.get());
    QList<Leaf> leaves;
    Boundaries boundaries;
    QCOMPARE(walk(g_mime_message_get_mime_part(parsed.get()), &leaves, &boundaries), structure);

    // Each boundary only where it parts its own children: no part holds it.
    for (const auto &[boundary, children] : std::as_const(boundaries)) {
        // "=_" cannot occur in an encoded body: in quoted-printable a hex digit or a line end
        // follows "=", in base64 another "=" or the line's end.
        QVERIFY(boundary.contains("=_"));
        // One delimiter opens each child and one closes the multipart, so two children make three.
        // The count would also rise if a nested multipart's boundary began with this one.
        QCOMPARE(chunk.count("--" + boundary), children + 1);
        QCOMPARE(chunk.count("\r\n--" + boundary + "--\r\n"), 1);
    }

    // The text part gets the unsubscribe line after an empty line. The "&" stays bare here, while
    // the HTML part needs it escaped.
    QString text = content.body;
    if (wayOut == QLatin1String("link"))
        text += QStringLiteral("\n\nTo unsubscribe, open https://x.example/u?a=bob%40example.net&b");
    if (wayOut == QLatin1String("address"))
        text += QStringLiteral("\n\nTo unsubscribe, send a message with the subject \"unsubscribe\" "
                               "to leave@example.org");
    // The sources were added pictures first, then attachments, and the tree holds them in the same
    // order. One running index therefore finds each part's origin: with one of each, 0 is the
    // picture and 1 is attachments.at(0).
    int nextSource = 0;
    for (const Leaf &leaf : std::as_const(leaves)) {
        if (leaf.type == "text/plain") {
            QCOMPARE(QString::fromUtf8(leaf.bytes), crlf(text));
        } else if (leaf.type == "text/html") {
            QCOMPARE(QString::fromUtf8(leaf.bytes), crlf(sentHtml.isEmpty() ? html : sentHtml));
        } else {
            const bool picture = nextSource < pictures;
            // The structure was compared before this, and a mismatch ends the test there, so the
            // index stays within the list.
            QCOMPARE(leaf.bytes, sources.at(nextSource));
            QCOMPARE(leaf.disposition, picture ? QByteArray("inline") : QByteArray("attachment"));
            const MimeParts::EncodedFile &file = picture
                ? files->pictures.at(nextSource)
                : files->attachments.at(nextSource - pictures);
            QCOMPARE(leaf.filename, file.name);
            QCOMPARE(leaf.contentId, file.contentId);
            ++nextSource;
        }
    }
    QCOMPARE(nextSource, pictures + attachments);
}

void MimePartsTest::textPartAsTyped_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("part"); // between its header and the next boundary
    // The CRLF before a delimiter belongs to the delimiter and not to the part. Text without a
    // last line break must therefore come back without one, and "Hi\n" needs two CRLFs in the
    // message, of which the part keeps one.
    QTest::newRow("no last line break") << "Hi\nthere" << QByteArray("Hi\r\nthere");
    QTest::newRow("a last line break kept") << "Hi\n" << QByteArray("Hi\r\n");
    QTest::newRow("two kept") << "Hi\r\n\r\n" << QByteArray("Hi\r\n\r\n");
}

void MimePartsTest::textPartAsTyped()
{
    QFETCH(QString, body);
    QFETCH(QByteArray, part);
    SmtpMessage::Content content;
    content.sender = "ann@example.org";
    content.recipient = "bob@example.net";
    content.body = body;
    content.date = QDateTime(QDate(2026, 12, 22), QTime(5, 6, 7), QTimeZone(3600));
    content.uniquePart = "u1";
    // The HTML is there only to make the message a multipart; text alone would have no boundary to
    // mark its end.
    content.html = QStringLiteral("<p>Hi</p>");
    const QByteArray chunk = SmtpMessage::buildChunk(content);
    const QByteArray header = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    // The text comes before the HTML, so the first match is the text part's header. The pattern
    // includes the empty line, so it also expects this header to be the last of its part.
    const qsizetype start = chunk.indexOf(header) + header.size();
    // Searching from the start of the content passes over the delimiter that opened the part and
    // finds the one that ends it.
    const qsizetype end = chunk.indexOf("\r\n--=_", start);
    // indexOf() gives -1 when nothing is found. That puts start one below the header's size, or
    // end below start, so either miss fails here and not as a puzzling comparison.
    QVERIFY(start >= header.size() && end >= start);
    QCOMPARE(chunk.mid(start, end - start), part);
}

QTEST_GUILESS_MAIN(MimePartsTest)
#include "tst_mimeparts.moc"
