/*
 * Turns option values from a command line into numbers, word positions or a yes/no flag, and
 * reports bad ones on the command connection. Both integer checks go through parseValue, which
 * gathers sign, digits and size suffix, and then apply the caller's range to the signed, scaled
 * value. The word checks ignore case. Integer and yes/no results are stored only on success, while
 * the word choice stores -1 on failure.
 */
#include "cfgmgr/cmdconn/CmdValidate.h"

#include <strings.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/cmdconn/CmdLineErr.h"
#include "cfgmgr/cmdconn/CmdPrint.h"
#include "classes/basic/Catalog.h"
#include "logger/ErrorLog.h"

namespace {

constexpr int MaxChoiceWords = 10;

// The digits of an integer value with its sign and size suffix, checked
// against limit (the largest magnitude allowed before the multiplier).
struct ParsedValue {
  bool negative = false;
  uint64_t magnitude = 0;
  uint64_t multiplier = 1;
};

uint64_t suffixMultiplier(char ch) {
  switch (ch) {
    case 'K':
    case 'k':
      return 1024;
    case 'M':
    case 'm':
      return 1048576;
    case 'G':
    case 'g':
      return 1073741824;
    default:
      return 1;
  }
}

// 0, 22 (not a number) or 34 (the digits pass limit; 22 without range
// checking).
Errno parseValue(const char* value, bool suffixes, bool rangeCheck, uint64_t limit,
                 ParsedValue* out) {
  const char* p = value;
  if (*p == '-') {
    out->negative = true;
    p++;
  } else if (*p == '+') {
    p++;
  }
  size_t n = strlen(p);
  // The suffix is cut off before the rest is tested as digits, so K alone leaves no digits and
  // gives 22.
  if (suffixes && n > 0) {
    out->multiplier = suffixMultiplier(p[n - 1]);
    if (out->multiplier != 1) n--;
  }
  if (n == 0) return E_INVAL;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return E_INVAL;
    const uint64_t digit = static_cast<uint64_t>(p[i] - '0');
    // Tested before multiplying, so magnitude cannot pass limit or wrap. With limit 2147483647 and
    // magnitude 214748364, the digit 7 gives (limit - 7) / 10 = 214748364 and passes, while 8
    // gives 214748363 and fails.
    if (out->magnitude > (limit - digit) / 10) return rangeCheck ? E_RANGE : E_INVAL;
    out->magnitude = out->magnitude * 10 + digit;
  }
  // A minus sign before zero is refused: -0 gives 22, while 0 and +0 pass.
  if (out->negative && out->magnitude == 0) return E_INVAL;
  // Dividing limit keeps the product that signedValue forms later from overflowing. With limit
  // 2147483647 and suffix M the bound is 2047, so 2047M passes and 2048M fails.
  if (out->magnitude > limit / out->multiplier) return rangeCheck ? E_RANGE : E_INVAL;
  return E_OK;
}

int64_t signedValue(const ParsedValue& v) {
  const int64_t m = static_cast<int64_t>(v.magnitude * v.multiplier);
  return v.negative ? -m : m;
}

}  // namespace

Errno validate_and_cvt_int(int fd, const char* option, const char* value, int* result,
                           unsigned suffixes, unsigned rangeCheck, int min, int max,
                           unsigned printErrors) {
  ParsedValue v;
  Errno rc = parseValue(value, suffixes != 0, rangeCheck != 0, INT32_MAX, &v);
  // min and max apply after scaling: 4k is compared as 4096.
  if (rc == E_OK && rangeCheck && (signedValue(v) < min || signedValue(v) > max)) rc = E_RANGE;
  if (rc == E_OK) *result = static_cast<int>(signedValue(v));
  if (printErrors && rc == E_INVAL) printCLEM(fd, CLEM_BAD_VALUE, value, option);
  if (printErrors && rc == E_RANGE) printCLEM(fd, CLEM_VALUE_RANGE, value, option, min, max);
  return rc;
}

Errno validate_and_cvt_int64(int fd, const char* option, const char* value, long long* result,
                             unsigned suffixes, unsigned rangeCheck, long long min,
                             long long max, unsigned printErrors) {
  ParsedValue v;
  Errno rc = parseValue(value, suffixes != 0, rangeCheck != 0, INT64_MAX, &v);
  if (rc == E_OK && rangeCheck && (signedValue(v) < min || signedValue(v) > max)) rc = E_RANGE;
  if (rc == E_OK) *result = signedValue(v);
  if (printErrors && rc == E_INVAL) printCLEM(fd, CLEM_BAD_VALUE, value, option);
  if (printErrors && rc == E_RANGE) printCLEM(fd, CLEM_VALUE_RANGE64, value, option, min, max);
  return rc;
}

Errno validate_and_cvt_str_choice(int fd, const char* option, const char* value, int* index,
                                  const char* word, ...) {
  va_list ap;
  va_start(ap, word);
  const char* cP = word;
  int found = -1;
  int i = 0;
  for (; cP != nullptr && i < MaxChoiceWords; i++) {
    if (found < 0 && strcasecmp(cP, value) == 0) found = i;
    cP = va_arg(ap, const char*);
  }
  va_end(ap);
  // After a tenth word the loop still fetches the ending null; an eleventh word would leave cP set
  // here.
  LOGASSERT(cP == NULL);
  *index = found;
  if (found >= 0) return E_OK;
  // The search has used up ap, so the list is started again for the message.
  va_start(ap, word);
  if (option != nullptr)
    va_printCLEM(fd, CLEM_OPT_CHOICE_ERR, option, word, ap);
  else
    va_printCLEM(fd, CLEM_KWD_CHOICE_ERR, value, word, ap);
  va_end(ap);
  return E_INVAL;
}

Errno validate_and_cvt_no_yes(int fd, const char* option, const char* value, int* result) {
  char* no = nullptr;
  char* yes = nullptr;
  Errno rc = get_std_nls_str(fd, ULMO_NOSTR, &no);
  if (rc == E_OK) rc = get_std_nls_str(fd, ULMO_YESSTR, &yes);
  if (rc == E_OK) {
    // The locale's words first, then the English ones.
    const char* words[] = {no, yes, "no", "yes"};
    rc = E_INVAL;
    // Even positions mean no and odd ones yes, hence i % 2 as the result.
    for (int i = 0; i < 4 && rc != E_OK; i++) {
      if (strcasecmp(value, words[i]) != 0) continue;
      *result = i % 2;
      rc = E_OK;
    }
  }
  if (rc == E_INVAL && no != nullptr && yes != nullptr)
    eprintf(fd, 1, 32, "Value for option '%s' is incorrect.  Valid values are %s, %s.\n", option,
            no, yes);
  free(no);
  free(yes);
  return rc;
}

Errno dup_opt_chk(int fd, unsigned* seen, const char* option, void (*usage)(int fd, char* arg),
                  char* usageArg, int argsLeft) {
  Errno rc = E_OK;
  if (*seen) {
    printCLEM(fd, CLEM_DUP_OPT, option);
    rc = E_INVAL;
  } else {
    *seen = 1;
    // -1 stands for an option that takes no value. Otherwise argsLeft counts the option itself, so
    // 1 means that nothing follows it.
    if (argsLeft != -1 && argsLeft <= 1) {
      printCLEM(fd, CLEM_VALUE_MISSING, option);
      rc = E_INVAL;
    }
  }
  if (rc != E_OK && usage != nullptr) usage(fd, usageArg);
  return rc;
}
