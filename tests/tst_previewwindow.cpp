/*
 * Drives the Preview window over a list of three addresses and reads what its labels, buttons and
 * text boxes show. The window asks the broadcast for each address's message, filled from the
 * fields in the store and the saved message options, so init has to write both before it creates
 * the two. The walking and source tests go through that path with the window's own buttons. The
 * last test hands finished previews straight to the window, to check the HTML version, its
 * pictures and the attachments line by themselves.
 */
#include "broadcast/broadcast.h"
#include "storesupport.h"
#include "store/connectionsettings.h"
#include "testbroadcasthost.h"
#include "testsupport.h"
#include "windows/previewwindow.h"

#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QTextBrowser>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

// The Preview window over the list: each address's own message, in the
// list's order, and its source.
class PreviewWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void walksTheList_data();
    void walksTheList();
    void sourceIsTheWholeMessage();
    void htmlVersionAndAttachments_data();
    void htmlVersionAndAttachments();

private:
    std::unique_ptr<TestSupport::TestFolder> dir;
    TestBroadcastHost host;
    std::unique_ptr<Broadcast> broadcast;
    // Holds a plain pointer to the broadcast, so it is declared after it and goes first, here and
    // in cleanup.
    std::unique_ptr<PreviewWindow> window;
};

// The three addresses differ on purpose: Anna has a name, Bob has none, and Cy's holds a line
// break. The subject gives a fallback and the text does not, so Bob shows both ways of filling a
// gap.
void PreviewWindowTest::init()
{
    dir = std::make_unique<TestSupport::TestFolder>();
    QVERIFY(dir->isValid());
    const QStringList list{"anna@x.example", "bob@y.example", "cy@z.example"};
    QVERIFY(TestSupport::addThroughStore(list));
    DataControl store;
    QVERIFY(!store.Refresh().isError());
    // Written as "Name" here and "name" for Cy: both are the same field, and {name} in the message
    // finds either.
    QVERIFY(!store.Recordset().setField("anna@x.example", "Name", "Anna").isError());
    // Taken as it is, this value would add a header line of its own to the source. The preview has
    // to show it on one line.
    QVERIFY(!store.Recordset().setField("cy@z.example", "name", "Cy\r\nEvil: header").isError());
    MessageSettings options;
    options.fillPlaceholders = true;
    QCOMPARE(ConnectionSettingsFile::besideSettings(dir->filePath("setting.txt"))
                 .writeMessageSettings(options),
             QString());
    // No server is started for these tests, as nothing is sent, so the port is 0.
    broadcast = TestSupport::newBroadcast(&host, dir->path(), 0);
    window = std::make_unique<PreviewWindow>(
        broadcast.get(), list,
        PreviewWindow::Message{"Hello {name|friend}", "Dear {name},\nsee you.", true});
}

void PreviewWindowTest::cleanup()
{
    window.reset();
    broadcast.reset();
    dir.reset();
}

// nexts is how often Next is pressed from the first address, so 0 shows what the window opens
// with.
void PreviewWindowTest::walksTheList_data()
{
    QTest::addColumn<int>("nexts");
    QTest::addColumn<QString>("position");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("missing");
    QTest::addColumn<bool>("previous"); // enabled
    QTest::addColumn<bool>("next");

    QTest::newRow("first, with a name") << 0 << "Address 1 of 3: anna@x.example" << "Hello Anna"
                                        << "Dear Anna,\nsee you." << "" << false << true;
    // Only the text's {name} is reported. The subject's has a fallback, and on its own it would
    // leave nothing missing.
    QTest::newRow("no name: the fallback, and the text's left empty")
        << 1 << "Address 2 of 3: bob@y.example" << "Hello friend" << "Dear ,\nsee you."
        << "No value for name: left empty in this message." << true << true;
    QTest::newRow("a line break in the value, the last")
        << 2 << "Address 3 of 3: cy@z.example" << "Hello Cy Evil: header"
        << "Dear Cy Evil: header,\nsee you." << "" << true << false;
    // Three presses on a list of three: the third finds Next disabled, and everything shown must
    // equal the row before.
    QTest::newRow("Next at the end stays there")
        << 3 << "Address 3 of 3: cy@z.example" << "Hello Cy Evil: header"
        << "Dear Cy Evil: header,\nsee you." << "" << true << false;
}

void PreviewWindowTest::walksTheList()
{
    QFETCH(int, nexts);
    QFETCH(QString, position);
    QFETCH(QString, subject);
    QFETCH(QString, text);
    QFETCH(QString, missing);
    QFETCH(bool, previous);
    QFETCH(bool, next);

    // A child widget counts as visible only while its window is shown, so the visibility check
    // below needs this.
    window->show();
    for (int i = 0; i < nexts; ++i) {
        if (window->cmdNext->isEnabled())
            window->cmdNext->click();
    }
    QCOMPARE(window->lblPosition->text(), position);
    QCOMPARE(window->lblSubject->text(), subject);
    QCOMPARE(window->lblTo->text(), position.section(": ", 1));
    QCOMPARE(window->lblFrom->text(), QString("Club <club@example.org>"));
    QCOMPARE(window->txtMessage->toPlainText(), text);
    QCOMPARE(window->lblMissing->text(), missing);
    QCOMPARE(window->lblMissing->isVisible(), !missing.isEmpty());
    QCOMPARE(window->cmdPrevious->isEnabled(), previous);
    QCOMPARE(window->cmdNext->isEnabled(), next);
}

// The source is looked at for Bob, whose fallback and empty gap must be in it just as the normal
// view shows them.
void PreviewWindowTest::sourceIsTheWholeMessage()
{
    window->show();
    window->cmdNext->click();
    window->chkSource->setChecked(true);
    const QString source = window->txtMessage->toPlainText();
    // The header lines as they go on the wire.
    QVERIFY2(source.contains("\nSUBJECT: Hello friend\n"), qPrintable(source));
    QVERIFY(source.contains("\nTO:  <bob@y.example>\n"));
    QVERIFY(source.endsWith("Dear ,\nsee you.\n"));
    // A field edited meanwhile shows at the next look: nothing is kept.
    DataControl store;
    QVERIFY(!store.Refresh().isError());
    QVERIFY(!store.Recordset().setField("bob@y.example", "name", "Bob").isError());
    // Going away and back makes the window build Bob's message anew. The source box stays ticked,
    // so the new name must show in the header line.
    window->cmdPrevious->click();
    window->cmdNext->click();
    QVERIFY(window->txtMessage->toPlainText().contains("\nSUBJECT: Hello Bob\n"));
    // Unticking goes back to the plain text of the address being shown, without moving along the
    // list.
    window->chkSource->setChecked(false);
    QCOMPARE(window->txtMessage->toPlainText(), QString("Dear Bob,\nsee you."));
}

void PreviewWindowTest::htmlVersionAndAttachments_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QStringList>("attachments");
    QTest::addColumn<QString>("shownText"); // the HTML version as text; empty: none shown
    QTest::addColumn<QString>("attachmentsLine"); // empty: none shown

    // The page has one picture that comes with the message, named by its cid, and one on the web,
    // which must stay unloaded.
    const QString page = "<p>Dear <b>Anna</b></p><p><img src=\"cid:dot@quillora\"></p>"
                         "<p><img src=\"https://x.example/track.png\"></p>";
    QTest::newRow("text only") << "" << QStringList() << "" << "";
    QTest::newRow("HTML with its picture") << page << QStringList() << "Dear Anna" << "";
    QTest::newRow("attachments only")
        << "" << QStringList{"report.pdf (1.2 MB)", "photo.jpg (340 KB)"} << ""
        << "Attachments: report.pdf (1.2 MB), photo.jpg (340 KB)";
    QTest::newRow("both") << page << QStringList{"report.pdf (1.2 MB)"} << "Dear Anna"
                          << "Attachments: report.pdf (1.2 MB)";
}

void PreviewWindowTest::htmlVersionAndAttachments()
{
    QFETCH(QString, html);
    QFETCH(QStringList, attachments);
    QFETCH(QString, shownText);
    QFETCH(QString, attachmentsLine);

    // The odd size of 3 by 2 tells this picture from any icon shown in place of one that could not
    // be loaded.
    QImage dot(3, 2, QImage::Format_RGB32);
    dot.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(dot.save(&buffer, "PNG"));

    window->show();
    // What came before goes: the next message shows only its own.
    MessagePreview before;
    before.html = "<p>Earlier</p><img src=\"cid:old@quillora\">";
    // Holds the same picture under another name, so a leftover can be found by its cid once the
    // next message is shown.
    before.pictures.insert("old@quillora", png);
    before.attachments = QStringList{"old.txt (1 KB)"};
    window->showMessage(before);

    MessagePreview preview;
    preview.body = "Dear Anna";
    preview.html = html;
    // Pictures belong to the HTML version, so a message without one has none to hand over.
    if (!html.isEmpty())
        preview.pictures.insert("dot@quillora", png);
    preview.attachments = attachments;
    window->showMessage(preview);

    // The plain text is shown in every row, with or without an HTML version beside it.
    QCOMPARE(window->txtMessage->toPlainText(), QString("Dear Anna"));
    QCOMPARE(window->htmlPreview->isVisible(), !shownText.isEmpty());
    QCOMPARE(window->htmlPreview->isReadOnly(), true);
    QTextDocument *document = window->htmlPreview->document();
    // Asked of the document itself, as a picture kept from the earlier message would not be seen
    // on the page.
    QVERIFY(!document->resource(QTextDocument::ImageResource, QUrl("cid:old@quillora")).isValid());
    if (!shownText.isEmpty()) {
        // In plain text each picture becomes an object replacement character, so what stands
        // before the first one is the paragraph "Dear Anna".
        QCOMPARE(document->toPlainText().split(QChar::ObjectReplacementCharacter).first().trimmed(),
                 shownText);
        const QImage shown = qvariant_cast<QImage>(
            document->resource(QTextDocument::ImageResource, QUrl("cid:dot@quillora")));
        QCOMPARE(shown.size(), QSize(3, 2));
        // Nothing beyond the message is loaded: neither from the web nor a
        // file on this computer.
        const QString local = dir->filePath("local.png");
        // The file exists and holds a valid picture, so an invalid result below can only mean that
        // the window did not load it, not that there was nothing to load.
        QVERIFY(TestSupport::writeFile(local, png));
        for (const QUrl &elsewhere : {QUrl("https://x.example/track.png"), QUrl::fromLocalFile(local)})
            QVERIFY2(!document->resource(QTextDocument::ImageResource, elsewhere).isValid(),
                     qPrintable(elsewhere.toString()));
    }
    QCOMPARE(window->lblAttachments->objectName(), QString("previewAttachments"));
    // The names are joined by commas on one line. With no attachments the text is empty and the
    // label hidden, so the earlier message's old.txt must be gone as well.
    QCOMPARE(window->lblAttachments->text(), attachmentsLine);
    QCOMPARE(window->lblAttachments->isVisible(), !attachmentsLine.isEmpty());
}

QTEST_MAIN(PreviewWindowTest)
#include "tst_previewwindow.moc"
