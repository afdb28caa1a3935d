#pragma once
// The revoke callback of a file's metanode token (token type 3): the role
// given up with the token records the node that takes it.

// Registers the callback for the metanode token type.
void registerMnodeRevoke();
