#pragma once
// The shutdown parks every daemon thread (a signal, whose handler sleeps on
// the thread for good). A thread must not park inside a region where what it
// holds would hold the cleanup up: a console line (the stream's lock, which
// the cleanup prints under), or a disk transfer (its count of I/Os in
// progress, which the end of the mailboxes waits for). Inside such a region
// a park asked for is deferred to the region's end.

class ParkDeferral {
 public:
  // While one lives on this thread, a park waits for its end.
  class Region {
   public:
    Region();
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
  };
  // From the park's signal handler: true when this thread is in a region;
  // hook then runs on it at the region's end, outside the region.
  static bool defer();
  static void (*hook)();
};
