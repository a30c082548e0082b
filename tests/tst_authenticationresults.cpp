// What the mailbox's own server says it checked of the test message: only
// its topmost Authentication-Results counts, the DKIM result that can carry
// DMARC is the one aligned with the From domain, and the signature's h= tells
// whether the one-click unsubscribe headers are signed.
#include "mailbox/authenticationresults.h"
#include "returnedfixtures.h"

#include <QtTest>

namespace {

// Written in lower case, while the topmost header of the forged_below fixture spells it
// MX.Mailbox.Example, as topmost_data() shows. read() must still find that header, so the
// comparison ignores case.
const QString kServer = QStringLiteral("mx.mailbox.example");

// Pass the headers without a final line end: the function adds it, then From, Subject and the
// blank line that closes the header part. Several headers in one argument are separated by CRLF,
// and a line starting with a space or tab continues the one before.
QByteArray withHeaders(const QByteArray &headers, const QByteArray &from = "club@example.org")
{
    return headers + "\r\nFrom: Club <" + from + ">\r\nSubject: test\r\n\r\nbody\r\n";
}

} // namespace

class TestAuthenticationResults : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void sentences_data();
    void sentences();
    void topmost_data();
    void topmost();
};

void TestAuthenticationResults::read_data()
{
    QTest::addColumn<QByteArray>("raw");
    // The domain to align with is handed to read() as an argument, so a row may use a fromDomain
    // other than the one in its From header, as the subdomain row does.
    QTest::addColumn<QString>("fromDomain");
    QTest::addColumn<QString>("organizational");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("spf");
    QTest::addColumn<QString>("dkim");
    QTest::addColumn<QString>("dkimDomain");
    QTest::addColumn<bool>("aligned");
    QTest::addColumn<QString>("dmarc");
    QTest::addColumn<bool>("signsUnsubscribe");
    QTest::addColumn<bool>("signsUnsubscribePost");

    const QString org = "example.org";
    // Stands for "no result given". It is not the word "none", which a server may report as a
    // result: the row with quoted values expects the text "none" for DMARC.
    const QString none;
    QTest::newRow("pass: the aligned signature picked over the first")
        << ReturnedFixtures::fixture("auth_results_pass") << org << org << true << "pass" << "pass"
        << "example.org" << true << "pass" << true << true;
    QTest::newRow("forged pass below the server's own is ignored")
        << ReturnedFixtures::fixture("auth_results_forged_below") << org << org << true
        << "softfail" << "pass" << "relay.example" << false << "fail" << true << false;
    QTest::newRow("no header with that authserv-id")
        << withHeaders("Authentication-Results: mx.other.example; spf=pass smtp.mailfrom=example.org")
        << org << org << false << none << none << none << false << none << false << false;
    // The id must match as a whole. Comparing only its beginning would accept
    // mx.mailbox.example.evil.
    QTest::newRow("an authserv-id that only starts alike")
        << withHeaders("Authentication-Results: mx.mailbox.example.evil; spf=pass") << org << org
        << false << none << none << none << false << none << false << false;
    // The header counts as found although it holds no result, which keeps this case apart from a
    // message without such a header.
    QTest::newRow("none: checked, nothing to say")
        << withHeaders("Authentication-Results: mx.mailbox.example; none") << org << org << true
        << none << none << none << false << none << false << false;
    // Semicolons inside comments must not split the results, even when comments nest and run over
    // a folded line. Quotes are dropped from the domain and spaces around the equals sign are
    // allowed. Aligned is true although DKIM failed: alignment compares domains only.
    QTest::newRow("comments with ; and quoted values")
        << withHeaders("Authentication-Results: mx.mailbox.example; spf=pass (sender (club; ok)\r\n"
                       " allowed) smtp.mailfrom=\"club@example.org\"; dkim = fail (bad; sig)\r\n"
                       " header.d=\"example.org\"; dmarc=none")
        << org << org << true << "pass" << "fail" << "example.org" << true << "none" << false << false;
    // Neither domain contains the other, but news.example.org and mail.example.org both belong to
    // example.org. The signing domain is reported in lower case.
    QTest::newRow("relaxed: a subdomain aligns")
        << withHeaders("Authentication-Results: mx.mailbox.example; dkim=pass header.d=News.Example.org")
        << "mail.example.org" << org << true << none << "pass" << "news.example.org" << true << none
        << false << false;
    // The text ends in example.org but without a dot before it, so a bare comparison of endings
    // would wrongly accept it.
    QTest::newRow("a look-alike domain does not align")
        << withHeaders("Authentication-Results: mx.mailbox.example; dkim=pass header.d=evilexample.org")
        << org << org << true << none << "pass" << "evilexample.org" << false << none << false << false;
    QTest::newRow("header.i when header.d is missing")
        << withHeaders("Authentication-Results: mx.mailbox.example; dkim=pass header.i=@example.org")
        << org << org << true << none << "pass" << "example.org" << true << none << false << false;
    // The first signature covers both headers, but its d= is not the reported domain, so its list
    // must not count. In the second, the folded "List-Unsub" and "scribe" join into
    // List-Unsubscribe, giving true for that header and false for the Post one.
    QTest::newRow("h= of the reported domain's signature, folded")
        << withHeaders("Authentication-Results: mx.mailbox.example; dkim=pass header.d=example.org\r\n"
                       "DKIM-Signature: v=1; d=relay.example; h=list-unsubscribe:list-unsubscribe-post\r\n"
                       "DKIM-Signature: v=1; d=example.org; h=from:List-Unsub\r\n"
                       "\tscribe:subject; b=x")
        << org << org << true << none << "pass" << "example.org" << true << none << true << false;
}

void TestAuthenticationResults::read()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, fromDomain);
    QFETCH(QString, organizational);

    const AuthenticationFindings findings =
        AuthenticationResults::read(raw, kServer, fromDomain, organizational);
    // QTEST fetches the expected value from the named column itself, so only the inputs need a
    // QFETCH above.
    QTEST(findings.found, "found");
    QTEST(findings.spf, "spf");
    QTEST(findings.dkim, "dkim");
    QTEST(findings.dkimDomain, "dkimDomain");
    QTEST(findings.dkimAligned, "aligned");
    QTEST(findings.dmarc, "dmarc");
    QTEST(findings.signsListUnsubscribe, "signsUnsubscribe");
    QTEST(findings.signsListUnsubscribePost, "signsUnsubscribePost");
}

void TestAuthenticationResults::sentences_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QStringList>("sentences");

    QTest::newRow("all pass, signed as one-click needs")
        << ReturnedFixtures::fixture("auth_results_pass")
        << QStringList{"SPF: pass (the mailbox's server found the sending server allowed for the "
                       "sender's domain).",
                       "DKIM: pass, signed by example.org, aligned with the From domain.",
                       "DMARC: pass.",
                       "The DKIM signature covers List-Unsubscribe and List-Unsubscribe-Post, as "
                       "the one-click unsubscribe needs."};
    // Only the Post header is named as uncovered, since read_data() expects this fixture to sign
    // List-Unsubscribe. The DKIM sentence says why a pass does not help: the signer is not the
    // From domain.
    QTest::newRow("signed by a relay")
        << ReturnedFixtures::fixture("auth_results_forged_below")
        << QStringList{"SPF: softfail (the sender's domain does not quite allow the sending server).",
                       "DKIM: pass, but signed by relay.example, which does not align with "
                       "example.org: DMARC cannot pass on DKIM.",
                       "DMARC: fail (neither SPF nor DKIM passed aligned with the From domain).",
                       "The DKIM signature does not cover List-Unsubscribe-Post: the one-click "
                       "unsubscribe button may not be shown."};
    // Without the server's header one sentence replaces those on SPF, DKIM and DMARC. The last
    // sentence still comes, because it rests on the message's own DKIM-Signature headers.
    QTest::newRow("nothing from the mailbox's server")
        << withHeaders("Received: from x by y")
        << QStringList{"No Authentication-Results from mx.mailbox.example on the test message: the "
                       "mailbox's server did not say what it checked.",
                       "The message carries no DKIM signature: the one-click unsubscribe button "
                       "may not be shown."};
}

void TestAuthenticationResults::sentences()
{
    QFETCH(QByteArray, raw);
    // The whole list is compared, so the order and number of sentences count as much as their
    // wording.
    QTEST(AuthenticationResults::read(raw, kServer, "example.org", "example.org").sentences(),
          "sentences");
}

void TestAuthenticationResults::topmost_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("authservId");

    // The id keeps the capitals it has in the header, and a version number after it is left out.
    QTest::newRow("as written, version aside")
        << ReturnedFixtures::fixture("auth_results_forged_below") << "MX.Mailbox.Example";
    QTest::newRow("the first of several") << ReturnedFixtures::fixture("auth_results_pass")
                                          << "mx.mailbox.example";
    QTest::newRow("none") << withHeaders("Received: from x by y") << QString();
    // An empty message gives the same result as one without the header.
    QTest::newRow("0 bytes") << QByteArray() << QString();
}

void TestAuthenticationResults::topmost()
{
    QFETCH(QByteArray, raw);
    QTEST(AuthenticationResults::topmostAuthservId(raw), "authservId");
}

// Only bytes and strings are handled here, so the test runs without a window system.
QTEST_GUILESS_MAIN(TestAuthenticationResults)
#include "tst_authenticationresults.moc"
