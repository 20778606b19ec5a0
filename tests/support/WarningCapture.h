#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <mutex>

// Collects every Qt warning (from any thread) while it exists; the previous
// message handler comes back at destruction. One at a time.
class TWarningCapture {
public:
  TWarningCapture() {
    Instance() = this;
    FPrevious = qInstallMessageHandler(&TWarningCapture::Handler);
  }
  ~TWarningCapture() {
    qInstallMessageHandler(FPrevious);
    Instance() = nullptr;
  }
  TWarningCapture(const TWarningCapture&) = delete;
  TWarningCapture& operator=(const TWarningCapture&) = delete;

  QStringList Lines() const {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }
  bool Contains(const QString& part) const {
    for (const QString& l : Lines())
      if (l.contains(part)) return true;
    return false;
  }

private:
  static TWarningCapture*& Instance() {
    static TWarningCapture* current = nullptr;
    return current;
  }
  static void Handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (TWarningCapture* c = Instance()) {
      std::lock_guard<std::mutex> g(c->FLock);
      c->FLines << text;
    }
  }

  mutable std::mutex FLock;
  QStringList FLines;
  QtMessageHandler FPrevious = nullptr;
};
