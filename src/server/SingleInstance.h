#pragma once
#include <QString>
#include <functional>
#include <memory>

class QLocalServer;

// The name of the lock file and the socket of the running copy.
inline const QString kInstanceName = "NV5200ALMKOLM_ONEINSTANCE";

// Keeps the server to one running copy per user session. The first process
// holds an exclusive lock on a lock file (the kernel drops it if the process
// dies) and listens on a local socket of the same name; a later one finds the
// lock taken, asks the first through the socket to come forward and ends.
class TSingleInstance {
public:
  enum class TResult {
    First,   // we run; later starts are reported through the come-forward handler
    Other,   // another copy runs and was asked to come forward
    Failed,  // neither lock nor socket could be set up
  };

  // folder: where the lock file and the socket live; empty means
  // $XDG_RUNTIME_DIR, or the temporary folder without one.
  explicit TSingleInstance(const QString& name = kInstanceName, const QString& folder = QString());
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  TResult Acquire();
  // Called on the main thread whenever another start asks us to come forward.
  void SetOnComeForward(std::function<void()> handler) { FOnComeForward = std::move(handler); }
  // Answers a status request from another process of the same user; the
  // returned bytes go back as the whole reply. Without one the request is
  // answered with nothing.
  void SetOnStatus(std::function<QByteArray()> handler) { FOnStatus = std::move(handler); }

  // Whether a first copy holds the lock right now (the lock is taken only for
  // the probe and dropped at once).
  bool Running() const;
  // Asks the running copy for its status; false when none answers within
  // timeoutMs. The reply is whatever the first copy's status handler returned.
  bool QueryStatus(QByteArray& reply, int timeoutMs = 5000) const;

  QString LockPath() const;
  QString SocketPath() const;

private:
  void TellFirst();

  QString FName;
  QString FFolder;
  int FLockFd = -1;
  std::unique_ptr<QLocalServer> FServer;
  std::function<void()> FOnComeForward;
  std::function<QByteArray()> FOnStatus;
};
