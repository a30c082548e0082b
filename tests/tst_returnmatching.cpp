// What lets a message be matched when it comes back, as a broadcast sends
// it: with a mailbox set, each Message-ID and ENVID names its broadcast and
// its row of the delivery record, each unsubscribe mailto carries its
// address's token; without one, the messages are as they always were.
#include "broadcast/broadcast.h"
#include "fakesmtpserver.h"
#include "smtp/returntokens.h"
#include "storesupport.h"
#include "store/deliveryrecord.h"
#include "store/returnedrecord.h"
#include "testbroadcasthost.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QtTest>

namespace {

// The number of addresses is tied to the literal "3 Messages Sent" in broadcast(). The first holds
// '+' and '=', which xtext has to escape, and the second mixes upper and lower case.
const QStringList kAddresses = {"a+x=y@example.net", "Bob@Example.net", "carol@example.net"};

// The value of that header in a message as the server took it, unfolded.
QByteArray headerValue(const QByteArray &message, const QByteArray &name)
{
    // The body is cut off at the first blank line, so text there that looks like a header cannot
    // match.
    const QByteArray header = message.left(message.indexOf("\r\n\r\n"));
    QByteArray unfolded = header;
    // A value folded over several lines is joined by one space for each break, so a long header
    // can be compared as a single line.
    unfolded.replace("\r\n ", " ");
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() takes off. Names are compared
    // without regard to case, and the first match wins.
    for (const QByteArray &line : unfolded.split('\n'))
        if (line.toLower().startsWith(name.toLower() + ':'))
            return line.mid(name.size() + 1).trimmed();
    // A missing header and an empty one look the same to the caller.
    return {};
}

QByteArray recipientOf(const QByteArray &message)
{
    const QByteArray to = headerValue(message, "TO");
    return to.mid(1, to.size() - 2);
}

// The client's commands that start with that word, in order.
QList<QByteArray> commands(const QByteArray &received, const QByteArray &verb)
{
    QList<QByteArray> found;
    for (const QByteArray &line : received.split('\n'))
        if (line.startsWith(verb))
            found.append(line.trimmed());
    return found;
}

} // namespace

// Each test writes its settings, sends or previews, then opens the stores afresh and works out the
// expected tokens from the secret it finds there.
class ReturnMatchingTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around each data row, so no row sees the settings, secret
    // or record of another.
    void init();
    void cleanup();
    void broadcast_data();
    void broadcast();
    void sendTestGetsTheTokenAndNoDeliveryOfItsOwn();
    void previewShowsTheToken_data();
    void previewShowsTheToken();

private:
    void writeSettings(bool mailbox, int connectionsAtOnce);

    std::unique_ptr<TestSupport::TestFolder> dir;
    // The broadcasts keep a pointer to this host. They are locals of the test functions and so are
    // gone before init() replaces its contents.
    TestBroadcastHost host;
};

void ReturnMatchingTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    host = TestBroadcastHost();
    QVERIFY(TestSupport::addThroughStore(kAddresses));
}

void ReturnMatchingTest::cleanup()
{
    // Deletes the old folder now; otherwise it would still exist while the next init() builds its
    // successor.
    dir.reset();
}

// The write calls return an error text, empty on success. A failed QCOMPARE leaves only this
// helper, so callers must look at currentTestFailed() before going on.
void ReturnMatchingTest::writeSettings(bool mailbox, int connectionsAtOnce)
{
    const ConnectionSettingsFile file =
        ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt"));
    // Settings of its own make it EHLO, where the server offers DSN.
    ConnectionSettings connection;
    // The tests hand the fake server's port to newBroadcast themselves; this one is just a setting
    // of the connection's own.
    connection.port = 2525;
    QCOMPARE(file.write(connection), QString());
    MessageSettings options;
    options.unsubscribeAddress = "leave@example.org";
    QCOMPARE(file.writeMessageSettings(options), QString());
    PaceSettings pace;
    pace.connectionsAtOnce = connectionsAtOnce;
    QCOMPARE(file.writePace(pace), QString());
    // Without a mailbox nothing is written, and the fresh folder holds none from an earlier row.
    if (mailbox) {
        MailboxSettings box;
        box.server = "127.0.0.1";
        box.userName = "bounces@example.org";
        QCOMPARE(file.writeMailbox(box), QString());
    }
}

// With two connections the messages may reach the server in another order than the list's, so
// broadcast() finds rows by recipient and compares ids sorted.
void ReturnMatchingTest::broadcast_data()
{
    QTest::addColumn<bool>("mailbox");
    QTest::addColumn<int>("connectionsAtOnce");

    QTest::newRow("mailbox set") << true << 1;
    QTest::newRow("mailbox set, several connections") << true << 2;
    QTest::newRow("no mailbox") << false << 1;
    QTest::newRow("no mailbox, several connections") << false << 2;
}

void ReturnMatchingTest::broadcast()
{
    QFETCH(bool, mailbox);
    QFETCH(int, connectionsAtOnce);

    writeSettings(mailbox, connectionsAtOnce);
    if (QTest::currentTestFailed())
        return;
    FakeSmtpServer::Mode mode;
    // DSN is offered in the rows without a mailbox too, so plain commands there come from the
    // missing mailbox and not from the server.
    mode.extensions = {"PIPELINING", "DSN"};
    FakeSmtpServer server(mode);
    const std::unique_ptr<Broadcast> broadcast =
        TestSupport::newBroadcast(&host, dir->path(), server.port());
    broadcast->start(TestSupport::listedAddresses());
    // The last log line is there as soon as start() returns; only the server's side may still need
    // the event loop to finish.
    QCOMPARE(host.log.last(), QString("3 Messages Sent"));
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));

    DeliveryRecord record;
    QVERIFY(!record.open().isError());
    QVector<BroadcastSummary> broadcasts;
    QVERIFY(!record.broadcasts(&broadcasts).isError());
    QCOMPARE(broadcasts.size(), 1);
    const qint64 id = broadcasts.first().id;
    QVector<RecordedDelivery> rows;
    QVERIFY(!record.deliveries(id, &rows).isError());
    QCOMPARE(rows.size(), kAddresses.size());

    ReturnedRecord returned;
    QVERIFY(!returned.open().isError());
    QByteArray secret;
    QVERIFY(!returned.existingSecret(&secret).isError());
    // A broadcast without a mailbox must leave no secret behind, and one with a mailbox must have
    // stored it.
    QCOMPARE(secret.isEmpty(), !mailbox);

    const QList<QByteArray> messages = server.messages();
    QCOMPARE(messages.size(), kAddresses.size());
    // Each seq is checked to lie in 0 to 2, so three different ones mean that each row is named
    // exactly once.
    QSet<qint64> seqs;
    QStringList ids;
    for (const QByteArray &message : messages) {
        const QString recipient = QString::fromLatin1(recipientOf(message));
        const QByteArray messageId = headerValue(message, "Message-ID");
        const QByteArray unsubscribe = headerValue(message, "List-Unsubscribe");
        if (!mailbox) {
            QVERIFY2(messageId.endsWith(".quillora@example.org>"), messageId.constData());
            QCOMPARE(unsubscribe, QByteArray("<mailto:leave@example.org?subject=unsubscribe>"));
            continue;
        }
        // The secret is needed to read the broadcast and the seq back out of the id; an id that
        // does not fit gives no value.
        const std::optional<ReturnTokens::Delivery> named =
            ReturnTokens::deliveryOf(secret, messageId);
        QVERIFY2(named, messageId.constData());
        QCOMPARE(named->broadcast, id);
        // The row of that seq is this recipient's: the record's rows are in
        // seq order from 0 for a new broadcast.
        QVERIFY(named->seq >= 0 && named->seq < rows.size());
        QCOMPARE(rows[int(named->seq)].address, recipient);
        seqs.insert(named->seq);
        ids.append(QString::fromLatin1(messageId.mid(1, messageId.indexOf('@') - 1)));
        QCOMPARE(unsubscribe, "<mailto:leave@example.org?subject=unsubscribe%20"
                                  + ReturnTokens::unsubscribeToken(secret, recipient) + ">");
    }
    // Without a mailbox the loop skips the collecting, and the set stays empty.
    if (mailbox)
        QCOMPARE(seqs.size(), kAddresses.size());

    // The envelope asks for notices with the same id, and names each recipient.
    const QList<QByteArray> mailFroms = commands(server.received(), "MAIL FROM");
    const QList<QByteArray> rcptTos = commands(server.received(), "RCPT TO");
    QCOMPARE(mailFroms.size(), kAddresses.size());
    QStringList envelopeIds;
    // Anchored at both ends, so a further parameter would fail the match. RET=HDRS asks that a
    // returned notice carry only the headers.
    static const QRegularExpression envid("^MAIL FROM: <club@example.org> RET=HDRS ENVID=(\\S+)$");
    for (const QByteArray &command : mailFroms) {
        if (!mailbox) {
            QCOMPARE(command, QByteArray("MAIL FROM: <club@example.org>"));
            continue;
        }
        const QRegularExpressionMatch match = envid.match(QString::fromLatin1(command));
        QVERIFY2(match.hasMatch(), command.constData());
        envelopeIds.append(match.captured(1));
    }
    for (const QByteArray &command : rcptTos) {
        const QByteArray recipient = command.mid(10, command.indexOf('>') - 10);
        QCOMPARE(command, mailbox ? "RCPT TO: <" + recipient + "> NOTIFY=FAILURE,DELAY ORCPT=rfc822;"
                                        + SmtpMessage::xtext(recipient)
                                  : "RCPT TO: <" + recipient + ">");
    }
    // Sorted lists still show a duplicate or a missing id, whatever the order of arrival. Without
    // a mailbox both are empty.
    ids.sort();
    envelopeIds.sort();
    QCOMPARE(envelopeIds, ids);
}

// A test message goes to an address outside the list and has no row in the record, so it can carry
// the unsubscribe token but no delivery id.
void ReturnMatchingTest::sendTestGetsTheTokenAndNoDeliveryOfItsOwn()
{
    writeSettings(true, 1);
    if (QTest::currentTestFailed())
        return;
    FakeSmtpServer::Mode mode;
    mode.extensions = {"DSN"};
    FakeSmtpServer server(mode);
    const std::unique_ptr<Broadcast> broadcast =
        TestSupport::newBroadcast(&host, dir->path(), server.port());
    // Points the domain check at this machine with a short timeout, so that the test does not
    // depend on an outside name server.
    broadcast->setDomainCheckNameserver(QHostAddress::LocalHost);
    broadcast->setDomainCheckTimeout(100);
    const QString recipient = "tester@example.net";
    QVERIFY(broadcast->sendTest(recipient));
    QTRY_VERIFY2(server.scriptsUsedUp(), qPrintable(server.failure()));

    ReturnedRecord returned;
    QVERIFY(!returned.open().isError());
    QByteArray secret;
    QVERIFY(!returned.existingSecret(&secret).isError());
    // The folder is new, so the test message alone must have caused the secret to be stored.
    QVERIFY(!secret.isEmpty());
    QCOMPARE(server.messages().size(), 1);
    const QByteArray message = server.messages().first();
    // The Message-ID must not read as a delivery, or a returned test message would be counted
    // against some broadcast's row.
    QVERIFY(!ReturnTokens::deliveryOf(secret, headerValue(message, "Message-ID")));
    QCOMPARE(headerValue(message, "List-Unsubscribe"),
             "<mailto:leave@example.org?subject=unsubscribe%20"
                 + ReturnTokens::unsubscribeToken(secret, recipient) + ">");
    // No record, no envelope id.
    QCOMPARE(commands(server.received(), "MAIL FROM"),
             QList<QByteArray>{"MAIL FROM: <club@example.org>"});
}

void ReturnMatchingTest::previewShowsTheToken_data()
{
    QTest::addColumn<bool>("mailbox");
    QTest::newRow("mailbox set") << true;
    QTest::newRow("no mailbox") << false;
}

void ReturnMatchingTest::previewShowsTheToken()
{
    QFETCH(bool, mailbox);

    writeSettings(mailbox, 1);
    if (QTest::currentTestFailed())
        return;
    // A preview needs no server, so port 1 is just a filler.
    const std::unique_ptr<Broadcast> broadcast = TestSupport::newBroadcast(&host, dir->path(), 1);
    const MessagePreview preview = broadcast->preview(kAddresses[1], "News", "Hello", false);
    QCOMPARE(preview.problem, QString());
    ReturnedRecord returned;
    QVERIFY(!returned.open().isError());
    // Read after the preview, so that the expected token is made from the secret the preview left
    // in the store.
    QByteArray secret;
    QVERIFY(!returned.existingSecret(&secret).isError());
    const QByteArray subject = mailbox
        ? "unsubscribe%20" + ReturnTokens::unsubscribeToken(secret, kAddresses[1])
        : QByteArray("unsubscribe");
    QCOMPARE(headerValue(preview.source, "List-Unsubscribe"),
             "<mailto:leave@example.org?subject=" + subject + ">");
}

QTEST_MAIN(ReturnMatchingTest)
#include "tst_returnmatching.moc"
