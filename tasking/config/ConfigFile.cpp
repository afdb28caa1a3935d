/*
 * Reads the configuration file line by line into the shared settings. parse_cfg loads the whole
 * file and hands each line to parseLine, which follows the override headers to know whether lines
 * apply to this node, looks up the key and passes the value to applyConfigKey. The getValue
 * functions build on ConfigExpr to turn text into a range-checked number, and bad entries are
 * reported with the file name and line kept in configFileNameP and currentLine. Limits that span
 * several keys are settled afterwards, by endOfPass1 after pass 1 and by check_cfg.
 */
#include "tasking/config/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "classes/basic/Catalog.h"
#include "classes/basic/Console.h"
#include "classes/basic/Environment.h"
#include "classes/basic/SysPaths.h"
#include "tasking/config/ConfigKeys.h"

// Allocated by the first parse_cfg and then kept, so later passes read the same file whatever name
// they are given; a failed read or configParserReset frees it.
char* configFileNameP = nullptr;

namespace {

// The line being parsed, from 1; the parser's messages name it.
int currentLine = 0;

constexpr int kMaxKeyLen = 255;
constexpr int kMaxAddrText = 128;
constexpr int kMaxEnvWord = 255;
constexpr int kMaxTriggerName = 255;
constexpr int kMaxTriggerCount = 31;
constexpr int kMaxThreadSum = 164;
constexpr int64_t kMinPagePool = 4194304;

// Empty means that no directory was set, and configDir then falls back to the system's.
std::string configDirText;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// The cast matters: isspace is undefined for a negative char, which a byte above 127 can be.
bool isSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
bool isKeyChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

const char* fileName() { return configFileNameP ? configFileNameP : ""; }

// Stores min or max in place of an out-of-range value, with the message.
template <typename T>
T clampReported(T v, const char* name, T min, T max, bool isUnsigned) {
  if (v >= min && v <= max) return v;
  T used = v < min ? min : max;
  // Every number is printed through a 64-bit conversion, so T has to be a long long type.
  std::string fmt = CatGets(18, 17,
                            "Value '%lld' for '%s' is out of range in %s.\n"
                            "  Valid values are %lld through %lld. %lld used.\n");
  // The catalogue text is written for signed numbers. Each pass of the loop removes one match, so
  // it ends; without it an unsigned value of 2^63 or more would print as negative.
  if (isUnsigned)
    for (size_t at; (at = fmt.find("%lld")) != std::string::npos;) fmt.replace(at, 4, "%llu");
  consprintf(stderr, fmt.c_str(), v, name, fileName(), min, max, used);
  return used;
}

// Copies one word of the envVar list, quotes removed; returns the text after it.
const char* envWord(const char* p, std::string* out) {
  out->clear();
  // A quote counts only as the first character of a word; inside, blanks are kept. Characters
  // beyond the length limit are dropped but still skipped over, so the next word starts in the
  // right place.
  if (*p == '\'' || *p == '"') {
    char quote = *p++;
    while (*p != '\0' && *p != quote) {
      if (out->size() < kMaxEnvWord) out->push_back(*p);
      p++;
    }
    if (*p == quote) p++;
  } else {
    while (*p != '\0' && !isBlank(*p)) {
      if (out->size() < kMaxEnvWord) out->push_back(*p);
      p++;
    }
  }
  return p;
}

bool isBooleanWord(const char* text, int* value) {
  if (strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0 || strcmp(text, "1") == 0) {
    *value = 1;
    return true;
  }
  if (strcasecmp(text, "no") == 0 || strcasecmp(text, "false") == 0 || strcmp(text, "0") == 0) {
    *value = 0;
    return true;
  }
  return false;
}

void parseLine(char* text, int pass, int* appliesHere) {
  char* p = text;
  while (isSpace(*p)) p++;
  if (*p == '\0' || *p == '#') return;
  // A header changes appliesHere for all lines up to the next header.
  if (*p == '[') {
    handleMultiNodeOverrideLine(p, appliesHere);
    return;
  }

  char* keyStart = p;
  while (isKeyChar(*p)) p++;
  size_t keyLen = static_cast<size_t>(p - keyStart);
  if (*p != '\0') p++;  // the separator, whatever it is

  while (isSpace(*p)) p++;
  char* value = p;
  // Only a # at the very start empties the value; a later one stays in the text, and
  // ConfigExpr::parse accepts it after a number.
  if (*value == '#') *value = '\0';
  char* end = value + strlen(value);
  while (end > value && isSpace(end[-1])) *--end = '\0';

  // The spelling from the file is kept for the message, while the lookup uses the lower-case copy.
  char asWritten[kMaxKeyLen + 1];
  size_t n = keyLen < kMaxKeyLen ? keyLen : kMaxKeyLen;
  memcpy(asWritten, keyStart, n);
  asWritten[n] = '\0';
  char key[kMaxKeyLen + 1];
  memcpy(key, asWritten, n + 1);
  strToLower(key);

  const ConfigKey* k = findConfigKey(key);
  if (k == nullptr) {
    // Reported in pass 1 only, so that further passes do not repeat it, and also for lines that do
    // not apply to this node.
    if (pass == 1)
      consprintf(stderr, CatGets(18, 8, "Unknown config parameter \"%s\" in %s, line %d.\n"),
                 asWritten, fileName(), currentLine);
    return;
  }
  // A key whose pass is 0 is applied in every pass, so applying it twice must be harmless.
  if ((k->pass == pass || k->pass == 0) && *appliesHere) applyConfigKey(*k, value);
}

// Thread counts that the start-up cannot honour together.
void endOfPass1() {
  ConfigValues& v = cfgValues;
  int sum = v.prefetchThreads + v.worker1Threads;
  if (sum > kMaxThreadSum) {
    // Both counts shrink in proportion: 100 and 200 make 300, so prefetch becomes 100 * 164 / 300
    // = 54 and worker1 gets the remaining 110. The floor of 2 keeps a small prefetch share from
    // being rounded down to nothing.
    int newPrefetch = static_cast<int>(v.prefetchThreads * static_cast<double>(kMaxThreadSum) / sum);
    if (newPrefetch < 2) newPrefetch = 2;
    int newWorker1 = kMaxThreadSum - newPrefetch;
    consprintf(stderr,
               CatGets(18, 39,
                       "Sum of prefetchthreads(%d) and worker1threads(%d) exceeds %d. Reducing "
                       "them to %d and %d\n"),
               v.prefetchThreads.load(), v.worker1Threads.load(), kMaxThreadSum, newPrefetch,
               newWorker1);
    v.prefetchThreads = newPrefetch;
    v.worker1Threads = newWorker1;
  }
  // The minimum wins over a smaller maximum, without a message.
  if (v.nsdMinWorkerThreads > v.nsdMaxWorkerThreads) v.nsdMaxWorkerThreads = v.nsdMinWorkerThreads;
}

}  // namespace

// Has no effect on a file name already built by parse_cfg; call it before the first pass or after
// configParserReset.
void setConfigDir(const char* dir) {
  configDirText = dir ? dir : "";
}

const char* configDir() {
  return configDirText.empty() ? sysPaths().etcDir.c_str() : configDirText.c_str();
}

void cfgBadEntry() {
  consprintf(stderr, CatGets(18, 7, "Bad config file entry in %s, line %d.\n"), fileName(),
             currentLine);
}

void ConfigExpr::parse(const char* text) {
  // -1 stands for "no value", so a text of -1 is itself refused as a bad entry.
  value = -1;
  beyondInt64 = false;
  const char* p = text;
  while (isSpace(*p)) p++;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p++;
  }
  // Magnitudes are built in 64 unsigned bits; anything wider is no value.
  uint64_t mag = 0;
  bool digits = false, overflow = false;
  while (isdigit(static_cast<unsigned char>(*p))) {
    unsigned d = static_cast<unsigned>(*p - '0');
    // Tests before multiplying that mag * 10 + d still fits in 64 bits; the remaining digits are
    // consumed even after an overflow.
    if (mag > (UINT64_MAX - d) / 10) overflow = true;
    else mag = mag * 10 + d;
    digits = true;
    p++;
  }
  while (isSpace(*p)) p++;
  uint64_t mult = 1;
  // The suffix is a binary multiple: 4k gives 4096 and 2M gives 2097152.
  if (*p == 'k' || *p == 'K') mult = 1024;
  else if (*p == 'm' || *p == 'M') mult = 1048576;
  if (mult != 1) {
    p++;
    if (mag > UINT64_MAX / mult) overflow = true;
    else mag *= mult;
  }
  while (isSpace(*p)) p++;
  bool ok = digits && !overflow && (*p == '\0' || *p == '#');
  // A negative number may reach 2^63 in magnitude, one more than a positive one, which is exactly
  // INT64_MIN.
  if (ok && negative && mag > static_cast<uint64_t>(INT64_MAX) + 1) ok = false;
  if (ok) {
    value = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    // Magnitudes from 2^63 up are kept as the same 64 bits in the signed field; this flag tells
    // them from real negatives.
    beyondInt64 = !negative && mag > static_cast<uint64_t>(INT64_MAX);
  }
  // The largest unsigned value, 2^64 - 1, has the bits of -1 and is refused here too.
  if (!ok || value == -1) {
    value = -1;
    beyondInt64 = false;
    cfgBadEntry();
  }
}

void getValue(int32_t* target, const char* text, const char* name, int64_t min, int64_t max) {
  // Starts from the current value, so a bad entry stores back what was there. The bounds must fit
  // in 32 bits, since the clamped result is narrowed without another check.
  int64_t v = liveLoad(target);
  getValue64(&v, text, name, min, max);
  liveStore(target, static_cast<int32_t>(v));
}

void getValue64(int64_t* target, const char* text, const char* name, int64_t min, int64_t max) {
  ConfigExpr e;
  e.parse(text);
  if (e.value == -1) return;
  if (e.beyondInt64) {
    cfgBadEntry();
    return;
  }
  liveStore(target, int64_t(clampReported<long long>(e.value, name, min, max, false)));
}

void getValueU64(uint64_t* target, const char* text, const char* name, uint64_t min,
                 uint64_t max) {
  ConfigExpr e;
  e.parse(text);
  if (e.value == -1) return;
  // An unsigned key takes no sign: a negative text is not taken modulo 2^64.
  if (e.value < 0 && !e.beyondInt64) {
    cfgBadEntry();
    return;
  }
  // The cast back to unsigned restores magnitudes of 2^63 and more before the range is checked.
  liveStore(target, uint64_t(clampReported<unsigned long long>(static_cast<uint64_t>(e.value), name,
                                                               min, max, true)));
}

int getBooleanValue(const char* text, int emptyIsTrue) {
  int v;
  if (isBooleanWord(text, &v)) return v;
  if (*text == '\0' && emptyIsTrue) return 1;
  cfgBadEntry();
  return 0;
}

// Returns 0 with the flag untouched and no message when the text is no boolean word, leaving the
// caller to treat it as a string.
int isBooleanOrString(const char* text, int32_t* flag) {
  int v;
  if (!isBooleanWord(text, &v)) return 0;
  liveStore(flag, int32_t(v));
  return 1;
}

// Takes the first word only and ignores what follows; INADDR_NONE signals failure, already
// reported.
IpAddr parseIpAddr(const char* text) {
  const char* p = text;
  while (isSpace(*p)) p++;
  size_t n = 0;
  while (p[n] != '\0' && !isSpace(p[n])) n++;
  IpAddr a;
  // A longer word is refused rather than cut to some other host's name.
  if (n == 0 || n > kMaxAddrText) {
    cfgBadEntry();
    return IpAddr(INADDR_NONE);
  }
  std::string word(p, n);
  if (a.parse(word.c_str()) != 0) {
    cfgBadEntry();
    return IpAddr(INADDR_NONE);
  }
  return a;
}

char* strToLower(char* text) {
  for (char* p = text; *p != '\0'; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

CfgLocalInterfaces cfgLocalInterfaces = {nullptr, nullptr};

void handleMultiNodeOverrideLine(const char* text, int* appliesHere) {
  // When the local interfaces cannot be read, the section is skipped, even one headed common.
  if (cfgLocalInterfaces.read == nullptr || cfgLocalInterfaces.read() != 0) {
    *appliesHere = 0;
    return;
  }
  const char* p = text;
  if (*p == '[') p++;
  bool first = true;
  int applies = 0;
  while (true) {
    while (*p == ',' || isBlank(*p)) p++;
    if (*p == '\0' || *p == ']' || *p == '\n') break;
    const char* start = p;
    while (*p != '\0' && *p != ']' && *p != '\n' && *p != ',' && !isBlank(*p)) p++;
    std::string item(start, static_cast<size_t>(p - start));
    // The word common counts only as the first item; later in the list it is parsed as an address.
    if (first && item == "common") {
      applies = 1;
      break;
    }
    first = false;
    IpAddr a = parseIpAddr(item.c_str());
    // One local address is enough; the remaining items are still parsed, so bad ones among them
    // are reported.
    if (a.addr != INADDR_NONE && cfgLocalInterfaces.holds(a)) applies = 1;
  }
  *appliesHere = applies;
}

void setEnvvars(const char* text) {
  const char* p = text;
  while (true) {
    while (isBlank(*p)) p++;
    if (*p == '\0') return;
    std::string name, value;
    p = envWord(p, &name);
    while (isBlank(*p)) p++;
    // A last name without a value is set to the empty string. For example, A 'x y' B sets A to "x
    // y" and B to "".
    if (*p != '\0') p = envWord(p, &value);
    setEnvironment(name.c_str(), value.c_str());
  }
}

void triggerCommand(const char* text) {
  const char* p = text;
  while (true) {
    while (isBlank(*p)) p++;
    if (*p == '\0') return;
    std::string name, count;
    while (*p != '\0' && !isBlank(*p)) {
      if (name.size() < kMaxTriggerName) name.push_back(*p);
      p++;
    }
    while (isBlank(*p)) p++;
    while (*p != '\0' && !isBlank(*p)) {
      if (count.size() < kMaxTriggerCount) count.push_back(*p);
      p++;
    }
    printf("trigger '%s' count '%s'\n", name.c_str(), count.c_str());
    printf("WARNING: trigger ignored: code not compiled for triggers\n");
  }
}

int parse_cfg(const char* name, int pass) {
  if (name == nullptr) return 0;
  if (configFileNameP == nullptr) {
    std::string path = std::string(configDir()) + "/" + name;
    configFileNameP = strdup(path.c_str());
    if (configFileNameP == nullptr) return -1;
  }

  char* buf = nullptr;
  size_t size = 0;
  int fd = open(configFileNameP, O_RDONLY | O_CLOEXEC);
  struct stat st;
  // A directory reads as empty: only a regular file is a configuration.
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    size = static_cast<size_t>(st.st_size);
    buf = static_cast<char*>(malloc(size + 2));
    // A short read counts as failure, so a partly read file is never parsed.
    ok = buf != nullptr && read(fd, buf, size) == static_cast<ssize_t>(size);
    if (ok) buf[size] = '\0';
  }
  if (fd >= 0) close(fd);
  // The name is dropped as well, so that the next call builds the path afresh from configDir.
  if (!ok) {
    consprintf(stderr, CatGets(18, 5, "Cannot open configuration file %s.\n"), configFileNameP);
    free(buf);
    free(configFileNameP);
    configFileNameP = nullptr;
    return -1;
  }

  // Lines before the first header apply to every node.
  int appliesHere = 1;
  currentLine = 0;
  // Lines are cut by length, so that a stray NUL byte loses the rest of its
  // line only, not the rest of the file.
  for (char* p = buf; p != nullptr;) {
    char* nl = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(buf + size - p)));
    if (nl != nullptr) *nl = '\0';
    currentLine++;
    parseLine(p, pass, &appliesHere);
    p = nl ? nl + 1 : nullptr;
  }
  if (pass == 1) endOfPass1();
  free(buf);
  return 0;
}

void check_cfg() {
  ConfigValues& v = cfgValues;
  if (!v.wait4RQLDGiven && v.clusterType != CLUSTER_KQ) v.wait4RQLD = 0;
  if (v.pagepool < kMinPagePool) {
    consprintf(stderr, CatGets(18, 41, "Attention: %s size of %lld is too small.  New value is %lld.\n"),
               "pagepool", static_cast<long long>(v.pagepool), static_cast<long long>(kMinPagePool));
    v.pagepool = kMinPagePool;
  }
  // The long lease is never shorter than the normal one.
  if (v.PyxolonLeaseLong < v.PyxolonLease) v.PyxolonLeaseLong = v.PyxolonLease;
  if (strcasecmp(v.cipherList.c_str(), "EMPTY") != 0 && !v.allowRemoteConnectionsGiven)
    v.allowRemoteConnections = 1;
}

void cfg_error(const char* name, int value) {
  if (name != nullptr)
    consprintf(stderr,
               CatGets(18, 21, "Value '%d' for configuration parameter '%s' is not valid.\nCheck %s.\n"),
               value, name, fileName());
  else
    consprintf(stderr, CatGets(18, 20, "Configuration error: check %s.\n"), fileName());
}

// After this, messages carry an empty file name until parse_cfg builds a new one.
void configParserReset() {
  free(configFileNameP);
  configFileNameP = nullptr;
  currentLine = 0;
}
