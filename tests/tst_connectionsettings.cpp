/*
 * Checks how the sections of one INI file (connection, pace, mailbox, message and attachments) are
 * read, saved and kept apart by ConnectionSettingsFile, and which values the settings types
 * accept. Most tests are tables: a _data method fills the rows and its namesake runs once for
 * each, usually on a file in a temporary folder of its own. Saves are often read back through a
 * second object, because an object may answer from what it kept of an earlier read. That keeping
 * has tests of its own: initTestCase() writes files early enough for their time stamps to settle,
 * and editsBetweenReadsAreSeen() edits them and counts the bytes read.
 */
#include "store/connectionsettings.h"
#include "store/filestamp.h"
#include "testsupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>


// Test data columns travel as QVariants, so their types are declared to the meta-type system, at
// global scope and ahead of the first addColumn() or QFETCH that names them.
Q_DECLARE_METATYPE(ConnectionSettings)
Q_DECLARE_METATYPE(PaceSettings)
Q_DECLARE_METATYPE(MailboxSettings)
Q_DECLARE_METATYPE(MessageSettings)
Q_DECLARE_METATYPE(MessageSettings::HtmlVersion)

// connection.ini: what a file of any content reads as, that a save keeps
// what it does not own, and that a save that cannot work says so.
class ConnectionSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void writeReadsBackAndKeepsOtherSections();
    void writeInPlaceOfAFolderFails();
    void pinHoldsForItsServerAndPort_data();
    void pinHoldsForItsServerAndPort();
    void readPace_data();
    void readPace();
    void paceBounds_data();
    void paceBounds();
    // Qt Test finds this slot by its name and runs it once before the first test, wherever it
    // stands in the list.
    void initTestCase();
    void editsBetweenReadsAreSeen_data();
    void editsBetweenReadsAreSeen();
    void stampSettles_data();
    void stampSettles();
    void readMailbox_data();
    void readMailbox();
    void writeMailboxReadsBackAndKeepsOtherSections();
    void mailboxWhyInvalid_data();
    void mailboxWhyInvalid();
    void mailboxPinHoldsFor_data();
    void mailboxPinHoldsFor();
    void richMessageSettingsReadBack_data();
    void richMessageSettingsReadBack();
    void readHtmlVersion_data();
    void readHtmlVersion();
    void attachmentsReadBack_data();
    void attachmentsReadBack();

private:
    // Files last changed well before the test, one for each row that needs one.
    QTemporaryDir m_settled;
};

namespace {

// The number of a value is also the name of its file in m_settled, from "0" for None to "4" for
// Folder. initTestCase() counts up to Folder, so a new value must go before it or that loop must
// change.
enum class Edit { None, SameSizeInPlace, SavedThroughACopy, Removed, Folder };

// A file every read of which costs far more than a stat: QSettings reads it whole.
constexpr qsizetype kPadding = 256 * 1024;

// Ports with equally many digits give files of equal size, which the same-size edit from 2500 to
// 2600 relies on. The padding sits in a section nobody asks for, ahead of the port.
QByteArray iniWithPort(int port)
{
    return "[Other]\npadding=" + QByteArray(kPadding, 'p') + "\n[Connection]\nport="
        + QByteArray::number(port) + "\n";
}

// Linux counts in rchar the bytes this process has got from read calls, whether they came from
// disk or from the page cache. The result is a running total, so callers compare two of them.
// Reading the counter adds a little itself, far less than kPadding.
qint64 bytesReadSoFar()
{
    const QList<QByteArray> lines = TestSupport::readFile("/proc/self/io").split('\n');
    for (const QByteArray &line : lines) {
        // The label with its colon and space is 7 characters long, so mid(7) starts at the number.
        if (line.startsWith("rchar: "))
            return line.mid(7).toLongLong();
    }
    // Without an rchar line there is nothing to measure; the caller checks for this value before
    // it trusts a difference.
    return -1;
}

} // namespace

// Stands after the unnamed namespace because the macro has to be used at global scope, and before
// the first table that has an Edit column.
Q_DECLARE_METATYPE(Edit)

void ConnectionSettingsTest::initTestCase()
{
    for (int row = 0; row <= int(Edit::Folder); ++row)
        QVERIFY(TestSupport::writeFile(m_settled.filePath(QString::number(row)), iniWithPort(2500)));
    // Older than any file system's time stamps are coarse.
    QTest::qWait(2200);
}

void ConnectionSettingsTest::read_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ConnectionSettings>("expected");

    const ConnectionSettings defaults;
    ConnectionSettings tls;
    tls.port = 465;
    tls.security = ConnectionSettings::Security::Tls;
    // Built on the TLS values, so this row differs from them in sign-in and pin alone. The file
    // holds the fingerprint in capitals and the expected value in small letters: reading brings it
    // to one letter case.
    ConnectionSettings signIn = tls;
    signIn.signIn = true;
    signIn.userName = "ann@example.org";
    signIn.rememberPassword = true;
    signIn.pinnedCertificate = QByteArray(64, 'a');
    signIn.pinnedPort = 465; // a file from before pins named their port: the file's
    ConnectionSettings pinned = tls;
    pinned.pinnedCertificate = QByteArray(64, 'b');
    pinned.pinnedServer = "mail.example.org";
    pinned.pinnedPort = 10465;
    pinned.pinnedExpiredAccepted = true;
    // Keeps the fingerprint but leaves the pinned port at its default. A port that is written but
    // out of range is not replaced by the connection's 465, as a missing one is.
    ConnectionSettings pinnedNowhere = tls;
    pinnedNowhere.pinnedCertificate = QByteArray(64, 'b');

    // A null array stands for a file that does not exist; read() tells it by isNull(), not by
    // isEmpty(), so an empty file could be a row of its own.
    QTest::newRow("no file") << QByteArray() << defaults;
    QTest::newRow("another section only") << QByteArray("[Pace]\ndelayMs=5\n") << defaults;
    QTest::newRow("TLS in any letter case")
        << QByteArray("[Connection]\nport=465\nsecurity=tls\n") << tls;
    QTest::newRow("everything")
        << QByteArray("[Connection]\nport=465\nsecurity=TLS\nsignIn=true\nuserName=ann@example.org\n"
                      "rememberPassword=true\ntrustedCertificateSha256=" + QByteArray(64, 'A') + "\n")
        << signIn;
    QTest::newRow("a pin with its server, port and accepted expiry")
        << QByteArray("[Connection]\nport=465\nsecurity=TLS\ntrustedCertificateSha256=" + QByteArray(64, 'b')
                      + "\ntrustedCertificateServer=mail.example.org\ntrustedCertificatePort=10465\n"
                        "trustedCertificateExpiredAccepted=true\n")
        << pinned;
    QTest::newRow("a pin for a port that cannot be")
        << QByteArray("[Connection]\nport=465\nsecurity=TLS\ntrustedCertificateSha256=" + QByteArray(64, 'b')
                      + "\ntrustedCertificatePort=70000\n")
        << pinnedNowhere;
    // Both values are present but unusable, and each falls back to its default instead of making
    // the read fail.
    QTest::newRow("port 0, an unknown security")
        << QByteArray("[Connection]\nport=0\nsecurity=SSL\n") << defaults;
    // 65536 is the first number that does not fit 16 bits; cut down to them it would be 0, so the
    // range must be checked before the value is narrowed.
    QTest::newRow("port past 65535") << QByteArray("[Connection]\nport=65536\n") << defaults;
    // A SHA-256 in hex has 64 characters. These 6 are dropped whole, so no part of a fingerprint
    // is kept as a pin.
    QTest::newRow("a fingerprint cut short")
        << QByteArray("[Connection]\ntrustedCertificateSha256=abcdef\n") << defaults;
    // The length is passed because the bytes begin with a zero, where a plain C string would end.
    QTest::newRow("not an INI file at all") << QByteArray("\x00\xff\xfe garbage\n", 13) << defaults;
}

void ConnectionSettingsTest::read()
{
    QFETCH(QByteArray, file);
    QFETCH(ConnectionSettings, expected);

    QTemporaryDir dir;
    const QString path = dir.filePath("connection.ini");
    if (!file.isNull())
        QVERIFY(TestSupport::writeFile(path, file));
    // Compares the whole struct, so a row also fails when a field it does not mention leaves its
    // default.
    QVERIFY(ConnectionSettingsFile(path).read() == expected);
    QCOMPARE(QFile::exists(path), !file.isNull()); // reading makes no file
}

void ConnectionSettingsTest::writeReadsBackAndKeepsOtherSections()
{
    QTemporaryDir dir;
    // The argument names another file; the INI file takes its folder and not its name, as the next
    // check shows.
    const ConnectionSettingsFile file = ConnectionSettingsFile::besideSettings(dir.filePath("setting.txt"));
    QCOMPARE(file.path(), dir.filePath("connection.ini"));
    QVERIFY(TestSupport::writeFile(file.path(), "[Pace]\ndelayMs=250\n"));
    ConnectionSettings settings;
    settings.port = 2525;
    settings.security = ConnectionSettings::Security::StartTls;
    settings.signIn = true;
    // A letter beyond ASCII, and the semicolon, equals sign and brackets that have a meaning in
    // INI syntax, must come back as they were typed.
    settings.userName = QString::fromUtf8("J\xc3\xb6rg; =[x]");
    settings.pinnedCertificate = QByteArray(64, 'd');
    settings.pinnedServer = "mail.example.org";
    settings.pinnedPort = 2525;
    settings.pinnedExpiredAccepted = true;
    // A write returns the reason it failed, so an empty string is success. The other write methods
    // here answer the same way.
    QCOMPARE(file.write(settings), QString());
    QVERIFY(file.read() == settings);
    QVERIFY(TestSupport::readFile(file.path()).contains("[Pace]\ndelayMs=250"));
    // A pin let go takes what it was for along.
    settings.clearPin();
    QCOMPARE(file.write(settings), QString());
    QVERIFY(file.read() == settings);
    // The key itself must be gone. One left behind without a fingerprint would name a server for
    // no pin.
    QVERIFY(!TestSupport::readFile(file.path()).contains("trustedCertificateServer"));
    // Letting the pin go does not make the settings default: port, security and sign-in still
    // differ.
    QVERIFY(!file.read().isDefault());
    QVERIFY(ConnectionSettings().isDefault());
}

void ConnectionSettingsTest::writeInPlaceOfAFolderFails()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("connection.ini"));
    // The settings here are plain defaults, so nothing but the folder standing at the path can be
    // the reason. The text starts with the full path, which tells the user what to move.
    const QString why = ConnectionSettingsFile(dir.filePath("connection.ini")).write(ConnectionSettings());
    QCOMPARE(why, dir.filePath("connection.ini")
                      + " is not a regular file: move it away, then save again.");
}

void ConnectionSettingsTest::pinHoldsForItsServerAndPort_data()
{
    QTest::addColumn<QString>("pinnedServer");
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("holds");

    QTest::newRow("its server and port") << "mail.example.org" << "mail.example.org" << 465 << true;
    // Host names do not depend on letter case, so the comparison must not either.
    QTest::newRow("its server in other letters") << "mail.example.org" << "Mail.Example.ORG" << 465 << true;
    QTest::newRow("another server") << "mail.example.org" << "smtp.example.org" << 465 << false;
    QTest::newRow("another port") << "mail.example.org" << "mail.example.org" << 587 << false;
    // A pin without a server name is accepted for whichever server is asked about, as long as the
    // port fits. A mailbox pin without a name holds for none: see mailboxPinHoldsFor_data().
    QTest::newRow("from before pins named their server")
        << "" << "smtp.example.org" << 465 << true;
}

void ConnectionSettingsTest::pinHoldsForItsServerAndPort()
{
    QFETCH(QString, pinnedServer);
    QFETCH(QString, server);
    QFETCH(int, port);
    QFETCH(bool, holds);

    ConnectionSettings settings;
    settings.pinnedCertificate = QByteArray(64, 'c');
    settings.pinnedServer = pinnedServer;
    // The pin is fixed to 465, so the row asking for 587 fails on the port alone.
    settings.pinnedPort = 465;
    QCOMPARE(settings.pinHoldsFor(server, quint16(port)), holds);
    settings.clearPin();
    QVERIFY(!settings.pinHoldsFor(server, quint16(port)));
    // Equality with a fresh object shows that clearPin() resets all four things a pin may set, not
    // just the fingerprint.
    QVERIFY(settings == ConnectionSettings());
}

void ConnectionSettingsTest::readPace_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<PaceSettings>("expected");

    // Holds a [Connection] section as well, so that readPace() has something to lose if a save of
    // the pace were to rewrite the whole file.
    const QByteArray before = "[Connection]\nport=587\n"
                              "[Pace]\nperMinute=600\nperDay=2000\nretries=5\nfirstRetrySeconds=30\n";
    PaceSettings beforeValues;
    beforeValues.perMinute = 600;
    beforeValues.perDay = 2000;
    beforeValues.retries = 5;
    beforeValues.firstRetrySeconds = 30;
    // Sets the two newer values and leaves the rest at their defaults. with(1, 1) therefore equals
    // PaceSettings(), which is what unusable values must read as.
    const auto with = [](int messagesPerConnection, int connectionsAtOnce) {
        PaceSettings pace;
        pace.messagesPerConnection = messagesPerConnection;
        pace.connectionsAtOnce = connectionsAtOnce;
        return pace;
    };

    QTest::newRow("a file from before the two settings") << before << beforeValues;
    QTest::newRow("20 per connection, 4 at once")
        << QByteArray("[Pace]\nmessagesPerConnection=20\nconnectionsAtOnce=4\n") << with(20, 4);
    QTest::newRow("both at their most")
        << QByteArray("[Pace]\nmessagesPerConnection=1000\nconnectionsAtOnce=10\n") << with(1000, 10);
    // A value past the limit goes back to the default, not to the nearest allowed one: 1001 reads
    // as 1, not as 1000, and 11 as 1, not as 10.
    QTest::newRow("one past the most")
        << QByteArray("[Pace]\nmessagesPerConnection=1001\nconnectionsAtOnce=11\n") << with(1, 1);
    QTest::newRow("0 and below")
        << QByteArray("[Pace]\nmessagesPerConnection=0\nconnectionsAtOnce=-2\n") << with(1, 1);
    // 2.5 is neither rounded nor cut to 2; the text has to be a whole number or it does not count.
    QTest::newRow("not whole numbers")
        << QByteArray("[Pace]\nmessagesPerConnection=many\nconnectionsAtOnce=2.5\n") << with(1, 1);
}

// What the [Pace] section reads as, and that a save of that reads back the
// same and keeps the [Connection] section.
void ConnectionSettingsTest::readPace()
{
    QFETCH(QByteArray, file);
    QFETCH(PaceSettings, expected);

    QTemporaryDir dir;
    const ConnectionSettingsFile settingsFile(dir.filePath("connection.ini"));
    QVERIFY(TestSupport::writeFile(settingsFile.path(), file));
    // Read before the save, so that it can be compared with what the section holds afterwards.
    const ConnectionSettings connection = settingsFile.read();
    QCOMPARE(settingsFile.readPace(), expected);

    // Saves the values as they were understood. In the rows with unusable values this replaces the
    // text in the file, for example 1001 by 1.
    QCOMPARE(settingsFile.writePace(expected), QString());
    QCOMPARE(settingsFile.readPace(), expected);
    QVERIFY(settingsFile.read() == connection);
    const QByteArray saved = TestSupport::readFile(settingsFile.path());
    // Both keys are written even when they hold the default of 1, unlike the message settings,
    // which leave out keys that are not set.
    QVERIFY(saved.contains("messagesPerConnection=" + QByteArray::number(expected.messagesPerConnection)));
    QVERIFY(saved.contains("connectionsAtOnce=" + QByteArray::number(expected.connectionsAtOnce)));
}

void ConnectionSettingsTest::paceBounds_data()
{
    QTest::addColumn<int>("messagesPerConnection");
    QTest::addColumn<int>("connectionsAtOnce");
    QTest::addColumn<QString>("expected");

    // Each text is expected from both sides of its range, just below and just above: 0 and 1001
    // here, 0 and 11 for the connections.
    const QString perConnection = "The messages per connection must be from 1 to 1000.";
    const QString atOnce = "The connections at once must be from 1 to 10.";
    // An empty expected text means that the settings are valid.
    QTest::newRow("the defaults") << 1 << 1 << QString();
    QTest::newRow("both at their most") << 1000 << 10 << QString();
    QTest::newRow("0 per connection") << 0 << 1 << perConnection;
    QTest::newRow("1001 per connection") << 1001 << 1 << perConnection;
    QTest::newRow("0 at once") << 1 << 0 << atOnce;
    QTest::newRow("11 at once") << 1 << 11 << atOnce;
}

void ConnectionSettingsTest::paceBounds()
{
    QFETCH(int, messagesPerConnection);
    QFETCH(int, connectionsAtOnce);
    QFETCH(QString, expected);

    PaceSettings pace;
    pace.messagesPerConnection = messagesPerConnection;
    pace.connectionsAtOnce = connectionsAtOnce;
    QCOMPARE(pace.whyInvalid(), expected);
    // Ties the defaults to 1 and 1 and shows that equality looks at both fields: 1 and 11 differ
    // from the defaults in one field and must compare unequal.
    QCOMPARE(pace == PaceSettings(), messagesPerConnection == 1 && connectionsAtOnce == 1);
}

void ConnectionSettingsTest::editsBetweenReadsAreSeen_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<int>("expectedPort");
    // True where the second read must get by without the file's content: because nothing changed,
    // or because no regular file is left to read.
    QTest::addColumn<bool>("statOnly");

    QTest::newRow("unchanged: a stat, no read") << Edit::None << 2500 << true;
    // Neither the name nor the size gives this edit away, so it has to be noticed by the time
    // stamps.
    QTest::newRow("same size, in place, at once") << Edit::SameSizeInPlace << 2600 << false;
    QTest::newRow("saved through a copy") << Edit::SavedThroughACopy << 2525 << false;
    // Once the file is gone the kept 2500 must not be given out any more; the read falls back to
    // the default port.
    QTest::newRow("removed") << Edit::Removed << int(ConnectionSettings::kDefaultPort) << true;
    QTest::newRow("a folder in its place") << Edit::Folder << int(ConnectionSettings::kDefaultPort) << true;
}

void ConnectionSettingsTest::editsBetweenReadsAreSeen()
{
    QFETCH(Edit, edit);
    QFETCH(int, expectedPort);
    QFETCH(bool, statOnly);

    // Every row edits a file of its own, so one edit cannot spoil the next row's start.
    const QString path = m_settled.filePath(QString::number(int(edit)));
    const ConnectionSettingsFile file(path);
    // Reads the file once so that there is something to keep. Without it the unchanged row would
    // have to read the padding below and would fail.
    QCOMPARE(file.read().port, quint16(2500));
    QCOMPARE(file.readPace(), PaceSettings());

    switch (edit) {
    case Edit::None:
        break;
    case Edit::SameSizeInPlace:
        QVERIFY(TestSupport::writeFile(path, iniWithPort(2600)));
        break;
    case Edit::SavedThroughACopy: {
        ConnectionSettings settings;
        settings.port = 2525;
        // The save goes through a copy, and the object that made the first read must still see
        // 2525. It may not go on answering from what it kept before.
        const ConnectionSettingsFile copy = file;
        QCOMPARE(copy.write(settings), QString());
        break;
    }
    case Edit::Removed:
        QVERIFY(QFile::remove(path));
        break;
    case Edit::Folder:
        // mkdir cannot replace a file, so the path has to be freed first.
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
        break;
    }

    // Taken after the edit, so the bytes that making the edit itself had to read are not counted.
    const qint64 readBefore = bytesReadSoFar();
    QVERIFY(readBefore >= 0);
    QCOMPARE(file.read().port, quint16(expectedPort));
    const qint64 read = bytesReadSoFar() - readBefore;
    // Whoever reads the file takes in at least the padding of 262144 bytes, so a smaller count
    // proves that it was not read. The other rows set no limit, since they must read.
    if (statOnly)
        QVERIFY2(read < kPadding, qPrintable(QString::number(read)));
    // The other section comes from the same read.
    QCOMPARE(file.readPace(), PaceSettings());
    // Taking off what the first call cost leaves the cost of readPace() alone. The limit holds in
    // every row, also right after an edit.
    QVERIFY(bytesReadSoFar() - readBefore - read < kPadding);
}

void ConnectionSettingsTest::stampSettles_data()
{
    // Milliseconds before the read began. A negative number lies after it: -5 is a change 5 ms
    // into the read.
    QTest::addColumn<qint64>("modifiedAgoMs");
    QTest::addColumn<qint64>("changedAgoMs");
    QTest::addColumn<bool>("settled");

    // A file changed within two seconds of the read (FAT's time stamps) may
    // change again under the same stamp.
    QTest::newRow("changed 3 s before the read") << qint64(3000) << qint64(3000) << true;
    QTest::newRow("changed 1 s before the read") << qint64(1000) << qint64(1000) << false;
    QTest::newRow("changed during the read") << qint64(-5) << qint64(-5) << false;
    // A program can set the modification time of a file, here to a minute ago, but the change time
    // still moves. A stamp is settled when both times are old enough, not one of them.
    QTest::newRow("modification time set back, changed just now")
        << qint64(60000) << qint64(10) << false;
}

void ConnectionSettingsTest::stampSettles()
{
    QFETCH(qint64, modifiedAgoMs);
    QFETCH(qint64, changedAgoMs);
    QFETCH(bool, settled);

    // A made-up moment in nanoseconds, so the outcome does not depend on the clock. It still fits
    // a signed 64-bit number, which ends a little above 9.2 quintillion.
    const qint64 readStartedNs = 1'800'000'000'000'000'000;
    FileStamp stamp;
    // A millisecond is 1'000'000 ns, so 3000 ms ago is 3'000'000'000 less than the start of the
    // read, and -5 ms comes out later than it.
    stamp.modifiedNs = readStartedNs - modifiedAgoMs * 1'000'000;
    stamp.changedNs = readStartedNs - changedAgoMs * 1'000'000;
    QCOMPARE(stamp.isSettledFor(readStartedNs), settled);

    FileReadCache<int> cache;
    cache.keep(stamp, readStartedNs, 7);
    // keep() takes an unsettled stamp without complaint, but find() must then come back empty, so
    // that the caller reads the file again even though the stamp is the same.
    QCOMPARE(cache.find(stamp), settled ? std::optional<int>(7) : std::nullopt);
    cache.forget();
    QCOMPARE(cache.find(stamp), std::optional<int>());
}

namespace {

// The least that makes a valid mailbox: a server and a user name, the rest at the defaults. The
// rows compare against it or change one thing in it, so a change here reaches many of them.
MailboxSettings someMailbox()
{
    MailboxSettings mailbox;
    mailbox.server = "imap.example.org";
    mailbox.userName = "returns@example.org";
    return mailbox;
}

} // namespace

void ConnectionSettingsTest::readMailbox_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<MailboxSettings>("expected");

    // Sets all fields together, so that a key read into the wrong field shows. The 0 for
    // removeAfterFailures is a real choice and must not be taken for a missing value.
    MailboxSettings everything;
    everything.server = "imap.example.org";
    everything.port = 10143;
    everything.security = MailboxSettings::Security::StartTls;
    everything.userName = "returns";
    everything.rememberPassword = true;
    // The comma is the point: QSettings takes an unquoted comma as the mark between list items, so
    // the file has this value in quotes.
    everything.folder = "Returned, all";
    everything.pinnedCertificate = QByteArray(64, 'e');
    everything.pinnedServer = "imap.example.org";
    everything.pinnedPort = 10143;
    everything.pinnedExpiredAccepted = true;
    everything.removeAfterFailures = 0;
    everything.authservId = "mx.example.org";
    everything.ownAddress = "returns@example.org";
    MailboxSettings startTls = someMailbox();
    startTls.security = MailboxSettings::Security::StartTls;
    // The port follows the security when the file names none. With STARTTLS chosen, keeping the
    // TLS port of 993 would be wrong.
    startTls.port = MailboxSettings::kStartTlsPort;
    // The start of a file that the rows below add keys to; it stays in the [Mailbox] section, so
    // added lines belong to the mailbox.
    const QByteArray server = "[Mailbox]\nserver=imap.example.org\nuserName=returns@example.org\n";

    QTest::newRow("no file") << QByteArray() << MailboxSettings();
    QTest::newRow("other sections only")
        << QByteArray("[Connection]\nport=587\n[Pace]\nretries=2\n") << MailboxSettings();
    // The spaces around the server name are trimmed on reading, and the fingerprint in capitals
    // comes back in small letters.
    QTest::newRow("everything")
        << QByteArray("[Connection]\nport=587\n[Mailbox]\nserver= imap.example.org \nport=10143\n"
                      "security=STARTTLS\nuserName=returns\nrememberPassword=true\n"
                      "folder=\"Returned, all\"\ntrustedCertificateSha256=" + QByteArray(64, 'E')
                      + "\ntrustedCertificateServer=imap.example.org\ntrustedCertificatePort=10143\n"
                        "trustedCertificateExpiredAccepted=true\nremoveAfterFailures=0\n"
                        "authservId=mx.example.org\nownAddress=returns@example.org\n")
        << everything;
    QTest::newRow("server and user name only: TLS, 993, INBOX, off after 1")
        << server << someMailbox();
    QTest::newRow("STARTTLS without a port: 143")
        << server + "security=starttls\n" << startTls;
    // A key that is there but empty counts as not given, so the folder falls back to INBOX instead
    // of being empty.
    QTest::newRow("port 0, an unknown security, an empty folder")
        << server + "port=0\nsecurity=ssl\nfolder=\n" << someMailbox();
    QTest::newRow("port past 65535") << server + "port=65536\n" << someMailbox();
    // 101 reads as the default of 1, not as the limit of 100: a value out of range is dropped, not
    // moved into it.
    QTest::newRow("failures past the most") << server + "removeAfterFailures=101\n" << someMailbox();
    QTest::newRow("failures below 0") << server + "removeAfterFailures=-1\n" << someMailbox();
    QTest::newRow("failures not a number") << server + "removeAfterFailures=two\n" << someMailbox();
    // The server named beside the broken fingerprint must go with it; the expected mailbox has no
    // pin at all.
    QTest::newRow("a fingerprint cut short")
        << server + "trustedCertificateSha256=abcdef\ntrustedCertificateServer=imap.example.org\n"
        << someMailbox();
    QTest::newRow("not an INI file at all") << QByteArray("\x00\xff\xfe garbage\n", 13)
                                            << MailboxSettings();
}

// What the [Mailbox] section reads as; the read leaves the file as it was.
void ConnectionSettingsTest::readMailbox()
{
    QFETCH(QByteArray, file);
    QFETCH(MailboxSettings, expected);

    QTemporaryDir dir;
    const QString path = dir.filePath("connection.ini");
    if (!file.isNull())
        QVERIFY(TestSupport::writeFile(path, file));
    // Taken before the read and compared after it, which catches a rewrite with the same content.
    // For a missing file both stamps are empty, so the comparison also shows that none was made.
    const std::optional<FileStamp> before = FileStamp::of(path);
    const MailboxSettings mailbox = ConnectionSettingsFile(path).readMailbox();
    QVERIFY(mailbox == expected);
    // Rows without a [Mailbox] section expect the default mailbox, and isSet() must agree with it
    // on whether there is one to use.
    QCOMPARE(mailbox.isSet(), expected.isSet());
    QCOMPARE(FileStamp::of(path), before);
    if (!file.isNull())
        QCOMPARE(TestSupport::readFile(path), file);
}

void ConnectionSettingsTest::writeMailboxReadsBackAndKeepsOtherSections()
{
    QTemporaryDir dir;
    const ConnectionSettingsFile file(dir.filePath("connection.ini"));
    // Saving the other sections writes none of the mailbox's.
    ConnectionSettings connection;
    // These three sections get values unlike their defaults, so that the checks after the mailbox
    // is saved and let go would show one that was reset.
    connection.port = 587;
    connection.security = ConnectionSettings::Security::StartTls;
    PaceSettings pace;
    pace.retries = 7;
    MessageSettings message;
    message.replyTo = "office@example.org";
    QCOMPARE(file.write(connection), QString());
    QCOMPARE(file.writePace(pace), QString());
    QCOMPARE(file.writeMessageSettings(message), QString());
    QVERIFY(!TestSupport::readFile(file.path()).contains("Mailbox"));

    MailboxSettings mailbox = someMailbox();
    mailbox.port = 10993;
    // The user name and the folder hold characters that INI syntax gives a meaning to, and the
    // folder's comma must not split it into a list.
    mailbox.userName = QString::fromUtf8("J\xc3\xb6rg; =[x]");
    mailbox.folder = "Bounces, all";
    mailbox.pinnedCertificate = QByteArray(64, 'f');
    mailbox.pinnedServer = "imap.example.org";
    mailbox.pinnedPort = 10993;
    mailbox.pinnedExpiredAccepted = true;
    // The largest allowed value has to survive the round trip; one more would read back as the
    // default.
    mailbox.removeAfterFailures = MailboxSettings::kMaxRemoveAfter;
    mailbox.authservId = "mx.example.org";
    mailbox.ownAddress = "returns@example.org";
    QCOMPARE(file.writeMailbox(mailbox), QString());
    QVERIFY(file.readMailbox() == mailbox);
    // A fresh object reads the file, not what this one kept.
    QVERIFY(ConnectionSettingsFile(file.path()).readMailbox() == mailbox);
    QVERIFY(file.read() == connection);
    QCOMPARE(file.readPace(), pace);
    QVERIFY(file.readMessageSettings() == message);

    mailbox.clearPin();
    QCOMPARE(file.writeMailbox(mailbox), QString());
    QVERIFY(ConnectionSettingsFile(file.path()).readMailbox() == mailbox);
    // The [Connection] section uses the same key name for its own pin. The search covers the whole
    // file and works here because the connection saved above has none.
    QVERIFY(!TestSupport::readFile(file.path()).contains("trustedCertificateServer"));

    // Letting the mailbox go leaves no trace of it and nothing else changed.
    QCOMPARE(file.writeMailbox(MailboxSettings()), QString());
    QVERIFY(ConnectionSettingsFile(file.path()).readMailbox() == MailboxSettings());
    QVERIFY(!TestSupport::readFile(file.path()).contains("Mailbox"));
    QVERIFY(file.read() == connection);
    QCOMPARE(file.readPace(), pace);

    // Nor does it make a file where there was none.
    const QString none = dir.filePath("sub/connection.ini");
    // Saving an empty mailbox succeeds without doing anything when there is no file, so not even
    // the missing folder is made.
    QCOMPARE(ConnectionSettingsFile(none).writeMailbox(MailboxSettings()), QString());
    QVERIFY(!QFileInfo::exists(dir.filePath("sub")));

    QVERIFY(QDir(dir.path()).mkdir("folder.ini"));
    QCOMPARE(ConnectionSettingsFile(dir.filePath("folder.ini")).writeMailbox(someMailbox()),
             dir.filePath("folder.ini") + " is not a regular file: move it away, then save again.");
}

void ConnectionSettingsTest::mailboxWhyInvalid_data()
{
    QTest::addColumn<MailboxSettings>("mailbox");
    QTest::addColumn<QString>("expected");

    // Starts from a valid mailbox and applies one change, so a failing row has a single cause and
    // its message does not depend on the order of the checks.
    const auto with = [](auto change) {
        MailboxSettings mailbox = someMailbox();
        change(mailbox);
        return mailbox;
    };
    const QString server = "The mailbox's server must be a host name or an address, such as "
                           "imap.example.org, without spaces.";
    // 0 is inside the range and means that an address is marked but stays on the list; the rows
    // test -1 and 101, just outside both ends.
    const QString failures = "The failures before an address comes off the list must be from "
                             "0 (never, only marked) to 100.";
    const QString ownAddress = "The mailbox's own address is not one mail can go to: mend it or "
                               "leave it empty.";

    QTest::newRow("server and user name") << someMailbox() << QString();
    // The server may be an IPv6 address in brackets although it holds colons, and the user name
    // need not be a mail address.
    QTest::newRow("an IPv6 address, 0 failures, a user name not an address")
        << with([](MailboxSettings &m) {
               m.server = "[::1]";
               m.removeAfterFailures = 0;
               m.userName = "returns";
           })
        << QString();
    QTest::newRow("an own address beside an address user name")
        << with([](MailboxSettings &m) { m.ownAddress = "bounces@example.org"; }) << QString();
    // Spaces alone count as nothing typed, which gets its own message with an example and not the
    // one about a malformed name.
    QTest::newRow("no server") << with([](MailboxSettings &m) { m.server = "  "; })
                               << "Type the mailbox's IMAP server, for example imap.example.org.";
    QTest::newRow("a space in the server")
        << with([](MailboxSettings &m) { m.server = "imap example.org"; }) << server;
    QTest::newRow("a web address for the server")
        << with([](MailboxSettings &m) { m.server = "imaps://imap.example.org"; }) << server;
    QTest::newRow("an address for the server")
        << with([](MailboxSettings &m) { m.server = "returns@example.org"; }) << server;
    QTest::newRow("port 0") << with([](MailboxSettings &m) { m.port = 0; })
                            << "The mailbox's port must be from 1 to 65535.";
    QTest::newRow("no user name") << with([](MailboxSettings &m) { m.userName = " "; })
                                  << "Type the user name the mailbox signs in with.";
    QTest::newRow("no folder") << with([](MailboxSettings &m) { m.folder.clear(); })
                               << "Type the folder to read, for example INBOX.";
    QTest::newRow("failures past the most")
        << with([](MailboxSettings &m) { m.removeAfterFailures = 101; }) << failures;
    QTest::newRow("failures below 0")
        << with([](MailboxSettings &m) { m.removeAfterFailures = -1; }) << failures;
    // The own address may be left empty, as in someMailbox(), but one that is given has to be a
    // complete mail address.
    QTest::newRow("an own address without @")
        << with([](MailboxSettings &m) { m.ownAddress = "returns"; }) << ownAddress;
    // A line break inside an address could begin a header line of its own if the address were
    // written into a message, so it is refused.
    QTest::newRow("an own address with a line break")
        << with([](MailboxSettings &m) { m.ownAddress = "a@example.org\r\nBcc: b@example.org"; })
        << ownAddress;
}

void ConnectionSettingsTest::mailboxWhyInvalid()
{
    QFETCH(MailboxSettings, mailbox);
    QFETCH(QString, expected);

    QCOMPARE(mailbox.whyInvalid(), expected);
}

void ConnectionSettingsTest::mailboxPinHoldsFor_data()
{
    QTest::addColumn<QString>("pinnedServer");
    QTest::addColumn<QString>("server");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("holds");

    // The leading space belongs to the server asked about, not to the pin: the name is trimmed
    // before it is compared.
    QTest::newRow("its server and port") << "imap.example.org" << " imap.example.org" << 993 << true;
    QTest::newRow("its server in other letters") << "imap.example.org" << "IMAP.example.org" << 993
                                                 << true;
    QTest::newRow("another server") << "imap.example.org" << "mail.example.org" << 993 << false;
    QTest::newRow("another port") << "imap.example.org" << "imap.example.org" << 143 << false;
    // Stricter than the connection's pin: without a server name this one holds for no server, even
    // on the right port.
    QTest::newRow("a pin naming no server") << "" << "imap.example.org" << 993 << false;
}

void ConnectionSettingsTest::mailboxPinHoldsFor()
{
    QFETCH(QString, pinnedServer);
    QFETCH(QString, server);
    QFETCH(int, port);
    QFETCH(bool, holds);

    MailboxSettings mailbox = someMailbox();
    mailbox.pinnedCertificate = QByteArray(64, 'c');
    mailbox.pinnedServer = pinnedServer;
    mailbox.pinnedPort = 993;
    QCOMPARE(mailbox.pinHoldsFor(server, quint16(port)), holds);
    mailbox.clearPin();
    QVERIFY(!mailbox.pinHoldsFor(server, quint16(port)));
    // clearPin() takes away the pin and nothing else; server, user name and the other values stay.
    QVERIFY(mailbox == someMailbox());
}

// Expands to main(), which finds the tests through the class's meta-object. The methods defined
// below it therefore run like those above it.
QTEST_MAIN(ConnectionSettingsTest)
#include "tst_connectionsettings.moc"

void ConnectionSettingsTest::richMessageSettingsReadBack_data()
{
    QTest::addColumn<MessageSettings>("options");
    QTest::addColumn<QByteArray>("written");
    // Keys that must not appear in the file. A row leaves out the keys it writes itself, so the
    // list gets shorter as more is set.
    QTest::addColumn<QStringList>("absent");

    const QStringList newKeys{"htmlVersion", "htmlFile", "listName", "listId"};
    MessageSettings plain;
    plain.replyTo = "office@example.org";
    MessageSettings markdown;
    markdown.htmlVersion = MessageSettings::HtmlVersion::Markdown;
    MessageSettings file;
    file.htmlVersion = MessageSettings::HtmlVersion::File;
    // Spaces, a semicolon, an equals sign, quotes and a letter beyond ASCII in one path, all of
    // which have to survive the INI syntax.
    file.htmlFile = QString::fromUtf8("/home/j\xc3\xb6rg/ News, March; =1 \"final\".html");
    // The path is kept while another choice is in force, so that a user who goes back to the file
    // does not have to look for it again.
    MessageSettings fileKeptUnderMarkdown = file;
    fileKeptUnderMarkdown.htmlVersion = MessageSettings::HtmlVersion::Markdown;
    MessageSettings list;
    list.listName = QString::fromUtf8("Club N\xc3\xa9ws, weekly; = all");
    list.listId = "club-news.example.org";

    QTest::newRow("none set writes none of their keys")
        << plain << QByteArray("replyTo=office@example.org") << newKeys;
    QTest::newRow("Markdown") << markdown << QByteArray("htmlVersion=markdown")
                              << QStringList{"htmlFile", "listName", "listId"};
    QTest::newRow("an HTML file with any characters in its path")
        << file << QByteArray("htmlVersion=file") << QStringList{"listName", "listId"};
    QTest::newRow("the HTML file kept while Markdown is chosen")
        << fileKeptUnderMarkdown << QByteArray("htmlVersion=markdown") << QStringList{"listName"};
    QTest::newRow("a list's name and id")
        << list << QByteArray("listId=club-news.example.org") << QStringList{"htmlVersion", "htmlFile"};
}

void ConnectionSettingsTest::richMessageSettingsReadBack()
{
    QFETCH(MessageSettings, options);
    QFETCH(QByteArray, written);
    QFETCH(QStringList, absent);

    QTemporaryDir dir;
    const ConnectionSettingsFile file(dir.filePath("connection.ini"));
    QVERIFY(TestSupport::writeFile(file.path(), "[Other]\nkeep=1\n"));
    QCOMPARE(file.writeMessageSettings(options), QString());
    // Read through a new object, so the values come from the file and not from what the writing
    // object may have kept.
    QCOMPARE(ConnectionSettingsFile(file.path()).readMessageSettings(), options);
    const QByteArray ini = TestSupport::readFile(file.path());
    QVERIFY2(ini.contains(written), ini.constData());
    // The equals sign is added so that a key is looked for as a key and not as a word inside some
    // value.
    for (const QString &key : absent)
        QVERIFY2(!ini.contains(key.toLatin1() + '='), qPrintable(key));
    QVERIFY(ini.contains("[Other]\nkeep=1"));

    // Back to the defaults: a key once written does not hold its value.
    QCOMPARE(file.writeMessageSettings(MessageSettings()), QString());
    // An omitted key must also be removed from the file. If it stayed, the old value would come
    // back here.
    QCOMPARE(ConnectionSettingsFile(file.path()).readMessageSettings(), MessageSettings());
}

void ConnectionSettingsTest::readHtmlVersion_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<MessageSettings::HtmlVersion>("expected");

    QTest::newRow("markdown") << QByteArray("markdown") << MessageSettings::HtmlVersion::Markdown;
    QTest::newRow("file in another letter case") << QByteArray("File") << MessageSettings::HtmlVersion::File;
    QTest::newRow("none") << QByteArray("none") << MessageSettings::HtmlVersion::None;
    // A word that is not among the choices reads as None instead of making the read fail.
    QTest::newRow("a choice unknown here") << QByteArray("template") << MessageSettings::HtmlVersion::None;
    QTest::newRow("empty") << QByteArray("") << MessageSettings::HtmlVersion::None;
}

void ConnectionSettingsTest::readHtmlVersion()
{
    QFETCH(QByteArray, value);
    QFETCH(MessageSettings::HtmlVersion, expected);

    QTemporaryDir dir;
    const QString path = dir.filePath("connection.ini");
    // The value is written as raw text, past writeMessageSettings(), because that method could not
    // produce an unknown word.
    QVERIFY(TestSupport::writeFile(path, "[Message]\nhtmlVersion=" + value + "\n"));
    QCOMPARE(ConnectionSettingsFile(path).readMessageSettings().htmlVersion, expected);
}

void ConnectionSettingsTest::attachmentsReadBack_data()
{
    QTest::addColumn<QStringList>("paths");

    // Twelve takes the numbering past 9. If the entries were sorted as text, 10, 11 and 12 would
    // come before 2 and the order would show it.
    QStringList many;
    for (int i = 1; i <= 12; ++i)
        many << QStringLiteral("/files/%1.pdf").arg(i);
    QTest::newRow("one") << QStringList{"/home/ann/report.pdf"};
    QTest::newRow("twelve keep their order") << many;
    // Commas part list items in QSettings, backslashes begin escapes, a leading @ marks an encoded
    // value, and semicolon and hash can begin comments. The paths must come back as plain text all
    // the same.
    QTest::newRow("characters an INI value treats apart")
        << QStringList{"/a/x=1;y,z.pdf", "/a/\"quoted\" 'too'.txt", "C:\\Users\\ann\\[1].doc",
                       "@Variant(x).png", "#not a comment.txt"};
    QTest::newRow("non-ASCII names")
        << QStringList{QString::fromUtf8("/home/j\xc3\xb6rg/\xe6\x97\xa5\xe6\x9c\xac.pdf"),
                       QString::fromUtf8("/tmp/caf\xc3\xa9 \xf0\x9f\x93\x8e.jpg")};
    // INI readers commonly trim a value, but a file name may begin or end with a space and would
    // then no longer be found.
    QTest::newRow("spaces first and last") << QStringList{"  leading.pdf", "trailing.pdf  "};
}

void ConnectionSettingsTest::attachmentsReadBack()
{
    QFETCH(QStringList, paths);

    QTemporaryDir dir;
    const ConnectionSettingsFile file(dir.filePath("connection.ini"));
    MessageSettings options;
    options.replyTo = "office@example.org";
    QCOMPARE(file.writeMessageSettings(options), QString());
    // The file's bytes before there are attachments. The last save below must lead back to exactly
    // these.
    const QByteArray before = TestSupport::readFile(file.path());

    QCOMPARE(file.writeAttachments(paths), QString());
    QCOMPARE(ConnectionSettingsFile(file.path()).readAttachments(), paths);
    // Attachments and message settings are saved by separate calls, and one must leave the other's
    // values alone.
    QCOMPARE(file.readMessageSettings(), options);
    // A shorter list leaves none of the longer one behind.
    QCOMPARE(file.writeAttachments(paths.mid(0, 1)), QString());
    QCOMPARE(ConnectionSettingsFile(file.path()).readAttachments(), paths.mid(0, 1));

    // None takes the section away and leaves the rest as it was.
    QCOMPARE(file.writeAttachments({}), QString());
    QCOMPARE(ConnectionSettingsFile(file.path()).readAttachments(), QStringList());
    QCOMPARE(TestSupport::readFile(file.path()), before);

    // Nor does none make a file where there was none.
    QCOMPARE(ConnectionSettingsFile(dir.filePath("sub/connection.ini")).writeAttachments({}), QString());
    QVERIFY(!QFileInfo::exists(dir.filePath("sub")));
}
