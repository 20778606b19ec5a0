#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "server/util/DateTime.h"

// The scrolling text view of one log channel. The window implements it with a
// tab page and a plain text view; headless runs have none.
class ILogView {
public:
  virtual ~ILogView() = default;
  virtual int LineCount() const = 0;
  virtual void DeleteFirstLine() = 0;
  virtual void AddLine(const QString& line) = 0;
  // Brackets a change so that the view repaints once.
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
};

// Makes the tab of a channel seen for the first time. The host owns the views
// it hands out and keeps them alive for as long as the log channels exist.
class ILogViewHost {
public:
  virtual ~ILogViewHost() = default;
  virtual ILogView* AddLogTab(const QString& caption) = 0;
};

// A log file that could not be created, opened or written. It ends the Log
// call it came from, like any file error would.
class ELogFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One open log file. Other processes may read it but nobody else may hold it
// for writing while it is open here (an exclusive flock on the descriptor).
class TLogFile {
public:
  // Creates the file when missing, opens it and moves to its end.
  explicit TLogFile(const QString& path);
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  const QString& FileName() const { return FFileName; }
  void Append(const QByteArray& bytes);

private:
  QString FFileName;
  int FFd = -1;
};

// One channel: its key, its tab and view (none for headless runs) and its
// day file, kept open between calls.
struct TLogSection {
  QString name;  // the channel name without a leading "_"
  QString tab;   // the caption of its tab: the name as first used
  ILogView* memo = nullptr;
  std::unique_ptr<TLogFile> f;
};

// Lines a view keeps before the oldest goes: a view ends up with at most one
// more than this.
constexpr int kLogViewLines = 100;

// The log channels of the server, in order of first use. Main thread only.
class TLogs {
public:
  // root: the folder that holds "logs/"; empty means AppFolder().
  explicit TLogs(const QString& root = QString());

  void SetViewHost(ILogViewHost* host) { FHost = host; }
  // Formats the time shown in front of a view line (the operator's format).
  void SetViewStamp(std::function<QString(TDateTime)> fmt) { FViewStamp = std::move(fmt); }

  // Writes msg to every channel in order. A name starting with "_" writes to
  // that channel's file only. A file error ends the call (ELogFileError).
  void Log(const QString& msg, const QStringList& channels);
  void Log(const QString& msg, std::initializer_list<QString> channels) {
    Log(msg, QStringList(channels));
  }

  // Shutdown: msg to every channel by its name, then every file closed. A
  // failing file does not keep the others from their last line.
  void CloseAll(const QString& msg);

  const std::vector<std::unique_ptr<TLogSection>>& Sections() const { return FLogs; }
  // The section of a channel name (with or without "_"), or nullptr.
  TLogSection* Find(const QString& channel) const;
  QString Root() const { return FRoot; }

private:
  TLogSection& Section(const QString& channel, const QString& key);

  QString FRoot;
  ILogViewHost* FHost = nullptr;
  std::function<QString(TDateTime)> FViewStamp;
  std::vector<std::unique_ptr<TLogSection>> FLogs;
};

// The time stamp in front of every file record: "[dd-mmm-yyyy hh:nn:ss.zzz] ".
QString LogFileStamp(TDateTime dt);

// Traffic trace of a device: ">>>"/"<<<" with the bytes in hexadecimal, then
// the bytes as characters between brackets, each part ending in CR LF.
QString TrafficTraceText(const QByteArray& data, bool incoming);
// Writes the trace to the file-only form of the device's channel ("RAW" when
// the device has none).
void LogTraffic(TLogs& logs, const QString& channel, const QByteArray& data, bool incoming);

// SMTP command trace: the state change and, when there is one, the command or
// response line, both to the file-only "SMTP" channel.
void LogSMTPCommand(TLogs& logs, const QString& cmd, bool isResponse, const QString& stateName);
