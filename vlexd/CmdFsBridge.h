#pragma once

// Lets the command path find file systems by name and route a command to
// the file system's manager (start-up, with the command connection).
void installCmdFsBridge();
