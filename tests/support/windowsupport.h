#pragma once

#include "windows/widgets/addressprompt.h"
#include "windows/widgets/filedialogs.h"
#include "windows/widgets/messageboxes.h"
#include "windows/widgets/passwordprompt.h"

#include <QApplication>
#include <QStringList>
#include <QTimer>
#include <QtTest>

#include <functional>

class QListView;
class QWidget;

namespace TestSupport {

// A window's layout table: the control's objectName, its parent's
// objectName, its caption and its place and size in twips.
void addLayoutColumns();
// Checks the current row against the window: the parent, the caption of a
// frame, button or label, and the geometry (a label sizes itself to its
// caption, so only its place counts). Window-specific checks follow in the
// test, after QTest::currentTestFailed() says this one held.
void verifyLayoutRow(const QWidget *window);

// The rows of a list view, as shown.
QStringList linesOf(const QListView *list);

// Runs the steps once a modal window of that class is up, from inside its
// exec(); a failed step still ends the window through its Cancel button.
template <class Window>
void whileModalIsOpen(QObject *context, std::function<void(Window *)> steps)
{
    QTimer::singleShot(0, context, [steps] {
        auto *shown = qobject_cast<Window *>(QApplication::activeModalWidget());
        QVERIFY(shown);
        steps(shown);
        if (shown->isVisible())
            shown->cancelButton->click();
    });
}

} // namespace TestSupport

// Answers the program's message boxes in tests and remembers what they said.
class ScriptedMessageBoxes : public MessageBoxResponder
{
public:
    ScriptedMessageBoxes() { MessageBoxes::setResponder(this); }
    ~ScriptedMessageBoxes() override { MessageBoxes::setResponder(nullptr); }

    void inform(QWidget *, const QString &text) override { shown.append(text); }
    bool askYesNo(QWidget *, const QString &text) override
    {
        asked.append(text);
        return answerYes;
    }
    int askChoice(QWidget *, const QString &text, const QStringList &answers) override
    {
        asked.append(text);
        offered.append(answers);
        return choice;
    }

    bool answerYes = true;
    int choice = -1; // the index of the answer given to each question with several
    QStringList shown;
    QStringList asked;
    QList<QStringList> offered;
};

// Answers the password dialog in tests: the same answer each time, none for
// Cancel; remembers how often it was asked.
class ScriptedPasswordPrompt : public PasswordPromptResponder
{
public:
    explicit ScriptedPasswordPrompt(std::optional<QString> answer) : answer(std::move(answer))
    {
        PasswordPrompt::setResponder(this);
    }
    ~ScriptedPasswordPrompt() override { PasswordPrompt::setResponder(nullptr); }

    std::optional<QString> askPassword(QWidget *, const QString &text) override
    {
        asked.append(text);
        return answer;
    }

    std::optional<QString> answer;
    QStringList asked;
};

// Answers the address dialog in tests: the proposal as it stands, another
// address, or none for Cancel; remembers what it proposed.
class ScriptedAddressPrompt : public AddressPromptResponder
{
public:
    ScriptedAddressPrompt() { AddressPrompt::setResponder(this); }
    ~ScriptedAddressPrompt() override { AddressPrompt::setResponder(nullptr); }

    std::optional<QString> askAddress(QWidget *, const QString &text, const QString &proposal) override
    {
        texts.append(text);
        proposed.append(proposal);
        if (cancels || (cancelsFrom >= 0 && texts.size() > cancelsFrom))
            return std::nullopt;
        const QString given = answers.isEmpty() ? answer : answers.takeFirst();
        return given.isNull() ? proposal : given;
    }

    QString answer; // null: the proposal
    QStringList answers; // one for each prompt in turn, before answer
    bool cancels = false;
    int cancelsFrom = -1; // the prompts from this one on (0 the first) are cancelled
    QStringList texts;
    QStringList proposed;
};

// Names the file each dialog would have returned (empty: cancelled) and
// remembers the captions asked.
class ScriptedFileDialogs : public FileDialogResponder
{
public:
    ScriptedFileDialogs() { FileDialogs::setResponder(this); }
    ~ScriptedFileDialogs() override { FileDialogs::setResponder(nullptr); }

    QString openFileName(QWidget *, const QString &caption, const QString &) override
    {
        asked.append(caption);
        return openPath;
    }
    QString saveFileName(QWidget *, const QString &caption, const QString &, const QString &) override
    {
        asked.append(caption);
        return savePath;
    }

    QString openPath;
    QString savePath;
    QStringList asked;
};
