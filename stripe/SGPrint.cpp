/*
 * Sends messages through one replaceable printer pointer that starts at the console printer, so
 * printing works before another is installed.
 */
#include "stripe/SGPrint.h"

#include <cstdio>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"

namespace {

Errno consolePrinter(int target, int set, int number, const char* format, va_list ap) {
  if (target != 1 && target != 2) return E_OK;
  char text[1024];
  vsnprintf(text, sizeof text, CatGets(set, number, format), ap);
  // The text is already formatted; passing it through "%s" keeps a percent sign in it from being
  // read as a conversion.
  consprintf(target == 1 ? stdout : stderr, "%s", text);
  return E_OK;
}

SGMsgPrinter printerP = consolePrinter;

}  // namespace

void setSGMsgPrinter(SGMsgPrinter printer) {
  printerP = printer != nullptr ? printer : consolePrinter;
}

Errno sgEprintf(int target, int set, int number, const char* defaultText, ...) {
  if (target == -1) return E_OK;
  va_list ap;
  va_start(ap, defaultText);
  Errno rc = printerP(target, set, number, defaultText, ap);
  va_end(ap);
  return rc;
}
