#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Every message the program shows goes through here: no icon, no title of its
// own (the program's title), OK only, Yes and No with Yes the default (or No,
// for what cannot be undone), or a button for each answer with the last one
// for Escape.
// Tests install a responder instead of answering real dialogs.
class MessageBoxResponder
{
public:
    virtual ~MessageBoxResponder() = default;
    virtual void inform(QWidget *parent, const QString &text) = 0;
    virtual bool askYesNo(QWidget *parent, const QString &text) = 0;
    // A question whose Yes cannot be undone; answered as askYesNo unless told.
    virtual bool askNoYes(QWidget *parent, const QString &text) { return askYesNo(parent, text); }
    virtual int askChoice(QWidget *parent, const QString &text, const QStringList &answers)
    {
        Q_UNUSED(parent);
        Q_UNUSED(text);
        Q_UNUSED(answers);
        return -1;
    }
};

namespace MessageBoxes {

void inform(QWidget *parent, const QString &text);
bool askYesNo(QWidget *parent, const QString &text);
// Yes and No with No the default: for what cannot be undone.
bool askNoYes(QWidget *parent, const QString &text);
// The index of the answer chosen, the first the default; -1 when closed.
int askChoice(QWidget *parent, const QString &text, const QStringList &answers);

// Replaces the real dialogs; nullptr brings them back.
void setResponder(MessageBoxResponder *responder);

} // namespace MessageBoxes
