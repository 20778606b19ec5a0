#pragma once
#include <QString>

// A message database that opens but is not this program's: built like a new
// one, with its compatibility marker (role 1) set to 2.
void MakeIncompatibleDatabase(const QString& Path);
