// Moving log replicas off failing disks.

#include "disk/Disk.h"
#include "log/LogFile.h"
#include "stripe/StripeGroup.h"

Errno LogFile::handleIOError(int, Errno error, ErrorDetectedWhere) {
  if (sgP->isPanicked()) return E_PANICKED;
  return error;
}
