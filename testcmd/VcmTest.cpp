/*
 * Takes a "vcm" command line apart and prints a result line for its form, with the constant 0 as
 * rc. runVcmTest splits the line into words and chooses the form by the first; for forms with
 * options, parse collects flags, rights and the file name into a Parsed that the output is made
 * from.
 */
#include "testcmd/VcmTest.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classes/basic/DumpOutput.h"
#include "classes/basic/StrParse.h"

namespace {

// The union of the rights bits that parse can set: 0x33 from -s and 0x300 from -d.
constexpr unsigned RevokeRights = 0x333;

const char* const Usage[] = {
    "  Usage: vcm register\n",
    "         vcm unregister\n",
    "         vcm hold <filename>\n",
    "         vcm rele [-a] <filename>\n",
    "         vcm obtain -n [-d {r|w}] [-s {r|w|dr|dw}] <filename>\n",
    "         vcm return -r [-d {r|w}] [-s {r|w|dr|dw}] <filename>\n",
    "         vcm revoke [-f] [-n] filename\n",
    "         vcm create -s {r|w|dr|dw..} <filename>\n",
    "         vcm open <filename>\n",
    "         vcm trace [-a] <filename>\n",
    "         vcm test <number> <filename>\n",
};

// Adds the bits of a share spec to rights; false for a letter it does not know.
bool addSpec(const std::string& spec, unsigned* rights) {
  // Applies to the next r or w only, moving its bit up by four: "rdw" gives 0x1 | 0x20 = 0x21.
  bool deny = false;
  for (char c : spec) {
    if (c == 'd') {
      deny = true;
    } else if (c == 'r' || c == 'w') {
      *rights |= (c == 'r' ? 0x1u : 0x2u) << (deny ? 4 : 0);
      deny = false;
    } else {
      return false;
    }
  }
  return true;
}

// The options of a form, then its file: the first word that is no option.
struct Parsed {
  unsigned flags = 0;
  unsigned rights = 0;
  bool all = false;
  // Points into the word list given to parse, so that list must outlive this struct.
  const char* file = nullptr;
};

// opts: the option letters the form takes; d and s take a value.
bool parse(const std::vector<std::string>& w, const char* opts, Parsed* out) {
  // Word 0 is the form itself.
  size_t i = 1;
  // Only words of exactly two characters count as options; "-ab" or a lone "-" is taken as the
  // file, and words after the file are ignored.
  for (; i < w.size() && w[i].size() == 2 && w[i][0] == '-'; i++) {
    const char o = w[i][1];
    if (strchr(opts, o) == nullptr) return false;
    if (o == 'd' || o == 's') {
      if (++i >= w.size()) return false;
      if (o == 'd') {
        if (w[i] != "r" && w[i] != "w") return false;
        out->rights = w[i] == "r" ? 0x100u : 0x200u;
      } else if (!addSpec(w[i], &out->rights)) {
        return false;
      }
    } else if (o == 'a') {
      out->all = true;
    } else {
      out->flags |= o == 'f' ? 2u : 1u;  // -n and -r: 1, -f: 2
    }
  }
  if (i >= w.size()) return false;
  out->file = w[i].c_str();
  return true;
}

}  // namespace

// A form with bad options or no file returns false with nothing printed. An empty line or unknown
// form prints the usage and returns true.
bool runVcmTest(const char* rest) {
  const std::vector<std::string> w = splitWords(rest);
  const std::string form = w.empty() ? "" : w[0];
  Parsed p;
  if (form == "revoke") {
    if (!parse(w, "fn", &p)) return false;
    dprintf("vcm_peerRevoke: rc %d file %s rights 0x%x flags 0x%x rele %d.\n", 0, p.file,
            RevokeRights, p.flags, 0);
  } else if (form == "register") {
    dprintf("vcm_peerRegister: rc %d.\n", 0);
  } else if (form == "unregister") {
    dprintf("vcm_peerUnregister: rc %d.\n", 0);
  } else if (form == "hold") {
    if (!parse(w, "", &p)) return false;
    dprintf("fidToObjHandle: rc %d.\n", 0);
  } else if (form == "rele") {
    if (!parse(w, "a", &p)) return false;
    dprintf("%s: rc %d.\n", p.all ? "rele" : "returnObjHandle", 0);
  } else if (form == "obtain" || form == "return") {
    if (!parse(w, form == "obtain" ? "nds" : "rds", &p)) return false;
    dprintf("%s rights completed: rc %d file %s rights 0x%x flags 0x%x rele %d.\n",
            form == "obtain" ? "getOpRights" : "returnOpRights", 0, p.file, p.rights, p.flags, 0);
  } else if (form == "create") {
    // The -s has to come first here, while other forms take their options in any order; "create -s
    // rw d1" prints rights 0x3.
    if (w.size() < 2 || w[1] != "-s" || !parse(w, "s", &p)) return false;
    dprintf("%s rights completed: rc %d directory %s rights 0x%x.\n", "createObject", 0, p.file,
            p.rights);
  } else if (form == "open") {
    dprintf("openObject: rc %d.\n", 0);
  } else if (form == "test") {
    char* end = nullptr;
    const long n = w.size() >= 3 ? strtol(w[1].c_str(), &end, 10) : 0;
    // The word count is tested first because end is still null when there are too few words. The
    // number must fill its word: "12x" stops at the x and is refused.
    if (w.size() < 3 || end == w[1].c_str() || *end != '\0') return false;
    dprintf("Test %d: rc %d file %s\n", static_cast<int>(n), 0, w[2].c_str());
  } else if (form == "trace") {
    if (!parse(w, "a", &p)) return false;
    dprintf("trace: rc %d.\n", 0);
  } else {
    for (const char* line : Usage) dprintf("%s", line);
  }
  return true;
}
