#pragma once

#include <QString>

class QWidget;

// Every message the program shows goes through here: no icon, no title of its
// own (the program's title), OK only, or Yes and No with Yes the default.
// Tests install a responder instead of answering real dialogs.
class MessageBoxResponder
{
public:
    virtual ~MessageBoxResponder() = default;
    virtual void inform(QWidget *parent, const QString &text) = 0;
    virtual bool askYesNo(QWidget *parent, const QString &text) = 0;
};

namespace MessageBoxes {

void inform(QWidget *parent, const QString &text);
bool askYesNo(QWidget *parent, const QString &text);

// Replaces the real dialogs; nullptr brings them back.
void setResponder(MessageBoxResponder *responder);

} // namespace MessageBoxes
