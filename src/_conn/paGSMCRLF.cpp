#include "_conn/paGSMCRLF.h"

#include "_conn/PACRLF.h"

TpaGSMCRLF::TpaGSMCRLF() {
  if ((TpaGSMCRLF::GetVer() & 0xFF) != 6) AutomataAssertFailed("Ancestor Version Differs");
}

QString TpaGSMCRLF::GetName() const {
  return TCustomAutomata::GetName() + QStringLiteral("GSMCRLF_");
}

uint32_t TpaGSMCRLF::GetVer() const { return TCustomAutomata::GetVer() | 0x100; }

void TpaGSMCRLF::Reset() {
  FGSMInnerState = gsmCR;
  FData.Clear();
  FTextLength = 0;
  FTextCR = false;
}

PPack TpaGSMCRLF::NewPacket() {
  PPack p = TCustomAutomata::NewPacket();
  p->Data = FData.Bytes();
  return p;
}

void TpaGSMCRLF::Emit() {
  NewPacket();
  FData.Clear();
}

int32_t TpaGSMCRLF::MessageTextLength(const QByteArray& line) {
  if (!line.startsWith("+CMGL: ") && !line.startsWith("+CMGR: ") && !line.startsWith("+CMT: ")) return -1;
  // The last field: after the last comma outside quotation marks.
  qsizetype last = -1;
  bool quoted = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ',' && !quoted) last = i;
  }
  if (last < 0) return -1;
  const QByteArray field = line.mid(last + 1).trimmed();
  if (field.isEmpty() || field.size() > 6) return -1;
  for (char c : field)
    if (c < '0' || c > '9') return -1;
  return field.toInt();
}

// A line is complete: emit it, and read the text that follows a message
// header by its length.
void TpaGSMCRLF::EmitLine() {
  const int32_t len = MessageTextLength(FData.Bytes());
  Emit();
  if (len >= 0) {
    FGSMInnerState = gsmSMS2;
    FTextLength = len;
    FTextCR = false;
  }
}

// A byte inside a line (gsmCR).
void TpaGSMCRLF::LineByte(uint8_t b) {
  if (b == 13) {
    FGSMInnerState = gsmLF;  // the CR itself is never stored
  } else if (b == '>' && FData.Size() == 0) {
    FData.Append(b);
    FGSMInnerState = gsmSMS1;  // may be the prompt
  } else {
    FData.Append(b);
  }
}

void TpaGSMCRLF::ProcessByte(const char* p, const char*, const char*, bool&) {
  const uint8_t b = static_cast<uint8_t>(*p);
  switch (FGSMInnerState) {
    case gsmCR:
      LineByte(b);
      break;
    case gsmLF:
      if (b == 10) {
        FGSMInnerState = gsmCR;
        EmitLine();
      } else if (b == 13) {
        // CR CR: the line (an echoed command) ends; the second CR may open
        // the answer's CR LF.
        EmitLine();
        if (FGSMInnerState == gsmSMS2) TextByte(b);
      } else if (b == ' ' && FData.Size() == 1) {
        FData.Append(b);
        Emit();
        FGSMInnerState = gsmCR;
      } else {
        // A CR without LF is dropped and the line goes on.
        FGSMInnerState = gsmCR;
        LineByte(b);
      }
      break;
    case gsmSMS1:
      // A ">" opened the line.
      if (b == ' ') {
        FData.Append(b);
        Emit();  // "> " needs no line end
        FGSMInnerState = gsmCR;
      } else {
        FGSMInnerState = gsmCR;
        LineByte(b);
      }
      break;
    case gsmSMS2:
      TextByte(b);
      break;
  }
}

// A byte of a message text: every byte is text until a CR LF that starts at
// least the announced length into it.
void TpaGSMCRLF::TextByte(uint8_t b) {
  if (b == 10 && FTextCR) {
    FData.DropLast();
    FGSMInnerState = gsmCR;
    FTextCR = false;
    Emit();
    return;
  }
  const int32_t at = FData.Size();
  FData.Append(b);
  FTextCR = b == 13 && at >= FTextLength;
}

QByteArray TpaGSMCRLF::FormatCommand(const char* ACommand, int32_t ACommandSize) {
  QByteArray r;
  r.reserve(ACommandSize + 1);
  if (ACommand && ACommandSize > 0) r.append(ACommand, ACommandSize);
  r.append('\r');
  return r;
}
