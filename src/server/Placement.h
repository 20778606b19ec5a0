#pragma once
#include "server/MainView.h"
#include "settings/record/ConfigData.h"

// Puts the window where the stored placement says: -1 in X or Y centres it on
// the screen, -1 in Width or Height takes the window's minimum size; a
// maximised placement keeps the current size and maximises.
void RestorePlacement(const TFormParameters& p, IMainView& view);
// The placement to store: all -1 while maximised, else the current geometry.
TFormParameters SavedPlacement(const IMainView& view);
