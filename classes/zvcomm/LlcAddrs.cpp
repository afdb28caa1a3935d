/*
 * Builds this node's list of preferred IPv4 addresses and picks from it the address pair for
 * reaching another node. The interface table has to be filled first, because llc_set_my_addr
 * matches each "subnets" entry against it and sizes the pattern slots by it. Slot i of the pattern
 * array belongs to entry i of the address list, so the two are rebuilt together.
 * llc_pick_dest_addr then walks that list in order and falls back to the two primary addresses.
 * The lists are globals, and no lock is taken here around their use.
 */
#include "classes/zvcomm/LlcAddrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "classes/basic/Catalog.h"
#include "classes/basic/Trace.h"
#include "logger/ErrorLog.h"
#include "tasking/config/ConfigKeys.h"

IpAddr llc_my_addr(INADDR_NONE);
IpArrayX llc_my_interfaces;
IpArrayX llc_my_addr_list;
LlcClusterPattern* llc_my_clpatterns = nullptr;

namespace {

// Slots allocated in llc_my_clpatterns, whether or not they hold a pattern; this is the bound for
// indexing it.
int clpatternCount = 0;

void freePatterns() {
  for (int i = 0; i < clpatternCount; i++) {
    // Only a slot with text holds a compiled expression; regfree on another slot would read an
    // uninitialised regex_t.
    if (llc_my_clpatterns[i].text != nullptr) {
      free(llc_my_clpatterns[i].text);
      regfree(&llc_my_clpatterns[i].compiled);
    }
  }
  delete[] llc_my_clpatterns;
  llc_my_clpatterns = nullptr;
  clpatternCount = 0;
}

bool isSubnetSep(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool llc_is_private(IpAddr a) {
  const uint32_t h = a.hostOrder();
  return (h & 0xFF000000u) == 0x0A000000u || (h & 0xFFF00000u) == 0xAC100000u ||
         (h & 0xFFFF0000u) == 0xC0A80000u;
}

Errno llc_init_interfaces() {
  ifaddrs* list = nullptr;
  Errno err = 0;
  if (getifaddrs(&list) != 0) {
    err = errno;
  } else {
    for (ifaddrs* ifa = list; ifa != nullptr && err == 0; ifa = ifa->ifa_next) {
      if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
      IpAddr addr = IpAddr(reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
      // An interface without a netmask gets all ones, so its subnet is just its own address.
      IpAddr mask = IpAddr(ifa->ifa_netmask
                                  ? reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr
                                  : 0xFFFFFFFFu);
      err = llc_my_interfaces.addip(addr, mask);
    }
    freeifaddrs(list);
    if (err == 0 && llc_my_interfaces.count == 0) err = E_NETDOWN;
  }
  if (err != 0) {
    errno = err;
    fprintf(stderr, "%s: %s\n",
            CatGets(5, 1, "Could not retrieve the network interface configuration"),
            strerror(err));
  }
  return err;
}

// A list still empty after a failure is tried again at the next call.
Errno llc_known_interfaces() { return llc_my_interfaces.count != 0 ? 0 : llc_init_interfaces(); }

bool llc_is_my_interface(IpAddr a) { return llc_my_interfaces.find(a) >= 0; }

// Turns a wildcard pattern into an anchored regular expression: "db*.x?" becomes "^db.*\.x.$". One
// input character gives at most two output characters, and the anchors and terminator add three,
// which is why twice the length plus 4 is enough.
void pattern2regex(const char* pattern, char* out) {
  char* o = out;
  *o++ = '^';
  const char* p = pattern;
  // After a leading "+" the rest is already a regular expression and is copied unchanged between
  // the anchors: "+n[0-9]+" gives "^n[0-9]+$".
  if (*p == '+') {
    size_t n = strlen(p + 1);
    memcpy(o, p + 1, n);
    o += n;
  } else {
    while (*p != '\0') {
      char c = *p++;
      if (c == '*') {
        *o++ = '.';
        *o++ = '*';
      } else if (c == '?') {
        *o++ = '.';
      } else if (c == ',') {
        *o++ = '|';
      } else if (strchr("$()+.^{|", c) != nullptr) {
        *o++ = '\\';
        *o++ = c;
      } else if (c == '[') {
        *o++ = '[';
        if (*p == '^') *o++ = *p++;
        // A "]" right after the opening belongs to the class.
        if (*p == '\0') break;
        *o++ = *p++;
        while (*p != '\0' && *p != ']') *o++ = *p++;
        // An unclosed class is left open on purpose of the result: "[ab" gives "^[ab$", which
        // regcomp rejects, so addSubnetEntry reports the pattern.
        if (*p == '\0') break;
        *o++ = *p++;
      } else if (c == '\\') {
        // A backslash at the very end is dropped. The test must also come before strchr, which
        // would match the terminating null.
        if (*p == '\0') break;
        if (strchr("^.[$()|*+?{\\", *p) != nullptr) *o++ = '\\';
        *o++ = *p++;
      } else {
        *o++ = c;
      }
    }
  }
  *o++ = '$';
  *o = '\0';
}

namespace {

// The cluster-name pattern of address list entry i.
Errno setClusterPattern(int i, const std::string& pattern, const regex_t& compiled) {
  LOGASSERT(i >= 0);
  LOGASSERT(i < clpatternCount);
  LlcClusterPattern& slot = llc_my_clpatterns[i];
  if (slot.text != nullptr) {
    free(slot.text);
    regfree(&slot.compiled);
  }
  // When two entries lead to one slot, the later pattern replaces the earlier. If strdup fails,
  // the slot's text is null, so freePatterns skips it and the caller still owns the compiled
  // expression.
  slot.text = strdup(pattern.c_str());
  if (slot.text == nullptr) return E_NOMEM;
  slot.compiled = compiled;
  return E_OK;
}

// One entry "subnet[/pattern]" of the "subnets" setting: the interface on
// that subnet joins the address list, with the cluster-name pattern the
// entry gives. A bad entry is told and its error put in *bad; a failure to
// record the entry is the result.
Errno addSubnetEntry(const std::string& token, int* publicSubnets, Errno* bad) {
  const size_t slash = token.find('/');
  const std::string subnetText = token.substr(0, slash);
  const bool hasPattern = slash != std::string::npos;
  const std::string pattern = hasPattern ? token.substr(slash + 1) : "";
  IpAddr subnet;
  if (Errno err = subnet.parse(subnetText.c_str())) {
    fprintf(stderr, CatGets(5, 9, "Bad \"subnets\" configuration: invalid subnet \"%s\".\n"),
            subnetText.c_str());
    *bad = err;
    return E_OK;
  }
  regex_t compiled;
  if (hasPattern) {
    std::string re(2 * pattern.size() + 4, '\0');
    pattern2regex(pattern.c_str(), re.data());
    if (regcomp(&compiled, re.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
      fprintf(
          stderr,
          CatGets(5, 10, "Bad \"subnets\" configuration: invalid cluster name pattern \"%s\".\n"),
          pattern.c_str());
      *bad = E_INVAL;
      return E_OK;
    }
  }
  // The compiled expression is freed at the end unless a slot took it over; freeing it after that
  // would leave the slot with a dead expression.
  bool ownsCompiled = hasPattern;
  // A valid subnet on which this node has no interface adds nothing and is no error.
  const int ifx = llc_my_interfaces.match(subnet);
  Errno err = E_OK;
  if (ifx >= 0) {
    const IpAddrMask& iface = llc_my_interfaces.elements[ifx];
    err = llc_my_addr_list.addip(iface.addr, iface.mask);
    if (err == E_OK && hasPattern) {
      err = setClusterPattern(llc_my_addr_list.find(iface.addr), pattern, compiled);
      if (err == E_OK) ownsCompiled = false;  // the slot has it now
    }
    if (err == E_OK && !llc_is_private(subnet)) (*publicSubnets)++;
  }
  if (ownsCompiled) regfree(&compiled);
  return err;
}

}  // namespace

Errno llc_set_my_addr(IpAddr myAddr) {
  llc_my_addr = myAddr;
  llc_my_addr_list.clear();
  freePatterns();
  // One slot per interface, since the addresses listed below come from the interface table; at
  // least one when that table is empty.
  int n = llc_my_interfaces.count > 0 ? llc_my_interfaces.count : 1;
  llc_my_clpatterns = new (std::nothrow) LlcClusterPattern[n];
  if (llc_my_clpatterns == nullptr) return E_NOMEM;
  clpatternCount = n;

  Errno result = 0;
  int publicSubnets = 0;
  const std::string& subnets = cfgValues.subnets;
  size_t pos = 0;
  while (pos < subnets.size()) {
    while (pos < subnets.size() && isSubnetSep(subnets[pos])) pos++;
    size_t end = pos;
    while (end < subnets.size() && !isSubnetSep(subnets[end])) end++;
    if (end == pos) break;
    const std::string token = subnets.substr(pos, end - pos);
    pos = end;
    if (Errno err = addSubnetEntry(token, &publicSubnets, &result)) return err;
  }

  // The primary goes in after the "subnets" entries, so it is the last choice, and without a
  // pattern of its own. It is left out when no interface carries it.
  if (llc_my_addr_list.find(myAddr) < 0) {
    int ifx = llc_my_interfaces.find(myAddr);
    if (ifx >= 0) {
      Errno err = llc_my_addr_list.addip(myAddr, llc_my_interfaces.elements[ifx].mask);
      if (err != 0) return err;
    }
  }

  // Only entries that matched an interface were counted as public, so a public subnet this node is
  // not on does not cause this error.
  if (llc_is_private(myAddr) && publicSubnets > 0) {
    char text[16];
    fprintf(stderr,
            CatGets(5, 11,
                    "Bad \"subnets\" configuration: primary IP address %s is on a private "
                    "subnet.\nUse a public IP address instead.\n"),
            IpAddr::tostring(myAddr, text));
    result = E_INVAL;
  }
  return result;
}

void llc_pick_dest_addr(const LlcDestNode& node, IpAddr* local, IpAddr* remote) {
  for (int i = 0; i < llc_my_addr_list.count; i++) {
    IpAddr a = llc_my_addr_list.elements[i].addr;
    uint32_t m = llc_my_addr_list.elements[i].mask.addr;
    const LlcClusterPattern* p =
        i < clpatternCount && llc_my_clpatterns[i].text != nullptr ? &llc_my_clpatterns[i] : nullptr;
    bool isPrivate = llc_is_private(a);
    for (int j = 0; j < node.xcount; j++) {
      IpAddr b = node.xaddrs[j];
      if (((a.addr ^ b.addr) & m) != 0) continue;
      // Two clusters may use the same private range for different networks, so a private match
      // counts only within this cluster or when the entry's pattern accepts the other cluster's
      // name.
      bool chosen = !isPrivate || node.sameCluster ||
                    (p != nullptr &&
                     regexec(&p->compiled, node.clusterName ? node.clusterName : "", 0, nullptr, 0) == 0);
      if (chosen) {
        *local = a;
        *remote = b;
        TRACE(TRC_ZV, 3, 0x30610601u, a.addr, b.addr, isPrivate, p != nullptr);
        return;
      }
    }
  }
  *local = llc_my_addr;
  *remote = node.primary;
  TRACE(TRC_ZV, 3, 0x30610602u, local->addr, remote->addr);
}
