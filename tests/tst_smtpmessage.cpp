/*
 * Checks, byte for byte, the mail text and SMTP commands that SmtpMessage builds, the replies that
 * SmtpReplyReader cuts out of incoming chunks, and the dates formed from a LocalClock. Qt Test
 * pairs a slot with the slot of the same name plus "_data": the latter fills a table, and the
 * former runs once for each row, reading its columns with QFETCH. content() supplies a fixed
 * message and headers() the head expected for it, so a row states little more than what differs.
 * The two must agree with each other, since most expected texts are put together from them. Two
 * tests depend on order: messagesInARow reuses one message with changed fields, and
 * dateFollowsTheLocalOffset asks one clock for several instants under a changed TZ variable.
 */
#include "smtp/localclock.h"
#include "smtp/smtpmessage.h"
#include "smtp/smtpreplyreader.h"

#include <QTimeZone>
#include <QtTest>

#include <ctime>

// Test columns are stored by meta-type, so this list type has to be declared before addColumn and
// QFETCH name it.
Q_DECLARE_METATYPE(QList<SmtpReply>)

namespace {

// Sender, recipient, date and id are constants, which makes the built text repeatable and lets it
// be compared whole.
SmtpMessage::Content content(const QString &name, const QString &subject, const QString &body)
{
    SmtpMessage::Content c;
    c.senderName = name;
    c.sender = "ann@example.org";
    c.recipient = "bob@example.net";
    c.subject = subject;
    c.body = body;
    // A fixed offset of 3600 seconds gives the "+0100" in kDate whatever time zone the machine is
    // in.
    c.date = QDateTime(QDate(2026, 12, 22), QTime(5, 6, 7), QTimeZone(3600));
    c.uniquePart = "u1";
    return c;
}

// The date, sender and unique part set in content() show up here and in kId, so a change there
// needs the same change here.
const QByteArray kDate = "Date: Tue, 22 Dec 2026 05:06:07 +0100\r\n";
// This is also the anchor for extra header lines: rows replace kId with kId plus the addition,
// which works because the line occurs once in headers().
const QByteArray kId = "Message-ID: <u1@example.org>\r\n";
// These lines are expected only where the body has to be encoded; a short ASCII body goes out
// without them.
const QByteArray kMime = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                         "Content-Transfer-Encoding: quoted-printable\r\n";

// The result stops before the empty line that ends a head, so a caller can still put header lines
// in and then adds "\r\n" itself. The recipient is the one from content(); a test with another one
// has to replace it.
QByteArray headers(const QByteArray &from, const QByteArray &subject)
{
    return "FROM: " + from + "\r\nTO:  <bob@example.net>\r\nSUBJECT: " + subject + "\r\n" + kDate + kId;
}

// What a receiver makes of the body: the added dots taken off, then the
// quoted-printable undone.
QString receivedBody(const QByteArray &wire)
{
    // The first empty line ends the head, so later empty lines in the body do not disturb the
    // search. The 4 steps over both line ends.
    const qsizetype start = wire.indexOf("\r\n\r\n") + 4;
    // The line end in front of the final dot stays, because it belongs to the last body line.
    QByteArray body = wire.mid(start, wire.size() - start - 3); // without ".\r\n"
    QList<QByteArray> lines = body.split('\n');
    // The text ends in a line feed, so split() leaves an empty piece behind it that is not a line.
    lines.removeLast();
    QByteArray joined;
    for (QByteArray line : lines) {
        // Splitting at the line feed leaves the carriage return on the line. It has to go before
        // the line is put back together with both.
        line.chop(1);
        // One dot comes off and no more: "..x" was typed as ".x", and "..." as "..".
        if (line.startsWith('.'))
            line.remove(0, 1);
        joined += line + "\r\n";
    }
    // The search covers head and body together, so a row whose own text holds this word would be
    // decoded although it was sent plain.
    if (wire.contains("quoted-printable")) {
        QByteArray decoded;
        // Dots were doubled after the encoding, so they have to be taken off before this loop
        // undoes it. The opposite order could mistake a decoded dot for an added one.
        for (qsizetype i = 0; i < joined.size(); ++i) {
            if (joined[i] != '=') {
                decoded += joined[i];
            } else if (joined.mid(i + 1, 2) == "\r\n") {
                // An "=" at a line end is a soft break that the encoder put in. Skipping CR and LF
                // here, and the "=" through the loop's own step, joins the two halves again.
                i += 2;
            } else {
                // Two hex digits make one byte: "=C3" becomes 0xC3. A letter beyond ASCII takes
                // several of these.
                decoded += char(joined.mid(i + 1, 2).toInt(nullptr, 16));
                i += 2;
            }
        }
        joined = decoded;
    }
    // The builder ends the last line even if the typed body did not, so that line end is taken
    // off. A body typed with a final line break would therefore not compare equal, and the rows
    // have none.
    joined.chop(2);
    // UTF-8 is decoded once the whole body is joined, since a soft break may fall between the
    // bytes of one character.
    return QString::fromUtf8(joined).replace("\r\n", "\n");
}

} // namespace

// QTEST_MAIN runs the private slots in the order declared here. A table slot must have exactly the
// test's name plus "_data", or the test runs without its rows.
class SmtpMessageTest : public QObject
{
    Q_OBJECT

private slots:
    void dateFollowsTheLocalOffset_data();
    void dateFollowsTheLocalOffset();
    void message_data();
    void message();
    void chunk_data();
    void chunk();
    // It has no table, because its steps depend on one another and must run in one call.
    void messagesInARow();
    void bodyComesBackAsTyped_data();
    void bodyComesBackAsTyped();
    void messageOptions_data();
    void messageOptions();
    void unsubscribeToken_data();
    void unsubscribeToken();
    void noticeCommands_data();
    void noticeCommands();
    void sizeOnMailFrom_data();
    void sizeOnMailFrom();
    void listIdHeader_data();
    void listIdHeader();
    void listIdFor_data();
    void listIdFor();
    void whyListIdUnusable_data();
    void whyListIdUnusable();
    void replyReader_data();
    void replyReader();
};

// The rows cover what a typed text can do to the line structure: dots, line ends of three kinds,
// long lines, and characters that a header cannot carry as they are.
void SmtpMessageTest::message_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("wire");

    // This ends with the empty line after the head, so the rows built on it add just the body and
    // the final dot.
    const QByteArray plain = headers("Ann <ann@example.org>", "Hi") + "\r\n";
    // An empty body still gives one empty line, so the closing dot stands at the start of a line
    // of its own.
    QTest::newRow("empty subject and body")
        << "Ann" << "" << "" << headers("Ann <ann@example.org>", "") + "\r\n\r\n.\r\n";
    // A line of one dot ends the message in SMTP. Sent undoubled, the server would stop there and
    // read the rest as commands.
    QTest::newRow("lone dot") << "Ann" << "Hi" << "." << plain + "..\r\n.\r\n";
    QTest::newRow("leading dot") << "Ann" << "Hi" << ".x" << plain + "..x\r\n.\r\n";
    QTest::newRow("dot line inside") << "Ann" << "Hi" << "a\n.\nb" << plain + "a\r\n..\r\nb\r\n.\r\n";
    // The typed text tries to end the message early and slip in a command. With the dot doubled,
    // the server goes on reading MAIL FROM as body text.
    QTest::newRow("smuggled command")
        << "Ann" << "Hi" << "\n.\r\nMAIL FROM:<x>" << plain + "\r\n..\r\nMAIL FROM:<x>\r\n.\r\n";
    // LF, CR and CR LF each count as one break, so "c\r\n\r\nd" keeps one empty line and not
    // three.
    QTest::newRow("bare LF and CR") << "Ann" << "Hi" << "a\nb\rc\r\n\r\nd"
                                    << plain + "a\r\nb\r\nc\r\n\r\nd\r\n.\r\n";
    // A final break closes the last line without opening another: "a\n" and "a" give the same
    // bytes, while "a\n\n" keeps one empty line.
    QTest::newRow("final line break") << "Ann" << "Hi" << "a\n" << plain + "a\r\n.\r\n";
    QTest::newRow("no final line break") << "Ann" << "Hi" << "a" << plain + "a\r\n.\r\n";
    QTest::newRow("two final line breaks") << "Ann" << "Hi" << "a\n\n" << plain + "a\r\n\r\n.\r\n";
    // The first CR is a break by itself and the CR LF after it is a second one, hence the empty
    // line between a and b.
    QTest::newRow("CR before CR LF") << "Ann" << "Hi" << "a\r\r\nb" << plain + "a\r\n\r\nb\r\n.\r\n";
    // 998 characters plus CR LF make 1000 octets, the most an SMTP text line may have. The
    // expected head has no kMime, which shows that the limit itself is still sent plain.
    QTest::newRow("998-character line stays plain")
        << "Ann" << "Hi" << QString(998, 'x') + "\n." << plain + QByteArray(998, 'x') + "\r\n..\r\n.\r\n";
    // A comma separates addresses in a header, so the name must be quoted, and its own quotes need
    // a backslash inside that.
    QTest::newRow("name with a comma")
        << "Smith, Ann \"A\"" << "Hi" << "a"
        << headers("\"Smith, Ann \\\"A\\\"\" <ann@example.org>", "Hi") + "\r\na\r\n.\r\n";
    QTest::newRow("no name") << "" << "Hi" << "a" << headers("<ann@example.org>", "Hi") + "\r\na\r\n.\r\n";
    // Subject and name become base64 words, while the address stays outside them in plain form.
    // The literal is split before "e" because the compiler would take that letter as a further hex
    // digit of \x9f.
    QTest::newRow("non-ASCII subject and name")
        << QString::fromUtf8("J\xc3\xb6rg") << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e")
        << "a"
        << headers("=?UTF-8?B?SsO2cmc=?= <ann@example.org>", "=?UTF-8?B?R3LDvMOfZQ==?=")
               + "\r\na\r\n.\r\n";
    // An "=" has to be escaped as =3D, a space at a line end becomes =20 so that it is not lost on
    // the way, and the dot is still doubled in the encoded text.
    QTest::newRow("non-ASCII body")
        << "Ann" << "Hi" << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e =\n.x ")
        << headers("Ann <ann@example.org>", "Hi").replace(kId, kId + kMime)
               + "\r\nGr=C3=BC=C3=9Fe =3D\r\n..x=20\r\n.\r\n";
    // CR and LF each turn into a space, hence the two spaces, so the typed "Bcc:" cannot start a
    // header line. The colon and the "@" then make the name need quotes.
    QTest::newRow("CR LF in subject and name")
        << "Ann\r\nBcc: x@y" << "Hi\r\nBcc: x@y\0" << "a"
        << headers("\"Ann  Bcc: x@y\" <ann@example.org>", "Hi  Bcc: x@y") + "\r\na\r\n.\r\n";
    // ESC, BEL, VT, FF, DEL and the 8-bit CSI would reach a terminal or a
    // reader as they are; each stands for U+FFFD instead.
    QTest::newRow("control characters in subject and name")
        << "Ann\x1b[2J" << QString::fromUtf8("Hi\a\v\f\x7f\xc2\x9b") << "a"
        << headers("=?UTF-8?B?QW5u77+9WzJK?= <ann@example.org>",
                   "=?UTF-8?B?SGnvv73vv73vv73vv73vv70=?=")
               + "\r\na\r\n.\r\n";
    // A tab is the control character that passes as it is, and it forces neither quotes nor
    // encoding.
    QTest::newRow("tab in subject and name")
        << "Ann\tB" << "a\tb" << "a" << headers("Ann\tB <ann@example.org>", "a\tb") + "\r\na\r\n.\r\n";
    // A reader would decode these into "Hi": encoded, they read as typed.
    QTest::newRow("ASCII that looks like an encoded word")
        << "=?UTF-8?B?SGk=?=" << "Re: =?UTF-8?B?SGk=?= there" << "a"
        << headers("=?UTF-8?B?PT9VVEYtOD9CP1NHaz0/PQ==?= <ann@example.org>",
                   "=?UTF-8?B?UmU6ID0/VVRGLTg/Qj9TR2s9Pz0gdGhlcmU=?=")
               + "\r\na\r\n.\r\n";
}

// Comparing the entire text also pins the order of the headers and the absence of unexpected ones.
void SmtpMessageTest::message()
{
    QFETCH(QString, name);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QByteArray, wire);
    QCOMPARE(SmtpMessage::buildMessage(content(name, subject, body)), wire);
}

void SmtpMessageTest::chunk_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("chunk");

    // BDAT counts the bytes: nothing is doubled and no "." line ends it.
    const QByteArray plain = headers("Ann <ann@example.org>", "Hi") + "\r\n";
    // The body is one empty line here too; the difference from buildMessage is that no dot line
    // follows.
    QTest::newRow("empty body") << "" << plain + "\r\n";
    QTest::newRow("lone dot") << "." << plain + ".\r\n";
    // "..b" keeps exactly two dots. A doubled dot would reach the reader, as nothing takes it off
    // after BDAT.
    QTest::newRow("dot lines inside") << "a\n.\n..b" << plain + "a\r\n.\r\n..b\r\n";
    // The choice of encoding is the same as for buildMessage; the expected text differs in the dot
    // left single.
    QTest::newRow("non-ASCII body, a dot at a line start")
        << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e\n.x")
        << headers("Ann <ann@example.org>", "Hi").replace(kId, kId + kMime)
               + "\r\nGr=C3=BC=C3=9Fe\r\n.x\r\n";
}

void SmtpMessageTest::chunk()
{
    QFETCH(QString, body);
    QFETCH(QByteArray, chunk);
    QCOMPARE(SmtpMessage::buildChunk(content("Ann", "Hi", body)), chunk);
}

void SmtpMessageTest::messagesInARow()
{
    // A broadcast builds message after message from one body: what changes
    // from one to the next must show in each.
    struct Step
    {
        QByteArray recipient;
        QString body;
        bool chunk;
        // The final dot is part of this for buildMessage and absent for buildChunk, so a mix-up of
        // the two forms fails as well.
        QByteArray end; // what the text ends with
    };
    // The steps change one thing at a time: the recipient, then the form, then the body, then the
    // form again. Text carried over from the previous call would show at the step that changed it.
    // The "Bye" rows include the empty line before the body, which proves that "Hi" is no longer
    // in front.
    const QList<Step> steps = {
        {"bob@example.net", "Hi\n", false, "Hi\r\n\r\nTo unsubscribe, open https://example.org/u?e=bob%40example.net\r\n.\r\n"},
        {"carol@example.net", "Hi\n", false, "Hi\r\n\r\nTo unsubscribe, open https://example.org/u?e=carol%40example.net\r\n.\r\n"},
        {"carol@example.net", "Hi\n", true, "Hi\r\n\r\nTo unsubscribe, open https://example.org/u?e=carol%40example.net\r\n"},
        {"carol@example.net", "Bye\n", true, "\r\n\r\nBye\r\n\r\nTo unsubscribe, open https://example.org/u?e=carol%40example.net\r\n"},
        {"carol@example.net", "Bye\n", false, "\r\n\r\nBye\r\n\r\nTo unsubscribe, open https://example.org/u?e=carol%40example.net\r\n.\r\n"},
    };
    // One object goes through all the steps, as in a broadcast, with just the fields of a step
    // assigned anew.
    SmtpMessage::Content typed = content("Ann", "Hi", QString());
    typed.unsubscribeLink = QStringLiteral("https://example.org/u?e={email}");
    // The sentence with the link depends on the recipient, so the end of the text differs between
    // recipients although the typed body is the same.
    typed.unsubscribeLine = true;
    for (const Step &step : steps) {
        typed.recipient = step.recipient;
        typed.body = step.body;
        const QByteArray text = step.chunk ? SmtpMessage::buildChunk(typed)
                                           : SmtpMessage::buildMessage(typed);
        QVERIFY2(text.endsWith(step.end), text.constData());
    }
    // Now the head changes while body and recipient stay, so this checks the start of the text
    // instead of its end.
    typed.senderName = QStringLiteral("Bea");
    typed.subject = QStringLiteral("Bye");
    const QByteArray text = SmtpMessage::buildMessage(typed);
    QVERIFY2(text.startsWith("FROM: Bea <ann@example.org>\r\nTO:  <carol@example.net>\r\n"
                             "SUBJECT: Bye\r\n"),
             text.constData());
}

// These rows are about length. Their expected bytes are not spelled out; the test checks the
// limits on the lines and that the body can be recovered.
void SmtpMessageTest::bodyComesBackAsTyped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");

    const QByteArray ann = "ann@example.org";
    QTest::newRow("5000-character line") << "Ann" << ann << "Hi" << QString(5000, 'x');
    // Wherever the encoder breaks the long line, the next one may begin with a dot. That dot must
    // be doubled and still come back as one.
    QTest::newRow("5000 dots") << "Ann" << ann << "Hi" << QString(5000, '.');
    // The subject takes 600 bytes in UTF-8 and needs many encoded words. The last characters are
    // surrogate pairs in a QString and four bytes each in UTF-8.
    QTest::newRow("long non-ASCII line")
        << "Ann" << ann << QString(300, QChar(0x00E9))
        << QString(2000, QChar(0x20AC)) + "\n." + QString::fromUcs4(U"\U0001F600\U0001F600\U0001F600");
    // Spaces and tabs before a break are easily lost in transit, so they have to arrive encoded.
    // The subject has no space at which its 1200 characters could be folded.
    QTest::newRow("spaces before breaks")
        << "Ann" << ann << QString(1200, 'a') << QString::fromUtf8("\xc3\xa9  \n\t\nend ");
    // Found by fuzzing: the name's length was weighed without the address
    // that shares its line, and without the escapes that quoting adds.
    QTest::newRow("long name, long sender")
        << QString(900, 'a') << QByteArray(300, 's') + "@example.org" << "Hi" << "a";
    // Quoting puts a backslash before each of the 600 quotes, so the name alone grows to 1200
    // characters, past the 998 of a line.
    QTest::newRow("name of quotes") << QString(600, '"') << ann << "Hi" << "a";
    // 200 bytes of UTF-8 become 268 characters of base64, far over the 76 allowed for a line, so
    // the name needs more than one encoded word.
    QTest::newRow("long non-ASCII name") << QString(100, QChar(0x00E9)) << ann << "Hi" << "a";
    // "FROM: " with the 20-character encoded name, a space and the 74-character bracketed address
    // would come to 101, so the address has to move to a folded line.
    QTest::newRow("non-ASCII name, long sender")
        << QString::fromUtf8("J\xc3\xb6rg") << QByteArray(60, 's') + "@example.org" << "Hi" << "a";
}

void SmtpMessageTest::bodyComesBackAsTyped()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, sender);
    QFETCH(QString, subject);
    QFETCH(QString, body);
    SmtpMessage::Content typed = content(name, subject, body);
    typed.sender = sender;
    const QByteArray wire = SmtpMessage::buildMessage(typed);

    QVERIFY(wire.endsWith("\r\n.\r\n"));
    // Cutting the last three bytes breaks up the real end mark, so a match here would be an
    // earlier one, at which a server would stop reading.
    QVERIFY(!wire.left(wire.size() - 3).contains("\r\n.\r\n"));
    const QList<QByteArray> lines = wire.split('\n');
    // The piece after the last line feed is empty and is left out.
    for (int i = 0; i + 1 < lines.size(); ++i) {
        // The first CR must also be the last character of the line: that rules out a bare CR
        // inside it, and a bare LF as well, since such a line would not end in CR.
        QVERIFY2(lines[i].endsWith('\r') && lines[i].indexOf('\r') == lines[i].size() - 1,
                 "a line end other than CR LF");
        // split() removed the LF, so 1 is added back: 998 characters, CR and LF make 1000.
        QVERIFY2(lines[i].size() + 1 <= 1000, "a line over 1000 octets");
        // RFC 2047, 2: 76 characters for a line with encoded-words.
        if (lines[i].contains("=?"))
            QVERIFY2(lines[i].size() - 1 <= 76, lines[i].chopped(1).constData());
        for (const char c : lines[i])
            QVERIFY2(static_cast<unsigned char>(c) < 0x80, "an 8-bit byte on the wire");
    }
    // The address must stand whole behind a space, which may be the one that starts a folded line,
    // and must end the FROM field.
    QVERIFY(wire.contains(" <" + sender + ">\r\nTO:"));
    QCOMPARE(receivedBody(wire), body);
}

// A row gives the options and two expected pieces: the header lines they add after Message-ID, and
// the body without its final dot.
void SmtpMessageTest::messageOptions_data()
{
    QTest::addColumn<QByteArray>("unsubscribeAddress");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("replyTo");
    QTest::addColumn<bool>("line");
    QTest::addColumn<QByteArray>("recipient");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("added");      // the header lines after Message-ID
    QTest::addColumn<QByteArray>("wireBody");

    // Rows expect this line with an https link, and not with an address alone.
    const QByteArray post = "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
    const QByteArray bob = "bob@example.net";
    const QByteArray leave = "leave@example.org";
    const QString link = "https://example.org/u?e={email}";
    // With neither address nor link there is nothing to tell the reader, so the ticked line adds
    // no text.
    QTest::newRow("nothing set, line ticked")
        << QByteArray() << QString() << QByteArray() << true << bob << "Hi" << QByteArray()
        << QByteArray("Hi\r\n");
    QTest::newRow("address")
        << leave << QString() << QByteArray() << false << bob << "Hi"
        << QByteArray("List-Unsubscribe: <mailto:leave@example.org?subject=unsubscribe>\r\n")
        << QByteArray("Hi\r\n");
    // In a mailto URI "?" starts the fields and "&" divides them, and a raw "%" would be read as
    // an escape, so these three are encoded. The "+" may stay.
    QTest::newRow("address with URI specials")
        << QByteArray("a+b%c?d&e@example.org") << QString() << QByteArray() << false << bob << "Hi"
        << QByteArray("List-Unsubscribe: <mailto:a+b%25c%3Fd%26e@example.org?subject=unsubscribe>\r\n")
        << QByteArray("Hi\r\n");
    // Here "+" is encoded too, because a web server commonly reads a plain "+" in a query as a
    // space and would look up another address.
    QTest::newRow("link, recipient percent-encoded")
        << QByteArray() << link << QByteArray() << false << QByteArray("bob+tag%x@example.net")
        << "Hi" << "List-Unsubscribe: <https://example.org/u?e=bob%2Btag%25x%40example.net>\r\n" + post
        << QByteArray("Hi\r\n");
    QTest::newRow("link without the placeholder")
        << QByteArray() << "https://example.org/leave" << QByteArray() << false << bob << "Hi"
        << "List-Unsubscribe: <https://example.org/leave>\r\n" + post << QByteArray("Hi\r\n");
    // Each occurrence of the placeholder is replaced, not just the first.
    QTest::newRow("link twice the placeholder")
        << QByteArray() << "https://example.org/{email}/{email}" << QByteArray() << false << bob
        << "Hi"
        << "List-Unsubscribe: <https://example.org/bob%40example.net/bob%40example.net>\r\n" + post
        << QByteArray("Hi\r\n");
    // The whole line is 71 characters long, within the 78 at which the field is folded.
    QTest::newRow("both on one line")
        << QByteArray("a@b.io") << "https://b.io/u" << QByteArray() << false << bob
        << "Hi"
        << "List-Unsubscribe: <mailto:a@b.io?subject=unsubscribe>, <https://b.io/u>\r\n"
               + post
        << QByteArray("Hi\r\n");
    // On one line this would be 109 characters, so it breaks after the comma; the space that
    // begins the next line marks it as a continuation.
    QTest::newRow("both, folded between them")
        << leave << link << QByteArray() << false << bob << "Hi"
        << "List-Unsubscribe: <mailto:leave@example.org?subject=unsubscribe>,\r\n"
           " <https://example.org/u?e=bob%40example.net>\r\n" + post
        << QByteArray("Hi\r\n");
    // At 220 characters it cannot fit in any folded line, and a break within the URI would spoil
    // it, so it goes out long.
    const QString longLink = "https://example.org/" + QString(200, 'a');
    QTest::newRow("a link longer than a folded line stays whole")
        << leave << longLink << QByteArray() << false << bob << "Hi"
        << "List-Unsubscribe: <mailto:leave@example.org?subject=unsubscribe>,\r\n <"
               + longLink.toLatin1() + ">\r\n" + post
        << QByteArray("Hi\r\n");
    // Beside the field's name the first URI would pass 78; alone it fits.
    const QByteArray longLeave = "unsubscribe-requests@newsletter.example.org";
    // The name takes 18 characters and the bracketed URI 72, which makes 90. On its own line, with
    // the leading space and the comma, it needs 74.
    QTest::newRow("a long first URI starts a line of its own")
        << longLeave << link << QByteArray() << false << bob << "Hi"
        << "List-Unsubscribe:\r\n <mailto:" + longLeave + "?subject=unsubscribe>,\r\n"
           " <https://example.org/u?e=bob%40example.net>\r\n" + post
        << QByteArray("Hi\r\n");
    // connection.ini edited by hand: the line break stays inside the URI.
    QTest::newRow("link with a line break")
        << QByteArray() << "https://example.org/u?e={email}\r\nBcc: x@y" << QByteArray() << false
        << bob << "Hi"
        << "List-Unsubscribe: <https://example.org/u?e=bob%40example.net%0D%0ABcc:%20x@y>\r\n" + post
        << QByteArray("Hi\r\n");
    // One-click unsubscribing is defined for https links, so a plain http link is listed without
    // the second header.
    QTest::newRow("an http link gets no one-click")
        << QByteArray() << "http://example.org/u" << QByteArray() << false << bob << "Hi"
        << QByteArray("List-Unsubscribe: <http://example.org/u>\r\n") << QByteArray("Hi\r\n");
    QTest::newRow("Reply-To")
        << QByteArray() << QString() << QByteArray("office@example.org") << false << bob << "Hi"
        << QByteArray("Reply-To: <office@example.org>\r\n") << QByteArray("Hi\r\n");
    // With both a link and an address set, the sentence names the link. The body's own final break
    // does not lead to a second empty line.
    QTest::newRow("line with the link")
        << leave << link << QByteArray() << true << bob << "Hi\n"
        << "List-Unsubscribe: <mailto:leave@example.org?subject=unsubscribe>,\r\n"
           " <https://example.org/u?e=bob%40example.net>\r\n" + post
        << QByteArray("Hi\r\n\r\nTo unsubscribe, open https://example.org/u?e=bob%40example.net\r\n");
    // The typed text already ends with an empty line, and the result still has exactly one before
    // the sentence.
    QTest::newRow("line with the address, after an empty line")
        << leave << QString() << QByteArray() << true << bob << "Hi\n\n"
        << QByteArray("List-Unsubscribe: <mailto:leave@example.org?subject=unsubscribe>\r\n")
        << QByteArray("Hi\r\n\r\nTo unsubscribe, send a message with the subject \"unsubscribe\" "
                      "to leave@example.org\r\n");
    // There is no text to set the sentence apart from, so no empty line comes before it.
    QTest::newRow("line as the whole body")
        << QByteArray() << "https://example.org/leave" << QByteArray() << true << bob << ""
        << "List-Unsubscribe: <https://example.org/leave>\r\n" + post
        << QByteArray("To unsubscribe, open https://example.org/leave\r\n");
}

void SmtpMessageTest::messageOptions()
{
    QFETCH(QByteArray, unsubscribeAddress);
    QFETCH(QString, link);
    QFETCH(QByteArray, replyTo);
    QFETCH(bool, line);
    QFETCH(QByteArray, recipient);
    QFETCH(QString, body);
    QFETCH(QByteArray, added);
    QFETCH(QByteArray, wireBody);

    SmtpMessage::Content typed = content("Ann", "Hi", body);
    typed.recipient = recipient;
    typed.unsubscribeAddress = unsubscribeAddress;
    typed.unsubscribeLink = link;
    typed.replyTo = replyTo;
    typed.unsubscribeLine = line;
    // The recipient is replaced before the extra lines go in, so the text of a row's added headers
    // stays as the row wrote it.
    const QByteArray expected = headers("Ann <ann@example.org>", "Hi")
                                    .replace("bob@example.net", recipient)
                                    .replace(kId, kId + added)
                                + "\r\n" + wireBody + ".\r\n";
    QCOMPARE(SmtpMessage::buildMessage(typed), expected);
}

void SmtpMessageTest::unsubscribeToken_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("line");
    QTest::addColumn<QByteArray>("added");
    QTest::addColumn<QByteArray>("wireBody");

    // The space between the word and the token must be %20 inside the URI; the sentence for the
    // reader shows it as a plain space.
    const QByteArray mailto = "mailto:leave@example.org?subject=unsubscribe%20t0k3n";
    QTest::newRow("the mailto's subject carries it")
        << QString() << false << "List-Unsubscribe: <" + mailto + ">\r\n" << QByteArray("Hi\r\n");
    QTest::newRow("the line names the subject with it")
        << QString() << true << "List-Unsubscribe: <" + mailto + ">\r\n"
        << QByteArray("Hi\r\n\r\nTo unsubscribe, send a message with the subject "
                      "\"unsubscribe t0k3n\" to leave@example.org\r\n");
    // The token belongs to the mail route. A link comes out unchanged, and the sentence that names
    // the link has no token either.
    QTest::newRow("the link stays as it was")
        << "https://example.org/u" << true
        << "List-Unsubscribe: <" + mailto + ">,\r\n <https://example.org/u>\r\n"
           "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
        << QByteArray("Hi\r\n\r\nTo unsubscribe, open https://example.org/u\r\n");
}

void SmtpMessageTest::unsubscribeToken()
{
    QFETCH(QString, link);
    QFETCH(bool, line);
    QFETCH(QByteArray, added);
    QFETCH(QByteArray, wireBody);

    SmtpMessage::Content typed = content("Ann", "Hi", "Hi");
    typed.unsubscribeAddress = "leave@example.org";
    typed.unsubscribeLink = link;
    typed.unsubscribeLine = line;
    typed.unsubscribeToken = "t0k3n";
    QCOMPARE(SmtpMessage::buildMessage(typed),
             headers("Ann <ann@example.org>", "Hi").replace(kId, kId + added) + "\r\n"
                 + wireBody + ".\r\n");
}

// The expected commands carry delivery-notice parameters as long as the line has room for them.
void SmtpMessageTest::noticeCommands_data()
{
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QByteArray>("recipient");
    QTest::addColumn<QByteArray>("mailFrom");
    QTest::addColumn<QByteArray>("rcptTo");

    const QByteArray id = "qr1.7.42.abcdefghijklmnopqrst";
    QTest::newRow("plain addresses")
        << QByteArray("ann@example.org") << QByteArray("bob@example.net")
        << "MAIL FROM: <ann@example.org> RET=HDRS ENVID=" + id + "\r\n"
        << QByteArray("RCPT TO: <bob@example.net> NOTIFY=FAILURE,DELAY "
                      "ORCPT=rfc822;bob@example.net\r\n");
    // The original recipient is written as xtext, where "+" begins an escape: "+" becomes +2B and
    // "=" becomes +3D. The address in angle brackets stays as typed.
    QTest::newRow("xtext of '+' and '='")
        << QByteArray("ann@example.org") << QByteArray("b+o=b@example.net")
        << "MAIL FROM: <ann@example.org> RET=HDRS ENVID=" + id + "\r\n"
        << QByteArray("RCPT TO: <b+o=b@example.net> NOTIFY=FAILURE,DELAY "
                      "ORCPT=rfc822;b+2Bo+3Db@example.net\r\n");
    // Each command within 512 octets: what does not fit is left out.
    const QByteArray longLocal(288, 'x');
    const QByteArray longAddress = longLocal + "@example.net";
    // The address has 300 characters. With NOTIFY the command takes 334 octets; ORCPT would repeat
    // the address and bring it to 648.
    QTest::newRow("a long recipient: NOTIFY without ORCPT")
        << QByteArray("ann@example.org") << longAddress
        << "MAIL FROM: <ann@example.org> RET=HDRS ENVID=" + id + "\r\n"
        << "RCPT TO: <" + longAddress + "> NOTIFY=FAILURE,DELAY\r\n";
    // At 497 characters this address makes MAIL FROM exactly 512 octets with its line end, and
    // RCPT TO 510, so no parameter fits in either.
    const QByteArray longerAddress = QByteArray(485, 'y') + "@example.net";
    QTest::newRow("a longer recipient and sender: no parameters")
        << longerAddress << longerAddress << "MAIL FROM: <" + longerAddress + ">\r\n"
        << "RCPT TO: <" + longerAddress + ">\r\n";
    // The plain command is short, but 150 plus signs grow to 450 characters as xtext, and ORCPT
    // would bring it to 672 octets. The room must be measured after the escaping.
    const QByteArray plusses = QByteArray(150, '+') + "@example.net";
    QTest::newRow("an address whose xtext triples it: NOTIFY without ORCPT")
        << QByteArray("ann@example.org") << plusses
        << "MAIL FROM: <ann@example.org> RET=HDRS ENVID=" + id + "\r\n"
        << "RCPT TO: <" + plusses + "> NOTIFY=FAILURE,DELAY\r\n";
}

void SmtpMessageTest::noticeCommands()
{
    QFETCH(QByteArray, sender);
    QFETCH(QByteArray, recipient);
    QFETCH(QByteArray, mailFrom);
    QFETCH(QByteArray, rcptTo);

    // This has to be the same id as in the table, whose MAIL FROM texts contain it.
    const QByteArray id = "qr1.7.42.abcdefghijklmnopqrst";
    QCOMPARE(SmtpMessage::mailFromCommand(sender, id), mailFrom);
    QCOMPARE(SmtpMessage::rcptToWithNotifyCommand(recipient), rcptTo);
    // The built command equals the expected one by now, so measuring the latter also shows that
    // the row itself keeps to the limit.
    QVERIFY(mailFrom.size() <= SmtpMessage::kMaxCommandLength);
    QVERIFY(rcptTo.size() <= SmtpMessage::kMaxCommandLength);
}

void SmtpMessageTest::sizeOnMailFrom_data()
{
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QByteArray>("envelopeId");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("mailFrom");

    const QByteArray id = "qr1.7.42.abcdefghijklmnopqrst";
    const QByteArray ann = "ann@example.org";
    QTest::newRow("size alone") << ann << QByteArray() << qint64(31457280)
                                << QByteArray("MAIL FROM: <ann@example.org> SIZE=31457280\r\n");
    // The size comes before the notice parameters, an order the comparison fixes.
    QTest::newRow("size and notices")
        << ann << id << qint64(1234)
        << "MAIL FROM: <ann@example.org> SIZE=1234 RET=HDRS ENVID=" + id + "\r\n";
    // A negative size means that none is known, and the parameter is left out.
    QTest::newRow("no size") << ann << QByteArray() << qint64(-1)
                             << QByteArray("MAIL FROM: <ann@example.org>\r\n");
    // Within 512 octets the notices give way first.
    const QByteArray longSender = QByteArray(460, 'x') + "@example.org";
    // The bare command has 487 octets and the size brings it to 497. The notices need 45 more,
    // which would make 542.
    QTest::newRow("a long sender: the size without the notices")
        << longSender << id << qint64(1234) << "MAIL FROM: <" + longSender + "> SIZE=1234\r\n";
    // This sender fills the 512 octets by itself, so even the ten characters of the size are too
    // many.
    const QByteArray longerSender = QByteArray(485, 'y') + "@example.org";
    QTest::newRow("a longer sender: neither")
        << longerSender << id << qint64(1234) << "MAIL FROM: <" + longerSender + ">\r\n";
}

void SmtpMessageTest::sizeOnMailFrom()
{
    QFETCH(QByteArray, sender);
    QFETCH(QByteArray, envelopeId);
    QFETCH(qint64, size);
    QFETCH(QByteArray, mailFrom);
    QCOMPARE(SmtpMessage::mailFromCommand(sender, envelopeId, size), mailFrom);
    QVERIFY(mailFrom.size() <= SmtpMessage::kMaxCommandLength);
}

void SmtpMessageTest::listIdHeader_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("added"); // after Message-ID

    const QByteArray id = "<club-news.example.org>";
    QTest::newRow("plain name") << "Club News" << "List-Id: Club News " + id + "\r\n";
    // A list name follows the same quoting rules as a sender's name.
    QTest::newRow("name with a comma and quotes")
        << "News, \"Club\"" << "List-Id: \"News, \\\"Club\\\"\" " + id + "\r\n";
    QTest::newRow("no name") << "" << "List-Id: " + id + "\r\n";
    QTest::newRow("non-ASCII name")
        << QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e") << "List-Id: =?UTF-8?B?R3LDvMOfZQ==?= " + id + "\r\n";
    // Nine characters of field name, 70 of list name, a space and the 23 of the bracketed id would
    // make 103, so the id moves to the next line.
    const QString longName(70, QLatin1Char('n'));
    QTest::newRow("a long name folds before the id")
        << longName << "List-Id: " + longName.toLatin1() + "\r\n " + id + "\r\n";
    // As in the sender's name, CR and LF become spaces and the colon forces quotes, so no new
    // header can begin.
    QTest::newRow("a line break in the name")
        << "Club\r\nBcc: x@y" << "List-Id: \"Club  Bcc: x@y\" " + id + "\r\n";
}

void SmtpMessageTest::listIdHeader()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, added);

    // Today's message with the one line more.
    SmtpMessage::Content typed = content("Ann", "Hi", "Hi");
    typed.listName = name;
    // The id is given without angle brackets; the expected header has them.
    typed.listId = "club-news.example.org";
    QCOMPARE(SmtpMessage::buildMessage(typed),
             headers("Ann <ann@example.org>", "Hi").replace(kId, kId + added) + "\r\nHi\r\n.\r\n");
}

void SmtpMessageTest::listIdFor_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("id");
    QTest::newRow("words") << "Club News" << QByteArray("club-news.example.org");
    // A run of other characters becomes a single hyphen, and none is left at either end, so the
    // comma and space before 2026 give one hyphen.
    QTest::newRow("runs of others") << "  Club -- News, 2026! " << QByteArray("club-news-2026.example.org");
    QTest::newRow("letters beyond ASCII left out")
        << QString::fromUtf8("Caf\xc3\xa9 \xe2\x80\x94 News") << QByteArray("caf-news.example.org");
    // Nothing usable is left of the name, so the id is empty rather than the domain alone.
    QTest::newRow("no letter or digit") << QString::fromUtf8("\xc3\xa9 -- !") << QByteArray();
    QTest::newRow("no name") << "" << QByteArray();
}

void SmtpMessageTest::listIdFor()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, id);
    // The domain is passed with a capital letter, while the expected ids are in lower case.
    QCOMPARE(SmtpMessage::listIdFor(name, "Example.org"), id);
    // An id proposed from a name must also be accepted by the check for typed ids, so the two
    // functions have to change together.
    if (!id.isEmpty())
        QCOMPARE(SmtpMessage::whyListIdUnusable(name, QString::fromLatin1(id)), QString());
}

void SmtpMessageTest::whyListIdUnusable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("why"); // its start; empty: usable

    const QString notAnId = QStringLiteral("The list id must be words");
    // A list id is optional: with both fields empty there is nothing to object to.
    QTest::newRow("neither") << "" << "" << "";
    QTest::newRow("both") << "Club News" << "club-news.example.org" << "";
    QTest::newRow("an id alone") << "" << "club.example.org" << "";
    QTest::newRow("a name without an id")
        << "Club News" << ""
        << "Give the list an id such as club-news.example.org, or clear its name.";
    QTest::newRow("no dot") << "Club" << "club" << notAnId;
    QTest::newRow("an empty part") << "Club" << "club..example.org" << notAnId;
    QTest::newRow("a final dot") << "Club" << "club.example.org." << notAnId;
    QTest::newRow("a space") << "Club" << "club news.example.org" << notAnId;
    QTest::newRow("an angle bracket") << "Club" << "club>.example.org" << notAnId;
    QTest::newRow("beyond ASCII") << "Club" << QString::fromUtf8("caf\xc3\xa9.example.org") << notAnId;
    // This id breaks the rule on words and dots as well; the expected text shows that the line
    // break is reported first.
    QTest::newRow("a line break in the id")
        << "Club" << "club.example.org\r\nBcc: x@y" << "The list id holds a line break";
    QTest::newRow("a line break in the name")
        << "Club\nBcc: x@y" << "club.example.org" << "The list name holds a line break";
    // The characters and the dot are in order, so length is the one thing wrong with this id.
    QTest::newRow("too long for a line")
        << "Club" << QString(1000, QLatin1Char('a')) + ".org" << "The list name and id are too long";
}

void SmtpMessageTest::whyListIdUnusable()
{
    QFETCH(QString, name);
    QFETCH(QString, id);
    QFETCH(QString, why);
    // The rows hold just the beginning of a message, so its further wording can change without
    // touching them.
    const QString got = SmtpMessage::whyListIdUnusable(name, id);
    if (why.isEmpty())
        QCOMPARE(got, QString());
    else
        QVERIFY2(got.startsWith(why), qPrintable(got));
}

void SmtpMessageTest::replyReader_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<SmtpReply>>("replies");
    QTest::addColumn<bool>("protocolError");

    // A reply is its code as text and a list of its text lines, without line ends.
    const SmtpReply ok{"250", {"ok"}};
    QTest::newRow("one reply") << QList<QByteArray>{"250 ok\r\n"} << QList<SmtpReply>{ok} << false;
    // A chunk may end anywhere, even between CR and LF, so the reader has to keep what is
    // unfinished for the next call.
    QTest::newRow("split over chunks") << QList<QByteArray>{"2", "50 o", "k\r", "\n"}
                                       << QList<SmtpReply>{ok} << false;
    QTest::newRow("two in one chunk")
        << QList<QByteArray>{"220 hi\r\n250 ok\r\n"}
        << QList<SmtpReply>{{"220", {"hi"}}, ok} << false;
    // A code without text still gives one line, an empty one.
    QTest::newRow("bare code") << QList<QByteArray>{"250\r\n"} << QList<SmtpReply>{{"250", {""}}}
                               << false;
    // A hyphen after the code announces another line and a space marks the last, so the reply
    // appears once "250 c" has come in.
    QTest::newRow("multi-line")
        << QList<QByteArray>{"250-a\r\n250-b\r\n", "250 c\r\n"}
        << QList<SmtpReply>{{"250", {"a", "b", "c"}}} << false;
    QTest::newRow("bare LF") << QList<QByteArray>{"250 ok\n"} << QList<SmtpReply>{ok} << false;
    // Without a line end there is neither a reply nor an error, since more bytes may still follow.
    QTest::newRow("unfinished") << QList<QByteArray>{"250 ok"} << QList<SmtpReply>{} << false;
    QTest::newRow("not a reply") << QList<QByteArray>{"hello\r\n"} << QList<SmtpReply>{} << true;
    QTest::newRow("no separator") << QList<QByteArray>{"250ok\r\n"} << QList<SmtpReply>{} << true;
    // All lines of one reply must bear the same code; a change before the last line counts as an
    // error.
    QTest::newRow("codes differ") << QList<QByteArray>{"250-a\r\n220 b\r\n"} << QList<SmtpReply>{}
                                  << true;
    // 10000 bytes arrive without a line end. The reader must give up rather than go on collecting.
    QTest::newRow("endless line")
        << QList<QByteArray>(10, QByteArray(1000, 'x')) << QList<SmtpReply>{} << true;
    // Each line is well formed, but none is the last, so here the number of lines has to be
    // limited.
    QTest::newRow("endless reply")
        << QList<QByteArray>(200, "250-more\r\n") << QList<SmtpReply>{} << true;
    // The reply before the bad line is still handed over. The good one after it is not, as the
    // error lasts.
    QTest::newRow("reply, then garbage")
        << QList<QByteArray>{"250 ok\r\nxyz\r\n250 ok\r\n"} << QList<SmtpReply>{ok} << true;
}

void SmtpMessageTest::replyReader()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<SmtpReply>, replies);
    QFETCH(bool, protocolError);

    // One reader takes all chunks of a row, since what it keeps between calls is what is being
    // tested.
    SmtpReplyReader reader;
    QList<SmtpReply> read;
    for (const QByteArray &chunk : chunks) {
        read += reader.feed(chunk);
        // Checked after each chunk, including those fed after an error, so that input of any
        // length cannot make the buffer grow past this bound.
        QVERIFY(reader.pendingBytes() <= SmtpReplyReader::kMaxLineLength * SmtpReplyReader::kMaxReplyLines);
    }
    QCOMPARE(read, replies);
    QCOMPARE(reader.hasError(), protocolError);
}

void SmtpMessageTest::dateFollowsTheLocalOffset_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QList<qint64>>("instants"); // in this order, seconds since 1970
    QTest::addColumn<QList<QByteArray>>("expectedDates");

    // At this second Berlin goes from 01:59:59 +0100 straight to 03:00:00 +0200, so an instant one
    // second earlier needs the other offset.
    const qint64 berlinSummer = 1774746000; // 2026-03-29 01:00 UTC
    const qint64 newYorkWinter = 1793512800; // 2026-11-01 06:00 UTC
    QTest::newRow("into summer time on the minute")
        << QByteArray("Europe/Berlin") << QList<qint64>{berlinSummer - 61, berlinSummer - 1,
                                                        berlinSummer, berlinSummer + 1}
        << QList<QByteArray>{"Sun, 29 Mar 2026 01:58:59 +0100", "Sun, 29 Mar 2026 01:59:59 +0100",
                             "Sun, 29 Mar 2026 03:00:00 +0200", "Sun, 29 Mar 2026 03:00:01 +0200"};
    // Time runs backwards here: an offset remembered from the later instant must not be used for
    // the earlier one.
    QTest::newRow("clock set back over the change")
        << QByteArray("Europe/Berlin") << QList<qint64>{berlinSummer + 1, berlinSummer - 1}
        << QList<QByteArray>{"Sun, 29 Mar 2026 03:00:01 +0200", "Sun, 29 Mar 2026 01:59:59 +0100"};
    // The clock shows the hour from 01:00 twice, so the offset alone tells the two apart.
    QTest::newRow("out of summer time, the hour twice")
        << QByteArray("America/New_York") << QList<qint64>{newYorkWinter - 1, newYorkWinter}
        << QList<QByteArray>{"Sun, 1 Nov 2026 01:59:59 -0400", "Sun, 1 Nov 2026 01:00:00 -0500"};
    QTest::newRow("UTC") << QByteArray("UTC") << QList<qint64>{berlinSummer}
                         << QList<QByteArray>{"Sun, 29 Mar 2026 01:00:00 +0000"};
}

void SmtpMessageTest::dateFollowsTheLocalOffset()
{
    QFETCH(QByteArray, zone);
    QFETCH(QList<qint64>, instants);
    QFETCH(QList<QByteArray>, expectedDates);

    // A null result means that TZ was not set, which differs from set but empty; the restoring
    // below depends on that.
    const QByteArray oldZone = qgetenv("TZ");
    qputenv("TZ", zone);
    // The C library takes up a changed TZ here, so this has to come before the clock is made and
    // asked.
    tzset();
    LocalClock clock;
    QList<QByteArray> dates;
    // A single clock answers for all instants, so an offset it carried over wrongly would show in
    // the next date. The instants are in seconds and are passed on in milliseconds.
    for (qint64 instant : instants)
        dates << SmtpMessage::formatDate(clock.at(instant * 1000));
    // The zone is put back before the comparison, because QCOMPARE leaves the function on failure
    // and the tests that follow would run in the wrong zone.
    if (oldZone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldZone);
    tzset();
    QCOMPARE(dates, expectedDates);
}

// The class with Q_OBJECT is defined in a source file, so its moc output has to be included after
// the class.
QTEST_MAIN(SmtpMessageTest)
#include "tst_smtpmessage.moc"
