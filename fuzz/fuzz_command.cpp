// The command builder: an address that encodeAddress accepts never gives a
// MAIL FROM or RCPT TO command with a CR, LF or NUL before its final CR LF,
// an 8-bit byte, a second path, spaces inside the angle brackets' ends, or
// more than 512 octets.
#include "fuzzsupport.h"
#include "smtp/smtpmessage.h"

#include <cstdint>

namespace {

void checkCommand(const QByteArray &command, const QByteArray &verb, const QByteArray &encoded)
{
    FUZZ_CHECK(command.size() <= SmtpMessage::kMaxCommandLength, "a command within 512 octets");
    FUZZ_CHECK(command.startsWith(verb + "<") && command.endsWith(">\r\n"), "the command's frame");
    const QByteArray inner = command.left(command.size() - 2);
    FUZZ_CHECK(!inner.contains('\r') && !inner.contains('\n') && !inner.contains('\0'),
               "no CR, LF or NUL before the command's end");
    for (const char c : command)
        FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, "7-bit commands");
    FUZZ_CHECK(command.count('<') == 1 && command.count('>') == 1, "one path, not closed early");
    FUZZ_CHECK(command.mid(verb.size() + 1, encoded.size()) == encoded, "the path is the address");
    FUZZ_CHECK(!encoded.startsWith(' ') && !encoded.endsWith(' '), "no spaces around the address");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const QString address = FuzzSupport::text(rest, data[0] & 1);

    QByteArray encoded;
    QString whyNot;
    if (!SmtpMessage::encodeAddress(address, &encoded, &whyNot)) {
        FUZZ_CHECK(!whyNot.isEmpty(), "a refusal says why");
        return 0;
    }
    checkCommand(SmtpMessage::mailFromCommand(encoded), "MAIL FROM: ", encoded);
    checkCommand(SmtpMessage::rcptToCommand(encoded), "RCPT TO: ", encoded);
    return 0;
}
