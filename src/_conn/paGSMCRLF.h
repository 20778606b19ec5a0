#pragma once
#include "_conn/Automata.h"

enum TGSMCRLFInnerState { gsmCR, gsmLF, gsmSMS1, gsmSMS2 };

// Cuts the output of a GSM modem into lines and also delivers the "> "
// prompt, which has no line ending, as a packet of its own.
//
// A line ends at CR LF, and also at CR CR: a modem with echo on sends the
// command line back ended by its CR alone, directly followed by the CR LF
// that opens the answer. A ">" is the prompt only when it opens a line; any
// other ">" is data.
//
// The text of a stored message is taken by length, not by lines: after a
// header line "+CMGL: ", "+CMGR: " or "+CMT: " whose last field is a number
// (the text length in characters, present when the modem shows header
// values), the next packet is the text exactly as the modem sent it, CR LF
// inside included, up to the first CR LF that starts at least that many bytes
// into the text. A character is at least one byte in every character set
// (four hexadecimal digits in UCS2), so a text that reads "OK" on a line of
// its own is never taken for a result. Without that field the text is the
// next line.
class TpaGSMCRLF : public TCustomAutomata {
public:
  TpaGSMCRLF();
  // A command line ends with CR alone: a modem that opens the SMS prompt on
  // the CR would take a following LF as the first character of the text.
  QByteArray FormatCommand(const char* ACommand, int32_t ACommandSize) override;
  using TCustomAutomata::FormatCommand;

  // The text length announced by a message header line, or -1 when the line
  // is no such header or shows no length.
  static int32_t MessageTextLength(const QByteArray& line);

protected:
  PPack NewPacket() override;
  void Reset() override;
  void ProcessByte(const char* p, const char* start, const char* end, bool& stop) override;
  QString GetName() const override;
  uint32_t GetVer() const override;

private:
  void LineByte(uint8_t b);
  void TextByte(uint8_t b);
  void EmitLine();
  void Emit();

  TGSMCRLFInnerState FGSMInnerState = gsmCR;
  TLineBuffer FData;
  // While a message text is read (gsmSMS2): its announced length and whether
  // the last byte was a CR that may start the closing CR LF.
  int32_t FTextLength = 0;
  bool FTextCR = false;
};
