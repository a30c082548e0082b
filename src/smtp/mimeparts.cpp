#include "smtp/mimeparts.h"

namespace MimeParts {

QByteArray base64Lines(const QByteArray &) { return {}; }
EncodedFile encodeFile(const QString &name, const QByteArray &contentType, const QByteArray &,
                       const QByteArray &contentId)
{
    EncodedFile file;
    file.name = name;
    file.contentType = contentType;
    file.contentId = contentId;
    return file;
}
QByteArray quotedPrintable(const QString &) { return {}; }
QByteArray fileHeader(const EncodedFile &) { return {}; }
qint64 encodedSize(qint64 size) { return size; }
QString readableSize(qint64 bytes) { return QString::number(bytes); }

} // namespace MimeParts
