/*
 * Hands out the process's single sync record, built on first use.
 */
#include "services/DataFileSyncState.h"

DataFileSyncState& DataFileSyncState::shared() {
  static DataFileSyncState state;
  return state;
}
