#pragma once
#include "_conn/Automata.h"

enum TCRLFInnerState { crlfCR, crlfLF };

// Cuts lines at CR LF (POP3, SMTP, the authentication server). Neither byte
// of the pair is part of the packet; a lone CR or LF stays inside the line.
// A line of exactly the cap followed by CR LF is whole; only a byte of the
// line that had to be dropped marks it Truncated.
class TpaCRLF : public TCustomAutomata {
public:
  TpaCRLF();
  QByteArray FormatCommand(const char* ACommand, int32_t ACommandSize) override;
  using TCustomAutomata::FormatCommand;
  // A chunk is framed span by span (the bytes between two CRs are copied at
  // once), not byte by byte: a long answer is mostly such spans.
  void OnData(const char* AData, int32_t ADataSize) override;
  using TCustomAutomata::OnData;
  // The longest line kept (default MaxLineLength); longer ones are cut there.
  // Set it during set-up, before bytes arrive.
  void SetMaxLineLength(int32_t ALimit) { FData.SetLimit(ALimit); }
  int32_t MaxLine() const { return FData.Limit(); }

protected:
  PPack NewPacket() override;
  void Reset() override;
  void ProcessByte(const char* p, const char* start, const char* end, bool& stop) override;
  QString GetName() const override;
  uint32_t GetVer() const override;

private:
  // Frames the bytes begin..end; the state carries over to the next call.
  void Feed(const char* begin, const char* end);

  TCRLFInnerState FCRLFInnerState = crlfCR;
  TLineBuffer FData;
  bool FCRStored = false;  // the CR that moved us to crlfLF is in the line (not cut off)
};

// The command followed by CR LF; shared by the line automata.
QByteArray AppendCRLF(const char* ACommand, int32_t ACommandSize);
