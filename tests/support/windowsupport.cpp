/*
 * Checks a window's controls against rows of a layout table and reads a list view as text. A
 * test's data function calls addLayoutColumns() before it adds rows; verifyLayoutRow() fetches the
 * columns by the same names and types, so the two must change together.
 */
#include "windowsupport.h"

#include "windows/widgets/twips.h"

#include <QAbstractItemModel>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRect>
#include <QtTest>

namespace TestSupport {

void addLayoutColumns()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("twips");
}

void verifyLayoutRow(const QWidget *window)
{
    QFETCH(QString, name);
    QFETCH(QString, parentName);
    QFETCH(QString, caption);
    QFETCH(QRect, twips);

    const auto *control = window->findChild<QWidget *>(name);
    // A failed check returns from this function only; the calling test runs on.
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(control->parentWidget()->objectName(), parentName);
    const QRect expected = Twips::rect(twips.x(), twips.y(), twips.width(), twips.height());
    if (const auto *label = qobject_cast<const QLabel *>(control)) {
        QCOMPARE(label->text(), caption);
        QCOMPARE(label->pos(), expected.topLeft());
        QCOMPARE(label->size(), label->sizeHint());
        return;
    }
    QCOMPARE(control->geometry(), expected);
    // A control that is neither label, frame nor button, such as a text box, has its caption
    // column ignored.
    if (const auto *frame = qobject_cast<const QGroupBox *>(control))
        QCOMPARE(frame->title(), caption);
    if (const auto *button = qobject_cast<const QPushButton *>(control))
        QCOMPARE(button->text(), caption);
}

QStringList linesOf(const QListView *list)
{
    QStringList lines;
    const QAbstractItemModel *model = list->model();
    // Only the first column of the top-level rows is read.
    for (int row = 0; row < model->rowCount(); ++row)
        lines << model->index(row, 0).data().toString();
    return lines;
}

} // namespace TestSupport
