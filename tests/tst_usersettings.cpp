/*
 * Exercises the user settings window together with the files behind it: the address list in
 * data.mdb and the three lines of setting.txt. A test prepares those files, opens the window,
 * works its boxes and buttons as a user would, then compares what the window shows, which message
 * boxes came up and what the files hold. The files must be in place before the window opens,
 * because it loads them on construction. Folder, settings and message box recorder are new for
 * each test and data row. The last test goes through the main window's command and covers the
 * modal call and the refresh afterwards.
 */
#include "windows/widgets/twips.h"
#include "windows/mainwindow.h"
#include "storesupport.h"
#include "windows/frmuser.h"
#include "store/subscriberstore.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QClipboard>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using TestSupport::kNullEmail;
using TestSupport::OtherProgram;
using TestSupport::readFile;
using TestSupport::seedStore;
using TestSupport::writeFile;

namespace {

// Reads the list through its model, so entries are seen without scrolling or showing the window. A
// record without a value gives an empty string.
QStringList listed(const frmUser &form)
{
    QStringList entries;
    for (int i = 0; i < form.List1->model()->rowCount(); ++i)
        entries << form.List1->model()->index(i, 0).data().toString();
    return entries;
}

QStringList settingsBoxes(const frmUser &form)
{
    return {form.Text1->text(), form.Text2->text(), form.Text3->text()};
}

// The same order as settingsBoxes(), so an index into a row's typed values also finds the box.
QList<QLineEdit *> settingsBoxesOf(const frmUser &form)
{
    return {form.Text1, form.Text2, form.Text3};
}

// value() gives an empty string for an index past the end, so a short list clears the remaining
// boxes.
void typeSettings(frmUser &form, const QStringList &values)
{
    form.Text1->setText(values.value(0));
    form.Text2->setText(values.value(1));
    form.Text3->setText(values.value(2));
}

} // namespace

// The tests share raw pointers that init() fills and cleanup() deletes around each data row.
// Windows are held by local variables, so they are gone before cleanup() deletes the settings they
// were opened with.
class UserSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void window();
    void onlyCaptionsThatDoNotFitChangeFont_data();
    void onlyCaptionsThatDoNotFitChangeFont();
    void focusStartsInTheAddressBoxAndFollowsTheOrder();
    void enterAndEscapePressNothing();
    void load_data();
    void load();
    void add_data();
    void add();
    void remove_data();
    void remove();
    void exitRefusesABlankSetting_data();
    void exitRefusesABlankSetting();
    void exitRefusesAControlCharacter_data();
    void exitRefusesAControlCharacter();
    void exitSavesAsTypedAndTheNextOpeningShowsIt();
    void longValuesAreShownAndSavedWhole();
    void exitThatCannotSaveAsksWhetherToLeave_data();
    void exitThatCannotSaveAsksWhetherToLeave();
    void unreadableStoreKeepsTheWindowUsable();
    void lockedStoreOnAddLosesNothing();
    void usersCommandOpensAFreshModalWindowEachTime();

private:
    // Building the window already loads the list and the settings, so store and file must be
    // written before this call. The window is not shown yet.
    std::unique_ptr<frmUser> open() { return std::make_unique<frmUser>(*settings); }

    QTemporaryDir *dir = nullptr;
    QString previousDir;
    SettingsFile *settings = nullptr;
    ScriptedMessageBoxes *boxes = nullptr;
};

void UserSettingsTest::init()
{
    // data.mdb lives in the working directory and setting.txt where it is
    // pointed: both in a folder of this test's own.
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
    settings = new SettingsFile(dir->path());
    // An unreadable store brings a message as soon as the window opens, so the recorder has to be
    // there first.
    boxes = new ScriptedMessageBoxes;
}

void UserSettingsTest::cleanup()
{
    delete boxes;
    delete settings;
    QDir::setCurrent(previousDir);
    delete dir;
}

void UserSettingsTest::layout_data()
{
    TestSupport::addLayoutColumns(); // labels size themselves: only the place counts

    // Positions count from the parent in the second column, in the units of the form's 4050 by
    // 3885. Text1, for instance, ends at 1380 + 2325 = 3705, inside Frame2's width of 3825.
    QTest::newRow("Frame1") << "Frame1" << "frmUser" << "Registered Users" << QRect(135, 45, 3765, 1785);
    QTest::newRow("txtEmail") << "txtEmail" << "Frame1" << "" << QRect(165, 255, 2460, 345);
    QTest::newRow("cmdAdd") << "cmdAdd" << "Frame1" << "Add" << QRect(2655, 255, 930, 345);
    QTest::newRow("List1") << "List1" << "Frame1" << "" << QRect(165, 630, 3420, 645);
    QTest::newRow("cmdRemove") << "cmdRemove" << "Frame1" << "Remove" << QRect(165, 1305, 3405, 345);
    QTest::newRow("Frame2") << "Frame2" << "frmUser" << "Settings" << QRect(120, 1920, 3825, 1410);
    QTest::newRow("Label2") << "Label2" << "Frame2" << "SMTP" << QRect(75, 270, 0, 0);
    QTest::newRow("Text1") << "Text1" << "Frame2" << "" << QRect(1380, 240, 2325, 330);
    QTest::newRow("Label3") << "Label3" << "Frame2" << "Senders Name" << QRect(75, 615, 0, 0);
    QTest::newRow("Text2") << "Text2" << "Frame2" << "" << QRect(1380, 600, 2325, 330);
    QTest::newRow("Label4") << "Label4" << "Frame2" << "Senders address" << QRect(60, 990, 0, 0);
    QTest::newRow("Text3") << "Text3" << "Frame2" << "" << QRect(1380, 945, 2325, 330);
    QTest::newRow("cmdExit") << "cmdExit" << "frmUser" << "Exit" << QRect(375, 3405, 3405, 345);
    QTest::newRow("Label1") << "Label1" << "frmUser" << "User" << QRect(2610, 1755, 0, 0);
}

void UserSettingsTest::layout()
{
    const auto form = open();
    TestSupport::verifyLayoutRow(form.get());
    // A failed check inside the helper returns from the helper alone, so the test has to stop
    // itself here before it uses the control.
    if (QTest::currentTestFailed())
        return;
    QFETCH(QString, name);
    auto *control = form->findChild<QWidget *>(name);
    // No button may be the default one, or Enter in a box would press it;
    // enterAndEscapePressNothing() tests the effect.
    if (auto *button = qobject_cast<QPushButton *>(control))
        QVERIFY(!button->isDefault() && !button->autoDefault());
    if (auto *box = qobject_cast<QLineEdit *>(control))
        QVERIFY(box->text().isEmpty());
}

void UserSettingsTest::window()
{
    const auto form = open();
    QCOMPARE(form->objectName(), QString("frmUser"));
    QCOMPARE(form->windowTitle(), QString("User Settings"));
    QCOMPARE(form->size(), Twips::size(4050, 3885));
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(form->isModal());
    // CustomizeWindowHint turns off the platform's default title bar buttons. With the title hint
    // alone the window has no close button, and Exit, which checks the settings, is the way out.
    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(flags & Qt::CustomizeWindowHint);
    QVERIFY(flags & Qt::WindowTitleHint);
    for (Qt::WindowType absent : {Qt::WindowSystemMenuHint, Qt::WindowCloseButtonHint,
                                  Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint,
                                  Qt::WindowContextHelpButtonHint})
        QVERIFY(!(flags & absent));

    // Caption colours on the frames alone; the captions inside keep the default.
    QCOMPARE(form->Frame1->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(form->Frame2->palette().color(QPalette::WindowText), QColor(0, 128, 128));
    const QColor plain = form->palette().color(QPalette::WindowText);
    for (const QLabel *label : {form->Label2, form->Label3, form->Label4})
        QCOMPARE(label->palette().color(QPalette::WindowText), plain);

    // Each settings caption ends before its box, whatever the desktop's font.
    QVERIFY(form->Label2->geometry().right() < form->Text1->x());
    QVERIFY(form->Label3->geometry().right() < form->Text2->x());
    QVERIFY(form->Label4->geometry().right() < form->Text3->x());

    QCOMPARE(form->List1->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(!form->List1->isSortingEnabled());
    QCOMPARE(form->User->objectName(), QString("User"));
}

void UserSettingsTest::onlyCaptionsThatDoNotFitChangeFont_data()
{
    QTest::addColumn<qreal>("desktopPoints"); // 0: the toolkit's own default
    QTest::newRow("the default font") << 0.0;
    QTest::newRow("a small font: everything fits") << 6.5;
    QTest::newRow("a large font") << 12.0;
}

// Works out for itself which captions would overrun their box in the desktop font. Those may
// shrink; every other widget, the form included, must keep that font.
void UserSettingsTest::onlyCaptionsThatDoNotFitChangeFont()
{
    QFETCH(qreal, desktopPoints);

    const QFont original = QApplication::font();
    QFont desktop = original;
    if (desktopPoints > 0)
        desktop.setPointSizeF(desktopPoints);
    QApplication::setFont(desktop);
    // The application font is shared by the tests that follow, and a failing check returns early;
    // the guard restores the font either way.
    const auto restore = qScopeGuard([&original] { QApplication::setFont(original); });
    const auto form = open();

    const std::pair<QLabel *, QLineEdit *> rows[] = {
        {form->Label2, form->Text1}, {form->Label3, form->Text2}, {form->Label4, form->Text3}};
    QList<QWidget *> unchanged = form->findChildren<QWidget *>();
    unchanged << form.get();
    for (const auto &[label, box] : rows) {
        const QLabel plain(label->text()); // the caption in the desktop's font
        QCOMPARE(plain.font(), desktop);
        // Touching counts as fitting. A caption at x 10 and 90 wide has its right() at 99, so with
        // a box at 100 this agrees with the stricter-looking check below.
        if (label->x() + plain.sizeHint().width() <= box->x())
            continue;
        unchanged.removeOne(label);
        QVERIFY2(label->geometry().right() < box->x(), qPrintable(label->text()));
        // A caption that would overrun may lose size but not change its family.
        QVERIFY(label->font().pointSizeF() <= desktop.pointSizeF());
        QCOMPARE(label->font().family(), desktop.family());
    }
    for (const QWidget *control : unchanged)
        QVERIFY2(control->font() == desktop, qPrintable(control->objectName()));
}

void UserSettingsTest::focusStartsInTheAddressBoxAndFollowsTheOrder()
{
    const auto form = open();
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QTRY_COMPARE(QApplication::focusWidget(), form->txtEmail);
    // Eight Tabs from the address box: the last entry is the address box again, which proves that
    // the order closes into a ring without a stray stop.
    const QList<QWidget *> order = {form->cmdAdd, form->List1, form->cmdRemove, form->Text1,
                                    form->Text2,  form->Text3, form->cmdExit,   form->txtEmail};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void UserSettingsTest::enterAndEscapePressNothing()
{
    const auto form = open();
    form->show();
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    // Valid settings are typed in so that a pressed Exit would save and close, and a pressed Add
    // would list typed@x; either would show in the checks below.
    typeSettings(*form, {"h", "n", "a@x"});
    form->txtEmail->setText("typed@x");

    // The casts give the braces one element type; a line box and a button would not deduce to a
    // common one.
    for (QWidget *focus : {static_cast<QWidget *>(form->txtEmail), static_cast<QWidget *>(form->cmdExit)}) {
        focus->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(focus, key);
    }
    form->close(); // the window manager's close, too
    QVERIFY(form->isVisible());
    // Rejected is also what a new dialog reports, so the visible window and the missing file are
    // the stronger evidence.
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QVERIFY(listed(*form).isEmpty());
    QCOMPARE(form->txtEmail->text(), QString("typed@x"));
    QVERIFY(!QFile::exists(settings->path()));
    QVERIFY(boxes->shown.isEmpty());
}

void UserSettingsTest::load_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QStringList>("settingsShown");

    const QByteArray threeLines("smtp.example.org\r\nThe Team\r\nteam@example.org\r\n");
    // The file holds three good lines here, so blank boxes show that it was left alone.
    QTest::newRow("empty store: nothing listed, settings not read")
        << QStringList{} << threeLines << QStringList{} << QStringList{"", "", ""};
    QTest::newRow("addresses in the store's order, settings from the file")
        << QStringList{"zed@x", "amy@x", "mo@x"} << threeLines << QStringList{"zed@x", "amy@x", "mo@x"}
        << QStringList{"smtp.example.org", "The Team", "team@example.org"};
    QTest::newRow("a file of one line fills the first box only")
        << QStringList{"a@x"} << QByteArray("smtp.example.org") << QStringList{"a@x"}
        << QStringList{"smtp.example.org", "", ""};
    // A null in the store and an empty string look the same in the list; the entry still takes a
    // row of its own.
    QTest::newRow("a record without a value lists as an empty entry")
        << QStringList{"a@x", kNullEmail} << threeLines << QStringList{"a@x", ""}
        << QStringList{"smtp.example.org", "The Team", "team@example.org"};

    QStringList many; // more than one batch of the list fill, and a part batch
    // An order sorted as text would show up here, with user10 ahead of user2.
    for (int i = 0; i < 4501; ++i)
        many << QStringLiteral("user%1@example.org").arg(i);
    QTest::newRow("a long list keeps its order") << many << threeLines << many
                                                 << QStringList{"smtp.example.org", "The Team", "team@example.org"};
}

void UserSettingsTest::load()
{
    QFETCH(QStringList, stored);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, list);
    QFETCH(QStringList, settingsShown);

    QVERIFY(seedStore(stored));
    QVERIFY(writeFile(settings->path(), file));
    const auto form = open();
    QCOMPARE(listed(*form), list);
    QCOMPARE(settingsBoxes(*form), settingsShown);
    QVERIFY(form->txtEmail->text().isEmpty());
    QVERIFY(boxes->shown.isEmpty());
}

void UserSettingsTest::add_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("typed"); // each typed, then Add clicked
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("boxAfterEach");
    QTest::addColumn<QStringList>("listAfter");

    QTest::newRow("empty: nothing, no message") << QStringList{"a@x"} << QStringList{""}
                                                << QStringList{} << QStringList{""} << QStringList{"a@x"};
    // Blankness is judged without the spaces, but the box is not cleaned up; a later row shows
    // that spaces around an address are stored as typed.
    QTest::newRow("spaces only: nothing, the spaces stay")
        << QStringList{"a@x"} << QStringList{"   "} << QStringList{} << QStringList{"   "}
        << QStringList{"a@x"};
    QTest::newRow("a tab is content") << QStringList{"a@x"} << QStringList{"\t"} << QStringList{}
                                      << QStringList{""} << QStringList{"a@x", "\t"};
    QTest::newRow("leading and trailing spaces are kept")
        << QStringList{"a@x"} << QStringList{" b@x  "} << QStringList{} << QStringList{""}
        << QStringList{"a@x", " b@x  "};
    QTest::newRow("duplicate: message, box keeps its text")
        << QStringList{"a@x", "b@x"} << QStringList{"b@x"} << QStringList{"b@x already registered"}
        << QStringList{"b@x"} << QStringList{"a@x", "b@x"};
    // The comparison ignores letter case, and the message repeats what was typed, not the stored
    // spelling.
    QTest::newRow("duplicate in other letter case")
        << QStringList{"Bob@Example.org"} << QStringList{"bob@example.org"}
        << QStringList{"bob@example.org already registered"} << QStringList{"bob@example.org"}
        << QStringList{"Bob@Example.org"};
    QTest::newRow("apostrophe") << QStringList{"a@x"} << QStringList{"o'neil@x"} << QStringList{}
                                << QStringList{""} << QStringList{"a@x", "o'neil@x"};
    QTest::newRow("no at-sign is accepted") << QStringList{} << QStringList{"not an address"}
                                            << QStringList{} << QStringList{""}
                                            << QStringList{"not an address"};
    // boxAfterEach has one entry per typed text, here two; messages has entries for refusals
    // alone, so it stays empty.
    QTest::newRow("two adds in a row, both at the end, box emptied each time")
        << QStringList{"m@x"} << QStringList{"b@x", "a@x"} << QStringList{} << QStringList{"", ""}
        << QStringList{"m@x", "b@x", "a@x"};
}

void UserSettingsTest::add()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, typed);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, boxAfterEach);
    QFETCH(QStringList, listAfter);

    QVERIFY(seedStore(stored));
    const auto form = open();
    QStringList boxSeen;
    for (const QString &text : typed) {
        form->txtEmail->setText(text);
        form->cmdAdd->click();
        // Noted after each click rather than at the end, as a later setText() would cover up a box
        // that was not emptied.
        boxSeen << form->txtEmail->text();
    }
    QCOMPARE(boxes->shown, messages);
    QCOMPARE(boxSeen, boxAfterEach);
    QCOMPARE(listed(*form), listAfter);
    QCOMPARE(OtherProgram().emails(), listAfter); // list and store alike
}

void UserSettingsTest::remove_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<int>("selected"); // -1: none
    QTest::addColumn<QString>("goneBefore"); // deleted by another program first
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QStringList>("listAfter");
    QTest::addColumn<QStringList>("storeAfter");

    QTest::newRow("the selected entry leaves list and store")
        << QStringList{"a@x", "b@x", "c@x"} << 1 << "" << 1 << QStringList{"a@x", "c@x"}
        << QStringList{"a@x", "c@x"};
    QTest::newRow("the last address, then once more")
        << QStringList{"a@x"} << 0 << "" << 2 << QStringList{} << QStringList{};
    QTest::newRow("nothing selected: nothing deleted")
        << QStringList{"a@x", "b@x"} << -1 << "" << 1 << QStringList{"a@x", "b@x"}
        << QStringList{"a@x", "b@x"};
    // The entry goes although there was no record to delete, so the list catches up with the store
    // without a message.
    QTest::newRow("record deleted by another program: only the entry goes")
        << QStringList{"a@x", "b@x", "c@x"} << 1 << "b@x" << 1 << QStringList{"a@x", "c@x"}
        << QStringList{"a@x", "c@x"};
    QTest::newRow("the only record deleted elsewhere: the store stays empty")
        << QStringList{"a@x"} << 0 << "a@x" << 1 << QStringList{} << QStringList{};
    // Add refuses such a pair, but a store filled elsewhere can hold it; removal has to match the
    // exact spelling, or Bob@x might go instead.
    QTest::newRow("the record spelt exactly like the entry, not another case")
        << QStringList{"Bob@x", "bob@x"} << 1 << "" << 1 << QStringList{"Bob@x"}
        << QStringList{"Bob@x"};
    // bob@x is gone by the time of the click. A removal that fell back on ignoring case would
    // delete Bob@x, a different entry still in the list.
    QTest::newRow("only another case left: nothing deleted, the entry goes")
        << QStringList{"Bob@x", "bob@x"} << 1 << "bob@x" << 1 << QStringList{"Bob@x"}
        << QStringList{"Bob@x"};
    // The apostrophe must not end an SQL string, and the neighbour with the percent sign has to
    // stay as it is.
    QTest::newRow("apostrophe and percent") << QStringList{"o'neil@x", "a%@x"} << 0 << "" << 1
                                            << QStringList{"a%@x"} << QStringList{"a%@x"};
}

void UserSettingsTest::remove()
{
    QFETCH(QStringList, stored);
    QFETCH(int, selected);
    QFETCH(QString, goneBefore);
    QFETCH(int, clicks);
    QFETCH(QStringList, listAfter);
    QFETCH(QStringList, storeAfter);

    QVERIFY(seedStore(stored));
    const auto form = open();
    if (selected >= 0)
        form->List1->setCurrentIndex(form->List1->model()->index(selected, 0));
    // Deleted after the window was opened, so the list still shows the address the store has lost.
    if (!goneBefore.isEmpty())
        QVERIFY(OtherProgram().exec("DELETE FROM Notify WHERE email = ?", {goneBefore}));

    for (int i = 0; i < clicks; ++i)
        form->cmdRemove->click();
    QCOMPARE(listed(*form), listAfter);
    QCOMPARE(OtherProgram().emails(), storeAfter);
    // The selection must not jump to a neighbour, or a second click on Remove would delete an
    // address nobody chose.
    QVERIFY(form->List1->selectionModel()->selectedIndexes().isEmpty());
    QVERIFY(boxes->shown.isEmpty());
}

void UserSettingsTest::exitRefusesABlankSetting_data()
{
    QTest::addColumn<QStringList>("typed");
    QTest::newRow("server spaces only") << QStringList{"   ", "n", "a@x"};
    QTest::newRow("name empty") << QStringList{"h", "", "a@x"};
    QTest::newRow("address spaces only") << QStringList{"h", "n", " "};
    QTest::newRow("all three blank: one message") << QStringList{"", " ", ""};
}

void UserSettingsTest::exitRefusesABlankSetting()
{
    QFETCH(QStringList, typed);

    // Known contents, so the last check can tell that a refused Exit left the file byte for byte
    // as it was.
    const QByteArray old("old.example.org\r\nOld\r\nold@x\r\n");
    QVERIFY(writeFile(settings->path(), old));
    const auto form = open();
    form->show();
    typeSettings(*form, typed);
    form->cmdExit->click();

    QCOMPARE(boxes->shown, QStringList{"Incomplete Information"});
    QVERIFY(form->isVisible());
    QCOMPARE(settingsBoxes(*form), typed);
    QCOMPARE(readFile(settings->path()), old);
}

void UserSettingsTest::exitRefusesAControlCharacter_data()
{
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<int>("pastedInto"); // the box whose value is pasted, -1: none
    QTest::addColumn<QString>("message"); // the caption named, or the whole message

    QTest::newRow("a pasted CR LF would make the address the sender")
        << QStringList{"h", "Ann\r\nspoof@example.net", "a@x"} << 1 << "Senders Name";
    QTest::newRow("LF in the server") << QStringList{"smtp\nexample.org", "n", "a@x"} << -1 << "SMTP";
    QTest::newRow("CR alone in the address") << QStringList{"h", "n", "a@x\r"} << -1
                                             << "Senders address";
    QTest::newRow("a tab") << QStringList{"h", "n", "\tann@x"} << -1 << "Senders address";
    // The length of 3 is given because the NUL would otherwise end the text after A.
    QTest::newRow("NUL") << QStringList{"h", QString::fromLatin1("A\0B", 3), "a@x"} << -1 << "Senders Name";
    QTest::newRow("NEL, a C1 control") << QStringList{"h", "n", QString("a\u0085@x")} << -1
                                       << "Senders address";
    QTest::newRow("the first of two boxes") << QStringList{"h\t", "n\r\n", "a@x"} << -1 << "SMTP";
    // The blank check covers the three boxes before control characters are looked at, so the empty
    // name wins over the line break in the server.
    QTest::newRow("a blank box is reported first, as before")
        << QStringList{"h\r\n", "", "a@x"} << -1 << "Incomplete Information";
}

void UserSettingsTest::exitRefusesAControlCharacter()
{
    QFETCH(QStringList, typed);
    QFETCH(int, pastedInto);
    QFETCH(QString, message);

    const QByteArray old("old.example.org\r\nOld\r\nold@x\r\n");
    QVERIFY(writeFile(settings->path(), old));
    const auto form = open();
    form->show();
    typeSettings(*form, typed);
    if (pastedInto >= 0) {
        // Pasting takes the box's own input path, which setText() skips, so the row covers text
        // arriving the way a user would bring it in.
        QLineEdit *box = settingsBoxesOf(*form)[pastedInto];
        box->clear();
        QApplication::clipboard()->setText(typed[pastedInto]);
        box->setFocus();
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
    }
    // Makes sure the box kept the control characters; if it had dropped or replaced them, Exit
    // would have nothing to refuse.
    QCOMPARE(settingsBoxes(*form), typed);
    form->cmdExit->click();

    QCOMPARE(boxes->shown.size(), 1);
    if (message == "Incomplete Information") {
        QCOMPARE(boxes->shown[0], message);
    } else {
        const QString &shown = boxes->shown[0];
        // The caption is expected in quotation marks, and neither of the other captions may
        // appear, so the user knows which box to correct.
        QVERIFY2(shown.contains(QString("\"%1\"").arg(message)), qPrintable(shown));
        for (const QString other : {"SMTP", "Senders Name", "Senders address"}) {
            if (other != message)
                QVERIFY2(!shown.contains(other), qPrintable(shown));
        }
        QVERIFY2(shown.contains("line break") && shown.contains("one line")
                     && shown.contains("Exit again"),
                 qPrintable(shown));
    }
    QVERIFY(boxes->asked.isEmpty());
    QVERIFY(form->isVisible());
    QCOMPARE(settingsBoxes(*form), typed);
    QCOMPARE(readFile(settings->path()), old);
}

void UserSettingsTest::exitSavesAsTypedAndTheNextOpeningShowsIt()
{
    QVERIFY(seedStore({"first@x"}));
    {
        // The first window lives in this block alone, so the file and store are read after it is
        // gone, as by a later start of the program.
        const auto form = open();
        form->show();
        form->txtEmail->setText("b@x");
        form->cmdAdd->click();
        form->txtEmail->setText("a@x");
        form->cmdAdd->click();
        typeSettings(*form, {" smtp.example.org", "Ann \"A\" Lee ", "  ann@x"});
        form->txtEmail->setText("left in the box@x"); // Exit does not look at it
        form->cmdExit->click();
        QVERIFY(boxes->shown.isEmpty());
        QVERIFY(!form->isVisible());
        QCOMPARE(form->result(), int(QDialog::Accepted));
    }
    // Leading and trailing spaces and the quotation marks go to the file unchanged, and the last
    // line ends in CR LF like the others.
    QCOMPARE(readFile(settings->path()),
             QByteArray(" smtp.example.org\r\nAnn \"A\" Lee \r\n  ann@x\r\n"));
    QCOMPARE(OtherProgram().emails(), (QStringList{"first@x", "b@x", "a@x"}));

    const auto again = open();
    QCOMPARE(listed(*again), (QStringList{"first@x", "b@x", "a@x"}));
    QCOMPARE(settingsBoxes(*again), (QStringList{" smtp.example.org", "Ann \"A\" Lee ", "  ann@x"}));
    QVERIFY(again->txtEmail->text().isEmpty());
}

void UserSettingsTest::longValuesAreShownAndSavedWhole()
{
    // Longer than a line box's usual limit of 32,767 characters.
    const QStringList values{QString(40000, 'h'), QString(100000, 'n'), QString(50000, 'a')};
    // The bytes the program itself would write for these values, so opening and leaving must
    // reproduce the file exactly.
    const QByteArray bytes = values.join("\r\n").toUtf8() + "\r\n";
    // One address is needed, because with an empty store the settings are not read.
    QVERIFY(seedStore({"a@x"}));
    QVERIFY(writeFile(settings->path(), bytes));
    const auto form = open();
    QCOMPARE(settingsBoxes(*form), values);
    form->show();
    form->cmdExit->click();
    QVERIFY(boxes->shown.isEmpty());
    QVERIFY(!form->isVisible());
    QCOMPARE(readFile(settings->path()), bytes);
}

void UserSettingsTest::exitThatCannotSaveAsksWhetherToLeave_data()
{
    QTest::addColumn<bool>("leave");
    QTest::newRow("Yes: the window closes, nothing saved") << true;
    QTest::newRow("No: the window stays with what was typed") << false;
}

void UserSettingsTest::exitThatCannotSaveAsksWhetherToLeave()
{
    QFETCH(bool, leave);

    // A folder stands where setting.txt goes (root may write anywhere, so
    // permission bits would stop nothing); what it holds must stay whole.
    QVERIFY(seedStore({"a@x"}));
    QVERIFY(QDir().mkdir(settings->path()));
    QVERIFY(writeFile(settings->path() + "/keep", "old"));
    const auto form = open();
    form->show();
    typeSettings(*form, {"h", "n", "a@x"});
    form->txtEmail->setText("typed@x");
    boxes->answerYes = leave;
    form->cmdExit->click();

    QVERIFY(boxes->shown.isEmpty());
    QCOMPARE(boxes->asked.size(), 1);
    const QString &asked = boxes->asked[0];
    QVERIFY2(asked.contains(QDir::toNativeSeparators(settings->path())), qPrintable(asked));
    // The folder is still in the way, so writing again fails for the same reason and yields the
    // error text to look for.
    const SettingsWriteResult expected = settings->WriteSettingsFile({"h", "n", "a@x"});
    QVERIFY(asked.contains(expected.error)); // the reason, as the file system gave it
    QVERIFY2(asked.contains("without saving"), qPrintable(asked));
    QCOMPARE(form->isVisible(), !leave);
    // Leaving unsaved closes the window as Rejected; Accepted is what a saved Exit reports.
    QCOMPARE(form->result(), int(QDialog::Rejected));
    QCOMPARE(settingsBoxes(*form), (QStringList{"h", "n", "a@x"}));
    QCOMPARE(form->txtEmail->text(), QString("typed@x"));
    QCOMPARE(listed(*form), QStringList{"a@x"});
    QCOMPARE(readFile(settings->path() + "/keep"), QByteArray("old"));
    // A failed save must not leave a half-written or temporary file inside the folder.
    QCOMPARE(QDir(settings->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList{"keep"});

    if (!leave) { // and Exit, clicked again, asks again
        form->cmdExit->click();
        QCOMPARE(boxes->asked.size(), 2);
        QVERIFY(form->isVisible());
    }
}

void UserSettingsTest::unreadableStoreKeepsTheWindowUsable()
{
    const QByteArray garbage(3000, '\x5a');
    QVERIFY(writeFile("data.mdb", garbage));
    QVERIFY(writeFile(settings->path(), "h\r\nn\r\na@x\r\n"));
    const auto form = open();
    form->show();
    QCOMPARE(boxes->shown.size(), 1);
    QVERIFY(boxes->shown[0].contains("data.mdb"));
    // The store's failure is not an empty store: the settings are shown.
    QCOMPARE(settingsBoxes(*form), (QStringList{"h", "n", "a@x"}));

    form->txtEmail->setText("typed@x");
    form->cmdAdd->click();
    // One message from opening and one from the failed Add; the count stays at two after Exit,
    // which saves the settings without needing the store.
    QCOMPARE(boxes->shown.size(), 2);
    QCOMPARE(form->txtEmail->text(), QString("typed@x"));
    QVERIFY(listed(*form).isEmpty());

    form->Text2->setText("New Name");
    form->cmdExit->click();
    QCOMPARE(boxes->shown.size(), 2);
    QVERIFY(!form->isVisible());
    QCOMPARE(readFile(settings->path()), QByteArray("h\r\nNew Name\r\na@x\r\n"));
    // The damaged store is neither replaced nor repaired, so whatever can be rescued from it is
    // still there.
    QCOMPARE(readFile("data.mdb"), garbage);
}

void UserSettingsTest::lockedStoreOnAddLosesNothing()
{
    QVERIFY(seedStore({"a@x"}));
    const auto form = open();
    OtherProgram writer;
    QVERIFY(writer.exec("BEGIN IMMEDIATE")); // reading goes on, writing waits and gives up
    form->txtEmail->setText("typed@x");
    form->cmdAdd->click();
    // Released before the checks, so that the second click further down can write.
    QVERIFY(writer.exec("ROLLBACK"));

    QCOMPARE(boxes->shown.size(), 1);
    QVERIFY(boxes->shown[0].contains("data.mdb"));
    QCOMPARE(form->txtEmail->text(), QString("typed@x"));
    // The list must not run ahead of the store: the address appears in neither until the write
    // succeeds.
    QCOMPARE(listed(*form), QStringList{"a@x"});
    QCOMPARE(OtherProgram().emails(), QStringList{"a@x"});

    form->cmdAdd->click(); // the lock gone, the same click works
    QCOMPARE(listed(*form), (QStringList{"a@x", "typed@x"}));
    QCOMPARE(OtherProgram().emails(), (QStringList{"a@x", "typed@x"}));
}

void UserSettingsTest::usersCommandOpensAFreshModalWindowEachTime()
{
    QVERIFY(seedStore({"a@x"}));
    QVERIFY(writeFile(settings->path(), "h\r\nn\r\na@x\r\n"));
    Main window;
    window.setEndsProgramOnClose(false);
    window.setSettingsFile(*settings);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 1);

    QList<QStringList> seen;
    const auto useTheWindow = [&](const QString &address) {
        // trigger() does not return until the modal window closes, so the work is queued first and
        // runs inside that window's own event loop. The address is copied into the timer's
        // function.
        QTimer::singleShot(0, &window, [&, address] {
            auto *form = qobject_cast<frmUser *>(QApplication::activeModalWidget());
            if (!form) {
                seen << QStringList{"no modal frmUser"};
                return;
            }
            // The window should open centred on the main window. Halving odd sizes can shift a
            // centre by a pixel, so a distance of 1 still passes and is noted as "1".
            const QPoint offset = form->geometry().center() - window.geometry().center();
            seen << QStringList{form->txtEmail->text(), listed(*form).join('|'),
                                settingsBoxes(*form).join('|'),
                                QString::number(offset.manhattanLength() <= 1)};
            form->txtEmail->setText(address);
            form->cmdAdd->click();
            // Exit closes the window, which ends the modal loop and lets trigger() return.
            form->cmdExit->click();
        });
        window.Users->trigger();
    };

    useTheWindow("b@x");
    QVERIFY(window.findChildren<frmUser *>().isEmpty()); // destroyed at its close
    useTheWindow("c@x");

    QCOMPARE(seen.size(), 2);
    // Captured before the add, so the first opening shows one address and the second also shows
    // b@x from the first; the empty address box shows that nothing typed is carried over.
    QCOMPARE(seen[0], (QStringList{"", "a@x", "h|n|a@x", "1"}));
    QCOMPARE(seen[1], (QStringList{"", "a@x|b@x", "h|n|a@x", "1"}));
    // Back in the main window, its own record set holds what was added.
    window.activateWindow();
    // One record at the start plus the two added gives 3. The count is polled because the main
    // window may catch up only after it is active again.
    QTRY_COMPARE(window.User->Recordset().RecordCount(), 3);
    QVERIFY(boxes->shown.isEmpty());
}

QTEST_MAIN(UserSettingsTest)
#include "tst_usersettings.moc"
