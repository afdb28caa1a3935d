#pragma once
// Each file system's token domain on this node, as the token layer reaches
// it: the domain the file system's link holds (stripe/SGTokenLink.h), made
// when the file system opens here and kept while its object is, so that
// revokes and cached objects reach it between uses.

class StripeGroup;
class TokenClass;

// The file system's domain, or null.
TokenClass* sgTokenDomain(StripeGroup* sg);
