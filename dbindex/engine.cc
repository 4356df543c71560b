#include "dbindex/engine.h"

#include <cstdlib>

#include "dbflow/areas.h"
#include "dbflow/close.h"
#include "dbflow/memo_fields.h"
#include "dbindex/filter.h"
#include "dbindex/index_manager.h"
#include "support/errors.h"
#include "support/platform.h"
#include "support/settings.h"

namespace zorva {

namespace {
bool engine_started = false;
}  // namespace

void ShutdownEngine() {
  ShutdownRunning = true;
  ShutdownAreas();
  ShutdownSupportLayer();
  if (DeferredHaltCode != 0) EndProcess(DeferredHaltCode);
}

void StartEngine() {
  if (engine_started) return;
  engine_started = true;
  IgnoreFileSizeSignalIfDefault();
  StartSupportLayer();
  StartCommandLayer();
  StartFilterHooks();  // the index layer: the expression evaluator's slots first
  InstallMemoHooks();  // each table's memo file opens and closes with it
  StartIndexLayer();   // then the index manager's slots and the open hook of Use
  std::atexit(ShutdownEngine);
}

}  // namespace zorva
