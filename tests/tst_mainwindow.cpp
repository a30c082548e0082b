/*
 * Checks the main window from the outside with Qt Test. Before each test, and each data row, a new
 * window is shown with its log file in a new temporary directory; the test then sends keys,
 * clicks, signals or log lines and reads back the window's public widgets and, for the log, the
 * file as well. The last test instead starts a helper program as a child process and times its
 * end.
 */
#include "windows/widgets/twips.h"
#include "windows/mainwindow.h"
#include "windows/widgets/messageboxes.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

using TestSupport::logLines;

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data fills
// the table for the test of the same name, which then runs once per row.
class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void windowAndMenus();
    void altTOpensTheToolsMenu();
    void tabOrderAndFocus();
    void addLogAppendsAtTheEndWhateverIsSelected();
    void addLogLeavesTheInsertionPointAtTheEnd();
    void addLogShowsTheNewLines();
    void logFileHasTheLinesOfTheBox_data();
    void logFileHasTheLinesOfTheBox();
    void logBoxKeepsTheLastLinesAndTheFileAll_data();
    void logBoxKeepsTheLastLinesAndTheFileAll();
    void cancelLogsAndSetsTheFlag();
    void socketErrorIsLogged();
    void questionWithSeveralAnswers_data();
    void questionWithSeveralAnswers();
    void closingEndsTheProcessAtOnce_data();
    void closingEndsTheProcessAtOnce();

private:
    QStringList logFileLines() const;

    // Holds the window's log file, so it has to outlive the window.
    QTemporaryDir *dir = nullptr;
    Main *window = nullptr;
};

void MainWindowTest::init()
{
    dir = new QTemporaryDir;
    window = new Main;
    // A window that is closed or destroyed here must not take the test program down with it.
    window->setEndsProgramOnClose(false);
    // Set before anything is logged, so that the lines land in the temporary directory, where
    // logFileHasTheLinesOfTheBox first expects no file at all.
    window->setLogFile(LogFile(dir->path()));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void MainWindowTest::cleanup()
{
    // The window goes first because its log file lies in the directory, which QTemporaryDir
    // deletes together with its contents.
    delete window;
    window = nullptr;
    delete dir;
}

// The log file's lines after the one that opens this run's part.
QStringList MainWindowTest::logFileLines() const
{
    const QStringList lines =
        logLines(QString::fromUtf8(TestSupport::readFile(window->logFile().path())));
    // With the opening line absent, the result is one marker text that matches no expected list,
    // so the caller's comparison fails and shows the reason.
    if (lines.isEmpty() || !lines.first().startsWith("=== Quillora, "))
        return {"(no opening line)"};
    return lines.mid(1);
}

void MainWindowTest::layout_data()
{
    // The rectangles are on the scale of the 5580 by 4365 twips that windowAndMenus expects of the
    // client area. Command1, for example, starts at 2610 and is 390 high, so it ends at 3000,
    // exactly where cmdCancel begins.
    TestSupport::addLayoutColumns();

    QTest::newRow("Frame1") << "Frame1" << "client" << "E-mail" << QRect(75, 15, 5385, 2460);
    QTest::newRow("txtSubject") << "txtSubject" << "Frame1" << "" << QRect(1020, 315, 3420, 315);
    QTest::newRow("txtBody") << "txtBody" << "Frame1" << "" << QRect(1020, 690, 4215, 1665);
    QTest::newRow("Frame2") << "Frame2" << "client" << "Log Window" << QRect(105, 2520, 3315, 1500);
    QTest::newRow("Log") << "Log" << "Frame2" << "" << QRect(90, 255, 3135, 1095);
    QTest::newRow("Command1") << "Command1" << "client" << "Send Mail" << QRect(3510, 2610, 1935, 390);
    QTest::newRow("cmdCancel") << "cmdCancel" << "client" << "Cancel" << QRect(3510, 3000, 1935, 360);
}

void MainWindowTest::layout()
{
    TestSupport::verifyLayoutRow(window);
    // A failed check inside the helper only returns from the helper, so the failure has to be
    // asked for here to end this test too.
    if (QTest::currentTestFailed())
        return;
    QFETCH(QString, name);
    // The search is by type as well as name, so rows for frames and text boxes give null and skip
    // this check.
    if (auto *button = window->findChild<QPushButton *>(name))
        QVERIFY(!button->isDefault() && !button->autoDefault());
}

void MainWindowTest::windowAndMenus()
{
    QCOMPARE(window->windowTitle(), QString("Quillora"));
    QCOMPARE(window->centralWidget()->size(), Twips::size(5580, 4365));
    // Equal limits leave the user no size to drag the window to.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!window->windowIcon().isNull());

    QCOMPARE(window->Label1->text(), QString("Subject"));
    QCOMPARE(window->Label2->text(), QString("Message"));
    QCOMPARE(window->Label1->pos(), QPoint(Twips::toPixels(210), Twips::toPixels(360)));
    QVERIFY(window->Log->isReadOnly());
    QVERIFY(window->Log->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(window->Frame2->font().bold());
    // A child widget inherits its parent's font in Qt, so the log box inside the bold frame needs
    // a weight of its own to stay plain.
    QVERIFY(!window->Log->font().bold());
    QVERIFY(window->Log->toPlainText().isEmpty());
    QCOMPARE(window->Mail->objectName(), QString("Mail"));

    const QList<QAction *> bar = window->menuBar()->actions();
    QCOMPARE(bar.size(), 3);
    QCOMPARE(bar[0]->objectName(), QString("Users"));
    QCOMPARE(bar[0]->text(), QString("Users"));
    // Users is a bare action in the bar, without a menu to open, unlike the two entries after it.
    QVERIFY(!bar[0]->menu());
    QCOMPARE(bar[1]->objectName(), QString("Author"));
    QCOMPARE(bar[1]->text(), QString("Author"));
    QVERIFY(bar[1]->menu());
    QCOMPARE(bar[1]->menu()->actions().size(), 1);
    QCOMPARE(bar[1]->menu()->actions()[0]->objectName(), QString("AboutMe"));
    QCOMPARE(bar[1]->menu()->actions()[0]->text(), QString("About Me"));
    QCOMPARE(bar[2]->objectName(), QString("Tools"));
    QCOMPARE(bar[2]->text(), QString("&Tools"));
    QCOMPARE(bar[2]->menu(), window->ToolsMenu);
    QCOMPARE(window->ToolsMenu->objectName(), QString("ToolsMenu"));
    // In groups, a separator between each two; every item an access key of
    // its own.
    QList<QStringList> groups{{}};
    QSet<QChar> keys;
    for (const QAction *item : window->ToolsMenu->actions()) {
        if (item->isSeparator()) {
            // An empty group at this point means a separator at the top or two in a row. One at
            // the very bottom leaves an empty last group, which the comparison below catches.
            QVERIFY(!groups.last().isEmpty());
            groups.append(QStringList());
            continue;
        }
        groups.last().append(item->objectName() + QLatin1Char('=') + item->text());
        // The sequence is empty when the text has no access key marked with an ampersand.
        const QKeySequence key = QKeySequence::mnemonic(item->text());
        QVERIFY2(!key.isEmpty(), qPrintable(item->text()));
        // The letter after the ampersand in lower case, since access keys ignore case:
        // "Mail&box..." gives b and "Sending &Pace..." gives p. A second item with the same letter
        // fails the next check.
        const QChar letter = item->text().at(item->text().indexOf(QLatin1Char('&')) + 1).toLower();
        QVERIFY2(!keys.contains(letter), qPrintable(item->text()));
        keys.insert(letter);
    }
    // Compares names, texts, order and grouping in one go, so moving an item across a separator
    // fails as well.
    QCOMPARE(groups, (QList<QStringList>{
                         {"Connection=&Connection...", "SendingPace=Sending &Pace...",
                          "Mailbox=Mail&box..."},
                         {"MessageOptions=&Message Options...", "Attachments=Attac&hments...",
                          "Preview=Pre&view..."},
                         {"SendTest=Send &Test...", "StopBroadcast=&Stop Broadcast"},
                         {"AddressList=&Address List...",
                          "ImportAddresses=&Import Addresses...",
                          "ExportAddresses=&Export Addresses...",
                          "RemoveAddresses=&Remove Addresses..."},
                         {"DeliveryReport=&Delivery Report...", "CheckMailbox=Chec&k Mailbox"}}));
    QVERIFY(!window->StopBroadcast->isEnabled()); // no broadcast runs
}

void MainWindowTest::altTOpensTheToolsMenu()
{
    window->activateWindow();
    // Shortcuts reach only an active window, and activation is up to the window system, so the key
    // has to wait for it.
    QVERIFY(QTest::qWaitForWindowActive(window));
    QVERIFY(!window->ToolsMenu->isVisible());
    QTest::keyClick(window, Qt::Key_T, Qt::AltModifier);
    QTRY_VERIFY(window->ToolsMenu->isVisible());
    QVERIFY(!window->AuthorMenu->isVisible());
    // The key goes to the open menu itself, which closes on Escape.
    QTest::keyClick(window->ToolsMenu, Qt::Key_Escape);
    QTRY_VERIFY(!window->ToolsMenu->isVisible());
}

void MainWindowTest::tabOrderAndFocus()
{
    window->activateWindow();
    QTRY_COMPARE(QApplication::focusWidget(), window->Log);
    // The list begins with the widget after the log box and ends with the log box, so five presses
    // of Tab go once round the window. Tab must also leave the text boxes instead of being typed
    // into them.
    const QList<QWidget *> order = {window->txtBody, window->txtSubject, window->Command1,
                                    window->cmdCancel, window->Log};
    for (QWidget *next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

void MainWindowTest::addLogAppendsAtTheEndWhateverIsSelected()
{
    window->AddLog("first");
    window->AddLog("");
    QTextCursor selection(window->Log->document());
    selection.setPosition(1);
    // Selects the two characters "ir" of "first". A line inserted at the box's own cursor would
    // replace them.
    selection.setPosition(3, QTextCursor::KeepAnchor);
    window->Log->setTextCursor(selection);
    window->AddLog("third");
    // Every call ends its line, and an empty text still makes a line: "first\n", then "\n", then
    // "third\n".
    QCOMPARE(window->Log->toPlainText(), QString("first\n\nthird\n"));
    QVERIFY(!window->Log->textCursor().hasSelection());
}

void MainWindowTest::addLogLeavesTheInsertionPointAtTheEnd()
{
    window->AddLog("first");
    QVERIFY(window->Log->textCursor().atEnd());
    QTextCursor elsewhere(window->Log->document());
    // Puts the insertion point inside "first" with nothing selected, the other way a user can move
    // it away from the end.
    elsewhere.setPosition(2);
    window->Log->setTextCursor(elsewhere);
    window->AddLog("second");
    QVERIFY(window->Log->textCursor().atEnd());
    QVERIFY(!window->Log->textCursor().hasSelection());
    window->AddLog("third");
    QVERIFY(window->Log->textCursor().atEnd());
    QCOMPARE(window->Log->toPlainText(), QString("first\nsecond\nthird\n"));
}

void MainWindowTest::addLogShowsTheNewLines()
{
    // Painting follows the text within a moment, and the box is scrolled to
    // its last line.
    for (int i = 1; i <= 40; ++i)
        window->AddLog(QString("line %1").arg(i));
    // The scroll bar is read only once updates are on again, which happens after AddLog has
    // returned.
    QTRY_VERIFY(window->Log->updatesEnabled());
    QScrollBar *bar = window->Log->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    // Without overflow both values above would be 0 and equal without any scrolling.
    QVERIFY(bar->maximum() > 0);
}

void MainWindowTest::logFileHasTheLinesOfTheBox_data()
{
    // Each entry of the first column is one call of AddLog; the second column is what both the box
    // and the file must then hold.
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("expectedLines");

    QTest::newRow("plain lines") << QStringList{"first", "", "third"}
                                 << QStringList{"first", "", "third"};
    // CR LF counts as one break, so no empty line appears between the two parts.
    QTest::newRow("CR LF inside a line") << QStringList{"Total User 2\r\nAre you sure"}
                                         << QStringList{"Total User 2", "Are you sure"};
    QTest::newRow("a lone CR and a lone LF") << QStringList{"a\rb\nc"}
                                             << QStringList{"a", "b", "c"};
    // The break in the text and the one AddLog adds both count, which leaves an empty line between
    // "a" and "b".
    QTest::newRow("CR LF at the end") << QStringList{"a\r\n", "b"} << QStringList{"a", "", "b"};
    QTest::newRow("Unicode separators")
        << QStringList{QString("a") + QChar(QChar::LineSeparator) + "b"
                       + QChar(QChar::ParagraphSeparator) + "c"}
        << QStringList{"a", "b", "c"};
    // The bytes are UTF-8, and logFileLines decodes the file as UTF-8, so a file written in
    // another encoding fails here.
    QTest::newRow("not ASCII") << QStringList{QString::fromUtf8("J\xc3\xb6rg \xe2\x82\xac")}
                               << QStringList{QString::fromUtf8("J\xc3\xb6rg \xe2\x82\xac")};
}

void MainWindowTest::logFileHasTheLinesOfTheBox()
{
    QFETCH(QStringList, added);
    QFETCH(QStringList, expectedLines);

    QCOMPARE(window->logFile().path(), dir->filePath("quillora.log"));
    QVERIFY(!QFile::exists(window->logFile().path())); // nothing logged, no file
    for (const QString &line : added)
        window->AddLog(line);
    QCOMPARE(logLines(window->Log->toPlainText()), expectedLines);
    QCOMPARE(logFileLines(), expectedLines);
}

void MainWindowTest::logBoxKeepsTheLastLinesAndTheFileAll_data()
{
    QTest::addColumn<int>("linesAtOnce"); // as a broadcast's lines reach the box

    QTest::newRow("a line at a time") << 1;
    QTest::newRow("37 lines at once") << 37;
    // One call brings more lines than the box may keep, so even a single insertion has to be cut
    // to its last lines.
    QTest::newRow("all at once") << Main::kLogBoxLines + 500;
}

void MainWindowTest::logBoxKeepsTheLastLinesAndTheFileAll()
{
    QFETCH(int, linesAtOnce);

    // Every line costs the box the same, however many came before: it keeps
    // the last ones, the file all of them.
    const int total = Main::kLogBoxLines + 500;
    QStringList all;
    for (int i = 1; i <= total; ++i)
        all.append(QString("line %1").arg(i));
    // The last piece may be shorter, as mid stops at the end of the list.
    for (int i = 0; i < total; i += linesAtOnce)
        window->AddLog(all.mid(i, linesAtOnce).join(QLatin1Char('\n')));
    // Runs the event loop for a moment, so that work AddLog has put off is done before the box is
    // read.
    QTest::qWait(50);

    const QStringList box = logLines(window->Log->toPlainText());
    QCOMPARE(box.size(), Main::kLogBoxLines);
    QCOMPARE(box.first(), QString("line 501"));
    QCOMPARE(box.last(), QString("line %1").arg(total));
    QScrollBar *bar = window->Log->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(window->Log->textCursor().atEnd());
    QCOMPARE(logFileLines(), all);

    // Still one line at the end, whatever is selected.
    QTextCursor selection(window->Log->document());
    // The selection lies in the oldest line kept, the very one the next call pushes out of the
    // full box.
    selection.setPosition(1);
    selection.setPosition(3, QTextCursor::KeepAnchor);
    window->Log->setTextCursor(selection);
    window->AddLog("last");
    QCOMPARE(logLines(window->Log->toPlainText()).last(), QString("last"));
    QCOMPARE(logLines(window->Log->toPlainText()).size(), Main::kLogBoxLines);
    // The file grows by the new line while the box stays at its limit.
    QCOMPARE(logFileLines().size(), total + 1);
}

void MainWindowTest::cancelLogsAndSetsTheFlag()
{
    QCOMPARE(window->blnCancel, qint16(0));
    QTest::mouseClick(window->cmdCancel, Qt::LeftButton);
    // The flag is a 16-bit number whose set value is -1, so code comparing it with 1 would miss a
    // cancel.
    QCOMPARE(window->blnCancel, qint16(-1));
    QCOMPARE(logLines(window->Log->toPlainText()), QStringList{"Cancelled by the user"});
}

void MainWindowTest::socketErrorIsLogged()
{
    // Outside a delivery too, and a closing server only during one.
    emit window->Mail->socketError(QAbstractSocket::ConnectionRefusedError, "Connection refused");
    emit window->Mail->socketError(QAbstractSocket::RemoteHostClosedError, "closed");
    // The error's number is 0 in Qt, so the one line reads "0 : Connection refused". The second
    // signal must add nothing.
    QCOMPARE(logLines(window->Log->toPlainText()),
             QStringList{QString::number(int(QAbstractSocket::ConnectionRefusedError))
                         + " : Connection refused"});
}

void MainWindowTest::questionWithSeveralAnswers_data()
{
    QTest::addColumn<int>("clicked"); // the button's index; -1 for Escape
    QTest::addColumn<int>("answer");

    QTest::newRow("first") << 0 << 0;
    QTest::newRow("second") << 1 << 1;
    QTest::newRow("last") << 2 << 2;
    // Escape counts as the last answer, so callers should put the harmless choice there.
    QTest::newRow("escape: the last") << -1 << 2;
}

void MainWindowTest::questionWithSeveralAnswers()
{
    QFETCH(int, clicked);
    QFETCH(int, answer);

    QStringList shown;
    // askChoice does not return until the box is answered, so the answer is queued beforehand and
    // runs in the box's own event loop.
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        QList<QPushButton *> buttons;
        for (QAbstractButton *button : box->buttons())
            buttons.append(qobject_cast<QPushButton *>(button));
        // In the order given, whatever the platform's button order.
        std::sort(buttons.begin(), buttons.end(), [](QPushButton *a, QPushButton *b) {
            // The position on screen decides, since buttons() need not list them from left to
            // right.
            return a->x() < b->x();
        });
        for (QPushButton *button : std::as_const(buttons))
            shown.append(button->text());
        // The question was passed with CR LF and must be shown with a plain LF.
        QCOMPARE(box->text(), QString("Two lines\nof question"));
        // Enter therefore picks the first answer, while Escape picks the last.
        QCOMPARE(box->defaultButton(), buttons.first());
        if (clicked < 0)
            QTest::keyClick(box, Qt::Key_Escape);
        else
            buttons.at(clicked)->click();
    });
    // The box the window's askChoice shows.
    const int chosen = MessageBoxes::askChoice(window, "Two lines\r\nof question", {"Send all", "Skip them", "Cancel"});
    // Filled by the queued function, so it is complete only now that the box has closed. It would
    // be empty had that function not found the box.
    QCOMPARE(shown, QStringList({"Send all", "Skip them", "Cancel"}));
    QCOMPARE(chosen, answer);
}

void MainWindowTest::closingEndsTheProcessAtOnce_data()
{
    // The argument handed to the helper program; a null string means it is started without one.
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QByteArray>("output");

    QTest::newRow("while a delivery waits") << QString() << QByteArray("waiting\n");
    // Nothing left over from the broadcast may hold the close back.
    QTest::newRow("a second after a broadcast") << "after_broadcast" << QByteArray("sent\n");
}

void MainWindowTest::closingEndsTheProcessAtOnce()
{
    QFETCH(QString, moment);
    QFETCH(QByteArray, output);

    // Declared before the child process, so it is destroyed after it and the folder is not removed
    // under a running program.
    QTemporaryDir folder;
    // data.mdb is looked for in the working directory.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder.path()));
    // The result is checked only after the old directory is back, because a failing QVERIFY
    // returns at once and would leave later tests in the wrong directory.
    const bool seeded = TestSupport::seedStore({"a@example.net", "b@example.net"});
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(seeded);
    QProcess child;
    // A separate program is needed because closing the window ends the whole process, which init
    // switches off for the windows in this one.
    child.setProgram(QUILLORA_HELPERS_DIR "/close_during_wait/close_during_wait");
    if (!moment.isEmpty())
        child.setArguments({moment});
    child.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets the helper run without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    child.start();
    // Two limits apply: a helper that never ends fails here after 15 seconds, and one that ends
    // but needs 8 seconds or more fails at the clock below. The clock started before the launch,
    // so starting up counts too.
    QVERIFY(child.waitForFinished(15000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(child.readAllStandardOutput(), output);
    QVERIFY2(clock.elapsed() < 8000, "the program lingered after its window closed");
}

// Supplies main with a QApplication, which the widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
