// A bounce written by Postfix itself, for an unknown user of its own domain,
// of a message carrying one of our Message-IDs: what the mailbox check must
// read as the failure of the delivery that Message-ID names. Not a bounce we
// wrote, so what a real server says and where it puts it.
#include "mailbox/returnedmessage.h"
#include "realpostfix.h"
#include "smtp/returntokens.h"

#include <QtTest>

namespace {

const QByteArray kSender = "club@sender.test";
const QByteArray kUnknown = "nobody-here@bounce.test";
const QByteArray kSecret(ReturnTokens::kSecretSize, '\x5a');

// The left part of the Message-ID of broadcast 7's delivery 42.
QByteArray idPart()
{
    return ReturnTokens::messageIdPart(kSecret, {7, 42});
}

QByteArray unfolded(QByteArray headers)
{
    headers.replace("\r\n\t", " ");
    headers.replace("\r\n ", " ");
    return headers;
}

// The part of a multipart message whose Content-Type is that type, its
// headers unfolded, or the message's own headers for an empty type.
QByteArray partOf(const QByteArray &message, const QByteArray &type)
{
    const qsizetype headersEnd = message.indexOf("\r\n\r\n");
    const QByteArray top = unfolded(message.left(headersEnd + 2));
    if (type.isEmpty())
        return top;
    const qsizetype at = top.indexOf("boundary=\"");
    if (headersEnd < 0 || at < 0)
        return {};
    const qsizetype from = at + 10;
    const QByteArray boundary = top.mid(from, top.indexOf('"', from) - from);
    const QByteArray delimiter = "\r\n--" + boundary;
    for (qsizetype start = message.indexOf(delimiter, headersEnd); start >= 0;) {
        start += delimiter.size();
        const qsizetype next = message.indexOf(delimiter, start);
        const QByteArray part = message.mid(start, next < 0 ? -1 : next - start);
        const qsizetype end = part.indexOf("\r\n\r\n");
        const QByteArray headers = unfolded(part.left(end + 2));
        if (end >= 0 && headers.contains("\r\nContent-Type: " + type))
            return headers + part.mid(end + 2);
        start = next;
    }
    return {};
}

} // namespace

class RealBounceTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bounce_data();
    void bounce();
    void bytesAsSent_data();
    void bytesAsSent();
    void readAsReturned_data();
    void readAsReturned();

private:
    QByteArray bounceOf(bool dsn) const { return dsn ? m_dsnBounce : m_plainBounce; }

    RealPostfix m_postfix;
    QByteArray m_plainBounce;
    QByteArray m_dsnBounce;
};

void RealBounceTest::initTestCase()
{
    // CI installs Postfix: a missing one is a failure, not a skip.
    QString why;
    QVERIFY2(m_postfix.start(&why), qPrintable(why));
    // Lines that begin with a dot, which both SMTP hops stuff and unstuff.
    const QByteArray message = "From: Club <" + kSender + ">\r\n"
                               "To: " + kUnknown + "\r\n"
                               "Subject: News\r\n"
                               "Date: Sat, 26 Dec 2026 10:00:00 +0000\r\n"
                               "Message-ID: <" + idPart() + "@sender.test>\r\n"
                               "\r\n"
                               "Hello\r\n"
                               ".signature\r\n"
                               "..\r\n"
                               "Bye\r\n";
    m_plainBounce = m_postfix.bounceFor(message, kSender, kUnknown, &why);
    QVERIFY2(!m_plainBounce.isEmpty(), qPrintable(why));
    m_dsnBounce = m_postfix.bounceFor(message, kSender, kUnknown, &why, idPart());
    QVERIFY2(!m_dsnBounce.isEmpty(), qPrintable(why));
}

void RealBounceTest::bounce_data()
{
    QTest::addColumn<bool>("dsn");
    QTest::addColumn<QByteArray>("part"); // its Content-Type; empty: the bounce's headers
    QTest::addColumn<QByteArray>("line");

    const QByteArray status = "message/delivery-status";
    const QByteArray messageId = "\r\nMessage-ID: <" + idPart() + "@sender.test>\r\n";
    for (const bool dsn : {false, true}) {
        const char *name = dsn ? "with DSN" : "without DSN";
        QTest::addRow("%s: a delivery report", name)
            << dsn << QByteArray()
            << QByteArray("\r\nContent-Type: multipart/report; report-type=delivery-status;");
        QTest::addRow("%s: to the envelope sender", name)
            << dsn << QByteArray() << QByteArray("\r\nTo: " + kSender + "\r\n");
        QTest::addRow("%s: the recipient", name)
            << dsn << status << QByteArray("\r\nFinal-Recipient: rfc822; " + kUnknown + "\r\n");
        QTest::addRow("%s: failed", name) << dsn << status << QByteArray("\r\nAction: failed\r\n");
        QTest::addRow("%s: unknown user", name) << dsn << status << QByteArray("\r\nStatus: 5.1.1\r\n");
    }
    // Without DSN the whole message comes back; RET=HDRS only its headers.
    QTest::newRow("without DSN: our Message-ID returned")
        << false << QByteArray("message/rfc822") << messageId;
    QTest::newRow("without DSN: the body's dots as sent")
        << false << QByteArray("message/rfc822") << QByteArray("\r\nHello\r\n.signature\r\n..\r\nBye\r\n");
    QTest::newRow("with DSN: our Message-ID returned")
        << true << QByteArray("text/rfc822-headers") << messageId;
    QTest::newRow("with DSN: ENVID")
        << true << status
        << QByteArray("\r\nOriginal-Envelope-Id: " + idPart() + "\r\n");
    QTest::newRow("with DSN: ORCPT")
        << true << status << QByteArray("\r\nOriginal-Recipient: rfc822;" + kUnknown + "\r\n");
}

void RealBounceTest::bounce()
{
    QFETCH(bool, dsn);
    QFETCH(QByteArray, part);
    QFETCH(QByteArray, line);
    const QByteArray text = partOf(bounceOf(dsn), part);
    QVERIFY2(text.contains(line),
             qPrintable(QString::fromLatin1(line.trimmed() + "\nnot in:\n" + text).remove(u'\r')));
}

void RealBounceTest::bytesAsSent_data()
{
    QTest::addColumn<bool>("dsn");
    QTest::newRow("without DSN") << false;
    QTest::newRow("with DSN") << true;
}

void RealBounceTest::bytesAsSent()
{
    // As the sink took it off the wire: CRLF throughout, no stuffed dot left.
    QFETCH(bool, dsn);
    const QByteArray bounce = bounceOf(dsn);
    QCOMPARE(bounce.count('\n'), bounce.count("\r\n"));
    QVERIFY(bounce.endsWith("\r\n"));
    QVERIFY(!bounce.contains("\r\n.\r\n"));
}

void RealBounceTest::readAsReturned_data()
{
    QTest::addColumn<bool>("dsn");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<bool>("ours"); // a delivery report about broadcast 7's delivery 42

    const QByteArray another(ReturnTokens::kSecretSize, '\x33');
    QTest::newRow("without DSN") << false << kSecret << true;
    QTest::newRow("with DSN") << true << kSecret << true;
    // Another data.mdb's secret: the MAC fails, in the Message-ID and ENVID alike.
    QTest::newRow("without DSN, another secret") << false << another << false;
    QTest::newRow("with DSN, another secret") << true << another << false;
}

void RealBounceTest::readAsReturned()
{
    QFETCH(bool, dsn);
    QFETCH(QByteArray, secret);
    QFETCH(bool, ours);
    const ReturnedMessage read = ReturnedMessage::read(bounceOf(dsn), secret);
    if (!ours) {
        QCOMPARE(read.kind, ReturnedMessage::Kind::Unrecognised);
        QVERIFY(!read.delivery);
        return;
    }
    QVERIFY2(read.kind == ReturnedMessage::Kind::DeliveryReport, qPrintable(read.why));
    QCOMPARE(read.delivery, std::optional<ReturnTokens::Delivery>({7, 42}));
    QCOMPARE(read.recipients.size(), 1);
    QCOMPARE(read.recipients.first().address, QString::fromLatin1(kUnknown));
    QCOMPARE(read.recipients.first().action, QStringLiteral("failed"));
    QCOMPARE(read.recipients.first().status, QStringLiteral("5.1.1"));
}

QTEST_GUILESS_MAIN(RealBounceTest)
#include "tst_realbounce.moc"
