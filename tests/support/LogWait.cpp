/*
 * Reads files whole and polls for their text or existence through eventuallyEvery, which tests the
 * condition one last time when the limit has run out.
 */
#include "tests/support/LogWait.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/Eventually.h"

namespace {
// A log is read whole on every look.
constexpr std::chrono::milliseconds ReadStep(10);
}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitForLogText(const std::string& path, const std::string& text, int ms) {
  // A file that does not exist yet reads as empty, so the wait covers its creation too.
  return eventuallyEvery(
      ReadStep, [&] { return readFile(path).find(text) != std::string::npos; },
      std::chrono::milliseconds(ms));
}

bool waitForFile(const std::string& path, int ms) {
  return eventuallyEvery(
      ReadStep, [&] { return access(path.c_str(), F_OK) == 0; }, std::chrono::milliseconds(ms));
}
