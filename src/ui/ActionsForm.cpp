/*
 * Builds the window's commands as QActions, then shows them on a menu bar and a fixed tool bar
 * stacked in one vertical layout with no margins or spacing. Each action takes its picture from
 * the glyph list passed in, which must outlive the form because only a reference is kept. Commands
 * that appear as top-level menu-bar items go through MenuBarEntry, which adds a caption-only twin
 * that forwards to the real action.
 */
#include "ui/ActionsForm.h"

#include <QVBoxLayout>

#include "ui/Artwork.h"

TActionsForm::TActionsForm(QWidget* parent, const TImageList& glyphs)
    : QWidget(parent), FGlyphs(glyphs) {
  setObjectName("ActionsForm");
  // The actions come first because the menus and the tool bar below only add actions that already
  // exist. Restore passes -1, so it has no picture.
  _ac_ServerStart = MakeAction("_ac_ServerStart", "Start Server", Glyph::ServerStart);
  _ac_Settings = MakeAction("_ac_Settings", "&Settings", Glyph::Settings);
  _ac_Exit = MakeAction("_ac_Exit", "&Exit", Glyph::Exit);
  _ac_Help = MakeAction("_ac_Help", "&Help Contents", Glyph::Help);
  _ac_About = MakeAction("_ac_About", "&About", Glyph::About);
  _ac_Restore = MakeAction("_ac_Restore", "Restore", -1);

  ActionMainMenuBar1 = new QMenuBar(this);
  ActionMainMenuBar1->setObjectName("ActionMainMenuBar1");
  // Kept non-native so the bar stays inside this strip instead of moving to a platform-wide menu.
  ActionMainMenuBar1->setNativeMenuBar(false);
  mnServer = ActionMainMenuBar1->addMenu("Server");
  mnServer->setObjectName("mnServer");
  mnServer->addAction(_ac_ServerStart);
  // The "Server" entry shows the start/stop picture too.
  mnServer->menuAction()->setProperty("boundAction",
                                      QVariant::fromValue<QObject*>(_ac_ServerStart));
  ActionMainMenuBar1->addAction(MenuBarEntry(_ac_Settings, "&Settings"));
  mnHelp = ActionMainMenuBar1->addMenu("&Help");
  mnHelp->setObjectName("mnHelp");
  mnHelp->addAction(_ac_About);
  mnHelp->addAction(_ac_Help);
  ActionMainMenuBar1->addAction(MenuBarEntry(_ac_Exit, "&Exit"));

  ActionToolBar1 = new QToolBar(this);
  ActionToolBar1->setObjectName("ActionToolBar1");
  ActionToolBar1->setIconSize(QSize(16, 16));
  ActionToolBar1->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  ActionToolBar1->setMovable(false);
  ActionToolBar1->addAction(_ac_ServerStart);
  ActionToolBar1->addSeparator();
  ActionToolBar1->addAction(_ac_Settings);
  ActionToolBar1->addSeparator();
  ActionToolBar1->addAction(_ac_Help);
  ActionToolBar1->addAction(_ac_About);
  ActionToolBar1->addSeparator();
  ActionToolBar1->addAction(_ac_Exit);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(ActionMainMenuBar1);
  layout->addWidget(ActionToolBar1);
}

QAction* TActionsForm::MakeAction(const char* name, const QString& caption, int image) {
  auto* a = new QAction(caption, this);
  a->setObjectName(name);
  // A negative image leaves the action with no icon and no imageIndex property, and MenuBarEntry
  // then copies an empty property.
  if (image >= 0) {
    a->setIcon(FGlyphs.Icon(image));
    a->setProperty("imageIndex", image);
  }
  // The hint drops the mnemonic marker, so "&Settings" becomes "Settings" in the tool tip and the
  // status tip.
  const QString hint = QString(caption).remove('&');
  a->setToolTip(hint);
  a->setStatusTip(hint);
  return a;
}

QAction* TActionsForm::MenuBarEntry(QAction* action, const QString& caption) {
  // A menu bar draws a picture instead of the caption: its entry is a caption
  // of its own that runs the command and follows its enabled state.
  auto* entry = new QAction(caption, this);
  entry->setObjectName(action->objectName() + "_menu");
  entry->setProperty("boundAction", QVariant::fromValue<QObject*>(action));
  entry->setProperty("imageIndex", action->property("imageIndex"));
  // Copies the current enabled state once, because the changed connection below only reacts to
  // later changes.
  entry->setEnabled(action->isEnabled());
  entry->setStatusTip(action->statusTip());
  connect(entry, &QAction::triggered, action, &QAction::trigger);
  connect(action, &QAction::changed, entry,
          [entry, action] { entry->setEnabled(action->isEnabled()); });
  return entry;
}
