#pragma once
// Each file system's token domain on this node, served by the file system's
// manager: made when the file system opens here, with the manager the
// configuration manager appointed as its server, and kept while the file
// system's object is, so that revokes and cached objects reach it between
// uses.

class StripeGroup;
class TokenClass;

// Installs the file-system layer's token hooks and the lock layer's way to
// an object's domain; at start-up, before any file system opens.
void installFsTokenDomains();

// The file system's domain, or null.
TokenClass* sgTokenDomain(StripeGroup* sg);
