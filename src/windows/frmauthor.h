#pragma once

#include <QDialog>

class QGroupBox;
class QPlainTextEdit;
class QPushButton;

// The fixed "About The Author" window. A frame's text turns blue while the
// pointer moves over that frame; both turn black over the bare surface.
// "Bye " is the only way out: there is no close box and Escape does nothing.
class frmAuthor : public QDialog
{
    Q_OBJECT

public:
    explicit frmAuthor(QWidget *parent = nullptr);
    ~frmAuthor() override;

    // The two texts the window shows, each line ended by CR LF.
    static QString aboutText();
    static QString contactText();

    // The colour a box draws its text in.
    static QColor textColour(const QPlainTextEdit *box);

    QPushButton *cmdOk = nullptr;
    QGroupBox *Frame1 = nullptr;
    QPlainTextEdit *Text1 = nullptr;
    QGroupBox *Frame2 = nullptr;
    QPlainTextEdit *Text2 = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void cmdOk_Click();

private:
    QGroupBox *addFrame(const char *name, const QString &caption, int left, int top,
                        int width, int height);
    QPlainTextEdit *addTextBox(QGroupBox *frame, const char *name, const QString &text,
                               int height);

    void Form_MouseMove();
    void Frame1_MouseMove();
    void Frame2_MouseMove();
};
