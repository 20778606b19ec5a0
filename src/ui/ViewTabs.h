#pragma once
#include <QObject>
#include <QString>
#include <functional>

class TMainForm;
class TServer;
class TUser;

// The behaviour of the Message View and Statistic tabs and of the test SMS:
// binds the window's controls to the server's browsing models and runs their
// handlers. The controls themselves are built by the window.
class TViewTabs final : public QObject {
public:
  explicit TViewTabs(TMainForm& Form);

  // Opens a file or folder with the desktop's default program; false when
  // there is none (tests replace it).
  using TOpener = std::function<bool(const QString& Path)>;
  void SetOpener(TOpener Opener) { FOpener = std::move(Opener); }

  // The filter controls at start: both lists on "All", "From" now minus 24
  // hours, "To" now, both boxes clear.
  void InitFilters();
  void ApplyMessageFilter();
  void FindID();
  void RefreshFilter();
  void ShowMessageDetails();
  // "Messages Folder" (Messages true) and "Logs Folder".
  void OpenDayFolder(bool Messages);
  // The list of history users from the server's UHMgr.
  void FillUserList();
  void UserNoted(TUser* AUser, bool Added);
  void ShowUserInfo();
  void ViewSelectedMessage();
  void ExportUserStatistic();
  void TestSMS();
  // The last balloon shown (title, text).
  QString BalloonTitle() const { return FBalloonTitle; }
  QString BalloonText() const { return FBalloonText; }

private:
  TServer& Server() const;
  void BindModels();
  TUser* SelectedUser() const;
  int64_t CurrentMessageRow() const;
  void ShowBalloon(const QString& Title, const QString& Text);
  void Open(const QString& Path, const QString& What);

  TMainForm& FForm;
  TOpener FOpener;
  bool FBound = false;
  // Programmatic changes of the filter controls run no filter.
  bool FQuiet = false;
  // The identifier of the user last selected in the list.
  QString FSelectedUID;
  QString FBalloonTitle;
  QString FBalloonText;
};
