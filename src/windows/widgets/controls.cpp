/*
 * Makes labels and buttons at fixed positions converted by Twips, and an OK and Cancel row for use
 * in a layout.
 */
#include "windows/widgets/controls.h"

#include "windows/widgets/twips.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace Controls {

QLabel *addLabel(QWidget *parent, const char *name, const QString &caption, int left, int top)
{
    auto *label = new QLabel(caption, parent);
    label->setObjectName(QLatin1String(name));
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->move(Twips::toPixels(left), Twips::toPixels(top));
    // No layout sizes this label, so it is fitted to its caption here.
    label->adjustSize();
    return label;
}

QPushButton *addButton(QWidget *parent, const char *name, const QString &caption, int left,
                       int top, int width, int height)
{
    auto *button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(Twips::rect(left, top, width, height));
    // In a dialog a push button is otherwise auto-default and would take Enter while it has the
    // focus.
    button->setAutoDefault(false);
    return button;
}

// Both pointers are written through and must not be null. The row has no parent until the caller
// adds it to a layout, and connecting the buttons is left to the caller.
QHBoxLayout *addOkCancelRow(QWidget *parent, QPushButton **ok, QPushButton **cancel)
{
    *ok = new QPushButton(QStringLiteral("OK"), parent);
    (*ok)->setObjectName(QStringLiteral("cmdOK"));
    (*ok)->setDefault(true);
    *cancel = new QPushButton(QStringLiteral("Cancel"), parent);
    (*cancel)->setObjectName(QStringLiteral("cmdCancel"));
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(*ok);
    row->addWidget(*cancel);
    return row;
}

} // namespace Controls
