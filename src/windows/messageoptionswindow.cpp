#include "windows/messageoptionswindow.h"

#include "broadcast/connectiondelivery.h"
#include "windows/widgets/controls.h"
#include "windows/widgets/messageboxes.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QLabel *addLabel(QWidget *parent, const char *name, const QString &text)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

QLineEdit *addText(QWidget *parent, const char *name, const QString &placeholder)
{
    auto *box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(name));
    box->setPlaceholderText(placeholder);
    // Wide enough for the whole placeholder: cut, the link's would lose its
    // {email}. A line edit keeps 2 pixels of margin each side of its text.
    constexpr int kTextMargin = 2;
    QStyleOptionFrame frame;
    frame.initFrom(box);
    frame.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, box);
    frame.state |= QStyle::State_Sunken;
    const QMargins margins = box->textMargins() + box->contentsMargins();
    const QSize text(box->fontMetrics().horizontalAdvance(placeholder) + 2 * kTextMargin
                         + margins.left() + margins.right(),
                     box->fontMetrics().height());
    const int placeholderWidth =
        box->style()->sizeFromContents(QStyle::CT_LineEdit, &frame, text, box).width();
    box->setMinimumWidth(std::max(box->fontMetrics().averageCharWidth() * 48, placeholderWidth));
    return box;
}

} // namespace

MessageOptionsWindow::MessageOptionsWindow(const ConnectionSettingsFile &file, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_file(file)
{
    setObjectName(QStringLiteral("MessageOptionsWindow"));
    setWindowTitle(QStringLiteral("Message Options"));
    setModal(true);

    lblUnsubscribeAddress = addLabel(this, "lblUnsubscribeAddress",
                                     QStringLiteral("&Unsubscribe address:"));
    txtUnsubscribeAddress = addText(this, "txtUnsubscribeAddress",
                                    QStringLiteral("receives unsubscribe requests by mail"));
    lblUnsubscribeLink = addLabel(this, "lblUnsubscribeLink", QStringLiteral("Unsubscribe &link:"));
    txtUnsubscribeLink = addText(this, "txtUnsubscribeLink",
                                 QStringLiteral("https://example.org/unsubscribe?address={email}"));
    lblLinkNote = addLabel(this, "lblLinkNote", QString());
    lblLinkNote->setWordWrap(true);
    lblReplyTo = addLabel(this, "lblReplyTo", QStringLiteral("&Reply-To:"));
    txtReplyTo = addText(this, "txtReplyTo", QStringLiteral("where replies go, if not the sender"));
    chkUnsubscribeLine = new QCheckBox(
        QStringLiteral("&Add an unsubscribe line at the end of the message"), this);
    chkUnsubscribeLine->setObjectName(QStringLiteral("chkUnsubscribeLine"));
    chkFillPlaceholders =
        new QCheckBox(QStringLiteral("&Fill in placeholders from the address list"), this);
    chkFillPlaceholders->setObjectName(QStringLiteral("fillPlaceholders"));
    lblUnsubscribeAddress->setBuddy(txtUnsubscribeAddress);
    lblUnsubscribeLink->setBuddy(txtUnsubscribeLink);
    lblReplyTo->setBuddy(txtReplyTo);

    auto *grid = new QGridLayout;
    grid->addWidget(lblUnsubscribeAddress, 0, 0);
    grid->addWidget(txtUnsubscribeAddress, 0, 1);
    grid->addWidget(lblUnsubscribeLink, 1, 0);
    grid->addWidget(txtUnsubscribeLink, 1, 1);
    grid->addWidget(lblLinkNote, 2, 1);
    grid->addWidget(lblReplyTo, 3, 0);
    grid->addWidget(txtReplyTo, 3, 1);
    grid->addWidget(chkUnsubscribeLine, 4, 0, 1, 2);
    grid->addWidget(chkFillPlaceholders, 5, 0, 1, 2);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(Controls::addOkCancelRow(this, &cmdOK, &cmdCancel));

    const MessageSettings options = m_file.readMessageSettings();
    txtUnsubscribeAddress->setText(options.unsubscribeAddress);
    txtUnsubscribeLink->setText(options.unsubscribeLink);
    txtReplyTo->setText(options.replyTo);
    chkUnsubscribeLine->setChecked(options.unsubscribeLine);
    chkFillPlaceholders->setChecked(options.fillPlaceholders);

    connect(txtUnsubscribeLink, &QLineEdit::textChanged, this,
            &MessageOptionsWindow::txtUnsubscribeLink_Change);
    connect(cmdOK, &QPushButton::clicked, this, &MessageOptionsWindow::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The note's longest text sets the size once, so that the window never
    // changes size while the link is typed.
    lblLinkNote->setText(QStringLiteral("This link has no {email}: the page it opens has to ask "
                                        "for the address."));
    setFixedSize(sizeHint());
    txtUnsubscribeLink_Change();
}

void MessageOptionsWindow::txtUnsubscribeLink_Change()
{
    MessageSettings options;
    options.unsubscribeLink = txtUnsubscribeLink->text().trimmed();
    if (options.unsubscribeLink.isEmpty())
        lblLinkNote->setText(QStringLiteral("With a link, a one-click unsubscribe is offered; "
                                            "{email} in it stands for the recipient's address."));
    else if (options.linkNamesRecipient())
        lblLinkNote->setText(QStringLiteral("{email} becomes each recipient's address, "
                                            "percent-encoded."));
    else
        lblLinkNote->setText(QStringLiteral("This link has no {email}: the page it opens has to "
                                            "ask for the address."));
}

MessageSettings MessageOptionsWindow::typedOptions() const
{
    MessageSettings options;
    options.unsubscribeAddress = txtUnsubscribeAddress->text().trimmed();
    options.unsubscribeLink = txtUnsubscribeLink->text().trimmed();
    options.replyTo = txtReplyTo->text().trimmed();
    options.unsubscribeLine = chkUnsubscribeLine->isChecked();
    options.fillPlaceholders = chkFillPlaceholders->isChecked();
    return options;
}

void MessageOptionsWindow::cmdOK_Click()
{
    const MessageSettings options = typedOptions();
    if (const QString why = ConnectionDelivery::whyUnusable(options); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    if (const QString why = m_file.writeMessageSettings(options); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    accept();
}
