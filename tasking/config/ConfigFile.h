#pragma once
// Reader of the configuration file "vlex.cfg": lines of a key and a value,
// "#" comments, bracketed sections that apply to listed nodes only, numeric
// values with "k" and "m" suffixes. Read in two passes at start-up; the keys
// are the table of ConfigKeys.h.

#include <cstdint>

#include "classes/basic/Errno.h"
#include "classes/basic/IpAddr.h"

// Full path of the file being read, null until built (and after a failure).
extern char* configFileNameP;

// Configuration directory; the start-up's "-d" replaces it. Null restores the
// system's default.
void setConfigDir(const char* dir);
const char* configDir();

// The value of a numeric key. -1 (all bits set) means no valid value.
class ConfigExpr {
 public:
  // Decimal digits, an optional "-", an optional "k" or "m" suffix, then the
  // end or a "#" comment. A bad text prints the bad-entry message and gives -1.
  void parse(const char* text);

  int64_t value = -1;
  // A positive value at or above 2^63, held in value's bits: only an
  // unsigned key can take it.
  bool beyondInt64 = false;
};

// Parse and clamp to [min, max] with the out-of-range message; a text
// without a valid value leaves the target alone. Bounds are compared at the
// value's full width.
void getValue(int32_t* target, const char* text, const char* name, int64_t min, int64_t max);
void getValue64(int64_t* target, const char* text, const char* name, int64_t min, int64_t max);
void getValueU64(uint64_t* target, const char* text, const char* name, uint64_t min,
                 uint64_t max);

// 0 or 1 from "yes", "true", "1", "no", "false", "0"; an empty text gives 1
// when emptyIsTrue; anything else prints the bad-entry message and gives 0.
int getBooleanValue(const char* text, int emptyIsTrue);

// 1 and the flag set when text is a boolean word, else 0 and the flag alone.
int isBooleanOrString(const char* text, int32_t* flag);

// At most 128 non-blank characters, resolved as an address or a host name;
// the invalid address after the bad-entry message.
IpAddr parseIpAddr(const char* text);

char* strToLower(char* text);

// A "[...]" line: sets *appliesHere for the keys that follow.
void handleMultiNodeOverrideLine(const char* text, int* appliesHere);

// This host's interface addresses, which the node sections are matched
// against: the transport's list, set by the daemon at start-up. Unset, the
// addresses are unknown and no node section applies.
struct CfgLocalInterfaces {
  Errno (*read)();             // reads them once; 0 when they are known
  bool (*holds)(IpAddr addr);  // addr is one of them
};
extern CfgLocalInterfaces cfgLocalInterfaces;

// Name-value pairs into the environment (key "envVar").
void setEnvvars(const char* text);

// The "trigger" key: prints its pairs and ignores them.
void triggerCommand(const char* text);

// Reads the whole file and applies the keys of pass 1 or 2. 0, or -1 when
// the file cannot be read. A null name (no configuration file) gives 0.
int parse_cfg(const char* fileName, int pass);

// Dependent values adjusted after pass 2; cannot fail.
void check_cfg();

// For users of a configured value that find it unusable: names the key and
// value when a name is given.
void cfg_error(const char* name, int value);

// The "Bad config file entry" message for the current file and line.
void cfgBadEntry();

// Forgets the file name and line (configReset calls it).
void configParserReset();
