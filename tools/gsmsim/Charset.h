#pragma once
#include <string>

// Character sets a modem offers through +CSCS. The simulator keeps texts as
// UTF-16 and converts at the line, as a modem converts between the network
// alphabet and the terminal's character set.
namespace gsmsim {

enum class Charset { GSM, IRA, PCCP437, Latin1, UCS2 };

// "GSM", "IRA", "PCCP437", "8859-1", "UCS2" (case-insensitive). False for
// anything else.
bool CharsetFromName(const std::string& name, Charset& out);
const char* CharsetName(Charset cs);

// The byte after an ESC (0x1B) in GSM text that selects a character of the
// extension table: form feed, ^ { } \ [ ~ ] | and the euro sign.
bool IsGsmExtensionCode(unsigned char b);

// Text to the bytes a terminal sees. In GSM text the characters of the
// extension table are ESC and their code. Characters the set cannot hold become
// '?'. UCS2 gives four upper-case hexadecimal digits per UTF-16 code unit.
std::string EncodeText(const std::u16string& text, Charset cs);
// Bytes from the terminal to text. UCS2 expects hexadecimal digits; returns
// false when they do not form whole code units (out then holds what could be
// read).
bool DecodeText(const std::string& bytes, Charset cs, std::u16string& out);

std::string ToUtf8(const std::u16string& s);
std::u16string FromUtf8(const std::string& s);

}  // namespace gsmsim
