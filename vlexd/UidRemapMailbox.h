#pragma once
// The handlers of mailbox types 122 and 123 (class 4), registered with the
// file-system layer's request types.

class Mailbox;

void HandleMBRemapCredentials(Mailbox* mb);
void HandleMBRemapStatIDPair(Mailbox* mb);
