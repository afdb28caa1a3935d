#pragma once
// The error-log entry: what every error-log call builds on its own stack and
// hands to the platform writer. Lives only for the duration of one call in
// one process, so it has no fixed layout.

#include <cstdarg>
#include <cstdint>

enum ErrorLogKind : uint16_t {
  ELOG_SPECIFIC = 1,
  ELOG_GENERIC = 2,
  ELOG_MOREINFO = 3,
  ELOG_SHUTDOWN = 4,
  ELOG_TRACEBACK = 5,
  ELOG_KERNEL = 6,  // a specific entry whose arguments the kernel packed
};

struct cxiErrorLogEntry_t {
  uint16_t kind;
  uint32_t tag;                // 24 bits; ties the lines of one event together
  const char* componentName;   // "vlex", also the syslog identifier
  const char* componentId;
  const char* buildLevel;
  const char* fileName;
  uint32_t lineNumber;
  int32_t returnCode;
  int32_t reasonCode;
  const char* dataText;
  const char* exprText;
  uint32_t errorId;            // specific entries
  const char* format;          // the caller's format of a specific entry
  va_list* args;               // the caller's arguments of a specific entry
  const unsigned char* kernelData;
  uint32_t kernelDataLength;
};

// Constants of the build that every entry carries.
extern const char* const ELogComponentName;  // "vlex"
extern const char* const ELogComponentId;
extern const char* const ELogBuildLevel;

// Error identifiers.
constexpr uint32_t ELOG_ID_GENERIC = 0x30D9195E;
constexpr uint32_t ELOG_ID_ABNORMAL_SHUTDOWN = 0x1FB9260D;
constexpr uint32_t ELOG_ID_TRACEBACK = 0x144C1DCE;
constexpr uint32_t ELOG_ID_FSSTRUCT = 0x94B1F045;
constexpr uint32_t ELOG_ID_LONGDISKIO = 0x1AE6D59C;
constexpr uint32_t ELOG_ID_SYSTEM_UNMOUNT = 0xC954F85D;
constexpr uint32_t ELOG_ID_DISKFAIL = 0x9C6C05FA;
constexpr uint32_t ELOG_ID_TORVEN = 0xAB429E38;
constexpr uint32_t ELOG_ID_QUOTA = 0xB628743B;
constexpr uint32_t ELOG_ID_ENVIRON = 0xE699CB8A;
constexpr uint32_t ELOG_ID_SYSTEM_WARNING = 0x4DC797C6;
constexpr uint32_t ELOG_ID_RECOVERY = 0x9206143D;

// The platform writer: 0 when the entry was written, -1 for a kind outside 1 to 6.
int32_t LogError(uint32_t flags, cxiErrorLogEntry_t* entry);
