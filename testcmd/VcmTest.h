#pragma once
// "test vcm": the forms of the peer-rights interface, checked for their
// syntax and answered with status 0. This system carries no such peer, so
// no form changes anything.

// rest: the text after "vcm". false when a form is incomplete or invalid.
bool runVcmTest(const char* rest);
