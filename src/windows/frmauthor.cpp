/*
 * Builds a fixed-size window of two captioned frames, each around a read-only text box, with one
 * button below, and recolours the texts as the pointer moves. Moves over a frame are caught by
 * eventFilter, while moves over the bare surface arrive in mouseMoveEvent; the boxes and the
 * button pass none of theirs on, so the colours then stay as they were. The current colour is kept
 * nowhere but in each box's palette. The constructor makes each frame before the box inside it,
 * since the box is the frame's child.
 */
#include "windows/frmauthor.h"

#include "windows/widgets/programinfo.h"
#include "windows/widgets/twips.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>

namespace {

const QColor black(0, 0, 0);
const QColor blue(0, 0, 255); // also the frame captions' colour

const QString lineEnd = QStringLiteral("\r\n");

// The join puts breaks only between the items, so one more closes the last line: {a, b} gives a CR
// LF b CR LF.
QString lines(const QStringList &list)
{
    return list.join(lineEnd) + lineEnd;
}

// Works on a copy of the palette, because a change takes effect only through setPalette. The other
// roles keep their colours.
void setRoleColour(QWidget *widget, QPalette::ColorRole role, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

} // namespace

frmAuthor::frmAuthor(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("frmAuthor"));
    setWindowTitle(QStringLiteral("About The Author"));
    setFixedSize(Twips::size(4800, 3975));
    setSizeGripEnabled(false);
    setMouseTracking(true); // moves without a button pressed colour the texts

    cmdOk = new QPushButton(QStringLiteral("Bye "), this);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    cmdOk->setGeometry(Twips::rect(1470, 3435, 2055, 330));
    cmdOk->setDefault(true);
    // A mouse event the button ignores stops here instead of going up to the window, where
    // mouseMoveEvent would turn both texts black.
    cmdOk->setAttribute(Qt::WA_NoMousePropagation);
    connect(cmdOk, &QPushButton::clicked, this, &frmAuthor::cmdOk_Click);

    Frame1 = addFrame("Frame1", QStringLiteral("About the author"), 90, 45, 4590, 2010);
    Text1 = addTextBox(Frame1, "Text1", aboutText(), 1575);
    Frame2 = addFrame("Frame2", QStringLiteral("Contacts"), 105, 2160, 4590, 1200);
    Text2 = addTextBox(Frame2, "Text2", contactText(), 750);

    setTabOrder(cmdOk, Text1);
    setTabOrder(Text1, Text2);
    cmdOk->setFocus();
}

// Nothing to free by hand: the controls have the window or one of its frames as parent, and Qt
// deletes children with their parent.
frmAuthor::~frmAuthor() = default;

QString frmAuthor::aboutText()
{
    // An empty item becomes a blank line. Lines too wide for the box are wrapped by it.
    return lines({
        QStringLiteral("Quillora is written by %1.").arg(ProgramInfo::author()),
        QStringLiteral("It sends one message to every address on your mailing list."),
        QString(),
        QStringLiteral("Quillora and its source are free under the MIT licence: anyone"),
        QStringLiteral("may use, copy, change, merge, publish, pass on, sublicense and"),
        QStringLiteral("sell copies, free of charge, provided the copyright and permission"),
        QStringLiteral("notice go with them. It comes as it is, without any warranty."),
        QString(),
        QStringLiteral("Thank you for using %1!").arg(ProgramInfo::title()),
    });
}

QString frmAuthor::contactText()
{
    return lines({
        QStringLiteral("Home page:"),
        ProgramInfo::homePage(),
        QString(),
        QStringLiteral("Source code:"),
        ProgramInfo::sourcePage(),
        QString(),
        QStringLiteral("E-mail:"),
        ProgramInfo::contactAddress(),
    });
}

// Reads the same palette role that the mouse handlers set, so it gives the colour they last chose.
QColor frmAuthor::textColour(const QPlainTextEdit *box)
{
    return box->palette().color(QPalette::Text);
}

QGroupBox *frmAuthor::addFrame(const char *name, const QString &caption, int left, int top,
                               int width, int height)
{
    auto *frame = new QGroupBox(caption, this);
    frame->setObjectName(QLatin1String(name));
    frame->setGeometry(Twips::rect(left, top, width, height));
    QFont captionFont(QStringLiteral("MS Sans Serif"));
    captionFont.setPointSizeF(9.75);
    captionFont.setWeight(QFont::Normal);
    frame->setFont(captionFont);
    // The caption is drawn in the window-text colour; the text box inside
    // gets the window's colours back below.
    setRoleColour(frame, QPalette::WindowText, blue);
    // Both calls are needed: without tracking the frame gets moves only while a button is held,
    // and without the filter they never come to eventFilter.
    frame->setMouseTracking(true);
    frame->installEventFilter(this);
    return frame;
}

// Offset and width are the same in both frames; only the height differs. It has to leave room
// below: 2010 - 285 - 1575 = 150 in the first frame, 1200 - 285 - 750 = 165 in the second.
QPlainTextEdit *frmAuthor::addTextBox(QGroupBox *frame, const char *name, const QString &text,
                                      int height)
{
    auto *box = new QPlainTextEdit(frame);
    box->setObjectName(QLatin1String(name));
    box->setGeometry(Twips::rect(165, 285, 4245, height));
    // The frame's caption font and colour are the frame's alone. The window's
    // font is marked as set in full, or the box would still inherit the
    // frame's.
    QFont boxFont = font();
    boxFont.setResolveMask(QFont::AllPropertiesResolved);
    box->setFont(boxFont);
    QPalette own = box->palette();
    own.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
    own.setColor(QPalette::Text, palette().color(QPalette::Text));
    box->setPalette(own);
    box->setReadOnly(true);
    // Must follow setReadOnly, which sets interaction flags of its own and would replace these.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setTabChangesFocus(true);
    box->setUndoRedoEnabled(false);
    box->setPlainText(text);
    // Moves over the box, its scroll bar included, are the box's own: they
    // must not reach the frame's handler.
    box->setAttribute(Qt::WA_NoMousePropagation);
    return box;
}

// Returning true ends the move here. Otherwise it could go on to the window's mouseMoveEvent,
// which would turn the text just made blue black again.
bool frmAuthor::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseMove) {
        if (watched == Frame1) {
            Frame1_MouseMove();
            return true;
        }
        if (watched == Frame2) {
            Frame2_MouseMove();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void frmAuthor::mouseMoveEvent(QMouseEvent *event)
{
    Form_MouseMove();
    event->accept();
}

void frmAuthor::keyPressEvent(QKeyEvent *event)
{
    // No cancel button: Escape must not close the window.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    // Enter still gets through to QDialog, which clicks the default button.
    QDialog::keyPressEvent(event);
}

void frmAuthor::showEvent(QShowEvent *event)
{
    // Centred over the main window's client area. Qt's own placement guesses
    // the height of a title bar it does not know yet, and lands off-centre.
    if (!event->spontaneous() && parentWidget()) {
        // A spontaneous show, such as a restore from the taskbar, is left out above so that the
        // window stays where the user moved it.
        QRect area = geometry();
        area.moveCenter(parentWidget()->window()->geometry().center());
        setGeometry(area);
    }
    // Comes after setGeometry: QDialog places a dialog that has not been moved yet, and
    // setGeometry counts as a move.
    QDialog::showEvent(event);
}

void frmAuthor::cmdOk_Click()
{
    accept();
}

void frmAuthor::Form_MouseMove()
{
    setRoleColour(Text2, QPalette::Text, black);
    setRoleColour(Text1, QPalette::Text, black);
}

// Leaves Text2 alone: a pointer that jumps from one frame to the other without a move over the
// strip between them leaves both texts blue.
void frmAuthor::Frame1_MouseMove()
{
    setRoleColour(Text1, QPalette::Text, blue);
}

void frmAuthor::Frame2_MouseMove()
{
    setRoleColour(Text2, QPalette::Text, blue);
}
