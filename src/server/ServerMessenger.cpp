// The messenger: creation with the store and notification handlers bound, and
// its release. Its display on the Services tab belongs to the service wiring.
#include "server/Server.h"

void TServer::CreateMessenger() {
  FMessenger = std::make_unique<TMessenger>();
  FMessenger->SetOnMessageSend([this](const std::vector<TUser>& AUsers, const TDev* ADevice,
                                      TCustomMessage& AMsg, TAMessageStatus& AMsgStatus) {
    MessengerMessageSend(AUsers, ADevice, AMsg, AMsgStatus);
  });
  FMessenger->SetOnGetMessages(
      [this](TMessageList& AMessages) { MessengerGetMessages(&AMessages); });
  FMessenger->SetOnAlterMessage([this](TCustomMessage& AMsg) { MessengerAlterMessage(&AMsg); });
  FMessenger->SetOnResetStatus(
      [this](TAMessageStatus AOld, TAMessageStatus ANew) { MessengerResetStatus(AOld, ANew); });
  // A failing handler leaves its message to a later attempt; the operator
  // must still see that it failed.
  FMessenger->SetOnError([this](const QString& AText) {
    SafeLog(AText, {"Messenger", "Warnings"});
  });
  // A message intake has just stored is decided at once, not at the next poll.
  SetOnMessageStored([this] { FMessenger->Wake(); });
  FMessenger->Start();
}

void TServer::ReleaseMessenger() {
  if (!FMessenger) return;
  FView.SplashText("Release Messenger");
  SetOnMessageStored(nullptr);
  FMessenger->SetActive(false);
  // Stop serves the main-thread hand-overs of a decision still in progress.
  FMessenger->Stop();
  FMessenger.reset();
}
