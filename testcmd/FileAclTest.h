#pragma once
// The debug console's "test fileacl": a traditional ACL stored in the file
// system's ACL file and made a file's access ACL.

// false when the line is not one the command takes.
bool runFileAclTest(const char* rest);
