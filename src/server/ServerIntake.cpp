// Intake: what the two mailboxes and the two modems deliver. Every alarm
// becomes a stored msNew message; only then does it leave its source (the
// mailbox deletes it, the modem gets its +CMGD). A message that cannot be
// stored stays where it is, is reported on the device's channel and
// "Warnings", and the next check tries again.
#include "server/ServerIntake.h"

#include <QFile>
#include <QRegularExpression>

#include "server/AppFolder.h"
#include "server/Server.h"
#include "server/util/AnsiCodec.h"
#include "server/util/Clock.h"
#include "server/util/FormatDT.h"
#include "server/util/Utils.h"
#include "store/DBM.h"

namespace {

const QByteArray kCRLF = "\r\n";
const QByteArray kListHeader = "+CMGL: ";

// Comma-separated items; double quotes group (and are removed, a doubled one
// stands for itself); spaces outside quotes separate too.
QStringList CommaItems(const QString& s) {
  QStringList items;
  qsizetype i = 0;
  const qsizetype n = s.size();
  auto skipBlanks = [&] {
    while (i < n && s[i] <= QChar(' ')) ++i;
  };
  skipBlanks();
  while (i < n) {
    QString item;
    if (s[i] == '"') {
      ++i;
      while (i < n) {
        if (s[i] == '"') {
          if (i + 1 < n && s[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += s[i++];
      }
    } else {
      while (i < n && s[i] != ',' && s[i] > QChar(' ')) item += s[i++];
    }
    items << item;
    skipBlanks();
    if (i < n && s[i] == ',') {
      ++i;
      if (i >= n) items << QString();
      skipBlanks();
    }
  }
  return items;
}

int ToIntOr(const QString& s, int fallback) {
  bool ok = false;
  const int v = s.trimmed().toInt(&ok);
  return ok ? v : fallback;
}

bool IsHex(const QByteArray& b) {
  static const QRegularExpression re(QStringLiteral("^[0-9A-Fa-f]*$"));
  return re.match(QString::fromLatin1(b)).hasMatch();
}

// Some modems write the number in UCS-2 hexadecimal too while UCS2 is in
// force; taken only when it decodes to a phone number.
QString ReadNumber(const QString& s, TGSMCharset cs) {
  if (cs != TGSMCharset::UCS2 || s.isEmpty() || s.size() % 4 != 0 || !IsHex(s.toLatin1())) return s;
  bool ok = false;
  const QString d = GsmText::Decode(s.toLatin1(), cs, &ok);
  static const QRegularExpression number(QStringLiteral("^\\+?[0-9]+$"));
  return ok && number.match(d).hasMatch() ? d : s;
}

struct TListEntry {
  std::unique_ptr<TResponseSMS> sms;
  bool complete = false;  // seven header items: index and length are real
  bool byLength = false;  // the text was taken by the header's length
  bool bodySet = false;   // a line matched the line rule
  QStringList otherLines;
};

void FinishEntry(TListEntry& e, TResponseSMSList& out) {
  if (!e.sms) return;
  // Text that fits no rule is kept as it came rather than lost unread.
  if (!e.byLength && !e.bodySet && !e.otherLines.isEmpty()) e.sms->Body = e.otherLines.join("\r\n");
  out.push_back(std::move(e.sms));
  e = TListEntry();
}

}  // namespace

QStringList SplitByText(const QString& AText, const QString& ASeparator) {
  QStringList parts;
  if (AText.isEmpty()) return parts;
  if (ASeparator.isEmpty()) return {AText};
  qsizetype from = 0;
  for (qsizetype at = AText.indexOf(ASeparator); at >= 0; at = AText.indexOf(ASeparator, from)) {
    parts << AText.mid(from, at - from);
    from = at + ASeparator.size();
  }
  if (from < AText.size()) parts << AText.mid(from);
  return parts;
}

QString StripResponsePrefix(const QString& APrefix, const QString& ALine) {
  const QString s = ALine.trimmed();
  return s.startsWith(APrefix) ? s.mid(APrefix.size()) : s;
}

TResponseSMSList ParseSMSListing(const QByteArray& AData, TGSMCharset ACharset) {
  TResponseSMSList out;
  TListEntry cur;
  // Header fields are plain text; in UCS2 they are read as Latin-1.
  const TGSMCharset headerSet = ACharset == TGSMCharset::UCS2 ? TGSMCharset::Latin1 : ACharset;
  const TGSMCharset lineSet = headerSet;
  qsizetype pos = 0;
  while (pos < AData.size()) {
    qsizetype eol = AData.indexOf(kCRLF, pos);
    if (eol < 0) eol = AData.size();
    const QByteArray line = AData.mid(pos, eol - pos);
    const qsizetype next = std::min(eol + 2, AData.size());
    if (line.isEmpty()) {
      pos = next;
      continue;
    }
    const qsizetype h = line.indexOf(kListHeader);
    if (h >= 0) {
      FinishEntry(cur, out);
      cur.sms = std::make_unique<TResponseSMS>();
      TResponseSMS& s = *cur.sms;
      s.Raw = GsmText::Decode(line, headerSet);
      const QStringList items =
          CommaItems(GsmText::Decode(line.mid(h + kListHeader.size()), headerSet));
      if (items.size() >= 7) {
        cur.complete = true;
        s.Index = ToIntOr(items[0], -1);
        s.Status = items[1];
        s.Originator = ReadNumber(items[2], ACharset);
        s.Alpha = items[3];
        s.CtSt = items[4];
        s.ton = ToIntOr(items[5], -1);
        s.Len = ToIntOr(items[6], -1);
      }
      pos = next;
      // The text by its length: it must end where a CR LF (or the data) does.
      if (cur.complete && s.Len >= 0 && eol < AData.size()) {
        std::vector<qsizetype> sizes{GsmText::BytesForChars(AData, pos, s.Len, ACharset)};
        // Some modems count an extension character of the GSM set twice.
        if (ACharset == TGSMCharset::GSM) sizes.push_back(pos + s.Len <= AData.size() ? s.Len : -1);
        for (const qsizetype n : sizes) {
          if (n < 0) continue;
          if (pos + n != AData.size() && AData.mid(pos + n, 2) != kCRLF) continue;
          bool ok = false;
          const QString body = GsmText::Decode(AData.mid(pos, n), ACharset, &ok);
          if (!ok) continue;
          s.Body = body;
          cur.byLength = true;
          pos = std::min(pos + n + 2, AData.size());
          break;
        }
      }
      continue;
    }
    pos = next;
    if (!cur.sms || cur.byLength) continue;  // lines outside an entry
    TResponseSMS& s = *cur.sms;
    const QString text = GsmText::Decode(line, lineSet);
    if (text.size() == s.Len) {
      s.Body += text;
      cur.bodySet = true;
    } else if (s.Len == line.size() / 4 && IsHex(line)) {
      s.Body = GsmText::Decode(line.left(s.Len * 4), TGSMCharset::UCS2);
      cur.bodySet = true;
    } else {
      cur.otherLines << text;
    }
  }
  FinishEntry(cur, out);
  return out;
}

// --- the server's handlers -----------------------------------------------------

void TServer::SafeLog(const QString& msg, const QStringList& channels) noexcept {
  try {
    Log(msg, channels);
  } catch (...) {
    // The log file is at fault, not the message; intake and delivery go on.
  }
}

bool TServer::StoreReceived(TCustomMessage& AMsg, const QString& AChannel) {
  try {
    FDBM->AddMessage(&AMsg);
  } catch (const std::exception& e) {
    SafeLog(AChannel + ": message not stored, left at its source: " + QString::fromUtf8(e.what()),
            {AChannel, "Warnings"});
    return false;
  }
  // -1: the same text is stored already (a copy fetched again).
  if (AMsg.ID != -1 && FOnMessageStored) {
    try {
      FOnMessageStored();
    } catch (...) {
      // The messenger still finds the message on its next look at the store.
    }
  }
  return true;
}

void TServer::SaveMessageFile(const QString& AName, const QByteArray& AText) {
  if (!AppConfig.MSG_Save_Local) return;
  const QString folder = GetDayFolder(FRoot, "messages/");
  if (folder.isEmpty()) return;
  QFile f(folder + AName);
  // The copy is a convenience: the message itself is in the store.
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(AText);
}

void TServer::POP3NewMessage(TDevPop3* Sender, PPop3MSG AMsg, bool& CanDelete) {
  CanDelete = false;
  if (!AMsg) return;
  const bool primary = Sender == POP31.get();
  const QString channel = primary ? "POP3 Pri" : "POP3 Sec";
  SafeLog("Primary Email: New Email #" + QString::number(AMsg->num), {channel});
  (primary ? FView.lbpop31Message() : FView.lbpop32Message())
      .SetText(
          QString("#%1 [%2]").arg(AMsg->num).arg(FormatByteSize(static_cast<uint32_t>(AMsg->len))));
  FLastEmailCheck = Now();

  TCustomMessage msg(mtEmail);
  msg.LoadFromString(AMsg->msg);
  msg.Status = msNew;
  // Deleted from the mailbox only once it is kept (stored now or before).
  if (!StoreReceived(msg, channel)) return;
  CanDelete = true;
  if (msg.ID != -1)
    SaveMessageFile(
        QString("%1_E_%2.txt").arg(msg.ID).arg(::FormatDateTime("ddmmyyyy_hhnnss_zzz", Now())),
        AMsg->msg.toUtf8());
}

void TServer::POP3List(TDevPop3* Sender) {
  if (!Sender) return;
  (Sender == POP31.get() ? FView.lbpop31List() : FView.lbpop32List())
      .SetText(QString("%1 [%2]")
                   .arg(Sender->PendingCount())
                   .arg(FormatByteSize(static_cast<uint32_t>(Sender->PendingSize()))));
}

void TServer::ShowSignal(bool AIn, const QString& AData) {
  const QStringList parts = StripResponsePrefix("+CSQ: ", AData).split(',');
  if (parts.size() < 2) return;
  struct {
    IViewLabel& label;
    IViewGauge& gauge;
    int max;
  } shown[2] = {{AIn ? FView.lbStrI() : FView.lbStrO(), AIn ? FView.ggSTRi() : FView.ggSTRo(), 31},
                {AIn ? FView.lbBerI() : FView.lbBerO(), AIn ? FView.ggBERi() : FView.ggBERo(), 7}};
  for (int i = 0; i < 2; ++i) {
    bool ok = false;
    int v = parts[i].trimmed().toInt(&ok);
    if (!ok) v = 99;  // no number: as the modem's own "no reading"
    shown[i].label.SetText(QString::number(v));
    // 99 is "not known": a full red gauge.
    shown[i].gauge.SetValue(v == 99 ? shown[i].max : std::clamp(v, 0, shown[i].max));
    shown[i].gauge.SetAlert(v == 99);
  }
}

void TServer::GSMMessage(TDevGSM* Sender, TGSMFrame* AFrame, PGSMCommand ACmd) {
  const bool in = Sender == GSMin.get();
  const QString m = in ? "In" : "Out";
  const QStringList trace{"_GSM " + m};
  if (ACmd) {
    const int ct = ACmd->CT >= 0 && ACmd->CT < GSMCommandTypeCount ? ACmd->CT : 0;
    SafeLog(QString("REQ[%1,%2]:").arg(GSMCommandTypeNames[ct]).arg(ACmd->UID) +
                Ansi::Decode(ACmd->Data),
            trace);
  } else {
    SafeLog("REQ:nil", trace);
  }
  if (AFrame) {
    SafeLog("RESPD:" + Ansi::Decode(AFrame->data), trace);
    SafeLog("RESPC:" + Ansi::Decode(AFrame->res), trace);
    (in ? FView.lbLastStatIn() : FView.lbLastStatOut()).SetText(Ansi::Decode(AFrame->res));
  } else {
    SafeLog("RESP:nil", trace);
  }
  if (!ACmd || !Sender) return;
  // A line the modem sends on its own comes with the last command but no
  // final result: it is traced, not taken as that command's answer.
  if (AFrame && AFrame->res.isEmpty()) return;

  if (ACmd->CT == ctSMS && AFrame && TDevGSM::GetResCode(AFrame->res) == 1) SMSConfirmed(ACmd->UID);
  const QString data = AFrame ? Ansi::Decode(AFrame->data) : QString();
  TGSMStatusRec& stat = in ? GSMInStat : GSMOutStat;
  switch (ACmd->UID) {
    case 1: {
      const QStringList parts = SplitByText(StripResponsePrefix("+COPS: ", data), ",");
      if (parts.size() >= 3)
        (in ? FView.lbOperi() : FView.lbOpero()).SetText("Operator: " + parts[2]);
      break;
    }
    case 3: {
      if (!AFrame) break;
      const TResponseSMSList list = ParseSMSListing(AFrame->data, ModemCharset(Sender));
      for (const auto& sms : list) ListedSMS(Sender, *sms);
      (in ? FView.lbSMSIncIn() : FView.lbSMSIncOut())
          .SetText("SMS IN: " + QString::number(list.size()));
      break;
    }
    case 4:
      ShowSignal(in, data);
      break;
    case 5:
      (in ? FView.lbIMSIi() : FView.lbIMSIo()).SetText("IMSI: " + data.trimmed());
      break;
    case 7:
    case 8:
    case 9: {
      static const char* const what[] = {": Manufacturer: ", ": Model: ", ": Revision: "};
      SafeLog("GSM " + m + what[ACmd->UID - 7] + data.trimmed(), {"GSM " + m});
      break;
    }
    case -1002:
      stat.SMSListSent = false;
      break;
    case -1001:
      stat.StatusSent = false;
      break;
    case -1000:
      (in ? FView.diInitI() : FView.diInitO()).SetOn(true);
      (in ? FView.lbInitI() : FView.lbInitO()).SetText("Initialized");
      stat.Initialized = true;
      // Messages held back while this modem was down are decided again now;
      // the reset at connect came before the modem could take them.
      if (Links.MessengerReset) Links.MessengerReset();
      break;
    default:
      break;
  }
}

void TServer::ListedSMS(TDevGSM* AModem, const TResponseSMS& ASMS) {
  const bool in = AModem == GSMin.get();
  const QString channel = in ? "GSM In" : "GSM Out";
  SafeLog(channel + ": New SMS #" + QString::number(ASMS.Index), {channel});
  // A header with too few items gives no index: deleting by a guess could
  // remove another message unread, so it stays on the modem.
  if (ASMS.Index == 0 && ASMS.Status.isEmpty() && ASMS.CtSt.isEmpty()) {
    SafeLog(channel + ": SMS entry unreadable, left on the modem: " + ASMS.Raw,
            {channel, "Warnings"});
    return;
  }
  const QString stamp = ::FormatDateTime("ddmmyyyy_hhnnss_zzz", Now());
  const QByteArray text = ASMS.Raw.toUtf8() + kCRLF + ASMS.Body.toUtf8();
  if (in) {
    QString serial;
    for (int i = 0; i < DMgr.Count(); ++i) {
      const TDev* d = DMgr.GetDevice(i);
      if (d && d->GSM == ASMS.Originator) {
        serial = d->SERIAL;
        break;
      }
    }
    TCustomMessage msg(mtSMS);
    msg.LoadFromString(ASMS.CtSt + "," + serial + "\r\n\r\n" + ASMS.Originator + "\r\n" +
                       ASMS.Body);
    msg.Status = msNew;
    if (!StoreReceived(msg, channel)) return;  // stays on the modem; the next listing retries
    if (msg.ID != -1)
      SaveMessageFile(QString("%1_S_%2_In.txt").arg(msg.ID).arg(stamp),
                      (serial.isEmpty() ? QByteArray() : serial.toUtf8() + kCRLF) + text);
  } else {
    // A reply to the notification modem is no alarm: a file at most.
    SaveMessageFile(QString("0_S_%1_Out.txt").arg(stamp), text);
  }
  if (ASMS.Index < 0) {
    SafeLog(channel + ": SMS without a readable index cannot be deleted: " + ASMS.Raw,
            {channel, "Warnings"});
    return;
  }
  AModem->AddCommand(6, ctSET, 5000, "+CMGD=" + QByteArray::number(ASMS.Index), false);
}
