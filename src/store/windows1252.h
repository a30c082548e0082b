#pragma once

#include <QByteArray>
#include <QString>

// Text from spreadsheets and older editors on Windows that is not UTF-8.
namespace Windows1252 {

// Windows-1252 differs from Latin-1 only at 0x80..0x9F; the five bytes it
// leaves undefined keep their Latin-1 (C1 control) meaning, as Windows reads
// them.
QString decode(const QByteArray &bytes);

} // namespace Windows1252
