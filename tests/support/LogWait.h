#pragma once
// Reading what a process wrote to its log, and waiting until it has written
// some text.

#include <string>

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Waits up to ms until the file at path holds text.
bool waitForLogText(const std::string& path, const std::string& text, int ms);
// Waits up to ms for path to appear.
bool waitForFile(const std::string& path, int ms);
