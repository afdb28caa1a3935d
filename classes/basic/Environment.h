#pragma once
// The process environment changes (configuration variables, the mode the
// site scripts read) while other threads spawn children with it: a change
// and a spawn that hands `environ` to its child never overlap.

// setenv(name, value, 1) under the environment's lock.
void setEnvironment(const char* name, const char* value);

// Holds the environment still while a child is spawned with it. Gives up
// after about a second: on the fault path a stopped thread may hold it.
class EnvironmentHold {
 public:
  EnvironmentHold();
  ~EnvironmentHold();
  EnvironmentHold(const EnvironmentHold&) = delete;
  EnvironmentHold& operator=(const EnvironmentHold&) = delete;

 private:
  bool held = false;
};
