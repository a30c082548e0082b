/*
 * Tests the settings that go into a broadcast's mail headers and HTML part, from the check of
 * their values to the window that edits them and the file that keeps them. Table rows go straight
 * into ConnectionDelivery::whyUnusable, and further tests drive MessageOptionsWindow as a user
 * would, then read the result back through ConnectionSettingsFile. The settings file sits in a
 * folder made anew for each run, so a file that is absent at the end shows that nothing was saved.
 * Message boxes and file dialogs are scripted objects that must be alive while the window's
 * buttons are clicked.
 */
#include "broadcast/connectiondelivery.h"
#include "smtp/smtpmessage.h"
#include "windows/mainwindow.h"
#include "windows/messageoptionswindow.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QtTest>

// Makes the struct known to Qt's meta-type system, through which the test tables store their cells
// and QFETCH takes them out again. It has to stand outside the unnamed namespace and ahead of the
// first addColumn that names the type.
Q_DECLARE_METATYPE(MessageSettings)

namespace {

// Fills only the four fields that most rows need. Placeholder filling, the HTML choice and the
// list name and Id keep their defaults, so a test that needs them sets them on the result itself.
MessageSettings options(const QString &address, const QString &link, const QString &replyTo,
                       bool line = false)
{
    MessageSettings o;
    o.unsubscribeAddress = address;
    o.unsubscribeLink = link;
    o.replyTo = replyTo;
    o.unsubscribeLine = line;
    return o;
}

// Encodes a real picture in memory, so that the tests need no image file of their own. The buffer
// writes straight into the byte array, which is complete once save returns.
QByteArray onePixelPng()
{
    QImage image(1, 1, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// The Message Options window, its checks and the [Message] section of
// connection.ini.
class MessageOptionsTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around each test function and, for a test with a table,
    // around each of its rows. A slot whose name ends in _data builds the table for the slot of
    // the same name without that ending.
    void init();
    void cleanup();
    void checks_data();
    void checks();
    void fileKeepsValuesAndOtherSections();
    void window();
    void placeholdersShowWhole();
    void okRefusesWhatCannotGoOut_data();
    void okRefusesWhatCannotGoOut();
    void richSettingsSavedAndShownAgain_data();
    void richSettingsSavedAndShownAgain();
    void htmlChoicesFollowTheBox();
    void listIdFollowsTheNameUntilEdited_data();
    void listIdFollowsTheNameUntilEdited();
    void okRefusesAnHtmlFileThatCannotGoOut_data();
    void okRefusesAnHtmlFileThatCannotGoOut();
    void okRefusesAListNameWithoutId();

private:
    // Made in init and deleted in cleanup. It is a pointer because a QTemporaryDir makes its
    // folder when constructed and removes it when destroyed, and each run needs another one.
    QTemporaryDir *dir = nullptr;
    // Built with an empty path only because the member needs some value before the first init,
    // which assigns the real one. No test may use it earlier.
    ConnectionSettingsFile file{QString()};
};

void MessageOptionsTest::init()
{
    dir = new QTemporaryDir;
    // Only the name is set here; no file exists yet. Several tests count on that, both for reading
    // defaults and for proving that Cancel or a refused OK wrote nothing.
    file = ConnectionSettingsFile(dir->filePath("connection.ini"));
}

void MessageOptionsTest::cleanup()
{
    delete dir;
}

// An empty second column means the settings can be used. The other rows give the whole sentence
// the user gets, so a change of wording in the check has to be made here too.
void MessageOptionsTest::checks_data()
{
    QTest::addColumn<MessageSettings>("typed");
    QTest::addColumn<QString>("why");

    const QString link = "https://club.example/leave?who={email}";
    QTest::newRow("nothing set") << MessageSettings() << "";
    QTest::newRow("all set") << options("leave+news%1@club.example", link, "office@club.example", true)
                             << "";
    // Letters outside ASCII are accepted after the "@", since a domain has an ASCII form to be
    // sent in. The row with the same kind of letter before the "@" is refused.
    QTest::newRow("international domain") << options("leave@b\u00fccher.example", "", "") << "";
    // A link that is the same for every recipient is allowed. The window only shows a note about
    // it, which the window test looks at.
    QTest::newRow("link without the placeholder")
        << options("", "https://club.example/leave", "") << "";
    // The scheme is matched without regard to case, so a link typed in capitals passes the https
    // check.
    QTest::newRow("link in capitals") << options("", "HTTPS://CLUB.EXAMPLE/{email}", "") << "";
    QTest::newRow("address without @")
        << options("leave", "", "")
        << "The unsubscribe address has no \"@\": type one address, such as news@example.org.";
    // In a header, such a break would end the line and let the rest stand as a Bcc line of its
    // own. The text also holds a space, so the row fixes the order too: control characters are
    // reported before spaces.
    QTest::newRow("address with a line break")
        << options("leave@club.example\r\nBcc: all@example.net", "", "")
        << "The unsubscribe address holds a line break or another control character: type it "
           "again on one line.";
    QTest::newRow("address with a name")
        << options("Club <leave@club.example>", "", "")
        << "The unsubscribe address holds a space or an angle bracket: type the address alone, "
           "such as news@example.org.";
    QTest::newRow("address not ASCII before @")
        << options("j\u00f6rg@club.example", "", "")
        << "The part before the \"@\" of the unsubscribe address holds characters outside ASCII, "
           "which mail headers cannot carry: use another address.";
    // "@club.example" is 13 characters, so 242 letters before it make 255, one over the limit. The
    // next row has 241 letters, which makes exactly 254 and passes.
    QTest::newRow("address too long")
        << options(QString(242, 'a') + "@club.example", "", "")
        << "The unsubscribe address is longer than 254 characters, more than mail allows: use a "
           "shorter one.";
    QTest::newRow("longest address") << options(QString(241, 'a') + "@club.example", "", "") << "";
    QTest::newRow("http link")
        << options("", "http://club.example/leave", "")
        << "The unsubscribe link must start with https://: the big mailbox providers take only a "
           "secure link.";
    const QString notAnAddress = "The unsubscribe link is not a valid web address: open it in a "
                                 "browser and copy it from the address bar.";
    QTest::newRow("link with a space") << options("", "https://club.example/leave now", "")
                                       << notAnAddress;
    QTest::newRow("link without a host") << options("", "https:///leave", "") << notAnAddress;
    QTest::newRow("link with a line break")
        << options("", "https://club.example/\nBcc: all@example.net", "")
        << "The unsubscribe link holds a line break or another control character: type it again "
           "on one line.";
    // The part before the letters is 21 characters, so this link has 421 against a limit of 400.
    QTest::newRow("link too long")
        << options("", "https://club.example/" + QString(400, 'a'), "")
        << "The unsubscribe link is longer than 400 characters: use a shorter one.";
    const QString replyToBreak = "The Reply-To address holds a line break or another control "
                                 "character: type it again on one line.";
    QTest::newRow("Reply-To with a line break")
        << options("", "", "office@club.example\rBcc: all@example.net") << replyToBreak;
    QTest::newRow("Reply-To with CR LF")
        << options("", "", "office@club.example\r\nBcc: all@example.net") << replyToBreak;
    // Each breaks a line for some reader, and no domain may hold it.
    QTest::newRow("Reply-To with U+2028") << options("", "", "office@club\u2028example") << replyToBreak;
    // U+0085, U+2028 and U+2029 lie outside ASCII, so a check for CR and LF alone would miss them.
    // They must get the line break message and not the one about an invalid domain, although they
    // stand in the domain.
    QTest::newRow("Reply-To with U+0085") << options("", "", "office@club\u0085example") << replyToBreak;
    QTest::newRow("unsubscribe address with U+2029")
        << options("leave@club\u2029example", "", "")
        << "The unsubscribe address holds a line break or another control character: type it "
           "again on one line.";
    QTest::newRow("link with U+2028")
        << options("", "https://club.example/\u2028leave", "")
        << "The unsubscribe link holds a line break or another control character: type it again "
           "on one line.";
    // U+FFFD breaks no line but cannot be part of a domain name, so this row gets past the control
    // character check and reaches the conversion of the domain.
    QTest::newRow("Reply-To whose domain no name can be")
        << options("", "", "office@club\ufffd.example")
        << "The Reply-To address cannot be used, its domain is not a valid international name: "
           "correct it, or type another address.";
    // A Reply-To address does not count as something to show: the line is built from the
    // unsubscribe address or link, and both are empty here.
    QTest::newRow("line with nothing to show")
        << options("", "", "office@club.example", true)
        << "The unsubscribe line needs an unsubscribe address or link: type one, or leave the "
           "line off.";
}

void MessageOptionsTest::checks()
{
    QFETCH(MessageSettings, typed);
    QFETCH(QString, why);
    QCOMPARE(ConnectionDelivery::whyUnusable(typed), why);
}

// Three sections are written one after the other and only then read back, so a writer that
// replaced the whole file would lose what the earlier ones had saved.
void MessageOptionsTest::fileKeepsValuesAndOtherSections()
{
    QCOMPARE(file.readMessageSettings(), MessageSettings()); // no file
    PaceSettings pace;
    pace.perMinute = 20;
    // The writers return a message, and an empty one means that the section was saved.
    QCOMPARE(file.writePace(pace), QString());
    // What an INI file holds specially: comment starts, commas, quotes, escapes.
    const MessageSettings saved = options("a;b#c@club.example", "https://club.example/x,y?a=\"1\"&b=%41;{email}",
                                         "o\\ffice@club.example", true);
    // Written between the other two sections, so it has to keep the pace already there and then
    // survive the connection being written.
    QCOMPARE(file.writeMessageSettings(saved), QString());
    ConnectionSettings connection;
    connection.port = 587;
    QCOMPARE(file.write(connection), QString());
    QCOMPARE(file.readMessageSettings(), saved);
    QCOMPARE(file.readPace(), pace);
    QCOMPARE(file.read(), connection);
    // A comma typed into the file by hand, without quotes.
    QVERIFY(TestSupport::writeFile(file.path(), "[Message]\nunsubscribeLink=https://club.example/a,b\n"));
    // INI readers such as QSettings take a comma outside quotes as the separator of a list. The
    // value must still come back as one string, with nothing after the comma lost.
    QCOMPARE(file.readMessageSettings().unsubscribeLink, QString("https://club.example/a,b"));
}

// Goes through four windows on one file: Cancel with no file, OK, Cancel with a file, and a last
// one for the control names. The inner scopes destroy each of the first three before the file is
// checked or the next window reads it.
void MessageOptionsTest::window()
{
    ScriptedMessageBoxes boxes;
    {
        MessageOptionsWindow window(file);
        QCOMPARE(window.windowTitle(), QString("Message Options"));
        QVERIFY(window.isModal());
        // Equal minimum and maximum sizes mean that the user cannot resize the window.
        QCOMPARE(window.minimumSize(), window.maximumSize());
        QVERIFY(!window.chkUnsubscribeLine->isChecked());
        window.txtUnsubscribeAddress->setText("leave@club.example");
        QTest::mouseClick(window.cmdCancel, Qt::LeftButton);
        QCOMPARE(window.result(), int(QDialog::Rejected));
    }
    QVERIFY(!QFileInfo::exists(file.path())); // Cancel wrote nothing
    {
        MessageOptionsWindow window(file);
        // The spaces around the address are typed on purpose: the expected settings below hold it
        // without them, so OK has to trim it.
        window.txtUnsubscribeAddress->setText(" leave@club.example ");
        window.txtUnsubscribeLink->setText("https://club.example/leave");
        // The note follows the text as it changes, before OK is clicked: it speaks of the missing
        // placeholder here and must stop doing so once the link holds {email}.
        QVERIFY2(window.lblLinkNote->text().contains("has no {email}"),
                 qPrintable(window.lblLinkNote->text()));
        window.txtUnsubscribeLink->setText("https://club.example/leave?who={email}");
        QVERIFY(!window.lblLinkNote->text().contains("has no {email}"));
        window.txtReplyTo->setText("office@club.example");
        window.chkUnsubscribeLine->setChecked(true);
        QVERIFY(!window.chkFillPlaceholders->isChecked());
        window.chkFillPlaceholders->setChecked(true);
        QTest::mouseClick(window.cmdOK, Qt::LeftButton);
        QCOMPARE(window.result(), int(QDialog::Accepted));
    }
    QCOMPARE(boxes.shown, QStringList());
    MessageSettings expected = options("leave@club.example", "https://club.example/leave?who={email}",
                                      "office@club.example", true);
    // Set apart because options() has no parameter for it. The box was off when the window opened,
    // so the saved value can only come from the click in this test.
    expected.fillPlaceholders = true;
    QCOMPARE(file.readMessageSettings(), expected);
    {
        MessageOptionsWindow again(file);
        QCOMPARE(again.txtUnsubscribeLink->text(), expected.unsubscribeLink);
        QVERIFY(again.chkUnsubscribeLine->isChecked());
        QVERIFY(again.chkFillPlaceholders->isChecked());
        // Changes a value before Cancel. Without a change, a Cancel that saved would leave the
        // same settings and go unnoticed.
        again.txtReplyTo->clear();
        QTest::mouseClick(again.cmdCancel, Qt::LeftButton);
    }
    QCOMPARE(file.readMessageSettings(), expected); // Cancel kept the file
    // Every control is named.
    MessageOptionsWindow named(file);
    // Only direct children are asked for, because Qt may build nameless widgets of its own inside
    // a control.
    for (const QWidget *child : named.findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        QVERIFY2(!child->objectName().isEmpty(), child->metaObject()->className());
}

// Measures the room each line edit has for text and compares it with the width of its grey
// placeholder, so a box too narrow for its example fails here. A box without a placeholder needs
// no width and passes.
void MessageOptionsTest::placeholdersShowWhole()
{
    MessageOptionsWindow window(file);
    window.show();
    // Waits until the window is on screen, so that the sizes measured below are the laid out ones.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.txtUnsubscribeLink->placeholderText(),
             QString("https://example.org/unsubscribe?address={email}"));
    for (QLineEdit *box : window.findChildren<QLineEdit *>()) {
        // Where the line edit draws its text: its contents less 2 pixels a side.
        QStyleOptionFrame frame;
        // QLineEdit fills in this style option in a protected method, so the test puts the same
        // frame data together by hand. The line width and the sunken state matter because the
        // style may take the frame off the contents on their account.
        frame.initFrom(box);
        frame.rect = box->rect();
        frame.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, box);
        frame.state |= QStyle::State_Sunken;
        const QRect contents =
            box->style()->subElementRect(QStyle::SE_LineEditContents, &frame, box)
                .marginsRemoved(box->textMargins());
        // The 4 is the 2 pixels on each side that the line edit keeps free. With contents 300
        // pixels wide, for example, a placeholder may take up to 296.
        QVERIFY2(contents.width() - 4 >= box->fontMetrics().horizontalAdvance(box->placeholderText()),
                 qPrintable(box->objectName()));
    }
}

// Unlike the table for checks, these rows go through the text boxes and the OK button, and they
// add the switch for placeholders, which decides how braces are read.
void MessageOptionsTest::okRefusesWhatCannotGoOut_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("replyTo");
    QTest::addColumn<bool>("fill");
    QTest::addColumn<QString>("expectedMessage"); // empty: OK saves

    const QString lineBreak = "The Reply-To address holds a line break or another control "
                              "character: type it again on one line.";
    QTest::newRow("http link")
        << "http://club.example/leave" << "" << false
        << "The unsubscribe link must start with https://: the big mailbox providers take only a "
           "secure link.";
    // The break is put in with setText and must still be in the text that OK checks, or the
    // message would not speak of a line break.
    QTest::newRow("Reply-To with LF") << "" << "office@club.example\nBcc: all@example.net" << false
                                      << lineBreak;
    QTest::newRow("Reply-To with CR LF") << "" << "office@club.example\r\nBcc: all@example.net"
                                         << false << lineBreak;
    QTest::newRow("Reply-To with U+2028") << "" << "office@club\u2028example" << false << lineBreak;
    QTest::newRow("Reply-To with U+0085") << "" << "office@club\u0085example" << false << lineBreak;
    // With filling off, braces are ordinary characters, so this is a plain address without an "@".
    QTest::newRow("placeholders off: a placeholder is no address")
        << "" << "{reply}" << false
        << "The Reply-To address has no \"@\": type one address, such as news@example.org.";
    // The text after "|" is the fallback. It makes a whole address here, so the value passes, and
    // it is saved as typed, with its braces, not as the fallback.
    QTest::newRow("placeholders on: a placeholder may be the address")
        << "https://club.example/leave/{id}?who={email}" << "{reply|news@club.example}" << true << "";
    QTest::newRow("placeholders on: a brace never closed")
        << "" << "{reply" << true
        << "In the Reply-To address, the \"{\" at \"{reply\" is never closed: end the "
           "placeholder with \"}\", or type \"{{\" for a \"{\" and \"}}\" for a \"}\" as they are.";
    QTest::newRow("placeholders on: a name no field has")
        << "https://club.example/leave/{member.id}" << "" << true
        << "In the unsubscribe link, the placeholder \"{member.id}\" holds \".\", which no field "
           "name holds (letters, digits, \"_\", \"-\" and spaces only): correct the name, or "
           "type \"{{\" for a \"{\" and \"}}\" for a \"}\" as they are.";
    // The placeholder itself is well formed, so the check goes on to the value it would give.
    // "news at club" has spaces as well, but the missing "@" is reported first.
    QTest::newRow("placeholders on: the fallback is checked as an address")
        << "" << "{reply|news at club}" << true
        << "The Reply-To address has no \"@\": type one address, such as news@example.org.";
}

void MessageOptionsTest::okRefusesWhatCannotGoOut()
{
    QFETCH(QString, link);
    QFETCH(QString, replyTo);
    QFETCH(bool, fill);
    QFETCH(QString, expectedMessage);

    // Saved first so that a refused OK has something to spoil: the file must afterwards still hold
    // exactly these settings.
    const MessageSettings before = options("leave@club.example", "", "");
    QCOMPARE(file.writeMessageSettings(before), QString());
    ScriptedMessageBoxes boxes;
    MessageOptionsWindow window(file);
    window.txtUnsubscribeLink->setText(link);
    window.txtReplyTo->setText(replyTo);
    window.chkFillPlaceholders->setChecked(fill);
    QTest::mouseClick(window.cmdOK, Qt::LeftButton);
    if (expectedMessage.isEmpty()) {
        QCOMPARE(boxes.shown, QStringList());
        QCOMPARE(window.result(), int(QDialog::Accepted));
        QCOMPARE(file.readMessageSettings().replyTo, replyTo);
        return;
    }
    QCOMPARE(boxes.shown, QStringList{expectedMessage});
    // A dialog that was never closed has the result Rejected, so this holds whether the window
    // stays open or not. It proves only that OK did not accept.
    QVERIFY(window.result() != QDialog::Accepted);
    QCOMPARE(file.readMessageSettings(), before);
}

void MessageOptionsTest::richSettingsSavedAndShownAgain_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<bool>("htmlOn");

    QTest::newRow("from the Markdown") << false << true;
    QTest::newRow("from a file") << true << true;
    // The file is chosen first and the HTML version switched off afterwards. The path must outlive
    // the switch, so that turning it on again does not mean looking for the file anew.
    QTest::newRow("off, the file kept") << true << false;
}

void MessageOptionsTest::richSettingsSavedAndShownAgain()
{
    QFETCH(bool, fromFile);
    QFETCH(bool, htmlOn);

    const QString html = dir->filePath("news.html");
    QVERIFY(TestSupport::writeFile(html, "<p>Hello</p>\n"));
    ScriptedMessageBoxes boxes;
    ScriptedFileDialogs dialogs;
    // The answer the scripted dialog gives when the window asks for a file.
    dialogs.openPath = html;
    {
        MessageOptionsWindow window(file, "club@example.org", "Hello", nullptr);
        // Ticked before the choice is made, even in the row that ends with it off, because click()
        // does nothing on a disabled button and the choices are disabled until this box is ticked.
        window.chkHtmlVersion->setChecked(true);
        if (fromFile)
            window.optHtmlFromFile->click();
        window.chkHtmlVersion->setChecked(htmlOn);
        window.txtListName->setText("Club News");
        window.txtListId->setText("news.club.example");
        QTest::mouseClick(window.cmdOK, Qt::LeftButton);
        QCOMPARE(boxes.shown, QStringList());
        QCOMPARE(window.result(), int(QDialog::Accepted));
    }
    const MessageSettings saved = file.readMessageSettings();
    // The version depends on both columns: off gives None whatever was chosen, and only with the
    // box on does the choice between file and Markdown count.
    QCOMPARE(saved.htmlVersion, !htmlOn   ? MessageSettings::HtmlVersion::None
                                : fromFile ? MessageSettings::HtmlVersion::File
                                           : MessageSettings::HtmlVersion::Markdown);
    QCOMPARE(saved.htmlFile, fromFile ? html : QString());
    QCOMPARE(saved.listName, QString("Club News"));
    QCOMPARE(saved.listId, QString("news.club.example"));
    MessageOptionsWindow again(file, "club@example.org", "Hello", nullptr);
    QCOMPARE(again.chkHtmlVersion->isChecked(), htmlOn);
    // In the last row the box is off and yet the file choice is shown again, although the saved
    // version is None. What brings it back has to be the path that was kept.
    QCOMPARE(again.optHtmlFromFile->isChecked(), fromFile);
    QCOMPARE(again.optHtmlFromMarkdown->isChecked(), !fromFile);
    // The box shows the path with the platform's own separators, while the settings keep forward
    // slashes, so the text is converted before the two are compared.
    QCOMPARE(QDir::fromNativeSeparators(again.txtHtmlFile->text()), saved.htmlFile);
    QCOMPARE(again.txtListName->text(), saved.listName);
    QCOMPARE(again.txtListId->text(), saved.listId);
}

void MessageOptionsTest::htmlChoicesFollowTheBox()
{
    ScriptedFileDialogs dialogs;
    MessageOptionsWindow window(file, "club@example.org", "Hello", nullptr);
    window.show();
    const QList<QWidget *> choices{window.optHtmlFromMarkdown, window.optHtmlFromFile,
                                   window.cmdChooseHtmlFile};
    for (QWidget *choice : choices)
        QVERIFY2(!choice->isEnabled(), qPrintable(choice->objectName()));
    QVERIFY(window.txtHtmlFile->isReadOnly());
    window.chkHtmlVersion->setChecked(true);
    for (QWidget *choice : choices)
        QVERIFY2(choice->isEnabled(), qPrintable(choice->objectName()));
    QVERIFY(window.optHtmlFromMarkdown->isChecked());
    // No file yet: the file is asked for, and with none the choice goes back.
    window.optHtmlFromFile->click();
    // The dialog has no path to give yet, which stands for a user who cancels it. The radio button
    // must then fall back to Markdown, or the window would be left set to a file that was never
    // chosen.
    QCOMPARE(dialogs.asked.size(), 1);
    QVERIFY(window.optHtmlFromMarkdown->isChecked());
    dialogs.openPath = dir->filePath("news.html");
    window.optHtmlFromFile->click();
    QVERIFY(window.optHtmlFromFile->isChecked());
    QCOMPARE(QDir::fromNativeSeparators(window.txtHtmlFile->text()), dialogs.openPath);
    // With a file set, choosing it again asks nothing.
    window.optHtmlFromMarkdown->click();
    window.optHtmlFromFile->click();
    // Three clicks on the file choice, two questions: the first got no file, the second got one,
    // and the third found it still set.
    QCOMPARE(dialogs.asked.size(), 2);
    window.chkHtmlVersion->setChecked(false);
    for (QWidget *choice : choices)
        QVERIFY2(!choice->isEnabled(), qPrintable(choice->objectName()));
}

void MessageOptionsTest::listIdFollowsTheNameUntilEdited_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("savedName");
    QTest::addColumn<QString>("savedId");
    QTest::addColumn<QString>("typedId"); // typed by hand before the name; empty for none
    QTest::addColumn<QString>("expectedId");

    QTest::newRow("follows the name") << "club@example.org" << "" << "" << ""
                                      << "club-news.example.org";
    // The domain goes into the Id in its ASCII form and in lower case, since an Id in a header
    // cannot carry the letter as it is.
    QTest::newRow("international sender's domain")
        << "club@B\u00fccher.example" << "" << "" << "" << "club-news.xn--bcher-kva.example";
    QTest::newRow("typed by hand: stays") << "club@example.org" << "" << "" << "news.club.example"
                                          << "news.club.example";
    QTest::newRow("saved as typed by hand: stays")
        << "club@example.org" << "Club" << "members.club.example" << "" << "members.club.example";
    // Nothing in the file says whether an Id was typed by hand. "Club" at example.org makes
    // club.example.org, the same as the saved Id, so it counts as made from the name. The row
    // above has a different one, which therefore stays.
    QTest::newRow("saved as the name made it: follows")
        << "club@example.org" << "Club" << "club.example.org" << "" << "club-news.example.org";
}

void MessageOptionsTest::listIdFollowsTheNameUntilEdited()
{
    QFETCH(QString, sender);
    QFETCH(QString, savedName);
    QFETCH(QString, savedId);
    QFETCH(QString, typedId);
    QFETCH(QString, expectedId);

    MessageSettings saved;
    saved.listName = savedName;
    saved.listId = savedId;
    QCOMPARE(file.writeMessageSettings(saved), QString());
    MessageOptionsWindow window(file, sender, "Hello", nullptr);
    window.show();
    // Opening the window shows the Id as saved; it is not made anew until the name changes.
    QCOMPARE(window.txtListId->text(), savedId);
    if (!typedId.isEmpty()) {
        window.txtListId->setFocus();
        // Key presses are used because QLineEdit reports them as edits by the user, which a
        // setText is not. That difference is what can tell a typed Id from one the window put in.
        QTest::keyClicks(window.txtListId, typedId);
    }
    // The name passes through empty and then grows letter by letter, so an Id that follows has to
    // keep up through every step, and one typed by hand has to withstand them.
    window.txtListName->clear();
    QTest::keyClicks(window.txtListName, "Club News");
    QCOMPARE(window.txtListId->text(), expectedId);
}

void MessageOptionsTest::okRefusesAnHtmlFileThatCannotGoOut_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QStringList>("named"); // what the message names; empty: OK saves

    QTest::newRow("a picture beside it") << QByteArray("<p>Hi <img src=\"pics/dot.png\"></p>")
                                         << QStringList();
    QTest::newRow("a script") << QByteArray("<p>Hi</p><script>alert(1)</script>")
                              << QStringList{"<script>"};
    // The picture exists and is a real PNG, so only its place outside the HTML file's folder can
    // be the reason for refusing it.
    QTest::newRow("a picture outside its folder")
        << QByteArray("<img src=\"../outside.png\">") << QStringList{"../outside.png"};
    // The file has a picture's name but holds plain text, so the check has to look at the contents
    // and not at the ending.
    QTest::newRow("a picture that is no picture")
        << QByteArray("<img src=\"pics/notes.png\">") << QStringList{"pics/notes.png"};
    // One click on OK must report the three faults together, so that the user need not mend them
    // one at a time.
    QTest::newRow("each of them named")
        << QByteArray("<img src=\"../outside.png\"><img src=\"pics/notes.png\">"
                      "<script>alert(1)</script>")
        << QStringList{"<script>", "../outside.png", "pics/notes.png"};
}

void MessageOptionsTest::okRefusesAnHtmlFileThatCannotGoOut()
{
    QFETCH(QByteArray, html);
    QFETCH(QStringList, named);

    // The HTML file goes into letter, with its pictures in letter/pics, and one more picture lies
    // a level above. That gives the sources in the table, which are relative to the HTML file,
    // something to point to.
    QVERIFY(QDir(dir->path()).mkpath("letter/pics"));
    QVERIFY(TestSupport::writeFile(dir->filePath("outside.png"), onePixelPng()));
    QVERIFY(TestSupport::writeFile(dir->filePath("letter/pics/dot.png"), onePixelPng()));
    QVERIFY(TestSupport::writeFile(dir->filePath("letter/pics/notes.png"), "just some notes\n"));
    const QString path = dir->filePath("letter/news.html");
    QVERIFY(TestSupport::writeFile(path, html));
    const MessageSettings before = options("leave@club.example", "", "");
    QCOMPARE(file.writeMessageSettings(before), QString());

    ScriptedMessageBoxes boxes;
    ScriptedFileDialogs dialogs;
    dialogs.openPath = path;
    MessageOptionsWindow window(file, "club@example.org", "Hello", nullptr);
    window.chkHtmlVersion->setChecked(true);
    window.optHtmlFromFile->click();
    QTest::mouseClick(window.cmdOK, Qt::LeftButton);
    if (named.isEmpty()) {
        QCOMPARE(boxes.shown, QStringList());
        QCOMPARE(window.result(), int(QDialog::Accepted));
        QCOMPARE(file.readMessageSettings().htmlFile, path);
        return;
    }
    // One box for the whole file, however many faults it has. Its wording is left open, and only
    // the names it must hold are checked.
    QCOMPARE(boxes.shown.size(), 1);
    for (const QString &name : named)
        QVERIFY2(boxes.shown.constFirst().contains(name), qPrintable(boxes.shown.constFirst()));
    QVERIFY(window.result() != QDialog::Accepted);
    QCOMPARE(file.readMessageSettings(), before);
}

void MessageOptionsTest::okRefusesAListNameWithoutId()
{
    ScriptedMessageBoxes boxes;
    MessageOptionsWindow window(file, "club@example.org", "Hello", nullptr);
    window.txtListName->setText("Club News");
    // Cleared after the name is set, so that an Id made from the name cannot remain in the box.
    window.txtListId->clear();
    QTest::mouseClick(window.cmdOK, Qt::LeftButton);
    // The expected text comes from SmtpMessage itself, so the window has to give the same reason
    // as the code that judges the Id, and the wording can change there without touching this test.
    QCOMPARE(boxes.shown, QStringList{SmtpMessage::whyListIdUnusable("Club News", QString())});
    // Guards the comparison above: if the check returned no reason, an empty box would match it
    // and the test would pass for nothing.
    QVERIFY(!boxes.shown.constFirst().isEmpty());
    QVERIFY(window.result() != QDialog::Accepted);
    QVERIFY(!QFileInfo::exists(file.path()));
}

// Supplies main, which creates the application object that widgets need and runs the slots. The
// class is defined in this source file, so its moc output has to be included below for the build
// to link.
QTEST_MAIN(MessageOptionsTest)
#include "tst_messageoptions.moc"
