/*
 * Drives an IMAP session with scripted and real servers and compares what it reports, event by
 * event, with what each test row expects. The response reader is first checked alone, by feeding
 * it one stream cut in different places. A scripted server then plays one fixed dialogue per row:
 * a small driver object listens to the session's signals, starts the next operation when the one
 * before has ended, and keeps a log that is compared as a whole. Command tags count up from a1, so
 * the script pieces that are strung together must agree on the next number. The remaining tests
 * start Dovecot and read delivered mail through the session or through the mailbox check, with
 * certificates made once at the start.
 */
#include "broadcast/mailboxtest.h"
#include "mailbox/authenticationresults.h"
#include "fakesmtpserver.h"
#include "mailbox/imapresponsereader.h"
#include "mailbox/imapsession.h"
#include "realimapserver.h"
#include "testcertificates.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

// IMAP scripts on the protocol-neutral scripted server.
using Fake = FakeSmtpServer;
using Script = FakeSmtpServer::Script;
using Security = ImapAccount::Security;

// QFETCH takes its values out of a QVariant, so a type used as a column in the data tables has to
// be declared to the meta-type system first.
Q_DECLARE_METATYPE(FakeSmtpServer::Script)
Q_DECLARE_METATYPE(ImapAccount::Security)

namespace {

// The test's sign-in: a made-up password, never a real one.
const char kUser[] = "user";
const char kPassword[] = "secret";
// The length is given because the data begins with a zero byte, at which a constructor without a
// length would stop. It counts 1 + 4 + 1 + 6 = 12 bytes: an empty authorization identity, a zero,
// the user name, a zero, the password, as SASL PLAIN lays them out. It has to be changed together
// with the two constants above.
const QByteArray kPlainResponse = QByteArray("\0user\0secret", 12).toBase64();

// A response in one line: U, T or C, the tag, the text, each literal.
QString showResponse(const ImapResponse &response)
{
    // The tag is shown for each kind and is empty for U and C, so an untagged "OK done" reads
    // "U||OK done", with nothing between the bars.
    const char *kind = response.kind == ImapResponse::Kind::Untagged ? "U"
        : response.kind == ImapResponse::Kind::Tagged                ? "T" : "C";
    QStringList parts{QString::fromLatin1(kind), QString::fromLatin1(response.tag), QString::fromLatin1(response.text)};
    // Line breaks inside a literal become "~", so a literal stays one field on one line: the eight
    // bytes a, CR LF, {2}, CR LF show as "a~{2}~". An empty literal still adds its own empty
    // field.
    for (const QByteArray &literal : response.literals)
        parts << QString::fromLatin1(literal).replace(QStringLiteral("\r\n"), QStringLiteral("~"));
    return parts.join(QLatin1Char('|'));
}

QString showRaw(const QByteArray &raw)
{
    // Each CR LF becomes a bar, so "Hi: a", an empty line and "b" read "Hi: a||b|".
    return QString::fromUtf8(raw).replace(QStringLiteral("\r\n"), QStringLiteral("|"));
}

// Runs one operation after another on a session, each when the one before
// it ended, and writes down what came of each, one line an event.
class Driver : public QObject
{
public:
    // The session is borrowed, not owned. The driver has to exist before the session is opened, or
    // the first signals would go by unheard.
    Driver(ImapSession *session, const QStringList &operations)
        : m_session(session), m_operations(operations)
    {
        // The first operation starts from here, so a session that fails before it is signed in
        // leaves the operations untouched and logs only its failure.
        connect(session, &ImapSession::ready, this, [this] { record(QStringLiteral("ready")); });
        connect(session, &ImapSession::foldersListed, this, [this](const QStringList &folders) {
            record(QStringLiteral("folders: ") + folders.join(QLatin1Char('|')));
        });
        connect(session, &ImapSession::examined, this, [this](const ImapFolderStatus &status) {
            record(QStringLiteral("examined: %1/%2/%3").arg(status.uidValidity).arg(status.uidNext).arg(status.exists));
        });
        connect(session, &ImapSession::uidsFound, this, [this](const QVector<quint32> &uids) {
            QStringList shown;
            for (quint32 uid : uids)
                shown << QString::number(uid);
            record(QStringLiteral("uids: ") + shown.join(QLatin1Char(',')));
        });
        // A message is logged without going through record(), because a fetch may bring several
        // and the next operation must wait for fetchDone.
        connect(session, &ImapSession::messageFetched, this, [this](quint32 uid, const QByteArray &raw, qint64 size) {
            events << QStringLiteral("message %1 %2: %3").arg(uid).arg(size).arg(showRaw(raw));
            messages << raw;
        });
        connect(session, &ImapSession::fetchDone, this, [this] { record(QStringLiteral("fetchDone")); });
        // The end of the session, like a failure below, finishes the run whatever operations are
        // left, and it starts none.
        connect(session, &ImapSession::closed, this, [this] {
            events << QStringLiteral("closed");
            done = true;
        });
        connect(session, &ImapSession::failed, this, [this](const QString &why) {
            events << QStringLiteral("failed: ") + why;
            done = true;
        });
        connect(session, &ImapSession::traced, this, [this](const QString &line) { traces << line; });
    }

    QStringList events;
    QStringList traces;
    // The bytes as they came, for comparisons that the shown form, with its replaced line breaks,
    // could not make exactly.
    QList<QByteArray> messages;
    bool done = false;

private:
    // Logs the event, then takes the next operation off the list and starts it; the signal that
    // answers it leads back here. An operation is a verb and its arguments parted by colons:
    // "fetch:3:4" asks for UID 3 and at most 4 bytes. An argument therefore cannot contain a colon
    // itself, and one left out reads as an empty string or 0. An unknown verb starts nothing, so
    // the test would wait until its time runs out.
    void record(const QString &event)
    {
        events << event;
        // Reached when an operation ended and none is left. With "logout" as the last one, the
        // closed signal ends the run instead.
        if (m_operations.isEmpty()) {
            done = true;
            return;
        }
        const QStringList op = m_operations.takeFirst().split(QLatin1Char(':'));
        const QString verb = op.first();
        if (verb == QLatin1String("list")) {
            m_session->listFolders();
        } else if (verb == QLatin1String("examine")) {
            m_session->examine(op.value(1));
        } else if (verb == QLatin1String("search")) {
            m_session->searchFrom(op.value(1).toUInt());
        } else if (verb == QLatin1String("header")) {
            m_session->searchHeader(op.value(1).toLatin1(), op.value(2));
        } else if (verb == QLatin1String("fetch")) {
            QVector<quint32> uids;
            for (const QString &uid : op.value(1).split(QLatin1Char(',')))
                uids << uid.toUInt();
            m_session->fetch(uids, op.value(2).toLongLong());
        } else if (verb == QLatin1String("fetchfound")) { // the UIDs the last search found
            // The event just logged is the search result, so this verb must follow a search
            // directly. Six characters, "uids: ", are cut off: "uids: 4,5,8" leaves 4, 5 and 8.
            // Empty parts are skipped because a search without a hit would otherwise yield a UID
            // of 0.
            QVector<quint32> uids;
            for (const QString &uid : events.at(events.size() - 1).mid(6).split(QLatin1Char(','), Qt::SkipEmptyParts))
                uids << uid.toUInt();
            m_session->fetch(uids, op.value(1).toLongLong());
        } else if (verb == QLatin1String("logout")) {
            m_session->logout();
        }
    }

    ImapSession *m_session;
    // Used up from the front as the events come in.
    QStringList m_operations;
};

// The opening of a connection that is encrypted from its first byte: the handshake comes before
// the greeting. The session has to ask for the capabilities although the greeting names some. This
// uses tag a1, so what follows starts at a2.
Script tlsGreeting(const QByteArray &capabilities = "IMAP4rev1 SASL-IR AUTH=PLAIN")
{
    return {Fake::startTls(), Fake::send("* OK [CAPABILITY IMAP4rev1] Ready\r\n"),
            Fake::expect("a1 CAPABILITY\r\n"),
            Fake::send("* CAPABILITY " + capabilities + "\r\na1 OK Capability completed\r\n")};
}

// The argument is the list announced in answer to a1, before the sign-in. It needs SASL-IR and
// AUTH=PLAIN, because the script expects the credentials on the AUTHENTICATE line itself. The
// reply to the sign-in then brings a new list with LITERAL+, on which the header search row
// relies. The next tag is a3.
Script signedIn(const QByteArray &capabilitiesAfter = "IMAP4rev1 SASL-IR AUTH=PLAIN")
{
    return tlsGreeting(capabilitiesAfter)
        + Script{Fake::expect("a2 AUTHENTICATE PLAIN " + kPlainResponse + "\r\n"),
                 Fake::send("a2 OK [CAPABILITY IMAP4rev1 LITERAL+] Logged in\r\n")};
}

// The tag must be the one after the last command of the script before it. The BYE comes ahead of
// the tagged OK, and here it has to count as a regular end, reported as closed and not as a
// failure. The session is then expected to close the connection.
Script logoutAs(const QByteArray &tag)
{
    return {Fake::expect(tag + " LOGOUT\r\n"), Fake::send("* BYE Logging out\r\n" + tag + " OK Logout completed\r\n"),
            Fake::awaitClose()};
}

} // namespace

class TstImapSession : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots, and a failure in it keeps them from running.
    // A slot whose name ends in _data fills the table for the slot of the same name without the
    // ending, which then runs once per row.
    void initTestCase();
    void reader_data();
    void reader();
    void conversation_data();
    void conversation();
    void certificatePin_data();
    void certificatePin();
    void realDovecot_data();
    void realDovecot();
    void mailboxTest_data();
    void mailboxTest();

private:
    // Shared by the tests, which only read from it once initTestCase() has filled it.
    TestCertificates m_certificates;
};

void TstImapSession::initTestCase()
{
    QString why;
    QVERIFY2(m_certificates.make(&why), qPrintable(why));
}

// The same responses and the same error however the bytes are cut: in one
// piece, at every single cut, and byte by byte.
void TstImapSession::reader_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("responses");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("responseLimit"); // 0: 1500 bytes (literals up to 1 KiB)

    // A plus sign with nothing after it is still a continuation, with an empty text.
    QTest::newRow("untagged, tagged, continuation; a bare LF ends a line too")
        << QByteArray("* OK [CAPABILITY IMAP4rev1] ready\r\na1 NO [ALERT] no\n+ go on\r\n+\r\n")
        << QStringList{"U||OK [CAPABILITY IMAP4rev1] ready", "T|a1|NO [ALERT] no", "C||go on", "C||"} << "" << 0;
    // The first literal is eight bytes long and holds a line break and a "{2}", neither of which
    // may end it or announce another. The three bytes of the last one are a bracket and CR LF, so
    // the bracket that closes the response is the one after it. The announcements stay in the text
    // where they stood, while the contents are kept apart in order. The "z" alone on a line is a
    // tag with an empty text.
    QTest::newRow("literals kept whole and apart, {n+} too, an empty one")
        << QByteArray("* 1 FETCH (BODY[] {8}\r\na\r\n{2}\r\n UID 3 X {0}\r\n Y {3+}\r\n)\r\n)\r\nz\r\n")
        << QStringList{"U||1 FETCH (BODY[] {8} UID 3 X {0} Y {3+})|a~{2}~||)~", "T|z|"} << "" << 0;
    // If "{5}" were taken for an announcement, the next five bytes, "a1 OK", would be swallowed as
    // its content.
    QTest::newRow("a continuation announces no literal")
        << QByteArray("+ {5}\r\na1 OK\r\n") << QStringList{"C||{5}", "T|a1|OK"} << "" << 0;
    // Only 3 of the 10 announced bytes arrive. That is no error, since more could follow.
    QTest::newRow("an unfinished response is held back")
        << QByteArray("* OK done\r\n* 1 FETCH (BODY[] {10}\r\nabc")
        << QStringList{"U||OK done"} << "" << 0;
    // The bound is 1024 bytes, and the announcement alone has to raise the error: no byte of the
    // literal follows.
    QTest::newRow("a literal over the bound, the response before it kept")
        << QByteArray("* OK done\r\n* 1 FETCH (BODY[] {1025}\r\n") << QStringList{"U||OK done"}
        << "The IMAP server sent a block of 1025 bytes, more than the 1 KiB allowed." << 0;
    // Each literal of 1000 bytes is under the bound of 1024 for one, but the two make 2000 against
    // 1500 for the response.
    QTest::newRow("literals over the response's bound together")
        << QByteArray("* X {1000}\r\n" + QByteArray(1000, 'a') + "{1000}\r\n" + QByteArray(1000, 'b') + "\r\n")
        << QStringList{} << "The IMAP server sent a response of more than 1500 bytes." << 0;
    // The star and the space count towards the line and its ending does not: 2 + (max - 2) is
    // exactly the bound, 2 + (max - 1) one byte more. The response limit is raised to 1 MiB so
    // that the line bound is the one reached.
    QTest::newRow("a line at the bound, then one past it")
        << QByteArray("* " + QByteArray(ImapResponseReader::maxLineBytes - 2, 'x') + "\r\n* "
                      + QByteArray(ImapResponseReader::maxLineBytes - 1, 'y') + "\r\n")
        << QStringList{"U||" + QString(ImapResponseReader::maxLineBytes - 2, QLatin1Char('x'))}
        << "The IMAP server sent a line longer than 64 KiB." << (1 << 20);
}

void TstImapSession::reader()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, responses);
    QFETCH(QString, error);
    QFETCH(int, responseLimit);

    // Runs the stream through a fresh reader, cut at the given offsets, and returns the responses
    // and the error. The stream's own size is added as a last cut, so the rest is fed too: 10
    // bytes cut at 4 go in as 4 and 6. Feeding does not stop at an error, so the reader has to
    // hold on to it and give out nothing from later bytes.
    auto readIn = [&](const QList<qsizetype> &cuts) {
        ImapResponseReader reader;
        reader.setLimits(1024, responseLimit > 0 ? responseLimit : 1500);
        qsizetype from = 0;
        for (const qsizetype cut : cuts + QList<qsizetype>{stream.size()}) {
            reader.feed(stream.mid(from, cut - from));
            from = cut;
        }
        QStringList read;
        // The same object is filled again and again, so next() has to replace its literals as
        // well. In the row with literals, the "T|z|" at the end would otherwise still show those
        // of the response before.
        ImapResponse response;
        while (reader.next(&response))
            read << showResponse(response);
        // The error is asked for after the finished responses have been taken out, which is how a
        // row can expect both.
        return qMakePair(read, reader.error());
    };
    const auto expected = qMakePair(responses, error);
    QCOMPARE(readIn({}), expected);
    // Every cut of the short streams, a few of the long ones.
    const qsizetype step = stream.size() > 1000 ? 997 : 1;
    // Collects the cuts tried one at a time, to use them together at the end. A short stream is
    // then fed byte by byte, a long one in pieces of 997 bytes after the first byte.
    QList<qsizetype> bytewise;
    for (qsizetype cut = 1; cut < stream.size(); cut += step) {
        QCOMPARE(readIn({cut}), expected);
        bytewise << cut;
    }
    QCOMPARE(readIn(bytewise), expected);
}

void TstImapSession::conversation_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<Security>("security");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // In milliseconds; 0 leaves the session's own time limits in place.
    QTest::addColumn<int>("replyMs");
    // Written as Driver::record() reads them: a verb, then its arguments after colons.
    QTest::addColumn<QStringList>("operations");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("trace"); // a line the trace must hold

    const QString user = QString::fromLatin1(kUser);
    const QString password = QString::fromLatin1(kPassword);
    const QStringList none;

    // The examined event shows UIDVALIDITY, UIDNEXT and the message count. The search from 4 drops
    // the 3 the server sent and sorts the rest; the fetch folds 4, 5, 8 into "4:5,8" and uses
    // PEEK, which leaves messages unseen. The answer with flags alone must not become a message.
    // UID 8 comes after its body and without RFC822.SIZE, and its size is then the 2 bytes
    // received.
    QTest::newRow("examine, search, fetch with literals, logout")
        << (signedIn()
            + Script{Fake::expect("a3 EXAMINE \"INBOX\"\r\n"),
                     Fake::send("* FLAGS (\\Seen)\r\n* 7 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 42] UIDs valid\r\n"
                                "* OK [UIDNEXT 9] Predicted next UID\r\na3 OK [READ-ONLY] Examine completed\r\n"),
                     Fake::expect("a4 UID SEARCH UID 4:*\r\n"),
                     Fake::send("* SEARCH 3 8 5 4\r\na4 OK Search completed\r\n"),
                     Fake::expect("a5 UID FETCH 4:5,8 (UID RFC822.SIZE BODY.PEEK[]<0.100>)\r\n"),
                     Fake::send("* 2 FETCH (UID 4 RFC822.SIZE 12 BODY[]<0> {12}\r\nHi: a\r\n\r\nb\r\n)\r\n"),
                     // The server's news of flags in between, and a body that
                     // looks like the end of a line and a literal.
                     Fake::sendBytewise("* 3 FETCH (FLAGS (\\Seen))\r\n"
                                        "* 3 FETCH (UID 5 RFC822.SIZE 500 BODY[]<0> {5}\r\n)ab{3)\r\n"
                                        "* 4 FETCH (BODY[]<0> {2}\r\nok UID 8)\r\n"
                                        "a5 OK Fetch completed\r\n")}
            + logoutAs("a6"))
        << Security::Tls << user << password << 0
        << QStringList{"examine:INBOX", "search:4", "fetchfound:100", "logout"}
        << QStringList{"ready", "examined: 42/9/7", "uids: 4,5,8", "message 4 12: Hi: a||b|",
                       "message 5 500: )ab{3", "message 8 2: ok", "fetchDone", "closed"}
        << "a2 AUTHENTICATE PLAIN ***";

    // In IMAP the star stands for the highest UID and a range may run either way, so "9:*" in a
    // folder that ends at 7 means 7 to 9 and matches 7. The session has to drop that hit itself,
    // or old mail would be found again on each search.
    QTest::newRow("a search past the last UID finds nothing")
        << (signedIn()
            + Script{Fake::expect("a3 UID SEARCH UID 9:*\r\n"), Fake::send("* SEARCH 7\r\na3 OK Search completed\r\n")}
            + logoutAs("a4"))
        << Security::Tls << user << password << 0 << QStringList{"search:9", "logout"}
        << QStringList{"ready", "uids: ", "closed"} << "";

    // The server ignores the limit and sends 9 bytes where 4 were asked for. The session hands on
    // "abcd" but keeps 9 as the size, so a cut can be told from the two.
    QTest::newRow("a body cut at the most asked for")
        << (signedIn()
            + Script{Fake::expect("a3 UID FETCH 3 (UID RFC822.SIZE BODY.PEEK[]<0.4>)\r\n"),
                     Fake::send("* 1 FETCH (UID 3 RFC822.SIZE 9 BODY[]<0> {9}\r\nabcdefghi)\r\na3 OK Fetch completed\r\n")}
            + logoutAs("a4"))
        << Security::Tls << user << password << 0 << QStringList{"fetch:3:4", "logout"}
        << QStringList{"ready", "message 3 9: abcd", "fetchDone", "closed"} << "";

    // "&APw-" stands for u umlaut and "&-" for a plain ampersand; the name sent as a literal is
    // decoded like the quoted ones. A folder marked NoSelect is left out because it cannot be
    // examined. The decoded name has to be encoded again on the way back, as the EXAMINE line
    // shows. The server sends no UIDNEXT here, so it is reported as 0.
    QTest::newRow("folders in modified UTF-7 and a literal, none that cannot be opened; a folder examined by its encoded name")
        << (signedIn()
            + Script{Fake::expect("a3 LIST \"\" \"*\"\r\n"),
                     Fake::send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
                                "* LIST (\\HasNoChildren) \"/\" \"Entw&APw-rfe\"\r\n"
                                "* LIST () \"/\" {6}\r\nTo&-do\r\n"
                                "* LIST () \".\" &ZeVnLIqe-\r\n"
                                "* LIST (\\NoSelect \\HasChildren) \"/\" \"[Gmail]\"\r\n"
                                "a3 OK List completed\r\n"),
                     Fake::expect("a4 EXAMINE \"Entw&APw-rfe\"\r\n"),
                     Fake::send("* 0 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\na4 OK [READ-ONLY] done\r\n")}
            + logoutAs("a5"))
        << Security::Tls << user << password << 0
        << QStringList{"list", QStringLiteral("examine:Entw\u00fcrfe"), "logout"}
        << QStringList{"ready", QStringLiteral("folders: INBOX|Entw\u00fcrfe|To&do|\u65e5\u672c\u8a9e"),
                       "examined: 5/0/0", "closed"}
        << "";

    // The quote inside the first value is escaped with a backslash. The second value is 7 bytes in
    // UTF-8, two each for the umlaut and the sharp s, and goes out as "{7+}" without waiting,
    // since the sign-in reply announced LITERAL+. The C++ string is split before the last "e",
    // which would otherwise be read as another digit of the hex escape. A bare SEARCH answer is an
    // empty result, not an error.
    QTest::newRow("header search: quoted, and non-ASCII with CHARSET as a literal")
        << (signedIn()
            + Script{Fake::expect("a3 UID SEARCH HEADER \"Message-ID\" \"<a\\\"b@x>\"\r\n"),
                     Fake::send("* SEARCH 12\r\na3 OK Search completed\r\n"),
                     Fake::expect("a4 UID SEARCH CHARSET UTF-8 HEADER \"Subject\" {7+}\r\nGr\xc3\xbc\xc3\x9f" "e\r\n"),
                     Fake::send("* SEARCH\r\na4 OK Search completed\r\n")}
            + logoutAs("a5"))
        << Security::Tls << user << password << 0
        << QStringList{"header:Message-ID:<a\"b@x>", QStringLiteral("header:Subject:Gr\u00fc\u00dfe"), "logout"}
        << QStringList{"ready", "uids: 12", "uids: ", "closed"} << "";

    // The credentials travel alone on their line here, so the trace has to hide the line whole.
    QTest::newRow("AUTHENTICATE PLAIN without SASL-IR waits for the continuation")
        << (tlsGreeting("IMAP4rev1 AUTH=PLAIN")
            + Script{Fake::expect("a2 AUTHENTICATE PLAIN\r\n"), Fake::send("+ \r\n"),
                     Fake::expect(kPlainResponse + "\r\n"), Fake::send("a2 OK Logged in\r\n")}
            + logoutAs("a3"))
        << Security::Tls << user << password << 0 << QStringList{"logout"}
        << QStringList{"ready", "closed"} << "***";

    // Both the quote and the backslash in the user name need a backslash before them. The trace
    // keeps the user name as sent and hides the password.
    QTest::newRow("LOGIN where PLAIN is not offered, strings quoted")
        << (tlsGreeting("IMAP4rev1 AUTH=CRAM-MD5")
            + Script{Fake::expect("a2 LOGIN \"u\\\"s\\\\er\" \"secret\"\r\n"), Fake::send("a2 OK Logged in\r\n")}
            + logoutAs("a3"))
        << Security::Tls << "u\"s\\er" << password << 0 << QStringList{"logout"}
        << QStringList{"ready", "closed"} << "a2 LOGIN \"u\\\"s\\\\er\" ***";

    // A quoted string cannot carry the accented letter, so the password goes as a literal. Its
    // length counts bytes, not characters: six characters, of which the accented one takes two,
    // make 7. The content may only follow once the server has answered with a plus.
    QTest::newRow("LOGIN with a non-ASCII password: a literal that waits for the server")
        << (tlsGreeting("IMAP4rev1")
            + Script{Fake::expect("a2 LOGIN \"user\" {7}\r\n"), Fake::send("+ Ready for literal data\r\n"),
                     Fake::expect("s\xc3\xa9" "cret\r\n"), Fake::send("a2 OK Logged in\r\n")}
            + logoutAs("a3"))
        << Security::Tls << user << QStringLiteral("s\u00e9cret") << 0 << QStringList{"logout"}
        << QStringList{"ready", "closed"} << "a2 LOGIN \"user\" ***";

    // With LITERAL+ the content follows its announcement at once; the script sends no
    // continuation, so a session that waited for one would get stuck.
    QTest::newRow("LOGIN with a non-ASCII password under LITERAL+")
        << (tlsGreeting("IMAP4rev1 LITERAL+")
            + Script{Fake::expect("a2 LOGIN \"user\" {7+}\r\ns\xc3\xa9" "cret\r\n"), Fake::send("a2 OK Logged in\r\n")}
            + logoutAs("a3"))
        << Security::Tls << user << QStringLiteral("s\u00e9cret") << 0 << QStringList{"logout"}
        << QStringList{"ready", "closed"} << "";

    // The lines sent behind the STARTTLS reply carry the tag of the next command, a3, and offer
    // PLAIN. Were they still in the buffer after the handshake, they would answer a3 and the
    // session would choose AUTHENTICATE. The list sent under TLS offers no PLAIN, so the expected
    // LOGIN at a4 shows which of the two was used.
    QTest::newRow("STARTTLS, the capabilities asked again, what came before TLS dropped")
        << Script{Fake::send("* OK Ready\r\n"), Fake::expect("a1 CAPABILITY\r\n"),
                  Fake::send("* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\na1 OK done\r\n"),
                  Fake::expect("a2 STARTTLS\r\n"),
                  // Offers slipped in before TLS count for nothing.
                  Fake::send("a2 OK Begin TLS negotiation now\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\na3 OK done\r\n"),
                  Fake::startTls(), Fake::expect("a3 CAPABILITY\r\n"),
                  Fake::send("* CAPABILITY IMAP4rev1 AUTH=CRAM-MD5\r\na3 OK done\r\n"),
                  Fake::expect("a4 LOGIN \"user\" \"secret\"\r\n"),
                  Fake::send("a4 OK Logged in\r\n")}
            + logoutAs("a5")
        << Security::StartTls << user << password << 0 << QStringList{"logout"}
        << QStringList{"ready", "closed"} << "";

    // PLAIN is on offer, yet the script expects no further command: the session has to close the
    // connection before a password is sent.
    QTest::newRow("no STARTTLS offered: no sign-in over plain text")
        << Script{Fake::send("* OK Ready\r\n"), Fake::expect("a1 CAPABILITY\r\n"),
                  Fake::send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\na1 OK done\r\n"), Fake::awaitClose()}
        << Security::StartTls << user << password << 0 << none
        << QStringList{"failed: The IMAP server does not offer STARTTLS, and the password never goes over "
                       "a plain connection. Choose TLS (usually port 993) in Tools > Mailbox."}
        << "";

    // LOGINDISABLED rules out LOGIN and the one mechanism offered is not PLAIN, so no second
    // command is sent.
    QTest::newRow("LOGINDISABLED and no PLAIN")
        << (tlsGreeting("IMAP4rev1 LOGINDISABLED AUTH=GSSAPI") + Script{Fake::awaitClose()})
        << Security::Tls << user << password << 0 << none
        << QStringList{"failed: The IMAP server offers no way of signing in that Quillora knows (neither "
                       "AUTHENTICATE PLAIN nor LOGIN). Ask its administrator."}
        << "";

    // The server's text ends with a full stop here and without one in the next row; the message
    // shows a single one in both cases.
    QTest::newRow("sign-in refused, the server's words shown")
        << (tlsGreeting()
            + Script{Fake::expect("a2 AUTHENTICATE PLAIN " + kPlainResponse + "\r\n"),
                     Fake::send("a2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), Fake::awaitClose()})
        << Security::Tls << user << password << 0 << none
        << QStringList{"failed: The IMAP server refused the sign-in: [AUTHENTICATIONFAILED] Authentication "
                       "failed. Check the user name and the password in Tools > Mailbox."}
        << "";

    // The escape character must reach the message as the four visible characters "\x1b", so that
    // it cannot act on a terminal or a log.
    QTest::newRow("the server's control characters made visible")
        << (signedIn()
            + Script{Fake::expect("a3 EXAMINE \"Nope\"\r\n"),
                     Fake::send("a3 NO Mailbox \x1b[31mdoesn't exist\r\n"), Fake::awaitClose()})
        << Security::Tls << user << password << 0 << QStringList{"examine:Nope"}
        << QStringList{"ready", "failed: The IMAP server could not open the folder \"Nope\": Mailbox "
                                "\\x1b[31mdoesn't exist. Check the folder in Tools > Mailbox."}
        << "";

    // The same untagged BYE is a regular end during a logout. With another command open, it has to
    // fail that command at once, without waiting for the tagged reply.
    QTest::newRow("BYE in the middle of a command")
        << (signedIn()
            + Script{Fake::expect("a3 EXAMINE \"INBOX\"\r\n"), Fake::send("* BYE Server shutting down\r\n"),
                     Fake::awaitClose()})
        << Security::Tls << user << password << 0 << QStringList{"examine:INBOX"}
        << QStringList{"ready", "failed: The IMAP server ended the session: Server shutting down. Try again later."}
        << "";

    // No command has been sent at this point, so a1 never appears in the script.
    QTest::newRow("BYE for a greeting")
        << Script{Fake::startTls(), Fake::send("* BYE Too many connections\r\n"), Fake::awaitClose()}
        << Security::Tls << user << password << 0 << none
        << QStringList{"failed: The IMAP server turned the connection away: Too many connections. Try again later."}
        << "";

    // The limit in the message equals 2 MiB, 2097152 bytes, plus the 10 asked for. None of the
    // announced bytes is sent, so the session has to give up on the announcement alone.
    QTest::newRow("a literal over the bound")
        << (signedIn()
            + Script{Fake::expect("a3 UID FETCH 1 (UID RFC822.SIZE BODY.PEEK[]<0.10>)\r\n"),
                     Fake::send("* 1 FETCH (UID 1 BODY[]<0> {3000000}\r\n"), Fake::awaitClose()})
        << Security::Tls << user << password << 0 << QStringList{"fetch:1:10"}
        << QStringList{"ready", "failed: The IMAP server sent a block of 3000000 bytes, more than the 2097162 "
                                "bytes allowed. The session was ended; try again later."}
        << "";

    // The 70000 digits have no line ending, so the session must stop at 65536 bytes and not wait
    // for the end of the line.
    QTest::newRow("a line over the bound")
        << (signedIn()
            + Script{Fake::expect("a3 UID SEARCH UID 1:*\r\n"),
                     Fake::send("* SEARCH " + QByteArray(70000, '1')), Fake::awaitClose()})
        << Security::Tls << user << password << 0 << QStringList{"search:1"}
        << QStringList{"ready", "failed: The IMAP server sent a line longer than 64 KiB. The session was "
                                "ended; try again later."}
        << "";

    // A wait of 200 ms is reported as "1 second", not as 0.
    QTest::newRow("silence after a command")
        << (signedIn() + Script{Fake::expect("a3 EXAMINE \"INBOX\"\r\n"), Fake::awaitClose()})
        << Security::Tls << user << password << 200 << QStringList{"examine:INBOX"}
        << QStringList{"ready", "failed: The IMAP server stopped answering (nothing for 1 second). Try again later."}
        << "";
}

// Plays one row: the scripted server, the session and the driver run in one event loop until the
// session has closed or failed or the operations have run out. The log is compared first, then the
// script has to be used up, and last the trace is searched.
void TstImapSession::conversation()
{
    QFETCH(Script, script);
    QFETCH(Security, security);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, replyMs);
    QFETCH(QStringList, operations);
    QFETCH(QStringList, events);
    QFETCH(QString, trace);

    Fake server({script});
    server.setTlsIdentity(m_certificates.certificate(QStringLiteral("good")),
                          m_certificates.key(QStringLiteral("good")));
    ImapSession session;
    // The server's certificate comes from the test's own authority, which the session has to be
    // told about for the handshake to succeed.
    session.setExtraCaCertificates(m_certificates.authority());
    if (replyMs > 0) {
        // The other time limits keep their defaults.
        ImapTimeouts timeouts;
        timeouts.replyMs = replyMs;
        session.setTimeouts(timeouts);
    }
    // Declared after the session, so it is destroyed first and never holds a pointer to a session
    // that is gone.
    Driver driver(&session, operations);
    ImapAccount account;
    account.server = QStringLiteral("127.0.0.1");
    account.port = server.port();
    account.security = security;
    account.userName = user;
    account.password = password;
    session.open(account);

    QTRY_VERIFY_WITH_TIMEOUT(driver.done, 20000);
    QCOMPARE(driver.events, events);
    // Tried repeatedly because the server may notice the closed connection a little after the
    // session has reported its end.
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));
    if (!trace.isEmpty())
        QVERIFY2(driver.traces.contains(trace), qPrintable(driver.traces.join(QLatin1Char('\n'))));
    // Neither the password nor the response that carries it in the trace.
    const QString traces = driver.traces.join(QLatin1Char('\n'));
    QVERIFY(!traces.contains(password));
    QVERIFY(!traces.contains(QString::fromLatin1(kPlainResponse)));
}

// Real Dovecot with a certificate of its own making: the pin sets aside
// only the missing authority, and only for the certificate pinned.
void TstImapSession::certificatePin_data()
{
    QTest::addColumn<QString>("pinnedName"); // whose SHA-256 is pinned; empty: none
    QTest::addColumn<bool>("signsIn");
    // Whether the report offers the refused certificate for pinning; false where it was accepted,
    // as nothing is left to decide.
    QTest::addColumn<bool>("trustable");

    QTest::newRow("the pinned self-made certificate") << "selfmade" << true << false;
    QTest::newRow("another certificate pinned") << "good" << false << true;
    QTest::newRow("nothing pinned") << "" << false << true;
}

void TstImapSession::certificatePin()
{
    QFETCH(QString, pinnedName);
    QFETCH(bool, signsIn);
    QFETCH(bool, trustable);

    RealImapServer dovecot;
    dovecot.setTlsIdentity(m_certificates.certificatePath(QStringLiteral("selfmade")),
                           m_certificates.keyPath(QStringLiteral("selfmade")));
    dovecot.addUser(QString::fromLatin1(kUser), QString::fromLatin1(kPassword));
    QString why;
    QVERIFY2(dovecot.start(&why), qPrintable(why));

    MailboxTest test;
    // The authority does not help here, since the server's certificate was not issued by it; that
    // leaves the pin as the one thing that differs between the rows.
    test.setExtraCaCertificates(m_certificates.authority());
    // Set up before the start so that the signal cannot be missed.
    QSignalSpy finished(&test, &MailboxTest::finished);
    MailboxSettings mailbox;
    mailbox.server = QStringLiteral("127.0.0.1");
    mailbox.port = dovecot.imapsPort();
    mailbox.security = MailboxSettings::Security::Tls;
    mailbox.userName = QString::fromLatin1(kUser);
    if (!pinnedName.isEmpty()) {
        // The pin is the SHA-256 of the certificate in hex, kept with the server and port it was
        // given for. Without a name the three fields stay at their defaults.
        mailbox.pinnedCertificate = m_certificates.certificate(pinnedName).digest(QCryptographicHash::Sha256).toHex();
        mailbox.pinnedServer = mailbox.server;
        mailbox.pinnedPort = mailbox.port;
    }
    test.start(mailbox, QString::fromLatin1(kPassword));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
    const MailboxTest::Report &report = test.report();
    // The problem text is printed on a mismatch, which a plain comparison of two booleans would
    // hide.
    QVERIFY2(report.ok == signsIn, qPrintable(report.problem));
    QCOMPARE(report.signedIn, signsIn);
    QCOMPARE(report.certificateRefused, !signsIn);
    QCOMPARE(report.certificateTrustable, trustable);
    // The certificate the server presented is reported whether it was accepted or not.
    QCOMPARE(report.certificate, m_certificates.certificate(QStringLiteral("selfmade")));
    if (!signsIn)
        QVERIFY2(report.problem.contains(QLatin1String("unknown issuer")), qPrintable(report.problem));
}

void TstImapSession::realDovecot_data()
{
    QTest::addColumn<Security>("security");
    QTest::newRow("STARTTLS on the IMAP port") << Security::StartTls;
    QTest::newRow("TLS on the IMAPS port") << Security::Tls;
}

// Three delivered messages read byte for byte, none of them seen after, and
// a UIDVALIDITY that changes when the server's record of UIDs goes.
void TstImapSession::realDovecot()
{
    QFETCH(Security, security);

    RealImapServer dovecot;
    dovecot.setTlsIdentity(m_certificates.certificatePath(QStringLiteral("good")),
                           m_certificates.keyPath(QStringLiteral("good")));
    dovecot.addUser(QString::fromLatin1(kUser), QString::fromLatin1(kPassword));
    QString why;
    QVERIFY2(dovecot.start(&why), qPrintable(why));
    // The second body looks like a literal's announcement and the end of a response. The third has
    // one line of 100000 characters, longer than the 64 KiB allowed for a protocol line, which
    // must not matter inside a literal. It also holds bytes outside ASCII.
    const QList<QByteArray> delivered = {
        "From: a@example.org\r\nSubject: one\r\n\r\nFirst.\r\n",
        "From: b@example.org\r\nSubject: two\r\n\r\n{5}\r\n) literal-looking\r\n",
        "From: c@example.org\r\nSubject: three\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "Gr\xc3\xbc\xc3\x9f" "e\r\n" + QByteArray(100000, 'x') + "\r\n",
    };
    for (const QByteArray &raw : delivered)
        QVERIFY(dovecot.deliver(QString::fromLatin1(kUser), raw));

    ImapAccount account;
    account.server = QStringLiteral("127.0.0.1");
    account.port = security == Security::Tls ? dovecot.imapsPort() : dovecot.imapPort();
    account.security = security;
    account.userName = QString::fromLatin1(kUser);
    account.password = QString::fromLatin1(kPassword);

    // Kept outside the block below for the comparison with the value read after the reset.
    quint32 firstValidity = 0;
    {
        // The block ends this session and its driver before the mail files are inspected and the
        // UIDs are reset.
        ImapSession session;
        session.setExtraCaCertificates(m_certificates.authority());
        // A million bytes per message is more than the longest one has, so nothing is cut.
        Driver driver(&session, {"list", "examine:INBOX", "search:1", "fetchfound:1000000", "logout"});
        session.open(account);
        QTRY_VERIFY_WITH_TIMEOUT(driver.done, 20000);
        // The nine are ready, folders, examined, uids, three messages, fetchDone and closed. The
        // count is checked before the log is read by position. The output is cut to 2000
        // characters because of the long message.
        QVERIFY2(driver.events.size() == 9, qPrintable(driver.events.join(QLatin1Char('\n')).left(2000) + dovecot.log()));
        QCOMPARE(driver.events.at(1), QStringLiteral("folders: INBOX"));
        // Three deliveries into a new mailbox leave 4 as the next UID and 3 messages.
        QVERIFY2(driver.events.at(2).endsWith(QLatin1String("/4/3")), qPrintable(driver.events.at(2)));
        // Takes the number between the space and the first slash: "examined: 17/4/3" gives 17.
        firstValidity = driver.events.at(2).section(QLatin1Char(' '), 1).section(QLatin1Char('/'), 0, 0).toUInt();
        QCOMPARE(driver.events.at(3), QStringLiteral("uids: 1,2,3"));
        QCOMPARE(driver.messages, delivered);
        QCOMPARE(driver.events.last(), QStringLiteral("closed"));
        QVERIFY(session.tlsDescription().startsWith(QLatin1String("TLS 1.")));
    }
    // Maildir keeps \Seen as an "S" among the flags after ":2,".
    const QStringList files = dovecot.messageFiles(QString::fromLatin1(kUser));
    QCOMPARE(files.size(), 3);
    // Only the part after ":2," is searched, as the name before it may contain an S of its own. A
    // file without that mark has no flags and passes.
    for (const QString &file : files)
        QVERIFY2(!file.section(QLatin1String(":2,"), 1).contains(QLatin1Char('S')), qPrintable(file));

    QVERIFY2(dovecot.resetUidValidity(QString::fromLatin1(kUser), &why), qPrintable(why));
    ImapSession session;
    session.setExtraCaCertificates(m_certificates.authority());
    Driver driver(&session, {"examine:INBOX", "logout"});
    session.open(account);
    QTRY_VERIFY_WITH_TIMEOUT(driver.done, 20000);
    // The events are ready, examined and closed.
    QCOMPARE(driver.events.size(), 3);
    const quint32 secondValidity = driver.events.at(1).section(QLatin1Char(' '), 1).section(QLatin1Char('/'), 0, 0).toUInt();
    // Zero would mean that the server sent no UIDVALIDITY, which would differ from the first value
    // without proving a change.
    QVERIFY(secondValidity != 0 && secondValidity != firstValidity);
}

void TstImapSession::mailboxTest_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("folder");
    // Kept apart from ok because the row with the unknown folder signs in and still fails.
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("problem");

    const QString password = QString::fromLatin1(kPassword);
    QTest::newRow("signed in: folders and count") << password << "INBOX" << true << true << "";
    QTest::newRow("wrong password")
        << "not-the-password" << "INBOX" << false << false
        << "The IMAP server refused the sign-in: [AUTHENTICATIONFAILED] Authentication failed. Check the "
           "user name and the password in Tools > Mailbox.";
    QTest::newRow("no such folder: the folders there still offered")
        << password << "Bounces" << true << false
        << "The IMAP server could not open the folder \"Bounces\": Mailbox doesn't exist: Bounces. Check "
           "the folder in Tools > Mailbox.";
}

void TstImapSession::mailboxTest()
{
    QFETCH(QString, password);
    QFETCH(QString, folder);
    QFETCH(bool, signedIn);
    QFETCH(bool, ok);
    QFETCH(QString, problem);

    RealImapServer dovecot;
    dovecot.setTlsIdentity(m_certificates.certificatePath(QStringLiteral("good")),
                           m_certificates.keyPath(QStringLiteral("good")));
    dovecot.addUser(QString::fromLatin1(kUser), QString::fromLatin1(kPassword));
    QString why;
    QVERIFY2(dovecot.start(&why), qPrintable(why));
    QVERIFY(dovecot.deliver(QString::fromLatin1(kUser), "Subject: a\r\n\r\none\r\n"));
    // Delivered last, and the only one of the two messages with this header, so a proposal taken
    // from the older message would not match.
    const QByteArray newest = "Authentication-Results: mx.example.org; spf=pass smtp.mailfrom=example.org\r\n"
                              "Subject: b\r\n\r\ntwo\r\n";
    QVERIFY(dovecot.deliver(QString::fromLatin1(kUser), newest));

    MailboxTest test;
    test.setExtraCaCertificates(m_certificates.authority());
    QSignalSpy finished(&test, &MailboxTest::finished);
    MailboxSettings mailbox;
    mailbox.server = QStringLiteral("127.0.0.1");
    mailbox.port = dovecot.imapPort();
    mailbox.security = MailboxSettings::Security::StartTls;
    mailbox.userName = QString::fromLatin1(kUser);
    mailbox.folder = folder;
    test.start(mailbox, password);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
    QVERIFY(!test.isRunning());
    const MailboxTest::Report &report = test.report();
    // Dovecot adds its timings to some replies.
    QString shown = report.problem;
    // Turns "exist: Bounces (0.001 + 0.000 secs)." into "exist: Bounces.", with the space before
    // the bracket removed as well; the times differ from run to run.
    shown.remove(QRegularExpression(QStringLiteral(" \\([0-9.]+( \\+ [0-9.]+)* secs\\)")));
    QCOMPARE(shown, problem);
    QCOMPARE(report.ok, ok);
    QCOMPARE(report.signedIn, signedIn);
    // The list is expected even when the chosen folder does not exist, so that another can be
    // picked.
    QCOMPARE(report.folders, signedIn ? QStringList{"INBOX"} : QStringList());
    QCOMPARE(report.messages, ok ? 2u : 0u);
    // What is proposed comes from the newest message.
    QCOMPARE(report.proposedAuthservId, ok ? AuthenticationResults::topmostAuthservId(newest) : QString());
    QCOMPARE(report.certificateRefused, false);
    // An equality, not an implication: with the wrong password the report must not name a TLS
    // version, although the connection got as far as the sign-in.
    QVERIFY(report.tls.startsWith(QLatin1String("TLS 1.")) == signedIn);
}

// Starts an application without a GUI but with the event loop that the sockets and signals need.
// The moc output is included below because the class with Q_OBJECT is defined in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TstImapSession)
#include "tst_imapsession.moc"
