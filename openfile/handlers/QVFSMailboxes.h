#pragma once
// Registers the kernel's file-system request types with the mailboxes;
// start-up calls it with the other kernel request handlers, between the two
// phases of the mailbox set-up.

#include <cstddef>

#include "tasking/ipc/Mailbox.h"
#include "tasking/threads/Thread.h"

// One request type as it is registered.
struct QVFSRow {
  MailboxMsgType type;
  MailboxAllocType allocType;
  void (*handler)(Mailbox*);  // null: one of QVFSUpperHandlers
  int size;                   // header and record
  ThreadName name;
  MailboxMsgDisposition disposition;
};

// The rows in the order they are registered; *n their number.
const QVFSRow* qvfsRows(size_t* n);

// The handlers of the types served above this layer: the id remapping of
// the daemon's clusters (122 and 123).
struct QVFSUpperHandlers {
  void (*remapCredentials)(Mailbox*);
  void (*remapStatIDPair)(Mailbox*);
};

void RegisterQVFSMailboxes(const QVFSUpperHandlers& upper);
