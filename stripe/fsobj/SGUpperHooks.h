#pragma once
// The file-system object's upper part: what the object does in the layers
// above its core, which sit below this part (the lock layer, the token
// manager, the log). It fills the core's SGUpperHooks (stripe/StripeGroup.h)
// with its token domain (SGTokenDomain.h) and its log's calls.

// At start-up, before any file system opens.
void installSGUpperHooks();
