#pragma once
// The error log on for the life of the object, as a valid segment would have
// it, with every line the writer makes caught in `lines`; the header and the
// segment word of before come back at the end. One at a time.

#include <initializer_list>
#include <string>
#include <vector>

#include "logger/ErrorLog.h"
#include "logger/SyslogWriter.h"

class ErrorLogOn {
 public:
  ErrorLogOn() : saved_(*ErrLogHdrP), savedValid_(ErrLogSegValidP) {
    ErrLogSegValidP = &valid_;
    *ErrLogHdrP = {1, 0, 0, "vlexd"};
    caught() = &lines;
    setSyslogSink([](int, const char* line) { caught()->push_back(line); });
  }
  ~ErrorLogOn() {
    setSyslogSink(nullptr);
    caught() = nullptr;
    *ErrLogHdrP = saved_;
    ErrLogSegValidP = savedValid_;
  }
  ErrorLogOn(const ErrorLogOn&) = delete;
  ErrorLogOn& operator=(const ErrorLogOn&) = delete;

  // The caught lines that hold every one of parts.
  int count(std::initializer_list<const char*> parts) const {
    int n = 0;
    for (const std::string& l : lines) {
      bool all = true;
      for (const char* p : parts) all = all && l.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  // The segment's validity word, as the segment code clears it when the
  // segment goes.
  void segmentGone() { valid_ = 0; }

  std::vector<std::string> lines;

 private:
  static std::vector<std::string>*& caught() {
    static std::vector<std::string>* to = nullptr;
    return to;
  }

  ErrLogHeader saved_;
  const volatile int* savedValid_;
  int valid_ = 1;
};
