/*
 * Shows messages and questions in modal boxes titled with the program's name, or passes them to
 * the installed responder, which then gets the text with its CR LF line ends untouched. The fixed
 * button sets share showBox(), while askChoice() builds its own box because its buttons come from
 * the caller.
 */
#include "windows/widgets/messageboxes.h"

#include "windows/widgets/programinfo.h"

#include <QMessageBox>
#include <QPushButton>

namespace {

MessageBoxResponder *installedResponder = nullptr;

// Texts keep CR LF line ends; a label breaks lines at LF alone.
QString shownText(const QString &text)
{
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return shown;
}

int showBox(QWidget *parent, const QString &text, QMessageBox::StandardButtons buttons,
            QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(QMessageBox::NoIcon, ProgramInfo::title(), shownText(text), buttons, parent);
    box.setDefaultButton(defaultButton);
    return box.exec();
}

} // namespace

namespace MessageBoxes {

void inform(QWidget *parent, const QString &text)
{
    if (installedResponder) {
        installedResponder->inform(parent, text);
        return;
    }
    showBox(parent, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool askYesNo(QWidget *parent, const QString &text)
{
    if (installedResponder)
        return installedResponder->askYesNo(parent, text);
    // Escape counts as No here, so closing the box returns false although Yes is the default.
    return showBox(parent, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
        == QMessageBox::Yes;
}

bool askNoYes(QWidget *parent, const QString &text)
{
    if (installedResponder)
        return installedResponder->askNoYes(parent, text);
    return showBox(parent, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
}

int askChoice(QWidget *parent, const QString &text, const QStringList &answers)
{
    if (installedResponder)
        return installedResponder->askChoice(parent, text, answers);
    QMessageBox box(QMessageBox::NoIcon, ProgramInfo::title(), shownText(text),
                    QMessageBox::NoButton, parent);
    QList<QPushButton *> buttons;
    for (const QString &answer : answers)
        buttons.append(box.addButton(answer, QMessageBox::ActionRole));
    // No answers means no box at all, and first() and last() below need a list that is not empty.
    if (buttons.isEmpty())
        return -1;
    box.setDefaultButton(buttons.first());
    // Qt finds no escape button among several of ActionRole. With three answers, Escape returns 2.
    box.setEscapeButton(buttons.last());
    box.exec();
    // The list follows the order of answers, so the position of the clicked button is the answer's
    // index.
    return int(buttons.indexOf(qobject_cast<QPushButton *>(box.clickedButton())));
}

void setResponder(MessageBoxResponder *responder)
{
    installedResponder = responder;
}

} // namespace MessageBoxes
