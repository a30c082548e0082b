#include "subscribers/connectionsettings.h"
#include "testsupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(ConnectionSettings)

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
};

void ConnectionSettingsTest::read_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ConnectionSettings>("expected");

    const ConnectionSettings defaults;
    ConnectionSettings tls;
    tls.port = 465;
    tls.security = ConnectionSettings::Security::Tls;
    ConnectionSettings signIn = tls;
    signIn.signIn = true;
    signIn.userName = "ann@example.org";
    signIn.rememberPassword = true;
    signIn.pinnedCertificate = QByteArray(64, 'a');

    QTest::newRow("no file") << QByteArray() << defaults;
    QTest::newRow("another section only") << QByteArray("[Pace]\ndelayMs=5\n") << defaults;
    QTest::newRow("TLS in any letter case")
        << QByteArray("[Connection]\nport=465\nsecurity=tls\n") << tls;
    QTest::newRow("everything")
        << QByteArray("[Connection]\nport=465\nsecurity=TLS\nsignIn=true\nuserName=ann@example.org\n"
                      "rememberPassword=true\ntrustedCertificateSha256=" + QByteArray(64, 'A') + "\n")
        << signIn;
    QTest::newRow("port 0, an unknown security")
        << QByteArray("[Connection]\nport=0\nsecurity=SSL\n") << defaults;
    QTest::newRow("port past 65535") << QByteArray("[Connection]\nport=65536\n") << defaults;
    QTest::newRow("a fingerprint cut short")
        << QByteArray("[Connection]\ntrustedCertificateSha256=abcdef\n") << defaults;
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
    QVERIFY(ConnectionSettingsFile(path).read() == expected);
    QCOMPARE(QFile::exists(path), !file.isNull()); // reading makes no file
}

void ConnectionSettingsTest::writeReadsBackAndKeepsOtherSections()
{
    QTemporaryDir dir;
    const ConnectionSettingsFile file = ConnectionSettingsFile::besideSettings(dir.filePath("setting.txt"));
    QCOMPARE(file.path(), dir.filePath("connection.ini"));
    QVERIFY(TestSupport::writeFile(file.path(), "[Pace]\ndelayMs=250\n"));
    ConnectionSettings settings;
    settings.port = 2525;
    settings.security = ConnectionSettings::Security::StartTls;
    settings.signIn = true;
    settings.userName = QString::fromUtf8("J\xc3\xb6rg; =[x]");
    QCOMPARE(file.write(settings), QString());
    QVERIFY(file.read() == settings);
    QVERIFY(TestSupport::readFile(file.path()).contains("[Pace]\ndelayMs=250"));
    QVERIFY(!file.read().isDefault());
    QVERIFY(ConnectionSettings().isDefault());
}

void ConnectionSettingsTest::writeInPlaceOfAFolderFails()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("connection.ini"));
    const QString why = ConnectionSettingsFile(dir.filePath("connection.ini")).write(ConnectionSettings());
    QCOMPARE(why, dir.filePath("connection.ini")
                      + " is not a regular file: move it away, then save again.");
}

QTEST_MAIN(ConnectionSettingsTest)
#include "tst_connectionsettings.moc"
