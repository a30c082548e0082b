/*
 * Tests the About window: its layout, look, texts, hover colours and keys, and how Main opens it.
 * QtTest calls init() and cleanup() around each data row, so every row gets a new window and no
 * colour or focus carries over. The hover rows name places, which moveTo() turns into pointer
 * moves; the colours are then checked both as the window reports them and as pixels drawn. The
 * last test opens its own windows through Main and inspects them from inside the modal loop.
 */
#include "windows/frmauthor.h"
#include "windows/widgets/programinfo.h"
#include "windows/widgets/twips.h"
#include "windows/mainwindow.h"
#include "windowsupport.h"

#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

const QColor blue(0, 0, 255);
const QColor black(0, 0, 0);
// The application's text colour in these tests: neither black nor blue, so
// that "back to black" and "still the default" can be told apart.
const QColor defaultText(128, 0, 0);

// Any other name, a misspelt one included, means the default colour.
QColor colourNamed(const QString &name)
{
    if (name == "blue")
        return blue;
    if (name == "black")
        return black;
    return defaultText;
}

// Whether some pixel of the widget's drawing is (nearly) the colour: the text
// is anti-aliased, but the stems of its glyphs are solid.
bool draws(QWidget *widget, const QColor &colour)
{
    // grab() paints the child widgets too, so a frame's image includes the text box inside it.
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Each channel may be off by up to 23: (20, 20, 20) still counts as black, while the
            // default text, with 128 in red, is far from both black and blue.
            if (qAbs(pixel.red() - colour.red()) < 24 && qAbs(pixel.green() - colour.green()) < 24
                && qAbs(pixel.blue() - colour.blue()) < 24)
                return true;
        }
    }
    return false;
}

QPoint twipsPoint(int left, int top)
{
    return QPoint(Twips::toPixels(left), Twips::toPixels(top));
}

// mapTo() needs the window to be an ancestor of the widget; the result is in the window's
// coordinates, as childAt() and mouseMove() take them.
QPoint centreIn(const frmAuthor *window, const QWidget *widget)
{
    return widget->mapTo(window, widget->rect().center());
}

} // namespace

class AboutWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void windowLookAndFocus();
    void textsAndTheirShape();
    void hover_data();
    void hover();
    void keys_data();
    void keys();
    void aboutMeOpensAFreshModalWindowOverMain();

private:
    // Its checks end only moveTo() itself, so a caller has to ask currentTestFailed() before it
    // goes on.
    void moveTo(const QString &place);

    // Set from init() to cleanup(), which deletes it even after a failed test.
    frmAuthor *window = nullptr;
};

void AboutWindowTest::initTestCase()
{
    QPalette palette = QApplication::palette();
    // Text is the role text boxes write in. It is set before the first window is made, so that
    // each one starts with it.
    palette.setColor(QPalette::Text, defaultText);
    QApplication::setPalette(palette);
}

void AboutWindowTest::init()
{
    window = new frmAuthor;
    window->show();
    // When this fails QtTest skips the test function, so the tests can count on a window that is
    // on screen.
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void AboutWindowTest::cleanup()
{
    delete window;
    window = nullptr;
}

void AboutWindowTest::layout_data()
{
    TestSupport::addLayoutColumns();

    // Captions are compared exactly, the space after Bye included.
    QTest::newRow("cmdOk") << "cmdOk" << "frmAuthor" << "Bye " << QRect(1470, 3435, 2055, 330);
    QTest::newRow("Frame1") << "Frame1" << "frmAuthor" << "About the author"
                            << QRect(90, 45, 4590, 2010);
    // Places are relative to the parent: Text1 at (165, 285) in Frame1 at (90, 45) lies at (255,
    // 330) in the window.
    QTest::newRow("Text1") << "Text1" << "Frame1" << "" << QRect(165, 285, 4245, 1575);
    QTest::newRow("Frame2") << "Frame2" << "frmAuthor" << "Contacts" << QRect(105, 2160, 4590, 1200);
    QTest::newRow("Text2") << "Text2" << "Frame2" << "" << QRect(165, 285, 4245, 750);
}

void AboutWindowTest::layout()
{
    TestSupport::verifyLayoutRow(window);
    if (QTest::currentTestFailed())
        return;
    QFETCH(QString, name);
    auto *control = window->findChild<QWidget *>(name);

    // The three classes are unrelated, so each row runs just one of these branches. A QDialog
    // presses its default button on Enter, which the keys test depends on.
    if (auto *button = qobject_cast<QPushButton *>(control))
        QVERIFY(button->isDefault());
    if (auto *frame = qobject_cast<QGroupBox *>(control)) {
        QCOMPARE(frame->font().family(), QString("MS Sans Serif"));
        QCOMPARE(frame->font().pointSizeF(), 9.75);
        QCOMPARE(frame->font().weight(), QFont::Normal);
        QVERIFY(!frame->font().italic());
        // The caption is drawn blue.
        QVERIFY(draws(frame, blue));
    }
    if (auto *box = qobject_cast<QPlainTextEdit *>(control)) {
        QVERIFY(box->isReadOnly());
        QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        // The caption's font and colour stay with the frame.
        QCOMPARE(box->font(), window->font());
        QCOMPARE(frmAuthor::textColour(box), defaultText);
        // The frame's image takes in this box as well; with no blue here, the blue found there
        // must come from the caption.
        QVERIFY(!draws(box->viewport(), blue));
    }
}

void AboutWindowTest::windowLookAndFocus()
{
    QCOMPARE(window->windowTitle(), QString("About The Author"));
    QCOMPARE(window->size(), Twips::size(4800, 3975));
    // Equal limits mean the user cannot resize the window.
    QCOMPARE(window->minimumSize(), window->maximumSize());

    const Qt::WindowFlags flags = window->windowFlags();
    // With this hint Qt adds no title bar buttons of its own, so the flags tell just what the
    // window asked for.
    QVERIFY(flags & Qt::CustomizeWindowHint);
    QVERIFY(flags & Qt::WindowTitleHint);
    for (Qt::WindowType unwanted : {Qt::WindowSystemMenuHint, Qt::WindowCloseButtonHint,
                                    Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                                    Qt::WindowContextHelpButtonHint})
        QVERIFY(!(flags & unwanted));

    // The focus starts on the button; the frames take none.
    window->activateWindow();
    // focusWidget() is null until the window is active, so the wait has to come first.
    QVERIFY(QTest::qWaitForWindowActive(window));
    QCOMPARE(QApplication::focusWidget(), window->cmdOk);
    // Three Tabs go full circle from the button, which also shows that the text boxes pass Tab on
    // instead of keeping it.
    for (QWidget *next : {static_cast<QWidget *>(window->Text1), static_cast<QWidget *>(window->Text2),
                          static_cast<QWidget *>(window->cmdOk)}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void AboutWindowTest::textsAndTheirShape()
{
    const QString crlf = "\r\n";
    const QString about = frmAuthor::aboutText();
    const QString contact = frmAuthor::contactText();
    QVERIFY(about.endsWith(crlf));
    QVERIFY(contact.endsWith(crlf));
    // Matches a CR without its LF or an LF without its CR: "a\r\nb" passes, "a\nb" fails.
    QVERIFY(!about.contains(QRegularExpression("\r(?!\n)|(?<!\r)\n")));
    QVERIFY(!contact.contains(QRegularExpression("\r(?!\n)|(?<!\r)\n")));

    // The closing CR LF, checked above, is taken off, or split() would add an empty tenth line.
    const QStringList aboutLines = about.chopped(2).split(crlf);
    QCOMPARE(aboutLines.size(), 9);
    for (int i = 0; i < aboutLines.size(); ++i)
        QCOMPARE(aboutLines[i].isEmpty(), i == 2 || i == 7);
    QVERIFY(aboutLines[0].contains(ProgramInfo::author()));
    QVERIFY(aboutLines.mid(3, 4).join(' ').contains("MIT"));

    const QStringList contactLines = contact.chopped(2).split(crlf);
    QCOMPARE(contactLines.size(), 8);
    // Empty lines at 2 and 5 leave three pairs, 0-1, 3-4 and 6-7; the second line of each pair is
    // compared below.
    for (int i = 0; i < contactLines.size(); ++i)
        QCOMPARE(contactLines[i].isEmpty(), i == 2 || i == 5);
    QCOMPARE(contactLines[1], ProgramInfo::homePage());
    QCOMPARE(contactLines[4], ProgramInfo::sourcePage());
    QCOMPARE(contactLines[7], ProgramInfo::contactAddress());

    // Each CR LF is one line break on screen; long lines wrap at the box's
    // width, and both texts are taller than their boxes.
    for (QPlainTextEdit *box : {window->Text1, window->Text2}) {
        const QString shown = box == window->Text1 ? about : contact;
        // toPlainText() gives each line break as a single LF. The replacement works on a copy,
        // since replace() changes its string in place.
        QCOMPARE(box->toPlainText(), QString(shown).replace(crlf, "\n"));
        QCOMPARE(box->horizontalScrollBar()->maximum(), 0);
        QVERIFY(box->verticalScrollBar()->maximum() > 0);
    }
    bool wrapped = false;
    // A block is one paragraph of the text; more than one layout line in it means it was wrapped,
    // and one such block is enough.
    for (QTextBlock block = window->Text1->document()->begin(); block.isValid(); block = block.next())
        wrapped = wrapped || block.layout()->lineCount() > 1;
    QVERIFY(wrapped);
}

// Places to move the pointer to, as drawn in twips where the place is a part
// of the window's own drawing, else the middle of the control.
void AboutWindowTest::moveTo(const QString &place)
{
    QPoint point;
    QWidget *expected = nullptr; // the widget under the point; null for the surface
    if (place == "Frame1 caption") {
        // The frame's corner plus an offset inside it: (540, 135) twips in the window, on the line
        // of the caption.
        point = twipsPoint(90 + 450, 45 + 90);
        expected = window->Frame1;
    } else if (place == "Frame1 margin") {
        // 75 twips into the frame is left of Text1, which starts at 165, so the pointer meets the
        // frame itself.
        point = twipsPoint(90 + 75, 45 + 1000);
        expected = window->Frame1;
    } else if (place == "Text1") {
        point = centreIn(window, window->Text1->viewport());
        expected = window->Text1->viewport();
    } else if (place == "Text1 scroll bar") {
        point = centreIn(window, window->Text1->verticalScrollBar());
        expected = window->Text1->verticalScrollBar();
    } else if (place == "strip between the frames") {
        // Frame1 ends at 45 + 2010 = 2055 and Frame2 starts at 2160; 2108 is about halfway.
        point = twipsPoint(2400, 2108);
    } else if (place == "Frame2 margin") {
        point = twipsPoint(105 + 75, 2160 + 600);
        expected = window->Frame2;
    } else if (place == "Text2") {
        point = centreIn(window, window->Text2->viewport());
        expected = window->Text2->viewport();
    } else if (place == "cmdOk") {
        point = centreIn(window, window->cmdOk);
        expected = window->cmdOk;
    } else if (place == "beside the button") {
        // Left of the button, which starts at 1470, and within its height, 3435 to 3765; Frame2
        // has ended at 3360.
        point = twipsPoint(600, 3600);
    } else {
        QFAIL(qPrintable("no such place: " + place));
    }
    // childAt() gives the innermost widget, hence the viewport or scroll bar and not the text box.
    // Asked before the move, it makes a shifted layout fail here and not as a wrong colour later.
    QCOMPARE(window->childAt(point), expected);
    // Through the window system, as a real pointer's move arrives.
    QTest::mouseMove(window->windowHandle(), point);
}

void AboutWindowTest::hover_data()
{
    // The places are visited in order; the colours are those expected after the last one.
    QTest::addColumn<QStringList>("moves");
    QTest::addColumn<QString>("text1");
    QTest::addColumn<QString>("text2");

    QTest::newRow("no move yet") << QStringList{} << "default" << "default";
    // The surface turns both texts black, even those that were never blue.
    QTest::newRow("first move over the surface")
        << QStringList{"strip between the frames"} << "black" << "black";
    QTest::newRow("frame 1") << QStringList{"Frame1 caption"} << "blue" << "default";
    QTest::newRow("frame 1, into its text box and its scroll bar")
        << QStringList{"Frame1 margin", "Text1", "Text1 scroll bar"} << "blue" << "default";
    // Only the frame's own area turns its text blue; entering the text box directly changes
    // nothing.
    QTest::newRow("a text box alone") << QStringList{"Text1", "Text2"} << "default" << "default";
    QTest::newRow("frame 1, then the bare surface")
        << QStringList{"Frame1 margin", "strip between the frames"} << "black" << "black";
    QTest::newRow("frame 2, into its text box")
        << QStringList{"Frame2 margin", "Text2"} << "default" << "blue";
    // Nothing resets the first text on a jump, as the pointer never crosses the surface.
    QTest::newRow("jump from frame 1 to frame 2")
        << QStringList{"Frame1 caption", "Frame2 margin"} << "blue" << "blue";
    // The button does not reset the colours; the surface beside it, in the next row, does.
    QTest::newRow("both blue, then the button")
        << QStringList{"Frame1 caption", "Frame2 margin", "cmdOk"} << "blue" << "blue";
    QTest::newRow("both blue, then beside the button")
        << QStringList{"Frame1 caption", "Frame2 margin", "cmdOk", "beside the button"}
        << "black" << "black";
}

void AboutWindowTest::hover()
{
    QFETCH(QStringList, moves);
    QFETCH(QString, text1);
    QFETCH(QString, text2);

    for (const QString &place : moves) {
        moveTo(place);
        if (QTest::currentTestFailed())
            return;
    }
    // Asked of the window and looked for in the drawing, so that a colour set but not painted
    // fails too.
    QCOMPARE(frmAuthor::textColour(window->Text1), colourNamed(text1));
    QCOMPARE(frmAuthor::textColour(window->Text2), colourNamed(text2));
    QVERIFY(draws(window->Text1->viewport(), colourNamed(text1)));
    QVERIFY(draws(window->Text2->viewport(), colourNamed(text2)));
}

void AboutWindowTest::keys_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("closes");

    // Escape closes nothing, Enter closes from either place, and Space closes only with the focus
    // on the button.
    QTest::newRow("Escape on the button") << "cmdOk" << int(Qt::Key_Escape) << false;
    QTest::newRow("Escape in a text box") << "Text1" << int(Qt::Key_Escape) << false;
    QTest::newRow("Enter on the button") << "cmdOk" << int(Qt::Key_Return) << true;
    QTest::newRow("Enter in a text box") << "Text2" << int(Qt::Key_Return) << true;
    QTest::newRow("Space on the button") << "cmdOk" << int(Qt::Key_Space) << true;
    QTest::newRow("Space in a text box") << "Text1" << int(Qt::Key_Space) << false;
}

void AboutWindowTest::keys()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(bool, closes);

    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    window->findChild<QWidget *>(focus)->setFocus();
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);

    // Sent to the window, not to a widget, so that Qt itself passes the key to whatever has the
    // focus.
    QTest::keyClick(window->windowHandle(), Qt::Key(key));
    // Closed here means hidden: the object must still exist for result() below and for cleanup().
    QCOMPARE(!window->isVisible(), closes);
    if (closes)
        QCOMPARE(window->result(), int(QDialog::Accepted));
}

void AboutWindowTest::aboutMeOpensAFreshModalWindowOverMain()
{
    Main main;
    main.setEndsProgramOnClose(false);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    main.move(20, 30); // off the screen's centre, so "over Main" shows

    // What one opening showed, noted down inside the dialog's loop and checked after it, because a
    // failed check in the lambda would leave only the lambda.
    struct Opening {
        bool modal = false;
        QPoint centre;
        QColor text1, text2;
        QColor text1AfterHover, text2AfterHover;
    };
    QList<Opening> openings;
    // A QPointer turns null when its window is destroyed, which is how the test sees that the
    // window is gone.
    QList<QPointer<frmAuthor>> windows;

    std::function<void()> inspect = [&] {
        auto *shown = qobject_cast<frmAuthor *>(QApplication::activeModalWidget());
        if (!shown || !QTest::qWaitForWindowExposed(shown))
            return;
        Opening opening;
        opening.modal = shown->isModal() && shown->windowModality() != Qt::NonModal;
        opening.centre = shown->geometry().center();
        opening.text1 = frmAuthor::textColour(shown->Text1);
        opening.text2 = frmAuthor::textColour(shown->Text2);
        // The spots moveTo() calls "Frame1 caption" and "Frame2 margin", one right after the
        // other, so both texts should end up blue.
        QTest::mouseMove(shown->windowHandle(), twipsPoint(90 + 450, 45 + 90));
        QTest::mouseMove(shown->windowHandle(), twipsPoint(105 + 75, 2160 + 600));
        opening.text1AfterHover = frmAuthor::textColour(shown->Text1);
        opening.text2AfterHover = frmAuthor::textColour(shown->Text2);
        openings.append(opening);
        windows.append(shown);
        QTest::mouseClick(shown->cmdOk, Qt::LeftButton);
        if (shown->isVisible()) // never leave the test hanging in the dialog
            shown->done(QDialog::Rejected);
    };

    // The second round shows the window is new: the first left both texts blue, and they must
    // start in the default colour again.
    for (int round = 0; round < 2; ++round) {
        // Queued before trigger(), which does not return while the window is open; inspect then
        // runs in the window's own event loop and closes it.
        QTimer::singleShot(0, &main, inspect);
        main.AboutMe->trigger();
        // The menu item returns only once the window is closed, and it is gone.
        QCOMPARE(openings.size(), round + 1);
        QVERIFY(!windows.last());
        QVERIFY(!QApplication::activeModalWidget());
    }

    for (const Opening &opening : openings) {
        QVERIFY(opening.modal);
        // QRect::center() rounds to whole pixels, so one pixel of difference is allowed.
        QVERIFY((opening.centre - main.geometry().center()).manhattanLength() <= 1);
        QCOMPARE(opening.text1, defaultText);
        QCOMPARE(opening.text2, defaultText);
        QCOMPARE(opening.text1AfterHover, blue);
        QCOMPARE(opening.text2AfterHover, blue);
    }
}

// The test class is declared in a .cpp file, so the moc output has to be included after it.
QTEST_MAIN(AboutWindowTest)
#include "tst_aboutwindow.moc"
