#pragma once
// Registers the kernel's file-system request types with the mailboxes;
// start-up calls it with the other kernel request handlers, between the two
// phases of the mailbox set-up.

void RegisterQVFSMailboxes();
