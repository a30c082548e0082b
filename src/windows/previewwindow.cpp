/*
 * Shows a message as it is built for one address at a time, with buttons to step through the list.
 * showAddress() picks the address, asks the broadcast for a fresh preview and passes it to
 * showMessage(), which fills the header labels and hands the body on to showText() and showHtml().
 * The text and the source of the last message are kept in m_body and m_source, so switching
 * between them builds nothing again. A preview that reports a problem shows the problem in place
 * of the message's content.
 */
#include "windows/previewwindow.h"

#include "broadcast/broadcast.h"
#include "store/visibletext.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QImage>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// A value from the list or a server shown as text, never as markup, and
// with its control characters visible.
QLabel *valueLabel(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

// Shows only what the message carries: the pictures added as its cid:
// resources. Nothing else is fetched, neither from the web nor from a
// local file an address in the HTML names (QTextDocument's own loader
// would read that file).
class MessageDocument : public QTextDocument
{
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

} // namespace

// The addresses and the message are copies and stay the same while the window lives. The broadcast
// is a plain pointer that is not owned: it is used at each step through the list, so it has to
// outlive the window.
PreviewWindow::PreviewWindow(Broadcast *broadcast, const QStringList &addresses,
                             const Message &message, QWidget *parent)
    : QDialog(parent), m_broadcast(broadcast), m_addresses(addresses), m_message(message)
{
    setObjectName(QStringLiteral("PreviewWindow"));
    setWindowTitle(QStringLiteral("Preview"));
    resize(640, 520);

    lblPosition = valueLabel(this, "lblPosition");
    lblNote = valueLabel(this, "lblNote");
    lblNote->hide();
    lblFrom = valueLabel(this, "lblFrom");
    lblTo = valueLabel(this, "lblTo");
    lblReplyTo = valueLabel(this, "lblReplyTo");
    lblListUnsubscribe = valueLabel(this, "lblListUnsubscribe");
    lblSubject = valueLabel(this, "lblSubject");
    lblMissing = valueLabel(this, "lblMissing");
    txtMessage = new QPlainTextEdit(this);
    txtMessage->setObjectName(QStringLiteral("txtMessage"));
    txtMessage->setReadOnly(true);
    htmlPreview = new QTextBrowser(this);
    // The document belongs to the browser as its child and goes with it. It has to be in place
    // before any HTML is set, or the stock loader would do the fetching.
    htmlPreview->setDocument(new MessageDocument(htmlPreview));
    htmlPreview->setObjectName(QStringLiteral("htmlPreview"));
    // With both off, a click on a link in the message neither opens a browser nor replaces the
    // preview with another page.
    htmlPreview->setOpenLinks(false);
    htmlPreview->setOpenExternalLinks(false);
    htmlPreview->hide();
    lblAttachments = valueLabel(this, "previewAttachments");
    lblAttachments->hide();
    chkSource = new QCheckBox(QStringLiteral("Show the whole message source"), this);
    chkSource->setObjectName(QStringLiteral("chkSource"));
    cmdPrevious = new QPushButton(QStringLiteral("< &Previous"), this);
    cmdPrevious->setObjectName(QStringLiteral("cmdPrevious"));
    cmdNext = new QPushButton(QStringLiteral("&Next >"), this);
    cmdNext->setObjectName(QStringLiteral("cmdNext"));
    cmdClose = new QPushButton(QStringLiteral("Close"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));

    auto *headers = new QFormLayout;
    headers->addRow(QStringLiteral("From:"), lblFrom);
    headers->addRow(QStringLiteral("To:"), lblTo);
    headers->addRow(QStringLiteral("Reply-To:"), lblReplyTo);
    headers->addRow(QStringLiteral("List-Unsubscribe:"), lblListUnsubscribe);
    headers->addRow(QStringLiteral("Subject:"), lblSubject);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cmdPrevious);
    buttons->addWidget(cmdNext);
    buttons->addWidget(chkSource);
    buttons->addStretch();
    buttons->addWidget(cmdClose);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(lblPosition);
    layout->addWidget(lblNote);
    layout->addLayout(headers);
    layout->addWidget(lblMissing);
    // The HTML version, when there is one, beside the text it goes with.
    auto *versions = new QSplitter(Qt::Horizontal, this);
    versions->setObjectName(QStringLiteral("splVersions"));
    // Neither version can be dragged down to nothing. While the HTML side is hidden, the text has
    // the whole width.
    versions->setChildrenCollapsible(false);
    versions->addWidget(txtMessage);
    versions->addWidget(htmlPreview);
    layout->addWidget(versions, 1);
    layout->addWidget(lblAttachments);
    layout->addLayout(buttons);

    // The target is worked out at the click, from the m_index of that moment; showAddress() keeps
    // it within the list.
    connect(cmdPrevious, &QPushButton::clicked, this, [this] { showAddress(m_index - 1); });
    connect(cmdNext, &QPushButton::clicked, this, [this] { showAddress(m_index + 1); });
    connect(chkSource, &QCheckBox::toggled, this, &PreviewWindow::showText);
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::accept);

    // Fills the window, so it comes after all the controls are made.
    showAddress(0);
}

// An empty note hides the line, so that it leaves no gap in the layout.
void PreviewWindow::setNote(const QString &note)
{
    lblNote->setText(note);
    lblNote->setVisible(!note.isEmpty());
}

// Any index will do: it is brought to the nearest address there is. With three addresses, 5
// becomes 2 and -1 becomes 0.
void PreviewWindow::showAddress(int index)
{
    // Must come before qBound(), whose upper limit would be -1 here, and before the first address
    // is read. An m_index of -1 stands for no address.
    if (m_addresses.isEmpty()) {
        m_index = -1;
        lblPosition->setText(QStringLiteral("The address list is empty: there is nobody to "
                                            "preview the message for."));
        cmdPrevious->setEnabled(false);
        cmdNext->setEnabled(false);
        return;
    }
    m_index = qBound(0, index, int(m_addresses.size()) - 1);
    // The buttons stop at the ends: with three addresses, Next goes grey at index 2, since 2 + 1
    // is not below 3.
    cmdPrevious->setEnabled(m_index > 0);
    cmdNext->setEnabled(m_index + 1 < m_addresses.size());
    // Built anew each time: the fields and the settings as they are now.
    const MessagePreview preview = m_broadcast->preview(
        m_addresses.at(m_index), m_message.subject, m_message.body, m_message.fillPlaceholders);
    // The address goes in last, so a "%1" or "%2" inside it is not taken for a place to fill.
    lblPosition->setText(QStringLiteral("Address %1 of %2: %3")
                             .arg(m_index + 1)
                             .arg(m_addresses.size())
                             .arg(VisibleText::escaped(m_addresses.at(m_index))));
    showMessage(preview);
}

// The header fields go through the escaping because their values may hold control characters. A
// problem takes the line that otherwise names the placeholders without a value, so the two are
// never shown together.
void PreviewWindow::showMessage(const MessagePreview &preview)
{
    lblFrom->setText(VisibleText::escaped(preview.from));
    lblTo->setText(VisibleText::escaped(preview.to));
    lblReplyTo->setText(VisibleText::escaped(preview.replyTo));
    lblListUnsubscribe->setText(VisibleText::escaped(preview.listUnsubscribe));
    lblSubject->setText(VisibleText::escaped(preview.subject));
    if (!preview.problem.isEmpty())
        lblMissing->setText(preview.problem);
    else if (!preview.missing.isEmpty())
        lblMissing->setText(QStringLiteral("No value for %1: left empty in this message.")
                                .arg(preview.missing.join(QStringLiteral(", "))));
    else
        lblMissing->clear();
    lblMissing->setVisible(!lblMissing->text().isEmpty());
    // With a problem, the body, the source and the HTML are emptied together, so nothing of the
    // previous address stays on view.
    m_body = preview.problem.isEmpty() ? preview.body : QString();
    m_source = preview.problem.isEmpty() ? preview.source : QByteArray();
    showText();
    showHtml(preview.problem.isEmpty() ? preview : MessagePreview());
    if (preview.attachments.isEmpty())
        lblAttachments->clear();
    else
        lblAttachments->setText(QStringLiteral("Attachments: %1")
                                    .arg(preview.attachments.join(QStringLiteral(", "))));
    lblAttachments->setVisible(!preview.attachments.isEmpty());
}

void PreviewWindow::showText()
{
    // The source is shown as the bytes go out, in a font that keeps the
    // header folding visible.
    if (chkSource->isChecked()) {
        txtMessage->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        // Latin-1 gives one character for each byte, so no byte is dropped or merged. An é sent
        // raw as UTF-8 shows as two characters.
        txtMessage->setPlainText(QString::fromLatin1(m_source));
    } else {
        txtMessage->setFont(font());
        txtMessage->setPlainText(m_body);
    }
}

// The order counts: clear() drops the old pictures, the new ones are added, and only then is the
// HTML set that refers to them.
void PreviewWindow::showHtml(const MessagePreview &preview)
{
    QTextDocument *document = htmlPreview->document();
    // The last address's pictures go with its text.
    document->clear();
    // Without an HTML version the pane goes away, and the text stands alone.
    if (preview.html.isEmpty()) {
        htmlPreview->hide();
        return;
    }
    // The key is the content id without its scheme: a picture under "logo" answers to "cid:logo"
    // in the HTML.
    for (auto picture = preview.pictures.cbegin(); picture != preview.pictures.cend(); ++picture)
        document->addResource(QTextDocument::ImageResource,
                              QUrl(QStringLiteral("cid:") + picture.key()),
                              QImage::fromData(picture.value()));
    htmlPreview->setHtml(preview.html);
    htmlPreview->show();
}
