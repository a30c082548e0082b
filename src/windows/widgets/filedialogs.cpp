/*
 * Asks the user for files to open or a place to save, and keeps the folder of the last pick for
 * the next dialog. Each of the three asking functions first hands the call to the installed
 * responder, if there is one, and returns its answer unchanged; otherwise it runs a modal
 * QFileDialog and returns an empty result unless the user accepted. The responder and the folder
 * are shared by the whole process without a lock.
 */
#include "windows/widgets/filedialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace {

// Not owned: whoever installs it keeps it alive until another one or nullptr takes its place.
FileDialogResponder *installedResponder = nullptr;

} // namespace

namespace FileDialogs {

namespace {

// Both dialogs open where the user last picked a file in this run, the
// home folder at first.
QString &rememberedFolder()
{
    // Set at the first call and returned by reference, so the callers store a new folder by
    // assigning to the result.
    static QString folder = QDir::homePath();
    return folder;
}

} // namespace

QString openFileName(QWidget *parent, const QString &caption, const QString &filter)
{
    if (installedResponder)
        return installedResponder->openFileName(parent, caption, filter);
    QFileDialog dialog(parent, caption, rememberedFolder(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    const QString path = dialog.selectedFiles().constFirst();
    // Reached only after a pick, so a cancelled dialog leaves the folder as it was.
    rememberedFolder() = QFileInfo(path).absolutePath();
    return path;
}

QStringList openFileNames(QWidget *parent, const QString &caption, const QString &filter)
{
    if (installedResponder)
        return installedResponder->openFileNames(parent, caption, filter);
    QFileDialog dialog(parent, caption, rememberedFolder(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    const QStringList paths = dialog.selectedFiles();
    rememberedFolder() = QFileInfo(paths.constFirst()).absolutePath();
    return paths;
}

QString saveFileName(QWidget *parent, const QString &caption, const QString &suggestedName,
                     const QString &filter)
{
    if (installedResponder)
        return installedResponder->saveFileName(parent, caption, suggestedName, filter);
    QFileDialog dialog(parent, caption, rememberedFolder(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // For "list.txt" this is "txt", added when the user types a name without a suffix.
    dialog.setDefaultSuffix(QFileInfo(suggestedName).suffix());
    dialog.selectFile(suggestedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    const QString path = dialog.selectedFiles().constFirst();
    rememberedFolder() = QFileInfo(path).absolutePath();
    return path;
}

void setResponder(FileDialogResponder *responder)
{
    installedResponder = responder;
}

} // namespace FileDialogs
