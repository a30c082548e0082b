/*
 * Checks what is reported about a sender's domain from its SPF and DMARC records, against a local
 * DNS server with a made-up zone. initTestCase starts that server once, and each lookup test
 * points its own SenderDomainCheck at it, starts the check and waits for the finished signal. The
 * organizational domain, which decides where a missing DMARC record is looked for next, is tested
 * separately on a small suffix list given as text. Zone names, rows and expected sentences depend
 * on each other and have to be changed together.
 */
#include "smtp/publicsuffixlist.h"
#include "smtp/senderdomaincheck.h"

#include "testdnsserver.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

// Needed so that the two status enums can be used as test data columns in check_data and fetched
// in check.
Q_DECLARE_METATYPE(SpfFinding::Status)
Q_DECLARE_METATYPE(DmarcFinding::Status)

namespace {

// One name's entry in the zone: each text in the list becomes a TXT record of its own. An empty
// list gives a name that exists but has no TXT data, which differs from a name missing from the
// zone.
QJsonObject txt(const QStringList &texts)
{
    return QJsonObject{{QStringLiteral("TXT"), QJsonArray::fromStringList(texts)}};
}

// A registered domain's apex, as every real one has: its name servers and
// whatever TXT records it publishes.
QJsonObject apex(const QStringList &texts)
{
    QJsonObject names = txt(texts);
    names.insert(QStringLiteral("NS"), QJsonArray{QStringLiteral("ns1.example.net.")});
    return names;
}

} // namespace

class TestSenderDomainCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void organizationalDomain_data();
    void organizationalDomain();
    void check_data();
    void check();
    void addressWithoutDomain();
    void unreadableSuffixListIsSaid();

private:
    // Started in initTestCase and kept for the whole run, as the tests that look something up take
    // its address.
    TestDnsServer m_dns;
};

void TestSenderDomainCheck::initTestCase()
{
    const QString spf = QStringLiteral("v=spf1 include:_spf.relay.example.net ~all");
    // A long record comes in strings of 255 bytes that make one text.
    const QString longSpf = QStringLiteral("v=spf1 ") + QStringLiteral("ip4:192.0.2.1 ").repeated(30)
        + QStringLiteral("-all");
    // Keys are full names with the final dot. An object lists a name's records, the string
    // "silent" marks a name that gets no answer, and a name left out, such as nowhere.test, does
    // not exist.
    const QJsonObject zone{
        // No TXT record at all: an empty answer, which Qt 6.4 tells as an
        // invalid reply.
        {"nospf.test.", apex({})},
        {"_dmarc.nospf.test.", txt({"v=DMARC1; p=none"})},
        {"onespf.test.", apex({spf, "v=spf10 is another thing", "google-site-verification=abc"})},
        {"_dmarc.onespf.test.", txt({"v=DMARC1; p=quarantine; rua=mailto:d@onespf.test"})},
        {"longspf.test.", apex({longSpf})},
        {"_dmarc.longspf.test.", txt({"v=DMARC1;p=REJECT"})},
        {"twospf.test.", apex({"v=spf1 a -all", "v=spf1 mx -all"})},
        {"_dmarc.twospf.test.", txt({"v=DMARC1; p=reject"})},
        // A subdomain without DMARC of its own, below a suffix of two labels.
        {"news.shop.co.uk.", txt({spf})},
        {"shop.co.uk.", apex({})},
        {"_dmarc.shop.co.uk.", txt({"v=DMARC1; p=reject; sp=quarantine"})},
        // No DMARC anywhere: the _dmarc names do not exist, as in real zones.
        {"nodmarc.test.", apex({spf})},
        {"mail.nodmarc.test.", txt({spf})},
        {"brokendmarc.test.", apex({spf})},
        {"_dmarc.brokendmarc.test.", txt({"v=DMARC1; rua=mailto:d@brokendmarc.test", "other"})},
        {"twodmarc.test.", apex({spf})},
        {"_dmarc.twodmarc.test.", txt({"v=DMARC1; p=none", "v=DMARC1; p=reject"})},
        {"silent.test.", "silent"},
        {"_dmarc.silent.test.", "silent"},
    };
    QString why;
    // Without the server the lookups would have nothing to ask, so a failed start ends the run
    // here with its reason.
    QVERIFY2(m_dns.start(zone, &why), qPrintable(why));
}

// The expected value is the public suffix plus one more label, or an empty string where there is
// no such name. The rules used are in the list inside organizationalDomain().
void TestSenderDomainCheck::organizationalDomain_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("expected");
    QTest::newRow("subdomain") << "mail.example.com" << "example.com";
    QTest::newRow("registered domain") << "example.com" << "example.com";
    // The suffix has no label in front of it, so there is no registered domain to return.
    QTest::newRow("public suffix itself") << "com" << "";
    // Both uk and co.uk match. Under uk the result would be co.uk; the longer rule gives
    // shop.co.uk.
    QTest::newRow("longest rule wins") << "news.shop.co.uk" << "shop.co.uk";
    // *.ck makes foo.ck a suffix, so one more label is needed: b.foo.ck.
    QTest::newRow("wildcard") << "a.b.foo.ck" << "b.foo.ck";
    QTest::newRow("name under a wildcard is a suffix") << "foo.ck" << "";
    QTest::newRow("exception") << "www.ck" << "www.ck";
    QTest::newRow("below an exception") << "a.www.ck" << "www.ck";
    // No rule matches, so the last label alone counts as the suffix and the one before it is
    // added: shop.unlisted.
    QTest::newRow("unlisted suffix") << "mail.shop.unlisted" << "shop.unlisted";
    QTest::newRow("letter case and final dot") << "MAIL.Example.COM." << "example.com";
    // The list writes this suffix in Unicode and the domain in its ASCII form; the two have to be
    // recognised as the same.
    QTest::newRow("international suffix in ASCII form") << "a.shop.xn--wgv71a" << "shop.xn--wgv71a";
    // A name with an empty label is not valid and gives an empty result, though com is on the
    // list.
    QTest::newRow("empty label") << "a..com" << "";
}

void TestSenderDomainCheck::organizationalDomain()
{
    QFETCH(QString, domain);
    QFETCH(QString, expected);
    // The text also holds what a list file may contain besides rules: a comment, a blank line, and
    // words after a rule, which must not become part of co.uk.
    const PublicSuffixList list = PublicSuffixList::fromText("// a comment\n"
                                                             "com\n"
                                                             "uk\n"
                                                             "co.uk   words after a rule\n"
                                                             "\n"
                                                             "*.ck\n"
                                                             "!www.ck\n"
                                                             "日本\n");
    QCOMPARE(list.organizationalDomain(domain), expected);
}

void TestSenderDomainCheck::check_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<SpfFinding::Status>("spf");
    QTest::addColumn<DmarcFinding::Status>("dmarc");
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("said"); // a part of the sentences shown

    using Spf = SpfFinding::Status;
    using Dmarc = DmarcFinding::Status;
    QTest::newRow("no SPF, DMARC p=none")
        << "ann@nospf.test" << Spf::Missing << Dmarc::Published << "none"
        << "nospf.test has no SPF record";
    // The domain has three TXT records, and one of them starts with v=spf10. Counting it by its
    // prefix would give Several instead of Published.
    QTest::newRow("one SPF, DMARC p=quarantine")
        << "ann@onespf.test" << Spf::Published << Dmarc::Published << "quarantine"
        << "\"v=spf1 include:_spf.relay.example.net ~all\"";
    // The record has 7 + 30 * 14 + 4 = 431 bytes, so it needs two strings that must be joined
    // without a gap. The sender's capitals and the zone's p=REJECT also show that letter case does
    // not matter and that the policy is reported in small letters.
    QTest::newRow("SPF in several strings, DMARC p=reject")
        << "ann@LongSpf.test" << Spf::Published << Dmarc::Published << "reject"
        << "receivers refuse mail that fails";
    QTest::newRow("two SPF") << "ann@twospf.test" << Spf::Several << Dmarc::Published << "reject"
                             << "twospf.test has 2 SPF records";
    // news.shop.co.uk has no DMARC record, so the one of shop.co.uk is used. It says p=reject;
    // sp=quarantine, and for a subdomain sp applies, hence quarantine.
    QTest::newRow("no DMARC, organizational domain's found")
        << "ann@news.shop.co.uk" << Spf::Published << Dmarc::Published << "quarantine"
        << "the one at _dmarc.shop.co.uk applies";
    // nodmarc.test is its own organizational domain, so there is no second place to look. The
    // semicolon in the expected text checks that the sentence names one place and not two.
    QTest::newRow("no DMARC") << "ann@nodmarc.test" << Spf::Published << Dmarc::Missing << ""
                              << "no DMARC record at _dmarc.nodmarc.test;";
    QTest::newRow("no DMARC, nor at the organizational domain")
        << "ann@mail.nodmarc.test" << Spf::Published << Dmarc::Missing << ""
        << "_dmarc.mail.nodmarc.test nor at _dmarc.nodmarc.test";
    // The DMARC record has no p tag, and the unrelated text beside it must not count as a second
    // record, which would give Several.
    QTest::newRow("DMARC without a policy")
        << "ann@brokendmarc.test" << Spf::Published << Dmarc::NoPolicy << ""
        << "names no valid policy";
    QTest::newRow("two DMARC") << "ann@twodmarc.test" << Spf::Published << Dmarc::Several << ""
                               << "has 2 DMARC records";
    // A missing domain is told apart from one without SPF, while for DMARC the missing name is
    // simply a missing record.
    QTest::newRow("no such domain") << "ann@nowhere.test" << Spf::NoSuchDomain << Dmarc::Missing
                                    << "" << "nowhere.test does not exist";
    // Last: the resolver's threads it leaves waiting would slow the rows
    // after it.
    QTest::newRow("no answer in time")
        << "ann@silent.test" << Spf::LookupFailed << Dmarc::LookupFailed << ""
        << "failed (no answer within 1.5 seconds)";
}

void TestSenderDomainCheck::check()
{
    QFETCH(QString, sender);
    QFETCH(SpfFinding::Status, spf);
    QFETCH(DmarcFinding::Status, dmarc);
    QFETCH(QString, policy);
    QFETCH(QString, said);

    SenderDomainCheck check;
    check.setNameserver(m_dns.address());
    // The 1500 ms appear as "1.5 seconds" in the row for the silent domain. The wait below allows
    // 5000 ms, so the check's own timeout runs out first.
    check.setTimeout(1500);
    // The spy is connected before start, so that no signal can be missed.
    QSignalSpy finished(&check, &SenderDomainCheck::finished);
    check.start(sender);
    QVERIFY(check.isRunning());
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.size(), 1);
    QVERIFY(!check.isRunning());

    const SenderDomainReport &report = check.report();
    QCOMPARE(report.spf.status, spf);
    QCOMPARE(report.dmarc.status, dmarc);
    QCOMPARE(report.dmarc.policy, policy);
    const QStringList sentences = report.sentences();
    // The sentences are for SPF, DMARC and DKIM. QCOMPARE leaves the function on a mismatch, so
    // at(2) below is reached only when the third one exists.
    QCOMPARE(sentences.size(), 3);
    QVERIFY2(sentences.join(QLatin1Char(' ')).contains(said), qPrintable(sentences.join('\n')));
    QVERIFY(sentences.at(2).startsWith(QLatin1String("DKIM: ")));
    // A late answer changes nothing.
    QTest::qWait(100);
    QCOMPARE(finished.size(), 1);
}

void TestSenderDomainCheck::addressWithoutDomain()
{
    // Nothing to ask: the answer still comes from the event loop.
    SenderDomainCheck check;
    check.setNameserver(m_dns.address());
    QSignalSpy finished(&check, &SenderDomainCheck::finished);
    check.start(QStringLiteral("ann@"));
    // The signal must not come from inside start, so that a caller can treat this case like a real
    // lookup and the result arrives after start has returned.
    QCOMPARE(finished.size(), 0);
    QVERIFY(finished.wait(1000));
    // The single sentence replaces the usual three, as there is no domain to say anything about.
    QCOMPARE(check.report().sentences(),
             QStringList{"The sender's address \"ann@\" has no domain to check: enter it under "
                         "Users."});
}

void TestSenderDomainCheck::unreadableSuffixListIsSaid()
{
    // Without the list the organizational domain is unknown: the DMARC
    // sentence says why its record was not looked up.
    SenderDomainCheck check;
    check.setNameserver(m_dns.address());
    // A path that does not exist, so that loading the list fails while the DNS server keeps
    // answering.
    check.setPublicSuffixPath(QStringLiteral("/nonexistent/public_suffix_list.dat"));
    QSignalSpy finished(&check, &SenderDomainCheck::finished);
    check.start(QStringLiteral("ann@mail.nodmarc.test"));
    QVERIFY(finished.wait(5000));
    // SPF does not need the suffix list, so its result is unaffected. DMARC is Missing and not
    // LookupFailed, because the name that could be asked did give an answer.
    QCOMPARE(check.report().spf.status, SpfFinding::Status::Published);
    QCOMPARE(check.report().dmarc.status, DmarcFinding::Status::Missing);
    QVERIFY2(check.report().dmarcSentence().contains(
                 "no DMARC record at _dmarc.mail.nodmarc.test (the organizational domain's was not "
                 "looked up: the public suffix list /nonexistent/public_suffix_list.dat cannot be "
                 "read"),
             qPrintable(check.report().dmarcSentence()));
}

// The guiless main gives the event loop that the lookups and signals need without requiring a
// display.
QTEST_GUILESS_MAIN(TestSenderDomainCheck)
#include "tst_senderdomaincheck.moc"
