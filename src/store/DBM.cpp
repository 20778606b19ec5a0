#include "store/DBM.h"

#include <stdexcept>

#include "store/DBMFB.h"

namespace {
TDBM* gDBM = nullptr;
}

TDBM* DBM() { return gDBM; }

TDBM::TDBM(const QString& ABaseDir) : FModule(std::make_unique<TDBMFB>(ABaseDir)) { Init(); }

TDBM::TDBM(std::unique_ptr<ICustomDataBaseModule> AModule) : FModule(std::move(AModule)) {
  if (!FModule) throw std::invalid_argument("TDBM needs a store");
  Init();
}

void TDBM::Init() {
  if (gDBM) throw std::logic_error("Only one data module may exist");
  gDBM = this;
  // A failed open does not stop the creation: the store stays unusable and
  // the owner reports the engine's message.
  try {
    FModule->OpenDB();
  } catch (const std::exception& e) {
    FOpenError = QString::fromLocal8Bit(e.what());
  }
}

TDBM::~TDBM() {
  try {
    FModule->CloseDB();
  } catch (const std::exception&) {
    // Closing never stops the shutdown.
  }
  if (gDBM == this) gDBM = nullptr;
}
