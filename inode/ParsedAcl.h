#pragma once
// What an access check reads of a stored ACL, taken out of its record once
// and kept with the ACL data file (AclDataFile::parsedAcl): the header
// fields and the traditional entries in this machine's order, an NFSv4 ACL
// as a copy of its record. A file whose ACL changes names another id, and
// so another copy.

#include <cstdint>
#include <memory>
#include <vector>

#include "classes/basic/Errno.h"
#include "classes/basic/ExtCred.h"
#include "fs/AclFormat.h"

struct ParsedAcl {
  struct Entry {
    uint32_t id;
    uint8_t perms;
    uint8_t tag;
    ext_id_t realm;  // a realm-carrying group entry's, else all zero
  };
  unsigned index = 0;
  int version = 0;
  uint32_t otherOrder = 0;
  uint8_t maskByte = 0;
  uint32_t permWord = 0;  // version 2: the extra triplets' word
  ext_id_t realm{};       // version 2: the record's realm
  // A traditional ACL: 0, or why its header does not describe entries
  // (the check fails with it).
  Errno startError = E_OK;
  // The entries in order, the first `users` of them the user entries, as
  // far as they were read: walkError says what ended the walk (2 at the
  // end, 214 an entry that runs out of the record).
  uint32_t users = 0;
  std::vector<Entry> entries;
  Errno walkError = E_NOENT;
  // An NFSv4 ACL: its record, read through view().
  std::vector<uint8_t> record;
  // The next copy of its bucket in the ACL data file's table.
  ParsedAcl* next = nullptr;

  // The ACL of view, the record of ACL id index, taken apart; null
  // without memory.
  static std::unique_ptr<ParsedAcl> parse(const AclLocalEndian& view, unsigned index);
  AclLocalEndian view() const { return AclLocalEndian{int32_t(record.size()), record.data(), 0, otherOrder}; }
};
