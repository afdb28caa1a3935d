#include "classes/basic/Trace.h"

namespace {
unsigned char privateTraceFlags[TRC_NCLASSES];
}

unsigned char* TraceFlagsP = privateTraceFlags;

void _STrace(uint32_t, int, uint32_t, ...) {}
void _XTrace(uint32_t, const char*, ...) {}
void _STraceWords(uint32_t, const uint32_t*, int) {}
