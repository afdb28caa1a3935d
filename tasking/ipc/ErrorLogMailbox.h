#pragma once
// Registers the two kernel request handlers (types 10 and 19, class 4) with
// the mailboxes and empties DumpBanner; start-up calls it between the two
// phases of the mailbox set-up.
void registerELogMBHandlers();
