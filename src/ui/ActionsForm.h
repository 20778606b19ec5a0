#pragma once
#include <QAction>
#include <QMenuBar>
#include <QToolBar>
#include <QWidget>

#include "ui/ImageList.h"

// The commands of the server window with the menu bar and the tool bar that
// show them; a borderless strip docked at the top of the main window.
class TActionsForm : public QWidget {
public:
  TActionsForm(QWidget* parent, const TImageList& glyphs);

  QAction* _ac_ServerStart;
  QAction* _ac_Settings;
  QAction* _ac_Exit;
  QAction* _ac_Help;
  QAction* _ac_About;
  QAction* _ac_Restore;

  QMenuBar* ActionMainMenuBar1;
  QToolBar* ActionToolBar1;
  QMenu* mnServer;
  QMenu* mnHelp;

  const TImageList& Glyphs() const { return FGlyphs; }

private:
  QAction* MakeAction(const char* name, const QString& caption, int image);
  QAction* MenuBarEntry(QAction* action, const QString& caption);
  const TImageList& FGlyphs;
};
