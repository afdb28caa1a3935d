#pragma once
// Registers the handlers of mailbox types 122 and 123 (class 4); start-up
// calls it with the other kernel request handlers.

void registerUidRemapMBHandlers();
