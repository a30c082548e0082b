#pragma once

#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

// Controls placed in twips, named for the code that finds them.
namespace Controls {

// A label that sizes itself to its caption, on a transparent background.
QLabel *addLabel(QWidget *parent, const char *name, const QString &caption, int left, int top);

// A push button that Enter does not press.
QPushButton *addButton(QWidget *parent, const char *name, const QString &caption, int left,
                       int top, int width, int height);

// A dialog's OK (cmdOK, the default button) and Cancel (cmdCancel), at the
// right of a row for its layout.
QHBoxLayout *addOkCancelRow(QWidget *parent, QPushButton **ok, QPushButton **cancel);

} // namespace Controls
